/*
 * Decodes the algorithm and key of a SubjectPublicKeyInfo into the certificate record, and names
 * signature algorithm identifiers. parsePublicKeyInfo checks the outer structure, then picks one
 * of four key parsers by algorithm identifier. Each parser checks parameters and key bytes, and
 * only after every check sets both publicKeyAlgorithm and publicKey. classifySignatureAlgorithm
 * decides Ed25519 and RSA-PSS by their parameters and everything else by table. Elliptic-curve
 * points are tested against OpenSSL groups that are built once per process, with a big-number
 * context held per thread.
 */
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "platform/x509/internal.h"

namespace platform::x509::detail {

namespace {

using der::universalTag;
namespace universal = der::universal;

const ObjectIdentifier oidRSAEncryption{1, 2, 840, 113549, 1, 1, 1};
const ObjectIdentifier oidDSA{1, 2, 840, 10040, 4, 1};
const ObjectIdentifier oidECPublicKey{1, 2, 840, 10045, 2, 1};
const ObjectIdentifier oidEd25519{1, 3, 101, 112};
const ObjectIdentifier oidRSAPSS{1, 2, 840, 113549, 1, 1, 10};
const ObjectIdentifier oidMGF1{1, 2, 840, 113549, 1, 1, 8};

struct SignatureRow {
    ObjectIdentifier oid;
    SignatureAlgorithm value;
};

// Looked up by identifier alone, so any parameters are ignored; two different identifiers both
// give SHA1WithRSA.
const SignatureRow signatureRows[] = {
    {{1, 2, 840, 113549, 1, 1, 2}, SignatureAlgorithm::MD2WithRSA},
    {{1, 2, 840, 113549, 1, 1, 4}, SignatureAlgorithm::MD5WithRSA},
    {{1, 2, 840, 113549, 1, 1, 5}, SignatureAlgorithm::SHA1WithRSA},
    {{1, 3, 14, 3, 2, 29}, SignatureAlgorithm::SHA1WithRSA},
    {{1, 2, 840, 113549, 1, 1, 11}, SignatureAlgorithm::SHA256WithRSA},
    {{1, 2, 840, 113549, 1, 1, 12}, SignatureAlgorithm::SHA384WithRSA},
    {{1, 2, 840, 113549, 1, 1, 13}, SignatureAlgorithm::SHA512WithRSA},
    {{1, 2, 840, 10040, 4, 3}, SignatureAlgorithm::DSAWithSHA1},
    {{2, 16, 840, 1, 101, 3, 4, 3, 2}, SignatureAlgorithm::DSAWithSHA256},
    {{1, 2, 840, 10045, 4, 1}, SignatureAlgorithm::ECDSAWithSHA1},
    {{1, 2, 840, 10045, 4, 3, 2}, SignatureAlgorithm::ECDSAWithSHA256},
    {{1, 2, 840, 10045, 4, 3, 3}, SignatureAlgorithm::ECDSAWithSHA384},
    {{1, 2, 840, 10045, 4, 3, 4}, SignatureAlgorithm::ECDSAWithSHA512},
};

struct PSSRow {
    ObjectIdentifier hash;
    std::int64_t saltLength;
    SignatureAlgorithm value;
};

// Each accepted PSS hash, with the one salt length taken for it, which equals the hash output in
// bytes: 32 for SHA-256, 48 for SHA-384 and 64 for SHA-512.
const PSSRow pssRows[] = {
    {{2, 16, 840, 1, 101, 3, 4, 2, 1}, 32, SignatureAlgorithm::SHA256WithRSAPSS},
    {{2, 16, 840, 1, 101, 3, 4, 2, 2}, 48, SignatureAlgorithm::SHA384WithRSAPSS},
    {{2, 16, 840, 1, 101, 3, 4, 2, 3}, 64, SignatureAlgorithm::SHA512WithRSAPSS},
};

// True for no parameters or for a NULL with empty content; a NULL that carries bytes counts as
// present.
bool absentOrNull(const std::optional<Element>& params) {
    return !params || (params->tag == universalTag(universal::Null) && params->content.empty());
}

// One explicitly tagged field [n] of RSASSA-PSS-params holding exactly one element.
std::optional<Reader> explicitField(Reader& r, std::uint32_t n) {
    // Asks for the constructed context tag [n]. A read error and an absent field both come back as
    // nullopt, and the returned reader covers the field's content, whose end the caller checks.
    auto e = der::readOptional(r, der::contextTag(n, true));
    if (!e || !*e) return std::nullopt;
    return Reader((*e)->content);
}

// RSASSA-PSS-params (RFC 4055 §3.1) with every field but the trailer
// explicit, the hash and MGF1 hash the same, and the salt of the hash's row.
SignatureAlgorithm classifyPSS(const std::optional<Element>& params) {
    constexpr auto unknown = SignatureAlgorithm::Unknown;
    // Parameters must be present and a SEQUENCE; anything else gives Unknown.
    if (!params || params->tag != der::sequenceTag) return unknown;
    Reader seq(params->content);
    // Read in tag order, and each read takes only its own tag, so a missing or reordered field
    // leaves a later field empty, and the check below then answers Unknown.
    auto hashField = explicitField(seq, 0);
    auto mgfField = explicitField(seq, 1);
    auto saltField = explicitField(seq, 2);
    if (!hashField || !mgfField || !saltField) return unknown;
    // The trailer defaults to 1 and, when written, must also be 1; any other value gives Unknown.
    std::int64_t trailer = 1;
    if (!seq.empty()) {
        auto trailerField = explicitField(seq, 3);
        if (!trailerField) return unknown;
        auto t = der::readInt64(*trailerField);
        if (!t || !trailerField->empty()) return unknown;
        trailer = *t;
    }
    // Also catches anything after [3], or an element that is none of the four fields.
    if (!seq.empty() || trailer != 1) return unknown;

    auto hash = readAlgorithmIdentifier(*hashField);
    // The hash AlgorithmIdentifier must fill its field alone and carry absent or NULL parameters.
    if (!hash || !hashField->empty() || !absentOrNull(hash->parameters)) return unknown;
    auto mgf = readAlgorithmIdentifier(*mgfField);
    if (!mgf || !mgfField->empty() || mgf->algorithm != oidMGF1 || !mgf->parameters) return unknown;
    // The MGF1 parameters are themselves an AlgorithmIdentifier, read again from their full
    // encoding, and must name the same hash as field [0].
    Reader mgfParams(mgf->parameters->encoding);
    auto mgfHash = readAlgorithmIdentifier(mgfParams);
    if (!mgfHash || !mgfParams.empty() || mgfHash->algorithm != hash->algorithm ||
        !absentOrNull(mgfHash->parameters)) {
        return unknown;
    }
    auto salt = der::readInt64(*saltField);
    if (!salt || !saltField->empty()) return unknown;
    // The first row for the hash decides, and a salt other than its length gives Unknown. Example:
    // SHA-256 with salt 32 gives SHA256WithRSAPSS, and with salt 20 gives Unknown; a hash outside
    // the rows also gives Unknown.
    for (const auto& row : pssRows) {
        if (row.hash == hash->algorithm) return *salt == row.saltLength ? row.value : unknown;
    }
    return unknown;
}

// The four named curves (RFC 5480 §2.1.1.1), each built once and shared
// read-only by all threads.
struct CurveInfo {
    ObjectIdentifier oid;
    Curve curve;
    int nid;
    // Bytes of one coordinate, the bit size rounded up: 66 for P-521.
    std::size_t coordinateBytes;
};

const CurveInfo curves[] = {
    {{1, 3, 132, 0, 33}, Curve::P224, NID_secp224r1, 28},
    {{1, 2, 840, 10045, 3, 1, 7}, Curve::P256, NID_X9_62_prime256v1, 32},
    {{1, 3, 132, 0, 34}, Curve::P384, NID_secp384r1, 48},
    {{1, 3, 132, 0, 35}, Curve::P521, NID_secp521r1, 66},
};

const EC_GROUP* curveGroup(Curve c) {
    // Built on the first call, once per process under the language's rule for local statics, and
    // never freed; a curve OpenSSL cannot make stays null, and onCurve then answers false.
    static const std::array<EC_GROUP*, 4> groups = [] {
        std::array<EC_GROUP*, 4> g{};
        for (std::size_t i = 0; i < 4; ++i) g[i] = EC_GROUP_new_by_curve_name(curves[i].nid);
        return g;
    }();
    // The Curve value is the index, so the rows of curves must stand in the order of those values.
    return groups[static_cast<std::size_t>(c)];
}

bool onCurve(Curve c, Bytes point) {
    const EC_GROUP* group = curveGroup(c);
    if (!group) return false;
    // One big-number context per thread, reused across calls, so no context is shared between
    // threads.
    thread_local std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group), EC_POINT_free);
    if (!ctx || !p) return false;
    // oct2point fails on bytes that are not a valid point encoding; is_on_curve then tests the
    // decoded point against the group.
    bool ok = EC_POINT_oct2point(group, p.get(), point.data(), point.size(), ctx.get()) == 1 &&
              EC_POINT_is_on_curve(group, p.get(), ctx.get()) == 1;
    // Leave nothing on the thread's OpenSSL error queue for later callers.
    if (!ok) ERR_clear_error();
    return ok;
}

