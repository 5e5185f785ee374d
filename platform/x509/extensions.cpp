/*
 * Decodes the extnValue bytes of recognised extensions into the typed fields of a Certificate.
 * parseExtensionContents walks cert.extensions in certificate order and hands each one to the
 * parser for its kind. Each parser wraps the value in an ExtensionParser, reads the outer element,
 * refuses trailing bytes, then decodes the inside and writes to cert. Key usage, SAN, basic and
 * name constraints, policies and the two key identifiers assign their fields, so a later
 * occurrence wins; extended key usage, CRL distribution points and AIA append. The first failure
 * stops the walk, and fields written by earlier extensions stay in cert.
 */
#include <fmt/format.h>

#include <algorithm>

#include "platform/x509/internal.h"
#include "platform/x509/oids.h"

namespace platform::x509::detail {

namespace {

using der::contextTag;

// The two access methods AIA keeps; entries with any other method are skipped.
const ObjectIdentifier oidAccessOCSP{1, 3, 6, 1, 5, 5, 7, 48, 1};
const ObjectIdentifier oidAccessCAIssuers{1, 3, 6, 1, 5, 5, 7, 48, 2};

struct EkuRow {
    ObjectIdentifier oid;
    ExtKeyUsage usage;
};
// Searched linearly by exact OID equality in parseExtKeyUsage. An OID missing here lands in
// unknownExtKeyUsage rather than failing.
const EkuRow ekuRows[] = {
    {{2, 5, 29, 37, 0}, ExtKeyUsage::Any},
    {{1, 3, 6, 1, 5, 5, 7, 3, 1}, ExtKeyUsage::ServerAuth},
    {{1, 3, 6, 1, 5, 5, 7, 3, 2}, ExtKeyUsage::ClientAuth},
    {{1, 3, 6, 1, 5, 5, 7, 3, 3}, ExtKeyUsage::CodeSigning},
    {{1, 3, 6, 1, 5, 5, 7, 3, 4}, ExtKeyUsage::EmailProtection},
    {{1, 3, 6, 1, 5, 5, 7, 3, 5}, ExtKeyUsage::IPSECEndSystem},
    {{1, 3, 6, 1, 5, 5, 7, 3, 6}, ExtKeyUsage::IPSECTunnel},
    {{1, 3, 6, 1, 5, 5, 7, 3, 7}, ExtKeyUsage::IPSECUser},
    {{1, 3, 6, 1, 5, 5, 7, 3, 8}, ExtKeyUsage::TimeStamping},
    {{1, 3, 6, 1, 5, 5, 7, 3, 9}, ExtKeyUsage::OCSPSigning},
    {{1, 3, 6, 1, 4, 1, 311, 10, 3, 3}, ExtKeyUsage::MicrosoftServerGatedCrypto},
    {{2, 16, 840, 1, 113730, 4, 1}, ExtKeyUsage::NetscapeServerGatedCrypto},
    {{1, 3, 6, 1, 4, 1, 311, 2, 1, 22}, ExtKeyUsage::MicrosoftCommercialCodeSigning},
    {{1, 3, 6, 1, 4, 1, 311, 61, 1, 1}, ExtKeyUsage::MicrosoftKernelCodeSigning},
};

// GeneralName tags (RFC 5280 §4.2.1.6).
constexpr std::uint32_t gnRFC822Name = 1, gnDNSName = 2, gnURI = 6, gnIPAddress = 7;

// Copies the bytes unchanged, with no character check. CRL and AIA URIs go through this, whereas
// the GeneralName readers use ia5Name.
std::string asText(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Parses one extension value; every DER failure inside it names the extension.
class ExtensionParser {
public:
    // Reads e.value in place through a Bytes view, so the Extension must outlive the parser; what_
    // is likewise held as a view.
    ExtensionParser(const Extension& e, std::string_view what) : in_(Bytes(e.value)), what_(what) {}

    Reader& in() { return in_; }
    // Prefixes the inner message, e.g. a DER failure in key usage becomes "invalid key usage
    // extension: <inner>".
    std::unexpected<Error> invalid(const Error& inner) const {
        return x509Error(fmt::format("invalid {} extension: {}", what_, inner.message));
    }
    // Passes the parser's own refusals on; names the extension in DER errors.
    Result<void> check(Result<void> r) const {
        // Refusals such as "cannot parse URI ..." from readGeneralNames and readSubtrees come back
        // unprefixed, while errors of any other kind, such as their DER read failures, gain the
        // extension name.
        if (r || r.error().kind == ErrorKind::Refusal) return r;
        return invalid(r.error());
    }
    // Called right after the outer element is read, so bytes following it are refused before the
    // contents are decoded.
    Result<void> finish() const {
        if (!in_.empty()) return x509Error(fmt::format("trailing data after {} extension", what_));
        return {};
    }

private:
    Reader in_;
    std::string_view what_;
};

// Stores expr in a temporary named from __LINE__, so two uses may not share a line. On failure it
// returns p.invalid, wrapping every error, refusals included; otherwise it moves the value into
// var.
#define TRY_EXT(p, var, expr)                                 \
    auto PAGENT_CONCAT(ext_, __LINE__) = (expr);              \
    if (!PAGENT_CONCAT(ext_, __LINE__)) return (p).invalid(PAGENT_CONCAT(ext_, __LINE__).error()); \
    auto var = std::move(*PAGENT_CONCAT(ext_, __LINE__))

// The text of an IA5String-based GeneralName; IA5 allows ASCII only.
Result<std::string> ia5Name(const Element& e, std::string_view kind) {
    // Empty content passes as an empty string; only constructed encodings and bytes of 0x80 or
    // more are refused.
    if (e.tag.constructed || std::any_of(e.content.begin(), e.content.end(), [](auto b) { return b >= 0x80; })) {
        return x509Error(fmt::format("{} is malformed", kind));
    }
    return asText(e.content);
}

// Collected locally so parseSubjectAltName moves the four lists into cert only after the whole
// sequence has been read.
struct GeneralNames {
    std::vector<std::string> dns, email;
    std::vector<std::vector<std::uint8_t>> ip;
    std::vector<Uri> uris;
};

// GeneralNames ::= SEQUENCE SIZE (1..MAX) OF GeneralName; the kinds other
// than the four the agent keeps are dropped.
Result<void> readGeneralNames(Reader& seq, GeneralNames& out) {
    // Non-context-specific elements and GeneralName tags other than 1, 2, 6 and 7 are read past
    // and dropped. A malformed name of a kept kind fails the whole list.
    while (!seq.empty()) {
        TRY_ASSIGN(e, der::readElement(seq));
        if (e.tag.tagClass != der::TagClass::ContextSpecific) continue;
        switch (e.tag.number) {
        case gnRFC822Name: {
            TRY_ASSIGN(s, ia5Name(e, "SAN rfc822Name"));
            out.email.push_back(std::move(s));
            break;
        }
        case gnDNSName: {
            TRY_ASSIGN(s, ia5Name(e, "SAN dNSName"));
            out.dns.push_back(std::move(s));
            break;
        }
        case gnURI: {
            TRY_ASSIGN(s, ia5Name(e, "SAN uniformResourceIdentifier"));
            auto uri = parseUri(s);
            if (!uri) return x509Error(fmt::format("cannot parse URI {:?}", s));
            out.uris.push_back(std::move(*uri));
            break;
        }
        case gnIPAddress:
            // 4 bytes for IPv4 or 16 for IPv6; any other length, or a constructed encoding,
            // refuses the extension.
            if (e.tag.constructed || (e.content.size() != 4 && e.content.size() != 16)) {
                return x509Error(fmt::format("cannot parse IP address of length {}", e.content.size()));
            }
            out.ip.emplace_back(e.content.begin(), e.content.end());
            break;
        default:
            break;
        }
    }
    return {};
}

Result<void> parseKeyUsage(const Extension& ext, Certificate& cert) {
    // KeyUsage ::= BIT STRING; only bits 0-8 are named.
    ExtensionParser p(ext, "key usage");
    TRY_EXT(p, bits, der::readBitString(p.in()));
    TRY(p.finish());
    unsigned usage = 0;
    // Maps named bit i to 1u << i and ignores bits past 8; e.g. bits 0 and 5 set give 0x21,
    // DigitalSignature | CertSign.
    for (std::size_t i = 0; i < 9; ++i) {
        if (bits.at(i)) usage |= 1u << i;
    }
    cert.keyUsage = usage;
    return {};
}

Result<void> parseExtKeyUsage(const Extension& ext, Certificate& cert) {
    // ExtKeyUsageSyntax ::= SEQUENCE SIZE (1..MAX) OF KeyPurposeId
    ExtensionParser p(ext, "extended key usage");
    TRY_EXT(p, seq, der::readConstructed(p.in()));
    TRY(p.finish());
    while (!seq.empty()) {
        TRY_EXT(p, oid, der::readObjectIdentifier(seq));
        // Both known and unknown purposes are appended straight to cert, so repeated extensions
        // gather and duplicate OIDs are kept.
        auto row = std::find_if(std::begin(ekuRows), std::end(ekuRows), [&](const EkuRow& r) { return r.oid == oid; });
        if (row != std::end(ekuRows)) {
            cert.extKeyUsage.push_back(row->usage);
        } else {
            cert.unknownExtKeyUsage.push_back(std::move(oid));
        }
    }
    return {};
}

Result<void> parseSubjectAltName(const Extension& ext, Certificate& cert) {
    ExtensionParser p(ext, "subject alternative name");
    TRY_EXT(p, seq, der::readConstructed(p.in()));
    TRY(p.finish());
    GeneralNames names;
    // On failure this returns before cert is touched, so earlier values remain. A success replaces
    // all four lists, emptying those this occurrence lacks.
    TRY(p.check(readGeneralNames(seq, names)));
    cert.dnsNames = std::move(names.dns);
    cert.emailAddresses = std::move(names.email);
    cert.ipAddresses = std::move(names.ip);
    cert.uris = std::move(names.uris);
    return {};
}

Result<void> parseBasicConstraints(const Extension& ext, Certificate& cert) {
    // BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLenConstraint INTEGER (0..MAX) OPTIONAL }
    // A negative pathLenConstraint is kept as it stands: the text shows it
    // like an absent one, and refusing it would fail the whole handshake.
    ExtensionParser p(ext, "basic constraints");
    TRY_EXT(p, seq, der::readConstructed(p.in()));
    TRY(p.finish());
    bool ca = false;
    std::int64_t maxPathLen = -1;
    // cA is DEFAULT FALSE, so when the first element is not a BOOLEAN, ca stays false and that
    // element is read as pathLenConstraint.
    if (der::peekTag(seq) == der::universalTag(der::universal::Boolean)) {
        TRY_EXT(p, b, der::readBoolean(seq));
        ca = b;
    }
    // Worked cases: SEQUENCE { TRUE, 0 } gives isCA true, maxPathLen 0 and maxPathLenZero true. An
    // empty SEQUENCE gives isCA false and maxPathLen -1, with basicConstraintsValid still set.
    if (!seq.empty()) {
        TRY_EXT(p, n, der::readInt64(seq));
        maxPathLen = n;
    }
    // Returned directly rather than through p.invalid, so the message carries no "invalid ...
    // extension" prefix.
    if (!seq.empty()) return x509Error("trailing data after basic constraints extension");
    cert.basicConstraintsValid = true;
    cert.isCA = ca;
    cert.maxPathLen = maxPathLen;
    cert.maxPathLenZero = maxPathLen == 0;
    return {};
}

struct Subtrees {
    std::vector<std::string> dns, email, uriDomains;
    std::vector<IpRange> ip;
};

// GeneralSubtrees ::= SEQUENCE SIZE (1..MAX) OF GeneralSubtree
// GeneralSubtree ::= SEQUENCE { base GeneralName, minimum [0] ..., maximum [1] ... }
Result<void> readSubtrees(Reader& list, Subtrees& out) {
    // Only each subtree's base is read; minimum and maximum stay unread and unchecked. URI bases
    // are kept as raw text, unparsed.
    while (!list.empty()) {
        TRY_ASSIGN(subtree, der::readConstructed(list));
        TRY_ASSIGN(base, der::readElement(subtree));
        if (base.tag.tagClass != der::TagClass::ContextSpecific) continue;
        switch (base.tag.number) {
        case gnRFC822Name: {
            TRY_ASSIGN(s, ia5Name(base, "name constraint rfc822Name"));
            out.email.push_back(std::move(s));
            break;
        }
        case gnDNSName: {
            TRY_ASSIGN(s, ia5Name(base, "name constraint dNSName"));
            out.dns.push_back(std::move(s));
            break;
        }
        case gnURI: {
            TRY_ASSIGN(s, ia5Name(base, "name constraint URI"));
            out.uriDomains.push_back(std::move(s));
            break;
        }
        case gnIPAddress: {
            std::size_t n = base.content.size();
            if (base.tag.constructed || (n != 8 && n != 32)) {
                return x509Error(fmt::format("IP constraint of length {} is invalid", n));
            }
            IpRange r;
            r.address.assign(base.content.begin(), base.content.begin() + n / 2);
            r.mask.assign(base.content.begin() + n / 2, base.content.end());
            out.ip.push_back(std::move(r));
            break;
        }
        default:
            break;
        }
    }
    return {};
}

Result<void> parseNameConstraints(const Extension& ext, Certificate& cert) {
    // NameConstraints ::= SEQUENCE { permittedSubtrees [0] OPTIONAL, excludedSubtrees [1] OPTIONAL }
    ExtensionParser p(ext, "name constraints");
    TRY_EXT(p, seq, der::readConstructed(p.in()));
    TRY(p.finish());
    // Read as [0] then [1]. A [1] placed before a [0] leaves the [0] unread, which trips the
    // trailing-data check.
    TRY_EXT(p, permitted, der::readOptional(seq, contextTag(0, true)));
    TRY_EXT(p, excluded, der::readOptional(seq, contextTag(1, true)));
    if (!seq.empty()) return x509Error("trailing data after name constraints extension");
    // RFC 5280 §4.2.1.10: at least one of the two must be present.
    if (!permitted && !excluded) return x509Error("empty name constraints extension");
    Subtrees in, out;
    // Pairs each optional subtree list with its accumulator; an absent side is skipped and leaves
    // its accumulator empty.
    for (auto [tagged, dest] : {std::pair{&permitted, &in}, std::pair{&excluded, &out}}) {
        if (!*tagged) continue;
        Reader list((**tagged).content);
        TRY(p.check(readSubtrees(list, *dest)));
    }
    // All eight fields are replaced, so a later occurrence also clears the side it omits.
    cert.permittedDNSDomains = std::move(in.dns);
    cert.excludedDNSDomains = std::move(out.dns);
    cert.permittedIPRanges = std::move(in.ip);
    cert.excludedIPRanges = std::move(out.ip);
    cert.permittedEmailAddresses = std::move(in.email);
    cert.excludedEmailAddresses = std::move(out.email);
    cert.permittedURIDomains = std::move(in.uriDomains);
    cert.excludedURIDomains = std::move(out.uriDomains);
    return {};
}

Result<void> parseCRLDistributionPoints(const Extension& ext, Certificate& cert) {
    // CRLDistributionPoints ::= SEQUENCE SIZE (1..MAX) OF DistributionPoint
    // DistributionPoint ::= SEQUENCE { distributionPoint [0] DistributionPointName OPTIONAL,
    //                                  reasons [1] OPTIONAL, cRLIssuer [2] OPTIONAL }
    // DistributionPointName ::= CHOICE { fullName [0] GeneralNames, nameRelativeToCRLIssuer [1] }
    ExtensionParser p(ext, "CRL distribution points");
    TRY_EXT(p, seq, der::readConstructed(p.in()));
    TRY(p.finish());
    std::vector<std::string> uris;
    while (!seq.empty()) {
        TRY_EXT(p, point, der::readConstructed(seq));
        TRY_EXT(p, dpName, der::readOptional(point, contextTag(0, true)));
        // Points with no distributionPoint, or with nameRelativeToCRLIssuer, add nothing; reasons
        // and cRLIssuer are never read.
        if (!dpName) continue;
        Reader choice(dpName->content);
        TRY_EXT(p, fullName, der::readOptional(choice, contextTag(0, true)));
        if (!fullName) continue;
        Reader names(fullName->content);
        while (!names.empty()) {
            TRY_EXT(p, n, der::readElement(names));
            // Only primitive [6] URIs are kept; other GeneralName kinds are skipped.
            if (n.tag == contextTag(gnURI)) uris.push_back(asText(n.content));
        }
    }
    // Appended only once the whole extension has been read, so a failure adds nothing, while
    // repeats gather.
    cert.crlDistributionPoints.insert(cert.crlDistributionPoints.end(), uris.begin(), uris.end());
    return {};
}

Result<void> parseCertificatePolicies(const Extension& ext, Certificate& cert) {
    // certificatePolicies ::= SEQUENCE SIZE (1..MAX) OF PolicyInformation
    // PolicyInformation ::= SEQUENCE { policyIdentifier, policyQualifiers SEQUENCE OPTIONAL }
    ExtensionParser p(ext, "certificate policies");
    TRY_EXT(p, seq, der::readConstructed(p.in()));
    TRY(p.finish());
    std::vector<ObjectIdentifier> policies;
    while (!seq.empty()) {
        TRY_EXT(p, info, der::readConstructed(seq));
        // Only policyIdentifier is read; any policyQualifiers stay unread in info.
        TRY_EXT(p, oid, der::readObjectIdentifier(info));
        policies.push_back(std::move(oid));
    }
    cert.policyIdentifiers = std::move(policies);
    return {};
}

Result<void> parseSubjectKeyId(const Extension& ext, Certificate& cert) {
    // SubjectKeyIdentifier ::= KeyIdentifier ::= OCTET STRING
    ExtensionParser p(ext, "subject key identifier");
    TRY_EXT(p, id, der::readOctetString(p.in()));
    TRY(p.finish());
    cert.subjectKeyId.assign(id.begin(), id.end());
    return {};
}

Result<void> parseAuthorityKeyId(const Extension& ext, Certificate& cert) {
    // AuthorityKeyIdentifier ::= SEQUENCE { keyIdentifier [0] IMPLICIT OCTET STRING OPTIONAL, ... }
    ExtensionParser p(ext, "authority key identifier");
    TRY_EXT(p, seq, der::readConstructed(p.in()));
    TRY(p.finish());
    // Only a primitive [0] keyIdentifier is looked at; the fields after it are ignored. When it is
    // absent the field is cleared, so a later occurrence without one wipes an earlier id.
    TRY_EXT(p, id, der::readOptional(seq, contextTag(0)));
    if (id) {
        cert.authorityKeyId.assign(id->content.begin(), id->content.end());
    } else {
        cert.authorityKeyId.clear();
    }
    return {};
}

Result<void> parseAuthorityInfoAccess(const Extension& ext, Certificate& cert) {
    // AuthorityInfoAccessSyntax ::= SEQUENCE SIZE (1..MAX) OF AccessDescription
    // AccessDescription ::= SEQUENCE { accessMethod OBJECT IDENTIFIER, accessLocation GeneralName }
    ExtensionParser p(ext, "authority information access");
    TRY_EXT(p, seq, der::readConstructed(p.in()));
    TRY(p.finish());
    // Entries are appended to cert as they are read, so those added before a failure stay. Non-URI
    // locations are skipped.
    while (!seq.empty()) {
        TRY_EXT(p, desc, der::readConstructed(seq));
        TRY_EXT(p, method, der::readObjectIdentifier(desc));
        TRY_EXT(p, location, der::readElement(desc));
        if (location.tag != contextTag(gnURI)) continue;
        if (method == oidAccessOCSP) {
            cert.ocspServers.push_back(asText(location.content));
        } else if (method == oidAccessCAIssuers) {
            cert.issuingCertificateURLs.push_back(asText(location.content));
        }
    }
    return {};
}

}  // namespace

Result<void> parseExtensionContents(Certificate& cert) {
    for (const Extension& e : cert.extensions) {
        // Dispatch is by OID kind only; the critical flag is not consulted here. NetscapeComment
        // and Unknown extensions stay available only as raw bytes in cert.extensions.
        switch (extensionKind(e.id)) {
        case ExtensionKind::SubjectKeyId: TRY(parseSubjectKeyId(e, cert)); break;
        case ExtensionKind::KeyUsage: TRY(parseKeyUsage(e, cert)); break;
        case ExtensionKind::SubjectAltName: TRY(parseSubjectAltName(e, cert)); break;
        case ExtensionKind::BasicConstraints: TRY(parseBasicConstraints(e, cert)); break;
        case ExtensionKind::NameConstraints: TRY(parseNameConstraints(e, cert)); break;
        case ExtensionKind::CRLDistributionPoints: TRY(parseCRLDistributionPoints(e, cert)); break;
        case ExtensionKind::CertificatePolicies: TRY(parseCertificatePolicies(e, cert)); break;
        case ExtensionKind::AuthorityKeyId: TRY(parseAuthorityKeyId(e, cert)); break;
        case ExtensionKind::ExtKeyUsage: TRY(parseExtKeyUsage(e, cert)); break;
        case ExtensionKind::AuthorityInfoAccess: TRY(parseAuthorityInfoAccess(e, cert)); break;
        case ExtensionKind::NetscapeComment:
        case ExtensionKind::Unknown: break;
        }
    }
    return {};
}

}  // namespace platform::x509::detail
