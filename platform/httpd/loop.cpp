/*
 * Runs connections as coroutines on per-thread epoll loops. Each Worker owns an epoll set, an
 * eventfd that other threads use to wake it, and an Asio io_context run on a second thread. adopt
 * and post queue descriptors and coroutine handles under a mutex, and takeRemote picks them up
 * inside the loop. Each socket becomes a Conn registered edge-triggered; readSome and sendAll try
 * the syscall and suspend until onEvents resumes them. After each epoll batch the loop resumes due
 * timers and yielded handles, then frees the Conns that finished in it. stop joins both threads
 * before dropAll frees what is left.
 */
#include "platform/httpd/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/bytes/ascii.h"

namespace httpd::detail {

// The strerror text lowercased for messages, so "Connection reset by peer" becomes "connection
// reset by peer".
std::string errnoText(int err) { return platform::bytes::lowerAscii(std::strerror(err)); }

// ---- connection I/O ----

namespace {
// Reads in a row while the socket stays ready before readSome yields the loop once.
constexpr unsigned maxReadsInARow = 16;
}

Task<Conn::Io> Conn::readSome(char* p, std::size_t len) {
    // A peer that keeps the socket full would otherwise hold the loop.
    if (readReady && ++readsInARow >= maxReadsInARow) {
        readsInARow = 0;
        co_await worker.yield();
    }
    for (;;) {
        if (readReady) {
            ssize_t r = ::recv(fd, p, len, 0);
            if (r > 0) {
                // A short read has emptied the socket: the next bytes come
                // with an edge, unless the end is already known.
                if (static_cast<std::size_t>(r) < len && !eofPending) readReady = false;
                co_return Io{static_cast<std::size_t>(r), 0};
            }
            if (r == 0) co_return Io{0, 0};
            if (errno == EINTR) continue;
            // Io{0, errno} reports a hard error and Io{0, 0} the end of the stream; EAGAIN falls
            // through to wait for the next edge.
            if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Io{0, errno};
            readReady = false;
        }
        co_await ReadWait{*this};
    }
}

Task<int> Conn::sendAll(const char* p, std::size_t len) {
    while (len > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE; the return is
        // 0 once every byte is accepted, else the errno.
        ssize_t r = ::send(fd, p, len, MSG_NOSIGNAL);
        if (r >= 0) {
            p += r;
            len -= static_cast<std::size_t>(r);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return errno;
        co_await WriteWait{*this};
    }
    co_return 0;
}

void Conn::onEvents(std::uint32_t events) {
    if (closed) return;
    // Hang-up and error count as readable, so a waiting reader runs recv and learns of the end or
    // the error from it.
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        readReady = true;
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) eofPending = true;
        if (readWaiter) std::exchange(readWaiter, {}).resume();
    }
    // Resuming the reader may end the session, which sets closed through finished; the writer must
    // not be resumed then.
    if (closed) return;
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && writeWaiter) std::exchange(writeWaiter, {}).resume();
}

// ---- loop ----

namespace {

// Set only on the loop thread inside run, so Worker::current is null elsewhere.
thread_local Worker* currentWorker = nullptr;

// The outermost coroutine of a connection; it frees itself at the end.
struct Root {
    // Suspends at the start so startSession can store the handle in c.root before the body runs;
    // never suspends at the end, so the frame frees itself.
    struct promise_type {
        Root get_return_object() { return Root{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept {}
        static void* operator new(std::size_t n) { return allocateFrame(n); }
        static void operator delete(void* p, std::size_t n) noexcept { freeFrame(p, n); }
    };
    std::coroutine_handle<promise_type> h;
};

Root runSession(Worker& w, Conn& c, Worker::Session session, const Router& router) {
    try {
        // Any exception is swallowed here, so finished runs for every session that reaches its
        // end.
        co_await session(c, router);
    } catch (...) {
        // a failure outside the stages ends this connection only
    }
    w.finished(c);
}

}  // namespace

Worker* Worker::current() { return currentWorker; }

Worker::Worker(Session session, const Router& router) : session_(session), router_(router) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep_ < 0 || wakeFd_ < 0) std::abort();
    epoll_event ev{};
    ev.events = EPOLLIN;
    // A null pointer marks the wake eventfd, which run tells apart from Conn events this way.
    ev.data.ptr = nullptr;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wakeFd_, &ev);
    // The work guard keeps io_.run from returning while there is no Asio work.
    guard_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        io_.get_executor());
}

Worker::~Worker() {
    stop();
    ::close(wakeFd_);
    ::close(ep_);
}

