/*
 * Renders a parsed certificate as text in a fixed layout. CertificateText writes the header
 * fields, names, validity, subject key, unique identifiers, extensions and signature, in that
 * order, into one TextBuffer, through print helpers that each append to the buffer they are given.
 * The unique identifiers are read again from the raw to-be-signed bytes. Any failing step,
 * including an extension section that outgrows its size limit, ends the call with an error and
 * returns no text.
 */
#include "scrivlet/scrivlet.h"

#include <algorithm>

#include <fmt/compile.h>

#include "platform/clock/civil.h"
#include "platform/x509/oids.h"
#include "platform/x509/x509.h"

namespace scrivlet {

namespace der = platform::der;
namespace x509 = platform::x509;
using platform::fail;

namespace {

// Width directives of the layout always get an empty argument: that is how
// every indentation is written.
constexpr std::string_view pad = "";

// Uses a format string that is checked and compiled at build time, and appends straight into the
// buffer without a temporary string.
#define SCRIVLET_PUT(buf, f, ...) fmt::format_to(fmt::appender(buf), FMT_COMPILE(f), __VA_ARGS__)

void put(TextBuffer& buf, std::string_view s) { buf.append(s.data(), s.data() + s.size()); }

constexpr char hexLower[] = "0123456789abcdef";
constexpr char hexUpper[] = "0123456789ABCDEF";

void putHexByte(TextBuffer& buf, std::uint8_t b, const char* digits) {
    // High nibble, then low: 0xa5 with the lower-case digits gives "a5".
    const char two[2] = {digits[b >> 4], digits[b & 15]};
    buf.append(two, two + 2);
}

// Bytes as "%02x" joined by ":", no wrapping.
void putHexJoined(TextBuffer& buf, std::span<const std::uint8_t> bytes, const char* digits) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Example: {0x01, 0xab} gives "01:ab", and an empty span writes nothing.
        if (i != 0) buf.push_back(':');
        putHexByte(buf, bytes[i], digits);
    }
}

// The wrapped dumps of key values and signatures: each line led by a line
// feed and `indent` blanks, `perLine` bytes a line, a colon after every byte
// but the last.
void putHexDump(TextBuffer& buf, std::span<const std::uint8_t> bytes, std::size_t perLine,
                std::size_t indent) {
    const std::size_t n = bytes.size();
    // Writes nothing at all, not even the line feed, when there are no bytes.
    if (n == 0) return;
    const std::size_t lines = (n + perLine - 1) / perLine;
    std::size_t at = buf.size();
    // One resize covers the whole dump: 2 digits per byte, n - 1 colons, and a line feed plus
    // indent per line. Example: 20 bytes at 18 per line with indent 9 need 59 + 2 × 10 = 79 bytes.
    buf.resize(at + n * 3 - 1 + lines * (indent + 1));
    char* p = buf.data() + at;
    for (std::size_t i = 0; i < n; ++i) {
        // True at every line start, the first included, so the dump always begins on a fresh line
        // after whatever label precedes it.
        if (i % perLine == 0) {
            *p++ = '\n';
            for (std::size_t k = 0; k < indent; ++k) *p++ = ' ';
        }
        *p++ = hexLower[bytes[i] >> 4];
        *p++ = hexLower[bytes[i] & 15];
        if (i + 1 != n) *p++ = ':';
    }
}

// "%#x": "0x" and lower-case digits without leading zeros, "-" first when
// negative, "0x0" for zero.
void putBigHex(TextBuffer& buf, const der::BigInt& v) {
    // Zero prints without a sign, even when it is flagged negative.
    if (v.negative() && !v.isZero()) buf.push_back('-');
    put(buf, "0x");
    const auto& mag = v.magnitude();
    if (mag.empty()) {
        buf.push_back('0');
        return;
    }
    // Only the first byte may drop its high nibble: {0x0a, 0xff} gives "0xaff", and {0x1a} gives
    // "0x1a".
    if (mag[0] >= 16) buf.push_back(hexLower[mag[0] >> 4]);
    buf.push_back(hexLower[mag[0] & 15]);
    for (std::size_t i = 1; i < mag.size(); ++i) putHexByte(buf, mag[i], hexLower);
}