Result<void> parseRSA(const AlgorithmIdentifier& alg, Bytes key, Certificate& cert) {
    // RFC 3279 §2.3.1: parameters NULL; absent ones are met in the wild.
    if (!absentOrNull(alg.parameters)) return x509Error("RSA key missing NULL parameters");
    Reader r(key);
    // The key bits hold one SEQUENCE of modulus and exponent, with nothing after it.
    auto seq = der::readConstructed(r);
    if (!seq) return x509Error("invalid RSA public key");
    auto n = der::readInteger(*seq);
    if (!n) return x509Error("invalid RSA modulus");
    auto e = der::readInteger(*seq);
    if (!e) return x509Error("invalid RSA public exponent");
    if (!seq->empty() || !r.empty()) return x509Error("trailing data after RSA public key");
    if (n->negative() || n->isZero()) return x509Error("RSA modulus is not a positive number");
    if (e->negative() || e->isZero()) return x509Error("RSA public exponent is not a positive number");
    // The exponent is kept as a 64-bit integer: 65537 fits, and an exponent beyond the int64 range
    // is refused.
    auto e64 = e->toInt64();
    if (!e64) return x509Error("RSA public exponent too large");
    cert.publicKeyAlgorithm = PublicKeyAlgorithm::RSA;
    cert.publicKey = RsaPublicKey{std::move(*n), *e64};
    return {};
}

