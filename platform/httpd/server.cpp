#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "platform/clock/clock.h"
#include "platform/httpd/chunked.h"
#include "platform/httpd/httpd.h"
#include "platform/httpd/reply.h"
#include "platform/logx/logx.h"

namespace httpd {

namespace {
using tcp = asio::ip::tcp;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t readChunk = 16 * 1024;
constexpr std::size_t headReadChunk = 4096;
constexpr std::size_t idleReadChunk = 512;
constexpr std::size_t maxPostHandlerDrain = 256 * 1024;
constexpr std::size_t maxOptionsBody = 4096;

std::string lowerText(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

std::string endpointText(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
    return fmt::format("{}:{}", a.to_string(), ep.port());
}

std::string hostOf(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.to_string();
}

}  // namespace

namespace detail {

// One connection's state while one request is served.
class Exchange {
public:
    Exchange(tcp::socket& s, std::string& buf, std::size_t& pos, Request req, const std::string& peer,
             const std::string& local, const std::string& client)
        : socket(s), buf(buf), pos(pos), req(std::move(req)), peer(peer), local(local), client(client) {
        remaining = this->req.chunked ? 0 : static_cast<std::uint64_t>(this->req.contentLength);
        bodyDone = !this->req.chunked && this->req.contentLength == 0;
        reply.http10 = this->req.major == 1 && this->req.minor == 0;
        reply.head = this->req.method == "HEAD";
        closeAfter = this->req.wantsClose;
    }

    tcp::socket& socket;
    std::string& buf;
    std::size_t& pos;
    Request req;
    const std::string &peer, &local, &client;  // the connection's, for its whole life

    // Body state.
    std::uint64_t remaining = 0;
    ChunkedDecoder chunks;
    bool bodyDone = false;
    bool bodyFailed = false;
    bool wroteContinue = false;
    std::uint64_t bodyRead = 0;

    // Reply state.
    ReplyState reply;
    bool closeAfter = false;
    bool broken = false;  // the connection failed: send nothing more

    // Chain.
    const std::vector<Handler>* chain = nullptr;
    int index = -1;
    bool aborted = false;
    std::vector<RecordedError> errors;

    NetError netError(const boost::system::error_code& ec, std::string_view op) const {
        std::string sys = fmt::format("{}: {}", op, lowerText(std::strerror(ec.value())));
        return NetError(fmt::format("{} tcp {}->{}: {}", op, local, peer, sys), sys);
    }

    asio::awaitable<boost::system::error_code> send(std::string_view data) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data.data(), data.size()), asTuple);
        co_return ec;
    }

