/*
 * Reads DER elements from a bytes Reader and decodes the universal types. Each reader works on a
 * copy of the Reader and assigns it back only after the header, the content and any decoding
 * succeed, so a failure leaves the caller's position unchanged. readTag and readLength enforce the
 * shortest forms, readElement splits an element into tag, content and whole encoding, and the
 * typed readers pass content to a parse function through readUniversal. Object identifiers keep
 * their content octets, checked once by parseObjectIdentifier, and eachArc decodes them on demand
 * for counting, prefix tests and text.
 */
#include "platform/der/der.h"

#include <algorithm>
#include <bit>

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
    // The top two bits give the class, bit 0x20 the constructed flag and the low five bits the
    // number; 0x1f there means the number follows in base-128 octets.
    Tag t{static_cast<TagClass>(b >> 6), (b & 0x20) != 0, static_cast<std::uint32_t>(b & 0x1f)};
    if (t.number != 0x1f) return t;
    std::uint32_t n = 0;
    for (int i = 0;; ++i) {
        if (!r.readU8(b)) return syntaxError("data truncated");
        // A leading 0x80 octet would add a zero group, which is the non-minimal form.
        if (i == 0 && b == 0x80) return syntaxError("non-minimal tag");
        // Checked before shifting: once n exceeds 2^25 - 1, seven more bits would overflow 32
        // bits.
        if (n > (0xffffffffu >> 7)) return structureError("tag number too large");
        n = (n << 7) | (b & 0x7f);
        if (!(b & 0x80)) break;
    }
    // Numbers below 31 must use the single-octet form.
    if (n < 0x1f) return syntaxError("non-minimal tag");
    t.number = n;
    return t;
}

// Length octets (X.690 §10.1): definite form, as few octets as possible.
Result<std::size_t> readLength(Reader& r) {
    std::uint8_t b;
    if (!r.readU8(b)) return syntaxError("data truncated");
    // Short form: the octet is the length itself.
    if (b < 0x80) return b;
    if (b == 0x80) return syntaxError("indefinite length found (not DER)");
    std::size_t n = b & 0x7f;
    // At most four length octets, so a length stays below 2^32.
    if (n > 4) return structureError("length too large");
    std::size_t len = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!r.readU8(b)) return syntaxError("data truncated");
        if (i == 0 && b == 0) return syntaxError("superfluous leading zeros in length");
        len = (len << 8) | b;
    }
    // The long form is allowed only for lengths the short form cannot express; e.g. 81 05 is
    // rejected, while 81 80 gives 128.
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
    // The header length is how far the copy moved; it is used to cut the whole encoding from r's
    // unread bytes.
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
    // A tag that cannot be read, including on an empty reader, also counts as absent, and r is not
    // moved.
    if (!t || *t != expected) return std::optional<Element>{};
    TRY_ASSIGN(e, readElement(r, expected));
    return std::optional<Element>(e);
}

Result<Reader> readConstructed(Reader& r, Tag expected) {
    TRY_ASSIGN(e, readElement(r, expected));
    // r has moved past the whole element; the returned reader covers only its content.
    return Reader(e.content);
}

Result<void> expectEnd(const Reader& r) {
    if (!r.empty()) return syntaxError(trailingDataReason);
    return {};
}

bool BitString::at(std::size_t i) const {
    if (i >= bitLength) return false;
    // Bits count from the most significant bit of each byte: i = 10 shifts byte 1 right by 5,
    // testing mask 0x20.
    return (bytes[i / 8] >> (7 - i % 8)) & 1;
}

std::vector<std::uint8_t> BitString::rightAligned() const {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    // shift is the count of fill bits, 8 when the length is a whole number of bytes.
    std::size_t shift = 8 - bitLength % 8;
    if (out.empty() || shift == 8) return out;
    std::uint8_t prev = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint8_t cur = bytes[i];
        // Each output byte joins the low bits of the previous input byte with the high bits of the
        // current one; e.g. ab c0 with bitLength 10 (shift 6) becomes 02 af.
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
    // A leading 00 is needed only before a byte with its top bit set, and a leading ff only before
    // one with it clear; otherwise the first byte is redundant.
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
    // Starting from all ones sign-extends a negative value; e.g. ff 7f becomes ...ff7f, which is
    // -129. With eight bytes the starting bits are all shifted out.
    std::uint64_t v = (c[0] & 0x80) ? ~std::uint64_t{0} : 0;
    for (auto b : c) v = (v << 8) | b;
    return static_cast<std::int64_t>(v);
}

