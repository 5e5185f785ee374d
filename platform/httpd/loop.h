#pragma once
// The server's event loops: one thread per core, each with its own epoll
// set over its connections. A connection's readiness is tracked the way
// the kernel reports it (edge-triggered, with the peer's shutdown), so a
// connection that has been read dry waits for the next edge instead of
// trying a read that would fail. Each loop has a companion Asio context,
// run by a thread of its own, for the work that handlers hand to Asio.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/httpd/task.h"

namespace httpd {
class Router;
}

namespace httpd::detail {

class Worker;

// The text of an errno as the server's messages show it: "broken pipe".
std::string errnoText(int err);

// The peer's address as accept gave it: getpeername fails once the peer
// has reset, yet the bytes it sent before the reset can still be read and
// their request must be served.
struct PeerAddress {
    union {
        sockaddr sa;
        sockaddr_in v4;
        sockaddr_in6 v6;
    } addr{};
    socklen_t len = 0;
};

// One accepted connection's socket and readiness, used by its own loop only.
class Conn {
public:
    Conn(Worker& w, int fd, const PeerAddress& peer) : worker(w), fd(fd), peer(peer) {}
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    struct Io {
        std::size_t n = 0;
        int err = 0;  // errno; 0 with n == 0 is the end of the stream
    };
    // Up to len bytes, waiting for them when none are there.
    Task<Io> readSome(char* p, std::size_t len);
    // All of data; the errno of the first failure, else 0.
    Task<int> sendAll(const char* p, std::size_t len);

    void onEvents(std::uint32_t events);

    Worker& worker;
    int fd;
    PeerAddress peer;
    bool readReady = false;  // a read may find something
    bool eofPending = false; // the peer shut down or the socket failed
    bool closed = false;
    unsigned readsInARow = 0;  // reads that found bytes without waiting
    std::coroutine_handle<> readWaiter, writeWaiter;
    std::coroutine_handle<> root;  // the connection's coroutine, while it runs
    std::size_t slot = 0;          // in the loop's list of live connections

    struct ReadWait {
        Conn& c;
        bool await_ready() const noexcept { return c.readReady; }
        void await_suspend(std::coroutine_handle<> h) noexcept {
            c.readsInARow = 0;
            c.readWaiter = h;
        }
        void await_resume() const noexcept {}
    };
    // Waits until a read would find bytes, the end or an error.
    ReadWait waitReadable() { return ReadWait{*this}; }

    struct WriteWait {
        Conn& c;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) noexcept { c.writeWaiter = h; }
        void await_resume() const noexcept {}
    };
};

class Worker {
public:
    // session serves each connection that this loop adopts.
    using Session = Task<void> (*)(Conn&, const Router&);
    Worker(Session session, const Router& router);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // From any thread.
    void adopt(int fd, const PeerAddress& peer);
    void post(std::coroutine_handle<> h);
    void start();
    // Stops both threads; the connections are then dropped.
    void stop();

    boost::asio::io_context& io() { return io_; }
    static Worker* current();

    // Resumes the caller after d.
    struct Sleep {
        Worker& w;
        std::chrono::steady_clock::time_point until;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { w.timers_.emplace(until, h); }
        void await_resume() const noexcept {}
    };
    Sleep sleep(std::chrono::milliseconds d) { return Sleep{*this, std::chrono::steady_clock::now() + d}; }

    // Lets the loop's other connections run before the caller goes on.
    struct Yield {
        Worker& w;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { w.yielded_.push_back(h); }
        void await_resume() const noexcept {}
    };
    Yield yield() { return Yield{*this}; }

    // Called by a connection's coroutine as its last step.
    void finished(Conn& c);

private:
    void run();
    void wake();
    void takeRemote();
    void startSession(int fd, const PeerAddress& peer);
    void dropAll();

    Session session_;
    const Router& router_;
    int ep_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::pair<int, PeerAddress>> newFds_;
    std::vector<std::coroutine_handle<>> posted_;
    std::vector<std::coroutine_handle<>> yielded_;  // loop thread only
    std::vector<std::unique_ptr<Conn>> conns_;  // live, in no order
    std::vector<std::unique_ptr<Conn>> dead_;   // freed after the current batch
    std::multimap<std::chrono::steady_clock::time_point, std::coroutine_handle<>> timers_;
    boost::asio::io_context io_{1};
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::thread loop_, ioThread_;
};

}  // namespace httpd::detail
