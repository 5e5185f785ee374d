/*
 * Tests the DER reader: element headers and tags read through Reader and readElement, then the
 * value parsers for INTEGER, OBJECT IDENTIFIER, BIT STRING, BOOLEAN, NULL, character strings and
 * times. Each test builds bytes with hex() or bytesOf(), parses them, and checks both the values
 * it accepts and the inputs it refuses, matching error messages by their syntax or structure
 * prefix. The read functions advance a Reader past what they consume, and several tests check that
 * a failed read leaves the Reader where it was. BigInt decimal text and object identifier arcs are
 * also compared with libcrypto's BIGNUM and ASN1_OBJECT conversions on large and random inputs.
 */
#include "platform/der/der.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>

#include "tests/support/build.h"

#include <random>
#include <string>
#include <vector>

using namespace platform::der;
using build::Buf;
using build::hex;

namespace {

// Copies the characters of a text literal into a Buf, for inputs such as UTF-8 or time strings
// that read better as text than as hex.
Buf bytesOf(std::string_view s) { return Buf(s.begin(), s.end()); }

}  // namespace

TEST(DerElement, ReadsHeaderFormsAndLeavesReaderOnFailure) {
    // Three elements in a row: a SEQUENCE with 3 content bytes (5 bytes with its header), then 9f
    // 1f 00, a context tag of number 31 in the high-tag form with length 0, then bf 81 00 00,
    // whose tag number is 0x81 0x00 in base 128, that is 1*128 + 0 = 128; 0xbf differs from 0x9f
    // by the constructed bit 0x20.
    Buf d = hex("30 03 02 01 05 9f 1f 00 bf 81 00 00");
    Reader r(d);
    auto seq = readElement(r, sequenceTag);
    ASSERT_TRUE(seq) << seq.error().message;
    EXPECT_EQ(seq->content.size(), 3u);
    // The encoding spans header and content, 2 + 3 = 5 bytes, while content holds only the 3.
    EXPECT_EQ(seq->encoding.size(), 5u);
    auto high = readElement(r);
    ASSERT_TRUE(high) << high.error().message;
    EXPECT_EQ(high->tag, contextTag(31));
    auto high2 = readElement(r);
    ASSERT_TRUE(high2) << high2.error().message;
    EXPECT_EQ(high2->tag, contextTag(128, true));
    // All three elements together cover the 12 bytes, so nothing is left.
    EXPECT_TRUE(r.empty());

    Buf d2 = hex("02 01 05");
    Reader r2(d2);
    // An INTEGER where a SEQUENCE is required is a structure error, not a syntax error, and since
    // the size stays 3 nothing was consumed.
    auto wrong = readElement(r2, sequenceTag);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().message.starts_with(structureErrorPrefix)) << wrong.error().message;
    EXPECT_EQ(r2.size(), 3u);
}

TEST(DerElement, RefusesNonDerHeaders) {
    struct Case {
        const char* bytes;
        std::string_view prefix;
    } cases[] = {
        {"30 80 00 00", syntaxErrorPrefix},        // indefinite length
        {"04 81 05 0102030405", syntaxErrorPrefix},  // long form for a short length
        {"04 82 00 81", syntaxErrorPrefix},         // leading zero length octet
        {"04 05 0102", syntaxErrorPrefix},          // content runs past the end
        {"04", syntaxErrorPrefix},                  // no length
        {"", syntaxErrorPrefix},                    // nothing at all
        {"9f 80 1f 00", syntaxErrorPrefix},         // high tag with leading 0x80
        {"9f 1e 00", syntaxErrorPrefix},            // high form for a low tag
        {"04 85 0100000000", structureErrorPrefix}, // length of five octets
    };
    // Every bad header must fail with its expected prefix, and the unchanged size shows the Reader
    // did not move past any of it.
    for (const auto& c : cases) {
        Buf d = hex(c.bytes);
        Reader r(d);
        auto e = readElement(r);
        ASSERT_FALSE(e) << c.bytes;
        EXPECT_TRUE(e.error().message.starts_with(c.prefix)) << c.bytes << ": " << e.error().message;
        EXPECT_EQ(r.size(), d.size());
    }
}