// Ends the extension's title line, with " critical" when the flag is set.
void putCritical(TextBuffer& buf, bool critical) { put(buf, critical ? " critical\n" : "\n"); }

// Every occurrence of a repeated extension shows the lists of all of them, so
// a peer that repeats extensions makes the text grow with the square of the
// certificate's size: 60 KB of DER gave 245 MB of text and 4 s of CPU. The
// densest content that is not repeated, Key Usage naming all nine bits,
// writes 14 bytes of text per byte of DER.
constexpr std::size_t textBytesPerDERByte = 32;
// Added to the per-byte allowance. Example: 1,000 bytes of DER allow 65,536 + 32,000 = 97,536
// bytes of text.
constexpr std::size_t textAllowance = 64 * 1024;
constexpr std::string_view textTooLong = "scrivlet: Certificate text too long";

constexpr std::string_view monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// In key usage bit order: bit 0 is Digital Signature and bit 8 is Decipher Only.
constexpr std::string_view keyUsageNames[9] = {
    "Digital Signature", "Content Commitment", "Key Encipherment", "Data Encipherment", "Key Agreement",
    "Certificate Sign",  "CRL Sign",           "Encipher Only",    "Decipher Only"};

constexpr std::string_view extKeyUsageNames[10] = {"Any Usage",
                                                   "TLS Web Server Authentication",
                                                   "TLS Web Client Authentication",
                                                   "Code Signing",
                                                   "E-mail Protection",
                                                   "IPSec End System",
                                                   "IPSec Tunnel",
                                                   "IPSec User",
                                                   "Time Stamping",
                                                   "OCSP Signing"};

std::string_view extKeyUsageName(x509::ExtKeyUsage u) {
    const int v = static_cast<int>(u);
    // Values 0 to 9 index the table; anything else prints as UNKNOWN.
    return v >= 0 && v < 10 ? extKeyUsageNames[v] : std::string_view("UNKNOWN");
}

// One line: `indent` blanks and `first` before the first item, `sep` before
// each further one, then "\n"; nothing at all for an empty list.
template <class List, class Item>
void putList(TextBuffer& buf, const List& list, std::size_t indent, std::string_view first, std::string_view sep,
             Item item) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i == 0) {
            // The indent blanks are written only before the first item, so the whole list fills
            // one line.
            buf.resize(buf.size() + indent);
            std::fill_n(buf.data() + buf.size() - indent, indent, ' ');
        }
        put(buf, i == 0 ? first : sep);
        item(list[i]);
    }
    // Example: {"a", "b"} with indent 16, first "DNS:" and sep ", DNS:" gives 16 blanks, then
    // "DNS:a, DNS:b" and a line feed.
    if (!list.empty()) buf.push_back('\n');
}

}  // namespace

Result<uniqueIDs> certUniqueIDs(Bytes tbsAsnData) {
    auto ids = x509::readUniqueIds(tbsAsnData);
    // Prefixes the lower layer's message; the resulting text ends in a line feed.
    if (!ids) return fail(fmt::format("scrivlet: Error parsing TBS unique attributes: {}\n", ids.error().message));
    return uniqueIDs{std::move(ids->issuer), std::move(ids->subject)};
}

void printVersion(int version, TextBuffer& buf) {
    // Shows the encoded form, the version minus one, clamped at zero: version 3 prints "3 (0x2)",
    // and version 1 prints "1 (0x0)".
    const int hexVersion = version - 1 < 0 ? 0 : version - 1;
    SCRIVLET_PUT(buf, "{:8}Version: {} ({:#x})\n", pad, version, hexVersion);
}

