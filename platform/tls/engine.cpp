#include "platform/tls/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "platform/tls/crypto.h"
#include "platform/x509/x509.h"

namespace platform::tls {
namespace {

using bytes::Reader;
using crypto::Buffer;
using crypto::Cipher;
using crypto::Hash;
using Bytes = bytes::Bytes;

constexpr std::uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23;
constexpr std::uint8_t kHelloRequest = 0, kServerHello = 2, kEncryptedExtensions = 8,
                       kCertificate = 11, kServerKeyExchange = 12, kCertificateRequest = 13, kServerHelloDone = 14,
                       kCertificateVerify = 15, kClientKeyExchange = 16, kFinished = 20, kCertificateStatus = 22,
                       kClientHello = 1, kMessageHash = 254;
constexpr std::uint16_t V10 = 0x0301, V11 = 0x0302, V12 = 0x0303, V13 = 0x0304;
constexpr std::size_t kMaxHandshake = 65536;
constexpr std::size_t kMaxCiphertext = 16384 + 2048;

enum Alert : std::uint8_t {
    CloseNotify = 0, UnexpectedMessage = 10, BadRecordMac = 20, RecordOverflow = 22, HandshakeFailure = 40,
    BadCertificate = 42, UnsupportedCertificate = 43, IllegalParameter = 47, DecodeError = 50, DecryptError = 51,
    ProtocolVersion = 70, InternalError = 80, UnsupportedExtension = 110,
};

const std::uint16_t kSignatureSchemes[] = {0x0804, 0x0403, 0x0807, 0x0805, 0x0806, 0x0401,
                                           0x0501, 0x0601, 0x0503, 0x0603, 0x0201, 0x0203};
const std::uint16_t kGroups[] = {0x001D, 0x0017, 0x0018, 0x0019};

const std::uint8_t kHelloRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                            0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                            0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
// RFC 8446 section 4.1.3
const std::uint8_t kDowngrade12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
const std::uint8_t kDowngrade11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};

const char* const kUnexpectedMessage = "tls: unexpected message";

enum class Kx { TLS13, ECDHE_RSA, ECDHE_ECDSA, RSA };

struct Suite {
    std::uint16_t id;
    Kx kx;
    Cipher cipher;
    Hash prf;
    bool cbc;
    bool tls12only;
};

const Suite kSuites[] = {
    {0xC02F, Kx::ECDHE_RSA, Cipher::AES128GCM, Hash::SHA256, false, true},
    {0xC030, Kx::ECDHE_RSA, Cipher::AES256GCM, Hash::SHA384, false, true},
    {0xC02B, Kx::ECDHE_ECDSA, Cipher::AES128GCM, Hash::SHA256, false, true},
    {0xC02C, Kx::ECDHE_ECDSA, Cipher::AES256GCM, Hash::SHA384, false, true},
    {0xCCA8, Kx::ECDHE_RSA, Cipher::CHACHA20POLY1305, Hash::SHA256, false, true},
    {0xCCA9, Kx::ECDHE_ECDSA, Cipher::CHACHA20POLY1305, Hash::SHA256, false, true},
    {0xC013, Kx::ECDHE_RSA, Cipher::AES128CBC, Hash::SHA256, true, false},
    {0xC009, Kx::ECDHE_ECDSA, Cipher::AES128CBC, Hash::SHA256, true, false},
    {0xC014, Kx::ECDHE_RSA, Cipher::AES256CBC, Hash::SHA256, true, false},
    {0xC00A, Kx::ECDHE_ECDSA, Cipher::AES256CBC, Hash::SHA256, true, false},
    {0x009C, Kx::RSA, Cipher::AES128GCM, Hash::SHA256, false, true},
    {0x009D, Kx::RSA, Cipher::AES256GCM, Hash::SHA384, false, true},
    {0x002F, Kx::RSA, Cipher::AES128CBC, Hash::SHA256, true, false},
    {0x0035, Kx::RSA, Cipher::AES256CBC, Hash::SHA256, true, false},
    {0xC012, Kx::ECDHE_RSA, Cipher::DES3CBC, Hash::SHA256, true, false},
    {0x000A, Kx::RSA, Cipher::DES3CBC, Hash::SHA256, true, false},
    {0x1301, Kx::TLS13, Cipher::AES128GCM, Hash::SHA256, false, false},
    {0x1303, Kx::TLS13, Cipher::CHACHA20POLY1305, Hash::SHA256, false, false},
    {0x1302, Kx::TLS13, Cipher::AES256GCM, Hash::SHA384, false, false},
};

const Suite* findSuite(std::uint16_t id) {
    for (const auto& s : kSuites)
        if (s.id == id) return &s;
    return nullptr;
}

struct Failure {
    std::uint8_t alert;
    std::string text;
};
// Our own alert with no more specific text.
Failure localError(std::uint8_t alert) { return {alert, "local error: " + alertText(alert)}; }

void putU8(Buffer& b, std::uint8_t v) { b.push_back(v); }
void putU16(Buffer& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
void putU24(Buffer& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 16));
    putU16(b, static_cast<std::uint16_t>(v));
}
void putBytes(Buffer& b, Bytes v) { b.insert(b.end(), v.begin(), v.end()); }
void putU64(Buffer& b, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Length-prefixed block: reserve the prefix, fill, then patch.
struct Prefix {
    Buffer& b;
    std::size_t at, width;
    Prefix(Buffer& buf, std::size_t w) : b(buf), at(buf.size()), width(w) { b.resize(b.size() + w); }
    ~Prefix() {
        std::size_t n = b.size() - at - width;
        for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(n >> (8 * (width - 1 - i)));
    }
};

Buffer hkdfExtract(Hash h, Bytes salt, Bytes ikm) {
    Buffer zero(crypto::hashSize(h), 0);
    return crypto::hmac(h, salt.empty() ? Bytes(zero) : salt, ikm);
}

Buffer hkdfExpand(Hash h, Bytes prk, Bytes info, std::size_t len) {
    Buffer out, t;
    for (std::uint8_t i = 1; out.size() < len; ++i) {
        Buffer in = t;
        putBytes(in, info);
        in.push_back(i);
        t = crypto::hmac(h, prk, in);
        putBytes(out, t);
    }
    out.resize(len);
    return out;
}

Buffer expandLabel(Hash h, Bytes secret, std::string_view label, Bytes context, std::size_t len) {
    Buffer info;
    putU16(info, static_cast<std::uint16_t>(len));
    putU8(info, static_cast<std::uint8_t>(6 + label.size()));
    putBytes(info, bytes::asBytes("tls13 "));
    putBytes(info, bytes::asBytes(label));
    putU8(info, static_cast<std::uint8_t>(context.size()));
    putBytes(info, context);
    return hkdfExpand(h, secret, info, len);
}

Buffer pHash(Hash h, Bytes secret, Bytes seed, std::size_t len) {
    Buffer out, a(seed.begin(), seed.end());
    while (out.size() < len) {
        a = crypto::hmac(h, secret, a);
        Buffer in = a;
        putBytes(in, seed);
        putBytes(out, crypto::hmac(h, secret, in));
    }
    out.resize(len);
    return out;
}

// RFC 5246 section 5; RFC 2246 section 5 for TLS 1.0 and 1.1.
Buffer prf(std::uint16_t version, Hash h, Bytes secret, std::string_view label, Bytes seed, std::size_t len) {
    Buffer s(label.begin(), label.end());
    putBytes(s, seed);
    if (version >= V12) return pHash(h, secret, s, len);
    std::size_t half = (secret.size() + 1) / 2;
    Buffer a = pHash(Hash::MD5, secret.first(half), s, len);
    Buffer b = pHash(Hash::SHA1, secret.last(half), s, len);
    for (std::size_t i = 0; i < len; ++i) a[i] ^= b[i];
    return a;
}

// One direction's record protection.
struct Protection {
    bool on = false;
    bool tls13 = false;
    std::uint16_t version = 0;
    Cipher cipher = Cipher::AES128GCM;
    bool cbc = false;
    Buffer key, iv, macKey;
    std::uint64_t seq = 0;

    Buffer nonce() const {
        Buffer n = iv;
        for (int i = 0; i < 8; ++i) n[n.size() - 1 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
        return n;
    }

    Buffer seal(std::uint8_t type, Bytes plain) {
        Buffer rec;
        if (!on) {
            putU8(rec, type);
            putU16(rec, version ? std::min<std::uint16_t>(version, V12) : V10);
            putU16(rec, static_cast<std::uint16_t>(plain.size()));
            putBytes(rec, plain);
            return rec;
        }
        Buffer body;
        if (tls13) {
            Buffer inner(plain.begin(), plain.end());
            inner.push_back(type);
            Buffer aad{kApplicationData, 3, 3};
            putU16(aad, static_cast<std::uint16_t>(inner.size() + 16));
            body = crypto::aeadSeal(cipher, key, nonce(), aad, inner);
            type = kApplicationData;
        } else if (!cbc) {
            Buffer aad;
            putU64(aad, seq);
            putU8(aad, type);
            putU16(aad, version);
            putU16(aad, static_cast<std::uint16_t>(plain.size()));
            if (cipher == Cipher::CHACHA20POLY1305) {
                body = crypto::aeadSeal(cipher, key, nonce(), aad, plain);
            } else {
                Buffer n = iv;  // 4-byte salt, then the explicit part
                putU64(n, seq);
                putBytes(body, Bytes(n).subspan(4));
                putBytes(body, crypto::aeadSeal(cipher, key, n, aad, plain));
            }
        } else {
            Buffer macIn;
            putU64(macIn, seq);
            putU8(macIn, type);
            putU16(macIn, version);
            putU16(macIn, static_cast<std::uint16_t>(plain.size()));
            putBytes(macIn, plain);
            Buffer content(plain.begin(), plain.end());
            putBytes(content, crypto::hmac(Hash::SHA1, macKey, macIn));
            std::size_t bs = crypto::blockSize(cipher);
            std::uint8_t pad = static_cast<std::uint8_t>(bs - 1 - content.size() % bs);
            content.insert(content.end(), pad + 1u, pad);
            if (version >= V11) {
                Buffer eiv(bs);
                crypto::randomBytes(eiv);
                putBytes(body, eiv);
                putBytes(body, crypto::cbcEncrypt(cipher, key, eiv, content));
            } else {
                body = crypto::cbcEncrypt(cipher, key, iv, content);
                iv.assign(body.end() - static_cast<std::ptrdiff_t>(bs), body.end());
            }
        }
        ++seq;
        putU8(rec, type);
        putU16(rec, tls13 ? V12 : version);
        putU16(rec, static_cast<std::uint16_t>(body.size()));
        putBytes(rec, body);
        return rec;
    }

    // Returns the plaintext; type may change (TLS 1.3 inner type).
    std::optional<Buffer> open(std::uint8_t& type, std::uint16_t recVersion, Bytes body) {
        if (tls13) {
            Buffer aad{type, static_cast<std::uint8_t>(recVersion >> 8), static_cast<std::uint8_t>(recVersion)};
            putU16(aad, static_cast<std::uint16_t>(body.size()));
            auto plain = crypto::aeadOpen(cipher, key, nonce(), aad, body);
            if (!plain) return std::nullopt;
            ++seq;
            while (!plain->empty() && plain->back() == 0) plain->pop_back();
            if (plain->empty()) return std::nullopt;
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
                if (body.size() < 8) return std::nullopt;
                n.assign(iv.begin(), iv.end());
                putBytes(n, body.first(8));
                sealed = body.subspan(8);
            }
            if (sealed.size() < 16) return std::nullopt;
            Buffer aad;
            putU64(aad, seq);
            putU8(aad, type);
            putU16(aad, recVersion);
            putU16(aad, static_cast<std::uint16_t>(sealed.size() - 16));
            auto plain = crypto::aeadOpen(cipher, key, n, aad, sealed);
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
        if (body.empty() || body.size() % bs != 0 || body.size() < 21) return std::nullopt;
        Buffer plain = crypto::cbcDecrypt(cipher, key, useIv, body);
        if (version < V11) iv.assign(body.end() - static_cast<std::ptrdiff_t>(bs), body.end());
        std::size_t pad = plain.back();
        if (pad + 1 + 20 > plain.size()) return std::nullopt;
        bool padOk = true;
        for (std::size_t i = 0; i <= pad; ++i) padOk &= plain[plain.size() - 1 - i] == pad;
        std::size_t len = plain.size() - pad - 1 - 20;
        Buffer macIn;
        putU64(macIn, seq);
        putU8(macIn, type);
        putU16(macIn, recVersion);
        putU16(macIn, static_cast<std::uint16_t>(len));
        putBytes(macIn, Bytes(plain).first(len));
        Buffer mac = crypto::hmac(Hash::SHA1, macKey, macIn);
        if (!padOk || std::memcmp(mac.data(), plain.data() + len, 20) != 0) return std::nullopt;
        ++seq;
        plain.resize(len);
        return plain;
    }
};

enum class Wait {
    ServerHello,
    EncryptedExtensions,
    CertificateOrRequest,
    Certificate,
    CertificateVerify,
    Finished,
    Certificate12,
    CertificateStatus12,  // or anything ServerKeyExchange12 takes
    ServerKeyExchange12,  // or CertificateRequest, ServerHelloDone
    ChangeCipherSpec12,
    Finished12,
    Done,
    Failed,
};

}  // namespace

struct Engine::State {
    Config cfg;
    std::string serverName;
    Wait wait = Wait::ServerHello;
    std::array<std::uint8_t, 32> clientRandom{}, serverRandom{}, sessionId{};
    std::optional<crypto::KeyShare> keyShare;
    Buffer cookie;
    bool helloRetried = false;
    bool ccsSent = false;
    bool sawFirstRecord = false;
    std::uint16_t version = 0;
    const Suite* suite = nullptr;
    Buffer transcript;
    Buffer inbuf;     // undecoded record bytes
    Buffer hsbuf;     // handshake bytes not yet forming a whole message
    Protection in, out;
    std::vector<x509::Certificate> chain;
    bool certRequested = false;
    Buffer certRequestContext;
    Buffer handshakeSecret, masterSecret, serverHsSecret, clientHsSecret;
    // TLS 1.2
    Buffer serverKxPublic;
    std::uint16_t serverGroup = 0;
    Buffer master12;
    Buffer pendingFlight;

    Buffer clientHello();
    std::optional<Failure> handleRecord(std::uint8_t type, std::uint16_t recVersion, Bytes body, Buffer& send);
    std::optional<Failure> handleMessage(std::uint8_t msgType, Bytes msg, Bytes whole, Buffer& send);
    std::optional<Failure> serverHello(Bytes body, Bytes whole, Buffer& send);
    std::optional<Failure> helloRetry(Reader& exts, Bytes whole, Buffer& send);
    std::optional<Failure> certificate(Bytes body);
    std::optional<Failure> checkChain(std::vector<Bytes> ders);
    std::optional<Failure> certificateVerify(Bytes body);
    std::optional<Failure> finished13(Bytes body, Bytes whole, Buffer& send);
    std::optional<Failure> serverKeyExchange(Bytes body);
    std::optional<Failure> serverHelloDone(Buffer& send);
    std::optional<Failure> finished12(Bytes body);
    Buffer hashTranscript() const { return crypto::digest(suite ? suite->prf : Hash::SHA256, transcript); }
    void setTls13Keys(Protection& p, Bytes secret);
    Buffer finishedHash12() const {
        return version >= V12 ? crypto::digest(suite->prf, transcript) : crypto::digest(Hash::MD5SHA1, transcript);
    }
    Protection keys12(bool server) const;
};

// RFC 5246 section 6.3: client MAC, server MAC, client key, server key,
// client IV, server IV. CBC from TLS 1.1 on carries its IV in each record.
Protection Engine::State::keys12(bool server) const {
    Protection p;
    p.on = true;
    p.version = version;
    p.cipher = suite->cipher;
    p.cbc = suite->cbc;
    std::size_t macLen = suite->cbc ? 20 : 0, keyLen = crypto::keySize(suite->cipher);
    std::size_t ivLen = suite->cbc ? (version >= V11 ? 0 : crypto::blockSize(suite->cipher))
                                   : (suite->cipher == Cipher::CHACHA20POLY1305 ? 12 : 4);
    Buffer seed(serverRandom.begin(), serverRandom.end());
    putBytes(seed, clientRandom);
    Buffer kb = prf(version, suite->prf, master12, "key expansion", seed, 2 * (macLen + keyLen + ivLen));
    auto at = [&](std::size_t off, std::size_t n) { return Buffer(kb.begin() + off, kb.begin() + off + n); };
    std::size_t side = server ? 1 : 0;
    p.macKey = at(side * macLen, macLen);
    p.key = at(2 * macLen + side * keyLen, keyLen);
    p.iv = ivLen ? at(2 * macLen + 2 * keyLen + side * ivLen, ivLen) : Buffer(crypto::blockSize(suite->cipher));
    return p;
}

Buffer Engine::State::clientHello() {
    Buffer m;
    putU8(m, kClientHello);
    {
        Prefix body(m, 3);
        putU16(m, V12);
        putBytes(m, clientRandom);
        putU8(m, 32);
        putBytes(m, sessionId);
        {
            Prefix suites(m, 2);
            for (auto id : offeredCipherSuites()) putU16(m, id);
        }
        putU8(m, 1);
        putU8(m, 0);
        Prefix exts(m, 2);
        if (!serverName.empty()) {
            putU16(m, 0);
            Prefix e(m, 2);
            Prefix list(m, 2);
            putU8(m, 0);
            Prefix name(m, 2);
            putBytes(m, bytes::asBytes(serverName));
        }
        putU16(m, 5);
        putU16(m, 5);
        putU8(m, 1);
        putU16(m, 0);
        putU16(m, 0);
        {
            putU16(m, 10);
            Prefix e(m, 2);
            Prefix list(m, 2);
            for (auto g : kGroups) putU16(m, g);
        }
        putU16(m, 11);
        putU16(m, 2);
        putU8(m, 1);
        putU8(m, 0);
        {
            putU16(m, 13);
            Prefix e(m, 2);
            Prefix list(m, 2);
            for (auto s : kSignatureSchemes) putU16(m, s);
        }
        putU16(m, 0xFF01);
        putU16(m, 1);
        putU8(m, 0);
        putU16(m, 18);
        putU16(m, 0);
        {
            putU16(m, 43);
            Prefix e(m, 2);
            Prefix list(m, 1);
            for (auto v : {V13, V12, V11, V10}) putU16(m, v);
        }
        if (!cookie.empty()) {
            putU16(m, 44);
            Prefix e(m, 2);
            Prefix c(m, 2);
            putBytes(m, cookie);
        }
        {
            putU16(m, 51);
            Prefix e(m, 2);
            Prefix list(m, 2);
            putU16(m, keyShare->group());
            Prefix k(m, 2);
            putBytes(m, keyShare->publicKey());
        }
    }
    return m;
}

void Engine::State::setTls13Keys(Protection& p, Bytes secret) {
    p.on = true;
    p.tls13 = true;
    p.version = V12;
    p.cipher = suite->cipher;
    p.key = expandLabel(suite->prf, secret, "key", {}, crypto::keySize(suite->cipher));
    p.iv = expandLabel(suite->prf, secret, "iv", {}, 12);
    p.seq = 0;
}

std::optional<Failure> Engine::State::handleRecord(std::uint8_t type, std::uint16_t recVersion, Bytes body,
                                                  Buffer& send) {
    Buffer plainStore;
    if (in.on && !(in.tls13 && type == kChangeCipherSpec)) {
        if (in.tls13 && type != kApplicationData) return localError(UnexpectedMessage);
        auto plain = in.open(type, recVersion, body);
        if (!plain) return localError(BadRecordMac);
        plainStore = std::move(*plain);
        body = plainStore;
        if (body.size() > 16384) return Failure{RecordOverflow, "local error: " + alertText(RecordOverflow)};
    }
    switch (type) {
        case kAlert: {
            if (body.size() != 2) return localError(UnexpectedMessage);
            std::uint8_t level = body[0], code = body[1];
            if (code == CloseNotify) return Failure{255, "EOF"};
            if (version == V13 || level == 2) return Failure{255, "remote error: " + alertText(code)};
            return std::nullopt;  // warnings below TLS 1.3 are ignored
        }
        case kChangeCipherSpec: {
            if (body.size() != 1 || body[0] != 1) return localError(UnexpectedMessage);
            // Middlebox compatibility (RFC 8446 appendix D.4): ignored.
            if (version == V13 || (helloRetried && wait == Wait::ServerHello)) return std::nullopt;
            if (wait != Wait::ChangeCipherSpec12 || !hsbuf.empty()) return Failure{UnexpectedMessage, kUnexpectedMessage};
            in = keys12(true);
            wait = Wait::Finished12;
            return std::nullopt;
        }
        case kHandshake: {
            if (body.empty()) return localError(UnexpectedMessage);
            putBytes(hsbuf, body);
            std::size_t used = 0;
            while (hsbuf.size() - used >= 4) {
                std::uint32_t len = (std::uint32_t{hsbuf[used + 1]} << 16) | (hsbuf[used + 2] << 8) | hsbuf[used + 3];
                if (len > kMaxHandshake) {
                    return Failure{InternalError, fmt::format("tls: handshake message of length {} bytes exceeds "
                                                              "maximum of {} bytes",
                                                              len, kMaxHandshake)};
                }
                if (hsbuf.size() - used < 4 + len) break;
                // A view, not a copy: ignored messages cost nothing to pass over,
                // and no handler touches hsbuf.
                const Bytes whole = Bytes(hsbuf).subspan(used, 4 + len);
                used += 4 + len;
                // In TLS 1.3 the keys change after ServerHello and after the
                // server's Finished, so each must end its record (RFC 8446
                // section 5.1). Below 1.3 keys change only at change_cipher_spec
                // and messages may be packed and split freely.
                const bool endsRecord = used == hsbuf.size();
                const Wait before = wait;
                if (before == Wait::Finished && !endsRecord) return localError(UnexpectedMessage);
                if (auto f = handleMessage(whole[0], whole.subspan(4), whole, send)) return f;
                if (wait == Wait::Done) break;
                if (before == Wait::ServerHello && (version == V13 || helloRetried) && !endsRecord)
                    return localError(UnexpectedMessage);
            }
            hsbuf.erase(hsbuf.begin(), hsbuf.begin() + used);
            return std::nullopt;
        }
        default:
            return Failure{UnexpectedMessage, kUnexpectedMessage};
    }
}

std::optional<Failure> Engine::State::handleMessage(std::uint8_t msgType, Bytes msg, Bytes whole, Buffer& send) {
    auto unexpected = [] { return Failure{UnexpectedMessage, kUnexpectedMessage}; };
    // Renegotiation requests before the handshake ends are not answered.
    if (msgType == kHelloRequest && version != V13 && wait != Wait::ServerHello) return std::nullopt;
    switch (wait) {
        case Wait::ServerHello:
            if (msgType != kServerHello) return unexpected();
            return serverHello(msg, whole, send);
        case Wait::EncryptedExtensions:
            if (msgType != kEncryptedExtensions) return unexpected();
            putBytes(transcript, whole);
            wait = Wait::CertificateOrRequest;
            return std::nullopt;
        case Wait::CertificateOrRequest:
            if (msgType == kCertificateRequest) {
                Reader r(msg), ctx;
                if (!r.readU8Prefixed(ctx)) return localError(DecodeError);
                certRequested = true;
                certRequestContext.assign(ctx.rest().begin(), ctx.rest().end());
                putBytes(transcript, whole);
                wait = Wait::Certificate;
                return std::nullopt;
            }
            [[fallthrough]];
        case Wait::Certificate:
            if (msgType != kCertificate) return unexpected();
            if (auto f = certificate(msg)) return f;
            putBytes(transcript, whole);
            wait = Wait::CertificateVerify;
            return std::nullopt;
        case Wait::CertificateVerify:
            if (msgType != kCertificateVerify) return unexpected();
            if (auto f = certificateVerify(msg)) return f;
            putBytes(transcript, whole);
            wait = Wait::Finished;
            return std::nullopt;
        case Wait::Finished:
            if (msgType != kFinished) return unexpected();
            return finished13(msg, whole, send);
        case Wait::Certificate12:
            if (msgType != kCertificate) return unexpected();
            if (auto f = certificate(msg)) return f;
            putBytes(transcript, whole);
            wait = Wait::CertificateStatus12;
            return std::nullopt;
        case Wait::CertificateStatus12:
            // Stapled OCSP may come once, directly after Certificate
            // (RFC 6066 section 8); it is hashed and not used.
            wait = Wait::ServerKeyExchange12;
            if (msgType == kCertificateStatus) {
                putBytes(transcript, whole);
                return std::nullopt;
            }
            [[fallthrough]];
        case Wait::ServerKeyExchange12:
            if (msgType == kServerKeyExchange && suite->kx != Kx::RSA && serverGroup == 0 && !certRequested) {
                if (auto f = serverKeyExchange(msg)) return f;
                putBytes(transcript, whole);
                return std::nullopt;
            }
            if (msgType == kCertificateRequest && !certRequested) {
                certRequested = true;
                putBytes(transcript, whole);
                return std::nullopt;
            }
            if (msgType == kServerHelloDone) {
                if (!msg.empty()) return localError(DecodeError);
                if (suite->kx != Kx::RSA && serverGroup == 0) return unexpected();
                putBytes(transcript, whole);
                return serverHelloDone(send);
            }
            return unexpected();
        case Wait::Finished12:
            if (msgType != kFinished) return unexpected();
            return finished12(msg);
        default:
            // No session_ticket extension is offered, so a NewSessionTicket
            // is as unexpected here as any other message.
            return unexpected();
    }
}

std::optional<Failure> Engine::State::serverHello(Bytes body, Bytes whole, Buffer& send) {
    Reader r(body), sid, exts;
    std::uint16_t legacy = 0, suiteId = 0;
    std::uint8_t compression = 0;
    Bytes random;
    if (!r.readU16(legacy) || !r.readBytes(32, random) || !r.readU8Prefixed(sid) || !r.readU16(suiteId) ||
        !r.readU8(compression)) {
        return localError(DecodeError);
    }
    if (!r.empty() && (!r.readU16Prefixed(exts) || !r.empty())) return localError(DecodeError);
    std::uint16_t selected = 0;
    Bytes shareKey;
    std::uint16_t shareGroup = 0;
    bool renegotiationOk = true;
    {
        Reader e = exts;
        while (!e.empty()) {
            std::uint16_t type = 0;
            Reader data;
            if (!e.readU16(type) || !e.readU16Prefixed(data)) return localError(DecodeError);
            switch (type) {
                case 43:
                    if (!data.readU16(selected) || !data.empty()) return localError(DecodeError);
                    break;
                case 51:
                    if (!data.readU16(shareGroup)) return localError(DecodeError);
                    if (!data.empty()) {
                        Reader k;
                        if (!data.readU16Prefixed(k) || !data.empty()) return localError(DecodeError);
                        shareKey = k.rest();
                    }
                    break;
                case 0xFF01: {
                    Reader rc;
                    renegotiationOk = data.readU8Prefixed(rc) && rc.empty() && data.empty();
                    break;
                }
                default:
                    break;
            }
        }
    }
    std::uint16_t v = selected ? selected : legacy;
    if (v < V10 || v > V13) {
        return Failure{ProtocolVersion, fmt::format("tls: server selected unsupported protocol version {:x}", v)};
    }
    if (std::memcmp(random.data(), kHelloRetryRandom, 32) == 0) {
        if (v != V13 || helloRetried) return Failure{UnexpectedMessage, kUnexpectedMessage};
        suite = findSuite(suiteId);
        if (!suite || suite->kx != Kx::TLS13) return Failure{IllegalParameter, "tls: server chose an unconfigured cipher suite"};
        return helloRetry(exts, whole, send);
    }
    if (helloRetried && v != V13) return Failure{IllegalParameter, "tls: server selected an invalid version after a HelloRetryRequest"};
    if (v != V13) {
        if (std::memcmp(random.data() + 24, kDowngrade12, 8) == 0 ||
            std::memcmp(random.data() + 24, kDowngrade11, 8) == 0) {
            return Failure{IllegalParameter,
                           "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"};
        }
    }
    if (compression != 0) return Failure{IllegalParameter, "tls: server selected unsupported compression format"};
    const Suite* s = findSuite(suiteId);
    bool fits = s && (v == V13 ? s->kx == Kx::TLS13 : s->kx != Kx::TLS13 && (!s->tls12only || v == V12));
    if (!fits) return Failure{IllegalParameter, "tls: server chose an unconfigured cipher suite"};
    if (helloRetried && suite != s) return Failure{IllegalParameter, "tls: server changed cipher suite after a HelloRetryRequest"};
    suite = s;
    version = v;
    std::copy(random.begin(), random.end(), serverRandom.begin());
    out.version = std::min(v, V12);
    if (v == V13) {
        if (sid.rest().size() != 32 || !std::equal(sessionId.begin(), sessionId.end(), sid.rest().begin()))
            return Failure{IllegalParameter, "tls: server echoed an invalid session_id"};
        if (shareGroup != keyShare->group() || shareKey.empty())
            return Failure{IllegalParameter, "tls: server selected unsupported group"};
        auto shared = keyShare->derive(shareKey);
        if (!shared) return Failure{IllegalParameter, shared.error().message};
        putBytes(transcript, whole);
        Hash h = suite->prf;
        std::size_t hl = crypto::hashSize(h);
        Buffer zeros(hl, 0);
        Buffer early = hkdfExtract(h, {}, zeros);
        Buffer derived = expandLabel(h, early, "derived", crypto::digest(h, {}), hl);
        handshakeSecret = hkdfExtract(h, derived, *shared);
        Buffer th = hashTranscript();
        clientHsSecret = expandLabel(h, handshakeSecret, "c hs traffic", th, hl);
        serverHsSecret = expandLabel(h, handshakeSecret, "s hs traffic", th, hl);
        setTls13Keys(in, serverHsSecret);
        setTls13Keys(out, clientHsSecret);
        wait = Wait::EncryptedExtensions;
        return std::nullopt;
    }
    if (!renegotiationOk) return Failure{HandshakeFailure, "tls: initial handshake had non-empty renegotiation extension"};
    putBytes(transcript, whole);
    wait = Wait::Certificate12;
    return std::nullopt;
}

std::optional<Failure> Engine::State::helloRetry(Reader& exts, Bytes whole, Buffer& send) {
    std::uint16_t group = 0;
    Buffer newCookie;
    Reader e = exts;
    while (!e.empty()) {
        std::uint16_t type = 0;
        Reader data;
        if (!e.readU16(type) || !e.readU16Prefixed(data)) return localError(DecodeError);
        if (type == 51 && (!data.readU16(group) || !data.empty())) return localError(DecodeError);
        if (type == 44) {
            Reader c;
            if (!data.readU16Prefixed(c) || c.empty()) return localError(DecodeError);
            newCookie.assign(c.rest().begin(), c.rest().end());
        }
    }
    if (group == 0 && newCookie.empty()) return Failure{IllegalParameter, "tls: server sent an unnecessary HelloRetryRequest message"};
    if (group != 0) {
        if (group == keyShare->group() || std::find(std::begin(kGroups), std::end(kGroups), group) == std::end(kGroups))
            return Failure{IllegalParameter, "tls: server selected unsupported group"};
        auto ks = crypto::KeyShare::generate(group);
        if (!ks) return Failure{InternalError, ks.error().message};
        keyShare = std::move(*ks);
    }
    cookie = std::move(newCookie);
    helloRetried = true;
    // RFC 8446 section 4.4.1: the first ClientHello becomes message_hash.
    Buffer first = crypto::digest(suite->prf, transcript);
    transcript.clear();
    putU8(transcript, kMessageHash);
    putU24(transcript, static_cast<std::uint32_t>(first.size()));
    putBytes(transcript, first);
    putBytes(transcript, whole);
    Buffer hello = clientHello();
    putBytes(transcript, hello);
    out.version = V12;
    const std::uint8_t one = 1;
    putBytes(send, out.seal(kChangeCipherSpec, Bytes(&one, 1)));
    ccsSent = true;
    putBytes(send, out.seal(kHandshake, hello));
    return std::nullopt;
}

std::optional<Failure> Engine::State::checkChain(std::vector<Bytes> ders) {
    std::vector<x509::Certificate> parsed;
    parsed.reserve(ders.size());
    for (auto der : ders) {
        auto c = x509::parseCertificate(der);
        if (!c) return Failure{BadCertificate, "tls: failed to parse certificate from server: " + c.error().message};
        parsed.push_back(std::move(*c));
    }
    switch (parsed.front().publicKeyAlgorithm) {
        case x509::PublicKeyAlgorithm::RSA:
        case x509::PublicKeyAlgorithm::ECDSA:
        case x509::PublicKeyAlgorithm::Ed25519:
            break;
        default: {
            const char* kind = parsed.front().publicKeyAlgorithm == x509::PublicKeyAlgorithm::DSA ? "DSA" : "unknown";
            return Failure{UnsupportedCertificate,
                           std::string("tls: server's certificate contains an unsupported type of public key: ") + kind};
        }
    }
    chain = std::move(parsed);
    return std::nullopt;
}

std::optional<Failure> Engine::State::certificate(Bytes body) {
    Reader r(body), list;
    if (version == V13) {
        Reader ctx;
        if (!r.readU8Prefixed(ctx) || !ctx.empty()) return localError(DecodeError);
    }
    if (!r.readU24Prefixed(list) || !r.empty()) return localError(DecodeError);
    std::vector<Bytes> ders;
    while (!list.empty()) {
        Reader cert;
        if (!list.readU24Prefixed(cert) || cert.empty()) return localError(DecodeError);
        ders.push_back(cert.rest());
        if (version == V13) {
            Reader exts;
            if (!list.readU16Prefixed(exts)) return localError(DecodeError);
        }
    }
    if (ders.empty()) {
        if (version == V13) return Failure{DecodeError, "tls: received empty certificates message"};
        return Failure{UnexpectedMessage, kUnexpectedMessage};
    }
    return checkChain(std::move(ders));
}

std::optional<Failure> Engine::State::certificateVerify(Bytes body) {
    Reader r(body), sig;
    std::uint16_t scheme = 0;
    if (!r.readU16(scheme) || !r.readU16Prefixed(sig) || !r.empty()) return localError(DecodeError);
    bool offered = std::find(std::begin(kSignatureSchemes), std::end(kSignatureSchemes), scheme) !=
                   std::end(kSignatureSchemes);
    bool legacy = (scheme & 0xFF) == 0x01 || ((scheme & 0xFF) == 0x03 && (scheme >> 8) == 0x02);
    if (!offered || legacy) return Failure{IllegalParameter, "tls: certificate used with invalid signature algorithm"};
    Buffer content(64, 0x20);
    putBytes(content, bytes::asBytes("TLS 1.3, server CertificateVerify"));
    putU8(content, 0);
    putBytes(content, hashTranscript());
    if (auto ok = crypto::verify(chain.front(), scheme, content, sig.rest()); !ok) {
        return Failure{DecryptError, "tls: invalid signature by the server certificate: " + ok.error().message};
    }
    return std::nullopt;
}

std::optional<Failure> Engine::State::finished13(Bytes body, Bytes whole, Buffer& send) {
    Hash h = suite->prf;
    std::size_t hl = crypto::hashSize(h);
    Buffer key = expandLabel(h, serverHsSecret, "finished", {}, hl);
    Buffer expect = crypto::hmac(h, key, hashTranscript());
    if (body.size() != expect.size() || !std::equal(expect.begin(), expect.end(), body.begin()))
        return Failure{DecryptError, "tls: invalid server finished hash"};
    putBytes(transcript, whole);
    Buffer derived = expandLabel(h, handshakeSecret, "derived", crypto::digest(h, {}), hl);
    masterSecret = hkdfExtract(h, derived, Buffer(hl, 0));
    Buffer th = hashTranscript();
    Buffer clientApp = expandLabel(h, masterSecret, "c ap traffic", th, hl);
    if (!ccsSent) {
        const std::uint8_t one = 1;
        Protection plain;
        plain.version = V12;
        putBytes(send, plain.seal(kChangeCipherSpec, Bytes(&one, 1)));
        ccsSent = true;
    }
    if (certRequested) {
        Buffer m{kCertificate};
        {
            Prefix b(m, 3);
            putU8(m, static_cast<std::uint8_t>(certRequestContext.size()));
            putBytes(m, certRequestContext);
            putU24(m, 0);
        }
        putBytes(transcript, m);
        putBytes(send, out.seal(kHandshake, m));
    }
    Buffer fkey = expandLabel(h, clientHsSecret, "finished", {}, hl);
    Buffer fin{kFinished};
    {
        Prefix b(fin, 3);
        putBytes(fin, crypto::hmac(h, fkey, hashTranscript()));
    }
    putBytes(transcript, fin);
    putBytes(send, out.seal(kHandshake, fin));
    setTls13Keys(out, clientApp);
    wait = Wait::Done;
    return std::nullopt;
}

std::optional<Failure> Engine::State::serverKeyExchange(Bytes body) {
    Reader r(body), point, sig;
    std::uint8_t curveType = 0;
    std::uint16_t group = 0;
    if (!r.readU8(curveType) || !r.readU16(group) || !r.readU8Prefixed(point)) return localError(DecodeError);
    std::size_t paramsLen = r.position();
    if (curveType != 3) return localError(UnexpectedMessage);
    if (std::find(std::begin(kGroups), std::end(kGroups), group) == std::end(kGroups))
        return Failure{IllegalParameter, "tls: server selected unsupported curve"};
    const auto& leaf = chain.front();
    bool rsaKey = leaf.publicKeyAlgorithm == x509::PublicKeyAlgorithm::RSA;
    if ((suite->kx == Kx::ECDHE_RSA) != rsaKey) return localError(UnsupportedCertificate);
    std::uint16_t scheme = 0;
    if (version >= V12) {
        if (!r.readU16(scheme)) return localError(DecodeError);
        if (std::find(std::begin(kSignatureSchemes), std::end(kSignatureSchemes), scheme) == std::end(kSignatureSchemes))
            return Failure{IllegalParameter, "tls: certificate used with invalid signature algorithm"};
    } else {
        if (leaf.publicKeyAlgorithm == x509::PublicKeyAlgorithm::Ed25519) return localError(UnsupportedCertificate);
        scheme = rsaKey ? crypto::kLegacyRsaMd5Sha1 : crypto::kLegacyEcdsaSha1;
    }
    if (!r.readU16Prefixed(sig) || !r.empty()) return localError(DecodeError);
    Buffer signedData(clientRandom.begin(), clientRandom.end());
    putBytes(signedData, serverRandom);
    putBytes(signedData, body.first(paramsLen));
    if (auto ok = crypto::verify(leaf, scheme, signedData, sig.rest()); !ok)
        return Failure{DecryptError, "tls: invalid signature by the server certificate: " + ok.error().message};
    serverGroup = group;
    serverKxPublic.assign(point.rest().begin(), point.rest().end());
    return std::nullopt;
}

std::optional<Failure> Engine::State::serverHelloDone(Buffer& send) {
    Buffer flight;
    auto message = [&](std::uint8_t type, Bytes content) {
        Buffer m{type};
        putU24(m, static_cast<std::uint32_t>(content.size()));
        putBytes(m, content);
        putBytes(transcript, m);
        putBytes(flight, m);
    };
    if (certRequested) message(kCertificate, Buffer{0, 0, 0});
    Buffer pre, cke;
    if (suite->kx == Kx::RSA) {
        if (chain.front().publicKeyAlgorithm != x509::PublicKeyAlgorithm::RSA) return localError(UnsupportedCertificate);
        pre.resize(48);
        crypto::randomBytes(pre);
        pre[0] = 3;
        pre[1] = 3;
        auto enc = crypto::rsaEncrypt(chain.front(), pre);
        if (!enc) return Failure{InternalError, enc.error().message};
        putU16(cke, static_cast<std::uint16_t>(enc->size()));
        putBytes(cke, *enc);
    } else {
        auto ks = crypto::KeyShare::generate(serverGroup);
        if (!ks) return Failure{InternalError, ks.error().message};
        auto shared = ks->derive(serverKxPublic);
        if (!shared) return Failure{IllegalParameter, shared.error().message};
        pre = std::move(*shared);
        putU8(cke, static_cast<std::uint8_t>(ks->publicKey().size()));
        putBytes(cke, ks->publicKey());
    }
    message(kClientKeyExchange, cke);
    Buffer seed(clientRandom.begin(), clientRandom.end());
    putBytes(seed, serverRandom);
    master12 = prf(version, suite->prf, pre, "master secret", seed, 48);
    Buffer verifyData = prf(version, suite->prf, master12, "client finished", finishedHash12(), 12);
    putBytes(send, out.seal(kHandshake, flight));
    const std::uint8_t one = 1;
    putBytes(send, out.seal(kChangeCipherSpec, Bytes(&one, 1)));
    out = keys12(false);
    Buffer fin{kFinished};
    putU24(fin, 12);
    putBytes(fin, verifyData);
    putBytes(transcript, fin);
    putBytes(send, out.seal(kHandshake, fin));
    wait = Wait::ChangeCipherSpec12;
    return std::nullopt;
}

std::optional<Failure> Engine::State::finished12(Bytes body) {
    Buffer expect = prf(version, suite->prf, master12, "server finished", finishedHash12(), 12);
    if (body.size() != 12 || !std::equal(expect.begin(), expect.end(), body.begin()))
        return Failure{HandshakeFailure, "tls: server's Finished message was incorrect"};
    wait = Wait::Done;
    return std::nullopt;
}

std::string alertText(std::uint8_t code) {
    static const std::pair<int, const char*> kTexts[] = {
        {0, "close notify"},
        {10, "unexpected message"},
        {20, "bad record MAC"},
        {21, "decryption failed"},
        {22, "record overflow"},
        {30, "decompression failure"},
        {40, "handshake failure"},
        {42, "bad certificate"},
        {43, "unsupported certificate"},
        {44, "revoked certificate"},
        {45, "expired certificate"},
        {46, "unknown certificate"},
        {47, "illegal parameter"},
        {48, "unknown certificate authority"},
        {49, "access denied"},
        {50, "error decoding message"},
        {51, "error decrypting message"},
        {60, "export restriction"},
        {70, "protocol version not supported"},
        {71, "insufficient security level"},
        {80, "internal error"},
        {86, "inappropriate fallback"},
        {90, "user canceled"},
        {100, "no renegotiation"},
        {109, "missing extension"},
        {110, "unsupported extension"},
        {111, "certificate unobtainable"},
        {112, "unrecognized name"},
        {113, "bad certificate status response"},
        {114, "bad certificate hash value"},
        {115, "unknown PSK identity"},
        {116, "certificate required"},
        {120, "no application protocol"},
    };
    for (auto& [c, t] : kTexts)
        if (c == code) return std::string("tls: ") + t;
    return fmt::format("tls: alert({})", code);
}

const std::vector<std::uint16_t>& offeredCipherSuites() {
    static const std::vector<std::uint16_t> suites = [] {
        std::vector<std::uint16_t> v;
        if (crypto::hasAesHardware()) {
            v = {0xC02F, 0xC030, 0xC02B, 0xC02C, 0xCCA8, 0xCCA9};
        } else {
            v = {0xCCA8, 0xCCA9, 0xC02F, 0xC030, 0xC02B, 0xC02C};
        }
        for (std::uint16_t id : {0xC013, 0xC009, 0xC014, 0xC00A, 0x009C, 0x009D, 0x002F, 0x0035, 0xC012, 0x000A})
            v.push_back(id);
        if (crypto::hasAesHardware()) {
            v.insert(v.end(), {0x1301, 0x1303, 0x1302});
        } else {
            v.insert(v.end(), {0x1303, 0x1301, 0x1302});
        }
        return v;
    }();
    return suites;
}

Engine::Engine(const Config& cfg, std::string serverName) : s_(std::make_unique<State>()) {
    s_->cfg = cfg;
    s_->serverName = std::move(serverName);
}
Engine::~Engine() = default;
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;

std::vector<std::uint8_t> Engine::start() {
    crypto::randomBytes(s_->clientRandom);
    crypto::randomBytes(s_->sessionId);
    auto ks = crypto::KeyShare::generate(0x001D);
    if (!ks) std::abort();  // X25519 is always present in libcrypto 3
    s_->keyShare = std::move(*ks);
    Buffer hello = s_->clientHello();
    s_->transcript = hello;
    return s_->out.seal(kHandshake, hello);
}

Step Engine::feed(bytes::Bytes received) {
    Step step;
    State& s = *s_;
    if (s.wait == Wait::Done || s.wait == Wait::Failed) return step;
    putBytes(s.inbuf, received);
    std::size_t used = 0;
    std::optional<Failure> failure;
    while (!failure && s.wait != Wait::Done) {
        Bytes avail = Bytes(s.inbuf).subspan(used);
        if (!s.sawFirstRecord && !avail.empty() && avail[0] != kHandshake && avail[0] != kAlert) {
            failure = Failure{255, "tls: first record does not look like a TLS handshake"};
            break;
        }
        if (avail.size() < 5) break;
        std::uint8_t type = avail[0];
        std::uint16_t recVersion = static_cast<std::uint16_t>(avail[1] << 8 | avail[2]);
        std::size_t len = static_cast<std::size_t>(avail[3] << 8 | avail[4]);
        if (!s.sawFirstRecord && recVersion >= 0x1000) {
            failure = Failure{255, "tls: first record does not look like a TLS handshake"};
            break;
        }
        if (len > kMaxCiphertext) {
            failure = Failure{RecordOverflow, fmt::format("tls: oversized record received with length {}", len)};
            break;
        }
        if (s.version != 0 && s.version != V13 && recVersion != s.version) {
            failure = Failure{ProtocolVersion, fmt::format("tls: received record with version {:x} when expecting "
                                                           "version {:x}",
                                                           recVersion, s.version)};
            break;
        }
        if (avail.size() < 5 + len) break;
        s.sawFirstRecord = true;
        failure = s.handleRecord(type, recVersion, avail.subspan(5, len), step.send);
        used += 5 + len;
    }
    s.inbuf.erase(s.inbuf.begin(), s.inbuf.begin() + static_cast<std::ptrdiff_t>(std::min(used, s.inbuf.size())));
    if (failure) {
        if (failure->alert != 255) {
            std::uint8_t alert[2] = {2, failure->alert};
            putBytes(step.send, s.out.seal(kAlert, alert));
        }
        s.wait = Wait::Failed;
        step.status = Status::Failed;
        step.error = Error{std::move(failure->text)};
        return step;
    }
    if (s.wait == Wait::Done) {
        s.inbuf.clear();
        step.status = Status::Done;
    }
    return step;
}

Step Engine::endOfStream() {
    Step step;
    step.status = Status::Failed;
    step.error = Error{s_->inbuf.empty() ? "EOF" : "unexpected EOF"};
    s_->wait = Wait::Failed;
    return step;
}

const std::vector<x509::Certificate>& Engine::chain() const { return s_->chain; }

std::vector<std::uint8_t> Engine::closeNotify() {
    const std::uint8_t alert[2] = {1, CloseNotify};
    return s_->out.seal(kAlert, alert);
}

std::uint16_t Engine::version() const { return s_->version; }
std::uint16_t Engine::cipherSuite() const { return s_->suite ? s_->suite->id : 0; }

}  // namespace platform::tls