Result<BitString> parseBitString(Bytes c) {
    if (c.empty()) return syntaxError("zero length BIT STRING");
    std::uint8_t unused = c[0];
    // A lone unused-bits octet is an empty string and must declare zero unused bits.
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

namespace {

// The base-128 groups of hi * 2^64 + lo, appended to out.
void appendBase128(std::string& out, std::uint64_t lo, unsigned hi) {
    // A nonzero hi makes a 65-bit value; lo of 0 still takes one group.
    const int bits = hi ? 65 : std::max(1, static_cast<int>(std::bit_width(lo)));
    // Starts at the highest multiple of 7 below the bit count; e.g. 200 has 8 bits, giving groups
    // 0x81 then 0x48.
    for (int shift = (bits - 1) / 7 * 7; shift >= 0; shift -= 7) {
        std::uint64_t group = lo >> shift;
        // Only the top group, at shift 63, holds bits above 64, and hi lands in its bit 1.
        if (hi && shift > 57) group |= std::uint64_t{hi} << (64 - shift);
        out.push_back(static_cast<char>((group & 0x7f) | (shift ? 0x80 : 0)));
    }
}

// The magnitude, big-endian without leading zero bytes, of a subidentifier
// beyond 64 bits given its base-128 groups, less `minus` (not above its
// value). Linear in the groups.
std::vector<std::uint8_t> largeArc(std::string_view groups, std::uint8_t minus) {
    std::vector<std::uint8_t> m((groups.size() * 7 + 7) / 8);
    std::size_t out = m.size();
    unsigned acc = 0, bits = 0;
    for (std::size_t i = groups.size(); i-- > 0;) {
        // Groups are taken from the last, least significant one, so m fills from its end.
        acc |= (static_cast<unsigned>(static_cast<std::uint8_t>(groups[i])) & 0x7f) << bits;
        bits += 7;
        if (bits >= 8) {
            m[--out] = static_cast<std::uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
    // Leftover bits form the top byte when 7 * groups is not a multiple of 8.
    if (out > 0) m[--out] = static_cast<std::uint8_t>(acc);
    unsigned borrow = minus;
    // Subtracts `minus` with borrow from the lowest byte, stopping once no borrow is left.
    for (std::size_t i = m.size(); borrow && i-- > 0;) {
        const unsigned d = m[i];
        m[i] = static_cast<std::uint8_t>(d - borrow);
        borrow = d < borrow ? 1 : 0;
    }
    // Leading zero bits and the subtraction can leave zero top bytes, so they are stripped to keep
    // the magnitude minimal.
    m.erase(m.begin(), std::find_if(m.begin(), m.end(), [](std::uint8_t d) { return d != 0; }));
    return m;
}

// Calls visit(value, magnitude) for each arc of well-formed content octets,
// in order, while it returns true: an arc that fits 64 bits comes as its
// value and no magnitude, a larger one as its magnitude (big-endian, no
// leading zero byte).
template <class F>
void eachArc(std::string_view c, F visit) {
    std::size_t i = 0;
    while (i < c.size()) {
        const std::size_t start = i;
        std::uint64_t v = 0;  // the low 64 bits
        std::uint8_t b;
        do {
            // There is no bound check here; each subidentifier must end with a byte whose top bit
            // is clear, which parseObjectIdentifier guarantees.
            b = static_cast<std::uint8_t>(c[i++]);
            // Bits above 64 are shifted out, so v is exact only on the short path below.
            v = (v << 7) | (b & 0x7f);
        } while (b & 0x80);
        const std::size_t groups = i - start;
        const bool first = start == 0;
        // Nine groups make 63 bits; ten fit 64 when the leading one is 1.
        if (groups < 10 || (groups == 10 && static_cast<std::uint8_t>(c[start]) == 0x81)) [[likely]] {
            if (first) {
                // X.690 §8.19.4: the first subidentifier packs the first two arcs.
                const std::uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
                if (!visit(a, Bytes{}) || !visit(v - 40 * a, Bytes{})) return;
            } else if (!visit(v, Bytes{})) {
                return;
            }
            continue;
        }
        // Beyond 64 bits; as the first subidentifier it is under 2 and 80
        // more than the second arc, which may then fit 64 bits after all.
        if (first && !visit(2, Bytes{})) return;
        const auto m = largeArc(c.substr(start, groups), first ? 80 : 0);
        if (m.size() <= 8) {
            std::uint64_t small = 0;
            for (auto d : m) small = (small << 8) | d;
            if (!visit(small, Bytes{})) return;
        } else if (!visit(0, Bytes(m))) {
            return;
        }
    }
}

// The decimal text of one arc, appended to s.
void appendArc(std::string& s, std::uint64_t value, Bytes magnitude) {
    if (!magnitude.empty()) {
        s += BigInt::fromMagnitude(magnitude).decimal();
        return;
    }
    const fmt::format_int digits(value);
    s.append(digits.data(), digits.size());
}

}  // namespace

ObjectIdentifier::ObjectIdentifier(std::initializer_list<std::uint64_t> arcs) {
    if (arcs.size() == 0) return;
    auto it = arcs.begin();
    const std::uint64_t a0 = *it++;
    // A single arc is encoded with a second arc of 0.
    const std::uint64_t a1 = it == arcs.end() ? 0 : *it++;
    // The first subidentifier, 40 * a0 + a1, may pass 64 bits under 2.
    const std::uint64_t first = 40 * a0 + a1;
    // With a0 at most 2 the sum can wrap at most once, and a wrap leaves it below a1, which sets
    // hi to 1.
    appendBase128(content_, first, first < a1 ? 1 : 0);
    for (; it != arcs.end(); ++it) appendBase128(content_, *it, 0);
}

std::size_t ObjectIdentifier::size() const {
    if (content_.empty()) return 0;
    // One arc per subidentifier, two in the first.
    return 1 + static_cast<std::size_t>(std::count_if(content_.begin(), content_.end(), [](char b) {
               return !(static_cast<std::uint8_t>(b) & 0x80);
           }));
}

bool ObjectIdentifier::startsWith(std::initializer_list<std::uint64_t> prefix) const {
    auto want = prefix.begin();
    eachArc(content_, [&](std::uint64_t value, Bytes magnitude) {
        // Stops at the first mismatch or once the prefix is used up; an arc beyond 64 bits never
        // matches. An empty prefix gives true, and one longer than the arcs gives false.
        if (want == prefix.end() || !magnitude.empty() || value != *want) return false;
        ++want;
        return true;
    });
    return want == prefix.end();
}

std::string ObjectIdentifier::arcText(std::size_t i) const {
    std::string s;
    std::size_t n = 0;
    eachArc(content_, [&](std::uint64_t value, Bytes magnitude) {
        // For i at or past size() no arc matches and the text stays empty.
        if (n++ != i) return true;
        appendArc(s, value, magnitude);
        return false;
    });
    return s;
}

std::string ObjectIdentifier::dotted() const {
    std::string s;
    bool firstArc = true;
    eachArc(content_, [&](std::uint64_t value, Bytes magnitude) {
        if (!firstArc) s += '.';
        firstArc = false;
        appendArc(s, value, magnitude);
        return true;
    });
    return s;
}

Result<ObjectIdentifier> parseObjectIdentifier(Bytes c) {
    if (c.empty()) return syntaxError("zero length OBJECT IDENTIFIER");
    bool atStart = true;  // of a subidentifier
    for (std::uint8_t b : c) {
        // A subidentifier may not begin with 0x80, a leading zero group.
        if (atStart && b == 0x80) return syntaxError("invalid OBJECT IDENTIFIER");  // non-minimal subidentifier
        atStart = !(b & 0x80);
    }
    // The last byte must end a subidentifier, the rule that eachArc relies on.
    if (!atStart) return syntaxError("truncated base 128 integer");
    ObjectIdentifier oid;
    oid.content_.assign(reinterpret_cast<const char*>(c.data()), c.size());
    return oid;
}

namespace {

template <class F>
auto readUniversal(Reader& r, std::uint32_t number, F decode) -> decltype(decode(Bytes{})) {
    Reader work = r;
    TRY_ASSIGN(e, readElement(work, universalTag(number)));
    // r is committed only when decoding also succeeds, so a malformed element fails with r
    // unchanged.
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
    // Only primitive universal elements of the listed string kinds pass.
    if (e.tag.tagClass != TagClass::Universal || e.tag.constructed || !isCharacterStringTag(e.tag.number)) {
        return structureError("not a character string");
    }
    auto s = parseCharacterString(e.tag.number, e.content);
    if (s) r = work;
    return s;
}

Result<clock::Time> readTime(Reader& r) {
    auto t = peekTag(r);
    // An empty optional compares unequal to both tags, so an unreadable tag falls through to the
    // truncation error.
    if (t == universalTag(universal::UTCTime)) return readUniversal(r, universal::UTCTime, parseUTCTime);
    if (t == universalTag(universal::GeneralizedTime)) {
        return readUniversal(r, universal::GeneralizedTime, parseGeneralizedTime);
    }
    if (!t) return syntaxError("data truncated");
    return structureError("expected UTCTime or GeneralizedTime");
}

}  // namespace platform::der
