/*
 * Builds DER by hand for certificate tests: tlv frames content behind a one-byte tag and a
 * definite length, and the other helpers wrap it for sequences, sets, context tags, strings,
 * integers and object identifiers. CertParts keeps each certificate field as one whole element
 * with working defaults. A test replaces or clears fields and calls der(), which joins them into
 * the to-be-signed sequence and wraps that with the outer algorithm and the signature value.
 */
#pragma once
// Hand-built DER for certificates the openssl CLI will not make.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace derb {

using Buf = std::vector<std::uint8_t>;

// Takes pairs of hex digits, with blanks allowed only between pairs; a lone final digit is
// dropped.
inline Buf hex(std::string_view h) {
    Buf out;
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < h.size(); ++i) {
        if (h[i] == ' ') continue;
        out.push_back(static_cast<std::uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
        ++i;
    }
    return out;
}

inline Buf cat(std::initializer_list<Buf> parts) {
    Buf out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Buf tlv(std::uint8_t tag, const Buf& content) {
    Buf out{tag};
    std::size_t n = content.size();
    // Lengths up to 127 take one byte. Above that, 0x80 plus the count of big-endian length bytes
    // comes first, so 200 gives 81 c8 and 300 gives 82 01 2c.
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        Buf len;
        for (; n; n >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(n));
        out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

inline Buf seq(std::initializer_list<Buf> parts) { return tlv(0x30, cat(parts)); }
inline Buf set(std::initializer_list<Buf> parts) { return tlv(0x31, cat(parts)); }
// Context tag [n]: constructed (explicit, or implicit over a constructed type) or primitive.
inline Buf ctx(std::uint8_t n, const Buf& content, bool constructed = true) {
    // 0x80 is the context class and 0x20 the constructed bit, so constructed [3] is 0xa3 and
    // primitive [7] is 0x87; n must stay below 31 to fit in one tag byte.
    return tlv(static_cast<std::uint8_t>(0x80 | (constructed ? 0x20 : 0) | n), content);
}
inline Buf str(std::uint8_t tag, std::string_view s) { return tlv(tag, Buf(s.begin(), s.end())); }
inline Buf utf8(std::string_view s) { return str(0x0c, s); }
inline Buf printable(std::string_view s) { return str(0x13, s); }
inline Buf ia5(std::string_view s) { return str(0x16, s); }
inline Buf null() { return {0x05, 0x00}; }
inline Buf boolean(bool v) { return {0x01, 0x01, static_cast<std::uint8_t>(v ? 0xff : 0)}; }
inline Buf octets(const Buf& b) { return tlv(0x04, b); }
// The first content byte counts the unused low bits of the last byte.
inline Buf bits(const Buf& b, std::uint8_t unused = 0) { return tlv(0x03, cat({{unused}, b})); }
inline Buf integerContent(const Buf& content) { return tlv(0x02, content); }
// Writes all eight two's-complement bytes, then drops each leading 00 or ff that only repeats the
// sign of the next byte: 258 ends as 01 02, 128 keeps 00 80, and -1 ends as ff.
inline Buf integer(std::int64_t v) {
    Buf c;
    for (int i = 7; i >= 0; --i) c.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
    while (c.size() > 1 && ((c[0] == 0 && !(c[1] & 0x80)) || (c[0] == 0xff && (c[1] & 0x80)))) c.erase(c.begin());
    return integerContent(c);
}

// Expects at least two decimal arcs. The first two share one value, 40 times the first plus the
// second. Each value is written in base 128, high groups first, with 0x80 set on all but the last
// group, so 1.2.840 gives 2a 86 48.
inline Buf oid(std::string_view dotted) {
    std::vector<std::uint64_t> arcs;
    std::uint64_t v = 0;
    for (char c : dotted) {
        if (c == '.') {
            arcs.push_back(v);
            v = 0;
        } else {
            v = v * 10 + (c - '0');
        }
    }
    arcs.push_back(v);
    Buf content;
    auto base128 = [&](std::uint64_t x) {
        Buf b{static_cast<std::uint8_t>(x & 0x7f)};
        for (x >>= 7; x; x >>= 7) b.insert(b.begin(), static_cast<std::uint8_t>(0x80 | (x & 0x7f)));
        content.insert(content.end(), b.begin(), b.end());
    };
    base128(arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) base128(arcs[i]);
    return tlv(0x06, content);
}

inline Buf algorithm(std::string_view dotted) { return seq({oid(dotted)}); }
inline Buf algorithm(std::string_view dotted, const Buf& params) { return seq({oid(dotted), params}); }

inline Buf attribute(std::string_view type, const Buf& value) { return set({seq({oid(type), value})}); }

inline Buf extension(std::string_view id, const Buf& value, bool critical = false) {
    // The critical BOOLEAN is written only when true, because DER leaves out a DEFAULT FALSE
    // value.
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

    // Empty fields add no bytes, so clearing a field leaves it out. Extensions get the explicit
    // [3] SEQUENCE wrapper only when the list is non-empty, and afterExtensions lands inside the
    // TBS sequence after that wrapper.
    Buf tbs() const {
        Buf exts;
        for (const auto& e : extensions) exts.insert(exts.end(), e.begin(), e.end());
        Buf extField = extensions.empty() ? Buf{} : ctx(3, tlv(0x30, exts));
        return tlv(0x30, cat({version, serial, signature, issuer, validity, subject, publicKey, issuerUniqueId,
                              subjectUniqueId, extField, afterExtensions}));
    }
    Buf der() const { return seq({tbs(), outerAlgorithm, signatureValue}); }
};

}  // namespace derb
