// Arbitrary bytes into parseCertificate. On success the raw to-be-signed
// bytes must read again, as the renderer reads them, to the unique
// identifiers the record holds.
#include <cstdlib>

#include "platform/x509/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto cert = platform::x509::parseCertificate(platform::bytes::Bytes(data, size));
    if (!cert) {
        const std::string& m = cert.error().message;
        if (!m.starts_with("x509: ") && !m.starts_with("asn1: ")) std::abort();
        return 0;
    }
    auto ids = platform::x509::readUniqueIds(cert->rawTBSCertificate);
    if (!ids || ids->issuer != cert->issuerUniqueId || ids->subject != cert->subjectUniqueId) std::abort();
    (void)platform::x509::distinguishedNameString(cert->issuer);
    (void)platform::x509::distinguishedNameString(cert->subject);
    (void)cert->serialNumber.decimal();
    return 0;
}
