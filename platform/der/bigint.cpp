#include "platform/der/der.h"

namespace platform::der {
BigInt BigInt::fromTwosComplement(Bytes) { return {}; }
BigInt BigInt::fromMagnitude(Bytes, bool) { return {}; }
BigInt BigInt::fromInt64(std::int64_t) { return {}; }
std::size_t BigInt::bitLength() const { return 0; }
std::string BigInt::decimal() const { return "0"; }
std::string BigInt::hex() const { return "0"; }
std::optional<std::int64_t> BigInt::toInt64() const { return std::nullopt; }
}  // namespace platform::der
