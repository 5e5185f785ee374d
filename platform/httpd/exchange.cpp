#include "platform/httpd/exchange.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "platform/clock/clock.h"

namespace httpd {

namespace {
constexpr std::size_t readChunk = 16 * 1024;
constexpr std::size_t maxPostHandlerDrain = 256 * 1024;
// Body pieces up to this size are copied behind their header or chunk line
// and go out in one send; longer ones are sent from where they lie.
constexpr std::size_t copiedBodyPiece = 64 * 1024;
// After a request whose body or reply came to this much, the freed memory
// goes back to the system; the allocator would keep much of it otherwise.
constexpr std::uint64_t trimAfterBytes = 1 << 20;
}  // namespace

namespace detail {

Exchange::Exchange(Conn& conn, std::string& buf, std::size_t& pos, Request req, const std::string& peer,
                   const std::string& local, const std::string& client)
    : conn_(conn), buf_(buf), pos_(pos), req_(std::move(req)), peer_(peer), local_(local), client_(client) {
    remaining_ = req_.chunked ? 0 : static_cast<std::uint64_t>(req_.contentLength);
    bodyDone_ = !req_.chunked && req_.contentLength == 0;
    reply_.http10 = req_.major == 1 && req_.minor == 0;
    reply_.head = req_.method == "HEAD";
    closeAfter_ = req_.wantsClose;
}

ClientConnectionError Exchange::connectionError(int err, std::string_view op) const {
    std::string sys = fmt::format("{}: {}", op, errnoText(err));
    // The client went away: nothing more can reach it.
    auto kind = err == EPIPE || err == ECONNRESET ? platform::ErrorKind::BrokenConnection
                                                  : platform::ErrorKind::Other;
    return ClientConnectionError(platform::Error{fmt::format("{} tcp {}->{}: {}", op, local_, peer_, sys), kind});
}

// More bytes into buf: the errno of a failure, -1 at the end of the
// stream, else 0.
Task<int> Exchange::readMore() {
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ > buf_.size() / 2) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    std::size_t old = buf_.size();
    buf_.resize(old + readChunk);
    auto io = co_await conn_.readSome(buf_.data() + old, readChunk);
    buf_.resize(old + io.n);
    co_return io.err ? io.err : io.n == 0 ? -1 : 0;
}

Task<platform::Result<std::string_view>> Exchange::readBody() {
    if (bodyFailed_) co_return platform::fail("http: invalid Read on closed Body");
    if (bodyDone_) co_return std::string_view();
    if (req_.expectContinue && !wroteContinue_ && !reply_.headerSent) {
        wroteContinue_ = true;
        co_await send("HTTP/1.1 100 Continue\r\n\r\n");
    }
    for (;;) {
        std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
        if (!req_.chunked) {
            if (!avail.empty()) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, avail.size()));
                pos_ += n;
                remaining_ -= n;
                bodyRead_ += n;
                if (remaining_ == 0) bodyDone_ = true;
                co_return avail.substr(0, n);
            }
        } else {
            std::size_t used = 0;
            std::string_view data;
            auto st = chunks_.next(avail, used, data);
            pos_ += used;
            if (st == ChunkedDecoder::Data) {
                bodyRead_ += data.size();
                co_return data;
            }
            if (st == ChunkedDecoder::End) {
                bodyDone_ = true;
                co_return std::string_view();
            }
            if (st == ChunkedDecoder::Error) {
                bodyFailed_ = true;
                closeAfter_ = true;
                co_return platform::fail("malformed chunked encoding");
            }
        }
        int err = co_await readMore();
        if (err) {
            bodyFailed_ = true;
            closeAfter_ = true;
            co_return platform::fail(err < 0 ? std::string("unexpected EOF") : std::string(std::strerror(err)));
        }
    }
}

// Before the header goes out: drop a short unread body so that the
// connection can carry the next request, else close after the reply.
Task<void> Exchange::settleUnreadBody() {
    if (closeAfter_ || bodyDone_ || bodyFailed_) co_return;
    if (req_.expectContinue && !wroteContinue_) {
        closeAfter_ = true;  // the client waits for 100 Continue: nothing to drop
        co_return;
    }
    if (!req_.chunked && remaining_ >= maxPostHandlerDrain) {
        closeAfterReply();
        co_return;
    }
    std::size_t dropped = 0;
    while (!bodyDone_) {
        auto piece = co_await readBody();
        if (!piece) {
            closeAfter_ = true;
            co_return;
        }
        dropped += piece->size();
        if (dropped > maxPostHandlerDrain) {
            closeAfterReply();
            co_return;
        }
    }
}

Task<void> Exchange::sendOrThrow(std::string_view data) {
    if (int err = co_await send(data)) {
        broken_ = true;
        throw connectionError(err, "write");
    }
}

