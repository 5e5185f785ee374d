/*
 * Parses a DER certificate into a Certificate record, and names its signature algorithm and curve
 * values. parseCertificate copies the input, checks the outer SEQUENCE and hands the to-be-signed
 * part to parseTBSCertificate, which reads each field in order through readVersion, readUniqueId,
 * readExtensions and the detail helpers. readUniqueIds runs the same walk at Frame depth, so raw
 * to-be-signed bytes taken from a record read again under the same rules, while names, key and the
 * extension list stay undecoded.
 */
#include "platform/x509/x509.h"

#include <limits>

#include "platform/x509/internal.h"

namespace platform::x509 {

using namespace detail;
using der::contextTag;
using der::sequenceTag;

std::string signatureAlgorithmName(SignatureAlgorithm a) {
    // Indexed by the enum's integer value: value 3 gives "SHA1-RSA", while 0 and any value past
    // the last slot print as decimal, so 0 gives "0".
    static constexpr const char* names[] = {
        nullptr,        "MD2-RSA",      "MD5-RSA",      "SHA1-RSA",      "SHA256-RSA",    "SHA384-RSA",
        "SHA512-RSA",   "DSA-SHA1",     "DSA-SHA256",   "ECDSA-SHA1",    "ECDSA-SHA256",  "ECDSA-SHA384",
        "ECDSA-SHA512", "SHA256-RSAPSS", "SHA384-RSAPSS", "SHA512-RSAPSS", "Ed25519",
    };
    int v = static_cast<int>(a);
    if (v > 0 && v < static_cast<int>(std::size(names))) return names[v];
    return std::to_string(v);
}

const char* curveName(Curve c) {
    switch (c) {
    case Curve::P224: return "P-224";
    case Curve::P256: return "P-256";
    case Curve::P384: return "P-384";
    case Curve::P521: return "P-521";
    }
    // Reached only for a value outside the four enumerators.
    return "";
}

int curveBitSize(Curve c) {
    switch (c) {
    case Curve::P224: return 224;
    case Curve::P256: return 256;
    case Curve::P384: return 384;
    case Curve::P521: return 521;
    }
    return 0;
}

std::unexpected<Error> refusal(std::string_view text) {
    std::string m = "x509: ";
    m += text;
    return fail(ErrorKind::Refusal, std::move(m));
}

namespace detail {

// Gives the detail helpers the same prefix and error kind as refusal.
std::unexpected<Error> x509Error(std::string_view text) { return refusal(text); }

Result<AlgorithmIdentifier> readAlgorithmIdentifier(Reader& r) {
    TRY_ASSIGN(seq, der::readConstructed(r));
    AlgorithmIdentifier a;
    TRY_ASSIGN(oid, der::readObjectIdentifier(seq));
    a.algorithm = std::move(oid);
    // At most one parameters element, of any tag; anything after it fails expectEnd.
    if (!seq.empty()) {
        TRY_ASSIGN(params, der::readElement(seq));
        a.parameters = params;
    }
    TRY(der::expectEnd(seq));
    return a;
}

}  // namespace detail

namespace {

Result<int> readVersion(Reader& tbs) {
    TRY_ASSIGN(tagged, der::readOptional(tbs, contextTag(0, true)));
    // No [0] field means version 1, and an encoded n means version n + 1, so 2 gives 3.
    if (!tagged) return 1;
    Reader v(tagged->content);
    TRY_ASSIGN(n, der::readInt64(v));
    TRY(der::expectEnd(v));
    // n equal to the int maximum is refused as well, since n + 1 would overflow int.
    if (n < std::numeric_limits<int>::min() || n >= std::numeric_limits<int>::max()) {
        return x509Error("invalid version");
    }
    return static_cast<int>(n) + 1;
}

// An issuerUniqueID or subjectUniqueID: [n] IMPLICIT BIT STRING, kept
// right-aligned; empty when absent.
Result<std::vector<std::uint8_t>> readUniqueId(Reader& tbs, std::uint32_t n) {
    // Implicit tagging makes this the primitive tag [n], which replaces the BIT STRING's own tag.
    TRY_ASSIGN(id, der::readOptional(tbs, contextTag(n)));
    if (!id) return std::vector<std::uint8_t>{};
    TRY_ASSIGN(bits, der::parseBitString(id->content));
    return bits.rightAligned();
}

// How much of the to-be-signed part is decoded: all of it, or only its frame
// (every field's place, tag and DER, the unique identifiers) when raw bytes
// are read again; names, key and extension list are then left undecoded.
enum class Depth { Full, Frame };

Result<void> readExtensions(Reader& tbs, Certificate& cert, Depth depth) {
    TRY_ASSIGN(tagged, der::readOptional(tbs, contextTag(3, true)));
    if (!tagged) return {};
    Reader wrapper(tagged->content);
    // [3] is explicit: it wraps exactly one SEQUENCE OF Extension.
    TRY_ASSIGN(list, der::readConstructed(wrapper));
    TRY(der::expectEnd(wrapper));
    while (!list.empty()) {
        // Extension ::= SEQUENCE { extnID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
        TRY_ASSIGN(ext, der::readConstructed(list));
        Extension e;
        TRY_ASSIGN(id, der::readObjectIdentifier(ext));
        e.id = std::move(id);
        // critical is read only when a BOOLEAN comes next; otherwise e.critical is left as
        // constructed.
        if (der::peekTag(ext) == der::universalTag(der::universal::Boolean)) {
            TRY_ASSIGN(critical, der::readBoolean(ext));
            e.critical = critical;
        }
        TRY_ASSIGN(value, der::readOctetString(ext));
        e.value.assign(value.begin(), value.end());
        TRY(der::expectEnd(ext));
        // At Frame depth each extension is still checked for form, but not stored.
        if (depth == Depth::Full) cert.extensions.push_back(std::move(e));
    }
    return {};
}

// TBSCertificate (RFC 5280 §4.1.2); every field must be consumed, so that the
// raw bytes re-read as the same structure.
Result<void> parseTBSCertificate(Bytes content, Certificate& cert, Depth depth) {
    Reader tbs(content);
    TRY_ASSIGN(version, readVersion(tbs));
    cert.version = version;
    TRY_ASSIGN(serial, der::readInteger(tbs));
    cert.serialNumber = std::move(serial);
    TRY_ASSIGN(sigAlg, readAlgorithmIdentifier(tbs));
    // The record keeps this inner signature algorithm; the outer copy is only checked for form.
    cert.signatureAlgorithm = classifySignatureAlgorithm(sigAlg);

    TRY_ASSIGN(issuer, der::readElement(tbs, sequenceTag));
    // rawIssuer keeps the full DER of the name at both depths; the name is decoded only at Full
    // depth.
    cert.rawIssuer = issuer.encoding;
    if (depth == Depth::Full) {
        TRY_ASSIGN(issuerName, parseName(issuer.content));
        cert.issuer = std::move(issuerName);
    }

    TRY_ASSIGN(validity, der::readConstructed(tbs));
    TRY_ASSIGN(notBefore, der::readTime(validity));
    TRY_ASSIGN(notAfter, der::readTime(validity));
    TRY(der::expectEnd(validity));
    cert.notBefore = notBefore;
    cert.notAfter = notAfter;

    TRY_ASSIGN(subject, der::readElement(tbs, sequenceTag));
    cert.rawSubject = subject.encoding;
    if (depth == Depth::Full) {
        TRY_ASSIGN(subjectName, parseName(subject.content));
        cert.subject = std::move(subjectName);
    }

    TRY_ASSIGN(spki, der::readElement(tbs, sequenceTag));
    cert.rawSubjectPublicKeyInfo = spki.encoding;
    // The key is decoded only at Full depth; at Frame depth only its structure is checked.
    TRY(parsePublicKeyInfo(spki.content, cert, depth == Depth::Full));

    TRY_ASSIGN(issuerUniqueId, readUniqueId(tbs, 1));
    cert.issuerUniqueId = std::move(issuerUniqueId);
    TRY_ASSIGN(subjectUniqueId, readUniqueId(tbs, 2));
    cert.subjectUniqueId = std::move(subjectUniqueId);
    TRY(readExtensions(tbs, cert, depth));
    TRY(der::expectEnd(tbs));
    return {};
}

}  // namespace

Result<Certificate> parseCertificate(bytes::Bytes input) {
    Certificate cert;
    // The reader runs over this shared copy, which the record holds through storage, so the
    // encodings read below come from the record's own bytes, not from the caller's input.
    auto storage = std::make_shared<const std::vector<std::uint8_t>>(input.begin(), input.end());
    cert.storage = storage;
    Reader in{Bytes(*storage)};

    // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue BIT STRING }
    TRY_ASSIGN(outer, der::readElement(in, sequenceTag));
    // Bytes after the outer SEQUENCE are refused before the body is read.
    if (!in.empty()) return x509Error("trailing data");
    cert.raw = outer.encoding;
    Reader body(outer.content);
    TRY_ASSIGN(tbs, der::readElement(body, sequenceTag));
    cert.rawTBSCertificate = tbs.encoding;
    TRY(parseTBSCertificate(tbs.content, cert, Depth::Full));
    // The outer signature AlgorithmIdentifier is read for form only, and its value is dropped.
    TRY(readAlgorithmIdentifier(body));
    TRY_ASSIGN(signature, der::readBitString(body));
    TRY(der::expectEnd(body));
    cert.signature = signature.rightAligned();

    // Runs last, after every field, the extension list included, has been read.
    TRY(parseExtensionContents(cert));
    return cert;
}

Result<UniqueIds> readUniqueIds(bytes::Bytes rawTBSCertificate) {
    Reader in(rawTBSCertificate);
    TRY_ASSIGN(tbs, der::readElement(in, sequenceTag));
    Certificate frame;
    // A throwaway record: only its two identifiers are returned.
    TRY(parseTBSCertificate(tbs.content, frame, Depth::Frame));
    // A fault inside the element is told before bytes after it.
    TRY(der::expectEnd(in));
    return UniqueIds{std::move(frame.issuerUniqueId), std::move(frame.subjectUniqueId)};
}

}  // namespace platform::x509
