#pragma once
// What the engine and both versions' handshakes share once ServerHello has
// settled the version: the connection's context, failures, and messages.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/tls/crypto.h"
#include "platform/tls/record.h"
#include "platform/tls/suites.h"
#include "platform/tls/wire.h"
#include "platform/x509/certificate.h"

namespace platform::tls {

// A handshake fails with an Error whose code is the alert this client sends
// for it at fatal level, or kNoAlert when it closes without one (the server
// sent an alert or closed, or what came is not TLS). Its kind is that of the
// layer that failed: a refusal of the X.509 parser stays a refusal.
inline constexpr std::uint16_t kNoAlert = kNoCode;
inline constexpr const char* kUnexpectedMessage = "tls: unexpected message";
inline constexpr const char* kInvalidSignatureAlgorithm = "tls: certificate used with invalid signature algorithm";
inline constexpr const char* kInvalidSignature = "tls: invalid signature by the server certificate: ";

// A failure of this layer: the alert to send (or kNoAlert) and the text.
inline std::unexpected<Error> failWithAlert(std::uint16_t alert, std::string text) {
    return fail(ErrorKind::Other, alert, std::move(text));
}
// Our own alert with no more specific text.
std::unexpected<Error> localError(std::uint8_t alert);
inline std::unexpected<Error> unexpectedMessage() { return failWithAlert(wire::UnexpectedMessage, kUnexpectedMessage); }

// A result of the layer below (the X.509 parser, the crypto provider) as the
// handshake reports it: a failure gets the alert sent for it and, before its
// text, the prefix; its kind stays.
template <class T>
Result<T> withAlert(Result<T> r, std::uint8_t alert, std::string_view prefix = {}) {
    if (!r) {
        r.error().code = alert;
        r.error().message.insert(0, prefix);
    }
    return r;
}

// One handshake message: its type, its body, the whole as hashed, and
// whether it ends the record its last byte came in.
struct Message {
    std::uint8_t type;
    crypto::Bytes body;
    crypto::Bytes whole;
    bool endsRecord;

    bool is(wire::HandshakeType t) const { return type == wire::raw(t); }
};

struct Context {
    explicit Context(crypto::Provider& p) : provider(p) {}
    crypto::Provider& provider;
    std::uint16_t version = 0;
    const Suite* suite = nullptr;
    std::array<std::uint8_t, wire::kRandomSize> clientRandom{}, serverRandom{};
    crypto::Buffer transcript;
    Protection in, out;
    std::vector<x509::Certificate> chain;

    void hash(crypto::Bytes message) { transcript.insert(transcript.end(), message.begin(), message.end()); }
    crypto::Buffer transcriptHash() const {
        return crypto::digest(suite ? suite->prf : crypto::Hash::SHA256, transcript);
    }
};

// The certificates of a Certificate message, leaf first, as each version's
// form holds them: every one is parsed and the leaf's key kind checked, then
// they become the chain.
Result<void> takeChain(Context& ctx, const std::vector<crypto::Bytes>& ders);

// A change_cipher_spec record under p.
inline crypto::Buffer changeCipherSpec(Protection& p) {
    return p.seal(wire::raw(wire::ContentType::ChangeCipherSpec), crypto::Bytes(&wire::kChangeCipherSpecMessage, 1));
}

// A handshake message with its header, from type and body.
crypto::Buffer handshakeMessage(wire::HandshakeType type, crypto::Bytes body);

}  // namespace platform::tls
