// libcrypto behind the engine. Every EVP_MD / EVP_CIPHER / EVP_MAC is fetched
// once: OpenSSL 3.0 serialises threads when algorithms are looked up per call.
#include "platform/tls/crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <sys/auxv.h>
#endif

#include <array>
#include <cstring>
#include <mutex>

#include "platform/tls/wire.h"
#include "platform/tls/pkey.h"

namespace platform::tls::crypto {
using wire::NamedGroup;
using wire::raw;
using wire::SignatureScheme;

namespace {

// Each member is fetched once, when algs() first builds the object; a fetch that fails leaves its
// member null.
struct Algorithms {
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD* md5sha1 = EVP_MD_fetch(nullptr, "MD5-SHA1", nullptr);
    EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_CIPHER* aes128gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    EVP_CIPHER* aes256gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    EVP_CIPHER* aes128cbc = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_CIPHER* aes256cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_CIPHER* des3cbc = EVP_CIPHER_fetch(nullptr, "DES-EDE3-CBC", nullptr);
};

// A function-local static is initialised once, safely across threads, and is never freed.
const Algorithms& algs() {
    static const Algorithms a;
    return a;
}

// The result is nullptr only for a value outside the enum.
const EVP_MD* md(Hash h) {
    switch (h) {
        case Hash::MD5: return algs().md5;
        case Hash::SHA1: return algs().sha1;
        case Hash::SHA256: return algs().sha256;
        case Hash::SHA384: return algs().sha384;
        case Hash::SHA512: return algs().sha512;
        case Hash::MD5SHA1: return algs().md5sha1;
    }
    return nullptr;
}

const EVP_CIPHER* cipher(Cipher c) {
    switch (c) {
        case Cipher::AES128GCM: return algs().aes128gcm;
        case Cipher::AES256GCM: return algs().aes256gcm;
        case Cipher::CHACHA20POLY1305: return algs().chacha;
        case Cipher::AES128CBC: return algs().aes128cbc;
        case Cipher::AES256CBC: return algs().aes256cbc;
        case Cipher::DES3CBC: return algs().des3cbc;
    }
    return nullptr;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Maps a TLS group code to an OpenSSL curve name; the result is nullptr for X25519 and for any
// group not listed.
const char* curveFor(std::uint16_t group) {
    switch (group) {
        case raw(NamedGroup::Secp256r1): return "P-256";
        case raw(NamedGroup::Secp384r1): return "P-384";
        case raw(NamedGroup::Secp521r1): return "P-521";
    }
    return nullptr;
}

}  // namespace

// Probed once per process. On x86-64 it needs both AES and PCLMUL in CPUID leaf 1, on AArch64 two
// HWCAP bits, and on any other target it reports false.
bool hasAesHardware() {
    static const bool has = [] {
#if defined(__x86_64__)
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
        return (c & bit_AES) != 0 && (c & bit_PCLMUL) != 0;
#elif defined(__aarch64__)
        unsigned long caps = getauxval(AT_HWCAP);
        return (caps & (1UL << 3)) != 0 && (caps & (1UL << 4)) != 0;
#else
        return false;
#endif
    }();
    return has;
}

// For example, SHA384 gives 48.
std::size_t hashSize(Hash h) { return static_cast<std::size_t>(EVP_MD_get_size(md(h))); }

// Writes into an EVP_MAX_MD_SIZE buffer, then trims it to the real length, e.g. 32 bytes for
// SHA256 or 36 for MD5SHA1.
Buffer digest(Hash h, Bytes data) {
    Buffer out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md(h), nullptr);
    out.resize(n);
    return out;
}

// RFC 2104 over the fetched digest: the one-shot HMAC() looks the
// algorithm up on every call.
Buffer hmac(Hash h, Bytes key, Bytes data) {
    // A key longer than the block is hashed first, and the key is then zero-padded to the block
    // size. With SHA256 (64-byte block), a 100-byte key becomes its 32-byte digest and then 64
    // bytes.
    const EVP_MD* m = md(h);
    const std::size_t block = static_cast<std::size_t>(EVP_MD_get_block_size(m));
    Buffer k(key.begin(), key.end());
    if (k.size() > block) k = digest(h, key);
    k.resize(block, 0);
    Buffer pad(block);
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Buffer inner(EVP_MAX_MD_SIZE), out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    // Inner hash: H((K xor 0x36…) || data).
    for (std::size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x36;
    EVP_DigestInit_ex2(ctx.get(), m, nullptr);
    EVP_DigestUpdate(ctx.get(), pad.data(), block);
    EVP_DigestUpdate(ctx.get(), data.data(), data.size());
    EVP_DigestFinal_ex(ctx.get(), inner.data(), &n);
    // Outer hash: H((K xor 0x5c…) || inner); n is reused, so out ends up trimmed to the digest
    // length.
    for (std::size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x5c;
    EVP_DigestInit_ex2(ctx.get(), m, nullptr);
    EVP_DigestUpdate(ctx.get(), pad.data(), block);
    EVP_DigestUpdate(ctx.get(), inner.data(), n);
    EVP_DigestFinal_ex(ctx.get(), out.data(), &n);
    out.resize(n);
    return out;
}

namespace {
// Key generation contexts, one per thread and group, so that the key
// management is fetched once rather than per handshake.
EVP_PKEY_CTX* keygenContext(std::uint16_t group) {
    // Slot 0 holds X25519. The three NIST curves, whose codes follow one another from Secp256r1,
    // take slots 1 to 3.
    thread_local std::array<PkeyCtx, 4> ctxs{PkeyCtx(nullptr, EVP_PKEY_CTX_free), PkeyCtx(nullptr, EVP_PKEY_CTX_free),
                                             PkeyCtx(nullptr, EVP_PKEY_CTX_free), PkeyCtx(nullptr, EVP_PKEY_CTX_free)};
    std::size_t slot = group == raw(NamedGroup::X25519) ? 0 : group - (raw(NamedGroup::Secp256r1) - 1u);
    // Rejects an unknown group before the slot computed above is used to index the array.
    if (group != raw(NamedGroup::X25519) && !curveFor(group)) return nullptr;
    auto& c = ctxs[slot];
    // Built on first use in each thread, with keygen init and the curve setting done once; later
    // key generations reuse the context.
    if (!c) {
        PkeyCtx made(EVP_PKEY_CTX_new_from_name(nullptr, group == raw(NamedGroup::X25519) ? "X25519" : "EC", nullptr), EVP_PKEY_CTX_free);
        // A context that fails to build is not stored, so the next call tries again.
        if (!made || EVP_PKEY_keygen_init(made.get()) != 1) return nullptr;
        if (group != raw(NamedGroup::X25519)) {
            OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curveFor(group)), 0),
                OSSL_PARAM_construct_end()};
            if (EVP_PKEY_CTX_set_params(made.get(), params) != 1) return nullptr;
        }
        c = std::move(made);
    }
    return c.get();
}

// A key pair of libcrypto's own making.
class SystemKeyShare final : public KeyShare {
public:
    // Takes ownership of key, which the destructor frees; copying is deleted so the key is never
    // freed twice.
    SystemKeyShare(std::uint16_t group, EVP_PKEY* key, Buffer pub) : group_(group), public_(std::move(pub)), key_(key) {}
    ~SystemKeyShare() override { EVP_PKEY_free(key_); }
    SystemKeyShare(const SystemKeyShare&) = delete;
    SystemKeyShare& operator=(const SystemKeyShare&) = delete;
    std::uint16_t group() const override { return group_; }
    const Buffer& publicKey() const override { return public_; }
    Result<Buffer> derive(Bytes peer) const override;

private:
    std::uint16_t group_;
    Buffer public_;
    EVP_PKEY* key_;
};

// A failed keygen or an unknown group gives kUnsupportedKeyShareGroup. The public key is taken in
// its encoded form.
Result<std::unique_ptr<KeyShare>> generateKeyShare(std::uint16_t group) {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = keygenContext(group);
    if (!ctx || EVP_PKEY_keygen(ctx, &key) != 1) {
        ERR_clear_error();
        return fail(kUnsupportedKeyShareGroup);
    }
    unsigned char* pub = nullptr;
    // Allocates the encoding and returns its length, or 0 on failure.
    std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &pub);
    if (n == 0) {
        EVP_PKEY_free(key);
        return fail("tls: internal error");
    }
    Buffer bytes(pub, pub + n);
    OPENSSL_free(pub);
    return std::make_unique<SystemKeyShare>(group, key, std::move(bytes));
}