TEST(DerElement, TrailingDataText) {
    Buf d = hex("05 00 00");
    Reader r(d);
    // The NULL takes 05 00 and leaves the last 00 byte behind, which expectEnd then reports with
    // this exact text.
    ASSERT_TRUE(readNull(r));
    auto end = expectEnd(r);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message, "asn1: syntax error: trailing data");
    Buf empty;
    // An empty buffer has nothing left over, so expectEnd succeeds; it also takes a temporary
    // Reader.
    EXPECT_TRUE(expectEnd(Reader(empty)));
}

TEST(DerElement, OptionalAndConstructed) {
    Buf d = hex("a0 03 02 01 02 02 01 07");
    Reader r(d);
    // a0 is context tag 0, constructed; asking for tag 1 gives success with an empty result and
    // consumes nothing, so the same element is still there for the next call.
    auto absent = readOptional(r, contextTag(1, true));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    auto v = readOptional(r, contextTag(0, true));
    ASSERT_TRUE(v && *v);
    // The matched element's content is read by a fresh Reader, while r has moved on to the INTEGER
    // 7.
    Reader inner((*v)->content);
    EXPECT_EQ(readInt64(inner).value(), 2);
    EXPECT_EQ(readInt64(r).value(), 7);
    // At the end of the input an optional element is simply absent, not an error.
    auto none = readOptional(r, contextTag(0, true));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // A SEQUENCE must be constructed.
    Buf prim = hex("10 00");
    Reader pr(prim);
    // 0x10 is the SEQUENCE number without the constructed bit 0x20 that 0x30 has, so
    // readConstructed refuses it.
    EXPECT_FALSE(readConstructed(pr));
}

TEST(DerInteger, SignedValuesAndTheirForms) {
    // Each case gives the content octets of an INTEGER and what the value must report: signed
    // decimal text, signed hex text without leading zeros, the bit length of the magnitude and the
    // magnitude's byte count, e.g. fb is -5, magnitude 5, 3 bits in 1 byte, and ff0000000000000000
    // is -2^64, whose magnitude 01 followed by eight 00 bytes has 65 bits in 9 bytes.
    struct Case {
        const char* content;
        const char* decimal;
        const char* hexText;
        std::size_t bits;
        std::size_t magnitudeBytes;
    } cases[] = {
        {"00", "0", "0", 0, 0},
        {"05", "5", "5", 3, 1},
        {"fb", "-5", "-5", 3, 1},
        {"0080", "128", "80", 8, 1},
        {"ff7f", "-129", "-81", 8, 1},
        {"80", "-128", "-80", 8, 1},
        {"0102", "258", "102", 9, 2},
        {"00ffffffffffffffff", "18446744073709551615", "ffffffffffffffff", 64, 8},
        {"ff0000000000000000", "-18446744073709551616", "-10000000000000000", 65, 9},
        // 20-byte serial number
        {"7fffffffffffffffffffffffffffffffffffffff", "730750818665451459101842416358141509827966271487",
         "7fffffffffffffffffffffffffffffffffffffff", 159, 20},
        {"3b9aca00", "1000000000", "3b9aca00", 30, 4},
    };
    for (const auto& c : cases) {
        auto v = parseInteger(hex(c.content));
        ASSERT_TRUE(v) << c.content;
        EXPECT_EQ(v->decimal(), c.decimal) << c.content;
        EXPECT_EQ(v->hex(), c.hexText) << c.content;
        EXPECT_EQ(v->bitLength(), c.bits) << c.content;
        EXPECT_EQ(v->magnitude().size(), c.magnitudeBytes) << c.content;
    }
    // Empty content is refused, as is a leading byte that only repeats the sign: 00 before 01,
    // which already has a clear top bit, or ff before 80, which is already negative.
    EXPECT_FALSE(parseInteger({}));
    EXPECT_FALSE(parseInteger(hex("0001")));   // not minimal
    EXPECT_FALSE(parseInteger(hex("ff80")));   // not minimal
    // INT64_MIN fits exactly, but 2^64 - 1 needs a ninth byte and is refused by parseInt64.
    EXPECT_EQ(parseInt64(hex("8000000000000000")).value(), INT64_MIN);
    EXPECT_FALSE(parseInt64(hex("00ffffffffffffffff")));
    // INT64_MIN's magnitude 2^63 has no positive int64, so this checks that the round trip through
    // BigInt does not depend on negating it.
    EXPECT_EQ(BigInt::fromInt64(INT64_MIN).decimal(), "-9223372036854775808");
    EXPECT_EQ(BigInt::fromInt64(INT64_MIN).toInt64(), INT64_MIN);
    // toInt64 fails for a value outside the int64 range rather than truncating.
    EXPECT_FALSE(parseInteger(hex("00ffffffffffffffff"))->toInt64());
}

