// Certificates made at test time with the openssl CLI, parsed by the X.509
// parser and rendered. Key material is random, so key and signature dumps
// are checked for their layout and against the numbers libcrypto reads from
// the same key; everything else is compared as written.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/x509/x509.h"
#include "scrivlet/scrivlet.h"
#include "tests/support/build.h"

namespace {

namespace fs = std::filesystem;
using build::Buf;

// Config for openssl req. The ext section asks for many extension kinds at once, including a
// repeated serverAuth usage, unregistered OIDs, a critical unknown extension and 2.5.29.16. The
// badcomment section gives nsComment as a VisibleString, which the renderer refuses.
const char* const extensionConfig = R"([req]
distinguished_name = dn
[dn]
[ext]
subjectKeyIdentifier = 0A:1B:FF
authorityKeyIdentifier = keyid:always
keyUsage = critical, digitalSignature, keyCertSign
extendedKeyUsage = serverAuth, 1.3.6.1.4.1.311.10.3.3, 1.2.3.4.5, serverAuth
subjectAltName = DNS:a.example, IP:127.0.0.1, IP:::ffff:10.1.2.3, IP:2001:db8::1, email:x@example.org, URI:http://u.example/
basicConstraints = critical, CA:TRUE, pathlen:0
nameConstraints = permitted;DNS:.example.org, excluded;DNS:bad.example
crlDistributionPoints = URI:http://c.example/1.crl
certificatePolicies = 2.23.140.1.2.1, 1.3.6.1.4.1.1
nsComment = "hello"
1.2.3.4 = critical, ASN1:UTF8String:x
2.5.29.16 = ASN1:NULL
authorityInfoAccess = OCSP;URI:http://o.example/, caIssuers;URI:http://ca.example/ca.crt
[badcomment]
nsComment = ASN1:VISIBLESTRING:hello
)";

// Suite fixture with one temporary directory shared by every test. Keys and certificates are
// written there under fixed names, so tests that must not clash need distinct key names.
class Fixtures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp fills in the X's of tmpl in place, so after the call tmpl holds the created
        // directory's path.
        char tmpl[] = "/tmp/scrivlet-fixtures-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream(dir / "ext.cnf") << extensionConfig;
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }

    static void run(const std::string& cmd) {
        // Runs the command in the fixture directory so relative file names resolve there. Output
        // is discarded, timeout limits each command to 60 seconds, and a nonzero exit status
        // records a failure naming the command.
        const std::string full = "cd '" + dir.string() + "' && timeout 60 " + cmd + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
    }
    static Buf read(const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        // Reads the whole file as raw bytes. The binary mode keeps DER unchanged.
        return Buf(std::istreambuf_iterator<char>(in), {});
    }
    // A self-signed certificate for key `key` (made beforehand).
    static std::string makeCert(const std::string& key, const std::string& args) {
        // The certificate file is named after the key, so calling makeCert twice for one key
        // overwrites the earlier certificate.
        const std::string out = key + ".der";
        run("openssl req -x509 -new -key " + key + ".pem -days 30 -config ext.cnf -outform DER -out " + out + " " +
            args);
        return out;
    }
    static platform::Result<std::string> render(const std::string& der) {
        Buf bytes = read(der);
        auto cert = platform::x509::parseCertificate(bytes);
        // A parse failure is recorded here and also returned as an error, so the caller's ASSERT
        // on the result stops the test.
        EXPECT_TRUE(cert) << cert.error().message;
        if (!cert) return platform::fail("unparsed");
        return scrivlet::CertificateText(*cert);
    }
    // A key component as lower-case hex of its magnitude bytes.
    static std::string keyParam(const std::string& key, const char* name) {
        FILE* f = std::fopen((dir / (key + ".pem")).c_str(), "r");
        // The component is read from the private key file through libcrypto, which is separate
        // from the parser under test.
        EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        BIGNUM* bn = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1) << name;
        std::string hex;
        // BN_num_bytes gives the minimal big-endian length and BN_bn2bin writes exactly that many
        // bytes, so the hex never starts with a zero byte.
        std::vector<unsigned char> mag(BN_num_bytes(bn));
        BN_bn2bin(bn, mag.data());
        for (unsigned char b : mag) hex += fmt::format("{:02x}", b);
        BN_free(bn);
        EVP_PKEY_free(pkey);
        return hex;
    }
    static std::string signatureHex(const std::string& der) {
        Buf bytes = read(der);
        const unsigned char* p = bytes.data();
        // libcrypto decodes the certificate on its own, so the expected signature bytes come from
        // a second reader.
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
        const ASN1_BIT_STRING* sig = nullptr;
        X509_get0_signature(&sig, nullptr, x);
        std::string hex;
        // The hex of the BIT STRING's content bytes, in order.
        for (int i = 0; i < ASN1_STRING_length(sig); ++i) hex += fmt::format("{:02x}", ASN1_STRING_get0_data(sig)[i]);
        X509_free(x);
        return hex;
    }

    // Set once in SetUpTestSuite and read by all the static helpers.
    static fs::path dir;
};
fs::path Fixtures::dir;

