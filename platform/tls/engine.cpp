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
#include "platform/x509/x509.h"

namespace platform::tls {
namespace {

using bytes::Reader;
using bytes::Writer;
using crypto::Buffer;
using crypto::Hash;
using Bytes = bytes::Bytes;
using namespace wire;

constexpr std::size_t kMaxHandshake = 65536;

// RFC 8446 section 4.1.3
const std::uint8_t kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
const std::uint8_t kDowngrade11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};

const char* const kNotTls = "tls: first record does not look like a TLS handshake";
const char* const kUnconfiguredSuite = "tls: server chose an unconfigured cipher suite";
const char* const kUnsupportedGroup = "tls: server selected unsupported group";

constexpr std::uint8_t type(ContentType t) { return raw(t); }

Outcome checkChain(Context& ctx, std::vector<Bytes> ders) {
    std::vector<x509::Certificate> parsed;
    parsed.reserve(ders.size());
    for (auto der : ders) {
        auto c = x509::parseCertificate(der);
        if (!c) return Failure{BadCertificate, "tls: failed to parse certificate from server: " + c.error().message};
        parsed.push_back(std::move(*c));
    }
    switch (parsed.front().publicKeyAlgorithm) {
        case x509::PublicKeyAlgorithm::RSA:
        case x509::PublicKeyAlgorithm::ECDSA:
        case x509::PublicKeyAlgorithm::Ed25519:
            break;
        default: {
            const char* kind = parsed.front().publicKeyAlgorithm == x509::PublicKeyAlgorithm::DSA ? "DSA" : "unknown";
            return Failure{UnsupportedCertificate,
                           std::string("tls: server's certificate contains an unsupported type of public key: ") + kind};
        }
    }
    ctx.chain = std::move(parsed);
    return std::nullopt;
}

}  // namespace

Failure localError(std::uint8_t alert) { return {alert, "local error: " + alertText(alert)}; }

Buffer handshakeMessage(HandshakeType t, Bytes body) {
    Writer m;
    m.u8(raw(t));
    auto b = m.u24Block();
    m.bytes(body);
    b.close();
    return m.take();
}

Outcome readCertificate(Context& ctx, Bytes body) {
    const bool tls13 = ctx.version == V13;
    Reader r(body), list;
    if (tls13) {
        Reader requestContext;
        if (!r.readU8Prefixed(requestContext) || !requestContext.empty()) return localError(DecodeError);
    }
    if (!r.readU24Prefixed(list) || !r.empty()) return localError(DecodeError);
    std::vector<Bytes> ders;
    while (!list.empty()) {
        Reader cert;
        if (!list.readU24Prefixed(cert) || cert.empty()) return localError(DecodeError);
        ders.push_back(cert.rest());
        if (tls13) {
            Reader exts;
            if (!list.readU16Prefixed(exts)) return localError(DecodeError);
        }
    }
    if (ders.empty()) {
        if (tls13) return Failure{DecodeError, "tls: received empty certificates message"};
        return unexpectedMessage();
    }
    return checkChain(ctx, std::move(ders));
}

struct Engine::State {
    explicit State(crypto::Provider& provider) : ctx(provider) {}
    Config cfg;
    std::string serverName;
    Context ctx;
    // Until ServerHello: what the ClientHello offered, and what a
    // HelloRetryRequest changed.
    std::array<std::uint8_t, 32> sessionId{};
    std::unique_ptr<crypto::KeyShare> keyShare;
    Buffer cookie;
    bool helloRetried = false;
    bool ccsSent = false;
    // Then the version's own handshake; Done and Failed end both.
    std::variant<std::monostate, Tls12Handshake, Tls13Handshake> handshake;
    bool done = false, failed = false;
    bool sawFirstRecord = false;
    Buffer inbuf;  // undecoded record bytes
    Buffer hsbuf;  // handshake bytes not yet forming a whole message

    bool awaitingServerHello() const { return std::holds_alternative<std::monostate>(handshake); }
    // Nothing when a length outgrows its field (a very long server name
    // or cookie).
    std::optional<Buffer> clientHello() const;
    Outcome onRecord(std::uint8_t type, std::uint16_t recVersion, Bytes body, Buffer& send);
    Outcome onHandshakeRecord(Bytes body, Buffer& send);
    Outcome onMessage(const Message& m, Buffer& send);
    Outcome serverHello(const Message& m, Buffer& send);
    Outcome helloRetry(Reader exts, Bytes whole, Buffer& send);
};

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