// Decimal digits of magnitudes around the sizes where a base conversion
// changes method or limb count, and of 10^k - 1, 10^k and 10^k + 1, whose
// digits are known without any conversion.
TEST(DerBigInt, DecimalAtBoundariesAndPowersOfTen) {
    // 10^k is built from its decimal text; the sizes run from one digit up to 150000 digits.
    for (std::size_t k : {1, 8, 9, 10, 18, 19, 20, 27, 38, 39, 100, 1000, 10000, 150000}) {
        BIGNUM* p = nullptr;
        ASSERT_NE(BN_dec2bn(&p, ("1" + std::string(k, '0')).c_str()), 0);
        const std::string nines(k, '9');
        const std::string power = "1" + std::string(k, '0');
        // 10^k + 1 is written as 1, then k - 1 zeros, then 1, e.g. k = 1 gives "11".
        const std::string next = "1" + std::string(k - 1, '0') + "1";
        for (int delta : {-1, 0, 1}) {
            BIGNUM* v = BN_dup(p);
            if (delta < 0) BN_sub_word(v, 1);
            if (delta > 0) BN_add_word(v, 1);
            // BN_bn2bin writes the value as big-endian bytes without its sign, which is the
            // magnitude fromMagnitude takes.
            Buf mag(static_cast<std::size_t>(BN_num_bytes(v)));
            BN_bn2bin(v, mag.data());
            const std::string& want = delta < 0 ? nines : delta == 0 ? power : next;
            EXPECT_EQ(BigInt::fromMagnitude(mag).decimal(), want) << "10^" << k << " " << delta;
            // The same magnitude with the negative flag must give the same digits after a minus
            // sign.
            EXPECT_EQ(BigInt::fromMagnitude(mag, true).decimal(), "-" + want) << "10^" << k << " " << delta;
            BN_free(v);
        }
        BN_free(p);
    }
}

// Random magnitudes of many lengths, all-ones and leading-one magnitudes at
// the limb boundaries, and the largest serial a handshake can carry, against
// libcrypto's conversion.
TEST(DerBigInt, DecimalMatchesLibcrypto) {
    // A fixed seed makes the random magnitudes the same on every run.
    std::mt19937 rng(20261215);
    std::vector<Buf> mags;
    // Random magnitudes of 1, 8, 15 and up to 295 bytes, in steps of 7.
    for (std::size_t n = 1; n <= 300; n += 7) {
        Buf m(n);
        for (auto& b : m) b = static_cast<std::uint8_t>(rng());
        mags.push_back(m);
    }
    // For each size, one magnitude of all 0xff bytes and one with 0x01 followed by zeros, the
    // largest and smallest values of that byte length.
    for (std::size_t n : {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255, 256, 257, 4096}) {
        mags.push_back(Buf(n, 0xff));
        Buf lead(n, 0);
        lead[0] = 1;
        mags.push_back(lead);
    }
    // A few very long random magnitudes, the longest 60000 bytes.
    for (std::size_t n : {5000, 20011, 60000}) {
        Buf m(n);
        for (auto& b : m) b = static_cast<std::uint8_t>(rng());
        mags.push_back(m);
    }
    for (const Buf& m : mags) {
        for (bool negative : {false, true}) {
            // BN_bin2bn reads the same big-endian bytes; BN_bn2dec puts a minus sign in front of
            // negative values, and its text must be freed with OPENSSL_free.
            BIGNUM* v = BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr);
            BN_set_negative(v, negative);
            char* want = BN_bn2dec(v);
            EXPECT_EQ(BigInt::fromMagnitude(m, negative).decimal(), want) << m.size() << " bytes";
            OPENSSL_free(want);
            BN_free(v);
        }
    }
}

