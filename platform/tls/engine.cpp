/*
 * Drives the client side of a TLS handshake as a state machine that never touches a socket.
 * start() seals a ClientHello offering an X25519 share. Each feed() appends received bytes, splits
 * them into records, decrypts them once inbound protection is on, and reassembles handshake
 * messages for dispatch. Until a ServerHello is accepted, State itself checks it (version,
 * downgrade sentinel, suite, session id echo) or answers a HelloRetryRequest; after that, the
 * Tls12Handshake or Tls13Handshake it built receives every message. Each call returns a Step with
 * bytes to send and a status, and once done or failed, feed ignores further input.
 */
#include "platform/tls/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <variant>

#include "platform/bytes/writer.h"
#include "platform/tls/crypto.h"
#include "platform/tls/handshake.h"
#include "platform/tls/hello.h"
#include "platform/tls/tls12.h"
#include "platform/tls/tls13.h"

namespace platform::tls {
namespace {

using bytes::Reader;
using bytes::Writer;
using crypto::Buffer;
using Bytes = bytes::Bytes;
using namespace wire;

// A header announcing a longer message fails the handshake as soon as its four header bytes are
// read, before any of the body is buffered.
constexpr std::size_t kMaxHandshake = 65536;

// RFC 8446 section 4.1.3
const std::uint8_t kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
// A TLS 1.3-capable server puts one of these in the last 8 bytes of its random when it negotiates
// 1.2 (ending 1) or 1.1 and below (ending 0); serverHello compares bytes 24 to 31.
const std::uint8_t kDowngrade11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};

const char* const kNotTls = "tls: first record does not look like a TLS handshake";
const char* const kUnconfiguredSuite = "tls: server chose an unconfigured cipher suite";
const char* const kUnsupportedGroup = "tls: server selected unsupported group";

constexpr std::uint8_t type(ContentType t) { return raw(t); }

}  // namespace

struct Engine::State {
    explicit State(crypto::Provider& provider) : ctx(provider) {}
    Config cfg;
    std::string serverName;
    // Shared with the version handshakes: negotiated version and suite, randoms, transcript, both
    // record protections and the provider.
    Context ctx;
    // Until ServerHello: what the ClientHello offered, and what a
    // HelloRetryRequest changed.
    std::array<std::uint8_t, 32> sessionId{};
    // The share the latest ClientHello offered; a HelloRetryRequest naming another group replaces
    // it.
    std::unique_ptr<crypto::KeyShare> keyShare;
    // Empty unless a HelloRetryRequest carried one; it is echoed in the second ClientHello.
    Buffer cookie;
    bool helloRetried = false;
    // Set once the compatibility change_cipher_spec has gone out before the second ClientHello,
    // and handed to the TLS 1.3 handshake.
    bool ccsSent = false;
    // Then the version's own handshake; Done and Failed end both.
    std::variant<std::monostate, Tls12Handshake, Tls13Handshake> handshake;
    bool done = false, failed = false;
    // Until one whole record header has been accepted, the first byte and version field are
    // checked so that a non-TLS peer fails early.
    bool sawFirstRecord = false;
    Buffer inbuf;  // undecoded record bytes
    Buffer hsbuf;  // handshake bytes not yet forming a whole message

    // Nothing when a length outgrows its field (a very long server name
    // or cookie).
    std::optional<Buffer> clientHello() const;
    // The whole records in inbuf, which keeps what is left of a record.
    Result<void> onRecords(Buffer& send);
    Result<void> onRecord(std::uint8_t type, std::uint16_t recVersion, Bytes body, Buffer& send);
    Result<void> onAlert(Bytes body);
    Result<void> onChangeCipherSpec(Bytes body, bool isProtected);
    Result<void> onHandshakeRecord(Bytes body, Buffer& send);
    Result<void> onMessage(const Message& m, Buffer& send);
    Result<void> serverHello(const Message& m, Buffer& send);
    Result<void> helloRetry(Reader exts, const Message& m, Buffer& send);
};

// Builds from the current sessionId, cookie and keyShare, so the retried ClientHello differs from
// the first only in cookie and share. keyShare must already be set, as start() does.
std::optional<Buffer> Engine::State::clientHello() const {
    HelloParams p;
    p.random = ctx.clientRandom;
    p.sessionId = sessionId;
    p.serverName = serverName;
    p.cookie = cookie;
    p.shareGroup = keyShare->group();
    p.sharePublic = keyShare->publicKey();
    return writeClientHello(p);
}

