/*
 * Drives the client side of a TLS 1.0-1.2 handshake from the server's Certificate to its Finished,
 * one handshake message per onMessage call, with state_ naming the message expected next. Each
 * accepted message is hashed into the transcript in ctx after it is checked, so later signatures
 * and verify data cover exactly what came before. ServerKeyExchange leaves the server's group and
 * point in members. ServerHelloDone uses them to build the client's flight, derives master_ and
 * switches ctx.out to the new write keys. onChangeCipherSpec then switches ctx.in, and doFinished
 * checks the server's verify data.
 */
#include "platform/tls/tls12.h"

#include <algorithm>

#include "platform/bytes/reader.h"
#include "platform/bytes/writer.h"
#include "platform/tls/hello.h"
#include "platform/tls/keyschedule.h"

namespace platform::tls {
namespace {

using bytes::Reader;
using bytes::Writer;
using crypto::Buffer;
using crypto::Bytes;
using namespace wire;

// The only ECParameters curve type accepted: a named group follows.
constexpr std::uint8_t kNamedCurve = 3;
// The RSA pre-master secret is 2 version bytes followed by 46 random bytes.
constexpr std::size_t kPreMasterSize = 48;

}  // namespace

Result<void> Tls12Handshake::onMessage(Context& ctx, const Message& m, Buffer& send) {
    // Renegotiation requests before the handshake ends are not answered.
    if (m.is(HandshakeType::HelloRequest)) return {};
    switch (state_) {
        case State::Certificate:
            if (!m.is(HandshakeType::Certificate)) return unexpectedMessage();
            TRY(readCertificate(ctx, m.body));
            ctx.hash(m.whole);
            state_ = State::CertificateStatus;
            return {};
        case State::CertificateStatus:
            // Stapled OCSP may come once, directly after Certificate
            // (RFC 6066 section 8); it is hashed and not used.
            state_ = ctx.suite->kx == Kx::RSA ? State::CertificateRequest : State::ServerKeyExchange;
            if (m.is(HandshakeType::CertificateStatus)) {
                ctx.hash(m.whole);
                return {};
            }
            // state_ has already moved on, so when no CertificateStatus came, this call handles
            // the message as the next expected one. That is ServerKeyExchange for ECDHE suites, or
            // CertificateRequest for plain RSA, which has no ServerKeyExchange.
            return onMessage(ctx, m, send);
        case State::ServerKeyExchange:
            if (m.is(HandshakeType::ServerKeyExchange)) {
                TRY(doServerKeyExchange(ctx, m.body));
                ctx.hash(m.whole);
                state_ = State::CertificateRequest;
                return {};
            }
            // Taken, but the handshake cannot go on without the parameters.
            if (m.is(HandshakeType::CertificateRequest)) {
                // Not hashed, because every later message ends in an error.
                state_ = State::NoServerKeyExchange;
                return {};
            }
            [[fallthrough]];
        case State::NoServerKeyExchange:
            // A ServerHelloDone is read before it is refused.
            if (m.is(HandshakeType::ServerHelloDone) && !m.body.empty()) return localError(DecodeError);
            return unexpectedMessage();
        case State::CertificateRequest:
            if (m.is(HandshakeType::CertificateRequest)) {
                // Recorded so that the client's flight includes an empty Certificate.
                certRequested_ = true;
                ctx.hash(m.whole);
                state_ = State::ServerHelloDone;
                return {};
            }
            [[fallthrough]];
        // CertificateRequest is optional, so a ServerHelloDone arriving in that state is handled
        // here too.
        case State::ServerHelloDone:
            if (!m.is(HandshakeType::ServerHelloDone)) return unexpectedMessage();
            return doServerHelloDone(ctx, m, send);
        case State::Finished:
            if (!m.is(HandshakeType::Finished)) return unexpectedMessage();
            return doFinished(ctx, m.body);
        default:
            // No session_ticket extension is offered, so a NewSessionTicket
            // is as unexpected here as any other message.
            return unexpectedMessage();
    }
}

Result<void> Tls12Handshake::onChangeCipherSpec(Context& ctx, bool messagePending) {
    // Accepted only right after the client's flight and on a handshake-message boundary. The read
    // keys come from master_ and both randoms.
    if (state_ != State::ChangeCipherSpec || messagePending) return unexpectedMessage();
    ctx.in = tls12Keys(ctx.provider, ctx.version, *ctx.suite, master_, ctx.clientRandom, ctx.serverRandom, true);
    state_ = State::Finished;
    return {};
}

// The TLS 1.0-1.2 form: a list of certificates, each in a block of its own.
Result<void> Tls12Handshake::readCertificate(Context& ctx, Bytes body) {
    Reader r(body), list;
    // The whole body must be one 24-bit-prefixed list with nothing after it. Each entry is a
    // non-empty, 24-bit-prefixed DER certificate.
    if (!r.readU24Prefixed(list) || !r.empty()) return localError(DecodeError);
    std::vector<Bytes> ders;
    while (!list.empty()) {
        Reader cert;
        if (!list.readU24Prefixed(cert) || cert.empty()) return localError(DecodeError);
        ders.push_back(cert.rest());
    }
    // An empty list is refused as unexpected_message here, not decode_error.
    if (ders.empty()) return unexpectedMessage();
    return takeChain(ctx, ders);
}

Result<void> Tls12Handshake::doServerKeyExchange(Context& ctx, Bytes body) {
    Reader r(body), point, sig;
    std::uint8_t curveType = 0;
    std::uint16_t group = 0;
    if (!r.readU8(curveType) || !r.readU16(group) || !r.readU8Prefixed(point)) return localError(DecodeError);
    // The signed parameters end here: 1 byte of curve type, 2 bytes of group, then the
    // length-prefixed point. A 32-byte point gives 36.
    std::size_t paramsLen = r.position();
    if (curveType != kNamedCurve) return localError(UnexpectedMessage);
    if (!offersGroup(group)) return failWithAlert(IllegalParameter, "tls: server selected unsupported curve");
    const auto& leaf = ctx.chain.front();
    bool rsaKey = leaf.publicKeyAlgorithm == x509::PublicKeyAlgorithm::RSA;
    // The key exchange must match the leaf key: ECDHE_RSA needs an RSA key, and ECDHE_ECDSA needs
    // any other kind.
    if ((ctx.suite->kx == Kx::ECDHE_RSA) != rsaKey) return localError(UnsupportedCertificate);
    std::uint16_t scheme = 0;
    // Only TLS 1.2 names the scheme. Earlier versions imply it from the key type, and Ed25519 keys
    // have no such form.
    if (ctx.version >= V12) {
        if (!r.readU16(scheme)) return localError(DecodeError);
        if (!offersSignatureScheme(scheme)) return failWithAlert(IllegalParameter, kInvalidSignatureAlgorithm);
    } else {
        if (leaf.publicKeyAlgorithm == x509::PublicKeyAlgorithm::Ed25519) return localError(UnsupportedCertificate);
        scheme = rsaKey ? crypto::kLegacyRsaMd5Sha1 : crypto::kLegacyEcdsaSha1;
    }
    if (!r.readU16Prefixed(sig) || !r.empty()) return localError(DecodeError);
    // The signed data is the client random, then the server random, then the parameters exactly as
    // received.
    Writer signedData;
    signedData.bytes(ctx.clientRandom);
    signedData.bytes(ctx.serverRandom);
    signedData.bytes(body.first(paramsLen));
    TRY(withAlert(ctx.provider.verify(leaf, scheme, signedData.data(), sig.rest()), DecryptError, kInvalidSignature));
    // Stored only after the signature checks out.
    serverGroup_ = group;
    serverKxPublic_.assign(point.rest().begin(), point.rest().end());
    return {};
}

Result<void> Tls12Handshake::doServerHelloDone(Context& ctx, const Message& m, Buffer& send) {
    if (!m.body.empty()) return localError(DecodeError);
    ctx.hash(m.whole);
    Buffer flight;
    auto message = [&](HandshakeType type, Bytes content) {
        Buffer m = handshakeMessage(type, content);
        ctx.hash(m);
        Writer(flight).bytes(m);
    };
    // Three zero bytes encode an empty 24-bit certificate list.
    if (certRequested_) message(HandshakeType::Certificate, Buffer{0, 0, 0});  // no certificates
    Buffer pre;
    Writer cke;
    if (ctx.suite->kx == Kx::RSA) {
        if (ctx.chain.front().publicKeyAlgorithm != x509::PublicKeyAlgorithm::RSA)
            return localError(UnsupportedCertificate);
        pre.resize(kPreMasterSize);
        ctx.provider.randomBytes(pre);
        // The first two bytes hold V12 (0x03, 0x03) whatever ctx.version is.
        pre[0] = V12 >> 8;
        pre[1] = V12 & 0xFF;
        TRY_ASSIGN(enc, withAlert(ctx.provider.rsaEncrypt(ctx.chain.front(), pre), InternalError));
        auto b = cke.u16Block();
        cke.bytes(enc);
    } else {
        TRY_ASSIGN(ks, withAlert(ctx.provider.generateKeyShare(serverGroup_), InternalError));
        TRY_ASSIGN(shared, withAlert(ks->derive(serverKxPublic_), IllegalParameter));
        pre = std::move(shared);
        auto b = cke.u8Block();
        cke.bytes(ks->publicKey());
    }
    message(HandshakeType::ClientKeyExchange, cke.data());
    // The transcript now includes ClientKeyExchange, which the client's verify data must cover.
    master_ = tls12MasterSecret(ctx.version, *ctx.suite, pre, ctx.clientRandom, ctx.serverRandom);
    Buffer verifyData = tls12VerifyData(ctx.version, *ctx.suite, master_, "client finished", ctx.transcript);
    Writer out(send);
    // The flight and the change_cipher_spec go under the old write protection. ctx.out then
    // switches, and Finished goes under the new keys. Finished is hashed so that the server's
    // verify data covers it.
    out.bytes(ctx.out.seal(raw(ContentType::Handshake), flight));
    out.bytes(changeCipherSpec(ctx.out));
    ctx.out = tls12Keys(ctx.provider, ctx.version, *ctx.suite, master_, ctx.clientRandom, ctx.serverRandom, false);
    Buffer fin = handshakeMessage(HandshakeType::Finished, verifyData);
    ctx.hash(fin);
    out.bytes(ctx.out.seal(raw(ContentType::Handshake), fin));
    state_ = State::ChangeCipherSpec;
    return {};
}

Result<void> Tls12Handshake::doFinished(Context& ctx, Bytes body) {
    Buffer expect = tls12VerifyData(ctx.version, *ctx.suite, master_, "server finished", ctx.transcript);
    // std::equal with four iterators also fails when the lengths differ.
    if (!std::equal(expect.begin(), expect.end(), body.begin(), body.end()))
        return failWithAlert(HandshakeFailure, "tls: server's Finished message was incorrect");
    state_ = State::Done;
    return {};
}

}  // namespace platform::tls