TEST(DerObjectIdentifier, DottedTextAndEquality) {
    // Content octets and their dotted text; the first subidentifier holds the first two arcs as 40
    // * first + second, e.g. 0x2a = 42 gives 1.2, 0x55 = 85 gives 2.5, and 0x88 0x37 = 8*128 + 55
    // = 1079 = 80 + 999 gives 2.999.
    struct Case {
        const char* content;
        const char* dotted;
    } cases[] = {
        {"2a864886f70d010101", "1.2.840.113549.1.1.1"},
        {"550403", "2.5.4.3"},
        {"00", "0.0"},
        {"8837", "2.999"},
        {"2b0601040182 3737", "1.3.6.1.4.1.311.55"},
        {"2a81ffffffffffffffff7f", "1.2.18446744073709551615"},
        // Arcs beyond 64 bits: 2^64, an X.667 UUID arc, and several in a row.
        {"2a82808080808080808000", "1.2.18446744073709551616"},
        {"6983f09da7ebcfdee0c7a1a7b2c0948cc8f9d776", "2.25.329800735698586629295641978511506172918"},
        {"6983f09da7ebcfdee0c7a1a7b2c0948cc8f9d776 07 82808080808080808000",
         "2.25.329800735698586629295641978511506172918.7.18446744073709551616"},
        // A first subidentifier beyond 64 bits is 80 more than the second arc.
        {"8280808080808080804f", "2.18446744073709551615"},
        {"82808080808080808050", "2.18446744073709551616"},
    };
    for (const auto& c : cases) {
        auto oid = parseObjectIdentifier(hex(c.content));
        ASSERT_TRUE(oid) << c.content << ": " << oid.error().message;
        EXPECT_EQ(oid->dotted(), c.dotted);
    }
    // Returns the parse error's message, or "parsed" when the content is accepted, so messages can
    // be compared exactly.
    auto error = [](const char* content) {
        auto oid = parseObjectIdentifier(hex(content));
        return oid ? std::string("parsed") : oid.error().message;
    };
    EXPECT_EQ(error(""), "asn1: syntax error: zero length OBJECT IDENTIFIER");
    // An arc that starts with an 0x80 octet has a needless leading zero group, and the same holds
    // before an arc beyond 64 bits.
    EXPECT_EQ(error("2a80 01"), "asn1: syntax error: invalid OBJECT IDENTIFIER");  // non-minimal arc
    EXPECT_EQ(error("2a 80 82808080808080808000"), "asn1: syntax error: invalid OBJECT IDENTIFIER");
    // 0x86 has its continuation bit set with no octet after it, and in the next case the last
    // octet 0x80 also has it set, so neither arc ever ends.
    EXPECT_EQ(error("2a86"), "asn1: syntax error: truncated base 128 integer");
    EXPECT_EQ(error("2a 82808080808080808080"), "asn1: syntax error: truncated base 128 integer");

    // Built from arcs, an identifier is the one its encoding gives.
    auto parsed = [](const char* content) { return *parseObjectIdentifier(hex(content)); };
    // An identifier built from integer arcs must equal the one parsed from its encoding, including
    // arcs of UINT64_MAX, both as a later arc and folded into the first subidentifier.
    struct Built {
        ObjectIdentifier oid;
        const char* content;
    } built[] = {
        {{2, 5, 4, 3}, "550403"},
        {{1, 2, 840, 113549, 1, 1, 1}, "2a864886f70d010101"},
        {{0, 0}, "00"},
        {{2, 999}, "8837"},
        {{1, 2, UINT64_MAX}, "2a81ffffffffffffffff7f"},
        {{2, UINT64_MAX}, "8280808080808080804f"},
    };
    for (const auto& b : built) EXPECT_EQ(b.oid, parsed(b.content)) << b.content;
    ObjectIdentifier cn{2, 5, 4, 3};
    EXPECT_NE(cn, (ObjectIdentifier{2, 5, 4, 3, 1}));
    EXPECT_EQ(cn.size(), 4u);
    // An identifier with no arcs has empty dotted text.
    EXPECT_EQ(ObjectIdentifier{}.dotted(), "");
    EXPECT_EQ(ObjectIdentifier{}.size(), 0u);
    // Big arcs compare exactly.
    const ObjectIdentifier two64 = parsed("2a82808080808080808000");
    EXPECT_EQ(two64, parsed("2a82808080808080808000"));
    EXPECT_NE(two64, parsed("2a82808080808080808001"));
    EXPECT_NE(two64, (ObjectIdentifier{1, 2, 0}));
    // The same arcs followed by one more arc are not equal.
    EXPECT_NE(two64, parsed("2a 82808080808080808000 00"));
    EXPECT_EQ(two64.size(), 3u);
    // arcText gives one arc's decimal text by index, including arcs beyond 64 bits.
    EXPECT_EQ(two64.arcText(2), "18446744073709551616");
    EXPECT_EQ(two64.arcText(1), "2");
    EXPECT_TRUE(two64.startsWith({1, 2}));
    // A prefix is matched arc by arc, so a third arc of 0 fails against 2^64, and a prefix longer
    // than the identifier fails too.
    EXPECT_FALSE(two64.startsWith({1, 2, 0}));
    EXPECT_FALSE(cn.startsWith({2, 5, 4, 3, 1}));
    // The first subidentifier 2^64 + 80 splits into the arcs 2 and 2^64, so the identifier starts
    // with 2.
    EXPECT_TRUE(parsed("82808080808080808050").startsWith({2}));
}