    // More bytes into buf; false at the end of the stream or on error.
    asio::awaitable<boost::system::error_code> readMore() {
        if (pos == buf.size()) {
            buf.clear();
            pos = 0;
        } else if (pos > buf.size() / 2) {
            buf.erase(0, pos);
            pos = 0;
        }
        std::size_t old = buf.size();
        buf.resize(old + readChunk);
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.data() + old, readChunk), asTuple);
        buf.resize(old + n);
        co_return ec;
    }

    asio::awaitable<platform::Result<std::string_view>> readBody() {
        if (bodyFailed) co_return platform::fail("http: invalid Read on closed Body");
        if (bodyDone) co_return std::string_view();
        if (req.expectContinue && !wroteContinue && !reply.headerSent) {
            wroteContinue = true;
            co_await send("HTTP/1.1 100 Continue\r\n\r\n");
        }
        for (;;) {
            std::string_view avail(buf.data() + pos, buf.size() - pos);
            if (!req.chunked) {
                if (!avail.empty()) {
                    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, avail.size()));
                    pos += n;
                    remaining -= n;
                    bodyRead += n;
                    if (remaining == 0) bodyDone = true;
                    co_return avail.substr(0, n);
                }
            } else {
                std::size_t used = 0;
                std::string_view data;
                auto st = chunks.next(avail, used, data);
                pos += used;
                if (st == ChunkedDecoder::Data) {
                    bodyRead += data.size();
                    co_return data;
                }
                if (st == ChunkedDecoder::End) {
                    bodyDone = true;
                    co_return std::string_view();
                }
                if (st == ChunkedDecoder::Error) {
                    bodyFailed = true;
                    closeAfter = true;
                    co_return platform::fail("malformed chunked encoding");
                }
            }
            auto ec = co_await readMore();
            if (ec) {
                bodyFailed = true;
                closeAfter = true;
                co_return platform::fail(ec == asio::error::eof ? "unexpected EOF" : ec.message());
            }
        }
    }

    // Before the header goes out: drop a short unread body so that the
    // connection can carry the next request, else close after the reply.
    asio::awaitable<void> settleUnreadBody() {
        if (closeAfter || bodyDone || bodyFailed) co_return;
        if (req.expectContinue && !wroteContinue) {
            closeAfter = true;  // the client waits for 100 Continue: nothing to drop
            co_return;
        }
        if (!req.chunked && remaining >= maxPostHandlerDrain) {
            closeAfter = true;
            reply.forceCloseHeader = true;
            co_return;
        }
        std::size_t dropped = 0;
        while (!bodyDone) {
            auto piece = co_await readBody();
            if (!piece) {
                closeAfter = true;
                co_return;
            }
            dropped += piece->size();
            if (dropped > maxPostHandlerDrain) {
                closeAfter = true;
                reply.forceCloseHeader = true;
                co_return;
            }
        }
    }

    // Status line and header fields, with the body when it is complete.
    asio::awaitable<void> sendHeader(std::string_view firstChunk, bool handlerDone) {
        co_await settleUnreadBody();
        reply.committed = true;
        reply.headerSent = true;
        std::string out = composeHeader(reply, handlerDone, closeAfter, req.wantsKeepAlive,
                                         platform::clock::cachedHTTPDate(std::time(nullptr)), firstChunk);
        closeAfter = reply.closeAfter;
        appendBodyPiece(out, reply, firstChunk);
        auto ec = co_await send(out);
        if (ec) {
            broken = true;
            throw netError(ec, "write");
        }
    }

    asio::awaitable<void> write(std::string_view body) {
        if (broken) co_return;
        if (!reply.committed) reply.committed = true;
        if (!reply.headerSent) {
            if (reply.pending.size() + body.size() <= bufferBeforeChunking) {
                reply.pending.append(body);
                co_return;
            }
            std::string all = std::move(reply.pending);
            all.append(body);
            reply.pending.clear();
            co_await sendHeader(all, false);
            co_return;
        }
        std::string out;
        appendBodyPiece(out, reply, body);
        if (out.empty()) co_return;
        auto ec = co_await send(out);
        if (ec) {
            broken = true;
            throw netError(ec, "write");
        }
    }

    // After the chain: what remains of the reply.
    asio::awaitable<void> finish() {
        if (broken) co_return;
        try {
            if (!reply.headerSent) {
                std::string body = std::move(reply.pending);
                reply.pending.clear();
                co_await sendHeader(body, true);
            } else if (reply.chunking && !reply.head) {
                auto ec = co_await send("0\r\n\r\n");
                if (ec) broken = true;
            }
        } catch (const NetError&) {
            broken = true;
        }
    }
};

}  // namespace detail

// ---- Context ----

const Request& Context::request() const { return ex_.req; }
std::int64_t Context::contentLength() const { return ex_.req.contentLength; }
std::string Context::clientIP() const { return ex_.client; }
asio::awaitable<platform::Result<std::string_view>> Context::readBody() { return ex_.readBody(); }
int Context::status() const { return ex_.reply.status; }
int Context::recordedStatus() const { return ex_.reply.recordedStatus; }
void Context::setStatus(int code) {
    if (code > 0 && ex_.reply.status != code) {
        if (ex_.reply.committed) {
            debugPrint(fmt::format("[WARNING] Headers were already written. Wanted to override status code {} with {}",
                                   ex_.reply.status, code));
            ex_.reply.recordedStatus = code;
            return;
        }
        ex_.reply.status = code;
        ex_.reply.recordedStatus = code;
    }
}
void Context::setHeader(const std::string& name, std::string value) {
    if (ex_.reply.committed) return;
    ex_.reply.headers[canonicalHeaderName(name)] = std::move(value);
}
bool Context::hasHeader(const std::string& name) const {
    return ex_.reply.headers.contains(canonicalHeaderName(name));
}
void Context::commit() { ex_.reply.committed = true; }
bool Context::committed() const { return ex_.reply.committed; }
asio::awaitable<void> Context::write(std::string_view body) { return ex_.write(body); }
asio::awaitable<void> Context::renderJSON(int code, platform::Result<std::string> encoded) {
    setStatus(code);
    if (!hasHeader("Content-Type")) setHeader("Content-Type", "application/json; charset=utf-8");
    if (!encoded) throw Failure(encoded.error().message);
    co_await write(*encoded);
}
void Context::abort() { ex_.aborted = true; }
bool Context::aborted() const { return ex_.aborted; }
asio::awaitable<void> Context::next() {
    auto& ex = ex_;
    ++ex.index;
    while (!ex.aborted && ex.chain && ex.index < static_cast<int>(ex.chain->size())) {
        co_await (*ex.chain)[ex.index](*this);
        ++ex.index;
    }
}
void Context::recordError(std::string text, ErrorKind kind) { ex_.errors.push_back({std::move(text), kind}); }
const std::vector<RecordedError>& Context::errors() const { return ex_.errors; }


