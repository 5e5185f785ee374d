/*
 * Names the constants of the TLS wire format: record content types, handshake message types,
 * extensions, alerts, groups, signature schemes, cipher suite numbers, protocol versions and
 * record size limits. The enums have fixed underlying types, so raw() turns any of them back into
 * its exact wire value.
 */
#pragma once
// The numbers of the TLS wire format, named once. Cipher suite numbers are
// named here and given their parameters and offer order in suites.cpp only.
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace platform::tls::wire {

enum class ContentType : std::uint8_t {
    // Never sent. Protection::open returns it as the inner type of a TLS 1.3 record whose
    // plaintext is all padding.
    Invalid = 0,
    ChangeCipherSpec = 20,
    Alert = 21,
    Handshake = 22,
    ApplicationData = 23,
};

enum class HandshakeType : std::uint8_t {
    HelloRequest = 0,
    ClientHello = 1,
    ServerHello = 2,
    EncryptedExtensions = 8,
    Certificate = 11,
    ServerKeyExchange = 12,
    CertificateRequest = 13,
    ServerHelloDone = 14,
    CertificateVerify = 15,
    ClientKeyExchange = 16,
    Finished = 20,
    CertificateStatus = 22,
    // The synthetic message that stands for a hashed ClientHello in the transcript after a
    // HelloRetryRequest.
    MessageHash = 254,
};

enum class ExtensionType : std::uint16_t {
    ServerName = 0,
    StatusRequest = 5,
    SupportedGroups = 10,
    EcPointFormats = 11,
    SignatureAlgorithms = 13,
    SignedCertificateTimestamp = 18,
    SupportedVersions = 43,
    Cookie = 44,
    KeyShare = 51,
    RenegotiationInfo = 0xFF01,
};

// Alert descriptions (RFC 8446 section 6, RFC 5246 section 7.2); any byte
// may arrive. Each has its text in alertText, which the compiler holds to
// this list.
enum Alert : std::uint8_t {
    CloseNotify = 0,
    UnexpectedMessage = 10,
    BadRecordMac = 20,
    DecryptionFailed = 21,
    RecordOverflow = 22,
    DecompressionFailure = 30,
    HandshakeFailure = 40,
    BadCertificate = 42,
    UnsupportedCertificate = 43,
    CertificateRevoked = 44,
    CertificateExpired = 45,
    CertificateUnknown = 46,
    IllegalParameter = 47,
    UnknownCa = 48,
    AccessDenied = 49,
    DecodeError = 50,
    DecryptError = 51,
    ExportRestriction = 60,
    ProtocolVersion = 70,
    InsufficientSecurity = 71,
    InternalError = 80,
    InappropriateFallback = 86,
    UserCanceled = 90,
    NoRenegotiation = 100,
    MissingExtension = 109,
    UnsupportedExtension = 110,
    CertificateUnobtainable = 111,
    UnrecognizedName = 112,
    BadCertificateStatusResponse = 113,
    BadCertificateHashValue = 114,
    UnknownPskIdentity = 115,
    CertificateRequired = 116,
    NoApplicationProtocol = 120,
};
enum class AlertLevel : std::uint8_t { Warning = 1, Fatal = 2 };

enum class NamedGroup : std::uint16_t {
    X25519 = 0x001D,
    Secp256r1 = 0x0017,
    Secp384r1 = 0x0018,
    Secp521r1 = 0x0019,
};

// Two-byte codes. legacyScheme in tls13.cpp tells the PKCS#1 v1.5 and SHA-1 schemes apart by these
// bytes.
enum class SignatureScheme : std::uint16_t {
    RsaPkcs1Sha1 = 0x0201,
    EcdsaSha1 = 0x0203,
    RsaPkcs1Sha256 = 0x0401,
    EcdsaSecp256r1Sha256 = 0x0403,
    RsaPkcs1Sha384 = 0x0501,
    EcdsaSecp384r1Sha384 = 0x0503,
    RsaPkcs1Sha512 = 0x0601,
    EcdsaSecp521r1Sha512 = 0x0603,
    RsaPssRsaeSha256 = 0x0804,
    RsaPssRsaeSha384 = 0x0805,
    RsaPssRsaeSha512 = 0x0806,
    Ed25519 = 0x0807,
};

enum class CipherSuite : std::uint16_t {
    RsaWith3desEdeCbcSha = 0x000A,
    RsaWithAes128CbcSha = 0x002F,
    RsaWithAes256CbcSha = 0x0035,
    RsaWithAes128GcmSha256 = 0x009C,
    RsaWithAes256GcmSha384 = 0x009D,
    Aes128GcmSha256 = 0x1301,
    Aes256GcmSha384 = 0x1302,
    Chacha20Poly1305Sha256 = 0x1303,
    EcdheEcdsaWithAes128CbcSha = 0xC009,
    EcdheEcdsaWithAes256CbcSha = 0xC00A,
    EcdheRsaWith3desEdeCbcSha = 0xC012,
    EcdheRsaWithAes128CbcSha = 0xC013,
    EcdheRsaWithAes256CbcSha = 0xC014,
    EcdheEcdsaWithAes128GcmSha256 = 0xC02B,
    EcdheEcdsaWithAes256GcmSha384 = 0xC02C,
    EcdheRsaWithAes128GcmSha256 = 0xC02F,
    EcdheRsaWithAes256GcmSha384 = 0xC030,
    EcdheRsaWithChacha20Poly1305Sha256 = 0xCCA8,
    EcdheEcdsaWithChacha20Poly1305Sha256 = 0xCCA9,
};

// Protocol versions as 2-byte wire values: major 3, minor 1 to 4 for TLS 1.0 to 1.3.
inline constexpr std::uint16_t V10 = 0x0301, V11 = 0x0302, V12 = 0x0303, V13 = 0x0304;

// The one byte a change_cipher_spec record carries.
inline constexpr std::uint8_t kChangeCipherSpecMessage = 1;

inline constexpr std::size_t kRecordHeader = 5, kHandshakeHeader = 4;
inline constexpr std::size_t kMaxPlaintext = 16384;
// 16384 + 2048 = 18432 bytes.
inline constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 2048;
// The size of both the client and the server hello randoms.
inline constexpr std::size_t kRandomSize = 32;
// The random of a HelloRetryRequest (RFC 8446 section 4.1.3).
inline constexpr std::uint8_t kHelloRetryRandom[kRandomSize] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

template <class E>
constexpr auto raw(E e) {
    // raw(ContentType::Handshake) gives 22 as a uint8_t, and raw(CipherSuite::Aes128GcmSha256)
    // gives 0x1301 as a uint16_t.
    return static_cast<std::underlying_type_t<E>>(e);
}

}  // namespace platform::tls::wire
