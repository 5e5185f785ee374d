#pragma once
// A point in time together with the zone it is given in. Certificates state
// their own zone; the agent's clock readings are in the local zone.
#include <cstdint>

namespace platform::clock {

// The zero time value, 0001-01-01T00:00:00Z, stands for "no time".
inline constexpr std::int64_t zeroUnixSeconds = -62135596800;

struct Time {
    std::int64_t unixSeconds = zeroUnixSeconds;  // seconds since 1970-01-01T00:00:00Z
    std::int32_t nanos = 0;        // 0 .. 999'999'999
    std::int32_t offsetSeconds = 0;  // zone offset east of UTC
    bool utc = true;               // written as "Z" rather than an offset

    bool operator==(const Time&) const = default;
};

}  // namespace platform::clock
