/*
 * Derives TLS keys in two families: the TLS 1.3 HKDF schedule (extract, expand, labelled expand)
 * and the TLS 1.0-1.2 PRF built from P_hash. The 1.3 path chains nextSecret from the early secret
 * to the handshake and master secrets, and tls13Keys expands one traffic secret into record keys.
 * The 1.2 path turns the premaster secret into a 48-byte master secret, then expands a key block
 * that tls12Keys slices for one side. Finished verify_data comes from tls13VerifyData or
 * tls12VerifyData, depending on the version.
 */
#include "platform/tls/keyschedule.h"

#include "platform/bytes/writer.h"
#include "platform/tls/wire.h"

namespace platform::tls {
namespace {

using bytes::Writer;
using crypto::Buffer;
using crypto::Bytes;
using crypto::Cipher;
using crypto::Hash;
using wire::V11;
using wire::V12;

// P_hash: A(0) is the seed, A(i) is HMAC(secret, A(i-1)), and each round appends HMAC(secret, A(i)
// || seed); for 48 bytes with a 32-byte hash, two rounds give 64 bytes, which are cut to 48.
Buffer pHash(Hash h, Bytes secret, Bytes seed, std::size_t len) {
    Buffer out, a(seed.begin(), seed.end());
    while (out.size() < len) {
        a = crypto::hmac(h, secret, a);
        Buffer in = a;
        Writer(in).bytes(seed);
        Writer(out).bytes(crypto::hmac(h, secret, in));
    }
    out.resize(len);
    return out;
}

}  // namespace

Buffer hkdfExtract(Hash h, Bytes salt, Bytes ikm) {
    Buffer zero(crypto::hashSize(h), 0);
    // An empty salt is replaced by one hash length of zero bytes.
    return crypto::hmac(h, salt.empty() ? Bytes(zero) : salt, ikm);
}

Buffer hkdfExpand(Hash h, Bytes prk, Bytes info, std::size_t len) {
    Buffer out, t;
    // T(i) = HMAC(prk, T(i-1) || info || i), with i starting at 1 and T(0) empty; output is whole
    // blocks, cut to len at the end.
    for (std::uint8_t i = 1; out.size() < len; ++i) {
        Writer in;
        in.bytes(t);
        in.bytes(info);
        in.u8(i);
        t = crypto::hmac(h, prk, in.data());
        Writer(out).bytes(t);
    }
    out.resize(len);
    return out;
}

// HkdfLabel: a 16-bit length, then "tls13 " plus the label under an 8-bit length, then the context
// under an 8-bit length; "key" with 16 bytes and no context gives 00 10, 09, "tls13 key", 00.
Buffer expandLabel(Hash h, Bytes secret, std::string_view label, Bytes context, std::size_t len) {
    Writer info;
    info.u16(static_cast<std::uint16_t>(len));
    {
        auto b = info.u8Block();
        info.text("tls13 ");
        info.text(label);
    }
    {
        auto b = info.u8Block();
        info.bytes(context);
    }
    return hkdfExpand(h, secret, info.data(), len);
}

Buffer prf(std::uint16_t version, Hash h, Bytes secret, std::string_view label, Bytes seed, std::size_t len) {
    Writer s;
    s.text(label);
    s.bytes(seed);
    // From TLS 1.2 on, a single P_hash over label || seed with the suite's hash.
    if (version >= V12) return pHash(h, secret, s.data(), len);
    // Before 1.2 the secret is split into halves that share the middle byte when its length is
    // odd: 47 bytes gives halves of 24, and byte 23 is in both.
    std::size_t half = (secret.size() + 1) / 2;
    Buffer a = pHash(Hash::MD5, secret.first(half), s.data(), len);
    Buffer b = pHash(Hash::SHA1, secret.last(half), s.data(), len);
    for (std::size_t i = 0; i < len; ++i) a[i] ^= b[i];
    return a;
}

namespace {

// Derive-Secret(previous, "derived", "") as the salt of the next extraction.
Buffer nextSecret(Hash h, Bytes previous, Bytes ikm) {
    // The salt is Derive-Secret over an empty transcript, which is the hash of the empty string,
    // expanded to one hash length.
    return hkdfExtract(h, expandLabel(h, previous, "derived", crypto::digest(h, {}), crypto::hashSize(h)), ikm);
}

constexpr std::size_t kMasterSize = 48, kVerifyDataSize = 12;

}  // namespace

Buffer tls13HandshakeSecret(Hash h, Bytes shared) {
    Buffer zeros(crypto::hashSize(h), 0);
    // The early secret comes from a zero IKM under an empty salt, which hkdfExtract turns into
    // zeros; the shared key is then extracted under its derived salt.
    return nextSecret(h, hkdfExtract(h, {}, zeros), shared);
}

Buffer tls13MasterSecret(Hash h, Bytes handshakeSecret) {
    // Without a PSK the master secret extracts a hash length of zeros under the handshake secret's
    // derived salt.
    return nextSecret(h, handshakeSecret, Buffer(crypto::hashSize(h), 0));
}

Buffer tls13VerifyData(Hash h, Bytes trafficSecret, Bytes transcriptHash) {
    // finished_key is expanded from the traffic secret, then used as the HMAC key over the
    // transcript hash.
    return crypto::hmac(h, expandLabel(h, trafficSecret, "finished", {}, crypto::hashSize(h)), transcriptHash);
}

Buffer tls12MasterSecret(std::uint16_t version, const Suite& suite, Bytes preMaster, Bytes clientRandom,
                         Bytes serverRandom) {
    // The master-secret seed is client random then server random; the key expansion below uses the
    // reverse order.
    Buffer seed(clientRandom.begin(), clientRandom.end());
    Writer(seed).bytes(serverRandom);
    return prf(version, suite.prf, preMaster, "master secret", seed, kMasterSize);
}

Buffer tls12VerifyData(std::uint16_t version, const Suite& suite, Bytes master, std::string_view label,
                       Bytes transcript) {
    // Before 1.2 the transcript is hashed with the combined MD5 and SHA-1 rather than the suite's
    // PRF hash.
    Buffer hash = crypto::digest(version >= V12 ? suite.prf : Hash::MD5SHA1, transcript);
    return prf(version, suite.prf, master, label, hash, kVerifyDataSize);
}

Protection tls13Keys(const Suite& suite, Bytes secret) {
    Protection p;
    p.on = true;
    p.tls13 = true;
    p.version = V12;
    p.cipher = suite.cipher;
    p.key = expandLabel(suite.prf, secret, "key", {}, crypto::keySize(suite.cipher));
    p.iv = expandLabel(suite.prf, secret, "iv", {}, 12);
    return p;
}

// RFC 5246 section 6.3: client MAC, server MAC, client key, server key,
// client IV, server IV. CBC from TLS 1.1 on carries its IV in each record.
Protection tls12Keys(crypto::Provider& provider, std::uint16_t version, const Suite& suite, Bytes master,
                     Bytes clientRandom, Bytes serverRandom, bool server) {
    Protection p;
    p.on = true;
    p.provider = &provider;
    p.version = version;
    p.cipher = suite.cipher;
    p.cbc = suite.cbc;
    // Every CBC suite gets a 20-byte MAC key; AEAD suites get none. CBC has a key-block IV only in
    // TLS 1.0; AEAD takes 12 bytes for ChaCha20-Poly1305 and 4 otherwise.
    std::size_t macLen = suite.cbc ? 20 : 0, keyLen = crypto::keySize(suite.cipher);
    std::size_t ivLen = suite.cbc ? (version >= V11 ? 0 : crypto::blockSize(suite.cipher))
                                  : (suite.cipher == Cipher::CHACHA20POLY1305 ? 12 : 4);
    Buffer seed(serverRandom.begin(), serverRandom.end());
    Writer(seed).bytes(clientRandom);
    // With a 16-byte key and a 4-byte IV the block is 40 bytes: client key 0-15, server key 16-31,
    // client IV 32-35, server IV 36-39.
    Buffer kb = prf(version, suite.prf, master, "key expansion", seed, 2 * (macLen + keyLen + ivLen));
    auto at = [&](std::size_t off, std::size_t n) { return Buffer(kb.begin() + off, kb.begin() + off + n); };
    std::size_t side = server ? 1 : 0;
    p.macKey = at(side * macLen, macLen);
    p.key = at(2 * macLen + side * keyLen, keyLen);
    // With no IV in the key block, the IV is a zeroed buffer of one cipher block.
    p.iv = ivLen ? at(2 * macLen + 2 * keyLen + side * ivLen, ivLen) : Buffer(crypto::blockSize(suite.cipher));
    return p;
}

}  // namespace platform::tls
