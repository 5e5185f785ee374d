// Certificates made at test time by the openssl CLI, checked field by field
// against libcrypto's own reading of the same bytes.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/tls/pkey.h"
#include "platform/x509/x509.h"

using namespace platform::x509;
using platform::tls::crypto::makePublicKey;
using Buf = std::vector<std::uint8_t>;

namespace {

// Describes one certificate made by openssl req in SetUpTestSuite, with the algorithms and key
// size the parser should report for it.
struct Kind {
    const char* name;
    const char* newkey;  // -newkey argument (a parameter file is made for dsa)
    const char* extra;   // further req arguments
    // bits is compared only for RSA moduli and ECDSA curves, so the dsa and ed25519 values go
    // unchecked.
    SignatureAlgorithm sig;
    PublicKeyAlgorithm key;
    int bits;  // modulus bits or curve size
};

// Each name also becomes the file stem and the CN. The PSS entry's options must match the padding
// and the 32-byte salt set in signatureVerifies.
const Kind kinds[] = {
    {"rsa1024", "rsa:1024", "-sha256", SignatureAlgorithm::SHA256WithRSA, PublicKeyAlgorithm::RSA, 1024},
    {"rsa2048pss", "rsa:2048", "-sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32",
     SignatureAlgorithm::SHA256WithRSAPSS, PublicKeyAlgorithm::RSA, 2048},
    {"rsa3072", "rsa:3072", "-sha512", SignatureAlgorithm::SHA512WithRSA, PublicKeyAlgorithm::RSA, 3072},
    {"rsa2048sha1", "rsa:2048", "-sha1", SignatureAlgorithm::SHA1WithRSA, PublicKeyAlgorithm::RSA, 2048},
    {"dsa", "dsa:DIR/dsa.param", "-sha256", SignatureAlgorithm::DSAWithSHA256, PublicKeyAlgorithm::DSA, 2048},
    {"p224", "ec -pkeyopt ec_paramgen_curve:P-224", "-sha256", SignatureAlgorithm::ECDSAWithSHA256, PublicKeyAlgorithm::ECDSA, 224},
    {"p256", "ec -pkeyopt ec_paramgen_curve:P-256", "-sha256", SignatureAlgorithm::ECDSAWithSHA256, PublicKeyAlgorithm::ECDSA, 256},
    {"p384", "ec -pkeyopt ec_paramgen_curve:P-384", "-sha384", SignatureAlgorithm::ECDSAWithSHA384, PublicKeyAlgorithm::ECDSA, 384},
    {"p521", "ec -pkeyopt ec_paramgen_curve:P-521", "-sha512", SignatureAlgorithm::ECDSAWithSHA512, PublicKeyAlgorithm::ECDSA, 521},
    {"ed25519", "ed25519", "", SignatureAlgorithm::PureEd25519, PublicKeyAlgorithm::Ed25519, 0},
};

// Made once per suite; run() puts it in place of each DIR, and TearDownTestSuite deletes it.
std::string dir;

// Substitutes DIR, silences the shell command and requires exit status 0. Because ASSERT_EQ
// returns only from run, the caller's later commands still run after a failure.
void run(std::string cmd) {
    for (std::size_t p; (p = cmd.find("DIR")) != std::string::npos;) cmd.replace(p, 3, dir);
    cmd += " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Returns an empty buffer when the file is missing, which callers check before parsing.
Buf readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Buf(std::istreambuf_iterator<char>(f), {});
}

// The final 1 asks for the numeric dotted form, the form dotted() is compared against; a longer
// text is cut to the buffer.
std::string dotted(const ASN1_OBJECT* o) {
    char buf[256];
    OBJ_obj2txt(buf, sizeof buf, o, 1);
    return buf;
}

// Produces big-endian bytes with no leading zeros, the form compared against magnitude().
Buf bnBytes(const BIGNUM* bn) {
    Buf b(BN_num_bytes(bn));
    BN_bn2bin(bn, b.data());
    return b;
}

// Reads a named BIGNUM parameter of the key. A failure is recorded and yields an empty buffer, and
// BN_free ignores the null left in that case.
Buf pkeyBn(EVP_PKEY* k, const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &bn), 1) << name;
    Buf b = bn ? bnBytes(bn) : Buf{};
    BN_free(bn);
    return b;
}