// in advances only past whole records. Each header and body is read through the copy next, so a
// partial record breaks the loop with in still at its start, and the erase below keeps those bytes
// for the next feed, even after an error.
Result<void> Engine::State::onRecords(Buffer& send) {
    Reader in(inbuf);
    Result<void> result;
    while (result && !done) {
        const auto first = in.peekU8();
        if (!sawFirstRecord && first && *first != type(ContentType::Handshake) && *first != type(ContentType::Alert)) {
            result = failWithAlert(kNoAlert, kNotTls);
            break;
        }
        Reader next = in;
        std::uint8_t recType = 0;
        std::uint16_t recVersion = 0, len = 0;
        if (!next.readU8(recType) || !next.readU16(recVersion) || !next.readU16(len)) break;
        // TLS version fields are 0x0300 to 0x0304, so a first record whose version is 0x1000 or
        // more is treated as not TLS.
        if (!sawFirstRecord && recVersion >= 0x1000) {
            result = failWithAlert(kNoAlert, kNotTls);
            break;
        }
        if (len > kMaxCiphertext) {
            result = failWithAlert(RecordOverflow, fmt::format("tls: oversized record received with length {}", len));
            break;
        }
        // Zero means no version has been chosen yet, and under TLS 1.3 the record version is a
        // legacy value left unchecked. Otherwise, with 0x0303 negotiated, a record marked 0x0301
        // fails with protocol_version.
        const std::uint16_t version = ctx.version;
        if (version != 0 && version != V13 && recVersion != version) {
            result = failWithAlert(ProtocolVersion, fmt::format("tls: received record with version {:x} when "
                                                                "expecting version {:x}",
                                                                recVersion, version));
            break;
        }
        Bytes body;
        // A body not yet fully received breaks the loop; in has not moved.
        if (!next.readBytes(len, body)) break;
        in = next;
        sawFirstRecord = true;
        result = onRecord(recType, recVersion, body, send);
    }
    inbuf.erase(inbuf.begin(), inbuf.begin() + static_cast<std::ptrdiff_t>(in.position()));
    return result;
}

Result<void> Engine::State::onRecord(std::uint8_t recType, std::uint16_t recVersion, Bytes body, Buffer& send) {
    Buffer plainStore;
    Protection& in = ctx.in;
    // TLS 1.3 sends change_cipher_spec in the clear (appendix D.4); its
    // handshake refuses one that comes under the keys.
    const bool isProtected = in.on && !(in.tls13 && recType == type(ContentType::ChangeCipherSpec));
    if (isProtected) {
        // Under TLS 1.3 every protected record must arrive as application_data.
        if (in.tls13 && recType != type(ContentType::ApplicationData)) return localError(UnexpectedMessage);
        auto plain = in.open(recType, recVersion, body);
        if (!plain) return localError(BadRecordMac);
        // RFC 8446 section 5.4: a plaintext of padding alone has no type.
        if (in.tls13 && recType == type(ContentType::Invalid)) return localError(UnexpectedMessage);
        plainStore = std::move(*plain);
        body = plainStore;
        // The size limit is applied again to the decrypted plaintext.
        if (body.size() > kMaxPlaintext) return localError(RecordOverflow);
    }
    switch (static_cast<ContentType>(recType)) {
        case ContentType::Alert:
            return onAlert(body);
        case ContentType::ChangeCipherSpec:
            return onChangeCipherSpec(body, isProtected);
        case ContentType::Handshake:
            if (body.empty()) return localError(UnexpectedMessage);
            return onHandshakeRecord(body, send);
        default:
            return unexpectedMessage();
    }
}

Result<void> Engine::State::onAlert(Bytes body) {
    Reader r(body);
    std::uint8_t level = 0, code = 0;
    // An alert must be exactly two bytes. close_notify ends the handshake as "EOF" with no alert
    // sent back, and under TLS 1.3 every alert is fatal whatever its level.
    if (!r.readU8(level) || !r.readU8(code) || !r.empty()) return localError(UnexpectedMessage);
    if (code == CloseNotify) return failWithAlert(kNoAlert, "EOF");
    if (ctx.version == V13 || level == raw(AlertLevel::Fatal))
        return failWithAlert(kNoAlert, "remote error: " + alertText(code));
    return {};  // warnings below TLS 1.3 are ignored
}