// ---- Router ----

namespace {
constexpr std::string_view notFoundBody = "404 page not found";
}

Router Router::withDefaultStages() {
    debugPrint("[WARNING] Creating an httpd::Router instance with the Logger and Recovery middleware already attached.\n\n");
    debugPrint("[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
               " - using env:\texport HTTPD_MODE=release\n"
               " - using code:\thttpd::setMode(httpd::ReleaseMode)\n\n");
    Router r;
    r.use(logger());
    r.use(recovery());
    return r;
}

void Router::use(Handler stage) { stages_.push_back(std::move(stage)); }

void Router::post(const std::string& path, const std::string& name, Handler handler) {
    Route route{path, stages_};
    route.chain.push_back(std::move(handler));
    debugPrint(fmt::format("{:<6} {:<25} --> {} ({} handlers)\n", "POST", path, name, route.chain.size()));
    routes_.push_back(std::move(route));
}

namespace {

std::string hexEscapeNonASCII(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x80) out += fmt::format("%{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
    return out;
}

// Location of the trailing-slash redirect: built from the request target
// alone, never from header fields.
std::string redirectLocation(const Request& r, std::string_view path) {
    std::string loc;
    if (!r.scheme.empty() && !r.authority.empty()) loc = r.scheme + "://" + r.authority;
    loc += path;
    if (r.hasQuery) loc += "?" + r.rawQuery;
    return hexEscapeNonASCII(loc);
}

}  // namespace

asio::awaitable<void> Router::handle(Context& c) const {
    auto& ex = c.exchange();
    const Request& r = ex.req;
    for (const Route& route : routes_) {
        if (r.method != "POST") continue;
        if (r.path == route.path) {
            ex.chain = &route.chain;
            co_await c.next();
            co_return;
        }
        if (r.path.size() == route.path.size() + 1 && r.path.starts_with(route.path) && r.path.back() == '/') {
            std::string loc = redirectLocation(r, route.path);
            c.setHeader("Location", loc);
            c.setStatus(307);
            c.commit();
            debugPrint(fmt::format("redirecting request {}: {} --> {}", 307, route.path, loc));
            co_return;
        }
    }
    ex.chain = &stages_;
    c.setStatus(404);
    co_await c.next();
    if (c.committed()) co_return;
    if (c.status() == 404) {
        ex.reply.headers["Content-Type"] = "text/plain";
        try {
            co_await c.write(notFoundBody);
        } catch (const NetError& e) {
            debugPrint(fmt::format("cannot write message to writer during serve error: {}", e.what()));
        }
    } else {
        c.commit();
    }
}

// ---- server ----

