#pragma once
// The one door to libcrypto for the handshake engine. Nothing here exposes an
// OpenSSL type; algorithms are fetched once per process.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/x509/certificate.h"

namespace platform::tls::crypto {

using Bytes = std::span<const std::uint8_t>;
using Buffer = std::vector<std::uint8_t>;

void randomBytes(std::span<std::uint8_t> out);

// Processor has AES and carry-less multiply instructions (tested once).
bool hasAesHardware();

enum class Hash { MD5, SHA1, SHA256, SHA384, SHA512, MD5SHA1 };
std::size_t hashSize(Hash h);
Buffer digest(Hash h, Bytes data);
Buffer hmac(Hash h, Bytes key, Bytes data);

// An ephemeral key pair for one named group (x25519, secp256r1/384r1/521r1).
class KeyShare {
public:
    static Result<KeyShare> generate(std::uint16_t group);
    KeyShare(KeyShare&&) noexcept;
    KeyShare& operator=(KeyShare&&) noexcept;
    ~KeyShare();
    std::uint16_t group() const { return group_; }
    const Buffer& publicKey() const { return public_; }
    // The shared secret with the peer's public value; fails on a bad point.
    Result<Buffer> derive(Bytes peer) const;

private:
    KeyShare() = default;
    std::uint16_t group_ = 0;
    Buffer public_;
    void* key_ = nullptr;
};

// Checks a signature made with the certificate's key. scheme is a TLS 1.2/1.3
// SignatureScheme; the pseudo-schemes below cover TLS 1.0 and 1.1.
inline constexpr std::uint16_t kLegacyRsaMd5Sha1 = 0xFFF0;
inline constexpr std::uint16_t kLegacyEcdsaSha1 = 0xFFF1;
Result<void> verify(const x509::Certificate& cert, std::uint16_t scheme, Bytes message, Bytes signature);

// RSAES-PKCS1-v1_5 encryption to the certificate's RSA key.
Result<Buffer> rsaEncrypt(const x509::Certificate& cert, Bytes plain);

enum class Cipher { AES128GCM, AES256GCM, CHACHA20POLY1305, AES128CBC, AES256CBC, DES3CBC };
std::size_t keySize(Cipher c);
std::size_t blockSize(Cipher c);  // CBC only

// AEAD with a 12-byte nonce and a 16-byte tag appended to the output.
Buffer aeadSeal(Cipher c, Bytes key, Bytes nonce, Bytes aad, Bytes plain);
Result<Buffer> aeadOpen(Cipher c, Bytes key, Bytes nonce, Bytes aad, Bytes sealed);
// Raw CBC without padding; input is whole blocks.
Buffer cbcEncrypt(Cipher c, Bytes key, Bytes iv, Bytes in);
Buffer cbcDecrypt(Cipher c, Bytes key, Bytes iv, Bytes in);

}  // namespace platform::tls::crypto
