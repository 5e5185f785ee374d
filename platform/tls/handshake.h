#pragma once
// What the engine and both versions' handshakes share once ServerHello has
// settled the version: the connection's context, failures, and messages.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/tls/crypto.h"
#include "platform/tls/record.h"
#include "platform/tls/suites.h"
#include "platform/tls/wire.h"
#include "platform/x509/certificate.h"

namespace platform::tls {

struct Failure {
    std::uint8_t alert;  // kNoAlert: close without one
    std::string text;
};
using Outcome = std::optional<Failure>;
inline constexpr std::uint8_t kNoAlert = 255;
inline constexpr const char* kUnexpectedMessage = "tls: unexpected message";
inline constexpr const char* kInvalidSignatureAlgorithm = "tls: certificate used with invalid signature algorithm";
inline constexpr const char* kInvalidSignature = "tls: invalid signature by the server certificate: ";

// Our own alert with no more specific text.
Failure localError(std::uint8_t alert);
inline Failure unexpectedMessage() { return {wire::UnexpectedMessage, kUnexpectedMessage}; }

// One handshake message: its type, its body, and the whole as hashed.
struct Message {
    std::uint8_t type;
    crypto::Bytes body;
    crypto::Bytes whole;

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

// A Certificate message of the negotiated version: the chain is parsed and
// kept, or the failure says why not.
Outcome readCertificate(Context& ctx, crypto::Bytes body);

// A change_cipher_spec record under p.
inline crypto::Buffer changeCipherSpec(Protection& p) {
    return p.seal(wire::raw(wire::ContentType::ChangeCipherSpec), crypto::Bytes(&wire::kChangeCipherSpecMessage, 1));
}

// A handshake message with its header, from type and body.
crypto::Buffer handshakeMessage(wire::HandshakeType type, crypto::Bytes body);

}  // namespace platform::tls
