#pragma once
// The HTTP layer: router with its access-log and recovery stages, request
// context for handlers, and the server loops (one coroutine per connection).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <optional>
#include <type_traits>
#include <vector>

#include "platform/bytes/reader.h"
#include "platform/error.h"
#include "platform/httpd/head.h"
#include "platform/httpd/loop.h"
#include "platform/httpd/task.h"

namespace httpd {

namespace asio = boost::asio;

enum Mode { DebugMode, ReleaseMode, TestMode };
void setMode(Mode m);
Mode mode();
// Reads HTTPD_MODE once: unset, empty or "debug" is debug, "release" and
// "test" are themselves; any other value is reported on standard error and
// ends the process with status 2.
void setModeFromEnvironment();

// One line to standard output behind "[HTTPD-debug] ", in debug mode only.
void debugPrint(std::string_view text);

// Code addresses of the call stack, starting skip frames out from the
// caller (0: the caller itself); nothing is looked up yet.
using StackFrames = std::vector<const void*>;
StackFrames captureStack(std::size_t skip = 1);
// Stack text of captured frames: "file:line (0xaddr)\n" then, when the file
// is readable, "\tfunction: source line\n".
std::string stackText(const StackFrames& frames);

// A failure of the client connection itself, as the socket reported it:
// raised by a write to the client, caught by the recovery stage.
class ClientConnectionError : public std::runtime_error {
public:
    explicit ClientConnectionError(platform::Error error);
    // The client went away (broken pipe, reset): a report shows no stack,
    // so none is kept.
    bool brokenConnection() const { return kind_ == platform::ErrorKind::BrokenConnection; }
    const StackFrames& stack() const { return stack_; }

private:
    platform::ErrorKind kind_;
    StackFrames stack_;
};

// Any other failure a handler raises; carries the stack where it was
// raised.
class HandlerFailure : public std::runtime_error {
public:
    explicit HandlerFailure(std::string text);
    const StackFrames& stack() const { return stack_; }

private:
    StackFrames stack_;
};

// An error noted on a request's context for the stages after it.
struct RecordedError {
    enum class Kind {
        Private,  // shown under the request's access line
        Bind,     // the request body did not bind
    };
    std::string text;
    Kind kind;
};

class Context;
using Handler = std::function<Task<void>(Context&)>;

namespace detail {
class Exchange;
}

// One request and its reply, handed to the stages and the handler.
class Context {
public:
    explicit Context(detail::Exchange& ex) : ex_(ex) {}
    const Request& request() const;
    // Declared body length: -1 when chunked, 0 without a body.
    std::int64_t contentLength() const;
    std::string clientIP() const;

    // The next piece of the decoded body, valid until the next call; empty
    // at the end. Sends "100 Continue" first when the client asked for it.
    Task<platform::Result<std::string_view>> readBody();

    int status() const;
    // The status the access log shows: the last one asked for.
    int recordedStatus() const;
    // Changes the status unless it is committed (a debug warning then).
    void setStatus(int code);
    void setHeader(const std::string& name, std::string value);
    bool hasHeader(const std::string& name) const;
    // Fixes status and header fields.
    void commit();
    bool committed() const;

    // Hands body bytes to the server: up to 2,048 are buffered, more send
    // the header and one chunk at once. Throws ClientConnectionError when that
    // fails.
    Task<void> write(std::string_view body);
    // Status (unless committed), JSON content type (unless set), body. An
    // encoding failure is raised as HandlerFailure.
    Task<void> renderJSON(int status, platform::Result<std::string> encoded);

    void abort();
    bool aborted() const;
    // Runs the rest of the chain.
    Task<void> next();

    void recordError(std::string text, RecordedError::Kind kind);
    const std::vector<RecordedError>& errors() const;

    // For the server itself: the router and the connection loop.
    detail::Exchange& exchange() { return ex_; }

private:
    detail::Exchange& ex_;
};

// Feeds the body to a push binder (feed(Bytes) -> NeedMore/Done/Failed,
// finish() -> Result) until it is done. On failure the 400 is committed,
// the error recorded and the chain aborted; the caller renders the body.
template <class Binder>
Task<decltype(std::declval<Binder&>().finish())> bindBody(Context& c, Binder& binder);

namespace detail {

template <class T>
class AsioAwaiter {
public:
    explicit AsioAwaiter(asio::awaitable<T> work) : work_(std::move(work)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        Worker* w = Worker::current();
        if constexpr (std::is_void_v<T>) {
            asio::co_spawn(w->io(), std::move(work_), [this, w, h](std::exception_ptr e) {
                error_ = e;
                w->post(h);
            });
        } else {
            asio::co_spawn(w->io(), std::move(work_), [this, w, h](std::exception_ptr e, T v) {
                error_ = e;
                if (!e) value_.emplace(std::move(v));
                w->post(h);
            });
        }
    }
    T await_resume() {
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<T>) return std::move(*value_);
    }

private:
    asio::awaitable<T> work_;
    std::exception_ptr error_;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value_{};
};

}  // namespace detail

// Runs Asio work (sockets, timers of its own) from a handler: on the Asio
// context that belongs to the handler's loop, resuming the handler on its
// loop when the work is done. Whatever it throws reaches the handler.
template <class T>
detail::AsioAwaiter<T> awaitAsio(asio::awaitable<T> work) {
    return detail::AsioAwaiter<T>(std::move(work));
}

// The access-log stage (standard output) and the recovery stage (standard
// error).
Handler logger();
Handler recovery();

class Router {
public:
    // A router with the logger and recovery stages attached; prints the
    // two start-up warnings in debug mode.
    static Router withDefaultStages();
    void use(Handler stage);
    // Registers POST path; name is the handler's name for the debug line.
    void post(const std::string& path, const std::string& name, Handler handler);

    // Serves one request that the server has read.
    Task<void> handle(Context& c) const;

private:
    std::vector<Handler> stages_;
    struct Route {
        std::string path;
        std::vector<Handler> chain;
    };
    std::vector<Route> routes_;
};

// Serves on addr (":5000") until accepting fails; prints the listening
// line and, in debug mode, the serve-error line. Returns the error.
platform::Error run(const Router& router, std::string_view addr);

// Writes all of text to fd with as few writes as the kernel allows; errors
// are ignored.
void writeAll(int fd, std::string_view text);

namespace detail {

// The body into the binder until it is done; a failed read ends it.
template <class Binder>
Task<decltype(std::declval<Binder&>().finish())> feedBody(Context& c, Binder& binder) {
    for (;;) {
        CO_TRY_ASSIGN(piece, c.readBody());
        if (piece.empty()) break;
        auto step = binder.feed(platform::bytes::asBytes(piece));
        using Step = decltype(step);
        if (step == Step::Failed || step == Step::Done) break;
    }
    co_return binder.finish();
}

}  // namespace detail

template <class Binder>
Task<decltype(std::declval<Binder&>().finish())> bindBody(Context& c, Binder& binder) {
    auto out = co_await detail::feedBody(c, binder);
    if (!out) {
        c.setStatus(400);
        c.commit();
        c.recordError(out.error().message, RecordedError::Kind::Bind);
        c.abort();
    }
    co_return out;
}

}  // namespace httpd
