/*
 * Maps object identifiers to the extension and attribute kinds declared in the header by a linear
 * search of two constant tables, giving Unknown for anything not listed. isStandardExtension tests
 * only the shape of the identifier, so it also holds for arcs under 2.5.29 that the table does not
 * name.
 */
#include "platform/x509/oids.h"

#include <algorithm>
#include <iterator>

namespace platform::x509 {

namespace {

// One table entry; the kind parameter lets both tables share kindOf.
template <class Kind>
struct Row {
    ObjectIdentifier oid;
    Kind kind;
};

const Row<ExtensionKind> extensionRows[] = {
    {{2, 5, 29, 14}, ExtensionKind::SubjectKeyId},
    {{2, 5, 29, 15}, ExtensionKind::KeyUsage},
    {{2, 5, 29, 17}, ExtensionKind::SubjectAltName},
    {{2, 5, 29, 19}, ExtensionKind::BasicConstraints},
    {{2, 5, 29, 30}, ExtensionKind::NameConstraints},
    {{2, 5, 29, 31}, ExtensionKind::CRLDistributionPoints},
    {{2, 5, 29, 32}, ExtensionKind::CertificatePolicies},
    {{2, 5, 29, 35}, ExtensionKind::AuthorityKeyId},
    {{2, 5, 29, 37}, ExtensionKind::ExtKeyUsage},
    {{1, 3, 6, 1, 5, 5, 7, 1, 1}, ExtensionKind::AuthorityInfoAccess},
    {{2, 16, 840, 1, 113730, 1, 13}, ExtensionKind::NetscapeComment},
};

const Row<AttributeKind> attributeRows[] = {
    {{2, 5, 4, 3}, AttributeKind::CommonName},
    {{2, 5, 4, 5}, AttributeKind::SerialNumber},
    {{2, 5, 4, 6}, AttributeKind::Country},
    {{2, 5, 4, 7}, AttributeKind::Locality},
    {{2, 5, 4, 8}, AttributeKind::Province},
    {{2, 5, 4, 9}, AttributeKind::StreetAddress},
    {{2, 5, 4, 10}, AttributeKind::Organization},
    {{2, 5, 4, 11}, AttributeKind::OrganizationalUnit},
    {{2, 5, 4, 17}, AttributeKind::PostalCode},
    {{1, 2, 840, 113549, 1, 9, 1}, AttributeKind::EmailAddress},
};

template <class Kind, std::size_t N>
Kind kindOf(const Row<Kind> (&rows)[N], const ObjectIdentifier& oid) {
    // Whole identifiers are compared, so a prefix or a longer form of a listed identifier, such as
    // 2.5.29.15.1, matches nothing.
    auto row = std::find_if(std::begin(rows), std::end(rows), [&](const Row<Kind>& r) { return r.oid == oid; });
    return row == std::end(rows) ? Kind::Unknown : row->kind;
}

}  // namespace

ExtensionKind extensionKind(const ObjectIdentifier& id) { return kindOf(extensionRows, id); }
AttributeKind attributeKind(const ObjectIdentifier& type) { return kindOf(attributeRows, type); }

bool isStandardExtension(const ObjectIdentifier& id) {
    return id.size() == 4 && id.startsWith({2, 5, 29});
}

}  // namespace platform::x509
