#pragma once
// The object identifiers that the parser and the renderer tell apart, each
// written once: the extensions they read or show, and the attribute types
// of names.
#include "platform/der/der.h"

namespace platform::x509 {

using der::ObjectIdentifier;

enum class ExtensionKind : int {
    Unknown,
    SubjectKeyId,           // 2.5.29.14
    KeyUsage,               // 2.5.29.15
    SubjectAltName,         // 2.5.29.17
    BasicConstraints,       // 2.5.29.19
    NameConstraints,        // 2.5.29.30
    CRLDistributionPoints,  // 2.5.29.31
    CertificatePolicies,    // 2.5.29.32
    AuthorityKeyId,         // 2.5.29.35
    ExtKeyUsage,            // 2.5.29.37
    AuthorityInfoAccess,    // 1.3.6.1.5.5.7.1.1
    NetscapeComment,        // 2.16.840.1.113730.1.13
};
// Unknown for an identifier outside the table.
ExtensionKind extensionKind(const ObjectIdentifier& id);
// An identifier of four arcs under 2.5.29, the standard extensions' arc.
bool isStandardExtension(const ObjectIdentifier& id);

enum class AttributeKind : int {
    Unknown,
    CommonName,          // 2.5.4.3
    SerialNumber,        // 2.5.4.5
    Country,             // 2.5.4.6
    Locality,            // 2.5.4.7
    Province,            // 2.5.4.8
    StreetAddress,       // 2.5.4.9
    Organization,        // 2.5.4.10
    OrganizationalUnit,  // 2.5.4.11
    PostalCode,          // 2.5.4.17
    EmailAddress,        // 1.2.840.113549.1.9.1
};
// Unknown for a type outside the table.
AttributeKind attributeKind(const ObjectIdentifier& type);

}  // namespace platform::x509
