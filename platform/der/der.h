#pragma once
// A strict DER reader (X.690 §10) over the bounded byte reader: definite,
// shortest-form lengths, exact consumption, and typed decoders for the
// universal types that certificates use.
//
// Reading functions take a bytes::Reader positioned at an element; on
// success they advance past it, on failure they leave the reader unchanged.
// Errors start with structureErrorPrefix (the bytes are not the expected
// structure: wrong tag, missing element) or syntaxErrorPrefix (an element's
// own encoding is wrong: bad length, bad content, bytes left over).
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/bytes/reader.h"
#include "platform/clock/time.h"
#include "platform/error.h"

namespace platform::der {

using bytes::Bytes;
using bytes::Reader;

inline constexpr std::string_view structureErrorPrefix = "asn1: structure error: ";
inline constexpr std::string_view syntaxErrorPrefix = "asn1: syntax error: ";
// The reason given for bytes after an element that should end its block.
inline constexpr std::string_view trailingDataReason = "trailing data";

std::unexpected<Error> structureError(std::string_view reason);
std::unexpected<Error> syntaxError(std::string_view reason);

enum class TagClass : std::uint8_t { Universal = 0, Application = 1, ContextSpecific = 2, Private = 3 };

struct Tag {
    TagClass tagClass = TagClass::Universal;
    bool constructed = false;
    std::uint32_t number = 0;

    bool operator==(const Tag&) const = default;
};

// Universal tag numbers (X.680 §8.4).
namespace universal {
inline constexpr std::uint32_t Boolean = 1, Integer = 2, BitString = 3, OctetString = 4, Null = 5,
                               ObjectIdentifier = 6, Enumerated = 10, UTF8String = 12, Sequence = 16,
                               Set = 17, NumericString = 18, PrintableString = 19, T61String = 20,
                               IA5String = 22, UTCTime = 23, GeneralizedTime = 24, VisibleString = 26,
                               GeneralString = 27, UniversalString = 28, BMPString = 30;
}  // namespace universal

constexpr Tag universalTag(std::uint32_t number, bool constructed = false) {
    return Tag{TagClass::Universal, constructed, number};
}
constexpr Tag contextTag(std::uint32_t number, bool constructed = false) {
    return Tag{TagClass::ContextSpecific, constructed, number};
}
inline constexpr Tag sequenceTag = universalTag(universal::Sequence, true);
inline constexpr Tag setTag = universalTag(universal::Set, true);

struct Element {
    Tag tag;
    Bytes content;   // the content octets
    Bytes encoding;  // identifier, length and content: the whole element
};

// The tag of the element at the reader's position, if one can be read.
std::optional<Tag> peekTag(const Reader& r);
// One element of any tag.
Result<Element> readElement(Reader& r);
// One element that must carry `expected`.
Result<Element> readElement(Reader& r, Tag expected);
// The next element when it carries `expected`; nullopt when the reader is
// empty or the next element has another tag.
Result<std::optional<Element>> readOptional(Reader& r, Tag expected);
// A constructed element with `expected` (a SEQUENCE by default), as a reader
// over its content.
Result<Reader> readConstructed(Reader& r, Tag expected = sequenceTag);
// Fails with the syntax error "trailing data" unless r is empty.
Result<void> expectEnd(const Reader& r);

// Signed arbitrary-precision integer, kept as sign and magnitude.
class BigInt {
public:
    BigInt() = default;  // zero
    // From DER INTEGER content (two's complement, big-endian).
    static BigInt fromTwosComplement(Bytes content);
    // From big-endian magnitude bytes; leading zero bytes are dropped.
    static BigInt fromMagnitude(Bytes magnitude, bool negative = false);
    static BigInt fromInt64(std::int64_t v);

