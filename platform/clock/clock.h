#pragma once
// The system clock in the local zone, and the time texts used by the logs,
// the HTTP layer and the JSON writer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/civil.h"
#include "platform/clock/time.h"

namespace platform::clock {

// A zone as a table of UTC offsets and their abbreviations over time: TZif
// transitions, then the file's POSIX rule for instants past the last one.
class Zone {
public:
    static Zone utcZone();
    // Parses TZif data (RFC 8536, versions 1 to 4); nullopt when malformed.
    static std::optional<Zone> fromTZif(std::string_view data);
    // Parses a POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3".
    static std::optional<Zone> fromRule(std::string_view rule);

    std::int32_t offsetAt(std::int64_t unixSeconds) const;
    // A local time type: the offset east of UTC and its abbreviation, such
    // as "CET" or "+0530".
    struct TimeType {
        std::int32_t offset;
        std::string_view abbreviation;  // valid while the zone lives
    };
    TimeType typeAt(std::int64_t unixSeconds) const&;
    TimeType typeAt(std::int64_t unixSeconds) const&& = delete;
    bool isUTC() const { return utc_; }

    // A POSIX TZ rule: standard offset, and optionally a daylight offset
    // with the two yearly changes.
    struct Change {
        char kind = 'M';  // 'J' (1..365, no Feb 29), 'D' (0..365), 'M' (month.week.day)
        int day = 0, week = 0, month = 0;
        std::int32_t time = 7200;  // local seconds after midnight
    };
    struct Rule {
        struct Local {
            std::int32_t offset = 0;
            std::string abbreviation;
        };
        Local standard;
        bool hasDst = false;
        Local daylight;
        Change start, end;
    };

private:
    struct Transition {
        std::int64_t at;
        std::int32_t offset;
        std::uint8_t type;  // index into names_
    };
    bool utc_ = true;
    std::int32_t initialOffset_ = 0;
    std::vector<Transition> transitions_;
    std::vector<std::string> names_{"UTC"};  // the abbreviation of each local time type
    std::optional<Rule> rule_;
};

// The zone named by a TZ value (nullopt: TZ unset). Unset reads
// /etc/localtime; empty or "UTC" is UTC; any other name is looked up below
// the zoneinfo folders in turn; a zone that cannot be read is UTC.
Zone loadZone(std::optional<std::string_view> tz);

// The local zone, settled from TZ at first use.
const Zone& localZone();

// The current time in the local zone.
Time now();
// The same instant given in the local zone.
Time toLocal(Time t);
// An instant given in UTC.
Time fromUnix(std::int64_t unixSeconds, std::int32_t nanos = 0);

// Proleptic Gregorian calendar (civil.h); valid far beyond years 1 to 9999.
std::int64_t unixFromCivil(std::int64_t year, int month, int day, int hour, int minute,
                           int second);

struct Civil {
    std::int64_t year;
    int month;    // 1..12
    int day;      // 1..31
    int hour;     // 0..23
    int minute;
    int second;
    int weekday;  // 0 = Sunday
};
// Date and clock time of t in t's own zone.
Civil civil(const Time& t);

// RFC 3339 with up to nine fractional digits, trailing zeros dropped.
std::string formatRFC3339Nano(const Time& t);
// Appends the RFC 3339 text; false, appending nothing, when the year in t's
// own zone lies outside 0..9999.
bool appendRFC3339Nano(std::string& out, const Time& t);
// RFC 3339, whole seconds.
std::string formatRFC3339Seconds(const Time& t);
// "YYYY/MM/DD - hh:mm:ss"
std::string formatAccessLogTime(const Time& t);
// "YYYY/MM/DD hh:mm:ss", the prefix of the standard text logger's lines.
std::string formatLogTime(const Time& t);
// IMF-fixdate (RFC 9110 5.6.7): "Mon, 02 Jan 2006 15:04:05 GMT".
std::string formatHTTPDate(std::int64_t unixSeconds);

// The same texts for the loggers' hot paths, kept per thread while t's
// second and zone stay the same; valid until the thread's next call.
std::string_view cachedRFC3339Seconds(const Time& t);
std::string_view cachedAccessLogTime(const Time& t);
std::string_view cachedHTTPDate(std::int64_t unixSeconds);

}  // namespace platform::clock
