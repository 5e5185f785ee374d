// The certificate frame, signature algorithms and public keys, on hand-built DER.
#include <gtest/gtest.h>

#include "tests/support/build.h"
#include "platform/x509/x509.h"

using namespace build;
using namespace platform::x509;

namespace {

// Parses input that is expected to be valid. On failure it records a non-fatal failure with the
// parser's message and returns a default Certificate, so the rest of the test still runs.
Certificate parseOk(const Buf& der) {
    auto c = parseCertificate(der);
    EXPECT_TRUE(c) << c.error().message;
    return c ? *c : Certificate{};
}

// Parses input that is expected to be rejected and returns the error message. If the input parses,
// it records a failure and returns an empty string.
std::string parseError(const Buf& der) {
    auto c = parseCertificate(der);
    EXPECT_FALSE(c) << "parsed";
    return c ? "" : c.error().message;
}

// Errors can come from the certificate layer or from the ASN.1 reader beneath it. Each carries its
// own prefix, and either prefix is accepted.
bool hasPrefix(const std::string& s) { return s.starts_with("x509: ") || s.starts_with("asn1: "); }

}  // namespace

// Checks every record field that the default CertParts produce. Each raw view is also compared
// byte for byte with the builder piece it should span.
TEST(ParseFrame, DefaultPartsGiveTheRecord) {
    CertParts p;
    Buf der = p.der();
    Certificate c = parseOk(der);
    EXPECT_EQ(c.version, 3);
    EXPECT_EQ(c.serialNumber.decimal(), "258");
    EXPECT_EQ(c.signatureAlgorithm, SignatureAlgorithm::SHA256WithRSA);
    EXPECT_EQ(signatureAlgorithmName(c.signatureAlgorithm), "SHA256-RSA");
    EXPECT_EQ(c.notBefore.unixSeconds, 1614935222);
    // The default validity uses UTCTime, so the parsed time is flagged as utc.
    EXPECT_TRUE(c.notBefore.utc);
    EXPECT_EQ(c.notAfter.unixSeconds, 1930468022);
    ASSERT_EQ(c.issuer.attributes.size(), 2u);
    EXPECT_EQ(c.issuer.attributes[0].type.dotted(), "2.5.4.6");
    EXPECT_EQ(c.issuer.attributes[1].value.text, "Test CA");
    EXPECT_EQ(c.issuer.country, std::vector<std::string>{"DE"});
    EXPECT_EQ(c.subject.commonName, "leaf");
    // raw covers the whole input, while rawTBSCertificate, rawSubjectPublicKeyInfo and rawIssuer
    // cover only their own elements.
    EXPECT_EQ(Buf(c.raw.begin(), c.raw.end()), der);
    Buf tbs = p.tbs();
    EXPECT_EQ(Buf(c.rawTBSCertificate.begin(), c.rawTBSCertificate.end()), tbs);
    EXPECT_EQ(Buf(c.rawSubjectPublicKeyInfo.begin(), c.rawSubjectPublicKeyInfo.end()), p.publicKey);
    EXPECT_EQ(Buf(c.rawIssuer.begin(), c.rawIssuer.end()), p.issuer);
    EXPECT_EQ(c.signature, hex("00112233"));
    EXPECT_TRUE(c.extensions.empty());
    EXPECT_FALSE(c.isCA);
    // With no extensions, isCA stays false and maxPathLen keeps -1 for "no limit given".
    EXPECT_EQ(c.maxPathLen, -1);

    // Copies share the bytes; the views stay valid when the original goes.
    Certificate copy;
    {
        Certificate original = parseOk(der);
        copy = original;
    }
    EXPECT_EQ(Buf(copy.raw.begin(), copy.raw.end()), der);
}