Outcome Engine::State::onRecord(std::uint8_t recType, std::uint16_t recVersion, Bytes body, Buffer& send) {
    Buffer plainStore;
    Protection& in = ctx.in;
    // TLS 1.3 sends change_cipher_spec in the clear (appendix D.4); one that
    // comes under the keys is refused below.
    const bool isProtected = in.on && !(in.tls13 && recType == type(ContentType::ChangeCipherSpec));
    if (isProtected) {
        if (in.tls13 && recType != type(ContentType::ApplicationData)) return localError(UnexpectedMessage);
        auto plain = in.open(recType, recVersion, body);
        if (!plain) return localError(BadRecordMac);
        // RFC 8446 section 5.4: a plaintext of padding alone has no type.
        if (in.tls13 && recType == type(ContentType::Invalid)) return localError(UnexpectedMessage);
        plainStore = std::move(*plain);
        body = plainStore;
        if (body.size() > kMaxPlaintext) return Failure{RecordOverflow, "local error: " + alertText(RecordOverflow)};
    }
    switch (static_cast<ContentType>(recType)) {
        case ContentType::Alert: {
            if (body.size() != 2) return localError(UnexpectedMessage);
            std::uint8_t level = body[0], code = body[1];
            if (code == CloseNotify) return Failure{kNoAlert, "EOF"};
            if (ctx.version == V13 || level == raw(AlertLevel::Fatal))
                return Failure{kNoAlert, "remote error: " + alertText(code)};
            return std::nullopt;  // warnings below TLS 1.3 are ignored
        }
        case ContentType::ChangeCipherSpec: {
            // RFC 8446 section 5: only an unprotected one is dropped in 1.3.
            if (body.size() != 1 || body[0] != kChangeCipherSpecMessage || (in.tls13 && isProtected))
                return localError(UnexpectedMessage);
            // Middlebox compatibility (RFC 8446 appendix D.4): ignored.
            if (ctx.version == V13) return std::nullopt;
            if (auto* tls12 = std::get_if<Tls12Handshake>(&handshake))
                return tls12->onChangeCipherSpec(ctx, !hsbuf.empty());
            return unexpectedMessage();
        }
        case ContentType::Handshake:
            if (body.empty()) return localError(UnexpectedMessage);
            return onHandshakeRecord(body, send);
        default:
            return unexpectedMessage();
    }
}

Outcome Engine::State::onHandshakeRecord(Bytes body, Buffer& send) {
    Writer(hsbuf).bytes(body);
    std::size_t used = 0;
    while (hsbuf.size() - used >= kHandshakeHeader) {
        std::uint32_t len = (std::uint32_t{hsbuf[used + 1]} << 16) | (hsbuf[used + 2] << 8) | hsbuf[used + 3];
        if (len > kMaxHandshake) {
            return Failure{InternalError, fmt::format("tls: handshake message of length {} bytes exceeds "
                                                      "maximum of {} bytes",
                                                      len, kMaxHandshake)};
        }
        if (hsbuf.size() - used < kHandshakeHeader + len) break;
        // A view, not a copy: ignored messages cost nothing to pass over,
        // and no handler touches hsbuf.
        const Bytes whole = Bytes(hsbuf).subspan(used, kHandshakeHeader + len);
        used += kHandshakeHeader + len;
        // In TLS 1.3 the keys change after ServerHello and after the
        // server's Finished, so each must end its record (RFC 8446
        // section 5.1). Below 1.3 keys change only at change_cipher_spec
        // and messages may be packed and split freely.
        const bool endsRecord = used == hsbuf.size();
        const bool wasServerHello = awaitingServerHello();
        if (auto* tls13 = std::get_if<Tls13Handshake>(&handshake); tls13 && tls13->awaitsFinished() && !endsRecord)
            return localError(UnexpectedMessage);
        if (auto f = onMessage(Message{whole[0], whole.subspan(kHandshakeHeader), whole}, send)) return f;
        if (done) break;
        if (wasServerHello && ctx.version == V13 && !endsRecord)
            return localError(UnexpectedMessage);
    }
    hsbuf.erase(hsbuf.begin(), hsbuf.begin() + static_cast<std::ptrdiff_t>(used));
    return std::nullopt;
}

Outcome Engine::State::onMessage(const Message& m, Buffer& send) {
    return std::visit(
        [&](auto& hs) -> Outcome {
            using T = std::decay_t<decltype(hs)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                if (!m.is(HandshakeType::ServerHello)) return unexpectedMessage();
                return serverHello(m, send);
            } else {
                Outcome f = hs.onMessage(ctx, m, send);
                done = !f && hs.done();
                return f;
            }
        },
        handshake);
}