void printName(const std::vector<x509::Attribute>& names, TextBuffer& buf) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Attributes are joined by a bare comma, with no space.
        if (i != 0) buf.push_back(',');
        const x509::Attribute& a = names[i];
        std::string_view label;
        switch (x509::attributeKind(a.type)) {
            case x509::AttributeKind::CommonName: label = "CN="; break;
            case x509::AttributeKind::Country: label = "C="; break;
            case x509::AttributeKind::Province: label = "ST="; break;
            case x509::AttributeKind::Organization: label = "O="; break;
            case x509::AttributeKind::OrganizationalUnit: label = "OU="; break;
            case x509::AttributeKind::EmailAddress: label = "emailAddress="; break;
            default: break;
        }
        // Types without a label here, SerialNumber and Locality among them, print as "UnknownOID="
        // and the dotted identifier, and their value is left out.
        if (label.empty()) {
            put(buf, "UnknownOID=");
            put(buf, a.type.dotted());
            continue;
        }
        put(buf, label);
        if (a.value.isText) {
            put(buf, a.value.text);
        } else {
            // Not a string the parser decodes: its DER as "#" and hex (RFC 4514 §2.4).
            buf.push_back('#');
            for (std::uint8_t b : a.value.der) putHexByte(buf, b, hexLower);
        }
    }
    if (!names.empty()) buf.push_back('\n');
}

