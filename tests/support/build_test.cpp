// The builder against libcrypto's own DER encoder and decoder, and its TLS
// blocks read back through the bounded reader: the other suites trust these
// bytes, so a wrong length or arc here would make them test something else.
#include "tests/support/build.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "platform/bytes/reader.h"
#include "tests/support/framing.h"

using namespace build;

namespace {

// libcrypto's DER of one object, through its i2d function.
template <class T>
Buf i2d(const T* object, int (*encode)(const T*, unsigned char**)) {
    // Passing a null out pointer makes the i2d function allocate the buffer itself, which is why
    // it is released with OPENSSL_free once copied.
    unsigned char* out = nullptr;
    int n = encode(object, &out);
    // A zero or negative return, libcrypto's failure, gives an empty Buf, so a failed encoding
    // shows up as a mismatch rather than a copy through a bad length.
    Buf b(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return b;
}

}  // namespace

TEST(BuildDer, MatchesLibcrypto) {
    // Values at the edges of DER's minimal two's-complement form: 127 fits one content byte, 128
    // and 255 need a leading zero byte, -128 fits one byte while -129 needs two, and the int64
    // limits take eight.
    for (std::int64_t v : {std::int64_t{0}, std::int64_t{127}, std::int64_t{128}, std::int64_t{255}, std::int64_t{256},
                           std::int64_t{-1}, std::int64_t{-128}, std::int64_t{-129}, std::int64_t{-256},
                           std::int64_t{65537}, INT64_MAX, INT64_MIN}) {
        ASN1_INTEGER* a = ASN1_INTEGER_new();
        ASSERT_EQ(ASN1_INTEGER_set_int64(a, v), 1);
        EXPECT_EQ(integer(v), i2d(a, i2d_ASN1_INTEGER)) << v;
        ASN1_INTEGER_free(a);
    }
    // Arcs at the base-128 byte boundaries (127 and 128, 16383 and 16384), arcs at and just past
    // 2^64 - 1, a very long arc, and large arcs under first arc 2, whose first subidentifier is
    // 40*2 plus the arc: 2.999 gives 1079, and 2.18446744073709551536 gives exactly 2^64.
    for (const char* dotted : {"2.5.4.3", "1.2.840.113549.1.1.11", "0.9.2342.19200300.100.1.25", "2.999.3",
                               "1.2.127.128.16383.16384", "1.2.18446744073709551615", "1.2.18446744073709551616",
                               "2.25.329800735698586629295641978511506172918", "2.18446744073709551536"}) {
        // The 1 makes OBJ_txt2obj accept only the numeric form, so each string is read as dotted
        // arcs and never looked up as a name.
        ASN1_OBJECT* o = OBJ_txt2obj(dotted, 1);
        ASSERT_NE(o, nullptr) << dotted;
        EXPECT_EQ(oid(dotted), i2d(o, i2d_ASN1_OBJECT)) << dotted;
        ASN1_OBJECT_free(o);
    }
    // Each length form at its edges.
    for (int n : {0, 127, 128, 255, 256, 65535, 65536, 1 << 24}) {
        // The lengths where the length octets change: up to 127 in the short form, 128 and 255
        // with one length byte, 256 and 65535 with two, 65536 with three, and 2^24 with four.
        Buf content(static_cast<std::size_t>(n), 0x5a);
        ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
        ASSERT_EQ(ASN1_OCTET_STRING_set(s, content.data(), n), 1);
        EXPECT_EQ(octets(content), i2d(s, i2d_ASN1_OCTET_STRING)) << n;
        ASN1_OCTET_STRING_free(s);
    }
}

// Parses the builder's certificate with d2i_X509, checks the fields the default CertParts carries,
// then checks that libcrypto writes it back unchanged, so a length or tag slip anywhere in the
// nesting fails here.
TEST(BuildDer, CertPartsIsACertificateToLibcrypto) {
    CertParts p;
    // A critical extension under the basicConstraints OID holding a SEQUENCE with cA TRUE, which
    // libcrypto reports through EXFLAG_CA below, and a second under an arbitrary OID with a NULL
    // value and no criticality argument.
    p.extensions = {extension("2.5.29.19", seq({boolean(true)}), true), extension("1.2.3.4", null())};
    const Buf der = p.der();
    const unsigned char* at = der.data();
    X509* x = d2i_X509(nullptr, &at, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    // d2i advances the pointer past what it consumed; landing exactly on the end shows the outer
    // length covers every byte and nothing trails.
    EXPECT_EQ(at, der.data() + der.size());
    // X509_get_version counts from zero, so 2 is a version 3 certificate, the version that allows
    // extensions.
    EXPECT_EQ(X509_get_version(x), 2);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 258);
    char name[256];
    EXPECT_STREQ(X509_NAME_oneline(X509_get_issuer_name(x), name, sizeof name), "/C=DE/CN=Test CA");
    EXPECT_STREQ(X509_NAME_oneline(X509_get_subject_name(x), name, sizeof name), "/CN=leaf");
    EXPECT_EQ(EVP_PKEY_get_id(X509_get0_pubkey(x)), EVP_PKEY_EC);
    EXPECT_EQ(X509_get_ext_count(x), 2);
    EXPECT_TRUE(X509_get_extension_flags(x) & EXFLAG_CA);
    EXPECT_EQ(i2d(x, i2d_X509), der);
    X509_free(x);
}

TEST(BuildTls, BlocksReadBackAndFramingKeepsTheBytes) {
    const Buf a(300, 0xa1), b(70000, 0xb2);
    // The 70000-byte entry does not fit a 16-bit length, so the 24-bit prefixes must be written in
    // full; the empty middle entry checks a zero-length prefix.
    const Buf certificate = certificate12({a, {}, b});
    platform::bytes::Reader message(certificate), list, cert, body;
    std::uint8_t type;
    std::uint32_t length;
    // The handshake header: one type byte, then a 24-bit length that must equal every byte left
    // after it.
    ASSERT_TRUE(message.readU8(type) && message.readU24(length));
    EXPECT_EQ(type, 11);
    EXPECT_EQ(length, message.size());
    // The certificate list is itself 24-bit prefixed and must end exactly where the message does.
    ASSERT_TRUE(message.readU24Prefixed(list) && message.empty());
    for (const Buf& want : {a, Buf{}, b}) {
        ASSERT_TRUE(list.readU24Prefixed(cert));
        EXPECT_EQ(Buf(cert.rest().begin(), cert.rest().end()), want);
    }
    EXPECT_TRUE(list.empty());

    // Re-cut into records, the handshake bytes come back whole and in order.
    const std::vector<Buf> messages = {handshake(2, Buf(40, 1)), handshake(11, Buf(40000, 2)), handshake(14, {})};
    Buf all;
    for (const auto& m : messages) append(all, m);
    for (Framing f : kFramings) {
        // Version 0x0302 instead of frame's default, so the per-record check below shows the
        // argument reaches every record header.
        const Buf framed = frame(messages, f, 0x0302);
        platform::bytes::Reader records(framed);
        Buf joined;
        std::uint16_t version;
        while (!records.empty()) {
            ASSERT_TRUE(records.readU8(type) && records.readU16(version) && records.readU16Prefixed(body))
                << framingName(f);
            EXPECT_EQ(type, 22);
            EXPECT_EQ(version, 0x0302);
            // The 40000-byte message exceeds 2^14 in every framing, so cutRecords must split it
            // further; no record may be empty, not even for the message with an empty body, which
            // still has its 4-byte header.
            EXPECT_LE(body.size(), 16384u) << framingName(f);
            EXPECT_GT(body.size(), 0u) << framingName(f);
            joined.insert(joined.end(), body.rest().begin(), body.rest().end());
        }
        EXPECT_EQ(joined, all) << framingName(f);
    }
    // recordTypes reads only the record headers, including that of a record with an empty body.
    EXPECT_EQ(recordTypes(cat({record(22, {}), record(20, {1}), record(21, {2, 10})})),
              (std::vector<std::uint8_t>{22, 20, 21}));
}

// The records each framing makes of messages of 3, 1 and 4 bytes, as
// (start, length) pairs.
TEST(Framing, RecordPieces) {
    using Pieces = std::vector<std::pair<std::size_t, std::size_t>>;
    // Eight bytes in all, with the messages starting at 0, 3 and 4.
    const std::vector<std::size_t> sizes = {3, 1, 4};
    const struct {
        Framing framing;
        std::size_t fixed;
        Pieces pieces;
    } cases[] = {
        {Framing::OwnRecords, 1, {{0, 3}, {3, 1}, {4, 4}}},
        {Framing::OneRecord, 1, {{0, 8}}},
        {Framing::HelloAlone, 1, {{0, 3}, {3, 5}}},
        {Framing::CutInTwo, 1, {{0, 1}, {1, 2}, {3, 3}, {6, 2}}},
        {Framing::OneByte, 1, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}},
        {Framing::FixedSize, 3, {{0, 3}, {3, 3}, {6, 2}}},
    };
    // CutInTwo traced: each message adds an end at its start plus half its size, 0 + 3/2 = 1, 3 +
    // 1/2 = 3 and 4 + 4/2 = 6, then the run's end 8, so the one-byte message is never split and
    // shares the record (3,3) with the first half of the last; FixedSize 3 gives ends 3 and 6,
    // then 8, leaving a short last record of 2.
    for (const auto& c : cases) {
        Pieces pieces;
        cutRecords(sizes, c.framing, c.fixed, [&](std::size_t from, std::size_t n) { pieces.emplace_back(from, n); });
        EXPECT_EQ(pieces, c.pieces) << framingName(c.framing);
    }
}