Result<void> Engine::State::onChangeCipherSpec(Bytes body, bool isProtected) {
    // The body must be the single change_cipher_spec byte.
    if (body.size() != 1 || body[0] != kChangeCipherSpecMessage) return localError(UnexpectedMessage);
    // The TLS 1.2 handshake is told whether part of a handshake message is still buffered.
    if (auto* hs = std::get_if<Tls12Handshake>(&handshake)) return hs->onChangeCipherSpec(ctx, !hsbuf.empty());
    if (auto* hs = std::get_if<Tls13Handshake>(&handshake)) return hs->onChangeCipherSpec(isProtected);
    // Before ServerHello: a HelloRetryRequest settled TLS 1.3, which drops
    // them (RFC 8446 appendix D.4); before one, none belongs.
    if (helloRetried) return {};
    return unexpectedMessage();
}

Result<void> Engine::State::onHandshakeRecord(Bytes body, Buffer& send) {
    // Appending happens before the reader is made, since a reallocation would invalidate the
    // views.
    Writer(hsbuf).bytes(body);
    // Views, not copies: ignored messages cost nothing to pass over, and no
    // handler touches hsbuf.
    Reader r(hsbuf);
    // used marks the end of the last dispatched message. Example: a record holding a 74-byte
    // ServerHello plus the first 10 bytes of a Certificate dispatches the ServerHello with used at
    // 74, and the 10 bytes stay in hsbuf.
    std::size_t used = 0;
    for (;;) {
        std::uint8_t msgType = 0;
        std::uint32_t len = 0;
        Bytes msgBody;
        if (!r.readU8(msgType) || !r.readU24(len)) break;
        // Checked before the body arrives, so a header claiming 70000 bytes fails at once rather
        // than waiting to buffer it.
        if (len > kMaxHandshake) {
            return failWithAlert(InternalError, fmt::format("tls: handshake message of length {} bytes exceeds "
                                                            "maximum of {} bytes",
                                                            len, kMaxHandshake));
        }
        if (!r.readBytes(len, msgBody)) break;
        const Bytes whole = Bytes(hsbuf).subspan(used, r.position() - used);
        used = r.position();
        // The last field says whether this message ends the buffered data, which endsItsRecord
        // relies on.
        TRY(onMessage(Message{msgType, msgBody, whole, r.empty()}, send));
        // Bytes after the message that finished the handshake are not dispatched.
        if (done) break;
    }
    hsbuf.erase(hsbuf.begin(), hsbuf.begin() + static_cast<std::ptrdiff_t>(used));
    return {};
}

Result<void> Engine::State::onMessage(const Message& m, Buffer& send) {
    return std::visit(
        [&](auto& hs) -> Result<void> {
            using T = std::decay_t<decltype(hs)>;
            // Before a version handshake exists, only a ServerHello or HelloRetryRequest is
            // accepted.
            if constexpr (std::is_same_v<T, std::monostate>) {
                if (!m.is(HandshakeType::ServerHello)) return unexpectedMessage();
                return serverHello(m, send);
            } else {
                auto r = hs.onMessage(ctx, m, send);
                // done is set only when the handler succeeded and its handshake reports
                // completion.
                done = r && hs.done();
                return r;
            }
        },
        handshake);
}

