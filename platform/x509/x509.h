#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes/reader.h"
#include "platform/error.h"
#include "platform/x509/certificate.h"

namespace platform::x509 {

// Parses one DER certificate. Errors start with "x509: " (a field that is
// well-formed DER but not an acceptable certificate) or "asn1: " (DER or
// structure errors). The record keeps its own copy of the bytes.
Result<Certificate> parseCertificate(bytes::Bytes der);

// A refusal in this layer's words: "x509: " and the text, of kind
// ErrorKind::Refusal. The TLS layer uses it too when it cannot make a key
// of a parsed certificate's components, which to a caller is the
// certificate's fault.
std::unexpected<Error> refusal(std::string_view text);

// The unique identifiers of a to-be-signed part, right-aligned; empty when
// absent.
struct UniqueIds {
    std::vector<std::uint8_t> issuer, subject;
};
// Reads raw to-be-signed bytes again: exactly one TBSCertificate element
// with the parser's rules for its frame (names, key and extension contents
// are not decoded). Every rawTBSCertificate that parseCertificate gives
// reads, with the record's identifiers. Errors are DER errors ("asn1: "),
// or "x509: " for a version out of range.
Result<UniqueIds> readUniqueIds(bytes::Bytes rawTBSCertificate);

// The one-line distinguished-name string of a name (RFC 2253 escaping,
// serial number and common name first, other types as "#" and DER hex).
std::string distinguishedNameString(const Name& name);

}  // namespace platform::x509