// ASN1_TIME_to_tm fills UTC fields, so timegm, not mktime, converts them without applying the
// local zone.
std::int64_t unixTime(const ASN1_TIME* t) {
    std::tm tm{};
    ASN1_TIME_to_tm(t, &tm);
    return timegm(&tm);
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A null result means libcrypto refused the bytes; d2i_X509 moves p past what it read.
X509Ptr opensslParse(const Buf& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// libcrypto lists one entry per attribute in encoding order, so ours.attributes must hold the same
// count in the same order. Values are compared as raw string bytes.
void expectNameMatches(const Name& ours, const X509_NAME* theirs) {
    ASSERT_EQ(ours.attributes.size(), static_cast<std::size_t>(X509_NAME_entry_count(theirs)));
    for (int i = 0; i < X509_NAME_entry_count(theirs); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(theirs, i);
        EXPECT_EQ(ours.attributes[i].type.dotted(), dotted(X509_NAME_ENTRY_get_object(e)));
        const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
        EXPECT_EQ(ours.attributes[i].value.text,
                  std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v)));
    }
}

// The record against libcrypto's reading of the same certificate.
void expectMatchesOpenSSL(const Certificate& c, const Buf& der) {
    X509Ptr x = opensslParse(der);
    ASSERT_TRUE(x);
    // libcrypto counts versions from 0, ours from 1.
    EXPECT_EQ(c.version, X509_get_version(x.get()) + 1);
    // Comparing decimal strings handles serials longer than 64 bits, such as the leaf's.
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
    char* dec = BN_bn2dec(serial);
    EXPECT_EQ(c.serialNumber.decimal(), dec);
    OPENSSL_free(dec);
    BN_free(serial);
    EXPECT_EQ(c.notBefore.unixSeconds, unixTime(X509_get0_notBefore(x.get())));
    EXPECT_EQ(c.notAfter.unixSeconds, unixTime(X509_get0_notAfter(x.get())));
    // The generated validity start is expected in UTCTime form.
    EXPECT_TRUE(c.notBefore.utc);
    expectNameMatches(c.issuer, X509_get_issuer_name(x.get()));
    expectNameMatches(c.subject, X509_get_subject_name(x.get()));

    // The TBS bytes libcrypto encodes must equal rawTBSCertificate exactly, since those are the
    // bytes the signature covers.
    unsigned char* tbs = nullptr;
    int tbsLen = i2d_re_X509_tbs(x.get(), &tbs);
    EXPECT_EQ(Buf(c.rawTBSCertificate.begin(), c.rawTBSCertificate.end()), Buf(tbs, tbs + tbsLen));
    OPENSSL_free(tbs);
    const ASN1_BIT_STRING* sig;
    const X509_ALGOR* alg;
    X509_get0_signature(&sig, &alg, x.get());
    // Compared as the BIT STRING's content, without its unused-bits byte.
    EXPECT_EQ(c.signature, Buf(sig->data, sig->data + sig->length));

    // Checks the same count, order, identifiers, flags and inner value bytes, unknown extensions
    // included.
    ASSERT_EQ(c.extensions.size(), static_cast<std::size_t>(X509_get_ext_count(x.get())));
    for (int i = 0; i < X509_get_ext_count(x.get()); ++i) {
        X509_EXTENSION* e = X509_get_ext(x.get(), i);
        EXPECT_EQ(c.extensions[i].id.dotted(), dotted(X509_EXTENSION_get_object(e)));
        EXPECT_EQ(c.extensions[i].critical, X509_EXTENSION_get_critical(e) == 1);
        const ASN1_OCTET_STRING* d = X509_EXTENSION_get_data(e);
        EXPECT_EQ(c.extensions[i].value, Buf(d->data, d->data + d->length));
    }

    EVP_PKEY* k = X509_get0_pubkey(x.get());
    ASSERT_TRUE(k);
    switch (c.publicKeyAlgorithm) {
    case PublicKeyAlgorithm::RSA: {
        auto& r = std::get<RsaPublicKey>(c.publicKey);
        EXPECT_EQ(r.n.magnitude(), pkeyBn(k, OSSL_PKEY_PARAM_RSA_N));
        // The exponent is held as an integer, so it goes through BigInt to reach the same byte
        // form.
        EXPECT_EQ(BigInt::fromInt64(r.e).magnitude(), pkeyBn(k, OSSL_PKEY_PARAM_RSA_E));
        break;
    }
    case PublicKeyAlgorithm::DSA: {
        auto& d = std::get<DsaPublicKey>(c.publicKey);
        EXPECT_EQ(d.p.magnitude(), pkeyBn(k, OSSL_PKEY_PARAM_FFC_P));
        EXPECT_EQ(d.q.magnitude(), pkeyBn(k, OSSL_PKEY_PARAM_FFC_Q));
        EXPECT_EQ(d.g.magnitude(), pkeyBn(k, OSSL_PKEY_PARAM_FFC_G));
        EXPECT_EQ(d.y.magnitude(), pkeyBn(k, OSSL_PKEY_PARAM_PUB_KEY));
        break;
    }
    case PublicKeyAlgorithm::ECDSA: {
        auto& e = std::get<EcdsaPublicKey>(c.publicKey);
        char group[64];
        EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr);
        // The two curves meet at one NID: libcrypto's group name on one side, the NIST name of
        // ours on the other.
        EXPECT_EQ(OBJ_txt2nid(group), EC_curve_nist2nid(curveName(e.curve))) << group;
        EXPECT_EQ(e.x.magnitude(), pkeyBn(k, OSSL_PKEY_PARAM_EC_PUB_X));
        EXPECT_EQ(e.y.magnitude(), pkeyBn(k, OSSL_PKEY_PARAM_EC_PUB_Y));
        break;
    }
    case PublicKeyAlgorithm::Ed25519: {
        // Ed25519 public keys are 32 bytes.
        Buf raw(32);
        std::size_t n = raw.size();
        EVP_PKEY_get_raw_public_key(k, raw.data(), &n);
        auto& key = std::get<Ed25519PublicKey>(c.publicKey).key;
        EXPECT_EQ(Buf(key.begin(), key.end()), raw);
        break;
    }
    // Every parsed certificate here should carry a recognised key.
    case PublicKeyAlgorithm::Unknown:
        ADD_FAILURE() << "no key";
    }
}

