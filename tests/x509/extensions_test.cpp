// Extension list and parsed extension contents, on hand-built DER.
#include <gtest/gtest.h>

#include "tests/support/build.h"
#include "platform/x509/x509.h"

using namespace build;
using namespace platform::x509;

namespace {

// Builds the default certificate with exactly these elements as its extension list, each a whole
// Extension SEQUENCE. It returns the parse result unchecked, for tests that expect refusal.
platform::Result<Certificate> withExtensions(std::vector<Buf> exts) {
    CertParts p;
    p.extensions = std::move(exts);
    return parseCertificate(p.der());
}

// Expects the parse to succeed. Otherwise it records a non-fatal failure and returns a default
// Certificate, so later checks fail on empty fields instead of dereferencing an error.
Certificate ok(std::vector<Buf> exts) {
    auto c = withExtensions(std::move(exts));
    EXPECT_TRUE(c) << c.error().message;
    return c ? *c : Certificate{};
}

// GeneralName choices are implicit context tags: [6] URI is 0x86 and [2] dNSName is 0x82. The
// tests also use 0x81 for rfc822Name, [7] for iPAddress, [0] for otherName and [4] for
// directoryName.
Buf uri(std::string_view s) { return str(0x86, s); }
Buf dns(std::string_view s) { return str(0x82, s); }

}  // namespace

// The raw list keeps every extension in input order, including a repeated identifier, and an
// explicitly encoded FALSE reads the same as an absent flag.
TEST(Extensions, ListKeepsOrderRepeatsAndCriticalFlag) {
    Certificate c = ok({
        extension("1.2.3.4", hex("0102"), true),
        extension("2.5.29.16", octets(hex("00"))),
        seq({oid("1.2.3.4"), boolean(false), octets(hex("05"))}),  // explicit FALSE
    });
    ASSERT_EQ(c.extensions.size(), 3u);
    EXPECT_EQ(c.extensions[0].id.dotted(), "1.2.3.4");
    EXPECT_TRUE(c.extensions[0].critical);
    // value holds the bytes inside extnValue's OCTET STRING, not the OCTET STRING element itself.
    EXPECT_EQ(c.extensions[0].value, hex("0102"));
    EXPECT_FALSE(c.extensions[1].critical);
    EXPECT_EQ(c.extensions[2].value, hex("05"));
    EXPECT_FALSE(c.extensions[2].critical);
}

