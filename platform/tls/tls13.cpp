/*
 * Runs the client side of the TLS 1.3 handshake after ServerHello, under the handshake keys, and
 * builds the signed content for the server's CertificateVerify. The constructor derives the
 * handshake secret and both handshake traffic secrets and installs their keys in ctx.in and
 * ctx.out. onMessage then takes one message per call and hashes each accepted message into ctx's
 * transcript after checking it. Each check depends on that order: CertificateVerify is checked
 * against the hash through Certificate, the server's Finished against the hash through
 * CertificateVerify, and the client application secret uses the hash through the server's
 * Finished.
 */
#include "platform/tls/tls13.h"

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
using crypto::Hash;
using namespace wire;

// The signed content starts with 64 space bytes.
constexpr std::size_t kSignaturePadding = 64;

// TLS 1.3 signs with no PKCS#1 v1.5 and no SHA-1 (RFC 8446 section 4.2.3).
bool legacyScheme(std::uint16_t scheme) {
    // A low byte of 0x01 marks the PKCS#1 v1.5 RSA schemes, such as 0x0401 and 0x0501, and 0x0203
    // is ECDSA with SHA-1. Schemes such as 0x0403 and 0x0804 pass.
    return (scheme & 0xFF) == 0x01 || ((scheme & 0xFF) == 0x03 && (scheme >> 8) == 0x02);
}

}  // namespace

Buffer serverSignedContent(Bytes transcriptHash) {
    Writer content;
    content.bytes(Buffer(kSignaturePadding, 0x20));
    content.text("TLS 1.3, server CertificateVerify");
    content.u8(0);
    content.bytes(transcriptHash);
    return content.take();
}

Result<void> endsItsRecord(const Message& m) {
    if (!m.endsRecord) return localError(UnexpectedMessage);
    return {};
}

Tls13Handshake::Tls13Handshake(Context& ctx, Bytes shared, bool ccsSent) : ccsSent_(ccsSent) {
    Hash h = ctx.suite->prf;
    std::size_t hl = crypto::hashSize(h);
    handshakeSecret_ = tls13HandshakeSecret(h, shared);
    // At this point the transcript hash runs through ServerHello, so both traffic secrets are
    // bound to it.
    Buffer th = ctx.transcriptHash();
    clientSecret_ = expandLabel(h, handshakeSecret_, "c hs traffic", th, hl);
    serverSecret_ = expandLabel(h, handshakeSecret_, "s hs traffic", th, hl);
    ctx.in = tls13Keys(*ctx.suite, serverSecret_);
    ctx.out = tls13Keys(*ctx.suite, clientSecret_);
}

Result<void> Tls13Handshake::onMessage(Context& ctx, const Message& m, Buffer& send) {
    switch (state_) {
        case State::EncryptedExtensions:
            if (!m.is(HandshakeType::EncryptedExtensions)) return unexpectedMessage();
            // Hashed without being parsed.
            ctx.hash(m.whole);
            state_ = State::CertificateOrRequest;
            return {};
        case State::CertificateOrRequest:
            if (m.is(HandshakeType::CertificateRequest)) {
                Reader r(m.body), context;
                if (!r.readU8Prefixed(context)) return localError(DecodeError);
                certRequested_ = true;
                // Saved so it can be echoed in the client's Certificate.
                certRequestContext_.assign(context.rest().begin(), context.rest().end());
                ctx.hash(m.whole);
                state_ = State::Certificate;
                return {};
            }
            [[fallthrough]];
        // CertificateRequest is optional, so a Certificate is accepted in either state.
        case State::Certificate:
            if (!m.is(HandshakeType::Certificate)) return unexpectedMessage();
            TRY(readCertificate(ctx, m.body));
            ctx.hash(m.whole);
            state_ = State::CertificateVerify;
            return {};
        case State::CertificateVerify:
            if (!m.is(HandshakeType::CertificateVerify)) return unexpectedMessage();
            TRY(doCertificateVerify(ctx, m.body));
            ctx.hash(m.whole);
            state_ = State::Finished;
            return {};
        case State::Finished:
            // Checked before the type: the keys change after this message, so no further data may
            // share its record.
            TRY(endsItsRecord(m));
            if (!m.is(HandshakeType::Finished)) return unexpectedMessage();
            return doFinished(ctx, m, send);
        default:
            // No session_ticket extension is offered, so a NewSessionTicket
            // is as unexpected here as any other message.
            return unexpectedMessage();
    }
}