// Covers the optional and variable frame fields: an absent or odd version, serials beyond 64 bits,
// unique identifiers, and time zones.
TEST(ParseFrame, VersionsSerialsUniqueIdsAndTimes) {
    CertParts v1;
    // Clearing the version leaves the explicit [0] field out, which the parser reads as version 1.
    v1.version.clear();
    // This extension's sequence holds TRUE, which sets isCA even though a version 1 certificate
    // carries it.
    v1.extensions = {extension("2.5.29.19", seq({boolean(true)}))};
    Certificate c1 = parseOk(v1.der());
    EXPECT_EQ(c1.version, 1);  // version 1 with extensions is still read
    EXPECT_TRUE(c1.isCA);
    ASSERT_EQ(c1.extensions.size(), 1u);

    CertParts v0;
    // The stored integer is one less than the version number, so -1 reads as 0.
    v0.version = ctx(0, integer(-1));
    EXPECT_EQ(parseOk(v0.der()).version, 0);

    // The large serials check arbitrary-precision decoding. The leading 00 keeps the first one
    // positive even though its next byte has the high bit set. The one starting 80 is negative.
    struct Serial {
        Buf element;
        const char* decimal;
    } serials[] = {
        {integer(0), "0"},
        {integer(-5), "-5"},
        {integerContent(hex("00 8000000000000000000000000000000000000001")),
         "730750818665451459101842416358141509827966271489"},
        {integerContent(hex("80 00000000000000000000000000000000000000")), "-730750818665451459101842416358141509827966271488"},
    };
    for (const auto& s : serials) {
        CertParts p;
        // Only the serial changes, so any difference in the result comes from the serial decoding.
        p.serial = s.element;
        EXPECT_EQ(parseOk(p.der()).serialNumber.decimal(), s.decimal);
    }

    CertParts ids;
    // The first content byte is the count of unused bits. Here 04 means "ab c0" holds 12 bits,
    // which are shifted right by 4 to give 0a bc.
    ids.issuerUniqueId = ctx(1, hex("04 ab c0"), false);
    // Zero unused bits, so the three bytes after the count are taken as they are.
    ids.subjectUniqueId = ctx(2, hex("00 010203"), false);
    Certificate withIds = parseOk(ids.der());
    EXPECT_EQ(withIds.issuerUniqueId, hex("0a bc"));  // 12 bits, right-aligned
    EXPECT_EQ(withIds.subjectUniqueId, hex("010203"));
    // The renderer's re-read of the raw bytes yields the same identifiers.
    auto reread = readUniqueIds(withIds.rawTBSCertificate);
    ASSERT_TRUE(reread) << reread.error().message;
    EXPECT_EQ(reread->issuer, withIds.issuerUniqueId);
    EXPECT_EQ(reread->subject, withIds.subjectUniqueId);
    // The default parts have no unique identifiers, and absent ones come back empty.
    EXPECT_TRUE(parseOk(CertParts{}.der()).issuerUniqueId.empty());

    CertParts zones;
    // Tag 0x18 is GeneralizedTime. The +0130 suffix makes notBefore non-UTC with an offset of 90
    // minutes, which is 5400 seconds.
    zones.validity = seq({str(0x18, "20210305090702+0130"), str(0x18, "20500101000000Z")});
    Certificate z = parseOk(zones.der());
    EXPECT_FALSE(z.notBefore.utc);
    EXPECT_EQ(z.notBefore.offsetSeconds, 5400);
    EXPECT_EQ(z.notAfter.unixSeconds, 2524608000);
}