// Identifiers made by libcrypto's encoder with arcs of many sizes read back
// to the same dotted text.
TEST(DerObjectIdentifier, BigArcsMatchLibcrypto) {
    std::mt19937 rng(7);
    for (int bits : {64, 65, 127, 128, 129, 1000, 4000}) {
        for (const char* head : {"2.25.", "2.", "1.3.6.1."}) {
            BIGNUM* v = BN_new();
            // BN_RAND_TOP_ONE sets the highest bit, so each number has exactly the given bit
            // count.
            ASSERT_EQ(BN_rand(v, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY), 1);
            char* digits = BN_bn2dec(v);
            // A big arc after each head, followed by 0 and a random 32-bit arc, so parsing must
            // continue correctly after the big arc; with head "2." the big arc is folded into the
            // first subidentifier.
            const std::string dotted = head + std::string(digits) + ".0." + std::to_string(rng());
            OPENSSL_free(digits);
            BN_free(v);
            // The second argument 1 makes OBJ_txt2obj read only numeric dotted text, and
            // OBJ_get0_data gives the content octets without tag or length.
            ASN1_OBJECT* o = OBJ_txt2obj(dotted.c_str(), 1);
            ASSERT_NE(o, nullptr) << dotted;
            Buf content(OBJ_get0_data(o), OBJ_get0_data(o) + OBJ_length(o));
            ASN1_OBJECT_free(o);
            auto oid = parseObjectIdentifier(content);
            ASSERT_TRUE(oid) << dotted << ": " << oid.error().message;
            EXPECT_EQ(oid->dotted(), dotted) << bits << " bits";
        }
    }
}