Result<void> Engine::State::serverHello(const Message& m, Buffer& send) {
    Reader r(m.body), sid, exts;
    std::uint16_t legacy = 0, suiteId = 0;
    std::uint8_t compression = 0;
    Bytes random;
    if (!r.readU16(legacy) || !r.readBytes(kRandomSize, random) || !r.readU8Prefixed(sid) || !r.readU16(suiteId) ||
        !r.readU8(compression)) {
        return localError(DecodeError);
    }
    // Extensions are optional, but if present they must be one length-prefixed block that fills
    // the rest.
    if (!r.empty() && (!r.readU16Prefixed(exts) || !r.empty())) return localError(DecodeError);
    ServerHelloExtensions ext;
    if (!readServerHelloExtensions(exts, ext)) return localError(DecodeError);
    // A supported_versions selection overrides the legacy version field.
    std::uint16_t v = ext.selectedVersion ? ext.selectedVersion : legacy;
    if (v < V10 || v > V13) {
        return failWithAlert(ProtocolVersion, fmt::format("tls: server selected unsupported protocol version {:x}", v));
    }
    // A HelloRetryRequest is checked as a ServerHello is (RFC 8446 section
    // 4.1.4) up to its extensions.
    const bool retry = std::memcmp(random.data(), kHelloRetryRandom, kRandomSize) == 0;
    // A retry is only valid in TLS 1.3, and only once.
    if (retry && (v != V13 || helloRetried)) return unexpectedMessage();
    if (helloRetried && v != V13)
        return failWithAlert(IllegalParameter, "tls: server selected an invalid version after a HelloRetryRequest");
    if (v != V13) {
        if (std::memcmp(random.data() + 24, kDowngrade12, 8) == 0 ||
            std::memcmp(random.data() + 24, kDowngrade11, 8) == 0) {
            return failWithAlert(IllegalParameter,
                                 "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox");
        }
    }
    if (compression != 0) return failWithAlert(IllegalParameter, "tls: server selected unsupported compression format");
    const Suite* s = findSuite(suiteId);
    // TLS 1.3 suites fit only version 1.3, other suites fit only versions below it, and 1.2-only
    // suites fit only 1.2.
    bool fits = s && (v == V13 ? s->kx == Kx::TLS13 : s->kx != Kx::TLS13 && (!s->tls12only || v == V12));
    if (!fits) return failWithAlert(IllegalParameter, kUnconfiguredSuite);
    // ctx.suite still holds the suite the HelloRetryRequest chose, because it is assigned below
    // before helloRetry is called.
    if (helloRetried && ctx.suite != s)
        return failWithAlert(IllegalParameter, "tls: server changed cipher suite after a HelloRetryRequest");
    // TLS 1.3 requires the exact 32-byte session id this client sent.
    if (v == V13 &&
        (sid.rest().size() != sessionId.size() || !std::equal(sessionId.begin(), sessionId.end(), sid.rest().begin())))
        return failWithAlert(IllegalParameter, "tls: server echoed an invalid session_id");
    ctx.suite = s;
    if (retry) return helloRetry(exts, m, send);
    ctx.version = v;
    std::copy(random.begin(), random.end(), ctx.serverRandom.begin());
    // Outgoing records never carry a version above 1.2; a 1.3 connection marks them 0x0303.
    ctx.out.version = std::min(v, V12);
    if (v == V13) {
        // The server's share must be in the one group offered and non-empty.
        if (ext.shareGroup != keyShare->group() || ext.shareKey.empty())
            return failWithAlert(IllegalParameter, kUnsupportedGroup);
        TRY_ASSIGN(shared, withAlert(keyShare->derive(ext.shareKey), IllegalParameter));
        // The ServerHello enters the transcript before Tls13Handshake is built from ctx.
        ctx.hash(m.whole);
        handshake.emplace<Tls13Handshake>(ctx, shared, ccsSent);
        // What follows the ServerHello in the stream is read under new keys, so it is checked with
        // endsItsRecord.
        return endsItsRecord(m);
    }
    if (!ext.renegotiationOk)
        return failWithAlert(HandshakeFailure, "tls: initial handshake had non-empty renegotiation extension");
    ctx.hash(m.whole);
    // Built with no arguments; the TLS 1.2 handshake reads what it needs from ctx when messages
    // arrive.
    handshake.emplace<Tls12Handshake>();
    return {};
}

