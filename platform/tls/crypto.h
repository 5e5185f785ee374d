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

// Processor has AES and carry-less multiply instructions (tested once).
bool hasAesHardware();

enum class Hash { MD5, SHA1, SHA256, SHA384, SHA512, MD5SHA1 };
std::size_t hashSize(Hash h);
Buffer digest(Hash h, Bytes data);
Buffer hmac(Hash h, Bytes key, Bytes data);

// An ephemeral key pair for one named group (x25519, secp256r1/384r1/521r1).
class KeyShare {
public:
    virtual ~KeyShare() = default;
    virtual std::uint16_t group() const = 0;
    virtual const Buffer& publicKey() const = 0;
    // The shared secret with the peer's public value; fails on a bad point.
    virtual Result<Buffer> derive(Bytes peer) const = 0;
};

// Pseudo-schemes for the signatures of TLS 1.0 and 1.1.
inline constexpr std::uint16_t kLegacyRsaMd5Sha1 = 0xFFF0;
inline constexpr std::uint16_t kLegacyEcdsaSha1 = 0xFFF1;

// How a provider fails, the same for every provider.
inline constexpr const char* kUnsupportedKeyShareGroup = "tls: unsupported key share group";
inline constexpr const char* kInvalidKeyShare = "tls: invalid server key share";
inline constexpr const char* kUnsupportedSignatureAlgorithm = "unsupported signature algorithm";
inline constexpr const char* kSignatureKeyMismatch = "signature type does not match the key";
inline constexpr const char* kPremasterEncryptionFailed = "tls: failed to encrypt the premaster secret";

// What a handshake needs that is not a pure function of its inputs:
// randomness, key agreement, signature checks and RSA key transport. The
// engine is handed one, so that a fuzzer can make a handshake repeatable and
// play a server it can compute; hashes, HMAC and ciphers stay direct calls.
class Provider {
public:
    virtual ~Provider() = default;
    virtual void randomBytes(std::span<std::uint8_t> out) = 0;
    virtual Result<std::unique_ptr<KeyShare>> generateKeyShare(std::uint16_t group) = 0;
    // Checks a signature made with the certificate's key. scheme is a TLS
    // 1.2/1.3 SignatureScheme or one of the pseudo-schemes above.
    virtual Result<void> verify(const x509::Certificate& cert, std::uint16_t scheme, Bytes message,
                                Bytes signature) = 0;
    // RSAES-PKCS1-v1_5 encryption to the certificate's RSA key.
    virtual Result<Buffer> rsaEncrypt(const x509::Certificate& cert, Bytes plain) = 0;
};

// libcrypto's: the system's random source and real key agreement. Stateless
// and safe to share between threads.
Provider& systemProvider();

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
