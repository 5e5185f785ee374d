/*
 * Runs the HTTP/1.x server. run parses the port, opens one listening socket, starts one Worker per
 * hardware thread and deals accepted sockets to them in turn. Each connection runs serveConnection
 * on its worker's loop: it reads a request head into a buffer kept across requests, builds an
 * Exchange over that buffer and its offset, runs OPTIONS "*" or the router, then lets finish send
 * what remains of the reply. The Exchange keeps the body reading, the reply buffering and header
 * decision, and the chain position that Context::next walks; Context's methods act on it.
 */
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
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
#include "platform/httpd/loop.h"
#include "platform/httpd/reply.h"
#include "platform/logx/logx.h"

namespace httpd {

namespace {
using tcp = asio::ip::tcp;
using detail::Conn;
// Room made for each read while a request body is read.
constexpr std::size_t readChunk = 16 * 1024;
// Room per read while a request head is incomplete, further capped by maxHeadBytes.
constexpr std::size_t headReadChunk = 4096;
// The first read on an idle connection is small, so an idle connection holds little memory.
constexpr std::size_t idleReadChunk = 512;
// Largest unread body that is read and dropped after the handler to keep the connection; a longer
// one closes it.
constexpr std::size_t maxPostHandlerDrain = 256 * 1024;
// Largest OPTIONS "*" body read and dropped; a longer one closes the connection.
constexpr std::size_t maxOptionsBody = 4096;
// Body pieces up to this size are copied behind their header or chunk line
// and go out in one send; longer ones are sent from where they lie.
constexpr std::size_t copiedBodyPiece = 64 * 1024;
// After a request whose body or reply came to this much, the freed memory
// goes back to the system; the allocator would keep much of it otherwise.
constexpr std::uint64_t trimAfterBytes = 1 << 20;

// Lowers ASCII letters only; other bytes are kept.
std::string lowerText(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// E.g. strerror's "Broken pipe" becomes "broken pipe".
std::string errnoText(int err) { return lowerText(std::strerror(err)); }

// At most the endpoint's capacity is copied; the family comes from the copied bytes.
tcp::endpoint endpointOf(const sockaddr* sa, socklen_t len) {
    tcp::endpoint ep;
    std::size_t n = std::min<std::size_t>(len, ep.capacity());
    std::memcpy(ep.data(), sa, n);
    ep.resize(n);
    return ep;
}

std::string endpointText(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
    return fmt::format("{}:{}", a.to_string(), ep.port());
}

// The same unmapping without the port; this text is what clientIP returns.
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
    // A non-chunked request counts down its Content-Length; one with length 0 is done at once, so
    // readBody returns the end without reading.
    Exchange(Conn& conn, std::string& buf, std::size_t& pos, Request req, const std::string& peer,
             const std::string& local, const std::string& client)
        : conn(conn), buf(buf), pos(pos), req(std::move(req)), peer(peer), local(local), client(client) {
        remaining = this->req.chunked ? 0 : static_cast<std::uint64_t>(this->req.contentLength);
        bodyDone = !this->req.chunked && this->req.contentLength == 0;
        reply.http10 = this->req.major == 1 && this->req.minor == 0;
        reply.head = this->req.method == "HEAD";
        closeAfter = this->req.wantsClose;
    }

    // buf and pos belong to the connection's coroutine and outlive this request: bytes after its
    // body stay in buf for the next request.
    Conn& conn;
    std::string& buf;
    std::size_t& pos;
    Request req;
    const std::string &peer, &local, &client;  // the connection's, for its whole life

    // Body state.
    std::uint64_t remaining = 0;
    // Keeps the chunk parsing state between reads.
    ChunkedDecoder chunks;
    bool bodyDone = false;
    // Once set, every later read fails.
    bool bodyFailed = false;
    // 100 Continue is sent at most once per request.
    bool wroteContinue = false;
    // Together with replyBytes, decides whether memory is trimmed after the request.
    std::uint64_t bodyRead = 0;
    std::uint64_t replyBytes = 0;  // body bytes the chain handed over

    // Reply state.
    ReplyState reply;
    // Starts from the client's wish to close; body failures, settleUnreadBody and composeHeader
    // can set it too.
    bool closeAfter = false;
    bool broken = false;  // the connection failed: send nothing more

    // Chain.
    const std::vector<Handler>* chain = nullptr;
    // -1, so the first next() runs the handler at index 0.
    int index = -1;
    bool aborted = false;
    std::vector<RecordedError> errors;

    NetError netError(int err, std::string_view op) const {
        std::string sys = fmt::format("{}: {}", op, errnoText(err));
        return NetError(fmt::format("{} tcp {}->{}: {}", op, local, peer, sys), sys);
    }

    Task<int> send(std::string_view data) { return conn.sendAll(data.data(), data.size()); }

    // More bytes into buf: the errno of a failure, -1 at the end of the
    // stream, else 0.
    Task<int> readMore() {
        // All bytes used: start over empty. Over half used: move the rest to the front, e.g. size
        // 10000 at pos 6000 keeps 4000 bytes at 0. Otherwise the new bytes are appended.
        if (pos == buf.size()) {
            buf.clear();
            pos = 0;
        } else if (pos > buf.size() / 2) {
            buf.erase(0, pos);
            pos = 0;
        }
        std::size_t old = buf.size();
        // Room for a full chunk is made, then cut back to what arrived.
        buf.resize(old + readChunk);
        auto io = co_await conn.readSome(buf.data() + old, readChunk);
        buf.resize(old + io.n);
        // An error wins over the length; zero bytes with no error is the end of the stream, given
        // as -1.
        co_return io.err ? io.err : io.n == 0 ? -1 : 0;
    }

    Task<platform::Result<std::string_view>> readBody() {
        if (bodyFailed) co_return platform::fail("http: invalid Read on closed Body");
        // An empty view is the end of the body.
        if (bodyDone) co_return std::string_view();
        // Sent before the first read so a client waiting on Expect starts its body; not once a
        // reply header is out.
        if (req.expectContinue && !wroteContinue && !reply.headerSent) {
            wroteContinue = true;
            co_await send("HTTP/1.1 100 Continue\r\n\r\n");
        }
        for (;;) {
            // The unread part of buf; views returned point into buf and last only until the next
            // readMore moves or resizes it.
            std::string_view avail(buf.data() + pos, buf.size() - pos);
            if (!req.chunked) {
                if (!avail.empty()) {
                    // Taking no more than remaining leaves the next pipelined request in buf: with
                    // 5 left and 12 buffered, 5 are returned and 7 stay.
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
                // pos moves by what the decoder used even when no data comes out, so size lines
                // and CRLFs are passed over.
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
                // After broken framing the bytes that follow cannot be placed, so the connection
                // closes after the reply.
                if (st == ChunkedDecoder::Error) {
                    bodyFailed = true;
                    closeAfter = true;
                    co_return platform::fail("malformed chunked encoding");
                }
            }
            // Nothing usable is buffered yet: read more and try again.
            int err = co_await readMore();
            if (err) {
                bodyFailed = true;
                closeAfter = true;
                // -1 means the stream ended before the body did.
                co_return platform::fail(err < 0 ? std::string("unexpected EOF") : std::string(std::strerror(err)));
            }
        }
    }

    // Before the header goes out: drop a short unread body so that the
    // connection can carry the next request, else close after the reply.
    Task<void> settleUnreadBody() {
        // Nothing to settle when the connection closes anyway or the body is already read or
        // failed.
        if (closeAfter || bodyDone || bodyFailed) co_return;
        // Without 100 Continue the client has not sent its body, so closing is cheaper than asking
        // for it.
        if (req.expectContinue && !wroteContinue) {
            closeAfter = true;  // the client waits for 100 Continue: nothing to drop
            co_return;
        }
        // A known remainder of 256 KiB or more is not read at all, e.g. 300000 bytes left gives
        // "Connection: close".
        if (!req.chunked && remaining >= maxPostHandlerDrain) {
            closeAfter = true;
            reply.forceCloseHeader = true;
            co_return;
        }
        // A chunked or shorter body is read and dropped; a read failure or more than the limit
        // closes instead.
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

    // broken is set before the throw so finish and later writes send nothing more.
    Task<void> sendOrThrow(std::string_view data) {
        if (int err = co_await send(data)) {
            broken = true;
            throw netError(err, "write");
        }
    }

    // out, then held and body as one piece of the body as it goes on the
    // wire. A short piece is copied behind out and all goes in one send; a
    // long body is sent from where it lies.
    Task<void> sendPiece(std::string& out, std::string_view held, std::string_view body) {
        // For HEAD or a piece up to 64 KiB, the framed piece is copied behind out and sent in one
        // call; for HEAD only out goes.
        if (reply.head || body.size() <= copiedBodyPiece) {
            // No held bytes: append straight from body, skipping a copy.
            if (held.empty()) {
                appendBodyPiece(out, reply, body);
            } else {
                std::string piece;
                piece.reserve(held.size() + body.size());
                piece.append(held).append(body);
                appendBodyPiece(out, reply, piece);
            }
            // out is empty for an empty piece after the header, so nothing is sent.
            if (!out.empty()) co_await sendOrThrow(out);
            co_return;
        }
        // One chunk covers held and body: held 2000 plus body 100000 gives "18e70\r\n"; out and
        // held go first, then body where it lies, then the closing CRLF.
        if (reply.chunking) out += fmt::format("{:x}\r\n", held.size() + body.size());
        out += held;
        co_await sendOrThrow(out);
        co_await sendOrThrow(body);
        if (reply.chunking) co_await sendOrThrow("\r\n");
    }

    // Status line and header fields, then the body's first piece: held
    // (what was buffered) and body, one after the other.
    Task<void> sendHeader(std::string_view held, std::string_view body, bool handlerDone) {
        // Runs first because its closeAfter and forceCloseHeader must be settled before
        // composeHeader reads them.
        co_await settleUnreadBody();
        // From here setStatus only changes the logged status and setHeader does nothing.
        reply.committed = true;
        reply.headerSent = true;
        // The header looks at the whole body when it is complete, else at
        // its first bytes for the content type.
        std::string joined;
        // composeHeader needs the whole body for a length when the reply is done, else only 512
        // bytes to sniff the type.
        std::string_view seen = held.empty() ? body : held;
        if (!held.empty() && !body.empty()) {
            // Held comes first, as on the wire, and the unfinished body adds only what sniffing
            // looks at.
            joined.append(held).append(handlerDone ? body : body.substr(0, 512));
            seen = joined;
        }
        std::string out = composeHeader(reply, handlerDone, closeAfter, req.wantsKeepAlive,
                                         platform::clock::cachedHTTPDate(std::time(nullptr)), seen);
        // composeHeader may have turned closing on, e.g. an HTTP/1.0 reply without a length.
        closeAfter = reply.closeAfter;
        co_await sendPiece(out, held, body);
    }

    // After a failed send every write is dropped.
    Task<void> write(std::string_view body) {
        if (broken) co_return;
        replyBytes += body.size();
        if (!reply.committed) reply.committed = true;
        if (!reply.headerSent) {
            // Up to 2048 bytes are held back so a short reply can get a length: 1500 held plus 600
            // gives 2100, so the header goes now and the body is chunked, or closed for HTTP/1.0,
            // unless a length was set.
            if (reply.pending.size() + body.size() <= bufferBeforeChunking) {
                reply.pending.append(body);
                co_return;
            }
            // Moved out and cleared so the pending buffer is empty and reused afresh.
            std::string held = std::move(reply.pending);
            reply.pending.clear();
            co_await sendHeader(held, body, false);
            co_return;
        }
        std::string out;
        co_await sendPiece(out, {}, body);
    }

    // After the chain: what remains of the reply.
    Task<void> finish() {
        // Unsent header: the whole buffered body goes with handlerDone, so it gets a length. Sent
        // and chunked: the terminating zero chunk.
        if (!broken) {
            try {
                if (!reply.headerSent) {
                    std::string body = std::move(reply.pending);
                    reply.pending.clear();
                    co_await sendHeader(body, {}, true);
                } else if (reply.chunking && !reply.head) {
                    // A failed send here or a NetError from sendHeader marks the connection
                    // broken, which closes it.
                    if (co_await send("0\r\n\r\n")) broken = true;
                }
            } catch (const NetError&) {
                broken = true;
            }
        }
        // The handler's records and the reply are gone by now.
        if (bodyRead + replyBytes >= trimAfterBytes) ::malloc_trim(0);
    }
};

}  // namespace detail

// ---- Context ----

const Request& Context::request() const { return ex_.req; }
std::int64_t Context::contentLength() const { return ex_.req.contentLength; }
std::string Context::clientIP() const { return ex_.client; }
Task<platform::Result<std::string_view>> Context::readBody() { return ex_.readBody(); }
int Context::status() const { return ex_.reply.status; }
int Context::recordedStatus() const { return ex_.reply.recordedStatus; }
// Non-positive or unchanged codes are ignored. Once committed, only recordedStatus changes, so the
// log shows the wanted code while the wire keeps the earlier one.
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
// Ignored once committed; names are stored canonically so hasHeader and the composer find them.
void Context::setHeader(const std::string& name, std::string value) {
    if (ex_.reply.committed) return;
    ex_.reply.headers[canonicalHeaderName(name)] = std::move(value);
}
bool Context::hasHeader(const std::string& name) const {
    return ex_.reply.headers.contains(canonicalHeaderName(name));
}
void Context::commit() { ex_.reply.committed = true; }
bool Context::committed() const { return ex_.reply.committed; }
Task<void> Context::write(std::string_view body) { return ex_.write(body); }
// Status and content type are set before the encoding is checked, so a failure throws with them
// set and no body written.
Task<void> Context::renderJSON(int code, platform::Result<std::string> encoded) {
    setStatus(code);
    if (!hasHeader("Content-Type")) setHeader("Content-Type", "application/json; charset=utf-8");
    if (!encoded) throw Failure(encoded.error().message);
    co_await write(*encoded);
}
void Context::abort() { ex_.aborted = true; }
bool Context::aborted() const { return ex_.aborted; }
// Each handler may call next to run the rest; when it returns, index is already past the end and
// the loops stop. A handler that does not call next is followed here by the one after it.
Task<void> Context::next() {
    auto& ex = ex_;
    ++ex.index;
    while (!ex.aborted && ex.chain && ex.index < static_cast<int>(ex.chain->size())) {
        co_await (*ex.chain)[ex.index](*this);
        ++ex.index;
    }
}
// Errors are kept in order for stages that read them after next returns.
void Context::recordError(std::string text, ErrorKind kind) { ex_.errors.push_back({std::move(text), kind}); }
const std::vector<RecordedError>& Context::errors() const { return ex_.errors; }


// ---- Router ----

namespace {
// Body of the reply when no route matched and no stage answered.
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

// The chain copies the stages registered so far, then adds the handler.
void Router::post(const std::string& path, const std::string& name, Handler handler) {
    Route route{path, stages_};
    route.chain.push_back(std::move(handler));
    debugPrint(fmt::format("{:<6} {:<25} --> {} ({} handlers)\n", "POST", path, name, route.chain.size()));
    routes_.push_back(std::move(route));
}

namespace {

// Bytes at or above 0x80 become "%xx" in lowercase hex; ASCII is kept.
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

// Works like Router::handle above, setting the chain pointer directly.
Task<void> Router::handle(Context& c) const {
    auto& ex = c.exchange();
    const Request& r = ex.req;
    for (const Route& route : routes_) {
        if (r.method != "POST") continue;
        if (r.path == route.path) {
            // The chain points into routes_, so the router must outlive every exchange.
            ex.chain = &route.chain;
            co_await c.next();
            co_return;
        }
        // One extra trailing slash, e.g. "/a/" for "/a", gets a 307 to the route's path.
        if (r.path.size() == route.path.size() + 1 && r.path.starts_with(route.path) && r.path.back() == '/') {
            std::string loc = redirectLocation(r, route.path);
            c.setHeader("Location", loc);
            c.setStatus(307);
            c.commit();
            debugPrint(fmt::format("redirecting request {}: {} --> {}", 307, route.path, loc));
            co_return;
        }
    }
    // Stages run alone with 404 preset; they may answer or change the status.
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
        // A changed status with no body goes out committed and empty.
        c.commit();
    }
}

// ---- server ----

namespace {

// TCP_NODELAY sends small replies without delay; keep-alive probes start after 15 s idle and
// repeat every 15 s.
void setKeepAlive(int fd) {
    int one = 1, secs = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Falls back to 128 when the kernel limit cannot be read or is not positive, and caps it at 65535.
int listenBacklog() {
    std::ifstream f("/proc/sys/net/core/somaxconn");
    long n = 0;
    if (!(f >> n) || n <= 0) return 128;
    return static_cast<int>(std::min<long>(n, 65535));
}

// OPTIONS "*": answered by the server itself.
Task<void> serveOptions(Context& c) {
    // The reply always states an empty body; a body of up to 4096 bytes is read and dropped, e.g.
    // 5000 bytes makes the reply close with "Connection: close".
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

// The request asked for an expectation the server does not meet; the reply closes the connection.
std::string expectationFailed(const Request& r) {
    return fmt::format("{} 417 Expectation Failed\r\nConnection: close\r\nDate: {}\r\nContent-Length: 0\r\n\r\n",
                       r.major == 1 && r.minor == 0 ? "HTTP/1.0" : "HTTP/1.1",
                       platform::clock::cachedHTTPDate(std::time(nullptr)));
}

Task<void> serveConnection(Conn& conn, const Router& router) {
    // Peer, local and client texts are built once and referenced by every Exchange on this
    // connection.
    setKeepAlive(conn.fd);
    auto peerEp = endpointOf(&conn.peer.addr.sa, conn.peer.len);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Without a local address the connection ends with no reply.
    if (::getsockname(conn.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) co_return;
    auto localEp = endpointOf(reinterpret_cast<const sockaddr*>(&ss), len);
    std::string peer = endpointText(peerEp), local = endpointText(localEp), client = hostOf(peerEp);

    std::string buf;
    std::size_t pos = 0;
    for (;;) {
        // Idle: no buffer until the next bytes are there.
        if (pos == buf.size()) {
            if (buf.capacity() > idleReadChunk) std::string().swap(buf);
            buf.clear();
            pos = 0;
            co_await conn.waitReadable();
            buf.resize(idleReadChunk);
            auto io = co_await conn.readSome(buf.data(), idleReadChunk);
            buf.resize(io.n);
            // No bytes, from the end of the stream or an error, ends the connection.
            if (io.n == 0) co_return;
        }
        HeadReader reader;
        HeadResult head;
        for (;;) {
            // The head is parsed from pos, which may sit after a previous request's body.
            head = reader.read(std::string_view(buf).substr(pos));
            if (head.kind != HeadResult::NeedMore) break;
            // Used bytes are dropped before growing, so the size cap counts only this head.
            if (pos > 0) {
                buf.erase(0, pos);
                pos = 0;
            }
            std::size_t old = buf.size();
            // The buffer never grows past maxHeadBytes + 1 bytes.
            std::size_t want = std::min(headReadChunk, maxHeadBytes + 1 - old);
            buf.resize(old + want);
            auto io = co_await conn.readSome(buf.data() + old, want);
            buf.resize(old + io.n);
            if (io.n == 0) co_return;
        }
        // A refused head gets its canned reply and the connection ends; for TooLarge the write
        // side is shut and the socket held 500 ms, so the reply is not lost to a reset when it
        // closes with the client's bytes unread.
        if (head.kind == HeadResult::Refused) {
            std::string reply = cannedReply(head.refusal, head.reason);
            int err = co_await conn.sendAll(reply.data(), reply.size());
            if (!err && head.refusal == Refusal::TooLarge) {
                ::shutdown(conn.fd, SHUT_WR);
                co_await conn.worker.sleep(std::chrono::milliseconds(500));
            }
            co_return;
        }
        // The body, if any, starts at pos.
        pos += head.consumed;
        if (head.refusal == Refusal::ExpectationFailed) {
            std::string reply = expectationFailed(head.request);
            co_await conn.sendAll(reply.data(), reply.size());
            co_return;
        }

        // The Exchange lives in this block only, so it is gone before the next head is read.
        bool close;
        {
            detail::Exchange ex(conn, buf, pos, std::move(head.request), peer, local, client);
            Context c(ex);
            // OPTIONS "*" is answered without the router or its stages.
            if (ex.req.method == "OPTIONS" && ex.req.target == "*") co_await serveOptions(c);
            else co_await router.handle(c);
            co_await ex.finish();
            close = ex.closeAfter || ex.broken;
        }
        if (close) co_return;
    }
}

// Writes one timestamped line to standard error.
void writeAcceptError(const std::string& text) {
    std::string line = platform::clock::formatLogTime(platform::clock::now()) + " " + text + "\n";
    writeAll(2, line);
}

// These errors are retried; any other ends the accept loop and the server.
bool passingAcceptError(int err) {
    switch (err) {
    case EINTR: case ECONNRESET: case ECONNABORTED: case EMFILE: case ENFILE: case EAGAIN: case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

// Connections are dealt out to the loops in turn.
platform::Error acceptLoop(int listener, const std::string& listenText, std::vector<std::unique_ptr<detail::Worker>>& workers) {
    // Backoff after failures: 5 ms, doubling up to 1000 ms, reset by a successful accept.
    std::chrono::milliseconds delay{0};
    std::size_t next = 0;
    for (;;) {
        detail::PeerAddress peer;
        peer.len = sizeof peer.addr;
        int fd = ::accept4(listener, &peer.addr.sa, &peer.len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (passingAcceptError(err)) {
                delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
                writeAcceptError(fmt::format("http: Accept error: accept tcp {}: accept4: {}; retrying in {}", listenText,
                                             errnoText(err), platform::logx::durationText(delay)));
                std::this_thread::sleep_for(delay);
                continue;
            }
            return platform::Error{fmt::format("accept tcp {}: accept4: {}", listenText, errnoText(err))};
        }
        delay = std::chrono::milliseconds(0);
        // Round robin: the n-th accepted socket goes to worker n modulo the count.
        workers[next++ % workers.size()]->adopt(fd, peer);
    }
}

// The port of ":5000"-style addresses.
platform::Result<unsigned short> portOf(std::string_view addr) {
    // Only the text after the last colon counts, so "host:5000" gives 5000 and the host is
    // ignored; an empty port gives 0.
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return platform::fail(fmt::format("listen tcp {}: address {}: missing port in address", addr, addr));
    unsigned port = 0;
    for (char ch : addr.substr(colon + 1)) {
        // The check before each digit keeps port from overflowing: "655361" fails once 65536 is
        // reached.
        if (ch < '0' || ch > '9' || port > 65535) return platform::fail(fmt::format("listen tcp {}: unknown port", addr));
        port = port * 10 + static_cast<unsigned>(ch - '0');
    }
    // Catches a final value just past the range, e.g. "99999" gives invalid port.
    if (port > 65535) return platform::fail(fmt::format("listen tcp {}: invalid port", addr));
    return static_cast<unsigned short>(port);
}

// One dual-stack socket where IPv4-mapped addresses work, else IPv4.
platform::Result<int> openListener(unsigned short port, std::string_view addr, std::string& listenText) {
    // failWith reads errno before closing the socket, since close may change it.
    int fd = -1;
    auto failWith = [&](std::string_view call) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        return platform::fail(fmt::format("listen tcp {}: {}: {}", addr, call, errnoText(err)));
    };
    bool v6 = false;
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int off = 0;
        // With IPV6_V6ONLY off one socket takes IPv4 clients as mapped addresses; if it cannot be
        // turned off, IPv4 alone is used.
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) v6 = true;
        else {
            ::close(fd);
            fd = -1;
        }
    }
    if (!v6) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return failWith("socket");
    }
    int one = 1;
    // SO_REUSEADDR lets the port be bound again while old connections linger.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failWith("setsockopt");
    int rc;
    if (v6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_any;
        sa.sin6_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        sa.sin_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) return failWith("bind");
    if (::listen(fd, listenBacklog()) != 0) return failWith("listen");
    // The address as accept errors name it.
    listenText = v6 ? fmt::format("[::]:{}", port) : fmt::format("0.0.0.0:{}", port);
    return fd;
}

}  // namespace

// Returns only when setup fails or accept fails with an error that is not retried; the workers are
// stopped before the listener is closed.
platform::Error run(const Router& router, std::string_view addr) {
    debugPrint(fmt::format("Listening and serving HTTP on {}\n", addr));
    auto result = [&]() -> platform::Error {
        auto port = portOf(addr);
        if (!port) return port.error();
        std::string listenText;
        auto listener = openListener(*port, addr, listenText);
        if (!listener) return listener.error();
        // hardware_concurrency may report 0, so at least one worker runs.
        unsigned n = std::max(1u, std::thread::hardware_concurrency());
        std::vector<std::unique_ptr<detail::Worker>> workers;
        for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<detail::Worker>(serveConnection, router));
        for (auto& w : workers) w->start();
        platform::Error err = acceptLoop(*listener, listenText, workers);
        // Open connections are dropped with their loops.
        for (auto& w : workers) w->stop();
        ::close(*listener);
        return err;
    }();
    // In debug mode the error is also printed to standard error.
    if (mode() == DebugMode) writeAll(2, fmt::format("[HTTPD-debug] [ERROR] {}\n", result.message));
    return result;
}

}  // namespace httpd
