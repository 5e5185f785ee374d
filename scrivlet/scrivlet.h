#pragma once
// The certificate text renderer: one parsed certificate in, its fixed
// multi-line text out, or an error and no text. Stateless; calls may run on
// any number of threads at once.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/bytes/reader.h"
#include "platform/clock/clock.h"
#include "platform/der/der.h"
#include "platform/error.h"
#include "platform/x509/certificate.h"

namespace scrivlet {

using platform::Result;
using platform::bytes::Bytes;

// The text buffer of one CertificateText call: 4096 bytes reserved in place,
// grown on the heap beyond that, copied once into the result.
using TextBuffer = fmt::basic_memory_buffer<char, 4096>;

struct uniqueIDs {
    std::vector<std::uint8_t> issuerUniqueID, subjectUniqueID;  // right-aligned; empty when absent
};

// The certificate text, lines closed by "\n", or an error and no text.
Result<std::string> CertificateText(const platform::x509::Certificate& cert);

// The printers; each appends to `buf` only.
void printVersion(int version, TextBuffer& buf);
// Writes nothing at all, not even the line feed, for an empty list.
void printName(const std::vector<platform::x509::Attribute>& names, TextBuffer& buf);
// Reads the raw to-be-signed bytes again through the X.509 parser's own
// reader. Errors are "scrivlet: Error parsing TBS unique attributes:
// <decoder message>\n".
Result<uniqueIDs> certUniqueIDs(Bytes tbsAsnData);
void printSignature(platform::x509::SignatureAlgorithm sigAlgo, std::span<const std::uint8_t> sig,
                    TextBuffer& buf);
Result<void> printSubjectInformation(const platform::x509::Name& subj,
                                     platform::x509::PublicKeyAlgorithm pkAlgo,
                                     const platform::x509::PublicKey& pk, TextBuffer& buf);
// A labelled hex dump of the magnitude of `val`, 15 bytes a line.
void dsaKeyPrinter(std::string_view name, const platform::der::BigInt& val, TextBuffer& buf);
// The extension section; writes nothing unless version 3 with extensions.
Result<void> printExtensions(const platform::x509::Certificate& cert, TextBuffer& buf);
// Passes the DER decoder's error on unchanged.
Result<void> printSubjKeyId(const platform::x509::Extension& ext, TextBuffer& buf);
Result<void> printSubjAltNames(const platform::x509::Extension& ext, const std::vector<std::string>& dnsNames,
                               const std::vector<std::string>& emailAddresses,
                               const std::vector<std::vector<std::uint8_t>>& ipAddresses, TextBuffer& buf);

// Text form of a 4- or 16-byte IP address (RFC 5952 for IPv6, IPv4-mapped
// addresses in dotted decimal).
void appendIPAddress(std::span<const std::uint8_t> ip, TextBuffer& buf);
// "Mon D hh:mm:ss YYYY ZONE" in the zone the time states. ZONE is "UTC" for
// a UTC time; for a numeric offset it is the local zone's abbreviation when
// that zone has this offset at that instant, else the offset as "+hhmm".
void appendTime(const platform::clock::Time& t, TextBuffer& buf,
                const platform::clock::Zone& zone = platform::clock::localZone());

}  // namespace scrivlet
