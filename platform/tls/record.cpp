/*
 * Seals and opens TLS records for one direction of a connection, with all state held in
 * Protection: whether keys are in use, the protocol generation, the cipher, the key material and
 * the 64-bit sequence number. seal splits long plaintext into pieces and passes each to
 * sealRecord, which takes one of four paths: plaintext, TLS 1.3 AEAD, TLS 1.2 AEAD, or CBC with
 * HMAC-SHA1. open mirrors the three protected paths. The sequence number goes up once for each
 * protected record sealed and once for each record that opens successfully, so a failed open
 * leaves it unchanged. Under TLS 1.0 CBC, the iv field is also rewritten after every record.
 */
#include "platform/tls/record.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes/writer.h"
#include "platform/tls/wire.h"

namespace platform::tls {
namespace {

using bytes::Writer;
using crypto::Buffer;
using crypto::Bytes;
using crypto::Cipher;
using crypto::Hash;
using namespace wire;

// GCM and Poly1305 tags are 16 bytes. A TLS 1.2 GCM record starts with an 8-byte explicit nonce.
// HMAC-SHA1 output is 20 bytes.
constexpr std::size_t kTagSize = 16, kExplicitNonce = 8, kSha1Size = 20;
constexpr std::uint8_t kApplicationData = raw(ContentType::ApplicationData);

// The additional data and the MAC input below TLS 1.3 share this header.
void pseudoHeader(Writer& w, std::uint64_t seq, std::uint8_t type, std::uint16_t version, std::size_t length) {
    w.u64(seq);
    w.u8(type);
    w.u16(version);
    w.u16(static_cast<std::uint16_t>(length));
}

// The 5-byte record header is type, version and length. The length is cast to 16 bits, so it must
// stay below 65536.
void header(Writer& w, std::uint8_t type, std::uint16_t version, std::size_t length) {
    w.u8(type);
    w.u16(version);
    w.u16(static_cast<std::uint16_t>(length));
}

}  // namespace

Buffer Protection::nonce() const {
    Buffer n = iv;
    // XORs the sequence number, high byte first, into the last 8 bytes of iv. With seq 1, only the
    // final byte changes. iv must hold at least 8 bytes.
    for (int i = 0; i < 8; ++i) n[n.size() - 1 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
    return n;
}

Buffer Protection::seal(std::uint8_t type, Bytes plain) {
    if (plain.size() <= kMaxPlaintext) return sealRecord(type, plain);
    // A record carries at most 2^14 bytes; a longer handshake message goes
    // on in the next (RFC 8446 section 5.1, RFC 5246 section 6.2.1).
    Buffer out;
    // A 40000-byte message becomes records of 16384, 16384 and 7232 bytes, concatenated in order.
    do {
        const std::size_t n = std::min(plain.size(), kMaxPlaintext);
        Writer(out).bytes(sealRecord(type, plain.first(n)));
        plain = plain.subspan(n);
    } while (!plain.empty());
    return out;
}

Buffer Protection::sealRecord(std::uint8_t type, Bytes plain) {
    Writer rec;
    // Records sent before keys exist neither use nor advance the sequence number. Version 0 goes
    // out as TLS 1.0, and V13 goes out as V12.
    if (!on) {
        header(rec, type, version ? std::min<std::uint16_t>(version, V12) : V10, plain.size());
        rec.bytes(plain);
        return rec.take();
    }
    Buffer body;
    if (tls13) {
        // The real type goes after the plaintext as the inner type byte. The outer header always
        // says application data with V12. The additional data states the sealed length, which is
        // the plaintext plus the type byte plus 16.
        Buffer inner(plain.begin(), plain.end());
        inner.push_back(type);
        Writer aad;
        header(aad, kApplicationData, V12, inner.size() + kTagSize);
        body = crypto::aeadSeal(cipher, key, nonce(), aad.data(), inner);
        type = kApplicationData;
    } else if (!cbc) {
        Writer aad;
        pseudoHeader(aad, seq, type, version, plain.size());
        if (cipher == Cipher::CHACHA20POLY1305) {
            body = crypto::aeadSeal(cipher, key, nonce(), aad.data(), plain);
        } else {
            Buffer n = iv;  // 4-byte salt, then the explicit part
            // The salt from iv is followed by the sequence number as the explicit 8 bytes. The
            // record carries those 8 bytes in front of the ciphertext.
            Writer(n).u64(seq);
            Writer out(body);
            out.bytes(Bytes(n).subspan(4));
            out.bytes(crypto::aeadSeal(cipher, key, n, aad.data(), plain));
        }
    } else {
        Writer macIn;
        pseudoHeader(macIn, seq, type, version, plain.size());
        macIn.bytes(plain);
        Buffer content(plain.begin(), plain.end());
        Writer(content).bytes(crypto::hmac(Hash::SHA1, macKey, macIn.data()));
        std::size_t bs = crypto::blockSize(cipher);
        // Pads plaintext plus MAC to a whole block. With 16-byte blocks, 5 bytes of plaintext and
        // 20 of MAC make 25; 25 % 16 = 9, so pad = 6, and 7 bytes of value 6 bring the total to
        // 32.
        std::uint8_t pad = static_cast<std::uint8_t>(bs - 1 - content.size() % bs);
        content.insert(content.end(), pad + 1u, pad);
        // From TLS 1.1 on, each record carries a fresh random IV. TLS 1.0 chains instead, so the
        // last ciphertext block becomes iv for the next record.
        if (version >= V11) {
            Buffer eiv(bs);
            provider->randomBytes(eiv);
            Writer out(body);
            out.bytes(eiv);
            out.bytes(crypto::cbcEncrypt(cipher, key, eiv, content));
        } else {
            body = crypto::cbcEncrypt(cipher, key, iv, content);
            iv.assign(body.end() - static_cast<std::ptrdiff_t>(bs), body.end());
        }
    }
    ++seq;
    header(rec, type, tls13 ? V12 : version, body.size());
    rec.bytes(body);
    return rec.take();
}

std::optional<Buffer> Protection::open(std::uint8_t& type, std::uint16_t recVersion, Bytes body) {
    if (tls13) {
        Writer aad;
        // The additional data is the header as received, so the record's own type, version and
        // length are authenticated.
        header(aad, type, recVersion, body.size());
        auto plain = crypto::aeadOpen(cipher, key, nonce(), aad.data(), body);
        if (!plain) return std::nullopt;
        ++seq;
        while (!plain->empty() && plain->back() == 0) plain->pop_back();
        // Trailing zero padding is stripped first. If nothing is left, the record has no type, and
        // Invalid comes back with an empty buffer.
        if (plain->empty()) {
            type = raw(ContentType::Invalid);
            return std::move(*plain);
        }
        type = plain->back();
        plain->pop_back();
        return std::move(*plain);
    }
    if (!cbc) {
        Buffer n;
        Bytes sealed = body;
        if (cipher == Cipher::CHACHA20POLY1305) {
            n = nonce();
        } else {
            // For GCM, the nonce is the salt in iv plus the 8 explicit bytes taken from the body.
            // What follows is ciphertext and tag.
            if (body.size() < kExplicitNonce) return std::nullopt;
            n.assign(iv.begin(), iv.end());
            Writer(n).bytes(body.first(kExplicitNonce));
            sealed = body.subspan(kExplicitNonce);
        }
        if (sealed.size() < kTagSize) return std::nullopt;
        Writer aad;
        // The length in the additional data is the plaintext length: the sealed size less the
        // 16-byte tag.
        pseudoHeader(aad, seq, type, recVersion, sealed.size() - kTagSize);
        auto plain = crypto::aeadOpen(cipher, key, n, aad.data(), sealed);
        if (!plain) return std::nullopt;
        ++seq;
        return std::move(*plain);
    }
    std::size_t bs = crypto::blockSize(cipher);
    Buffer useIv = iv;
    if (version >= V11) {
        if (body.size() < bs) return std::nullopt;
        useIv.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(bs));
        body = body.subspan(bs);
    }
    // A CBC body must be whole blocks, with room for at least the 20-byte MAC and the
    // padding-length byte.
    if (body.empty() || body.size() % bs != 0 || body.size() < kSha1Size + 1) return std::nullopt;
    Buffer plain = crypto::cbcDecrypt(cipher, key, useIv, body);
    // Under TLS 1.0 chaining, the next record's IV is this body's last ciphertext block. It is
    // taken whether or not the record then authenticates.
    if (version < V11) iv.assign(body.end() - static_cast<std::ptrdiff_t>(bs), body.end());
    std::size_t pad = plain.back();
    if (pad + 1 + kSha1Size > plain.size()) return std::nullopt;
    bool padOk = true;
    for (std::size_t i = 0; i <= pad; ++i) padOk &= plain[plain.size() - 1 - i] == pad;
    // With 32 bytes decrypted and a last byte of 6, len = 32 - 6 - 1 - 20 = 5 bytes of content.
    std::size_t len = plain.size() - pad - 1 - kSha1Size;
    Writer macIn;
    pseudoHeader(macIn, seq, type, recVersion, len);
    macIn.bytes(Bytes(plain).first(len));
    Buffer mac = crypto::hmac(Hash::SHA1, macKey, macIn.data());
    if (!padOk || std::memcmp(mac.data(), plain.data() + len, kSha1Size) != 0) return std::nullopt;
    ++seq;
    plain.resize(len);
    return plain;
}

}  // namespace platform::tls