Result<void> Engine::State::helloRetry(Reader exts, const Message& m, Buffer& send) {
    RetryExtensions retry;
    if (!readRetryExtensions(exts, retry)) return localError(DecodeError);
    // A retry that asks for neither a new group nor a cookie changes nothing.
    if (retry.group == 0 && retry.cookie.empty())
        return failWithAlert(IllegalParameter, "tls: server sent an unnecessary HelloRetryRequest message");
    if (retry.group != 0) {
        // The group must differ from the one already offered and must be one that offersGroup
        // accepts.
        if (retry.group == keyShare->group() || !offersGroup(retry.group))
            return failWithAlert(IllegalParameter, kUnsupportedGroup);
        TRY_ASSIGN(ks, withAlert(ctx.provider.generateKeyShare(retry.group), InternalError));
        keyShare = std::move(ks);
    }
    cookie = std::move(retry.cookie);
    helloRetried = true;
    // The version is settled: from here on alerts and change_cipher_spec
    // records are read as TLS 1.3 reads them.
    ctx.version = V13;
    auto hello = clientHello();
    if (!hello) return localError(InternalError);
    // RFC 8446 section 4.4.1: the first ClientHello becomes message_hash.
    Buffer first = crypto::digest(ctx.suite->prf, ctx.transcript);
    ctx.transcript = handshakeMessage(HandshakeType::MessageHash, first);
    ctx.hash(m.whole);
    ctx.hash(*hello);
    ctx.out.version = V12;
    Writer out(send);
    // The compatibility change_cipher_spec goes out once, ahead of the second ClientHello.
    out.bytes(changeCipherSpec(ctx.out));
    ccsSent = true;
    out.bytes(ctx.out.seal(type(ContentType::Handshake), *hello));
    return endsItsRecord(m);
}

Engine::Engine(const Config& cfg, std::string serverName) : Engine(cfg, std::move(serverName), crypto::systemProvider()) {}
Engine::Engine(const Config& cfg, std::string serverName, crypto::Provider& provider)
    : s_(std::make_unique<State>(provider)) {
    s_->cfg = cfg;
    s_->serverName = std::move(serverName);
}
Engine::~Engine() = default;
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;

// Call once, before feed. The transcript starts as the unsealed ClientHello.
Step Engine::start() {
    Step step;
    s_->ctx.provider.randomBytes(s_->ctx.clientRandom);
    s_->ctx.provider.randomBytes(s_->sessionId);
    auto ks = s_->ctx.provider.generateKeyShare(raw(NamedGroup::X25519));
    if (!ks) std::abort();  // every provider has X25519
    s_->keyShare = std::move(*ks);
    auto hello = s_->clientHello();
    if (!hello) {
        s_->failed = true;
        step.status = Status::Failed;
        // The code is forced to kNoAlert so that the caller sends nothing.
        step.error = localError(InternalError).error();
        // Nothing has gone out, so there is no one to send an alert to.
        step.error.code = kNoAlert;
        return step;
    }
    s_->ctx.transcript = *hello;
    step.send = s_->ctx.out.seal(type(ContentType::Handshake), *hello);
    return step;
}

Step Engine::feed(bytes::Bytes received) {
    Step step;
    State& s = *s_;
    if (s.done || s.failed) return step;
    Writer(s.inbuf).bytes(received);
    // On failure, any bytes already queued in step.send are kept, and a fatal alert sealed under
    // the current outbound protection follows them unless the error carries kNoAlert.
    if (auto r = s.onRecords(step.send); !r) {
        if (r.error().code != kNoAlert) {
            std::uint8_t alert[2] = {raw(AlertLevel::Fatal), static_cast<std::uint8_t>(r.error().code)};
            Writer(step.send).bytes(s.ctx.out.seal(type(ContentType::Alert), alert));
        }
        s.failed = true;
        step.status = Status::Failed;
        step.error = std::move(r.error());
        return step;
    }
    if (s.done) {
        // Record bytes left after the handshake completes are discarded.
        s.inbuf.clear();
        step.status = Status::Done;
    }
    return step;
}

Step Engine::endOfStream() {
    Step step;
    step.status = Status::Failed;
    // "EOF" when no partial record is pending; handshake bytes in hsbuf are not considered.
    step.error = Error{s_->inbuf.empty() ? "EOF" : "unexpected EOF"};
    s_->failed = true;
    return step;
}

const std::vector<x509::Certificate>& Engine::chain() const { return s_->ctx.chain; }

std::vector<std::uint8_t> Engine::closeNotify() {
    // A warning-level close_notify sealed under whatever outbound protection is current.
    const std::uint8_t alert[2] = {raw(AlertLevel::Warning), CloseNotify};
    return s_->ctx.out.seal(type(ContentType::Alert), alert);
}

std::uint16_t Engine::version() const { return s_->ctx.version; }
// Zero until a ServerHello or HelloRetryRequest has chosen a suite.
std::uint16_t Engine::cipherSuite() const { return s_->ctx.suite ? s_->ctx.suite->id : 0; }

}  // namespace platform::tls