void appendTime(const platform::clock::Time& t, TextBuffer& buf, const platform::clock::Zone& zone) {
    // Wall-clock seconds: the recorded offset is added unless the time is UTC.
    const std::int64_t local = t.unixSeconds + (t.utc ? 0 : t.offsetSeconds);
    // floorDiv keeps secs within 0 to 86399 for times before 1970 too. Example: 90061 seconds UTC
    // gives day 1 and 3661 seconds, printed as "Jan 2 01:01:01 1970 UTC".
    const std::int64_t days = platform::clock::floorDiv(local, 86400);
    const std::int64_t secs = local - days * 86400;
    const platform::clock::Date date = platform::clock::civilFromDays(days);
    SCRIVLET_PUT(buf, "{} {} {:02}:{:02}:{:02} {:04} ", monthNames[date.month - 1], date.day, secs / 3600,
                 secs / 60 % 60, secs % 60, date.year);
    if (t.utc) {
        put(buf, "UTC");
        return;
    }
    // The zone's abbreviation is used only when its offset at that instant matches the recorded
    // one; otherwise the numeric offset follows.
    if (const auto type = zone.typeAt(t.unixSeconds); type.offset == t.offsetSeconds) {
        put(buf, type.abbreviation);
        return;
    }
    // Example: an offset of -19800 seconds is 330 minutes and prints as "-0530".
    const int minutes = (t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds) / 60;
    SCRIVLET_PUT(buf, "{}{:02}{:02}", t.offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

void printSignature(x509::SignatureAlgorithm sigAlgo, std::span<const std::uint8_t> sig, TextBuffer& buf) {
    SCRIVLET_PUT(buf, "{:4}Signature Algorithm: {}", pad, x509::signatureAlgorithmName(sigAlgo));
    // 18 bytes per line, indented 9; an empty signature leaves only the name line.
    putHexDump(buf, sig, 18, 9);
    buf.push_back('\n');
}

// Shared by the DSA values and the EC coordinates: a label line, then 15 bytes per line, indented
// 20.
void dsaKeyPrinter(std::string_view name, const der::BigInt& val, TextBuffer& buf) {
    SCRIVLET_PUT(buf, "{:16}{}:", pad, name);
    putHexDump(buf, val.magnitude(), 15, 20);
    buf.push_back('\n');
}

Result<void> printSubjectInformation(const x509::Name& subj, x509::PublicKeyAlgorithm pkAlgo,
                                     const x509::PublicKey& pk, TextBuffer& buf) {
    SCRIVLET_PUT(buf, "{:8}Subject: ", pad);
    printName(subj.attributes, buf);
    SCRIVLET_PUT(buf, "{:8}Subject Public Key Info:\n{:12}Public Key Algorithm: ", pad, pad);
    // The algorithm kind and the variant held in pk must agree; a mismatch fails instead of
    // printing.
    switch (pkAlgo) {
        case x509::PublicKeyAlgorithm::RSA: {
            put(buf, "RSA\n");
            const auto* rsa = std::get_if<x509::RsaPublicKey>(&pk);
            if (rsa == nullptr) return fail("scrivlet: Expected RsaPublicKey for type RSA");
            SCRIVLET_PUT(buf, "{:16}Public-Key: ({} bit)\n", pad, rsa->n.bitLength());
            SCRIVLET_PUT(buf, "{:16}Modulus:", pad);
            putHexDump(buf, rsa->n.magnitude(), 15, 20);
            // Decimal, then hex: 65537 prints as "65537 (0x10001)".
            SCRIVLET_PUT(buf, "\n{:16}Exponent: {} ({:#x})\n", pad, rsa->e, rsa->e);
            return {};
        }
        case x509::PublicKeyAlgorithm::DSA: {
            put(buf, "DSA\n");
            const auto* dsa = std::get_if<x509::DsaPublicKey>(&pk);
            if (dsa == nullptr) return fail("scrivlet: Expected DsaPublicKey for type DSA");
            dsaKeyPrinter("pub", dsa->y, buf);
            dsaKeyPrinter("P", dsa->p, buf);
            dsaKeyPrinter("Q", dsa->q, buf);
            dsaKeyPrinter("G", dsa->g, buf);
            return {};
        }
        case x509::PublicKeyAlgorithm::ECDSA: {
            put(buf, "ECDSA\n");
            const auto* ec = std::get_if<x509::EcdsaPublicKey>(&pk);
            if (ec == nullptr) return fail("scrivlet: Expected EcdsaPublicKey for type ECDSA");
            // The bit size is the curve's, not one measured from the key.
            SCRIVLET_PUT(buf, "{:16}Public-Key: ({} bit)\n", pad, x509::curveBitSize(ec->curve));
            dsaKeyPrinter("X", ec->x, buf);
            dsaKeyPrinter("Y", ec->y, buf);
            SCRIVLET_PUT(buf, "{:16}Curve: {}\n", pad, x509::curveName(ec->curve));
            return {};
        }
        // Any other key algorithm fails the whole text.
        default:
            return fail("scrivlet: Unknown public key type");
    }
}

void appendIPAddress(std::span<const std::uint8_t> ip, TextBuffer& buf) {
    auto dotted = [&](std::span<const std::uint8_t> v4) {
        SCRIVLET_PUT(buf, "{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
    };
    if (ip.size() == 4) return dotted(ip);
    if (ip.size() != 16) {
        // The parser admits only 4 and 16 bytes; anything else is shown raw.
        buf.push_back('?');
        for (std::uint8_t b : ip) putHexByte(buf, b, hexLower);
        return;
    }
    // An IPv4-mapped address, ten zero bytes, then ff ff and four bytes a.b.c.d, prints as dotted
    // a.b.c.d.
    bool mapped = ip[10] == 0xff && ip[11] == 0xff;
    for (int i = 0; i < 10 && mapped; ++i) mapped = ip[i] == 0;
    if (mapped) return dotted(ip.subspan(12));

    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = unsigned(ip[2 * i]) << 8 | ip[2 * i + 1];
    // RFC 5952 §4.2: the longest run of two or more zero groups, leftmost on a tie.
    int bestStart = -1, bestLen = 1;
    // Each pass jumps i to the end of a zero run; starting bestLen at 1 is what keeps a single
    // zero group from being compressed.
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            put(buf, "::");
            i += bestLen - 1;
            continue;
        }
        // No colon right after "::", which already ends in one. Example: 2001:db8:0:0:0:0:0:1
        // gives bestStart 2 and bestLen 5, and prints as "2001:db8::1".
        if (i != 0 && i != bestStart + bestLen) buf.push_back(':');
        SCRIVLET_PUT(buf, "{:x}", groups[i]);
    }
}

Result<void> printSubjAltNames(const x509::Extension& ext, const std::vector<std::string>& dnsNames,
                               const std::vector<std::string>& emailAddresses,
                               const std::vector<std::vector<std::uint8_t>>& ipAddresses, TextBuffer& buf) {
    SCRIVLET_PUT(buf, "{:12}X509v3 Subject Alternative Name:", pad);
    // The extension supplies only the critical flag; the names come from lists parsed earlier.
    putCritical(buf, ext.critical);
    auto text = [&](const std::string& s) { put(buf, s); };
    // Each non-empty list takes its own line; an empty one writes nothing.
    putList(buf, dnsNames, 16, "DNS:", ", DNS:", text);
    putList(buf, emailAddresses, 16, "email:", ", email:", text);
    putList(buf, ipAddresses, 16, "IP Address:", ", IP Address:",
            [&](const std::vector<std::uint8_t>& ip) { appendIPAddress(ip, buf); });
    return {};
}

Result<void> printSubjKeyId(const x509::Extension& ext, TextBuffer& buf) {
    SCRIVLET_PUT(buf, "{:12}X509v3 Subject Key Identifier:", pad);
    putCritical(buf, ext.critical);
    der::Reader r(ext.value);
    // The value is parsed again here, and a malformed OCTET STRING fails the whole text.
    TRY_ASSIGN(keyId, der::readOctetString(r));
    // An empty identifier leaves just the line feed.
    if (!keyId.empty()) {
        SCRIVLET_PUT(buf, "{:16}", pad);
        putHexJoined(buf, keyId, hexUpper);
    }
    buf.push_back('\n');
    return {};
}

Result<void> printExtensions(const x509::Certificate& cert, TextBuffer& buf) {
    // Versions 1 and 2, and certificates without extensions, get no section at all.
    if (cert.version != 3 || cert.extensions.empty()) return {};
    SCRIVLET_PUT(buf, "{:8}X509v3 extensions:\n", pad);
    const std::size_t textLimit = textAllowance + textBytesPerDERByte * cert.raw.size();
    for (const x509::Extension& ext : cert.extensions) {
        // One block adds at most a few bytes per byte of DER, so checking
        // between blocks keeps the buffer within the limit plus that.
        if (buf.size() > textLimit) return fail(std::string(textTooLong));
        using Kind = x509::ExtensionKind;
        switch (x509::extensionKind(ext.id)) {
            case Kind::SubjectKeyId:
                TRY(printSubjKeyId(ext, buf));
                break;
            case Kind::KeyUsage: {
                SCRIVLET_PUT(buf, "{:12}X509v3 Key Usage:", pad);
                putCritical(buf, ext.critical);
                bool any = false;
                for (unsigned bit = 0; bit < 9; ++bit) {
                    // Bits 0 to 8 of keyUsage, in order; names after the first follow ", " on the
                    // same line.
                    if ((cert.keyUsage & (1u << bit)) == 0) continue;
                    if (any)
                        put(buf, ", ");
                    else
                        SCRIVLET_PUT(buf, "{:16}", pad);
                    put(buf, keyUsageNames[bit]);
                    any = true;
                }
                // No bit set prints "None".
                if (!any) SCRIVLET_PUT(buf, "{:16}None", pad);
                buf.push_back('\n');
                break;
            }
            case Kind::SubjectAltName:
                TRY(printSubjAltNames(ext, cert.dnsNames, cert.emailAddresses, cert.ipAddresses, buf));
                break;
            case Kind::BasicConstraints:
                // When the parser did not mark the constraints valid, the extension prints
                // nothing, not even its title.
                if (!cert.basicConstraintsValid) break;
                SCRIVLET_PUT(buf, "{:12}X509v3 Basic Constraints:", pad);
                putCritical(buf, ext.critical);
                SCRIVLET_PUT(buf, "{:16}{}", pad, cert.isCA ? "CA:TRUE" : "CA:FALSE");
                // maxPathLenZero tells an explicit 0 apart from no limit: 0 prints "pathlen:0", 1
                // or more prints its value, and anything else only ends the line.
                if (cert.maxPathLenZero)
                    put(buf, ", pathlen:0\n");
                else if (cert.maxPathLen >= 1)
                    SCRIVLET_PUT(buf, ", pathlen:{}\n", cert.maxPathLen);
                else
                    buf.push_back('\n');
                break;
            case Kind::NameConstraints:
                SCRIVLET_PUT(buf, "{:12}X509v3 Name Constraints:", pad);
                putCritical(buf, ext.critical);
                // Only permitted DNS domains are shown, joined by ", " on one line indented 18.
                if (!cert.permittedDNSDomains.empty()) SCRIVLET_PUT(buf, "{:16}Permitted:\n", pad);
                putList(buf, cert.permittedDNSDomains, 18, "", ", ", [&](const std::string& s) { put(buf, s); });
                break;
            case Kind::CRLDistributionPoints:
                SCRIVLET_PUT(buf, "{:12}X509v3 CRL Distribution Points:", pad);
                putCritical(buf, ext.critical);
                // The title already ends with a line feed, so this leaves a blank line; another
                // one follows the list.
                if (!cert.crlDistributionPoints.empty()) SCRIVLET_PUT(buf, "\n{:16}Full Name:\n", pad);
                putList(buf, cert.crlDistributionPoints, 18, "URI:", ", URI:",
                        [&](const std::string& s) { put(buf, s); });
                if (!cert.crlDistributionPoints.empty()) buf.push_back('\n');
                break;
            case Kind::CertificatePolicies:
                SCRIVLET_PUT(buf, "{:12}X509v3 Certificate Policies:", pad);
                putCritical(buf, ext.critical);
                // Only the policy identifiers are shown, one per line.
                for (const der::ObjectIdentifier& policy : cert.policyIdentifiers)
                    SCRIVLET_PUT(buf, "{:16}Policy: {}\n", pad, policy.dotted());
                break;
            case Kind::AuthorityKeyId:
                SCRIVLET_PUT(buf, "{:12}X509v3 Authority Key Identifier:", pad);
                putCritical(buf, ext.critical);
                SCRIVLET_PUT(buf, "{:16}keyid", pad);
                // Each byte follows a colon, in upper case: {0xab, 0x01} gives "keyid:AB:01", and
                // no bytes give "keyid" alone.
                for (std::uint8_t b : cert.authorityKeyId) {
                    buf.push_back(':');
                    putHexByte(buf, b, hexUpper);
                }
                buf.push_back('\n');
                break;
            case Kind::ExtKeyUsage:
                SCRIVLET_PUT(buf, "{:12}X509v3 Extended Key Usage:", pad);
                putCritical(buf, ext.critical);
                putList(buf, cert.extKeyUsage, 16, "", ", ",
                        [&](x509::ExtKeyUsage u) { put(buf, extKeyUsageName(u)); });
                break;
            case Kind::AuthorityInfoAccess: {
                SCRIVLET_PUT(buf, "{:12}Authority Information Access:", pad);
                putCritical(buf, ext.critical);
                auto text = [&](const std::string& s) { put(buf, s); };
                // The OCSP and CA Issuers lists each take a line, joined by ",URI:" without a
                // space, and a blank line closes the block.
                putList(buf, cert.ocspServers, 16, "OCSP - URI:", ",URI:", text);
                putList(buf, cert.issuingCertificateURLs, 16, "CA Issuers - URI:", ",URI:", text);
                buf.push_back('\n');
                break;
            }
            case Kind::NetscapeComment: {
                der::Reader r(ext.value);
                // The value must be one character string that fills it exactly; otherwise the
                // whole text fails, naming the identifier.
                auto comment = der::readCharacterString(r);
                if (!comment || !r.empty()) return fail("scrivlet: Error parsing OID " + ext.id.dotted());
                if (ext.critical)
                    SCRIVLET_PUT(buf, "{:12}Netscape Comment: critical\n{:16}{}\n", pad, pad, *comment);
                else
                    SCRIVLET_PUT(buf, "{:12}Netscape Comment:\n{:16}{}\n", pad, pad, *comment);
                break;
            }
            // isStandardExtension guarantees four arcs, so arc index 3 exists.
            case Kind::Unknown:
                // The standard arc's own line starts at column 0.
                if (x509::isStandardExtension(ext.id))
                    SCRIVLET_PUT(buf, "Unknown extension 2.5.29.{}\n", ext.id.arcText(3));
                else
                    SCRIVLET_PUT(buf, "{:12}Unknown extension {}\n", pad, ext.id.dotted());
                break;
        }
    }
    // A final check after the last block, so a successful section ends within the limit.
    if (buf.size() > textLimit) return fail(std::string(textTooLong));
    buf.push_back('\n');
    return {};
}

Result<std::string> CertificateText(const x509::Certificate& cert) {
    TextBuffer buf;
    put(buf, "Certificate:\n");
    SCRIVLET_PUT(buf, "{:4}Data:\n", pad);
    printVersion(cert.version, buf);
    // "%d" and "%#x" of the serial number: digits of any length.
    SCRIVLET_PUT(buf, "{:8}Serial Number: {} (", pad, cert.serialNumber.decimal());
    putBigHex(buf, cert.serialNumber);
    put(buf, ")\n");
    const std::string sigName = x509::signatureAlgorithmName(cert.signatureAlgorithm);
    SCRIVLET_PUT(buf, "{:4}Signature Algorithm: {}\n", pad, sigName);
    SCRIVLET_PUT(buf, "{:8}Issuer: ", pad);
    printName(cert.issuer.attributes, buf);
    SCRIVLET_PUT(buf, "{:8}Validity\n", pad);
    SCRIVLET_PUT(buf, "{:12}Not Before: ", pad);
    appendTime(cert.notBefore, buf);
    buf.push_back('\n');
    SCRIVLET_PUT(buf, "{:12}Not After : ", pad);
    appendTime(cert.notAfter, buf);
    buf.push_back('\n');

    TRY(printSubjectInformation(cert.subject, cert.publicKeyAlgorithm, cert.publicKey, buf));

    // The identifiers come from reading the raw to-be-signed bytes again; an error there fails the
    // whole text with the scrivlet prefix.
    TRY_ASSIGN(ids, certUniqueIDs(cert.rawTBSCertificate));
    // Each identifier line appears only when it is non-empty, as lower-case bytes joined by
    // colons.
    if (!ids.issuerUniqueID.empty()) {
        SCRIVLET_PUT(buf, "{:8}Issuer Unique ID: ", pad);
        putHexJoined(buf, ids.issuerUniqueID, hexLower);
        buf.push_back('\n');
    }
    if (!ids.subjectUniqueID.empty()) {
        SCRIVLET_PUT(buf, "{:8}Subject Unique ID: ", pad);
        putHexJoined(buf, ids.subjectUniqueID, hexLower);
        buf.push_back('\n');
    }

    TRY(printExtensions(cert, buf));

    // The signature block comes last, under the same algorithm name as the header.
    printSignature(cert.signatureAlgorithm, cert.signature, buf);
    // Copied out of the buffer only once every step has succeeded.
    return std::string(buf.data(), buf.size());
}

}  // namespace scrivlet
