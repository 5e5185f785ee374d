#include "platform/der/der.h"

#include <algorithm>

#include <fmt/format.h>

namespace platform::der {

std::unexpected<Error> structureError(std::string_view reason) {
    std::string m(structureErrorPrefix);
    m += reason;
    return fail(std::move(m));
}

std::unexpected<Error> syntaxError(std::string_view reason) {
    std::string m(syntaxErrorPrefix);
    m += reason;
    return fail(std::move(m));
}

namespace {

// Identifier octets (X.690 §8.1.2); the high-tag-number form must be minimal.
Result<Tag> readTag(Reader& r) {
    std::uint8_t b;
    if (!r.readU8(b)) return syntaxError("data truncated");
    Tag t{static_cast<TagClass>(b >> 6), (b & 0x20) != 0, static_cast<std::uint32_t>(b & 0x1f)};
    if (t.number != 0x1f) return t;
    std::uint32_t n = 0;
    for (int i = 0;; ++i) {
        if (!r.readU8(b)) return syntaxError("data truncated");
        if (i == 0 && b == 0x80) return syntaxError("non-minimal tag");
        if (n > (0xffffffffu >> 7)) return structureError("tag number too large");
        n = (n << 7) | (b & 0x7f);
        if (!(b & 0x80)) break;
    }
    if (n < 0x1f) return syntaxError("non-minimal tag");
    t.number = n;
    return t;
}

// Length octets (X.690 §10.1): definite form, as few octets as possible.
Result<std::size_t> readLength(Reader& r) {
    std::uint8_t b;
    if (!r.readU8(b)) return syntaxError("data truncated");
    if (b < 0x80) return b;
    if (b == 0x80) return syntaxError("indefinite length found (not DER)");
    std::size_t n = b & 0x7f;
    if (n > 4) return structureError("length too large");
    std::size_t len = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!r.readU8(b)) return syntaxError("data truncated");
        if (i == 0 && b == 0) return syntaxError("superfluous leading zeros in length");
        len = (len << 8) | b;
    }
    if (len < 0x80) return syntaxError("non-minimal length");
    return len;
}

}  // namespace

std::optional<Tag> peekTag(const Reader& r) {
    Reader copy = r;
    auto t = readTag(copy);
    if (!t) return std::nullopt;
    return *t;
}

Result<Element> readElement(Reader& r) {
    Reader work = r;
    TRY_ASSIGN(tag, readTag(work));
    TRY_ASSIGN(len, readLength(work));
    std::size_t headerLen = work.position() - r.position();
    Bytes content;
    if (!work.readBytes(len, content)) return syntaxError("data truncated");
    Element e{tag, content, r.rest().first(headerLen + len)};
    r = work;
    return e;
}

Result<Element> readElement(Reader& r, Tag expected) {
    Reader work = r;
    auto e = readElement(work);
    if (!e) return e;
    if (e->tag != expected) {
        return structureError(fmt::format("tags don't match (expected class {} tag {} constructed {}, got class {} tag {} constructed {})",
                                          static_cast<int>(expected.tagClass), expected.number, expected.constructed,
                                          static_cast<int>(e->tag.tagClass), e->tag.number, e->tag.constructed));
    }
    r = work;
    return e;
}

Result<std::optional<Element>> readOptional(Reader& r, Tag expected) {
    auto t = peekTag(r);
    if (!t || *t != expected) return std::optional<Element>{};
    TRY_ASSIGN(e, readElement(r, expected));
    return std::optional<Element>(e);
}

Result<Reader> readConstructed(Reader& r, Tag expected) {
    TRY_ASSIGN(e, readElement(r, expected));
    return Reader(e.content);
}

Result<void> expectEnd(const Reader& r) {
    if (!r.empty()) return syntaxError(trailingDataReason);
    return {};
}

std::string ObjectIdentifier::dotted() const {
    std::string s;
    for (std::size_t i = 0; i < arcs.size(); ++i) {
        if (i) s += '.';
        fmt::format_to(std::back_inserter(s), "{}", arcs[i]);
    }
    return s;
}

bool ObjectIdentifier::operator==(std::initializer_list<std::uint64_t> a) const {
    return std::equal(arcs.begin(), arcs.end(), a.begin(), a.end());
}

bool BitString::at(std::size_t i) const {
    if (i >= bitLength) return false;
    return (bytes[i / 8] >> (7 - i % 8)) & 1;
}

std::vector<std::uint8_t> BitString::rightAligned() const {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    std::size_t shift = 8 - bitLength % 8;
    if (out.empty() || shift == 8) return out;
    std::uint8_t prev = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint8_t cur = bytes[i];
        out[i] = static_cast<std::uint8_t>((prev << (8 - shift)) | (cur >> shift));
        prev = cur;
    }
    return out;
}

Result<bool> parseBoolean(Bytes c) {
    // X.690 §11.1: TRUE is all ones in DER.
    if (c.size() != 1 || (c[0] != 0 && c[0] != 0xff)) return syntaxError("invalid boolean");
    return c[0] == 0xff;
}