// Checks the certificate's signature with a key built from a parsed record.
bool signatureVerifies(const Certificate& c, const PublicKey& signer) {
    // The digest comes from the certificate's own algorithm: SHA-256 for every case not listed,
    // and none for Ed25519, which signs the message itself.
    auto key = makePublicKey(signer);
    if (!key) {
        ADD_FAILURE() << key.error().message;
        return false;
    }
    const EVP_MD* md = nullptr;
    switch (c.signatureAlgorithm) {
    case SignatureAlgorithm::SHA1WithRSA: md = EVP_sha1(); break;
    case SignatureAlgorithm::SHA384WithRSA: case SignatureAlgorithm::ECDSAWithSHA384: md = EVP_sha384(); break;
    case SignatureAlgorithm::SHA512WithRSA: case SignatureAlgorithm::ECDSAWithSHA512: md = EVP_sha512(); break;
    case SignatureAlgorithm::PureEd25519: md = nullptr; break;
    default: md = EVP_sha256(); break;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key->get()) == 1;
    // These settings match the -sigopt options of the rsa2048pss kind; pctx belongs to ctx and is
    // freed with it.
    if (ok && c.signatureAlgorithm == SignatureAlgorithm::SHA256WithRSAPSS) {
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1;
    }
    // One-shot verify over rawTBSCertificate, so a wrong extraction of either the signature or the
    // TBS bytes makes it fail.
    ok = ok && EVP_DigestVerify(ctx, c.signature.data(), c.signature.size(), c.rawTBSCertificate.data(),
                                c.rawTBSCertificate.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

class OpenSSLCertificates : public ::testing::Test {
protected:
    // Runs once before the suite. It makes the DSA parameter file first, since the dsa kind's
    // -newkey reads it, then one self-signed certificate per kind, then the CA and the leaf.
    static void SetUpTestSuite() {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
        char tmpl[] = "/tmp/pagent-x509-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        run("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out DIR/dsa.param");
        for (const Kind& k : kinds) {
            run(std::string("openssl req -x509 -nodes -days 30 -newkey ") + k.newkey + " " + k.extra +
                " -keyout DIR/" + k.name + ".key -out DIR/" + k.name + ".der -outform DER" +
                " -subj '/C=DE/O=Example Org/CN=" + k.name + "'");
        }
        // A chain: an ECDSA CA and an RSA leaf with the usual extensions.
        run("openssl req -x509 -nodes -days 30 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout DIR/ca.key "
            "-out DIR/ca.pem -subj '/C=XX/O=Example Org/CN=Test CA' "
            "-addext basicConstraints=critical,CA:TRUE,pathlen:1 -addext keyUsage=critical,keyCertSign,cRLSign");
        // The CA stays in PEM for the signing step and gets a DER copy for parsing.
        run("openssl x509 -in DIR/ca.pem -outform DER -out DIR/ca.der");
        // The [v3] section is chosen by -extensions v3 when the leaf is signed.
        std::ofstream(dir + "/leaf.cnf")
            << "[v3]\n"
               "basicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth,clientAuth,1.2.3.4\n"
               "subjectAltName=DNS:a.example,DNS:*.b.example,email:x@example.com,IP:127.0.0.1,IP:::1,"
               "URI:https://example.com/x\n"
               "nameConstraints=permitted;DNS:.example.com,excluded;IP:10.0.0.0/255.0.0.0\n"
               "crlDistributionPoints=URI:http://crl.example/a.crl\n"
               "certificatePolicies=2.23.140.1.2.1,1.2.3.4\n"
               "authorityInfoAccess=OCSP;URI:http://ocsp.example,caIssuers;URI:http://ca.example/ca.der\n"
               "subjectKeyIdentifier=hash\n"
               "authorityKeyIdentifier=keyid\n";
        // Two O attributes, which are expected later to render joined with '+'.
        run("openssl req -new -nodes -newkey rsa:2048 -keyout DIR/leaf.key -out DIR/leaf.csr "
            "-subj '/CN=leaf.example/O=Org A/O=Org B'");
        // The CA signs the leaf. Its 20-byte serial is wider than 64 bits and is checked in hex by
        // ChainWithExtensions and in decimal by expectMatchesOpenSSL.
        run("openssl x509 -req -in DIR/leaf.csr -CA DIR/ca.pem -CAkey DIR/ca.key -days 10 "
            "-set_serial 0x7f112233445566778899aabbccddeeff00112233 -extfile DIR/leaf.cnf -extensions v3 "
            "-outform DER -out DIR/leaf.der");
    }
    static void TearDownTestSuite() {
        // dir stays empty when mkdtemp failed, so nothing is removed in that case.
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
};

}  // namespace

TEST_F(OpenSSLCertificates, EveryKindMatchesLibcryptoAndVerifies) {
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        Buf der = readFile(dir + "/" + k.name + ".der");
        // An empty file means the certificate was not made.
        ASSERT_FALSE(der.empty());
        auto c = parseCertificate(der);
        ASSERT_TRUE(c) << c.error().message;
        EXPECT_EQ(c->version, 3);
        EXPECT_EQ(c->signatureAlgorithm, k.sig);
        EXPECT_EQ(c->publicKeyAlgorithm, k.key);
        if (auto* r = std::get_if<RsaPublicKey>(&c->publicKey)) {
            EXPECT_EQ(r->n.bitLength(), static_cast<std::size_t>(k.bits));
        }
        if (auto* e = std::get_if<EcdsaPublicKey>(&c->publicKey)) {
            EXPECT_EQ(curveBitSize(e->curve), k.bits);
        }
        EXPECT_EQ(c->subject.commonName, k.name);
        // Standard types come out as CN, O, C, the reverse of the -subj order.
        EXPECT_EQ(distinguishedNameString(c->subject), std::string("CN=") + k.name + ",O=Example Org,C=DE");
        expectMatchesOpenSSL(*c, der);
        // Each kind is self-signed, so it verifies under its own key.
        EXPECT_TRUE(signatureVerifies(*c, c->publicKey));
    }
}

// Keys that cannot be built are the parser's refusals, like its other texts.
TEST(PublicKeyBuild, NoKeyAndAPointOffTheCurveAreRefused) {
    // 0x04 marks an uncompressed point; coordinates made of all 0x01 bytes must be refused as off
    // the curve.
    EcdsaPublicKey offCurve;
    offCurve.point.assign(65, 0x01);
    offCurve.point[0] = 0x04;
    struct Case {
        PublicKey key;
        const char* text;
    } cases[] = {
        {PublicKey{}, "x509: no public key"},
        {offCurve, "x509: cannot build EC public key"},
    };
    for (const auto& c : cases) {
        auto key = makePublicKey(c.key);
        ASSERT_FALSE(key) << c.text;
        EXPECT_EQ(key.error().message, c.text);
        // Both failures must be of the Refusal kind, as the parser's are.
        EXPECT_EQ(key.error().kind, platform::ErrorKind::Refusal) << c.text;
    }
}

// Parses a CA and a leaf made by openssl, checks both against libcrypto, then checks each
// extension kind the leaf carries field by field.
TEST_F(OpenSSLCertificates, ChainWithExtensions) {
    Buf caDer = readFile(dir + "/ca.der"), leafDer = readFile(dir + "/leaf.der");
    auto ca = parseCertificate(caDer);
    auto leaf = parseCertificate(leafDer);
    ASSERT_TRUE(ca) << ca.error().message;
    ASSERT_TRUE(leaf) << leaf.error().message;
    expectMatchesOpenSSL(*ca, caDer);
    expectMatchesOpenSSL(*leaf, leafDer);

    EXPECT_TRUE(ca->isCA);
    EXPECT_EQ(ca->maxPathLen, 1);
    EXPECT_EQ(ca->keyUsage, KeyUsageCertSign | KeyUsageCRLSign);
    EXPECT_EQ(distinguishedNameString(ca->subject), "CN=Test CA,O=Example Org,C=XX");

    const Certificate& l = *leaf;
    EXPECT_TRUE(signatureVerifies(l, ca->publicKey));
    // The leaf was signed by the CA, so its own key must not verify it.
    EXPECT_FALSE(signatureVerifies(l, l.publicKey));
    EXPECT_EQ(l.serialNumber.hex(), "7f112233445566778899aabbccddeeff00112233");
    EXPECT_EQ(distinguishedNameString(l.issuer), "CN=Test CA,O=Example Org,C=XX");
    // Both O values share a group joined with '+', after CN in the standard order.
    EXPECT_EQ(distinguishedNameString(l.subject), "CN=leaf.example,O=Org A+O=Org B");
    EXPECT_TRUE(l.basicConstraintsValid);
    EXPECT_FALSE(l.isCA);
    EXPECT_EQ(l.keyUsage, KeyUsageDigitalSignature | KeyUsageKeyEncipherment);
    EXPECT_EQ(l.extKeyUsage, (std::vector<ExtKeyUsage>{ExtKeyUsage::ServerAuth, ExtKeyUsage::ClientAuth}));
    ASSERT_EQ(l.unknownExtKeyUsage.size(), 1u);
    EXPECT_EQ(l.dnsNames, (std::vector<std::string>{"a.example", "*.b.example"}));
    EXPECT_EQ(l.emailAddresses, std::vector<std::string>{"x@example.com"});
    ASSERT_EQ(l.ipAddresses.size(), 2u);
    EXPECT_EQ(l.ipAddresses[0], (Buf{127, 0, 0, 1}));
    EXPECT_EQ(l.ipAddresses[1].size(), 16u);
    ASSERT_EQ(l.uris.size(), 1u);
    EXPECT_EQ(l.uris[0].text, "https://example.com/x");
    EXPECT_EQ(l.permittedDNSDomains, std::vector<std::string>{".example.com"});
    ASSERT_EQ(l.excludedIPRanges.size(), 1u);
    EXPECT_EQ(l.crlDistributionPoints, std::vector<std::string>{"http://crl.example/a.crl"});
    ASSERT_EQ(l.policyIdentifiers.size(), 2u);
    EXPECT_EQ(l.policyIdentifiers[0].dotted(), "2.23.140.1.2.1");
    EXPECT_EQ(l.ocspServers, std::vector<std::string>{"http://ocsp.example"});
    EXPECT_EQ(l.issuingCertificateURLs, std::vector<std::string>{"http://ca.example/ca.der"});
    // authorityKeyIdentifier=keyid copies the CA's subject key id, and subjectKeyIdentifier=hash
    // gives a 20-byte SHA-1 digest.
    EXPECT_EQ(l.authorityKeyId, ca->subjectKeyId);
    EXPECT_EQ(l.subjectKeyId.size(), 20u);
}