// Rebuilds the peer key, then derives the shared secret. An X25519 peer key must be exactly 32
// bytes; an EC peer key must use the uncompressed point form with its 0x04 prefix. Every failure
// gives kInvalidKeyShare and clears the OpenSSL error queue.
Result<Buffer> SystemKeyShare::derive(Bytes peer) const {
    auto bad = [] { return fail(kInvalidKeyShare); };
    EVP_PKEY* pk = nullptr;
    if (group_ == raw(NamedGroup::X25519)) {
        if (peer.size() != 32) return bad();
        pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size());
    } else {
        if (peer.empty() || peer[0] != 4) return bad();  // uncompressed points only
        std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curveFor(group_), 0);
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, peer.data(), peer.size());
        std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
        PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
        if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
            EVP_PKEY_fromdata(ctx.get(), &pk, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
            ERR_clear_error();
            return bad();
        }
    }
    if (!pk) {
        ERR_clear_error();
        return bad();
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peerKey(pk, EVP_PKEY_free);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr), EVP_PKEY_CTX_free);
    std::size_t n = 0;
    // The final 1 asks OpenSSL to validate the peer key. The first derive call, made with a null
    // buffer, only reports the secret's length.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), pk, 1) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1) {
        ERR_clear_error();
        return bad();
    }
    Buffer out(n);
    if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1) {
        ERR_clear_error();
        return bad();
    }
    out.resize(n);
    return out;
}