// The hex digits of the dump under `label`, checking its layout: lines of
// `indent` blanks and `perLine` colon-joined bytes, a colon at the end of
// every line but the last.
std::string dumpDigits(const std::string& text, const std::string& label, std::size_t indent, std::size_t perLine) {
    // Only the first occurrence of label is used, so callers pass a suffix of the text when the
    // same label appears more than once.
    auto at = text.find(label);
    EXPECT_NE(at, std::string::npos) << label;
    if (at == std::string::npos) return {};
    at += label.size();
    const std::string lead(indent, ' ');
    std::string digits;
    // A dump line is a newline, exactly indent blanks, then a non-blank character. A line that is
    // more indented or less indented ends the dump.
    while (text.compare(at, indent + 1, "\n" + lead) == 0 && text[at + indent + 1] != ' ') {
        const auto end = text.find('\n', at + 1);
        const std::string line = text.substr(at + 1 + indent, end - at - 1 - indent);
        // The current line is the last one when the next line does not share the dump's exact
        // indent.
        const bool last = text.compare(end, indent + 1, "\n" + lead) != 0 || text[end + indent + 1] == ' ';
        // Every line but the last holds exactly perLine bytes, at three characters each (two hex
        // digits and a colon), so 15 bytes make 45 characters.
        EXPECT_EQ(line.size(), last ? line.size() : perLine * 3) << label << ": " << line;
        EXPECT_EQ(line.back() == ':', !last) << label << ": " << line;
        // The last line may be shorter but never longer than a full line.
        EXPECT_LE(line.size(), perLine * 3) << label << ": " << line;
        for (char c : line)
            if (c != ':') digits += c;
        at = end;
    }
    return digits;
}

