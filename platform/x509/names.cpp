/*
 * Turns the DER of a Name into a Name record, and renders a Name as a distinguished-name string.
 * parseName keeps every attribute with its DER value, decodes the six text string types, and files
 * text values of the nine standard types into the grouped fields. distinguishedNameString works
 * from those grouped fields plus the non-standard attributes. It writes standard types by short
 * name with escaping, writes others as a dotted OID with a hex DER value, joins groups with ','
 * and joins values within a group with '+'.
 */
#include <algorithm>

#include <fmt/format.h>

#include "platform/x509/internal.h"
#include "platform/x509/oids.h"
#include "platform/x509/x509.h"

namespace platform::x509 {

namespace {

bool isTextTag(const der::Tag& t) {
    using namespace der::universal;
    // Only primitive universal tags count; a constructed string is kept as DER and never decoded.
    if (t.tagClass != der::TagClass::Universal || t.constructed) return false;
    switch (t.number) {
    case PrintableString: case UTF8String: case IA5String: case T61String: case NumericString: case BMPString:
        return true;
    default:
        return false;
    }
}

// The nine attribute types (RFC 4519) that names group; other types,
// e-mail address included, stand alone.
bool isStandardType(const ObjectIdentifier& t) {
    const AttributeKind k = attributeKind(t);
    return k != AttributeKind::Unknown && k != AttributeKind::EmailAddress;
}

// Called only for decoded text values, so a non-text value never reaches the grouped fields.
void group(Name& n, const ObjectIdentifier& type, const std::string& text) {
    switch (attributeKind(type)) {
    case AttributeKind::Unknown: case AttributeKind::EmailAddress: break;
    case AttributeKind::CommonName: n.commonName = text; break;
    case AttributeKind::SerialNumber: n.serialNumber = text; break;
    case AttributeKind::Country: n.country.push_back(text); break;
    case AttributeKind::Locality: n.locality.push_back(text); break;
    case AttributeKind::Province: n.province.push_back(text); break;
    case AttributeKind::StreetAddress: n.streetAddress.push_back(text); break;
    case AttributeKind::Organization: n.organization.push_back(text); break;
    case AttributeKind::OrganizationalUnit: n.organizationalUnit.push_back(text); break;
    case AttributeKind::PostalCode: n.postalCode.push_back(text); break;
    }
}

// RFC 2253 §2.4, as the agent's callers see it.
void appendEscaped(std::string& out, const std::string& v) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        bool escape = false;
        switch (c) {
        case ',': case '+': case '"': case '\\': case '<': case '>': case ';':
            escape = true;
            break;
        case ' ':
            escape = i == 0 || i + 1 == v.size();
            break;
        case '#':
            escape = i == 0;
            break;
        default:
            break;
        }
        if (escape) out += '\\';
        out += c;
    }
}

// Writes one element with a single-byte tag as lowercase hex: tag, length, content.
void appendHexElement(std::string& out, std::uint8_t tag, std::string_view content) {
    auto hexByte = [&](std::uint8_t b) { fmt::format_to(std::back_inserter(out), "{:02x}", b); };
    hexByte(tag);
    std::size_t len = content.size();
    // Short-form length below 0x80; otherwise 0x80 | byte count, then the count's big-endian
    // bytes. For example, 200 bytes give 81c8 and 300 bytes give 82012c.
    if (len < 0x80) {
        hexByte(static_cast<std::uint8_t>(len));
    } else {
        int n = 0;
        for (std::size_t l = len; l; l >>= 8) ++n;
        hexByte(static_cast<std::uint8_t>(0x80 | n));
        for (int i = n - 1; i >= 0; --i) hexByte(static_cast<std::uint8_t>(len >> (8 * i)));
    }
    for (char c : content) hexByte(static_cast<std::uint8_t>(c));
}

// Either shortName and value are set (a grouped standard value) or attribute is (a stand-alone
// one); appendPair picks by shortName.
struct Pair {
    const char* shortName;         // null for a type outside the nine
    const Attribute* attribute;    // for the others
    const std::string* value;
};