    bool negative() const { return negative_; }
    bool isZero() const { return magnitude_.empty(); }
    // |value| big-endian, minimal: no leading zero byte; zero has no bytes.
    const std::vector<std::uint8_t>& magnitude() const { return magnitude_; }
    // Significant bits of |value|; 0 for zero.
    std::size_t bitLength() const;
    // Decimal digits, "-" in front when negative; "0" for zero.
    std::string decimal() const;
    // Lower-case hex digits of |value| without leading zeros or prefix, "-" in
    // front when negative; "0" for zero.
    std::string hex() const;
    std::optional<std::int64_t> toInt64() const;

    bool operator==(const BigInt&) const = default;

private:
    bool negative_ = false;
    std::vector<std::uint8_t> magnitude_;
};

// Object identifier (X.690 §8.19): arcs of any size (X.667's UUID arcs
// under 2.25 are 128 bits). It is held as its DER content octets: DER gives
// each list of arcs exactly one encoding, so comparing the octets compares
// the arcs, and the arcs are decoded only when shown. Nearly every
// identifier fits in a short string's own storage, without an allocation.
class ObjectIdentifier {
public:
    ObjectIdentifier() = default;  // no arcs
    // From arcs that X.690 can encode: at least two, the first 0, 1 or 2,
    // and the second below 40 unless the first is 2.
    ObjectIdentifier(std::initializer_list<std::uint64_t> arcs);

    std::size_t size() const;  // the number of arcs
    // Whether the first arcs are `prefix`, each one equal.
    bool startsWith(std::initializer_list<std::uint64_t> prefix) const;
    // Arc i (below size()) in decimal.
    std::string arcText(std::size_t i) const;
    // Arcs in decimal joined by "."; empty text for no arcs.
    std::string dotted() const;
    bool operator==(const ObjectIdentifier&) const = default;

private:
    friend Result<ObjectIdentifier> parseObjectIdentifier(Bytes content);

    std::string content_;  // the content octets, well-formed
};

struct BitString {
    Bytes bytes;                // content after the unused-bits octet
    std::size_t bitLength = 0;  // 8 * bytes.size() - unused bits

    // Bit i counted from the most significant bit of the first byte; bits
    // beyond the length are 0.
    bool at(std::size_t i) const;
    // The bits moved right so the fill bits stand at the start of the first
    // byte; unchanged when there is no fill.
    std::vector<std::uint8_t> rightAligned() const;
};

// Content decoders (the element's tag already checked).
Result<bool> parseBoolean(Bytes content);
Result<BigInt> parseInteger(Bytes content);
Result<std::int64_t> parseInt64(Bytes content);  // an INTEGER that must fit 64 bits
Result<BitString> parseBitString(Bytes content);
Result<ObjectIdentifier> parseObjectIdentifier(Bytes content);
// Character strings of the kinds UTF8String, NumericString, PrintableString,
// T61String, IA5String, GeneralString and BMPString, with their content
// rules, as UTF-8 text. Other tag numbers fail.
bool isCharacterStringTag(std::uint32_t universalNumber);
// X.680's PrintableString set: letters, digits, blank and ' ( ) + , - . / : = ?.
// The decoder takes * and & as well, which real certificates carry.
bool isPrintableStringChar(std::uint8_t c);
Result<std::string> parseCharacterString(std::uint32_t universalNumber, Bytes content);
// UTCTime and GeneralizedTime with the zone they state: "Z" gives a UTC
// time, "+hhmm"/"-hhmm" an offset time. A time without zone fails.
Result<clock::Time> parseUTCTime(Bytes content);
Result<clock::Time> parseGeneralizedTime(Bytes content);

// Element readers: read one element of the universal type and decode it.
Result<bool> readBoolean(Reader& r);
Result<BigInt> readInteger(Reader& r);
Result<std::int64_t> readInt64(Reader& r);
Result<BitString> readBitString(Reader& r);
Result<ObjectIdentifier> readObjectIdentifier(Reader& r);
Result<Bytes> readOctetString(Reader& r);
Result<void> readNull(Reader& r);
// One primitive universal character string of the kinds above.
Result<std::string> readCharacterString(Reader& r);
// UTCTime or GeneralizedTime.
Result<clock::Time> readTime(Reader& r);

}  // namespace platform::der