namespace {

Result<void> checkInteger(Bytes c) {
    if (c.empty()) return syntaxError("empty integer");
    if (c.size() > 1 && ((c[0] == 0 && !(c[1] & 0x80)) || (c[0] == 0xff && (c[1] & 0x80)))) {
        return structureError("integer not minimally-encoded");
    }
    return {};
}

}  // namespace

Result<BigInt> parseInteger(Bytes c) {
    TRY(checkInteger(c));
    return BigInt::fromTwosComplement(c);
}

Result<std::int64_t> parseInt64(Bytes c) {
    TRY(checkInteger(c));
    if (c.size() > 8) return structureError("integer too large");
    std::uint64_t v = (c[0] & 0x80) ? ~std::uint64_t{0} : 0;
    for (auto b : c) v = (v << 8) | b;
    return static_cast<std::int64_t>(v);
}

Result<BitString> parseBitString(Bytes c) {
    if (c.empty()) return syntaxError("zero length BIT STRING");
    std::uint8_t unused = c[0];
    if (unused > 7 || (c.size() == 1 && unused > 0)) return syntaxError("invalid padding bits in BIT STRING");
    // X.690 §11.2.1: DER fill bits are zero.
    if (unused > 0 && (c.back() & ((1u << unused) - 1)) != 0) {
        return syntaxError("invalid padding bits in BIT STRING");
    }
    BitString b;
    b.bytes = c.subspan(1);
    b.bitLength = b.bytes.size() * 8 - unused;
    return b;
}

Result<ObjectIdentifier> parseObjectIdentifier(Bytes c) {
    if (c.empty()) return syntaxError("zero length OBJECT IDENTIFIER");
    ObjectIdentifier oid;
    oid.arcs.reserve(c.size() + 1);
    std::size_t i = 0;
    bool first = true;
    while (i < c.size()) {
        if (c[i] == 0x80) return syntaxError("invalid OBJECT IDENTIFIER");  // non-minimal subidentifier
        std::uint64_t v = 0;
        for (;;) {
            if (i >= c.size()) return syntaxError("truncated base 128 integer");
            if (v > (~std::uint64_t{0} >> 7)) return structureError("base 128 integer too large");
            std::uint8_t b = c[i++];
            v = (v << 7) | (b & 0x7f);
            if (!(b & 0x80)) break;
        }
        if (first) {
            // X.690 §8.19.4: the first subidentifier packs the first two arcs.
            std::uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
            oid.arcs.push_back(a);
            oid.arcs.push_back(v - 40 * a);
            first = false;
        } else {
            oid.arcs.push_back(v);
        }
    }
    return oid;
}

namespace {

template <class F>
auto readUniversal(Reader& r, std::uint32_t number, F decode) -> decltype(decode(Bytes{})) {
    Reader work = r;
    TRY_ASSIGN(e, readElement(work, universalTag(number)));
    auto v = decode(e.content);
    if (v) r = work;
    return v;
}

}  // namespace

Result<bool> readBoolean(Reader& r) { return readUniversal(r, universal::Boolean, parseBoolean); }
Result<BigInt> readInteger(Reader& r) { return readUniversal(r, universal::Integer, parseInteger); }
Result<std::int64_t> readInt64(Reader& r) { return readUniversal(r, universal::Integer, parseInt64); }
Result<BitString> readBitString(Reader& r) { return readUniversal(r, universal::BitString, parseBitString); }
Result<ObjectIdentifier> readObjectIdentifier(Reader& r) {
    return readUniversal(r, universal::ObjectIdentifier, parseObjectIdentifier);
}
Result<Bytes> readOctetString(Reader& r) {
    return readUniversal(r, universal::OctetString, [](Bytes c) -> Result<Bytes> { return c; });
}
Result<void> readNull(Reader& r) {
    return readUniversal(r, universal::Null, [](Bytes c) -> Result<void> {
        if (!c.empty()) return syntaxError("NULL with content");
        return {};
    });
}

Result<std::string> readCharacterString(Reader& r) {
    Reader work = r;
    TRY_ASSIGN(e, readElement(work));
    if (e.tag.tagClass != TagClass::Universal || e.tag.constructed || !isCharacterStringTag(e.tag.number)) {
        return structureError("not a character string");
    }
    auto s = parseCharacterString(e.tag.number, e.content);
    if (s) r = work;
    return s;
}

Result<clock::Time> readTime(Reader& r) {
    auto t = peekTag(r);
    if (t == universalTag(universal::UTCTime)) return readUniversal(r, universal::UTCTime, parseUTCTime);
    if (t == universalTag(universal::GeneralizedTime)) {
        return readUniversal(r, universal::GeneralizedTime, parseGeneralizedTime);
    }
    if (!t) return syntaxError("data truncated");
    return structureError("expected UTCTime or GeneralizedTime");
}

}  // namespace platform::der
