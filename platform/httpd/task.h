/*
 * Task owns its coroutine handle. Moving a Task hands the handle over, and destroying a Task
 * destroys the frame. Frames are allocated through allocateFrame and returned through freeFrame.
 * The coroutine's return value, or the exception caught by unhandled_exception, waits in the
 * promise until await_resume calls take; take rethrows a stored exception, and otherwise moves the
 * value out. A task that ends with no awaiter resumes noop_coroutine, so nothing further runs.
 */
#pragma once
// The HTTP layer's coroutine type. A Task starts when it is awaited and
// resumes its awaiter when it ends, by symmetric transfer, so chains of
// nested tasks take no stack. It carries a value or an exception.
#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

#include "platform/httpd/frame_pool.h"

namespace httpd {

namespace detail {

struct TaskPromiseBase {
    std::coroutine_handle<> continuation = std::noop_coroutine();
    std::exception_ptr error;

    static void* operator new(std::size_t n) { return allocateFrame(n); }
    // The sized form hands freeFrame the same size that allocateFrame was given.
    static void operator delete(void* p, std::size_t n) noexcept { freeFrame(p, n); }

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct FinalAwaiter {
        // The coroutine always stays suspended at its end, so the frame outlives the body and
        // await_resume can still read the value or the exception from it.
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            return h.promise().continuation;
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
    void rethrowIfFailed() {
        if (error) std::rethrow_exception(error);
    }
};

template <class T>
struct TaskPromise : TaskPromiseBase {
    std::optional<T> value;
    template <class U = T>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T take() {
        rethrowIfFailed();
        return std::move(*value);
    }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
    void return_void() noexcept {}
    void take() { rethrowIfFailed(); }
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::TaskPromise<T> {
        Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    };

    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        // A self-move is skipped, since it would destroy the frame being kept.
        if (this != &o) {
            if (h_) h_.destroy();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
        h_.promise().continuation = awaiter;
        return h_;
    }
    // The value is moved out, so a Task is awaited at most once.
    T await_resume() { return h_.promise().take(); }

private:
    explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
    std::coroutine_handle<promise_type> h_;
};

}  // namespace httpd
