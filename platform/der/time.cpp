#include "platform/der/der.h"

namespace platform::der {
Result<clock::Time> parseUTCTime(Bytes) { return syntaxError("not implemented"); }
Result<clock::Time> parseGeneralizedTime(Bytes) { return syntaxError("not implemented"); }
}  // namespace platform::der
