#pragma once
#include <string>

#include "platform/bytes/reader.h"
#include "platform/error.h"
#include "platform/x509/certificate.h"

namespace platform::x509 {

// Parses one DER certificate. Errors start with "x509: " (a field that is
// well-formed DER but not an acceptable certificate) or "asn1: " (DER or
// structure errors). The record keeps its own copy of the bytes.
Result<Certificate> parseCertificate(bytes::Bytes der);

// The one-line distinguished-name string of a name (RFC 2253 escaping,
// serial number and common name first, other types as "#" and DER hex).
std::string distinguishedNameString(const Name& name);

}  // namespace platform::x509