TEST_F(Fixtures, EcdsaWithEveryExtensionKind) {
    run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem");
    // -set_serial -5 gives a negative serial, which the expected header shows in both decimal and
    // hex with a minus sign.
    const std::string der = makeCert("ec", "-subj '/C=DE/O=Example, Inc./CN=ext' -set_serial -5 -extensions ext");
    auto text = render(der);
    ASSERT_TRUE(text) << text.error().message;
    // rfind at position 0 checks that the text starts with this header. The check stops at Not
    // Before because the validity dates depend on when the test runs.
    EXPECT_EQ(text->rfind(R"(Certificate:
    Data:
        Version: 3 (0x2)
        Serial Number: -5 (-0x5)
    Signature Algorithm: ECDSA-SHA256
        Issuer: C=DE,O=Example, Inc.,CN=ext
        Validity
            Not Before: )",
                          0),
              0u)
        << *text;
    // The comma inside the O value stays unescaped in both name lines.
    EXPECT_NE(text->find(" UTC\n        Subject: C=DE,O=Example, Inc.,CN=ext\n        Subject Public Key Info:\n"
                         "            Public Key Algorithm: ECDSA\n                Public-Key: (256 bit)\n"),
              std::string::npos);
    // The coordinates are dumped 15 bytes per line at a 20-blank indent and compared with the
    // values libcrypto reads from the same key.
    EXPECT_EQ(dumpDigits(*text, "                X:", 20, 15), keyParam("ec", OSSL_PKEY_PARAM_EC_PUB_X));
    EXPECT_EQ(dumpDigits(*text, "                Y:", 20, 15), keyParam("ec", OSSL_PKEY_PARAM_EC_PUB_Y));
    const std::string section = R"(                Curve: P-256
        X509v3 extensions:
            X509v3 Subject Key Identifier:
                0A:1B:FF
            X509v3 Authority Key Identifier:
                keyid:0A:1B:FF
            X509v3 Key Usage: critical
                Digital Signature, Certificate Sign
            X509v3 Extended Key Usage:
                TLS Web Server Authentication, UNKNOWN, TLS Web Server Authentication
            X509v3 Subject Alternative Name:
                DNS:a.example
                email:x@example.org
                IP Address:127.0.0.1, IP Address:10.1.2.3, IP Address:2001:db8::1
            X509v3 Basic Constraints: critical
                CA:TRUE, pathlen:0
            X509v3 Name Constraints:
                Permitted:
                  .example.org
            X509v3 CRL Distribution Points:

                Full Name:
                  URI:http://c.example/1.crl

            X509v3 Certificate Policies:
                Policy: 2.23.140.1.2.1
                Policy: 1.3.6.1.4.1.1
            Netscape Comment:
                hello
            Unknown extension 1.2.3.4
Unknown extension 2.5.29.16
            Authority Information Access:
                OCSP - URI:http://o.example/
                CA Issuers - URI:http://ca.example/ca.crt


    Signature Algorithm: ECDSA-SHA256)";
    EXPECT_NE(text->find(section), std::string::npos) << *text;
    // rfind picks the last Signature Algorithm line, the one heading the signature dump, which has
    // 18 bytes per line at a 9-blank indent.
    const auto sigAt = text->rfind("    Signature Algorithm: ECDSA-SHA256");
    EXPECT_EQ(dumpDigits(text->substr(sigAt), "    Signature Algorithm: ECDSA-SHA256", 9, 18), signatureHex(der));
    EXPECT_EQ(text->back(), '\n');
}

TEST_F(Fixtures, Rsa2048ExponentThree) {
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -pkeyopt rsa_keygen_pubexp:3 -out rsa.pem");
    // A serial with its top bit set must still print as positive, in decimal and in hex.
    const std::string der = makeCert("rsa", "-subj /CN=rsa -set_serial 0x8000000000000000000000000000000000000001");
    auto text = render(der);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_NE(text->find("        Serial Number: 730750818665451459101842416358141509827966271489 "
                         "(0x8000000000000000000000000000000000000001)\n"),
              std::string::npos);
    EXPECT_NE(text->find("            Public Key Algorithm: RSA\n                Public-Key: (2048 bit)\n"
                         "                Modulus:\n"),
              std::string::npos);
    const std::string modulus = dumpDigits(*text, "                Modulus:", 20, 15);
    EXPECT_EQ(modulus, keyParam("rsa", OSSL_PKEY_PARAM_RSA_N));
    // A 2048-bit modulus is 256 bytes, or 512 hex digits. Matching keyParam also shows that no
    // sign byte is dumped in front of it.
    EXPECT_EQ(modulus.size(), 512u);
    EXPECT_NE(text->find("\n                Exponent: 3 (0x3)\n"), std::string::npos);
    const auto sigAt = text->rfind("    Signature Algorithm: SHA256-RSA");
    ASSERT_NE(sigAt, std::string::npos);
    EXPECT_EQ(dumpDigits(text->substr(sigAt), "    Signature Algorithm: SHA256-RSA", 9, 18), signatureHex(der));
}

