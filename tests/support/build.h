#pragma once
// Test inputs built byte by byte. DER elements are values that nest the way
// the ASN.1 reads, each written whole with its minimal length; TLS messages
// and records go through bytes::Writer, whose blocks patch their lengths.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "platform/bytes/hex.h"
#include "platform/bytes/reader.h"
#include "platform/bytes/writer.h"

namespace build {

using Buf = std::vector<std::uint8_t>;
using platform::bytes::Writer;

// Pairs of hex digits; blanks between pairs are skipped.
inline Buf hex(std::string_view h) {
    Buf out;
    for (std::size_t i = 0; i + 1 < h.size(); ++i) {
        if (h[i] == ' ') continue;
        out.push_back(static_cast<std::uint8_t>(platform::bytes::hexDigit(h[i]) << 4 |
                                                platform::bytes::hexDigit(h[i + 1])));
        ++i;
    }
    return out;
}

inline void append(Buf& b, const Buf& v) { b.insert(b.end(), v.begin(), v.end()); }

inline Buf cat(std::initializer_list<Buf> parts) {
    Buf out;
    for (const auto& p : parts) append(out, p);
    return out;
}

// ---- DER

// The content's length is known here, so the header is written in its
// minimal form at once: short below 128, else 0x80|n and n big-endian bytes.
inline Buf tlv(std::uint8_t tag, const Buf& content) {
    Writer w;
    w.u8(tag);
    const std::size_t n = content.size();
    if (n < 0x80) {
        w.u8(static_cast<std::uint8_t>(n));
    } else {
        int width = 0;
        for (std::size_t v = n; v != 0; v >>= 8) ++width;
        w.u8(static_cast<std::uint8_t>(0x80 | width));
        for (int i = width - 1; i >= 0; --i) w.u8(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    w.bytes(content);
    return w.take();
}

inline Buf seq(std::initializer_list<Buf> parts) { return tlv(0x30, cat(parts)); }
inline Buf set(std::initializer_list<Buf> parts) { return tlv(0x31, cat(parts)); }
// Context tag [n]: constructed (explicit, or implicit over a constructed type) or primitive.
inline Buf ctx(std::uint8_t n, const Buf& content, bool constructed = true) {
    return tlv(static_cast<std::uint8_t>(0x80 | (constructed ? 0x20 : 0) | n), content);
}
inline Buf str(std::uint8_t tag, std::string_view s) { return tlv(tag, Buf(s.begin(), s.end())); }
inline Buf utf8(std::string_view s) { return str(0x0c, s); }
inline Buf printable(std::string_view s) { return str(0x13, s); }
inline Buf ia5(std::string_view s) { return str(0x16, s); }
inline Buf null() { return {0x05, 0x00}; }
inline Buf boolean(bool v) { return {0x01, 0x01, static_cast<std::uint8_t>(v ? 0xff : 0)}; }
inline Buf octets(const Buf& b) { return tlv(0x04, b); }
inline Buf bits(const Buf& b, std::uint8_t unused = 0) { return tlv(0x03, cat({{unused}, b})); }
// An INTEGER with the content bytes given, minimal or not.
inline Buf integerContent(const Buf& content) { return tlv(0x02, content); }
inline Buf integer(std::int64_t v) {
    Buf c;
    for (int i = 7; i >= 0; --i) c.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
    while (c.size() > 1 && ((c[0] == 0 && !(c[1] & 0x80)) || (c[0] == 0xff && (c[1] & 0x80)))) c.erase(c.begin());
    return integerContent(c);
}

// An OBJECT IDENTIFIER from its dotted form, "1.2.840.113549"; arcs may be
// of any size ("2.25.<a UUID in decimal>").
inline Buf oid(std::string_view dotted) {
    // Each arc as its base-128 digits, least significant first.
    using Digits = std::vector<std::uint8_t>;
    auto mulAdd = [](Digits& n, unsigned mul, unsigned add) {
        unsigned carry = add;
        for (auto& d : n) {
            const unsigned v = d * mul + carry;
            d = static_cast<std::uint8_t>(v & 0x7f);
            carry = v >> 7;
        }
        for (; carry; carry >>= 7) n.push_back(static_cast<std::uint8_t>(carry & 0x7f));
    };
    std::vector<Digits> arcs(1);
    for (char c : dotted) {
        if (c == '.') {
            arcs.emplace_back();
        } else {
            mulAdd(arcs.back(), 10, static_cast<unsigned>(c - '0'));
        }
    }
    // The first subidentifier is arc0 * 40 + arc1.
    const unsigned first = arcs[0].empty() ? 0 : arcs[0][0];
    if (arcs.size() < 2) arcs.emplace_back();
    mulAdd(arcs[1], 1, 40 * first);
    Buf content;
    for (std::size_t a = 1; a < arcs.size(); ++a) {
        const Digits& n = arcs[a];
        for (std::size_t i = n.size(); i-- > 1;) content.push_back(static_cast<std::uint8_t>(0x80 | n[i]));
        content.push_back(n.empty() ? 0 : n[0]);
    }
    return tlv(0x06, content);
}

inline Buf algorithm(std::string_view dotted) { return seq({oid(dotted)}); }
inline Buf algorithm(std::string_view dotted, const Buf& params) { return seq({oid(dotted), params}); }

inline Buf attribute(std::string_view type, const Buf& value) { return set({seq({oid(type), value})}); }

inline Buf extension(std::string_view id, const Buf& value, bool critical = false) {
    if (critical) return seq({oid(id), boolean(true), octets(value)});
    return seq({oid(id), octets(value)});
}

// The P-256 base point: a point that is on its curve.
inline const Buf p256Point = hex(
    "04 6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");

// A certificate from parts; each part is one whole DER element (or empty
// when absent).
struct CertParts {
    Buf version = ctx(0, integer(2));
    Buf serial = integer(258);
    Buf signature = algorithm("1.2.840.113549.1.1.11", null());
    Buf issuer = seq({attribute("2.5.4.6", printable("DE")), attribute("2.5.4.3", utf8("Test CA"))});
    Buf validity = seq({str(0x17, "210305090702Z"), str(0x17, "310305090702Z")});
    Buf subject = seq({attribute("2.5.4.3", utf8("leaf"))});
    Buf publicKey = seq({algorithm("1.2.840.10045.2.1", oid("1.2.840.10045.3.1.7")), bits(p256Point)});
    Buf issuerUniqueId, subjectUniqueId;
    std::vector<Buf> extensions;
    Buf afterExtensions;  // anything put behind the last field
    Buf outerAlgorithm = algorithm("1.2.840.113549.1.1.11", null());
    Buf signatureValue = bits(hex("00112233"));

    Buf tbs() const {
        Buf exts;
        for (const auto& e : extensions) append(exts, e);
        Buf extField = extensions.empty() ? Buf{} : ctx(3, tlv(0x30, exts));
        return tlv(0x30, cat({version, serial, signature, issuer, validity, subject, publicKey, issuerUniqueId,
                              subjectUniqueId, extField, afterExtensions}));
    }
    Buf der() const { return seq({tbs(), outerAlgorithm, signatureValue}); }
};

// ---- TLS

inline Buf handshake(std::uint8_t type, const Buf& body) {
    Writer w;
    w.u8(type);
    auto b = w.u24Block();
    w.bytes(body);
    b.close();
    return w.take();
}

// A Certificate message as TLS 1.0-1.2 carry it.
inline Buf certificate12(const std::vector<Buf>& ders) {
    Writer w;
    {
        auto list = w.u24Block();
        for (const auto& d : ders) {
            auto cert = w.u24Block();
            w.bytes(d);
        }
    }
    return handshake(11, w.take());
}

// A ServerHello as TLS 1.0-1.2 servers send it, without extensions; the
// random ends in randomTail (a downgrade marker, say).
inline Buf serverHello12(std::uint16_t version = 0x0303, std::uint16_t suite = 0xC02F, const Buf& randomTail = {}) {
    Buf random(32, 0x11);
    std::copy(randomTail.begin(), randomTail.end(), random.end() - static_cast<long>(randomTail.size()));
    Writer w;
    w.u16(version);
    w.bytes(random);
    w.u8(0);
    w.u16(suite);
    w.u8(0);
    return handshake(2, w.take());
}

inline Buf record(std::uint8_t type, const Buf& body, std::uint16_t version = 0x0303) {
    Writer w;
    w.u8(type);
    w.u16(version);
    auto b = w.u16Block();
    w.bytes(body);
    b.close();
    return w.take();
}

struct Record {
    std::uint8_t type;
    std::uint16_t version;
    Buf body;
};

// A run of records taken apart; a cut-off last one is left out.
inline std::vector<Record> records(std::span<const std::uint8_t> bytes) {
    std::vector<Record> out;
    platform::bytes::Reader r(bytes);
    while (!r.empty()) {
        Record rec{};
        platform::bytes::Reader body;
        if (!r.readU8(rec.type) || !r.readU16(rec.version) || !r.readU16Prefixed(body)) break;
        const auto b = body.rest();
        rec.body.assign(b.begin(), b.end());
        out.push_back(std::move(rec));
    }
    return out;
}

// The content types of a run of records.
inline std::vector<std::uint8_t> recordTypes(const Buf& bytes) {
    std::vector<std::uint8_t> types;
    for (const auto& r : records(bytes)) types.push_back(r.type);
    return types;
}

// The bodies of the records of one type, joined: the handshake messages of
// a flight however it was cut into records.
inline Buf recordBodies(const Buf& bytes, std::uint8_t type) {
    Buf out;
    for (const auto& r : records(bytes))
        if (r.type == type) append(out, r.body);
    return out;
}

}  // namespace build