TEST(ParseFrame, RefusesBrokenStructure) {
    // Builds a certificate from the default parts with one change applied, so each case breaks
    // exactly one thing.
    auto with = [](auto change) {
        CertParts p;
        change(p);
        return p.der();
    };
    struct Case {
        const char* what;
        Buf der;
        // Where text is empty, only the error prefix is checked.
        const char* text;  // the whole message where it is fixed, else empty
    } cases[] = {
        {"trailing bytes after the certificate", cat({CertParts{}.der(), {0x00}}), "x509: trailing data"},
        {"field after the extensions", with([](CertParts& p) { p.afterExtensions = integer(1); }),
         "asn1: syntax error: trailing data"},
        {"unique id constructed", with([](CertParts& p) { p.issuerUniqueId = ctx(1, bits(hex("00"))); }), ""},
        {"unique id with bad padding", with([](CertParts& p) { p.subjectUniqueId = ctx(2, hex("04 ab cf"), false); }), ""},
        {"unique ids out of order",
         with([](CertParts& p) {
             // The tags are swapped: [2] comes before [1], which the parser must refuse even
             // though each identifier is valid on its own.
             p.issuerUniqueId = ctx(2, hex("00 01"), false);
             p.subjectUniqueId = ctx(1, hex("00 01"), false);
         }),
         ""},
        {"no validity", with([](CertParts& p) { p.validity.clear(); }), ""},
        {"local time", with([](CertParts& p) { p.validity = seq({str(0x17, "210305090702"), str(0x17, "310305090702Z")}); }), ""},
        {"version not an integer", with([](CertParts& p) { p.version = ctx(0, null()); }), ""},
        {"serial not minimal", with([](CertParts& p) { p.serial = integerContent(hex("0001")); }), ""},
        {"signature with bad padding", with([](CertParts& p) { p.signatureValue = bits(hex("ff"), 1); }), ""},
        {"invalid PrintableString in a name",
         with([](CertParts& p) { p.subject = seq({attribute("2.5.4.3", printable("a@b"))}); }), ""},
        {"attribute with extra field",
         with([](CertParts& p) { p.subject = seq({set({seq({oid("2.5.4.3"), utf8("a"), utf8("b")})})}); }), ""},
        {"RDN not a set", with([](CertParts& p) { p.subject = seq({seq({seq({oid("2.5.4.3"), utf8("a")})})}); }), ""},
        {"indefinite length", hex("30 80 00 00"), ""},
        {"empty input", Buf{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string e = parseError(c.der);
        EXPECT_TRUE(hasPrefix(e)) << e;
        // Only cases with a fixed message compare the whole text.
        if (*c.text) {
            EXPECT_EQ(e, c.text);
        }
    }
}

// Names are flattened into one attribute list in the order of the RDNs. There are eleven
// single-valued RDNs, one RDN with two values and one empty RDN, giving 12 attributes.
TEST(ParseNames, AttributesKindsAndGrouping) {
    CertParts p;
    p.subject = seq({
        attribute("2.5.4.6", printable("XX")),
        set({seq({oid("2.5.4.3"), utf8("first")}), seq({oid("2.5.4.10"), utf8("Org A")})}),  // multi-valued
        set({}),                                                                            // empty RDN
        attribute("2.5.4.10", str(0x1e, std::string("\0B\0\xe9", 4))),                     // BMPString
        attribute("2.5.4.3", str(0x14, "second")),                                           // T61String
        attribute("2.5.4.5", printable("1234")),
        attribute("2.5.4.7", ia5("Town")),
        attribute("2.5.4.11", tlv(0x1a, Buf{'v', 'i', 's'})),  // VisibleString: not text
        attribute("0.9.2342.19200300.100.1.25", ia5("com")),
        attribute("2.5.4.17", str(0x12, "12345")),
        attribute("2.5.4.9", utf8("Main St")),
        attribute("2.5.4.8", utf8("State")),
    });
    // Index map: 1 and 2 come from the multi-valued set, 3 is the BMPString organization, 4 is the
    // second CN, and 7 is the VisibleString unit.
    Name n = parseOk(p.der()).subject;
    ASSERT_EQ(n.attributes.size(), 12u);
    EXPECT_EQ(n.attributes[1].value.text, "first");
    EXPECT_EQ(n.attributes[2].type.dotted(), "2.5.4.10");
    // The BMPString bytes 00 42 00 e9 are two big-endian 16-bit characters, converted to UTF-8 as
    // "B" followed by the two bytes c3 a9.
    EXPECT_EQ(n.attributes[3].value.text, "B\xc3\xa9");
    EXPECT_FALSE(n.attributes[7].value.isText);
    // A value in a string type not read as text keeps its whole DER element, tag and length
    // included.
    EXPECT_EQ(n.attributes[7].value.der, tlv(0x1a, Buf{'v', 'i', 's'}));
    // Two CN values are present, and commonName holds the later one, "second".
    EXPECT_EQ(n.commonName, "second");
    EXPECT_EQ(n.serialNumber, "1234");
    EXPECT_EQ(n.country, std::vector<std::string>{"XX"});
    // List fields gather every value of their type in order, including ones decoded from
    // BMPString.
    EXPECT_EQ(n.organization, (std::vector<std::string>{"Org A", "B\xc3\xa9"}));
    // The only unit value is a VisibleString, which is not text, so it never reaches the list.
    EXPECT_TRUE(n.organizationalUnit.empty());
    EXPECT_EQ(n.locality, std::vector<std::string>{"Town"});
    // Tag 0x12, NumericString, is read as text.
    EXPECT_EQ(n.postalCode, std::vector<std::string>{"12345"});
    EXPECT_EQ(n.streetAddress, std::vector<std::string>{"Main St"});
    EXPECT_EQ(n.province, std::vector<std::string>{"State"});

    CertParts empty;
    empty.issuer = seq({});
    // An issuer that is an empty sequence parses to a name with no attributes.
    EXPECT_TRUE(parseOk(empty.der()).issuer.attributes.empty());
}

// Maps the signature AlgorithmIdentifier to the SignatureAlgorithm enum, which is compared as an
// int. 0 is Unknown, so any parameter rule that is broken yields 0 rather than an error.
TEST(ParseSignatureAlgorithm, IdentifiersAndParameterRules) {
    const Buf sha256 = algorithm("2.16.840.1.101.3.4.2.1");
    const Buf sha256Null = algorithm("2.16.840.1.101.3.4.2.1", null());
    const Buf sha384 = algorithm("2.16.840.1.101.3.4.2.2", null());
    const Buf sha512 = algorithm("2.16.840.1.101.3.4.2.3", null());
    const Buf sha1 = algorithm("1.3.14.3.2.26", null());
    // MGF1 and PSS wrappers around the given hash or parameter fields. PSS fields are [0] hash,
    // [1] mask generation, [2] salt length and [3] trailer.
    auto mgf1 = [](const Buf& hash) { return algorithm("1.2.840.113549.1.1.8", hash); };
    auto pss = [](std::initializer_list<Buf> fields) { return algorithm("1.2.840.113549.1.1.10", seq(fields)); };
    struct Case {
        const char* what;
        Buf alg;
        int value;
    } cases[] = {
        {"md2", algorithm("1.2.840.113549.1.1.2", null()), 1},
        {"md5", algorithm("1.2.840.113549.1.1.4", null()), 2},
        {"sha1 rsa", algorithm("1.2.840.113549.1.1.5", null()), 3},
        {"sha1 rsa, OIW", algorithm("1.3.14.3.2.29", null()), 3},
        {"sha256 rsa", algorithm("1.2.840.113549.1.1.11", null()), 4},
        {"sha384 rsa", algorithm("1.2.840.113549.1.1.12"), 5},
        {"sha512 rsa", algorithm("1.2.840.113549.1.1.13", null()), 6},
        {"dsa sha1", algorithm("1.2.840.10040.4.3"), 7},
        {"dsa sha256", algorithm("2.16.840.1.101.3.4.3.2"), 8},
        {"ecdsa sha1", algorithm("1.2.840.10045.4.1"), 9},
        {"ecdsa sha256", algorithm("1.2.840.10045.4.3.2"), 10},
        {"ecdsa sha384", algorithm("1.2.840.10045.4.3.3"), 11},
        {"ecdsa sha512", algorithm("1.2.840.10045.4.3.4"), 12},
        {"ed25519", algorithm("1.3.101.112"), 16},
        {"ed25519 with NULL", algorithm("1.3.101.112", null()), 0},
        {"unknown", algorithm("1.2.3.4"), 0},
        {"sha256 rsa's last arc plus 2^64", algorithm("1.2.840.113549.1.1.18446744073709551627", null()), 0},
        {"pss sha256", pss({ctx(0, sha256Null), ctx(1, mgf1(sha256Null)), ctx(2, integer(32))}), 13},
        {"pss sha256, absent hash params", pss({ctx(0, sha256), ctx(1, mgf1(sha256)), ctx(2, integer(32))}), 13},
        {"pss sha384 with trailer 1", pss({ctx(0, sha384), ctx(1, mgf1(sha384)), ctx(2, integer(48)), ctx(3, integer(1))}), 14},
        {"pss sha512", pss({ctx(0, sha512), ctx(1, mgf1(sha512)), ctx(2, integer(64))}), 15},
        {"pss sha1", pss({ctx(0, sha1), ctx(1, mgf1(sha1)), ctx(2, integer(20))}), 0},
        {"pss no params", algorithm("1.2.840.113549.1.1.10"), 0},
        {"pss empty params", pss({}), 0},
        {"pss salt missing", pss({ctx(0, sha256Null), ctx(1, mgf1(sha256Null))}), 0},
        {"pss wrong salt", pss({ctx(0, sha256Null), ctx(1, mgf1(sha256Null)), ctx(2, integer(20))}), 0},
        {"pss mgf hash differs", pss({ctx(0, sha256Null), ctx(1, mgf1(sha384)), ctx(2, integer(32))}), 0},
        {"pss trailer 2", pss({ctx(0, sha256Null), ctx(1, mgf1(sha256Null)), ctx(2, integer(32)), ctx(3, integer(2))}), 0},
        {"pss hash params not NULL",
         pss({ctx(0, algorithm("2.16.840.1.101.3.4.2.1", integer(0))), ctx(1, mgf1(sha256Null)), ctx(2, integer(32))}), 0},
        {"pss other mgf", pss({ctx(0, sha256Null), ctx(1, algorithm("1.2.3", sha256Null)), ctx(2, integer(32))}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CertParts p;
        p.signature = c.alg;
        // Only the signature algorithm in the frame changes, and the certificate must still parse.
        EXPECT_EQ(static_cast<int>(parseOk(p.der()).signatureAlgorithm), c.value);
    }
    EXPECT_EQ(signatureAlgorithmName(SignatureAlgorithm::SHA384WithRSAPSS), "SHA384-RSAPSS");
    EXPECT_EQ(signatureAlgorithmName(SignatureAlgorithm::PureEd25519), "Ed25519");
    EXPECT_EQ(signatureAlgorithmName(SignatureAlgorithm::Unknown), "0");
    // Unknown prints as "0". A value outside the named enumerators, such as 17, prints as its
    // number.
    EXPECT_EQ(signatureAlgorithmName(static_cast<SignatureAlgorithm>(17)), "17");
}

// Each supported key algorithm yields its own variant alternative with decoded fields. Unsupported
// ones leave the variant empty.
TEST(ParsePublicKey, KindsAndRecords) {
    const Buf rsaAlg = algorithm("1.2.840.113549.1.1.1", null());
    CertParts rsa;
    // The modulus carries a leading 00. magnitude drops it, and the bit length is 32 because c1
    // has its top bit set.
    rsa.publicKey = seq({rsaAlg, bits(seq({integerContent(hex("00c1020304")), integer(65537)}))});
    Certificate r = parseOk(rsa.der());
    ASSERT_EQ(r.publicKeyAlgorithm, PublicKeyAlgorithm::RSA);
    auto& rk = std::get<RsaPublicKey>(r.publicKey);
    EXPECT_EQ(rk.n.magnitude(), hex("c1020304"));
    EXPECT_EQ(rk.n.bitLength(), 32u);
    EXPECT_EQ(rk.e, 65537);

    CertParts dsa;
    // The DSA parameters p, q and g are 23, 11 and 4, and the public value y is 8, stored inside
    // the bit string.
    dsa.publicKey = seq({algorithm("1.2.840.10040.4.1", seq({integer(23), integer(11), integer(4)})), bits(integer(8))});
    Certificate d = parseOk(dsa.der());
    ASSERT_EQ(d.publicKeyAlgorithm, PublicKeyAlgorithm::DSA);
    EXPECT_EQ(std::get<DsaPublicKey>(d.publicKey).q.decimal(), "11");
    EXPECT_EQ(std::get<DsaPublicKey>(d.publicKey).y.decimal(), "8");

    // The default parts carry an ECDSA key on P-256 with the shared test point.
    Certificate e = parseOk(CertParts{}.der());
    ASSERT_EQ(e.publicKeyAlgorithm, PublicKeyAlgorithm::ECDSA);
    auto& ek = std::get<EcdsaPublicKey>(e.publicKey);
    EXPECT_EQ(ek.curve, Curve::P256);
    EXPECT_STREQ(curveName(ek.curve), "P-256");
    EXPECT_EQ(curveBitSize(ek.curve), 256);
    EXPECT_EQ(ek.point, p256Point);
    // The x coordinate is the 32 bytes after the point's leading format byte.
    EXPECT_EQ(ek.x.magnitude(), Buf(p256Point.begin() + 1, p256Point.begin() + 33));

    Buf edKey(32, 0x42);
    CertParts ed;
    ed.publicKey = seq({algorithm("1.3.101.112"), bits(edKey)});
    Certificate edc = parseOk(ed.der());
    ASSERT_EQ(edc.publicKeyAlgorithm, PublicKeyAlgorithm::Ed25519);
    EXPECT_EQ(Buf(std::get<Ed25519PublicKey>(edc.publicKey).key.begin(), std::get<Ed25519PublicKey>(edc.publicKey).key.end()), edKey);

    // Unrecognised key algorithms parse without error and yield an empty variant. These include
    // the PSS identifier used as a key algorithm and an arc overflowing 64 bits. The key bits,
    // even with an unused bit, are not examined.
    for (const char* unknown : {"1.2.840.113549.1.1.10", "1.3.101.110", "1.2.3.4", "1.3.101.18446744073709551728"}) {
        CertParts u;
        u.publicKey = seq({algorithm(unknown), bits(hex("0102"), 1)});
        Certificate uc = parseOk(u.der());
        EXPECT_EQ(uc.publicKeyAlgorithm, PublicKeyAlgorithm::Unknown) << unknown;
        EXPECT_TRUE(std::holds_alternative<std::monostate>(uc.publicKey)) << unknown;
    }
}

// Unlike a broken frame, a malformed key of a known algorithm fails with the certificate layer's
// prefix.
TEST(ParsePublicKey, RefusesMalformedKeys) {
    const Buf rsaAlg = algorithm("1.2.840.113549.1.1.1", null());
    Buf offCurve = p256Point;
    // Flipping the lowest bit of y moves the point off the curve.
    offCurve.back() ^= 1;
    Buf compressed(p256Point.begin(), p256Point.begin() + 33);
    // The x coordinate alone with a 02 prefix is the compressed form, which is refused.
    compressed[0] = 0x02;
    Buf bigX = p256Point;
    std::fill(bigX.begin() + 1, bigX.begin() + 33, 0xff);  // x beyond the field prime
    // The SPKI uses the EC public key algorithm with a named-curve OID as its parameter.
    auto ec = [](const char* curve, const Buf& point) {
        return seq({algorithm("1.2.840.10045.2.1", oid(curve)), bits(point)});
    };
    struct Case {
        const char* what;
        Buf spki;
    } cases[] = {
        {"rsa negative modulus", seq({rsaAlg, bits(seq({integer(-7), integer(3)}))})},
        {"rsa zero exponent", seq({rsaAlg, bits(seq({integer(7), integer(0)}))})},
        {"rsa exponent beyond 64 bits", seq({rsaAlg, bits(seq({integer(7), integerContent(hex("010000000000000000"))}))})},
        {"rsa trailing data", seq({rsaAlg, bits(cat({seq({integer(7), integer(3)}), {0}}))})},
        {"rsa extra field", seq({rsaAlg, bits(seq({integer(7), integer(3), integer(1)}))})},
        {"rsa not a sequence", seq({rsaAlg, bits(integer(7))})},
        {"rsa bad params", seq({algorithm("1.2.840.113549.1.1.1", integer(0)), bits(seq({integer(7), integer(3)}))})},
        {"rsa key with unused bits", seq({rsaAlg, bits(seq({integer(7), integer(4)}), 1)})},
        {"dsa no params", seq({algorithm("1.2.840.10040.4.1"), bits(integer(8))})},
        {"dsa zero g", seq({algorithm("1.2.840.10040.4.1", seq({integer(23), integer(11), integer(0)})), bits(integer(8))})},
        {"dsa negative y", seq({algorithm("1.2.840.10040.4.1", seq({integer(23), integer(11), integer(4)})), bits(integer(-8))})},
        {"ec off curve", ec("1.2.840.10045.3.1.7", offCurve)},
        {"ec compressed", ec("1.2.840.10045.3.1.7", compressed)},
        {"ec coordinate beyond the field", ec("1.2.840.10045.3.1.7", bigX)},
        {"ec point of another curve's size", ec("1.3.132.0.34", p256Point)},
        {"ec unknown curve", ec("1.3.132.0.10", p256Point)},
        {"ec no curve", seq({algorithm("1.2.840.10045.2.1"), bits(p256Point)})},
        {"ec explicit parameters", seq({algorithm("1.2.840.10045.2.1", seq({integer(1)})), bits(p256Point)})},
        {"ed25519 short", seq({algorithm("1.3.101.112"), bits(Buf(31, 1))})},
        {"ed25519 with params", seq({algorithm("1.3.101.112", null()), bits(Buf(32, 1))})},
    };
    // Each case swaps in only the SPKI, so the failure comes from key parsing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CertParts p;
        p.publicKey = c.spki;
        std::string e = parseError(p.der());
        // Only the certificate layer's prefix is accepted here, not the ASN.1 one.
        EXPECT_TRUE(e.starts_with("x509: ")) << e;
    }
}