// out, then held and body as one piece of the body as it goes on the
// wire. A short piece is copied behind out and all goes in one send; a
// long body is sent from where it lies.
Task<void> Exchange::sendPiece(std::string& out, std::string_view held, std::string_view body) {
    if (reply_.head || body.size() <= copiedBodyPiece) {
        if (held.empty()) {
            appendBodyPiece(out, reply_, body);
        } else {
            std::string piece;
            piece.reserve(held.size() + body.size());
            piece.append(held).append(body);
            appendBodyPiece(out, reply_, piece);
        }
        if (!out.empty()) co_await sendOrThrow(out);
        co_return;
    }
    if (reply_.chunking) out += fmt::format("{:x}\r\n", held.size() + body.size());
    out += held;
    co_await sendOrThrow(out);
    co_await sendOrThrow(body);
    if (reply_.chunking) co_await sendOrThrow("\r\n");
}

// Status line and header fields, then the body's first piece: held
// (what was buffered) and body, one after the other.
Task<void> Exchange::sendHeader(std::string_view held, std::string_view body, bool handlerDone) {
    co_await settleUnreadBody();
    reply_.committed = true;
    reply_.headerSent = true;
    // The header looks at the whole body when it is complete, else at
    // its first bytes for the content type.
    std::string joined;
    std::string_view seen = held.empty() ? body : held;
    if (!held.empty() && !body.empty()) {
        joined.append(held).append(handlerDone ? body : body.substr(0, 512));
        seen = joined;
    }
    std::string out = composeHeader(reply_, handlerDone, closeAfter_, req_.wantsKeepAlive,
                                     platform::clock::cachedHTTPDate(std::time(nullptr)), seen);
    closeAfter_ = reply_.closeAfter;
    co_await sendPiece(out, held, body);
}

Task<void> Exchange::write(std::string_view body) {
    if (broken_) co_return;
    replyBytes_ += body.size();
    if (!reply_.committed) reply_.committed = true;
    if (!reply_.headerSent) {
        if (reply_.pending.size() + body.size() <= bufferBeforeChunking) {
            reply_.pending.append(body);
            co_return;
        }
        std::string held = std::move(reply_.pending);
        reply_.pending.clear();
        co_await sendHeader(held, body, false);
        co_return;
    }
    std::string out;
    co_await sendPiece(out, {}, body);
}

Task<void> Exchange::finish() {
    if (!broken_) {
        try {
            if (!reply_.headerSent) {
                std::string body = std::move(reply_.pending);
                reply_.pending.clear();
                co_await sendHeader(body, {}, true);
            } else if (reply_.chunking && !reply_.head) {
                if (co_await send("0\r\n\r\n")) broken_ = true;
            }
        } catch (const ClientConnectionError&) {
            broken_ = true;
        }
    }
    // The handler's records and the reply are gone by now.
    if (bodyRead_ + replyBytes_ >= trimAfterBytes) ::malloc_trim(0);
}

void Exchange::setStatus(int code) {
    if (code > 0 && reply_.status != code) {
        if (reply_.committed) {
            debugPrint(fmt::format("[WARNING] Headers were already written. Wanted to override status code {} with {}",
                                   reply_.status, code));
            reply_.recordedStatus = code;
            return;
        }
        reply_.status = code;
        reply_.recordedStatus = code;
    }
}

void Exchange::setHeader(const std::string& name, std::string value) {
    if (reply_.committed) return;
    reply_.headers[canonicalHeaderName(name)] = std::move(value);
}

bool Exchange::hasHeader(const std::string& name) const {
    return reply_.headers.contains(canonicalHeaderName(name));
}

Task<void> Exchange::next(Context& c) {
    ++index_;
    while (!aborted_ && chain_ && index_ < static_cast<int>(chain_->size())) {
        co_await (*chain_)[index_](c);
        ++index_;
    }
}

}  // namespace detail

// ---- Context: the handlers' view of the exchange ----

const Request& Context::request() const { return ex_.request(); }
std::int64_t Context::contentLength() const { return ex_.request().contentLength; }
std::string Context::clientIP() const { return ex_.client(); }
Task<platform::Result<std::string_view>> Context::readBody() { return ex_.readBody(); }
int Context::status() const { return ex_.status(); }
int Context::recordedStatus() const { return ex_.recordedStatus(); }
void Context::setStatus(int code) { ex_.setStatus(code); }
void Context::setHeader(const std::string& name, std::string value) { ex_.setHeader(name, std::move(value)); }
bool Context::hasHeader(const std::string& name) const { return ex_.hasHeader(name); }
void Context::commit() { ex_.commit(); }
bool Context::committed() const { return ex_.committed(); }
Task<void> Context::write(std::string_view body) { return ex_.write(body); }
Task<void> Context::renderJSON(int code, platform::Result<std::string> encoded) {
    setStatus(code);
    if (!hasHeader("Content-Type")) setHeader("Content-Type", "application/json; charset=utf-8");
    if (!encoded) throw HandlerFailure(encoded.error().message);
    co_await write(*encoded);
}
void Context::abort() { ex_.abort(); }
bool Context::aborted() const { return ex_.aborted(); }
Task<void> Context::next() { return ex_.next(*this); }
void Context::recordError(std::string text, RecordedError::Kind kind) { ex_.recordError(std::move(text), kind); }
const std::vector<RecordedError>& Context::errors() const { return ex_.errors(); }

}  // namespace httpd