// The scheme picks the digest, the RSA padding and the key type the certificate must hold. A key
// of another type gives kSignatureKeyMismatch, and an unlisted scheme gives
// kUnsupportedSignatureAlgorithm.
Result<void> verifySignature(const x509::Certificate& cert, std::uint16_t scheme, Bytes message, Bytes signature) {
    TRY_ASSIGN(key, makePublicKey(cert.publicKey));
    EVP_PKEY* pk = key.get();
    const int type = EVP_PKEY_get_base_id(pk);
    const EVP_MD* mdp = nullptr;
    bool pss = false;
    int want = EVP_PKEY_RSA;
    switch (scheme) {
        case raw(SignatureScheme::RsaPssRsaeSha256): pss = true; mdp = md(Hash::SHA256); break;
        case raw(SignatureScheme::RsaPssRsaeSha384): pss = true; mdp = md(Hash::SHA384); break;
        case raw(SignatureScheme::RsaPssRsaeSha512): pss = true; mdp = md(Hash::SHA512); break;
        case raw(SignatureScheme::RsaPkcs1Sha256): mdp = md(Hash::SHA256); break;
        case raw(SignatureScheme::RsaPkcs1Sha384): mdp = md(Hash::SHA384); break;
        case raw(SignatureScheme::RsaPkcs1Sha512): mdp = md(Hash::SHA512); break;
        case raw(SignatureScheme::RsaPkcs1Sha1): mdp = md(Hash::SHA1); break;
        case kLegacyRsaMd5Sha1: mdp = md(Hash::MD5SHA1); break;
        case raw(SignatureScheme::EcdsaSecp256r1Sha256): want = EVP_PKEY_EC; mdp = md(Hash::SHA256); break;
        case raw(SignatureScheme::EcdsaSecp384r1Sha384): want = EVP_PKEY_EC; mdp = md(Hash::SHA384); break;
        case raw(SignatureScheme::EcdsaSecp521r1Sha512): want = EVP_PKEY_EC; mdp = md(Hash::SHA512); break;
        case raw(SignatureScheme::EcdsaSha1):
        case kLegacyEcdsaSha1: want = EVP_PKEY_EC; mdp = md(Hash::SHA1); break;
        // Ed25519 leaves mdp null, because EdDSA signs the message itself and takes no separate
        // digest.
        case raw(SignatureScheme::Ed25519): want = EVP_PKEY_ED25519; break;
        default: return fail(kUnsupportedSignatureAlgorithm);
    }
    if (type != want) return fail(kSignatureKeyMismatch);
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    // A null digest name is passed for Ed25519.
    if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), &pctx, mdp ? EVP_MD_get0_name(mdp) : nullptr, nullptr, nullptr, pk,
                                        nullptr) != 1) {
        ERR_clear_error();
        return fail("verification setup failed");
    }
    if (want == EVP_PKEY_RSA) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING);
        // The PSS salt length is set equal to the digest length.
        if (pss) EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    // The whole message is passed and hashed inside the verify call.
    if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
        ERR_clear_error();
        // The failure text depends only on the key type.
        if (want == EVP_PKEY_RSA) return fail("RSA verification failure");
        if (want == EVP_PKEY_EC) return fail("ECDSA verification failure");
        return fail("Ed25519 verification failure");
    }
    return {};
}