Outcome Engine::State::serverHello(const Message& m, Buffer& send) {
    Reader r(m.body), sid, exts;
    std::uint16_t legacy = 0, suiteId = 0;
    std::uint8_t compression = 0;
    Bytes random;
    if (!r.readU16(legacy) || !r.readBytes(kRandomSize, random) || !r.readU8Prefixed(sid) || !r.readU16(suiteId) ||
        !r.readU8(compression)) {
        return localError(DecodeError);
    }
    if (!r.empty() && (!r.readU16Prefixed(exts) || !r.empty())) return localError(DecodeError);
    ServerHelloExtensions ext;
    if (!readServerHelloExtensions(exts, ext)) return localError(DecodeError);
    std::uint16_t v = ext.selectedVersion ? ext.selectedVersion : legacy;
    if (v < V10 || v > V13) {
        return Failure{ProtocolVersion, fmt::format("tls: server selected unsupported protocol version {:x}", v)};
    }
    // A HelloRetryRequest is checked as a ServerHello is (RFC 8446 section
    // 4.1.4) up to its extensions.
    const bool retry = std::memcmp(random.data(), kHelloRetryRandom, kRandomSize) == 0;
    if (retry && (v != V13 || helloRetried)) return unexpectedMessage();
    if (helloRetried && v != V13)
        return Failure{IllegalParameter, "tls: server selected an invalid version after a HelloRetryRequest"};
    if (v != V13) {
        if (std::memcmp(random.data() + 24, kDowngrade12, 8) == 0 ||
            std::memcmp(random.data() + 24, kDowngrade11, 8) == 0) {
            return Failure{IllegalParameter,
                           "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"};
        }
    }
    if (compression != 0) return Failure{IllegalParameter, "tls: server selected unsupported compression format"};
    const Suite* s = findSuite(suiteId);
    bool fits = s && (v == V13 ? s->kx == Kx::TLS13 : s->kx != Kx::TLS13 && (!s->tls12only || v == V12));
    if (!fits) return Failure{IllegalParameter, kUnconfiguredSuite};
    if (helloRetried && ctx.suite != s)
        return Failure{IllegalParameter, "tls: server changed cipher suite after a HelloRetryRequest"};
    if (v == V13 &&
        (sid.rest().size() != sessionId.size() || !std::equal(sessionId.begin(), sessionId.end(), sid.rest().begin())))
        return Failure{IllegalParameter, "tls: server echoed an invalid session_id"};
    ctx.suite = s;
    if (retry) return helloRetry(exts, m.whole, send);
    ctx.version = v;
    std::copy(random.begin(), random.end(), ctx.serverRandom.begin());
    ctx.out.version = std::min(v, V12);
    if (v == V13) {
        if (ext.shareGroup != keyShare->group() || ext.shareKey.empty())
            return Failure{IllegalParameter, kUnsupportedGroup};
        auto shared = keyShare->derive(ext.shareKey);
        if (!shared) return Failure{IllegalParameter, shared.error().message};
        ctx.hash(m.whole);
        handshake.emplace<Tls13Handshake>(ctx, *shared, ccsSent);
        return std::nullopt;
    }
    if (!ext.renegotiationOk)
        return Failure{HandshakeFailure, "tls: initial handshake had non-empty renegotiation extension"};
    ctx.hash(m.whole);
    handshake.emplace<Tls12Handshake>();
    return std::nullopt;
}

