/*
 * Turns alert codes into the text a failure reports, wraps a handshake body in its header, and
 * turns the server's DER certificates into the context's chain. alertText gets its names from
 * alertName's switch and falls back to the decimal code for a byte that matches no case.
 * localError builds on alertText, so an alert queued by this client and one reported as received
 * read alike after their prefix. takeChain parses the whole list and checks the leaf before it
 * touches ctx.chain, so any failure leaves the earlier chain as it was.
 */
#include "platform/tls/handshake.h"

#include <fmt/format.h>

#include "platform/bytes/writer.h"
#include "platform/tls/engine.h"
#include "platform/x509/x509.h"

namespace platform::tls {

using namespace wire;

namespace {

// Every alert's text. No default: an alert added to wire::Alert without a
// text here does not compile (-Werror=switch).
const char* alertName(Alert a) {
    switch (a) {
        case CloseNotify: return "close notify";
        case UnexpectedMessage: return "unexpected message";
        case BadRecordMac: return "bad record MAC";
        case DecryptionFailed: return "decryption failed";
        case RecordOverflow: return "record overflow";
        case DecompressionFailure: return "decompression failure";
        case HandshakeFailure: return "handshake failure";
        case BadCertificate: return "bad certificate";
        case UnsupportedCertificate: return "unsupported certificate";
        case CertificateRevoked: return "revoked certificate";
        case CertificateExpired: return "expired certificate";
        case CertificateUnknown: return "unknown certificate";
        case IllegalParameter: return "illegal parameter";
        case UnknownCa: return "unknown certificate authority";
        case AccessDenied: return "access denied";
        case DecodeError: return "error decoding message";
        case DecryptError: return "error decrypting message";
        case ExportRestriction: return "export restriction";
        case ProtocolVersion: return "protocol version not supported";
        case InsufficientSecurity: return "insufficient security level";
        case InternalError: return "internal error";
        case InappropriateFallback: return "inappropriate fallback";
        case UserCanceled: return "user canceled";
        case NoRenegotiation: return "no renegotiation";
        case MissingExtension: return "missing extension";
        case UnsupportedExtension: return "unsupported extension";
        case CertificateUnobtainable: return "certificate unobtainable";
        case UnrecognizedName: return "unrecognized name";
        case BadCertificateStatusResponse: return "bad certificate status response";
        case BadCertificateHashValue: return "bad certificate hash value";
        case UnknownPskIdentity: return "unknown PSK identity";
        case CertificateRequired: return "certificate required";
        case NoApplicationProtocol: return "no application protocol";
    }
    // Reached only when the cast byte matches no case, which sends alertText to its numeric form.
    return nullptr;  // a byte no alert has
}

}  // namespace

std::string alertText(std::uint8_t code) {
    // A known code gives "tls: " plus its name; any other byte gives "tls: alert(N)" with N in
    // decimal.
    if (const char* name = alertName(static_cast<Alert>(code))) return std::string("tls: ") + name;
    return fmt::format("tls: alert({})", code);
}

// The same byte is both the alert queued and the one named, so the text reads "local error: tls: "
// plus that alert's name.
std::unexpected<Error> localError(std::uint8_t alert) { return failWithAlert(alert, "local error: " + alertText(alert)); }

// One type byte, then the body under a 24-bit length that is filled in when the block closes: a
// 36-byte body gets the header type, 00, 00, 24 (hex).
crypto::Buffer handshakeMessage(HandshakeType t, crypto::Bytes body) {
    bytes::Writer m;
    m.u8(raw(t));
    auto b = m.u24Block();
    m.bytes(body);
    b.close();
    return m.take();
}

Result<void> takeChain(Context& ctx, const std::vector<crypto::Bytes>& ders) {
    std::vector<x509::Certificate> parsed;
    parsed.reserve(ders.size());
    for (auto der : ders) {
        // The first certificate that fails to parse ends the call with BadCertificate queued; the
        // parser's own text follows the prefix and its error kind is kept.
        TRY_ASSIGN(c, withAlert(x509::parseCertificate(der), BadCertificate,
                                "tls: failed to parse certificate from server: "));
        parsed.push_back(std::move(c));
    }
    // Only the leaf's key kind decides; the certificates after it are parsed but their kinds are
    // not checked.
    switch (parsed.front().publicKeyAlgorithm) {
        case x509::PublicKeyAlgorithm::RSA:
        case x509::PublicKeyAlgorithm::ECDSA:
        case x509::PublicKeyAlgorithm::Ed25519:
            break;
        default: {
            // DSA is named in the text; every other refused kind is reported as "unknown".
            const char* kind = parsed.front().publicKeyAlgorithm == x509::PublicKeyAlgorithm::DSA ? "DSA" : "unknown";
            return failWithAlert(UnsupportedCertificate,
                                 std::string("tls: server's certificate contains an unsupported type of public key: ") +
                                     kind);
        }
    }
    ctx.chain = std::move(parsed);
    return {};
}

}  // namespace platform::tls