// One certificate carries every parsed extension kind. Some kinds repeat, to show which ones
// accumulate and which keep only the last occurrence.
TEST(Extensions, ContentsOfTheRecognisedKinds) {
    Certificate c = ok({
        extension("2.5.29.15", bits(hex("a1 80"), 7), true),  // bits 0, 2, 7, 8
        extension("2.5.29.37", seq({oid("1.3.6.1.5.5.7.3.1"), oid("1.2.3.4"), oid("1.3.6.1.4.1.311.10.3.3")})),
        extension("2.5.29.37", seq({oid("1.3.6.1.5.5.7.3.1"), oid("2.5.29.37.0")})),
        // serverAuth's last arc plus 2^64: another usage
        extension("2.5.29.37", seq({oid("1.3.6.1.5.5.7.3.18446744073709551617")})),
        extension("2.5.29.17",
                  seq({dns("a.example"), str(0x81, "x@example.com"), ctx(7, hex("7f000001"), false),
                       ctx(7, hex("00000000000000000000000000000001"), false), uri("https://h.example:8443/p?q#f"),
                       ctx(0, seq({oid("1.2.3"), ctx(0, utf8("other"))})), ctx(4, seq({})), dns("b.example")})),
        extension("2.5.29.19", seq({boolean(true), integer(0)}), true),
        extension("2.5.29.30", seq({ctx(0, cat({seq({dns(".example.com")}), seq({ctx(7, hex("0a000000ff000000"), false)})})),
                                   ctx(1, cat({seq({dns("bad.example")}), seq({str(0x81, "mail.example")})}))})),
        extension("2.5.29.31", seq({seq({ctx(0, ctx(0, cat({uri("http://crl.example/a.crl"), dns("x")})))}),
                                    seq({ctx(0, ctx(0, cat({uri("http://crl.example/b.crl")}))), ctx(2, seq({uri("http://issuer")}))}),
                                    seq({ctx(0, ctx(1, set({seq({oid("2.5.4.3"), utf8("x")})})))})})),
        extension("2.5.29.32", seq({seq({oid("2.23.140.1.2.1")}), seq({oid("1.2.3.4"), seq({seq({oid("1.3.6.1.5.5.7.2.1"), ia5("http://cps")})})})})),
        extension("2.5.29.14", octets(hex("0a1bff"))),
        extension("2.5.29.35", seq({ctx(0, hex("0102"), false)})),
        extension("2.5.29.35", seq({ctx(0, hex("0a1b"), false), ctx(2, hex("05"), false)})),
        extension("1.3.6.1.5.5.7.1.1", seq({seq({oid("1.3.6.1.5.5.7.48.1"), uri("x")}),
                                           seq({oid("1.3.6.1.5.5.7.48.2"), uri("z")}),
                                           seq({oid("1.3.6.1.5.5.7.48.1"), dns("not-a-uri")}),
                                           seq({oid("1.2.3"), uri("other-method")}),
                                           seq({oid("1.3.6.1.5.5.7.48.18446744073709551617"), uri("big-arc")})})),
        extension("1.3.6.1.5.5.7.1.1", seq({seq({oid("1.3.6.1.5.5.7.48.1"), uri("y")})})),
    });
    // Bit 0 is the top bit of the first byte, so the four set bits map to digitalSignature,
    // keyEncipherment, encipherOnly and decipherOnly.
    EXPECT_EQ(c.keyUsage, KeyUsageDigitalSignature | KeyUsageKeyEncipherment | KeyUsageEncipherOnly | KeyUsageDecipherOnly);
    // Known usages from all three extendedKeyUsage extensions are appended in order: two come from
    // the first, serverAuth and Any from the second, and none from the third.
    EXPECT_EQ(c.extKeyUsage, (std::vector<ExtKeyUsage>{ExtKeyUsage::ServerAuth, ExtKeyUsage::MicrosoftServerGatedCrypto,
                                                        ExtKeyUsage::ServerAuth, ExtKeyUsage::Any}));
    ASSERT_EQ(c.unknownExtKeyUsage.size(), 2u);
    EXPECT_EQ(c.unknownExtKeyUsage[0].dotted(), "1.2.3.4");
    // dotted() must reproduce the arc wider than 64 bits exactly.
    EXPECT_EQ(c.unknownExtKeyUsage[1].dotted(), "1.3.6.1.5.5.7.3.18446744073709551617");
    // The otherName and directoryName entries between the DNS names are accepted without failing
    // the parse.
    EXPECT_EQ(c.dnsNames, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(c.emailAddresses, std::vector<std::string>{"x@example.com"});
    ASSERT_EQ(c.ipAddresses.size(), 2u);
    EXPECT_EQ(c.ipAddresses[0], hex("7f000001"));
    EXPECT_EQ(c.ipAddresses[1].size(), 16u);
    ASSERT_EQ(c.uris.size(), 1u);
    EXPECT_EQ(c.uris[0].scheme, "https");
    EXPECT_EQ(c.uris[0].host, "h.example");
    EXPECT_TRUE(c.basicConstraintsValid);
    EXPECT_TRUE(c.isCA);
    // pathLen 0 sets maxPathLen to 0 together with maxPathLenZero. That flag tells an explicit
    // zero apart from an absent limit, which shows as -1 further down.
    EXPECT_EQ(c.maxPathLen, 0);
    EXPECT_TRUE(c.maxPathLenZero);
    EXPECT_EQ(c.permittedDNSDomains, std::vector<std::string>{".example.com"});
    EXPECT_EQ(c.excludedDNSDomains, std::vector<std::string>{"bad.example"});
    ASSERT_EQ(c.permittedIPRanges.size(), 1u);
    // An IP constraint holds the address and then the mask, four bytes each for IPv4; the mask is
    // kept separately.
    EXPECT_EQ(c.permittedIPRanges[0].mask, hex("ff000000"));
    EXPECT_EQ(c.excludedEmailAddresses, std::vector<std::string>{"mail.example"});
    // Only fullName URIs count. The dNSName beside a.crl, the cRLIssuer [2] of the second point
    // and the nameRelativeToCRLIssuer [1] of the third add nothing.
    EXPECT_EQ(c.crlDistributionPoints, (std::vector<std::string>{"http://crl.example/a.crl", "http://crl.example/b.crl"}));
    ASSERT_EQ(c.policyIdentifiers.size(), 2u);
    EXPECT_EQ(c.policyIdentifiers[1].dotted(), "1.2.3.4");
    EXPECT_EQ(c.subjectKeyId, hex("0a1bff"));
    EXPECT_EQ(c.authorityKeyId, hex("0a1b"));  // the last occurrence's
    // Access locations accumulate across both authorityInfoAccess extensions. A non-URI location,
    // another method identifier and the method with the over-64-bit arc are skipped.
    EXPECT_EQ(c.ocspServers, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(c.issuingCertificateURLs, std::vector<std::string>{"z"});
}

// Repeated keyUsage, basicConstraints, subjectAltName and authorityKeyIdentifier each take the
// last occurrence whole, empty forms included, while CRL distribution points accumulate.
TEST(Extensions, LaterOccurrenceReplaces) {
    Certificate c = ok({
        extension("2.5.29.15", bits(hex("80"), 7)),
        extension("2.5.29.15", bits(hex("04"), 2)),
        extension("2.5.29.19", seq({boolean(true), integer(3)})),
        extension("2.5.29.19", seq({})),
        extension("2.5.29.17", seq({dns("first")})),
        extension("2.5.29.17", seq({dns("second")})),
        extension("2.5.29.35", seq({ctx(0, hex("01"), false)})),
        extension("2.5.29.35", seq({})),
        extension("2.5.29.31", seq({seq({ctx(0, ctx(0, uri("a")))})})),
        extension("2.5.29.31", seq({seq({ctx(0, ctx(0, uri("b")))})})),
    });
    // 04 with 2 unused bits sets bit 5 alone, keyCertSign, and the earlier digitalSignature bit is
    // gone.
    EXPECT_EQ(c.keyUsage, KeyUsageCertSign);
    EXPECT_TRUE(c.basicConstraintsValid);
    // The empty basicConstraints SEQUENCE still counts as present, but it drops the earlier CA
    // flag and path limit.
    EXPECT_FALSE(c.isCA);
    EXPECT_EQ(c.maxPathLen, -1);
    EXPECT_FALSE(c.maxPathLenZero);
    EXPECT_EQ(c.dnsNames, std::vector<std::string>{"second"});
    EXPECT_TRUE(c.authorityKeyId.empty());
    EXPECT_EQ(c.crlDistributionPoints, (std::vector<std::string>{"a", "b"}));

    // A path length without the cA BOOLEAN: cA takes its default of false, and the limit is still
    // read.
    Certificate path = ok({extension("2.5.29.19", seq({integer(3)}))});
    EXPECT_FALSE(path.isCA);
    EXPECT_EQ(path.maxPathLen, 3);
    // A BIT STRING with no bits gives no usages and is not refused.
    Certificate empty = ok({extension("2.5.29.15", bits({}))});
    EXPECT_EQ(empty.keyUsage, 0u);
}

TEST(Extensions, RefusesMalformedContents) {
    // Each ext is a whole Extension element, so the last two cases can malform the Extension
    // SEQUENCE itself rather than its value.
    struct Case {
        const char* what;
        Buf ext;
    } cases[] = {
        {"key usage trailing bytes", extension("2.5.29.15", cat({bits(hex("80"), 7), {0}}))},
        {"key usage not a bit string", extension("2.5.29.15", octets(hex("80")))},
        {"eku trailing bytes", extension("2.5.29.37", cat({seq({oid("1.3.6.1.5.5.7.3.1")}), {0}}))},
        {"eku not identifiers", extension("2.5.29.37", seq({integer(1)}))},
        {"san trailing bytes", extension("2.5.29.17", cat({seq({dns("a")}), {0}}))},
        {"san ip of 5 bytes", extension("2.5.29.17", seq({ctx(7, hex("0102030405"), false)}))},
        {"san ip of 0 bytes", extension("2.5.29.17", seq({ctx(7, {}, false)}))},
        {"san uri with a control byte", extension("2.5.29.17", seq({uri("http://a\x01")}))},
        {"san uri with a bad escape", extension("2.5.29.17", seq({uri("http://a/%zz")}))},
        {"san uri without scheme name", extension("2.5.29.17", seq({uri(":foo")}))},
        {"san uri with a bad port", extension("2.5.29.17", seq({uri("http://a:8x/")}))},
        {"san dns not ASCII", extension("2.5.29.17", seq({dns("\xc3\xa9.example")}))},
        {"san truncated", extension("2.5.29.17", hex("30 05 82 01 61"))},
        {"basic constraints trailing bytes", extension("2.5.29.19", cat({seq({boolean(true)}), {0}}))},
        {"basic constraints path over 64 bits", extension("2.5.29.19", seq({boolean(true), integerContent(hex("010000000000000000"))}))},
        {"basic constraints extra field", extension("2.5.29.19", seq({boolean(true), integer(1), integer(1)}))},
        {"name constraints without subtrees", extension("2.5.29.30", seq({}))},
        {"name constraints ip of 4 bytes", extension("2.5.29.30", seq({ctx(0, seq({ctx(7, hex("0a000000"), false)}))}))},
        {"name constraints trailing bytes", extension("2.5.29.30", cat({seq({ctx(0, seq({dns("a")}))}), {0}}))},
        {"crl points trailing bytes", extension("2.5.29.31", cat({seq({}), {0}}))},
        {"policies not identifiers", extension("2.5.29.32", seq({seq({integer(1)})}))},
        {"policies trailing bytes", extension("2.5.29.32", cat({seq({seq({oid("1.2.3")})}), {0}}))},
        {"ski not an octet string", extension("2.5.29.14", bits(hex("01")))},
        {"ski trailing bytes", extension("2.5.29.14", cat({octets(hex("01")), octets(hex("02"))}))},
        {"ski empty value", extension("2.5.29.14", {})},
        {"aki trailing bytes", extension("2.5.29.35", cat({seq({}), {0}}))},
        {"aki not a sequence", extension("2.5.29.35", octets(hex("01")))},
        {"aia trailing bytes", extension("1.3.6.1.5.5.7.1.1", cat({seq({}), {0}}))},
        {"aia description without location", extension("1.3.6.1.5.5.7.1.1", seq({seq({oid("1.3.6.1.5.5.7.48.1")})}))},
        {"extension without value", seq({oid("1.2.3")})},
        {"extension critical not boolean", seq({oid("1.2.3"), integer(1), octets({})})},
    };
    // Every case must fail the whole parse with a message from the x509 or the asn1 layer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = withExtensions({c.ext});
        // ASSERT returns from the test, so the first case that parses ends the loop and the cases
        // after it are not run.
        ASSERT_FALSE(r);
        const std::string& e = r.error().message;
        EXPECT_TRUE(e.starts_with("x509: ") || e.starts_with("asn1: ")) << e;
    }
    // The named rejections have texts of their own.
    EXPECT_EQ(withExtensions({extension("2.5.29.30", seq({}))}).error().message, "x509: empty name constraints extension");
    // The extra byte here follows the key identifier OCTET STRING within the value. The nesting
    // therefore succeeds and only the leftover is reported.
    EXPECT_EQ(withExtensions({extension("2.5.29.14", cat({octets(hex("01")), {0}}))}).error().message,
              "x509: trailing data after subject key identifier extension");
    // Five is neither the IPv4 nor the IPv6 length, and the text names it.
    EXPECT_EQ(withExtensions({extension("2.5.29.17", seq({ctx(7, hex("0102030405"), false)}))}).error().message,
              "x509: cannot parse IP address of length 5");
    // A DER fault inside the names is named after the extension instead.
    EXPECT_EQ(withExtensions({extension("2.5.29.17", seq({Buf{0x82, 0x05, 0x61}}))}).error().message,
              "x509: invalid subject alternative name extension: asn1: syntax error: data truncated");
    // Extensions outside the parsed kinds are kept raw, whatever they hold.
    EXPECT_TRUE(withExtensions({extension("2.5.29.16", hex("ff ff")), extension("1.2.3", {})}));
}
