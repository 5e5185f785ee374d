#pragma once
// The parsed X.509 certificate (RFC 5280 §4.1) as the agent uses it.
//
// The raw byte views (raw, rawTBSCertificate, rawSubjectPublicKeyInfo,
// rawIssuer, rawSubject) point into `storage`, an immutable copy of the DER
// that copies of the record share; copying a Certificate never copies the
// DER. A record built by hand must point them at bytes that outlive it.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/bytes/reader.h"
#include "platform/clock/time.h"
#include "platform/der/der.h"

namespace platform::x509 {

using bytes::Bytes;
using der::BigInt;
using der::ObjectIdentifier;

// Classified from the algorithm identifier inside the to-be-signed part.
enum class SignatureAlgorithm : int {
    Unknown = 0,
    MD2WithRSA = 1,
    MD5WithRSA = 2,
    SHA1WithRSA = 3,
    SHA256WithRSA = 4,
    SHA384WithRSA = 5,
    SHA512WithRSA = 6,
    DSAWithSHA1 = 7,
    DSAWithSHA256 = 8,
    ECDSAWithSHA1 = 9,
    ECDSAWithSHA256 = 10,
    ECDSAWithSHA384 = 11,
    ECDSAWithSHA512 = 12,
    SHA256WithRSAPSS = 13,
    SHA384WithRSAPSS = 14,
    SHA512WithRSAPSS = 15,
    PureEd25519 = 16,
};
// "SHA256-RSA" and the like; a value without a name gives its decimal number.
std::string signatureAlgorithmName(SignatureAlgorithm a);

enum class PublicKeyAlgorithm : int { Unknown = 0, RSA = 1, DSA = 2, ECDSA = 3, Ed25519 = 4 };

enum class Curve : int { P224, P256, P384, P521 };
// "P-224", "P-256", "P-384", "P-521".
const char* curveName(Curve c);
// 224, 256, 384, 521.
int curveBitSize(Curve c);

struct RsaPublicKey {
    BigInt n;            // positive
    std::int64_t e = 0;  // positive
};
struct DsaPublicKey {
    BigInt p, q, g, y;  // all positive
};
struct EcdsaPublicKey {
    Curve curve = Curve::P256;
    BigInt x, y;                      // a point on the curve
    std::vector<std::uint8_t> point;  // the uncompressed encoding 04 || X || Y
};
struct Ed25519PublicKey {
    std::array<std::uint8_t, 32> key{};
};
// monostate: no key (an algorithm the parser does not recognise).
using PublicKey = std::variant<std::monostate, RsaPublicKey, DsaPublicKey, EcdsaPublicKey, Ed25519PublicKey>;

// One attribute value of a name.
struct AttributeValue {
    // Set for PrintableString, UTF8String, IA5String, T61String,
    // NumericString and BMPString values; `text` is then their UTF-8 text.
    bool isText = false;
    std::string text;
    // The value's DER element as it stands in the certificate.
    std::vector<std::uint8_t> der;
};

struct Attribute {
    ObjectIdentifier type;
    AttributeValue value;
};

struct Name {
    // Every attribute of every non-empty RDN, in encoding order; the
    // attributes of a multi-valued RDN in their encoded order.
    std::vector<Attribute> attributes;
    // The nine standard types, from text values only, in certificate order.
    std::vector<std::string> country, province, locality, streetAddress, postalCode, organization,
        organizationalUnit;
    std::string commonName, serialNumber;  // the last value of the type
};

struct Extension {
    ObjectIdentifier id;
    bool critical = false;
    std::vector<std::uint8_t> value;  // the content of extnValue
};

// Key usage bits (RFC 5280 §4.2.1.3): bit i set when named bit i is 1.
enum KeyUsage : unsigned {
    KeyUsageDigitalSignature = 1u << 0,
    KeyUsageContentCommitment = 1u << 1,
    KeyUsageKeyEncipherment = 1u << 2,
    KeyUsageDataEncipherment = 1u << 3,
    KeyUsageKeyAgreement = 1u << 4,
    KeyUsageCertSign = 1u << 5,
    KeyUsageCRLSign = 1u << 6,
    KeyUsageEncipherOnly = 1u << 7,
    KeyUsageDecipherOnly = 1u << 8,
};

enum class ExtKeyUsage : int {
    Any = 0,                             // 2.5.29.37.0
    ServerAuth = 1,                      // 1.3.6.1.5.5.7.3.1
    ClientAuth = 2,                      // 1.3.6.1.5.5.7.3.2
    CodeSigning = 3,                     // 1.3.6.1.5.5.7.3.3
    EmailProtection = 4,                 // 1.3.6.1.5.5.7.3.4
    IPSECEndSystem = 5,                  // 1.3.6.1.5.5.7.3.5
    IPSECTunnel = 6,                     // 1.3.6.1.5.5.7.3.6
    IPSECUser = 7,                       // 1.3.6.1.5.5.7.3.7
    TimeStamping = 8,                    // 1.3.6.1.5.5.7.3.8
    OCSPSigning = 9,                     // 1.3.6.1.5.5.7.3.9
    MicrosoftServerGatedCrypto = 10,     // 1.3.6.1.4.1.311.10.3.3
    NetscapeServerGatedCrypto = 11,      // 2.16.840.1.113730.4.1
    MicrosoftCommercialCodeSigning = 12, // 1.3.6.1.4.1.311.2.1.22
    MicrosoftKernelCodeSigning = 13,     // 1.3.6.1.4.1.311.61.1.1
};

// A parsed uniformResourceIdentifier (RFC 3986 §3).
struct Uri {
    std::string text;       // as it stands in the certificate
    std::string scheme;     // empty for a relative reference
    std::string authority;  // after "//", empty when there is none
    std::string host;       // authority without user information and port
};

// An iPAddress name constraint: address and mask, 4+4 or 16+16 bytes.
struct IpRange {
    std::vector<std::uint8_t> address, mask;
};

struct Certificate {
    std::shared_ptr<const std::vector<std::uint8_t>> storage;  // backs the raw views
    Bytes raw;                      // the whole certificate DER
    Bytes rawTBSCertificate;        // the to-be-signed part, element and all
    Bytes rawSubjectPublicKeyInfo;  // element and all
    Bytes rawIssuer, rawSubject;    // the Name elements