// Encrypts with PKCS#1 v1.5 padding. The first encrypt call only sizes the output; any failure
// gives kPremasterEncryptionFailed.
Result<Buffer> encryptToRsa(const x509::Certificate& cert, Bytes plain) {
    TRY_ASSIGN(key, makePublicKey(cert.publicKey));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
    std::size_t n = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &n, plain.data(), plain.size()) != 1) {
        ERR_clear_error();
        return fail(kPremasterEncryptionFailed);
    }
    Buffer out(n);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, plain.data(), plain.size()) != 1) {
        ERR_clear_error();
        return fail(kPremasterEncryptionFailed);
    }
    out.resize(n);
    return out;
}

class SystemProvider final : public Provider {
public:
    void randomBytes(std::span<std::uint8_t> out) override {
        // Aborts rather than returning with unfilled random bytes.
        if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
    }
    Result<std::unique_ptr<KeyShare>> generateKeyShare(std::uint16_t group) override {
        return crypto::generateKeyShare(group);
    }
    Result<void> verify(const x509::Certificate& cert, std::uint16_t scheme, Bytes message, Bytes signature) override {
        return verifySignature(cert, scheme, message, signature);
    }
    Result<Buffer> rsaEncrypt(const x509::Certificate& cert, Bytes plain) override { return encryptToRsa(cert, plain); }
};

}  // namespace

// One process-wide instance.
Provider& systemProvider() {
    static SystemProvider provider;
    return provider;
}

// Key length in bytes: 16 for the AES-128 ciphers, 24 for 3DES, and 32 for the rest (AES-256 and
// ChaCha20-Poly1305).
std::size_t keySize(Cipher c) {
    switch (c) {
        case Cipher::AES128GCM:
        case Cipher::AES128CBC: return 16;
        case Cipher::DES3CBC: return 24;
        default: return 32;
    }
}
// 8 for 3DES and 16 for every other cipher.
std::size_t blockSize(Cipher c) { return c == Cipher::DES3CBC ? 8 : 16; }

// The output is the ciphertext followed by a 16-byte tag; the tag sits at plain.size() because
// these ciphers keep the ciphertext the same length as the plaintext. The AAD goes in through an
// update with a null output.
Buffer aeadSeal(Cipher c, Bytes key, Bytes nonce, Bytes aad, Bytes plain) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Buffer out(plain.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptInit_ex2(ctx.get(), cipher(c), key.data(), nonce.data(), nullptr);
    EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
    return out;
}

Result<Buffer> aeadOpen(Cipher c, Bytes key, Bytes nonce, Bytes aad, Bytes sealed) {
    // Input shorter than a tag is rejected before any decryption.
    if (sealed.size() < 16) return fail("bad record MAC");
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::size_t len = sealed.size() - 16;
    // The extra 16 bytes leave room for anything the final step writes; the buffer is trimmed to
    // len afterwards.
    Buffer out(len + 16);
    int n = 0, m = 0;
    EVP_DecryptInit_ex2(ctx.get(), cipher(c), key.data(), nonce.data(), nullptr);
    EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), static_cast<int>(len));
    // The last 16 bytes are the expected tag and must be set before the final step. The const_cast
    // is there only because ctrl takes a non-const pointer.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + len));
    // The final step checks the tag; a mismatch gives "bad record MAC".
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m) != 1) {
        ERR_clear_error();
        return fail("bad record MAC");
    }
    out.resize(len);
    return out;
}

namespace {
// Padding is disabled, so the input is expected to be whole blocks; the 16 spare bytes cover the
// largest block size.
Buffer cbc(Cipher c, Bytes key, Bytes iv, Bytes in, int enc) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Buffer out(in.size() + 16);
    int n = 0, m = 0;
    EVP_CipherInit_ex2(ctx.get(), cipher(c), key.data(), iv.data(), enc, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m);
    out.resize(static_cast<std::size_t>(n + m));
    return out;
}
}  // namespace

// enc 1 selects encryption.
Buffer cbcEncrypt(Cipher c, Bytes key, Bytes iv, Bytes in) { return cbc(c, key, iv, in, 1); }
// enc 0 selects decryption.
Buffer cbcDecrypt(Cipher c, Bytes key, Bytes iv, Bytes in) { return cbc(c, key, iv, in, 0); }

}  // namespace platform::tls::crypto
