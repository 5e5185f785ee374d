/*
 * Checks how distinguishedNameString renders certificate subjects: dnOf places the given RDN
 * elements in a default certificate's subject, parses the whole certificate and renders the parsed
 * subject. A table of cases covers ordering, escaping, hex output for other types, and repeated or
 * multi-valued RDNs. A last check covers a long value.
 */
#include <gtest/gtest.h>

#include "tests/support/build.h"
#include "platform/x509/x509.h"

using namespace build;
using namespace platform::x509;

namespace {

// On a parse failure it records a non-fatal failure and returns an empty string, so the table
// still builds and that case also fails its comparison.
std::string dnOf(std::initializer_list<Buf> rdns) {
    CertParts p;
    p.subject = seq(rdns);
    auto c = parseCertificate(p.der());
    EXPECT_TRUE(c) << c.error().message;
    return c ? distinguishedNameString(c->subject) : "";
}

}  // namespace

TEST(DistinguishedName, GroupsOrderEscapesAndOtherTypes) {
    // The expectations show the rules. Standard types come out in a fixed order whatever their
    // input order, and a later CN replaces an earlier one. Repeated O values join with '+'. Other
    // types follow in reverse input order as '#' plus hex DER, and a standard type with a non-text
    // value is dropped.
    struct Case {
        const char* what;
        std::string dn;
        const char* expected;
    } cases[] = {
        {"mixed with a given name",
         dnOf({attribute("2.5.4.6", printable("XX")), attribute("2.5.4.10", utf8("Example Org")),
               attribute("2.5.4.3", utf8("Test CA")), attribute("2.5.4.42", utf8("Ann"))}),
         "CN=Test CA,O=Example Org,C=XX,2.5.4.42=#1303416e6e"},
        {"two organizations", dnOf({attribute("2.5.4.10", utf8("A")), attribute("2.5.4.10", utf8("B"))}), "O=A+O=B"},
        {"two common names", dnOf({attribute("2.5.4.3", utf8("one")), attribute("2.5.4.3", utf8("two"))}), "CN=two"},
        {"comma escaped", dnOf({attribute("2.5.4.10", utf8("Acme, Inc."))}), "O=Acme\\, Inc."},
        {"all standard types in group order",
         dnOf({attribute("2.5.4.5", printable("77")), attribute("2.5.4.3", utf8("cn")), attribute("2.5.4.11", utf8("ou")),
               attribute("2.5.4.10", utf8("o")), attribute("2.5.4.17", utf8("pc")), attribute("2.5.4.9", utf8("st")),
               attribute("2.5.4.7", utf8("l")), attribute("2.5.4.8", utf8("p")), attribute("2.5.4.6", utf8("c"))}),
         "SERIALNUMBER=77,CN=cn,OU=ou,O=o,POSTALCODE=pc,STREET=st,L=l,ST=p,C=c"},
        {"other types last, the last first",
         dnOf({attribute("0.9.2342.19200300.100.1.25", ia5("com")), attribute("2.5.4.3", utf8("x")),
               attribute("0.9.2342.19200300.100.1.25", ia5("example"))}),
         "CN=x,0.9.2342.19200300.100.1.25=#13076578616d706c65,0.9.2342.19200300.100.1.25=#1303636f6d"},
        {"special characters", dnOf({attribute("2.5.4.3", utf8("a+b\"c\\d<e>f;g=h"))}), "CN=a\\+b\\\"c\\\\d\\<e\\>f\\;g=h"},
        {"blanks at the ends", dnOf({attribute("2.5.4.3", utf8("  mid  "))}), "CN=\\  mid \\ "},
        {"number sign first only", dnOf({attribute("2.5.4.3", utf8("#a#"))}), "CN=\\#a#"},
        {"one blank", dnOf({attribute("2.5.4.3", utf8(" "))}), "CN=\\ "},
        {"non-ASCII unescaped", dnOf({attribute("2.5.4.10", utf8("M\xc3\xbcnchen"))}), "O=M\xc3\xbcnchen"},
        {"other type as UTF8String",
         dnOf({attribute("2.5.4.42", printable("a*b"))}), "2.5.4.42=#0c03612a62"},
        {"other type non-text keeps its DER", dnOf({attribute("1.2.3", integer(5))}), "1.2.3=#020105"},
        {"standard type non-text not shown", dnOf({attribute("2.5.4.3", integer(5)), attribute("2.5.4.10", utf8("o"))}), "O=o"},
        {"empty name", dnOf({}), ""},
        {"multi-valued RDN flattened",
         dnOf({set({seq({oid("2.5.4.3"), utf8("c")}), seq({oid("2.5.4.11"), utf8("u")})})}), "CN=c,OU=u"},
    };
    // Each dn was rendered while the array was initialised; the label tells the cases apart.
    for (const auto& c : cases) EXPECT_EQ(c.dn, c.expected) << c.what;

    // A long value gets the long length form in its re-encoding.
    std::string longValue(200, 'a');
    // 200 bytes exceeds 127, so the re-encoded length takes the long form 0x81 0xc8.
    std::string dn = dnOf({attribute("2.5.4.42", utf8(longValue))});
    EXPECT_TRUE(dn.starts_with("2.5.4.42=#1381c8616161")) << dn;
}
