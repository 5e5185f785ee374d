#include "platform/tls/handshake.h"

#include "platform/bytes/writer.h"
#include "platform/tls/engine.h"
#include "platform/x509/x509.h"

namespace platform::tls {

using namespace wire;

std::unexpected<Error> localError(std::uint8_t alert) { return failWithAlert(alert, "local error: " + alertText(alert)); }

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
        TRY_ASSIGN(c, withAlert(x509::parseCertificate(der), BadCertificate,
                                "tls: failed to parse certificate from server: "));
        parsed.push_back(std::move(c));
    }
    switch (parsed.front().publicKeyAlgorithm) {
        case x509::PublicKeyAlgorithm::RSA:
        case x509::PublicKeyAlgorithm::ECDSA:
        case x509::PublicKeyAlgorithm::Ed25519:
            break;
        default: {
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