void appendPair(std::string& out, const Pair& p) {
    if (p.shortName) {
        out += p.shortName;
        out += '=';
        appendEscaped(out, *p.value);
        return;
    }
    const AttributeValue& v = p.attribute->value;
    out += p.attribute->type.dotted();
    out += "=#";
    // Text values are re-encoded rather than taken from der, so the tag in the hex can differ from
    // the certificate's; e.g. an IA5String of printable characters comes out as a PrintableString.
    if (v.isText) {
        // Written again by X.680's own set: "*" and "&" make a UTF8String.
        bool printable = std::all_of(v.text.begin(), v.text.end(),
                                     [](char c) { return der::isPrintableStringChar(static_cast<std::uint8_t>(c)); });
        appendHexElement(out, printable ? der::universal::PrintableString : der::universal::UTF8String, v.text);
    } else {
        // Non-text values are written as their original DER element, tag and length included.
        for (auto b : v.der) fmt::format_to(std::back_inserter(out), "{:02x}", b);
    }
}

}  // namespace

namespace detail {

Result<Name> parseName(Bytes content) {
    // Name ::= SEQUENCE OF RelativeDistinguishedName
    // RelativeDistinguishedName ::= SET OF AttributeTypeAndValue
    Name name;
    Reader rdns(content);
    while (!rdns.empty()) {
        // Each RDN must be a SET; any other tag fails the whole name.
        TRY_ASSIGN(rdn, der::readConstructed(rdns, der::setTag));
        while (!rdn.empty()) {
            TRY_ASSIGN(atv, der::readConstructed(rdn));
            Attribute a;
            TRY_ASSIGN(type, der::readObjectIdentifier(atv));
            a.type = std::move(type);
            TRY_ASSIGN(value, der::readElement(atv));
            // Anything after the value in an AttributeTypeAndValue fails the name.
            TRY(der::expectEnd(atv));
            a.value.der.assign(value.encoding.begin(), value.encoding.end());
            if (isTextTag(value.tag)) {
                // A string the decoder rejects fails the whole name, not just this attribute.
                TRY_ASSIGN(text, der::parseCharacterString(value.tag.number, value.content));
                a.value.isText = true;
                a.value.text = std::move(text);
                group(name, a.type, a.value.text);
            }
            name.attributes.push_back(std::move(a));
        }
    }
    return name;
}

}  // namespace detail

std::string distinguishedNameString(const Name& name) {
    std::vector<std::vector<Pair>> groups;
    for (const auto& a : name.attributes) {
        // Each non-standard attribute, emailAddress included, forms its own one-value group first,
        // so after the reversal below these print last, in reverse certificate order.
        if (!isStandardType(a.type)) groups.push_back({Pair{nullptr, &a, nullptr}});
    }
    auto add = [&](const char* shortName, const std::vector<std::string>& values) {
        if (values.empty()) return;
        std::vector<Pair> g;
        for (const auto& v : values) g.push_back(Pair{shortName, nullptr, &v});
        groups.push_back(std::move(g));
    };
    add("C", name.country);
    add("ST", name.province);
    add("L", name.locality);
    add("STREET", name.streetAddress);
    add("POSTALCODE", name.postalCode);
    add("O", name.organization);
    add("OU", name.organizationalUnit);
    // An empty CN or serialNumber is left out.
    if (!name.commonName.empty()) groups.push_back({Pair{"CN", nullptr, &name.commonName}});
    if (!name.serialNumber.empty()) groups.push_back({Pair{"SERIALNUMBER", nullptr, &name.serialNumber}});

    std::string out;
    // Walks the groups from last to first, so SERIALNUMBER then CN lead. For example, C=US, O=Ex
    // and CN=h print as "CN=h,O=Ex,C=US", and two OU values as "OU=a+OU=b" in certificate order.
    for (std::size_t gi = groups.size(); gi-- > 0;) {
        // A comma precedes every group except the first printed, which is the last one built.
        if (gi + 1 != groups.size()) out += ',';
        for (std::size_t pi = 0; pi < groups[gi].size(); ++pi) {
            if (pi) out += '+';
            appendPair(out, groups[gi][pi]);
        }
    }
    return out;
}

}  // namespace platform::x509
