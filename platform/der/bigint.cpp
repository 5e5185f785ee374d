/*
 * Holds signed integers of any size as a sign flag and a minimal big-endian magnitude. Values are
 * built from DER two's-complement content, raw magnitudes or 64-bit values, and read back as
 * decimal or hex text or narrowed to 64 bits. Every factory ends in fromMagnitude, which strips
 * leading zero bytes and clears the sign of zero, so equal values have equal members and the
 * defaulted equality holds.
 */
#include <bit>
#include <cstring>

#include <gmp.h>

#include "platform/der/der.h"

namespace platform::der {

BigInt BigInt::fromMagnitude(Bytes magnitude, bool negative) {
    std::size_t i = 0;
    while (i < magnitude.size() && magnitude[i] == 0) ++i;
    BigInt b;
    b.magnitude_.assign(magnitude.begin() + i, magnitude.end());
    // Zero keeps negative_ false, so there is no negative zero.
    b.negative_ = negative && !b.magnitude_.empty();
    return b;
}

BigInt BigInt::fromTwosComplement(Bytes c) {
    if (c.empty() || !(c[0] & 0x80)) return fromMagnitude(c);
    // Negative: magnitude = two's complement of the content.
    std::vector<std::uint8_t> m(c.begin(), c.end());
    for (auto& b : m) b = static_cast<std::uint8_t>(~b);
    // Adds one to the inverted bytes, carrying leftward until a byte does not wrap to zero; e.g.
    // content ff 7f inverts to 00 80 and becomes 00 81, magnitude 129.
    for (std::size_t i = m.size(); i-- > 0;) {
        if (++m[i] != 0) break;
    }
    return fromMagnitude(m, true);
}

BigInt BigInt::fromInt64(std::int64_t v) {
    // Negating in unsigned arithmetic keeps INT64_MIN representable, since its magnitude 2^63 fits
    // a uint64_t.
    std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    std::uint8_t buf[8];
    for (int i = 7; i >= 0; --i, mag >>= 8) buf[i] = static_cast<std::uint8_t>(mag);
    return fromMagnitude(Bytes(buf, 8), v < 0);
}

std::size_t BigInt::bitLength() const {
    if (magnitude_.empty()) return 0;
    // Each byte after the first adds 8 bits and the first adds its own bit width, e.g. 01 00 gives
    // 8 + 1 = 9.
    return (magnitude_.size() - 1) * 8 + std::bit_width(static_cast<unsigned>(magnitude_[0]));
}

std::string BigInt::decimal() const {
    if (magnitude_.empty()) return "0";
    // Schoolbook division by 10^9 is quadratic: a peer's 60 KB serial number
    // took 0.4 s. GMP converts by divide and conquer with subquadratic
    // multiplication, a few milliseconds at that size.
    mpz_t z;
    mpz_init(z);
    mpz_import(z, magnitude_.size(), 1, 1, 1, 0, magnitude_.data());
    const std::size_t sign = negative_ ? 1 : 0;
    // mpz_sizeinbase may give one digit too many, and mpz_get_str writes a NUL.
    std::string s(sign + mpz_sizeinbase(z, 10) + 1, '-');
    mpz_get_str(s.data() + sign, 10, z);
    mpz_clear(z);
    s.resize(sign + std::strlen(s.data() + sign));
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
        // A negative magnitude may reach 2^63, one past the positive limit, and casts to
        // INT64_MIN.
        if (mag > (std::uint64_t{1} << 63)) return std::nullopt;
        return static_cast<std::int64_t>(0 - mag);
    }
    if (mag > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(mag);
}

}  // namespace platform::der
