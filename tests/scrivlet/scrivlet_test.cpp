// Golden texts for hand-built certificate records; the expected texts are
// written out from the layout's format strings.
#include "scrivlet/scrivlet.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "platform/x509/x509.h"
#include "tests/support/build.h"

namespace {

namespace x509 = platform::x509;
namespace der = platform::der;
using namespace build;
using scrivlet::TextBuffer;

// Copies the buffer's bytes into a string for comparison.
std::string text(const TextBuffer& b) { return std::string(b.data(), b.size()); }

// A BigInt built from big-endian magnitude bytes and a sign.
der::BigInt big(std::initializer_list<std::uint8_t> mag, bool negative = false) {
    std::vector<std::uint8_t> v(mag);
    return der::BigInt::fromMagnitude(v, negative);
}

// A text-valued name attribute of the given type.
x509::Attribute attr(std::initializer_list<std::uint64_t> type, std::string text) {
    x509::Attribute a;
    a.type = der::ObjectIdentifier(type);
    a.value.isText = true;
    a.value.text = std::move(text);
    return a;
}

// A raw extension record. value holds the extension's DER content and is empty by default.
x509::Extension ext(std::initializer_list<std::uint64_t> id, bool critical = false, Buf value = {}) {
    return x509::Extension{der::ObjectIdentifier(id), critical, std::move(value)};
}

// The to-be-signed part that baseCert describes: no names, an empty RSA key,
// one empty basic constraints extension.
Buf tbsDER(const Buf& uniqueIDs) {
    // The renderer re-reads the unique IDs from the stored to-be-signed bytes, so baseCert has to
    // carry a DER that parses. uniqueIDs are placed as they are, so a caller can pass the [1] and
    // [2] fields joined together.
    CertParts p;
    p.issuer = p.subject = seq({});
    p.publicKey = seq({algorithm("1.2.840.113549.1.1.1", null()), bits(seq({}))});
    p.issuerUniqueId = uniqueIDs;
    p.extensions = {extension("2.5.29.19", seq({}))};
    return p.tbs();
}

// A small certificate record: RSA key, no names, no extensions.
x509::Certificate baseCert(const Buf& uniqueIDs = {}) {
    x509::Certificate c;
    // storage keeps the DER alive, and rawTBSCertificate is set from those same bytes.
    c.storage = std::make_shared<const std::vector<std::uint8_t>>(tbsDER(uniqueIDs));
    c.rawTBSCertificate = *c.storage;
    c.version = 3;
    c.serialNumber = big({0x01, 0x02});
    c.signatureAlgorithm = x509::SignatureAlgorithm::SHA256WithRSA;
    // These instants render as Mar 5 09:07:02 2021 UTC and Mar 5 09:07:02 2031 UTC in the goldens.
    c.notBefore.unixSeconds = 1614935222;
    c.notAfter.unixSeconds = 1930468022;
    c.publicKeyAlgorithm = x509::PublicKeyAlgorithm::RSA;
    // A one-byte modulus, which the goldens show as an 8-bit key with exponent 65537.
    c.publicKey = x509::RsaPublicKey{big({0xc1}), 65537};
    return c;
}

std::string render(const x509::Certificate& c) {
    auto text = scrivlet::CertificateText(c);
    EXPECT_TRUE(text.has_value()) << text.error().message;
    // On a failed rendering, this records the error and returns an empty string so the comparison
    // fails visibly.
    return text.value_or("");
}

std::size_t count(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    // Searching resumes one character past each match, so overlapping matches are counted too.
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

std::string renderError(const x509::Certificate& c) {
    auto text = scrivlet::CertificateText(c);
    EXPECT_FALSE(text.has_value()) << *text;
    // Records a failure if rendering succeeded, and gives the error message otherwise.
    return text ? std::string() : text.error().message;
}

// Every block of the layout in one certificate.
TEST(CertificateText, FullLayout) {
    // Both unique ID fields are passed in one buffer, so the stored to-be-signed bytes carry both
    // of them.
    x509::Certificate c = baseCert(cat({ctx(1, hex("04 ab c0"), false), ctx(2, hex("00 010203"), false)}));
    // The issuer prints in the given order, with C, O and CN as short names.
    c.issuer.attributes = {attr({2, 5, 4, 6}, "DE"), attr({2, 5, 4, 10}, "Example Trust"),
                           attr({2, 5, 4, 3}, "Example Root 1")};
    x509::Attribute binary;
    binary.type = der::ObjectIdentifier{2, 5, 4, 10};
    // An attribute without text renders as # followed by the hex of its DER, as O=#020105 in the
    // golden.
    binary.value.der = {0x02, 0x01, 0x05};
    c.subject.attributes = {attr({2, 5, 4, 3}, "www.example.org"), attr({2, 5, 4, 7}, "Berlin"),
                            attr({1, 2, 840, 113549, 1, 9, 1}, "ops@example.org"), attr({2, 5, 4, 10}, "A, B\nC"),
                            attr({2, 5, 4, 3, 1}, "x"), attr({2, 5, 4, 8}, "Bavaria"),
                            attr({2, 5, 4, 11}, "Ops"), binary};
    // A 16-byte modulus with its top bit set is a 128-bit key. Its dump puts 15 bytes on the first
    // line and 0f on the second.
    c.publicKey = x509::RsaPublicKey{
        big({0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}), 3};
    // Sections appear in the order of c.extensions. Most section bodies come from the parsed
    // fields below rather than from value; the subject key identifier and the Netscape comment are
    // read from value.
    c.extensions = {ext({2, 5, 29, 14}, false, octets(hex("0a1bff"))),
                    ext({2, 5, 29, 15}, true),
                    ext({2, 5, 29, 17}),
                    ext({2, 5, 29, 19}, true),
                    ext({2, 5, 29, 30}),
                    ext({2, 5, 29, 31}),
                    ext({2, 5, 29, 32}),
                    ext({2, 5, 29, 35}),
                    ext({2, 5, 29, 37}),
                    ext({2, 5, 29, 16}, true),
                    ext({1, 2, 3, 4}, true),
                    ext({2, 5, 29, 14, 1}),
                    ext({2, 16, 840, 1, 113730, 1, 13}, true, ia5("hello")),
                    ext({1, 3, 6, 1, 5, 5, 7, 1, 1})};
    c.keyUsage = x509::KeyUsageDigitalSignature | x509::KeyUsageCertSign;
    c.dnsNames = {"a.example", "b.example"};
    c.emailAddresses = {"x@example.org"};
    // The IPv6 loopback address prints as ::1.
    c.ipAddresses = {{127, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    c.basicConstraintsValid = true;
    c.isCA = true;
    // With isCA set and maxPathLen 3, the section shows CA:TRUE, pathlen:3.
    c.maxPathLen = 3;
    c.permittedDNSDomains = {".example.org", "example.net"};
    c.crlDistributionPoints = {"http://c/1.crl", "http://c/2.crl"};
    c.policyIdentifiers = {der::ObjectIdentifier{2, 23, 140, 1, 2, 1},
                           der::ObjectIdentifier{1, 3, 6, 1, 4, 1, 44947, 1, 1, 1}};
    c.authorityKeyId = {0x0a, 0x1b};
    c.extKeyUsage = {x509::ExtKeyUsage::ServerAuth, x509::ExtKeyUsage::ClientAuth,
                     x509::ExtKeyUsage::MicrosoftServerGatedCrypto};
    c.ocspServers = {"http://o/1", "http://o/2"};
    c.issuingCertificateURLs = {"http://ca/z"};
    // 20 signature bytes put 18 on the first line and 2 on the second.
    c.signature = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                   0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x02, 0x03, 0x04};

    EXPECT_EQ(render(c), R"(Certificate:
    Data:
        Version: 3 (0x2)
        Serial Number: 258 (0x102)
    Signature Algorithm: SHA256-RSA
        Issuer: C=DE,O=Example Trust,CN=Example Root 1
        Validity
            Not Before: Mar 5 09:07:02 2021 UTC
            Not After : Mar 5 09:07:02 2031 UTC
        Subject: CN=www.example.org,UnknownOID=2.5.4.7,emailAddress=ops@example.org,O=A, B
C,UnknownOID=2.5.4.3.1,ST=Bavaria,OU=Ops,O=#020105
        Subject Public Key Info:
            Public Key Algorithm: RSA
                Public-Key: (128 bit)
                Modulus:
                    80:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:
                    0f
                Exponent: 3 (0x3)
        Issuer Unique ID: 0a:bc
        Subject Unique ID: 01:02:03
        X509v3 extensions:
            X509v3 Subject Key Identifier:
                0A:1B:FF
            X509v3 Key Usage: critical
                Digital Signature, Certificate Sign
            X509v3 Subject Alternative Name:
                DNS:a.example, DNS:b.example
                email:x@example.org
                IP Address:127.0.0.1, IP Address:::1
            X509v3 Basic Constraints: critical
                CA:TRUE, pathlen:3
            X509v3 Name Constraints:
                Permitted:
                  .example.org, example.net
            X509v3 CRL Distribution Points:

                Full Name:
                  URI:http://c/1.crl, URI:http://c/2.crl

            X509v3 Certificate Policies:
                Policy: 2.23.140.1.2.1
                Policy: 1.3.6.1.4.1.44947.1.1.1
            X509v3 Authority Key Identifier:
                keyid:0A:1B
            X509v3 Extended Key Usage:
                TLS Web Server Authentication, TLS Web Client Authentication, UNKNOWN
Unknown extension 2.5.29.16
            Unknown extension 1.2.3.4
            Unknown extension 2.5.29.14.1
            Netscape Comment: critical
                hello
            Authority Information Access:
                OCSP - URI:http://o/1,URI:http://o/2
                CA Issuers - URI:http://ca/z


    Signature Algorithm: SHA256-RSA
         00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:01:02:
         03:04
)");
}

// Empty names run into the next line; a version 1 certificate gets no
// extension section even with extensions; no signature leaves the algorithm
// line alone; an unclassified algorithm shows "0".
TEST(CertificateText, EmptyNamesVersion1NoSignature) {
    x509::Certificate c = baseCert();
    // Version 1 shows as (0x0), and its extension is not rendered at all.
    c.version = 1;
    // A default BigInt prints as 0 (0x0).
    c.serialNumber = der::BigInt();
    // An unclassified algorithm prints as 0 in both Signature Algorithm lines.
    c.signatureAlgorithm = x509::SignatureAlgorithm::Unknown;
    c.extensions = {ext({2, 5, 29, 16})};
    EXPECT_EQ(render(c), R"(Certificate:
    Data:
        Version: 1 (0x0)
        Serial Number: 0 (0x0)
    Signature Algorithm: 0
        Issuer:         Validity
            Not Before: Mar 5 09:07:02 2021 UTC
            Not After : Mar 5 09:07:02 2031 UTC
        Subject:         Subject Public Key Info:
            Public Key Algorithm: RSA
                Public-Key: (8 bit)
                Modulus:
                    c1
                Exponent: 65537 (0x10001)
    Signature Algorithm: 0
)");
}

TEST(CertificateText, SerialNumberForms) {
    struct Case {
        der::BigInt serial;
        std::string line;
    } cases[] = {
        {big({0x05}, true), "        Serial Number: -5 (-0x5)\n"},
        {big({0x0f, 0xff}), "        Serial Number: 4095 (0xfff)\n"},
        {big({0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}),
         "        Serial Number: 730750818665451459101842416358141509827966271489 "
         "(0x8000000000000000000000000000000000000001)\n"},
    };
    for (const Case& k : cases) {
        x509::Certificate c = baseCert();
        c.serialNumber = k.serial;
        // Negative serials carry the minus sign in both forms, and serials longer than 64 bits
        // still print in full decimal.
        EXPECT_NE(render(c).find(k.line), std::string::npos) << k.line;
    }
}

TEST(Printers, Version) {
    // The hex part is v-1 but never below zero: 3 gives 0x2, while 1, 0 and -4 all give 0x0.
    for (auto [v, line] : {std::pair{1, "        Version: 1 (0x0)\n"}, std::pair{3, "        Version: 3 (0x2)\n"},
                           std::pair{0, "        Version: 0 (0x0)\n"}, std::pair{-4, "        Version: -4 (0x0)\n"}}) {
        TextBuffer b;
        scrivlet::printVersion(v, b);
        EXPECT_EQ(text(b), line);
    }
}

TEST(Printers, SignatureDumpWrapsAt18) {
    auto dump = [](std::size_t n) {
        std::vector<std::uint8_t> sig(n, 0xa5);
        TextBuffer b;
        scrivlet::printSignature(x509::SignatureAlgorithm::ECDSAWithSHA256, sig, b);
        return text(b);
    };
    const std::string full = "         a5:a5:a5:a5:a5:a5:a5:a5:a5:a5:a5:a5:a5:a5:a5:a5:a5:a5";
    // An empty signature leaves only the algorithm line. Dumps are indented by nine blanks and
    // wrap after 18 bytes.
    EXPECT_EQ(dump(0), "    Signature Algorithm: ECDSA-SHA256\n");
    EXPECT_EQ(dump(18), "    Signature Algorithm: ECDSA-SHA256\n" + full + "\n");
    EXPECT_EQ(dump(19), "    Signature Algorithm: ECDSA-SHA256\n" + full + ":\n         a5\n");
}

TEST(Printers, ValueDumpWrapsAt15) {
    auto dump = [](std::size_t n) {
        std::vector<std::uint8_t> mag(n, 0x01);
        // The nonzero first byte marks where the dump starts, as 7f on the first line.
        if (n != 0) mag[0] = 0x7f;
        TextBuffer b;
        scrivlet::dsaKeyPrinter("Y", der::BigInt::fromMagnitude(mag), b);
        return text(b);
    };
    const std::string line15 = "                    7f:01:01:01:01:01:01:01:01:01:01:01:01:01:01";
    const std::string more15 = "                    01:01:01:01:01:01:01:01:01:01:01:01:01:01:01";
    // A zero-length value prints only its label. Dumps are indented by 20 blanks and wrap after 15
    // bytes.
    EXPECT_EQ(dump(0), "                Y:\n");
    EXPECT_EQ(dump(15), "                Y:\n" + line15 + "\n");
    EXPECT_EQ(dump(16), "                Y:\n" + line15 + ":\n                    01\n");
    EXPECT_EQ(dump(30), "                Y:\n" + line15 + ":\n" + more15 + "\n");
}

TEST(Printers, TimeForms) {
    using platform::clock::loadZone;
    using platform::clock::unixFromCivil;
    using platform::clock::Zone;
    // The Case table below expects: the utc flag prints UTC; otherwise a zone abbreviation is
    // shown only if the local zone uses that offset at that instant, and a signed hhmm offset is
    // shown when it does not. The clock time is the instant plus the offset, so 1705320000 with
    // 3600 shows 13:00:00 CET.
    const Zone berlin = loadZone("Europe/Berlin"), kolkata = loadZone("Asia/Kolkata"), utc = Zone::utcZone();
    struct Case {
        const Zone& local;
        std::int64_t unix;
        int offset;
        bool utc;
        const char* text;
    } cases[] = {
        {berlin, 1705320000, 0, true, "Jan 15 12:00:00 2024 UTC"},
        {berlin, 1705320000, 3600, false, "Jan 15 13:00:00 2024 CET"},
        {berlin, 1721044800, 7200, false, "Jul 15 14:00:00 2024 CEST"},
        // An offset the local zone has, but not at that instant.
        {berlin, 1705320000, 7200, false, "Jan 15 14:00:00 2024 +0200"},
        {berlin, 1705320000, -(5 * 3600 + 30 * 60), false, "Jan 15 06:30:00 2024 -0530"},
        {berlin, 1705320000, 0, false, "Jan 15 12:00:00 2024 +0000"},
        // Past the zone file's transitions its rule names the time.
        {berlin, unixFromCivil(2300, 7, 1, 0, 0, 0), 7200, false, "Jul 1 02:00:00 2300 CEST"},
        {kolkata, 1705320000, 19800, false, "Jan 15 17:30:00 2024 IST"},
        {utc, 1705320000, 19800, false, "Jan 15 17:30:00 2024 +0530"},
        {utc, 1705320000, 0, false, "Jan 15 12:00:00 2024 UTC"},
        {utc, -2208988800, 0, true, "Jan 1 00:00:00 1900 UTC"},
        {utc, platform::clock::zeroUnixSeconds, 0, true, "Jan 1 00:00:00 0001 UTC"},
        {utc, 253402300799, 0, true, "Dec 31 23:59:59 9999 UTC"},
        {utc, 951782400, 0, true, "Feb 29 00:00:00 2000 UTC"},
    };
    for (const Case& k : cases) {
        TextBuffer b;
        // The zone is passed explicitly here, so the result does not depend on TZ. Days are not
        // zero-padded, as in Jan 1.
        scrivlet::appendTime(platform::clock::Time{k.unix, 0, k.offset, k.utc}, b, k.local);
        EXPECT_EQ(text(b), k.text);
    }
}

// Without a zone given, the renderer names the agent's local zone, settled
// from TZ by the agent's rules: a TZ that names no zone file is UTC, whatever
// the C library makes of it. Each case runs in a fresh process of its own,
// where the zone is settled anew.
TEST(Printers, TimeZoneFollowsTZ) {
    // The threadsafe style starts each child by re-running the test binary, so the child settles
    // its zone from the TZ set just before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // TZ is saved so it can be restored after the cases.
    const char* oldTz = std::getenv("TZ");
    const std::string saved = oldTz ? oldTz : "";
    struct Case {
        const char* tz;
        const char* zone;  // a regular expression
    } cases[] = {
        {":Asia/Kolkata", "\\+0530"},
        {"IST-5:30", "\\+0530"},
        {"Asia/Kolkata", "IST"},
    };
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        // The child writes the rendered time to stderr between brackets and exits with 0.
        // EXPECT_EXIT matches stderr against the pattern. The first two TZ values give the UTC
        // zone, so offset 19800 prints as +0530, while Asia/Kolkata prints IST.
        EXPECT_EXIT(
            {
                TextBuffer b;
                scrivlet::appendTime(platform::clock::Time{1705320000, 0, 19800, false}, b);
                std::fprintf(stderr, "[%s]\n", text(b).c_str());
                std::exit(0);
            },
            testing::ExitedWithCode(0), std::string("\\[Jan 15 17:30:00 2024 ") + c.zone + "\\]")
            << "TZ=" << c.tz;
    }
    // Restores TZ, or removes it again if it was unset before.
    if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
}

TEST(Printers, IPAddressTexts) {
    using V = std::vector<std::uint8_t>;
    auto v6 = [](std::initializer_list<std::uint16_t> groups) {
        Writer out;
        // Eight 16-bit groups make the 16 address bytes.
        for (std::uint16_t g : groups) out.u16(g);
        return out.take();
    };
    struct Case {
        V ip;
        const char* text;
    } cases[] = {
        {{192, 0, 2, 10}, "192.0.2.10"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, "10.1.2.3"},
        {v6({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},
        {v6({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4"},
        {v6({1, 0, 2, 3, 4, 5, 6, 7}), "1:0:2:3:4:5:6:7"},
        {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {v6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
        {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
        {v6({0x2001, 0xdb8, 0, 0, 0, 0xff, 0, 0xabcd}), "2001:db8::ff:0:abcd"},
        {v6({0, 0, 0, 0, 0, 0, 0x0a01, 0x0203}), "::a01:203"},  // only the mapped prefix is dotted
    };
    for (const Case& k : cases) {
        TextBuffer b;
        scrivlet::appendIPAddress(k.ip, b);
        EXPECT_EQ(text(b), k.text);
    }
}

// The public key block for DSA and ECDSA, and the refusals.
TEST(SubjectInformation, DsaAndEcdsaBlocks) {
    x509::Name subject;
    subject.attributes = {attr({2, 5, 4, 3}, "k")};
    TextBuffer b;
    // The golden prints the fourth DsaPublicKey field under pub: first, then the other three as P,
    // Q and G.
    ASSERT_TRUE(scrivlet::printSubjectInformation(subject, x509::PublicKeyAlgorithm::DSA,
                                                  x509::DsaPublicKey{big({0x11}), big({0x22}), big({0x33}), big({0x44})},
                                                  b));
    EXPECT_EQ(text(b), R"(        Subject: CN=k
        Subject Public Key Info:
            Public Key Algorithm: DSA
                pub:
                    44
                P:
                    11
                Q:
                    22
                G:
                    33
)");
    TextBuffer e;
    x509::EcdsaPublicKey ec;
    // The P-521 curve sets the size line to 521 bits whatever the length of x.
    ec.curve = x509::Curve::P521;
    ec.x = big({0x01, 0xff});
    ec.y = big({0x02});
    ASSERT_TRUE(scrivlet::printSubjectInformation(subject, x509::PublicKeyAlgorithm::ECDSA, ec, e));
    EXPECT_EQ(text(e), R"(        Subject: CN=k
        Subject Public Key Info:
            Public Key Algorithm: ECDSA
                Public-Key: (521 bit)
                X:
                    01:ff
                Y:
                    02
                Curve: P-521
)");
}

TEST(SubjectInformation, Refusals) {
    struct Case {
        // Algorithms without a key block give "Unknown public key type", and a key variant that
        // does not match its algorithm gives "Expected ... for type".
        x509::PublicKeyAlgorithm algo;
        x509::PublicKey key;
        const char* error;
    } cases[] = {
        {x509::PublicKeyAlgorithm::Ed25519, x509::Ed25519PublicKey{}, "scrivlet: Unknown public key type"},
        {x509::PublicKeyAlgorithm::Unknown, std::monostate{}, "scrivlet: Unknown public key type"},
        {x509::PublicKeyAlgorithm::RSA, x509::DsaPublicKey{}, "scrivlet: Expected RsaPublicKey for type RSA"},
        {x509::PublicKeyAlgorithm::DSA, std::monostate{}, "scrivlet: Expected DsaPublicKey for type DSA"},
        {x509::PublicKeyAlgorithm::ECDSA, x509::RsaPublicKey{}, "scrivlet: Expected EcdsaPublicKey for type ECDSA"},
    };
    for (const Case& k : cases) {
        x509::Certificate c = baseCert();
        c.publicKeyAlgorithm = k.algo;
        c.publicKey = k.key;
        EXPECT_EQ(renderError(c), k.error);
    }
}

// Section bodies that differ from the full layout, one certificate each:
// the text between the section heading and the signature block.
TEST(Extensions, BlockVariants) {
    struct Case {
        const char* what;
        void (*setup)(x509::Certificate&);
        const char* section;
    } cases[] = {
        {"key usage without bits", [](x509::Certificate& c) { c.extensions = {ext({2, 5, 29, 15})}; },
         "            X509v3 Key Usage:\n                None\n"},
        {"basic constraints CA, no path length",
         [](x509::Certificate& c) {
             c.extensions = {ext({2, 5, 29, 19})};
             c.basicConstraintsValid = c.isCA = true;
         },
         "            X509v3 Basic Constraints:\n                CA:TRUE\n"},
        {"basic constraints path length 0",
         [](x509::Certificate& c) {
             c.extensions = {ext({2, 5, 29, 19})};
             // pathlen:0 shows only when maxPathLenZero is set together with maxPathLen 0.
             c.basicConstraintsValid = c.isCA = c.maxPathLenZero = true;
             c.maxPathLen = 0;
         },
         "            X509v3 Basic Constraints:\n                CA:TRUE, pathlen:0\n"},
        {"basic constraints zero length without its flag",
         [](x509::Certificate& c) {
             c.extensions = {ext({2, 5, 29, 19})};
             c.basicConstraintsValid = true;
             // With isCA false and maxPathLenZero unset, the section shows CA:FALSE with no
             // pathlen.
             c.maxPathLen = 0;
         },
         "            X509v3 Basic Constraints:\n                CA:FALSE\n"},
        {"basic constraints not valid",
         [](x509::Certificate& c) { c.extensions = {ext({2, 5, 29, 19}), ext({1, 2, 3, 4})}; },
         "            Unknown extension 1.2.3.4\n"},
        {"empty bodies",
         [](x509::Certificate& c) {
             // With their fields empty, these sections print only their headings. The key
             // identifier prints a bare keyid, and an empty subject key identifier and the access
             // section print one empty line. uris and unknownExtKeyUsage add nothing to the text.
             c.extensions = {ext({2, 5, 29, 17}), ext({2, 5, 29, 30}), ext({2, 5, 29, 31}),
                             ext({2, 5, 29, 32}), ext({2, 5, 29, 37}), ext({2, 5, 29, 35}),
                             ext({1, 3, 6, 1, 5, 5, 7, 1, 1}, true), ext({2, 5, 29, 14}, true, octets({}))};
             c.uris = {x509::Uri{"http://x/", "http", "x", "x"}};
             c.unknownExtKeyUsage = {der::ObjectIdentifier{1, 2, 3}};
         },
         "            X509v3 Subject Alternative Name:\n"
         "            X509v3 Name Constraints:\n"
         "            X509v3 CRL Distribution Points:\n"
         "            X509v3 Certificate Policies:\n"
         "            X509v3 Extended Key Usage:\n"
         "            X509v3 Authority Key Identifier:\n                keyid\n"
         "            Authority Information Access: critical\n\n"
         "            X509v3 Subject Key Identifier: critical\n\n"},
        {"repeated extended key usage and SAN with DNS and IP only",
         [](x509::Certificate& c) {
             // Each repeat of the usage extension prints the whole usage list, repeats and all.
             c.extensions = {ext({2, 5, 29, 37}), ext({2, 5, 29, 17}, true), ext({2, 5, 29, 37})};
             c.extKeyUsage = {x509::ExtKeyUsage::OCSPSigning, x509::ExtKeyUsage::OCSPSigning,
                              x509::ExtKeyUsage::Any};
             c.dnsNames = {"d"};
             c.ipAddresses = {{10, 0, 0, 1}, {10, 0, 0, 2}};
         },
         "            X509v3 Extended Key Usage:\n                OCSP Signing, OCSP Signing, Any Usage\n"
         "            X509v3 Subject Alternative Name: critical\n"
         "                DNS:d\n                IP Address:10.0.0.1, IP Address:10.0.0.2\n"
         "            X509v3 Extended Key Usage:\n                OCSP Signing, OCSP Signing, Any Usage\n"},
        {"all key usage bits and a plain Netscape comment",
         [](x509::Certificate& c) {
             c.extensions = {ext({2, 5, 29, 15}), ext({2, 16, 840, 1, 113730, 1, 13}, false,
                                                      utf8("line1\nline2"))};
             // 0x1ff sets all nine key usage bits, which print in bit order.
             c.keyUsage = 0x1ff;
         },
         "            X509v3 Key Usage:\n                Digital Signature, Content Commitment, Key Encipherment, "
         "Data Encipherment, Key Agreement, Certificate Sign, CRL Sign, Encipher Only, Decipher Only\n"
         "            Netscape Comment:\n                line1\nline2\n"},
        {"Netscape comment as a BMPString with its closing zero pair",
         [](x509::Certificate& c) {
             // BMPString content is read in 16-bit units, and the closing zero pair does not show.
             c.extensions = {ext({2, 16, 840, 1, 113730, 1, 13}, false, tlv(0x1e, {0x00, 'h', 0x00, 'i', 0x00, 0x00}))};
         },
         "            Netscape Comment:\n                hi\n"},
        {"identifiers near the 2.5.29 family",
         [](x509::Certificate& c) { c.extensions = {ext({2, 5, 29}), ext({2, 5, 30, 14}), ext({2, 5, 29, 99})}; },
         "            Unknown extension 2.5.29\n            Unknown extension 2.5.30.14\nUnknown extension 2.5.29.99\n"},
    };
    const std::string head = "        X509v3 extensions:\n";
    const std::string tail = "\n    Signature Algorithm: SHA256-RSA\n";
    for (const Case& k : cases) {
        x509::Certificate c = baseCert();
        k.setup(c);
        const std::string text = render(c);
        const auto from = text.find(head);
        ASSERT_NE(from, std::string::npos) << k.what;
        // Compares everything from the section heading to the end of the text, so any extra line
        // anywhere fails the case.
        EXPECT_EQ(text.substr(from + head.size()), k.section + tail) << k.what;
    }
}

TEST(Extensions, NoSectionForVersion3WithoutExtensions) {
    const std::string text = render(baseCert());
    // A version 3 certificate with no extensions goes straight from the key to the signature line.
    EXPECT_EQ(text.substr(text.find("                Exponent")),
              "                Exponent: 65537 (0x10001)\n    Signature Algorithm: SHA256-RSA\n");
}

TEST(Extensions, FailuresEndTheText) {
    const std::string nsError = "scrivlet: Error parsing OID 2.16.840.1.113730.1.13";
    struct Case {
        x509::Extension e;
        std::string error;  // empty: any decoder error that is not the renderer's own
    } cases[] = {
        {ext({2, 16, 840, 1, 113730, 1, 13}, false, str(0x1a, "hello")), nsError},
        {ext({2, 16, 840, 1, 113730, 1, 13}, false, cat({ia5("hello"), {0x00}})), nsError},
        {ext({2, 16, 840, 1, 113730, 1, 13}, true, {}), nsError},
        {ext({2, 16, 840, 1, 113730, 1, 13}, false, ia5("caf\xc3\xa9")), nsError},  // IA5 above 0x7f
        {ext({2, 5, 29, 14}, false, utf8("not an octet string")), ""},
        {ext({2, 5, 29, 14}, false, {}), ""},
    };
    for (const Case& k : cases) {
        x509::Certificate c = baseCert();
        // A leading unknown extension renders fine, yet a later failure still gives only the error
        // and no text.
        c.extensions = {ext({1, 2, 3}), k.e};
        const std::string error = renderError(c);
        if (k.error.empty()) {
            // A subject key identifier whose value is not an OCTET STRING fails in the decoder,
            // whose messages start with asn1:.
            EXPECT_EQ(error.rfind("asn1: ", 0), 0u) << error;
        } else {
            EXPECT_EQ(error, k.error);
        }
    }
}

// Repeated extensions each show the lists of all of them; a certificate
// that repeats them by the thousand gets an error instead of a text that
// grows with the square of its size. Dense but unrepeated content stays far
// inside the bound.
TEST(Extensions, TextGrowthStaysLinearInTheCertificate) {
    auto parsed = [](std::vector<Buf> exts) {
        CertParts p;
        p.extensions = std::move(exts);
        auto c = x509::parseCertificate(p.der());
        EXPECT_TRUE(c) << c.error().message;
        return c.value_or(x509::Certificate{});
    };
    const Buf emptySAN = extension("2.5.29.17", seq({}));
    // 2700 empty SAN extensions plus one holding 15000 empty DNS names. If every SAN heading
    // printed the whole name list, the text would grow with the square of the size.
    std::vector<Buf> hostile(2700, emptySAN);
    Buf names;
    for (int i = 0; i < 15000; ++i) append(names, str(0x82, ""));  // empty dNSNames
    hostile.push_back(extension("2.5.29.17", tlv(0x30, names)));
    const x509::Certificate big = parsed(hostile);
    ASSERT_GT(big.raw.size(), 58000u);
    // The certificate is under 65536 bytes, so it is small enough to be received.
    ASSERT_LT(big.raw.size(), 65536u);  // fits one handshake message
    EXPECT_EQ(renderError(big), "scrivlet: Certificate text too long");

    // A few repeats render as before.
    const x509::Certificate few = parsed({emptySAN, extension("2.5.29.17", seq({str(0x82, "a")})),
                                          extension("2.5.29.17", seq({str(0x82, "b"), str(0x82, "c")}))});
    // Each of the three SAN headings is followed by the same DNS line, which is therefore counted
    // three times.
    EXPECT_EQ(count(render(few), "                DNS:b, DNS:c\n"), 3u);

    // Key Usage with all nine bits writes the most text per byte of DER.
    const x509::Certificate dense =
        parsed(std::vector<Buf>(4000, extension("2.5.29.15", bits(hex("ff80"), 7))));
    ASSERT_GT(dense.raw.size(), 55000u);
    const std::string text = render(dense);
    // More than 13 characters of text per DER byte still renders, so the length limit lies above
    // this.
    EXPECT_GT(text.size(), 13 * dense.raw.size());
    EXPECT_EQ(count(text, "Encipher Only, Decipher Only\n"), 4000u);
}

TEST(Extensions, SubjectKeyIdIgnoresBytesAfterTheOctetString) {
    x509::Certificate c = baseCert();
    c.extensions = {ext({2, 5, 29, 14}, false, cat({octets({0x01}), {0xff, 0xff}}))};
    // Only the first OCTET STRING is read, and the two trailing bytes are ignored.
    EXPECT_NE(render(c).find("            X509v3 Subject Key Identifier:\n                01\n\n"), std::string::npos);
}

TEST(UniqueIDs, ReReadOfTheToBeSigned) {
    // A subject ID holding only its unused-bit byte, 00, comes back as no bytes.
    auto ids = scrivlet::certUniqueIDs(tbsDER(cat({ctx(1, hex("04 ab c0"), false), ctx(2, hex("00"), false)})));
    ASSERT_TRUE(ids) << ids.error().message;
    EXPECT_EQ(ids->issuerUniqueID, (std::vector<std::uint8_t>{0x0a, 0xbc}));
    EXPECT_TRUE(ids->subjectUniqueID.empty());

    const std::string prefix = "scrivlet: Error parsing TBS unique attributes: ";
    auto trailing = scrivlet::certUniqueIDs(cat({tbsDER({}), Buf{0x00}}));
    ASSERT_FALSE(trailing);
    // Errors carry the fixed prefix, the decoder's message and a trailing newline.
    EXPECT_EQ(trailing.error().message, prefix + "asn1: syntax error: trailing data\n");
    // A broken element reports its own fault before any bytes after it.
    Buf noSerial = tbsDER({});
    const Buf serial{0x02, 0x02, 0x01, 0x02};
    *std::search(noSerial.begin(), noSerial.end(), serial.begin(), serial.end()) = 0x05;  // INTEGER tag to NULL
    auto both = scrivlet::certUniqueIDs(cat({noSerial, Buf{0x00}}));
    ASSERT_FALSE(both);
    // The broken element's error comes out instead of the trailing-data error.
    EXPECT_NE(both.error().message, trailing.error().message);

    Buf truncated = tbsDER({});
    truncated.pop_back();
    auto bad = scrivlet::certUniqueIDs(truncated);
    ASSERT_FALSE(bad);
    // Dropping the last byte gives a decoder error under the same prefix, still ending in a
    // newline.
    EXPECT_EQ(bad.error().message.rfind(prefix + "asn1: ", 0), 0u) << bad.error().message;
    EXPECT_EQ(bad.error().message.back(), '\n');

    x509::Certificate c = baseCert();
    c.storage = std::make_shared<const std::vector<std::uint8_t>>(truncated);
    c.rawTBSCertificate = *c.storage;
    // Rendering a certificate whose stored to-be-signed bytes are broken fails with exactly the
    // error that certUniqueIDs gives for them.
    EXPECT_EQ(renderError(c), bad.error().message);
}

}  // namespace
