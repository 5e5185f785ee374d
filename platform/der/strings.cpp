#include "platform/der/der.h"

namespace platform::der {
bool isCharacterStringTag(std::uint32_t) { return false; }
Result<std::string> parseCharacterString(std::uint32_t, Bytes) { return syntaxError("not implemented"); }
}  // namespace platform::der