void Worker::start() {
    loop_ = std::thread([this] { run(); });
    ioThread_ = std::thread([this] { io_.run(); });
}

void Worker::stop() {
    // exchange lets only the first caller write the wake. The loop thread is joined before the io
    // thread and dropAll, so no other thread touches the state while it is freed; a second call,
    // as from the destructor, finds nothing joinable.
    if (!stopping_.exchange(true)) wake();
    if (loop_.joinable()) loop_.join();
    guard_.reset();
    io_.stop();
    if (ioThread_.joinable()) ioThread_.join();
    dropAll();
}

void Worker::wake() {
    std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void Worker::adopt(int fd, const PeerAddress& peer) {
    {
        std::lock_guard lock(mutex_);
        newFds_.emplace_back(fd, peer);
    }
    wake();
}

void Worker::post(std::coroutine_handle<> h) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(h);
    }
    wake();
}

void Worker::startSession(int fd, const PeerAddress& peer) {
    auto conn = std::make_unique<Conn>(*this, fd, peer);
    Conn& c = *conn;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &c;
    // Registered once for both directions and edge-triggered; if that fails the descriptor is
    // closed and no session starts.
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        return;
    }
    // slot is the Conn's index in conns_, kept for removal in constant time.
    c.slot = conns_.size();
    conns_.push_back(std::move(conn));
    Root r = runSession(*this, c, session_, router_);
    c.root = r.h;
    r.h.resume();
}

void Worker::finished(Conn& c) {
    c.closed = true;
    c.root = {};
    ::close(c.fd);
    std::size_t slot = c.slot;
    std::unique_ptr<Conn> own = std::move(conns_[slot]);
    // Swap-remove: with three Conns, finishing slot 0 moves the one in slot 2 there and updates
    // its slot.
    if (slot + 1 != conns_.size()) {
        conns_[slot] = std::move(conns_.back());
        conns_[slot]->slot = slot;
    }
    conns_.pop_back();
    // Events of this batch may still name it.
    dead_.push_back(std::move(own));
}

void Worker::takeRemote() {
    std::uint64_t n;
    (void)!::read(wakeFd_, &n, sizeof n);
    std::vector<std::pair<int, PeerAddress>> fds;
    std::vector<std::coroutine_handle<>> handles;
    {
        std::lock_guard lock(mutex_);
        fds.swap(newFds_);
        handles.swap(posted_);
    }
    for (const auto& [fd, peer] : fds) startSession(fd, peer);
    for (auto h : handles) h.resume();
}

void Worker::run() {
    currentWorker = this;
    std::array<epoll_event, 256> events;
    while (!stopping_.load(std::memory_order_relaxed)) {
        int timeout = -1;
        if (!yielded_.empty()) timeout = 0;
        else if (!timers_.empty()) {
            auto left = timers_.begin()->first - std::chrono::steady_clock::now();
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            // Rounded up so the loop doesn't wake before the earliest timer is due; capped at 60
            // s. A timeout of 0 with yielded handles, or -1 with nothing pending, blocks until an
            // event.
            timeout = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60000));
        }
        int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) takeRemote();
            else static_cast<Conn*>(events[i].data.ptr)->onEvents(events[i].events);
        }
        auto now = std::chrono::steady_clock::now();
        while (!timers_.empty() && timers_.begin()->first <= now) {
            auto h = timers_.begin()->second;
            // Erased before resuming, so the resumed coroutine can add timers without disturbing
            // this walk.
            timers_.erase(timers_.begin());
            h.resume();
        }
        if (!yielded_.empty()) {
            std::vector<std::coroutine_handle<>> now;
            // Swapped out so handles that yield again run on the next pass, after the next
            // epoll_wait.
            now.swap(yielded_);
            for (auto h : now) h.resume();
        }
        // Only here, after the batch, are finished Conns freed, so pointers in events[] stay valid
        // until then.
        dead_.clear();
    }
    currentWorker = nullptr;
}

void Worker::dropAll() {
    timers_.clear();
    posted_.clear();
    yielded_.clear();
    for (const auto& nf : newFds_) ::close(nf.first);
    newFds_.clear();
    while (!conns_.empty()) {
        std::unique_ptr<Conn> c = std::move(conns_.back());
        conns_.pop_back();
        c->closed = true;
        // Sessions still open are destroyed without reaching finished, so their descriptors are
        // closed here.
        if (c->root) c->root.destroy();
        ::close(c->fd);
    }
    dead_.clear();
}

}  // namespace httpd::detail