TEST_F(Fixtures, DsaBlock) {
    run("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -pkeyopt dsa_paramgen_q_bits:160 "
        "-out dsap.pem");
    run("openssl genpkey -paramfile dsap.pem -out dsa.pem");
    // -multivalue-rdn puts CN and O into one RDN. The subject line lists them flat, and L has no
    // short name here, so it shows as UnknownOID=2.5.4.7.
    auto text = render(makeCert("dsa", "-multivalue-rdn -subj '/CN=dsa+O=Multi/L=Berlin/emailAddress=a@b'"));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_NE(text->find("        Subject: CN=dsa,O=Multi,UnknownOID=2.5.4.7,emailAddress=a@b\n"), std::string::npos);
    EXPECT_NE(text->find("    Signature Algorithm: DSA-SHA256\n"), std::string::npos);
    EXPECT_NE(text->find("            Public Key Algorithm: DSA\n                pub:\n"), std::string::npos);
    // The DSA block has no Public-Key size line.
    EXPECT_EQ(text->find("Public-Key:"), std::string::npos);
    EXPECT_EQ(dumpDigits(*text, "                pub:", 20, 15), keyParam("dsa", OSSL_PKEY_PARAM_PUB_KEY));
    EXPECT_EQ(dumpDigits(*text, "                P:", 20, 15), keyParam("dsa", OSSL_PKEY_PARAM_FFC_P));
    EXPECT_EQ(dumpDigits(*text, "                Q:", 20, 15), keyParam("dsa", OSSL_PKEY_PARAM_FFC_Q));
    EXPECT_EQ(dumpDigits(*text, "                G:", 20, 15), keyParam("dsa", OSSL_PKEY_PARAM_FFC_G));
    // The public value comes before the domain parameters, which appear in the order P, Q, G.
    EXPECT_LT(text->find("pub:"), text->find("P:"));
    EXPECT_LT(text->find("Q:"), text->find("G:"));
}

TEST_F(Fixtures, CurvesP224AndP521) {
    for (auto [curve, bits, sigName] : {std::tuple{"P-224", "224", "ECDSA-SHA256"}, std::tuple{"P-521", "521", "ECDSA-SHA512"}}) {
        const std::string key = std::string("k") + bits;
        run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + std::string(curve) + " -out " + key + ".pem");
        // bits[0] == '5' picks -sha512 for P-521, so its signature shows as ECDSA-SHA512. P-224
        // keeps SHA-256.
        auto text = render(makeCert(key, std::string("-subj /CN=ec -sha") + (bits[0] == '5' ? "512" : "256")));
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_NE(text->find(std::string("                Public-Key: (") + bits + " bit)\n"), std::string::npos);
        EXPECT_NE(text->find(std::string("                Curve: ") + curve + "\n"), std::string::npos);
        EXPECT_NE(text->find(std::string("    Signature Algorithm: ") + sigName + "\n"), std::string::npos);
        EXPECT_EQ(dumpDigits(*text, "                X:", 20, 15), keyParam(key, OSSL_PKEY_PARAM_EC_PUB_X));
        EXPECT_EQ(dumpDigits(*text, "                Y:", 20, 15), keyParam(key, OSSL_PKEY_PARAM_EC_PUB_Y));
    }
}

TEST_F(Fixtures, RefusedCertificatesGiveOnlyTheError) {
    run("openssl genpkey -algorithm ED25519 -out ed.pem");
    auto ed = render(makeCert("ed", "-subj /CN=ed"));
    ASSERT_FALSE(ed);
    // An Ed25519 key gives only an error, with no partial text.
    EXPECT_EQ(ed.error().message, "scrivlet: Unknown public key type");

    run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out nsc.pem");
    // A Netscape comment that is not an IA5String fails the whole rendering, and the error names
    // the extension's OID.
    auto comment = render(makeCert("nsc", "-subj /CN=c -extensions badcomment"));
    ASSERT_FALSE(comment);
    EXPECT_EQ(comment.error().message, "scrivlet: Error parsing OID 2.16.840.1.113730.1.13");
}