TEST(DerBitString, AlignmentAndPadding) {
    // BitString views its content, so each input stays alive here.
    Buf twelve = hex("04 ab c0"), whole = hex("00 01 02 03"), none = hex("00"), one = hex("07 80");
    auto b = parseBitString(twelve);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bitLength, 12u);
    // Right alignment shifts the bits down by the unused count: 0xabc0 >> 4 = 0x0abc.
    EXPECT_EQ(b->rightAligned(), hex("0a bc"));
    // Bit 0 is the top bit of the first byte; 0xab is 1010 1011, so bit 0 is set and bit 1 is not.
    EXPECT_TRUE(b->at(0));
    EXPECT_FALSE(b->at(1));
    EXPECT_FALSE(b->at(12));  // beyond the length
    EXPECT_EQ(parseBitString(whole)->rightAligned(), hex("01 02 03"));
    EXPECT_TRUE(parseBitString(none)->rightAligned().empty());
    // 07 80 holds one bit, set, which right-aligned becomes 0x01.
    EXPECT_EQ(parseBitString(one)->rightAligned(), hex("01"));
    EXPECT_FALSE(parseBitString({}));
    // Refused: more than 7 unused bits, an unused count with no byte to take it from, and 0xc8,
    // whose low four unused bits are not all zero.
    EXPECT_FALSE(parseBitString(hex("08 00")));     // more than 7 unused bits
    EXPECT_FALSE(parseBitString(hex("01")));        // unused bits with no byte
    EXPECT_FALSE(parseBitString(hex("04 ab c8")));  // fill bits not zero
}

TEST(DerPrimitives, BooleanAndNull) {
    // Only the single bytes ff and 00 are BOOLEAN values; any other byte or length is refused.
    EXPECT_EQ(parseBoolean(hex("ff")).value(), true);
    EXPECT_EQ(parseBoolean(hex("00")).value(), false);
    EXPECT_FALSE(parseBoolean(hex("01")));
    EXPECT_FALSE(parseBoolean(hex("0000")));
    Buf n = hex("05 01 00");
    Reader r(n);
    // A NULL must have zero length, so 05 01 00 is refused.
    EXPECT_FALSE(readNull(r));
}

TEST(DerStrings, KindsAndContentRules) {
    using namespace universal;
    // Each case gives a string tag, content bytes, whether it parses, and the UTF-8 text it must
    // give: UTF-8 and the restricted kinds are checked against their character sets, T61String and
    // GeneralString bytes pass through unchanged, and BMPString is big-endian UTF-16 converted to
    // UTF-8, with unpaired surrogates becoming U+FFFD (ef bf bd).
    struct Case {
        std::uint32_t tag;
        Buf content;
        bool ok;
        std::string text;
    } cases[] = {
        {UTF8String, bytesOf("h\xc3\xa9llo"), true, "h\xc3\xa9llo"},
        {UTF8String, hex("c0 80"), false, ""},           // overlong
        {UTF8String, hex("ed a0 80"), false, ""},        // surrogate
        {UTF8String, hex("f4 90 80 80"), false, ""},     // above U+10FFFF
        {UTF8String, hex("e2 82"), false, ""},           // truncated
        {NumericString, bytesOf("12 34"), true, "12 34"},
        {NumericString, bytesOf("12a"), false, ""},
        {PrintableString, bytesOf("A-z 0'()+,./:=?*&"), true, "A-z 0'()+,./:=?*&"},
        {PrintableString, bytesOf("a@b"), false, ""},
        {PrintableString, bytesOf("a_b"), false, ""},
        {IA5String, bytesOf("a@b_c"), true, "a@b_c"},
        {IA5String, hex("61 80"), false, ""},
        {T61String, hex("61 e9 ff"), true, "a\xe9\xff"},
        {GeneralString, hex("61 e9"), true, "a\xe9"},
        {BMPString, hex("0048 00e9 20ac"), true, "H\xc3\xa9\xe2\x82\xac"},
        {BMPString, hex("0041 0000"), true, "A"},               // final NUL pair dropped
        {BMPString, hex("d83d de00"), true, "\xf0\x9f\x98\x80"},  // surrogate pair
        {BMPString, hex("d83d 0041"), true, "\xef\xbf\xbd" "A"},   // unpaired high surrogate
        {BMPString, hex("de00"), true, "\xef\xbf\xbd"},          // lone low surrogate
        {BMPString, hex("0041 00"), false, ""},                  // odd length
        {VisibleString, bytesOf("abc"), false, ""},
    };
    for (const auto& c : cases) {
        auto s = parseCharacterString(c.tag, c.content);
        // On a mismatch the message shows the parsed text or the error message.
        EXPECT_EQ(s.has_value(), c.ok) << "tag " << c.tag << " " << (s ? *s : s.error().message);
        if (s && c.ok) {
            EXPECT_EQ(*s, c.text) << "tag " << c.tag;
        }
    }
}

