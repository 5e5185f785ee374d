// Arbitrary bytes into parseCertificate. On success the raw to-be-signed
// bytes must re-read as one TBSCertificate element, field by field as the
// renderer reads them, with nothing after it.
#include <cstdlib>

#include "platform/x509/x509.h"

namespace der = platform::der;

namespace {

bool readAlgorithm(der::Reader& r) {
    auto seq = der::readConstructed(r);
    if (!seq || !der::readObjectIdentifier(*seq)) return false;
    if (!seq->empty() && !der::readElement(*seq)) return false;
    return seq->empty();
}

bool optionalBitString(der::Reader& r, std::uint32_t n) {
    auto e = der::readOptional(r, der::contextTag(n));
    return e && (!*e || der::parseBitString((*e)->content));
}

bool rereadsAsTBS(platform::bytes::Bytes raw) {
    der::Reader in(raw);
    auto tbs = der::readConstructed(in);
    if (!tbs || !in.empty()) return false;
    auto version = der::readOptional(*tbs, der::contextTag(0, true));
    if (!version) return false;
    if (*version) {
        der::Reader v((*version)->content);
        if (!der::readInteger(v)) return false;
    }
    if (!der::readInteger(*tbs) || !readAlgorithm(*tbs) || !der::readElement(*tbs)) return false;
    auto validity = der::readConstructed(*tbs);
    if (!validity || !der::readTime(*validity) || !der::readTime(*validity)) return false;
    if (!der::readElement(*tbs)) return false;
    auto spki = der::readConstructed(*tbs);
    if (!spki || !readAlgorithm(*spki) || !der::readBitString(*spki)) return false;
    if (!optionalBitString(*tbs, 1) || !optionalBitString(*tbs, 2)) return false;
    auto exts = der::readOptional(*tbs, der::contextTag(3, true));
    if (!exts) return false;
    if (*exts) {
        der::Reader wrapper((*exts)->content);
        auto list = der::readConstructed(wrapper);
        if (!list) return false;
        while (!list->empty()) {
            auto ext = der::readConstructed(*list);
            if (!ext || !der::readObjectIdentifier(*ext)) return false;
            if (der::peekTag(*ext) == der::universalTag(der::universal::Boolean) && !der::readBoolean(*ext)) return false;
            if (!der::readOctetString(*ext)) return false;
        }
    }
    return tbs->empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto cert = platform::x509::parseCertificate(platform::bytes::Bytes(data, size));
    if (!cert) {
        const std::string& m = cert.error().message;
        if (!m.starts_with("x509: ") && !m.starts_with("asn1: ")) std::abort();
        return 0;
    }
    if (!rereadsAsTBS(cert->rawTBSCertificate)) std::abort();
    (void)platform::x509::distinguishedNameString(cert->issuer);
    (void)platform::x509::distinguishedNameString(cert->subject);
    (void)cert->serialNumber.decimal();
    return 0;
}