// X.667 UUID identifiers: 128-bit arcs under 2.25 in a policy, an extended
// key usage, an unknown extension, the standard extension arc and a name
// attribute type, shown in decimal. The 2.5.29 arc is 2^64 + 14, so a
// parser that dropped the high bits would take it for a key identifier.
TEST_F(Fixtures, ArcsBeyond64Bits) {
    // oid_section gives the UUID attribute type a short name, so -subj can use it as
    // uuidAttribute.
    std::ofstream(dir / "uuid.cnf") << R"(oid_section = uuid_oids
[uuid_oids]
uuidAttribute = 2.25.329800735698586629295641978511506172920
[req]
distinguished_name = dn
[dn]
[ext]
extendedKeyUsage = serverAuth, 2.25.329800735698586629295641978511506172918
certificatePolicies = 2.25.329800735698586629295641978511506172918, 2.23.140.1.2.1
2.25.329800735698586629295641978511506172919 = ASN1:UTF8String:x
2.5.29.18446744073709551630 = ASN1:NULL
)";
    run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out uuid.pem");
    run("openssl req -x509 -new -key uuid.pem -days 30 -config uuid.cnf -extensions ext "
        "-subj /uuidAttribute=uuid/CN=big -outform DER -out uuid.der");
    const Buf bytes = read("uuid.der");
    auto cert = platform::x509::parseCertificate(bytes);
    ASSERT_TRUE(cert) << cert.error().message;
    // The parser's own DN string lists the RDNs in reverse of their -subj order. The unregistered
    // attribute's value is written as # followed by hex.
    const std::string subject = "CN=big,2.25.329800735698586629295641978511506172920=#130475756964";
    EXPECT_EQ(platform::x509::distinguishedNameString(cert->subject), subject);
    // The certificate is self-signed, so the issuer equals the subject.
    EXPECT_EQ(platform::x509::distinguishedNameString(cert->issuer), subject);
    ASSERT_EQ(cert->unknownExtKeyUsage.size(), 1u);
    // Only the UUID usage lands in unknownExtKeyUsage, and its 128-bit arc keeps every digit.
    EXPECT_EQ(cert->unknownExtKeyUsage[0].dotted(), "2.25.329800735698586629295641978511506172918");

    auto text = scrivlet::CertificateText(*cert);
    ASSERT_TRUE(text) << text.error().message;
    // The renderer keeps the certificate's RDN order and shows the unregistered type as UnknownOID
    // followed by the dotted id.
    EXPECT_NE(text->find("        Issuer: UnknownOID=2.25.329800735698586629295641978511506172920,CN=big\n"),
              std::string::npos)
        << *text;
    EXPECT_NE(text->find("        Subject: UnknownOID=2.25.329800735698586629295641978511506172920,CN=big\n"),
              std::string::npos);
    // The unknown usage held in unknownExtKeyUsage is left out of the Extended Key Usage line, so
    // only serverAuth is written.
    EXPECT_NE(text->find(R"(        X509v3 extensions:
            X509v3 Extended Key Usage:
                TLS Web Server Authentication
            X509v3 Certificate Policies:
                Policy: 2.25.329800735698586629295641978511506172918
                Policy: 2.23.140.1.2.1
            Unknown extension 2.25.329800735698586629295641978511506172919
Unknown extension 2.5.29.18446744073709551630
)"),
              std::string::npos)
        << *text;
}

// A negative path length parses, keeps its value and shows like an absent
// one; one that does not fit 64 bits is still refused.
TEST_F(Fixtures, NegativePathLength) {
    run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out neg.pem");
    // The third value is the smallest signed 64-bit integer.
    for (const char* pathLen : {"-1", "-5", "-9223372036854775808"}) {
        SCOPED_TRACE(pathLen);
        const std::string der = makeCert(
            "neg", std::string("-subj /CN=neg -addext basicConstraints=critical,CA:TRUE,pathlen:") + pathLen);
        const Buf bytes = read(der);
        auto cert = platform::x509::parseCertificate(bytes);
        ASSERT_TRUE(cert) << cert.error().message;
        // to_string gives back the exact input, so the value survives parsing down to the 64-bit
        // minimum.
        EXPECT_EQ(std::to_string(cert->maxPathLen), pathLen);
        // maxPathLenZero stays false, which is why the rendered constraint shows no pathlen.
        EXPECT_FALSE(cert->maxPathLenZero);
        EXPECT_TRUE(cert->isCA);
        auto text = scrivlet::CertificateText(*cert);
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_NE(text->find("            X509v3 Basic Constraints: critical\n                CA:TRUE\n"),
                  std::string::npos)
            << *text;
    }
    const std::string der =
        makeCert("neg", "-subj /CN=neg -addext basicConstraints=critical,CA:TRUE,pathlen:-9223372036854775809");
    const Buf bytes = read(der);
    auto cert = platform::x509::parseCertificate(bytes);
    ASSERT_FALSE(cert);
    EXPECT_EQ(cert.error().message.rfind("x509: invalid basic constraints extension: ", 0), 0u)
        << cert.error().message;
}