TEST(DerStrings, ReadCharacterStringRefusesOtherTagsAndForms) {
    // Refused, each with the Reader left in place: tag 0x1a (VisibleString), 0x33 (a string tag
    // with the constructed bit), a context tag, and a UTF8String whose content is overlong.
    for (const char* d : {"1a 03 616263", "33 03 616263", "84 03 616263", "0c 02 c080"}) {
        Buf b = hex(d);
        Reader r(b);
        auto s = readCharacterString(r);
        EXPECT_FALSE(s) << d;
        EXPECT_EQ(r.size(), b.size()) << d;
    }
    // An IA5String "hello" followed by one extra byte, which the read must leave unread.
    Buf ok = hex("16 05 68656c6c6f 00");
    Reader r(ok);
    EXPECT_EQ(readCharacterString(r).value(), "hello");
    EXPECT_EQ(r.size(), 1u);
}

TEST(DerTime, ZonesAndRanges) {
    using platform::clock::Time;
    struct Case {
        // Each case: the time tag, the text, whether it parses, and the expected Unix seconds,
        // nanoseconds, whether the zone was Z, and the offset in seconds.
        std::uint32_t tag;
        const char* text;
        bool ok;
        std::int64_t unix = 0;
        std::int32_t nanos = 0;
        bool utc = false;
        std::int32_t offset = 0;
    } cases[] = {
        {universal::UTCTime, "210305090702Z", true, 1614935222, 0, true, 0},
        {universal::UTCTime, "491231235959Z", true, 2524607999, 0, true, 0},
        {universal::UTCTime, "500101000000Z", true, -631152000, 0, true, 0},
        {universal::UTCTime, "2103050907Z", true, 1614935220, 0, true, 0},
        {universal::UTCTime, "210305090702+0130", true, 1614935222 - 5400, 0, false, 5400},
        {universal::UTCTime, "210305090702-0000", true, 1614935222, 0, false, 0},
        {universal::GeneralizedTime, "20210305090702Z", true, 1614935222, 0, true, 0},
        {universal::GeneralizedTime, "20210305090702.25Z", true, 1614935222, 250000000, true, 0},
        {universal::GeneralizedTime, "20240229000000Z", true, 1709164800, 0, true, 0},
        {universal::GeneralizedTime, "99991231235959Z", true, 253402300799, 0, true, 0},
        {universal::GeneralizedTime, "20210305090702-0800", true, 1614935222 + 28800, 0, false, -28800},
        {universal::UTCTime, "210305090702", false},
        {universal::UTCTime, "210230090702Z", false},
        {universal::UTCTime, "210305250702Z", false},
        {universal::UTCTime, "210305090760Z", false},
        {universal::UTCTime, "210305090702Z0", false},
        {universal::UTCTime, "2103050907022Z", false},
        {universal::GeneralizedTime, "20230229000000Z", false},
        {universal::GeneralizedTime, "20210305090702.Z", false},
        {universal::GeneralizedTime, "202103050907Z", false},
        {universal::GeneralizedTime, "20210305090702+2400", false},
    };
    for (const auto& c : cases) {
        auto t = c.tag == universal::UTCTime ? parseUTCTime(bytesOf(c.text)) : parseGeneralizedTime(bytesOf(c.text));
        ASSERT_EQ(t.has_value(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_TRUE(t.error().message.starts_with(syntaxErrorPrefix));
            continue;
        }
        EXPECT_EQ(t->unixSeconds, c.unix) << c.text;
        EXPECT_EQ(t->nanos, c.nanos) << c.text;
        EXPECT_EQ(t->utc, c.utc) << c.text;
        EXPECT_EQ(t->offsetSeconds, c.offset) << c.text;
    }
    Buf b = hex("04 00");
    Reader r(b);
    // An OCTET STRING is not a time, so readTime refuses it.
    EXPECT_FALSE(readTime(r));
}