Result<void> Tls13Handshake::onChangeCipherSpec(bool isProtected) {
    if (isProtected) return localError(UnexpectedMessage);
    return {};  // middlebox compatibility (RFC 8446 appendix D.4)
}

// The TLS 1.3 form: an empty certificate_request_context (none is asked
// for), then the certificates, each with its extensions.
Result<void> Tls13Handshake::readCertificate(Context& ctx, Bytes body) {
    Reader r(body), requestContext, list;
    // The request context must be empty. Each certificate entry is a DER block followed by a
    // 16-bit extensions block, which is read and skipped.
    if (!r.readU8Prefixed(requestContext) || !requestContext.empty()) return localError(DecodeError);
    if (!r.readU24Prefixed(list) || !r.empty()) return localError(DecodeError);
    std::vector<Bytes> ders;
    while (!list.empty()) {
        Reader cert, exts;
        if (!list.readU24Prefixed(cert) || cert.empty()) return localError(DecodeError);
        ders.push_back(cert.rest());
        if (!list.readU16Prefixed(exts)) return localError(DecodeError);
    }
    // An empty list is decode_error here, unlike on the TLS 1.2 path.
    if (ders.empty()) return failWithAlert(DecodeError, "tls: received empty certificates message");
    return takeChain(ctx, ders);
}

Result<void> Tls13Handshake::doCertificateVerify(Context& ctx, Bytes body) {
    Reader r(body), sig;
    std::uint16_t scheme = 0;
    if (!r.readU16(scheme) || !r.readU16Prefixed(sig) || !r.empty()) return localError(DecodeError);
    if (!offersSignatureScheme(scheme) || legacyScheme(scheme))
        return failWithAlert(IllegalParameter, kInvalidSignatureAlgorithm);
    // ctx.transcriptHash() does not yet include this CertificateVerify; onMessage hashes it only
    // after this returns.
    return withAlert(ctx.provider.verify(ctx.chain.front(), scheme, serverSignedContent(ctx.transcriptHash()), sig.rest()),
                     DecryptError, kInvalidSignature);
}

Result<void> Tls13Handshake::doFinished(Context& ctx, const Message& m, Buffer& send) {
    Hash h = ctx.suite->prf;
    Buffer expect = tls13VerifyData(h, serverSecret_, ctx.transcriptHash());
    if (m.body.size() != expect.size() || !std::equal(expect.begin(), expect.end(), m.body.begin()))
        return failWithAlert(DecryptError, "tls: invalid server finished hash");
    ctx.hash(m.whole);
    // Computed now, while the transcript ends at the server's Finished. The client's own messages,
    // hashed below, must not enter it.
    Buffer clientApp =
        expandLabel(h, tls13MasterSecret(h, handshakeSecret_), "c ap traffic", ctx.transcriptHash(), crypto::hashSize(h));
    Writer out(send);
    // At most one change_cipher_spec goes out, in plaintext with V12 in its header, before the
    // first protected client record.
    if (!ccsSent_) {
        Protection plain;
        plain.version = V12;
        out.bytes(changeCipherSpec(plain));
        ccsSent_ = true;
    }
    if (certRequested_) {
        Writer body;
        {
            auto context = body.u8Block();
            body.bytes(certRequestContext_);
        }
        // The echoed context goes in an 8-bit block, followed by an empty 24-bit certificate list.
        body.u24(0);  // no certificates
        Buffer cert = handshakeMessage(HandshakeType::Certificate, body.data());
        ctx.hash(cert);
        out.bytes(ctx.out.seal(raw(ContentType::Handshake), cert));
    }
    // The client's verify data also covers its own Certificate when one was sent. Finished is
    // sealed under the handshake keys, and only after that does ctx.out move to the application
    // keys.
    Buffer fin = handshakeMessage(HandshakeType::Finished, tls13VerifyData(h, clientSecret_, ctx.transcriptHash()));
    ctx.hash(fin);
    out.bytes(ctx.out.seal(raw(ContentType::Handshake), fin));
    ctx.out = tls13Keys(*ctx.suite, clientApp);
    state_ = State::Done;
    return {};
}

}  // namespace platform::tls