Result<void> parseDSA(const AlgorithmIdentifier& alg, Bytes key, Certificate& cert) {
    // RFC 3279 §2.3.2: Dss-Parms ::= SEQUENCE { p, q, g }; the key is INTEGER y.
    DsaPublicKey k;
    if (!alg.parameters || alg.parameters->tag != der::sequenceTag) return x509Error("invalid DSA parameters");
    Reader params(alg.parameters->content);
    // p, q and g are read in that order, and the SEQUENCE may hold nothing else.
    for (BigInt* v : {&k.p, &k.q, &k.g}) {
        auto i = der::readInteger(params);
        if (!i) return x509Error("invalid DSA parameters");
        *v = std::move(*i);
    }
    if (!params.empty()) return x509Error("invalid DSA parameters");
    Reader r(key);
    auto y = der::readInteger(r);
    if (!y || !r.empty()) return x509Error("invalid DSA public key");
    k.y = std::move(*y);
    for (const BigInt* v : {&k.p, &k.q, &k.g, &k.y}) {
        if (v->negative() || v->isZero()) return x509Error("zero or negative DSA parameter");
    }
    cert.publicKeyAlgorithm = PublicKeyAlgorithm::DSA;
    cert.publicKey = std::move(k);
    return {};
}

Result<void> parseECDSA(const AlgorithmIdentifier& alg, Bytes key, Certificate& cert) {
    // RFC 5480 §2.1.1: only namedCurve; §2.2: the point uncompressed.
    if (!alg.parameters || alg.parameters->tag != universalTag(universal::ObjectIdentifier)) {
        return x509Error("invalid ECDSA parameters");
    }
    auto oid = der::parseObjectIdentifier(alg.parameters->content);
    if (!oid) return x509Error("invalid ECDSA parameters");
    const CurveInfo* info = nullptr;
    for (const auto& c : curves) {
        // The identifiers in curves are distinct, so at most one row matches; an unlisted curve
        // leaves info null.
        if (c.oid == *oid) info = &c;
    }
    if (!info) return x509Error("unsupported elliptic curve");
    std::size_t len = info->coordinateBytes;
    // Only the uncompressed form is accepted: 0x04, then X and Y at full width. For P-256 that is
    // 1 + 2 × 32 = 65 bytes; a compressed point, led by 0x02 or 0x03, fails this check.
    if (key.size() != 1 + 2 * len || key[0] != 4) return x509Error("invalid ECDSA public key");
    if (!onCurve(info->curve, key)) return x509Error("ECDSA public key point is not on the curve");
    EcdsaPublicKey k;
    k.curve = info->curve;
    // X and Y are the two halves after the leading byte; point keeps the whole encoding, prefix
    // included.
    k.x = BigInt::fromMagnitude(key.subspan(1, len));
    k.y = BigInt::fromMagnitude(key.subspan(1 + len, len));
    k.point.assign(key.begin(), key.end());
    cert.publicKeyAlgorithm = PublicKeyAlgorithm::ECDSA;
    cert.publicKey = std::move(k);
    return {};
}

