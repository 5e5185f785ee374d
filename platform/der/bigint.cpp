#include <bit>

#include "platform/der/der.h"

namespace platform::der {

BigInt BigInt::fromMagnitude(Bytes magnitude, bool negative) {
    std::size_t i = 0;
    while (i < magnitude.size() && magnitude[i] == 0) ++i;
    BigInt b;
    b.magnitude_.assign(magnitude.begin() + i, magnitude.end());
    b.negative_ = negative && !b.magnitude_.empty();
    return b;
}

BigInt BigInt::fromTwosComplement(Bytes c) {
    if (c.empty() || !(c[0] & 0x80)) return fromMagnitude(c);
    // Negative: magnitude = two's complement of the content.
    std::vector<std::uint8_t> m(c.begin(), c.end());
    for (auto& b : m) b = static_cast<std::uint8_t>(~b);
    for (std::size_t i = m.size(); i-- > 0;) {
        if (++m[i] != 0) break;
    }
    return fromMagnitude(m, true);
}

BigInt BigInt::fromInt64(std::int64_t v) {
    std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    std::uint8_t buf[8];
    for (int i = 7; i >= 0; --i, mag >>= 8) buf[i] = static_cast<std::uint8_t>(mag);
    return fromMagnitude(Bytes(buf, 8), v < 0);
}

std::size_t BigInt::bitLength() const {
    if (magnitude_.empty()) return 0;
    return (magnitude_.size() - 1) * 8 + std::bit_width(static_cast<unsigned>(magnitude_[0]));
}

std::string BigInt::decimal() const {
    if (magnitude_.empty()) return "0";
    // Repeated division by 10^9 over 32-bit limbs, most significant first.
    std::vector<std::uint32_t> limbs((magnitude_.size() + 3) / 4, 0);
    std::size_t off = limbs.size() * 4 - magnitude_.size();
    for (std::size_t i = 0; i < magnitude_.size(); ++i) {
        std::size_t k = i + off;
        limbs[k / 4] |= static_cast<std::uint32_t>(magnitude_[i]) << (8 * (3 - k % 4));
    }
    std::vector<std::uint32_t> chunks;  // base 10^9, least significant first
    std::size_t start = 0;
    while (start < limbs.size()) {
        std::uint64_t rem = 0;
        for (std::size_t i = start; i < limbs.size(); ++i) {
            std::uint64_t cur = (rem << 32) | limbs[i];
            limbs[i] = static_cast<std::uint32_t>(cur / 1000000000u);
            rem = cur % 1000000000u;
        }
        chunks.push_back(static_cast<std::uint32_t>(rem));
        while (start < limbs.size() && limbs[start] == 0) ++start;
    }
    std::string s = negative_ ? "-" : "";
    s += std::to_string(chunks.back());
    for (std::size_t i = chunks.size() - 1; i-- > 0;) {
        std::string part = std::to_string(chunks[i]);
        s.append(9 - part.size(), '0');
        s += part;
    }
    return s;
}

std::string BigInt::hex() const {
    if (magnitude_.empty()) return "0";
    static constexpr char digits[] = "0123456789abcdef";
    std::string s = negative_ ? "-" : "";
    s.reserve(s.size() + magnitude_.size() * 2);
    if (magnitude_[0] >= 0x10) s += digits[magnitude_[0] >> 4];
    s += digits[magnitude_[0] & 0xf];
    for (std::size_t i = 1; i < magnitude_.size(); ++i) {
        s += digits[magnitude_[i] >> 4];
        s += digits[magnitude_[i] & 0xf];
    }
    return s;
}

std::optional<std::int64_t> BigInt::toInt64() const {
    if (magnitude_.size() > 8) return std::nullopt;
    std::uint64_t mag = 0;
    for (auto b : magnitude_) mag = (mag << 8) | b;
    if (negative_) {
        if (mag > (std::uint64_t{1} << 63)) return std::nullopt;
        return static_cast<std::int64_t>(0 - mag);
    }
    if (mag > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(mag);
}

}  // namespace platform::der