namespace {

bool passingAcceptError(const boost::system::error_code& ec) {
    switch (ec.value()) {
    case EINTR: case ECONNRESET: case ECONNABORTED: case EMFILE: case ENFILE: case EAGAIN: case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

void setKeepAlive(tcp::socket& s) {
    int fd = s.native_handle();
    int one = 1, secs = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

int listenBacklog() {
    std::ifstream f("/proc/sys/net/core/somaxconn");
    long n = 0;
    if (!(f >> n) || n <= 0) return 128;
    return static_cast<int>(std::min<long>(n, 65535));
}

// OPTIONS "*": answered by the server itself.
asio::awaitable<void> serveOptions(Context& c) {
    auto& ex = c.exchange();
    c.setHeader("Content-Length", "0");
    if (ex.req.contentLength != 0) {
        std::size_t got = 0;
        while (got <= maxOptionsBody) {
            auto piece = co_await c.readBody();
            if (!piece || piece->empty()) break;
            got += piece->size();
        }
        if (got > maxOptionsBody) {
            ex.closeAfter = true;
            ex.reply.forceCloseHeader = true;
        }
    }
}

asio::awaitable<void> writeExpectationFailed(tcp::socket& s, const Request& r) {
    std::string out = fmt::format("{} 417 Expectation Failed\r\nConnection: close\r\nDate: {}\r\nContent-Length: 0\r\n\r\n",
                                  r.major == 1 && r.minor == 0 ? "HTTP/1.0" : "HTTP/1.1",
                                  platform::clock::cachedHTTPDate(std::time(nullptr)));
    co_await asio::async_write(s, asio::buffer(out), asTuple);
}

asio::awaitable<void> session(tcp::socket socket, const Router& router) {
    boost::system::error_code ec;
    setKeepAlive(socket);
    auto peerEp = socket.remote_endpoint(ec);
    if (ec) co_return;
    auto localEp = socket.local_endpoint(ec);
    std::string peer = endpointText(peerEp), local = endpointText(localEp), client = hostOf(peerEp);

    std::string buf;
    std::size_t pos = 0;
    for (;;) {
        // Idle: only a small buffer while waiting, and the wait is the read
        // itself (a bare readiness wait costs an epoll_ctl per request).
        if (pos == buf.size()) {
            if (buf.capacity() > idleReadChunk) std::string().swap(buf);
            pos = 0;
            buf.resize(idleReadChunk);
            auto [rerr, n] = co_await socket.async_read_some(asio::buffer(buf.data(), idleReadChunk), asTuple);
            buf.resize(n);
            if (rerr) co_return;
        }
        HeadResult head;
        for (;;) {
            head = parseHead(std::string_view(buf).substr(pos));
            if (head.kind != HeadResult::NeedMore) break;
            if (pos > 0) {
                buf.erase(0, pos);
                pos = 0;
            }
            std::size_t old = buf.size();
            std::size_t want = std::min(headReadChunk, maxHeadBytes + 1 - old);
            buf.resize(old + want);
            auto [rerr, n] = co_await socket.async_read_some(asio::buffer(buf.data() + old, want), asTuple);
            buf.resize(old + n);
            if (rerr) co_return;
        }
        if (head.kind == HeadResult::Refused) {
            std::string reply = cannedReply(head.refusal, head.reason);
            co_await asio::async_write(socket, asio::buffer(reply), asTuple);
            if (head.refusal == Refusal::TooLarge) {
                socket.shutdown(tcp::socket::shutdown_send, ec);
                asio::steady_timer t(socket.get_executor(), std::chrono::milliseconds(500));
                co_await t.async_wait(asTuple);
            }
            co_return;
        }
        pos += head.consumed;
        if (head.refusal == Refusal::ExpectationFailed) {
            co_await writeExpectationFailed(socket, head.request);
            co_return;
        }

        bool close;
        {
            detail::Exchange ex(socket, buf, pos, std::move(head.request), peer, local, client);
            Context c(ex);
            if (ex.req.method == "OPTIONS" && ex.req.target == "*") co_await serveOptions(c);
            else co_await router.handle(c);
            co_await ex.finish();
            close = ex.closeAfter || ex.broken;
        }
        if (close) co_return;
    }
}

void writeAcceptError(const std::string& text) {
    std::string line = platform::clock::formatLogTime(platform::clock::now()) + " " + text + "\n";
    writeAll(2, line);
}

// Connections are spread over the per-thread contexts: one shared context
// serialises all threads on its scheduler lock.
asio::awaitable<platform::Error> acceptLoop(tcp::acceptor& acceptor, const Router& router, std::string listenText,
                                            std::vector<std::unique_ptr<asio::io_context>>& workers) {
    auto exec = co_await asio::this_coro::executor;
    std::chrono::milliseconds delay{0};
    std::size_t next = 0;
    for (;;) {
        asio::io_context& target = *workers[next++ % workers.size()];
        auto [ec, socket] = co_await acceptor.async_accept(target, asTuple);
        if (ec) {
            if (passingAcceptError(ec)) {
                delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
                writeAcceptError(fmt::format("http: Accept error: accept tcp {}: accept4: {}; retrying in {}", listenText,
                                             lowerText(std::strerror(ec.value())),
                                             platform::logx::durationText(delay)));
                asio::steady_timer t(exec, delay);
                co_await t.async_wait(asTuple);
                continue;
            }
            co_return platform::Error{fmt::format("accept tcp {}: accept4: {}", listenText, lowerText(std::strerror(ec.value())))};
        }
        delay = std::chrono::milliseconds(0);
        asio::co_spawn(target, session(std::move(socket), router), asio::detached);
    }
}

// The port of ":5000"-style addresses.
platform::Result<unsigned short> portOf(std::string_view addr) {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return platform::fail(fmt::format("listen tcp {}: address {}: missing port in address", addr, addr));
    unsigned port = 0;
    for (char ch : addr.substr(colon + 1)) {
        if (ch < '0' || ch > '9' || port > 65535) return platform::fail(fmt::format("listen tcp {}: unknown port", addr));
        port = port * 10 + static_cast<unsigned>(ch - '0');
    }
    if (port > 65535) return platform::fail(fmt::format("listen tcp {}: invalid port", addr));
    return static_cast<unsigned short>(port);
}

platform::Result<void> openListener(tcp::acceptor& a, unsigned short port, std::string_view addr, std::string& listenText) {
    boost::system::error_code ec;
    auto failWith = [&](std::string_view call) {
        return platform::fail(fmt::format("listen tcp {}: {}: {}", addr, call, lowerText(std::strerror(ec.value()))));
    };
    // One dual-stack socket where IPv4-mapped addresses work, else IPv4.
    a.open(tcp::v6(), ec);
    bool v6 = !ec;
    if (v6) {
        a.set_option(asio::ip::v6_only(false), ec);
        if (ec) {
            a.close();
            v6 = false;
        }
    }
    if (!v6) {
        a.open(tcp::v4(), ec);
        if (ec) return failWith("socket");
    }
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return failWith("setsockopt");
    a.bind(tcp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any()), port), ec);
    if (ec) return failWith("bind");
    a.listen(listenBacklog(), ec);
    if (ec) return failWith("listen");
    listenText = v6 ? fmt::format("[::]:{}", port) : fmt::format("0.0.0.0:{}", port);
    return {};
}

}  // namespace

platform::Error run(const Router& router, std::string_view addr) {
    debugPrint(fmt::format("Listening and serving HTTP on {}\n", addr));
    auto result = [&]() -> platform::Error {
        auto port = portOf(addr);
        if (!port) return port.error();
        asio::io_context io(1);
        tcp::acceptor acceptor(io);
        std::string listenText;
        if (auto ok = openListener(acceptor, *port, addr, listenText); !ok) return ok.error();
        unsigned n = std::max(1u, std::thread::hardware_concurrency());
        std::vector<std::unique_ptr<asio::io_context>> workers;
        std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
        // A worker's sockets are used by its own thread alone; only their
        // registration (at accept) and the hand-over come from the acceptor.
        for (unsigned i = 0; i < n; ++i) {
            workers.push_back(std::make_unique<asio::io_context>(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO));
            guards.push_back(asio::make_work_guard(*workers.back()));
        }
        std::vector<std::thread> threads;
        for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
        platform::Error err;
        asio::co_spawn(io, acceptLoop(acceptor, router, listenText, workers), [&](std::exception_ptr, platform::Error e) {
            err = std::move(e);
            io.stop();
        });
        io.run();
        // Open connections are dropped with their contexts.
        for (auto& w : workers) w->stop();
        for (auto& t : threads) t.join();
        return err;
    }();
    if (mode() == DebugMode) writeAll(2, fmt::format("[HTTPD-debug] [ERROR] {}\n", result.message));
    return result;
}

}  // namespace httpd
