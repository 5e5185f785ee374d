#include "platform/x509/x509.h"

namespace platform::x509 {
std::string distinguishedNameString(const Name&) { return {}; }
}  // namespace platform::x509