Outcome Engine::State::helloRetry(Reader exts, Bytes whole, Buffer& send) {
    RetryExtensions retry;
    if (!readRetryExtensions(exts, retry)) return localError(DecodeError);
    if (retry.group == 0 && retry.cookie.empty())
        return Failure{IllegalParameter, "tls: server sent an unnecessary HelloRetryRequest message"};
    if (retry.group != 0) {
        if (retry.group == keyShare->group() || !offersGroup(retry.group))
            return Failure{IllegalParameter, kUnsupportedGroup};
        auto ks = ctx.provider.generateKeyShare(retry.group);
        if (!ks) return Failure{InternalError, ks.error().message};
        keyShare = std::move(*ks);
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
    ctx.hash(whole);
    ctx.hash(*hello);
    ctx.out.version = V12;
    Writer out(send);
    out.bytes(changeCipherSpec(ctx.out));
    ccsSent = true;
    out.bytes(ctx.out.seal(type(ContentType::Handshake), *hello));
    return std::nullopt;
}

std::string alertText(std::uint8_t code) {
    static const std::pair<int, const char*> kTexts[] = {
        {0, "close notify"},
        {10, "unexpected message"},
        {20, "bad record MAC"},
        {21, "decryption failed"},
        {22, "record overflow"},
        {30, "decompression failure"},
        {40, "handshake failure"},
        {42, "bad certificate"},
        {43, "unsupported certificate"},
        {44, "revoked certificate"},
        {45, "expired certificate"},
        {46, "unknown certificate"},
        {47, "illegal parameter"},
        {48, "unknown certificate authority"},
        {49, "access denied"},
        {50, "error decoding message"},
        {51, "error decrypting message"},
        {60, "export restriction"},
        {70, "protocol version not supported"},
        {71, "insufficient security level"},
        {80, "internal error"},
        {86, "inappropriate fallback"},
        {90, "user canceled"},
        {100, "no renegotiation"},
        {109, "missing extension"},
        {110, "unsupported extension"},
        {111, "certificate unobtainable"},
        {112, "unrecognized name"},
        {113, "bad certificate status response"},
        {114, "bad certificate hash value"},
        {115, "unknown PSK identity"},
        {116, "certificate required"},
        {120, "no application protocol"},
    };
    for (auto& [c, t] : kTexts)
        if (c == code) return std::string("tls: ") + t;
    return fmt::format("tls: alert({})", code);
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

Step Engine::start() {
    Step step;
    s_->ctx.provider.randomBytes(s_->ctx.clientRandom);
    s_->ctx.provider.randomBytes(s_->sessionId);
    auto ks = s_->ctx.provider.generateKeyShare(raw(NamedGroup::X25519));
    if (!ks) std::abort();  // every provider has X25519
    s_->keyShare = std::move(*ks);
    auto hello = s_->clientHello();
    if (!hello) {
        // Nothing has gone out, so there is no one to send an alert to.
        s_->failed = true;
        step.status = Status::Failed;
        step.error = Error{localError(InternalError).text};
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
    std::size_t used = 0;
    Outcome failure;
    while (!failure && !s.done) {
        Bytes avail = Bytes(s.inbuf).subspan(used);
        if (!s.sawFirstRecord && !avail.empty() && avail[0] != type(ContentType::Handshake) &&
            avail[0] != type(ContentType::Alert)) {
            failure = Failure{kNoAlert, kNotTls};
            break;
        }
        if (avail.size() < kRecordHeader) break;
        std::uint8_t recType = avail[0];
        std::uint16_t recVersion = static_cast<std::uint16_t>(avail[1] << 8 | avail[2]);
        std::size_t len = static_cast<std::size_t>(avail[3] << 8 | avail[4]);
        if (!s.sawFirstRecord && recVersion >= 0x1000) {
            failure = Failure{kNoAlert, kNotTls};
            break;
        }
        if (len > kMaxCiphertext) {
            failure = Failure{RecordOverflow, fmt::format("tls: oversized record received with length {}", len)};
            break;
        }
        const std::uint16_t version = s.ctx.version;
        if (version != 0 && version != V13 && recVersion != version) {
            failure = Failure{ProtocolVersion, fmt::format("tls: received record with version {:x} when expecting "
                                                           "version {:x}",
                                                           recVersion, version)};
            break;
        }
        if (avail.size() < kRecordHeader + len) break;
        s.sawFirstRecord = true;
        failure = s.onRecord(recType, recVersion, avail.subspan(kRecordHeader, len), step.send);
        used += kRecordHeader + len;
    }
    s.inbuf.erase(s.inbuf.begin(), s.inbuf.begin() + static_cast<std::ptrdiff_t>(std::min(used, s.inbuf.size())));
    if (failure) {
        if (failure->alert != kNoAlert) {
            std::uint8_t alert[2] = {raw(AlertLevel::Fatal), failure->alert};
            Writer(step.send).bytes(s.ctx.out.seal(type(ContentType::Alert), alert));
        }
        s.failed = true;
        step.status = Status::Failed;
        step.error = Error{std::move(failure->text)};
        return step;
    }
    if (s.done) {
        s.inbuf.clear();
        step.status = Status::Done;
    }
    return step;
}

Step Engine::endOfStream() {
    Step step;
    step.status = Status::Failed;
    step.error = Error{s_->inbuf.empty() ? "EOF" : "unexpected EOF"};
    s_->failed = true;
    return step;
}

const std::vector<x509::Certificate>& Engine::chain() const { return s_->ctx.chain; }

std::vector<std::uint8_t> Engine::closeNotify() {
    const std::uint8_t alert[2] = {raw(AlertLevel::Warning), CloseNotify};
    return s_->ctx.out.seal(type(ContentType::Alert), alert);
}

std::uint16_t Engine::version() const { return s_->ctx.version; }
std::uint16_t Engine::cipherSuite() const { return s_->ctx.suite ? s_->ctx.suite->id : 0; }

}  // namespace platform::tls