Result<void> parseEd25519(const AlgorithmIdentifier& alg, Bytes key, Certificate& cert) {
    // RFC 8410 §3: parameters absent; §4: the 32-byte key.
    if (alg.parameters) return x509Error("Ed25519 key encoded with illegal parameters");
    if (key.size() != 32) return x509Error("invalid Ed25519 public key");
    Ed25519PublicKey k;
    std::copy(key.begin(), key.end(), k.key.begin());
    cert.publicKeyAlgorithm = PublicKeyAlgorithm::Ed25519;
    cert.publicKey = k;
    return {};
}

}  // namespace

SignatureAlgorithm classifySignatureAlgorithm(const AlgorithmIdentifier& a) {
    // Ed25519 signatures take no parameters at all, so even a NULL gives Unknown.
    if (a.algorithm == oidEd25519) return a.parameters ? SignatureAlgorithm::Unknown : SignatureAlgorithm::PureEd25519;
    if (a.algorithm == oidRSAPSS) return classifyPSS(a.parameters);
    for (const auto& row : signatureRows) {
        if (row.oid == a.algorithm) return row.value;
    }
    return SignatureAlgorithm::Unknown;
}

Result<void> parsePublicKeyInfo(Bytes content, Certificate& cert, bool decodeKey) {
    // SubjectPublicKeyInfo ::= SEQUENCE { algorithm, subjectPublicKey BIT STRING }
    Reader spki(content);
    TRY_ASSIGN(alg, readAlgorithmIdentifier(spki));
    TRY_ASSIGN(bits, der::readBitString(spki));
    TRY(der::expectEnd(spki));
    // Without decoding, the structure is still checked, but no key field of the certificate is
    // set.
    if (!decodeKey) return {};
    using Parser = Result<void> (*)(const AlgorithmIdentifier&, Bytes, Certificate&);
    Parser parse = nullptr;
    if (alg.algorithm == oidRSAEncryption) parse = parseRSA;
    else if (alg.algorithm == oidDSA) parse = parseDSA;
    else if (alg.algorithm == oidECPublicKey) parse = parseECDSA;
    else if (alg.algorithm == oidEd25519) parse = parseEd25519;
    // The certificate keeps whatever key fields it already had, and parsing goes on.
    if (!parse) return {};  // an algorithm we do not know: no key
    // Checked only for known algorithms: 2056 bits (257 bytes) passes, while 2055 bits is refused.
    if (bits.bitLength % 8) return x509Error("public key BIT STRING is not a whole number of bytes");
    return parse(alg, bits.bytes, cert);
}

}  // namespace platform::x509::detail