    int version = 0;  // the DER field plus one: 1 when absent, 3 for v3
    BigInt serialNumber;
    SignatureAlgorithm signatureAlgorithm = SignatureAlgorithm::Unknown;
    Name issuer, subject;
    clock::Time notBefore, notAfter;  // in the zone the certificate states

    PublicKeyAlgorithm publicKeyAlgorithm = PublicKeyAlgorithm::Unknown;
    PublicKey publicKey;

    // issuerUniqueID and subjectUniqueID, right-aligned; empty when absent.
    std::vector<std::uint8_t> issuerUniqueId, subjectUniqueId;

    std::vector<Extension> extensions;  // certificate order, repeats included

    // Parsed extension contents. For Key Usage, Subject Alternative Name,
    // Basic Constraints, Name Constraints, Certificate Policies, Subject and
    // Authority Key Identifier a later occurrence replaces an earlier one;
    // Extended Key Usage, CRL Distribution Points and Authority Information
    // Access gather over all occurrences.
    unsigned keyUsage = 0;  // KeyUsage bits 0-8
    std::vector<ExtKeyUsage> extKeyUsage;
    std::vector<ObjectIdentifier> unknownExtKeyUsage;

    std::vector<std::string> dnsNames, emailAddresses;
    std::vector<std::vector<std::uint8_t>> ipAddresses;  // 4 or 16 bytes each
    std::vector<Uri> uris;

    bool basicConstraintsValid = false;
    bool isCA = false;
    std::int64_t maxPathLen = -1;  // -1 when absent; a negative value as encoded
    bool maxPathLenZero = false;   // pathLenConstraint present and 0

    std::vector<std::string> permittedDNSDomains, excludedDNSDomains;
    std::vector<IpRange> permittedIPRanges, excludedIPRanges;
    std::vector<std::string> permittedEmailAddresses, excludedEmailAddresses;
    std::vector<std::string> permittedURIDomains, excludedURIDomains;

    std::vector<std::string> crlDistributionPoints;
    std::vector<ObjectIdentifier> policyIdentifiers;
    std::vector<std::uint8_t> subjectKeyId;
    std::vector<std::uint8_t> authorityKeyId;
    std::vector<std::string> ocspServers, issuingCertificateURLs;

    std::vector<std::uint8_t> signature;  // right-aligned
};

}  // namespace platform::x509
