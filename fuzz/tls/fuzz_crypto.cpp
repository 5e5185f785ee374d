/*
 * Supplies a deterministic handshake crypto provider and two functions shared with the scripted
 * server. Random bytes come from a wrapping counter. Key shares are public values of the group's
 * real size and form. `derive` checks only the peer's form and then hashes both public values.
 * `verify` recomputes the one signature a scheme admits and compares it. Because `sharedSecret`
 * and `signatureFor` are free functions, a server that knows both public values reaches the same
 * secret and signature as the client.
 */
#include "fuzz_crypto.h"

#include <algorithm>

#include "platform/bytes/writer.h"
#include "platform/tls/wire.h"

namespace fuzztls {
namespace {

using platform::fail;
using platform::Result;
using platform::x509::PublicKeyAlgorithm;
using namespace platform::tls::wire;

// The size of one coordinate (x25519: of the key), 0 for an unknown group.
std::size_t coordinateSize(std::uint16_t group) {
    // Size in bytes of one coordinate: P-521 needs 66 because 521 bits round up to 66 bytes.
    switch (group) {
        case raw(NamedGroup::X25519):
        case raw(NamedGroup::Secp256r1): return 32;
        case raw(NamedGroup::Secp384r1): return 48;
        case raw(NamedGroup::Secp521r1): return 66;
    }
    return 0;
}

// X25519 values must be exactly the coordinate size. NIST values must be an uncompressed point, 1
// + 2n bytes starting with 4, e.g. 65 bytes for P-256. For an unknown group n is 0, so only the
// single byte 4 passes.
bool wellFormed(std::uint16_t group, Bytes value) {
    std::size_t n = coordinateSize(group);
    if (group == raw(NamedGroup::X25519)) return value.size() == n;
    return value.size() == 1 + 2 * n && value[0] == 4;
}

class FuzzKeyShare final : public crypto::KeyShare {
public:
    FuzzKeyShare(std::uint16_t group, Buffer pub) : group_(group), public_(std::move(pub)) {}
    std::uint16_t group() const override { return group_; }
    const Buffer& publicKey() const override { return public_; }
    Result<Buffer> derive(Bytes peer) const override {
        if (!wellFormed(group_, peer)) return fail(crypto::kInvalidKeyShare);
        // This share's own public value goes in the client slot of `sharedSecret`, so the result
        // equals what a server computes as sharedSecret(group, clientShare, serverShare).
        return sharedSecret(group_, public_, peer);
    }

private:
    std::uint16_t group_;
    Buffer public_;
};

// The key kind a scheme signs with; None for a scheme no key signs with.
enum class Kind { None, RSA, ECDSA, Ed25519 };
// Maps each scheme to the key kind that signs with it, including the two legacy pseudo-schemes
// used below TLS 1.2.
Kind kindOf(std::uint16_t scheme) {
    switch (scheme) {
        case raw(SignatureScheme::RsaPssRsaeSha256):
        case raw(SignatureScheme::RsaPssRsaeSha384):
        case raw(SignatureScheme::RsaPssRsaeSha512):
        case raw(SignatureScheme::RsaPkcs1Sha256):
        case raw(SignatureScheme::RsaPkcs1Sha384):
        case raw(SignatureScheme::RsaPkcs1Sha512):
        case raw(SignatureScheme::RsaPkcs1Sha1):
        case crypto::kLegacyRsaMd5Sha1: return Kind::RSA;
        case raw(SignatureScheme::EcdsaSecp256r1Sha256):
        case raw(SignatureScheme::EcdsaSecp384r1Sha384):
        case raw(SignatureScheme::EcdsaSecp521r1Sha512):
        case raw(SignatureScheme::EcdsaSha1):
        case crypto::kLegacyEcdsaSha1: return Kind::ECDSA;
        case raw(SignatureScheme::Ed25519): return Kind::Ed25519;
    }
    return Kind::None;
}

Kind kindOf(PublicKeyAlgorithm a) {
    switch (a) {
        case PublicKeyAlgorithm::RSA: return Kind::RSA;
        case PublicKeyAlgorithm::ECDSA: return Kind::ECDSA;
        case PublicKeyAlgorithm::Ed25519: return Kind::Ed25519;
        default: return Kind::None;
    }
}

}  // namespace

void FuzzProvider::randomBytes(std::span<std::uint8_t> out) {
    // The counter is one byte and carries over between calls, so after 256 bytes it wraps. Output
    // depends only on how many bytes were drawn before.
    for (auto& b : out) b = next_++;
}

Result<std::unique_ptr<crypto::KeyShare>> FuzzProvider::generateKeyShare(std::uint16_t group) {
    std::size_t n = coordinateSize(group);
    if (n == 0) return fail(crypto::kUnsupportedKeyShareGroup);
    // X25519 gets a bare 32-byte key; a NIST group gets a point, e.g. 97 bytes for P-384.
    Buffer pub(group == raw(NamedGroup::X25519) ? n : 1 + 2 * n);
    randomBytes(pub);
    // The leading 4 marks the point as uncompressed, so a peer's `wellFormed` check accepts it.
    if (group != raw(NamedGroup::X25519)) pub[0] = 4;
    return std::make_unique<FuzzKeyShare>(group, std::move(pub));
}

Result<void> FuzzProvider::verify(const platform::x509::Certificate& cert, std::uint16_t scheme, Bytes message,
                                  Bytes signature) {
    Kind want = kindOf(scheme);
    if (want == Kind::None) return fail(crypto::kUnsupportedSignatureAlgorithm);
    // A scheme whose key kind differs from the certificate's is refused before any comparison.
    if (kindOf(cert.publicKeyAlgorithm) != want) return fail(crypto::kSignatureKeyMismatch);
    Buffer expect = signatureFor(scheme, message);
    // The four-iterator `std::equal` also requires equal lengths, so a truncated or padded
    // signature fails.
    if (!std::equal(expect.begin(), expect.end(), signature.begin(), signature.end()))
        return fail("fuzz signature mismatch");
    return {};
}

Result<Buffer> FuzzProvider::rsaEncrypt(const platform::x509::Certificate& cert, Bytes plain) {
    // The "ciphertext" is the plaintext itself, so a server reads the premaster directly out of
    // ClientKeyExchange.
    if (cert.publicKeyAlgorithm != PublicKeyAlgorithm::RSA) return fail(crypto::kPremasterEncryptionFailed);
    return Buffer(plain.begin(), plain.end());
}

Buffer sharedSecret(std::uint16_t group, Bytes clientPublic, Bytes serverPublic) {
    // Hashes group, client value and server value in that order; both sides must pass the values
    // in the same order to agree.
    platform::bytes::Writer in;
    in.u16(group);
    in.bytes(clientPublic);
    in.bytes(serverPublic);
    Buffer out = crypto::digest(crypto::Hash::SHA512, in.data());
    // Cut to the coordinate size, e.g. 48 of SHA-512's 64 bytes for P-384; an unknown group still
    // keeps one byte.
    out.resize(std::max<std::size_t>(coordinateSize(group), 1));
    return out;
}

Buffer signatureFor(std::uint16_t scheme, Bytes message) {
    // Binding the scheme into the hash means the same message signed under another scheme gives
    // different bytes.
    platform::bytes::Writer in;
    in.u16(scheme);
    in.bytes(message);
    return crypto::digest(crypto::Hash::SHA256, in.data());
}

}  // namespace fuzztls