// A certificate assembled byte by byte around a real key: version 2 with
// unique identifiers and extensions, empty names, a time with an offset that
// the local zone (UTC here) does not have, a 19-byte signature.
TEST_F(Fixtures, HandAssembledVersion2) {
    using namespace build;
    run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out v2.pem");
    // Exports the key's SubjectPublicKeyInfo as DER, so the hand-built certificate carries a real
    // P-256 key.
    run("openssl pkey -in v2.pem -pubout -outform DER -out v2.spki");
    CertParts p;
    // An explicit [0] tag holding 1, which the text shows as Version: 2 (0x1).
    p.version = ctx(0, integer(1));
    p.serial = integer(-5);
    p.signature = p.outerAlgorithm = algorithm("1.2.840.10045.4.3.2");
    p.issuer = p.subject = seq({});
    // Not Before is a UTCTime and Not After a GeneralizedTime with a -0530 offset, which the text
    // keeps numeric.
    p.validity = seq({str(0x17, "210305090702Z"), str(0x18, "20310305090702-0530")});
    p.publicKey = read("v2.spki");
    // Implicit [1] and [2] BIT STRING contents whose first byte is the count of unused bits. So 04
    // ab c0 drops four bits and shows as 0a:bc, while 00 01 02 03 shows as 01:02:03.
    p.issuerUniqueId = ctx(1, hex("04 ab c0"), false);
    p.subjectUniqueId = ctx(2, hex("00 010203"), false);
    p.extensions = {extension("1.2.3.4", null())};
    Buf sig;
    // 19 bytes fill one 18-byte line, and the last byte goes on a line of its own.
    for (int i = 0; i < 19; ++i) sig.push_back(static_cast<std::uint8_t>(0x10 + i));
    p.signatureValue = bits(sig);
    auto cert = platform::x509::parseCertificate(p.der());
    ASSERT_TRUE(cert) << cert.error().message;
    auto text = scrivlet::CertificateText(*cert);
    ASSERT_TRUE(text) << text.error().message;
    // Empty issuer and subject names print nothing after their labels, so the next label follows
    // on the same line.
    EXPECT_EQ(text->rfind(R"(Certificate:
    Data:
        Version: 2 (0x1)
        Serial Number: -5 (-0x5)
    Signature Algorithm: ECDSA-SHA256
        Issuer:         Validity
            Not Before: Mar 5 09:07:02 2021 UTC
            Not After : Mar 5 09:07:02 2031 -0530
        Subject:         Subject Public Key Info:
            Public Key Algorithm: ECDSA
)",
                          0),
              0u)
        << *text;
    // No extension section appears between the key and the unique IDs, even though the version 2
    // certificate carries an extension.
    const std::string tail = R"(                Curve: P-256
        Issuer Unique ID: 0a:bc
        Subject Unique ID: 01:02:03
    Signature Algorithm: ECDSA-SHA256
         10:11:12:13:14:15:16:17:18:19:1a:1b:1c:1d:1e:1f:20:21:
         22
)";
    // Guards substr against a text shorter than the expected tail.
    ASSERT_GE(text->size(), tail.size());
    EXPECT_EQ(text->substr(text->size() - tail.size()), tail);
}

}  // namespace
