#pragma once
// Deterministic crypto for fuzzing the handshake engine: the client's choices
// repeat from run to run, and a scripted server can compute every secret the
// client derives. Not for production: nothing here is secret.
//
//   randomness     a counter, byte by byte
//   key shares     a public value of the group's real size and form (32
//                  bytes for x25519, an uncompressed point for the NIST
//                  curves); derive() checks the peer's value has that form
//                  and gives sharedSecret() of both public values
//   signatures     a signature is signatureFor(scheme, message); the scheme
//                  must fit the certificate's key kind
//   RSA transport  the "ciphertext" is the plaintext itself
#include <cstdint>
#include <memory>

#include "platform/tls/crypto.h"

namespace fuzztls {

namespace crypto = platform::tls::crypto;
using crypto::Buffer;
using crypto::Bytes;

class FuzzProvider final : public crypto::Provider {
public:
    void randomBytes(std::span<std::uint8_t> out) override;
    platform::Result<std::unique_ptr<crypto::KeyShare>> generateKeyShare(std::uint16_t group) override;
    platform::Result<void> verify(const platform::x509::Certificate& cert, std::uint16_t scheme, Bytes message,
                                  Bytes signature) override;
    platform::Result<Buffer> rsaEncrypt(const platform::x509::Certificate& cert, Bytes plain) override;

private:
    std::uint8_t next_ = 0;
};

// The secret both sides of a key share reach, from the client's and the
// server's public values.
Buffer sharedSecret(std::uint16_t group, Bytes clientPublic, Bytes serverPublic);
// The one signature verify() accepts for scheme over message.
Buffer signatureFor(std::uint16_t scheme, Bytes message);

}  // namespace fuzztls
