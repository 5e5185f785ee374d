#include "platform/x509/x509.h"

namespace platform::x509 {
std::string signatureAlgorithmName(SignatureAlgorithm a) { return std::to_string(static_cast<int>(a)); }
const char* curveName(Curve) { return ""; }
int curveBitSize(Curve) { return 0; }
Result<Certificate> parseCertificate(bytes::Bytes) { return fail("x509: not implemented"); }
}  // namespace platform::x509
