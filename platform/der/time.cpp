/*
 * Parses UTCTime and GeneralizedTime content into clock::Time. A Cursor walks the bytes taking
 * fixed-width digit fields, and each parser reads its date and clock fields in order. readZone
 * then requires a zone designator that ends the content, and makeTime checks the ranges and folds
 * the fields and the zone offset into UTC seconds.
 */
#include "platform/der/der.h"

#include "platform/clock/civil.h"

namespace platform::der {

namespace {

struct Cursor {
    Bytes s;
    std::size_t i = 0;

    bool digits(std::size_t n, int& out) {
        // Reads exactly n ASCII digits; on a short or non-digit field it fails and leaves i where
        // it was.
        if (i + n > s.size()) return false;
        int v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            std::uint8_t c = s[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        i += n;
        out = v;
        return true;
    }
    bool at(char c) const { return i < s.size() && s[i] == static_cast<std::uint8_t>(c); }
    bool done() const { return i == s.size(); }
};

// The zone designator: "Z" or a signed four-digit offset, and nothing after.
bool readZone(Cursor& c, clock::Time& t) {
    if (c.at('Z')) {
        ++c.i;
        t.utc = true;
        t.offsetSeconds = 0;
        // Nothing may follow the zone.
        return c.done();
    }
    if (!c.at('+') && !c.at('-')) return false;
    int sign = c.at('-') ? -1 : 1;
    ++c.i;
    int hh, mm;
    if (!c.digits(2, hh) || !c.digits(2, mm) || hh > 23 || mm > 59) return false;
    t.utc = false;
    // E.g. +0530 gives 19800 seconds and -0100 gives -3600.
    t.offsetSeconds = sign * (hh * 3600 + mm * 60);
    return c.done();
}

Result<clock::Time> makeTime(std::int64_t year, int mon, int day, int hh, int mm, int ss, std::int32_t nanos,
                             clock::Time t) {
    // Month lengths and leap years come from daysInMonth, and a second of 60 is rejected.
    if (mon < 1 || mon > 12 || day < 1 || day > clock::daysInMonth(year, mon) || hh > 23 ||
        mm > 59 || ss > 59) {
        return syntaxError("time out of range");
    }
    // The clock fields are in the stated zone; the instant is UTC.
    t.unixSeconds = clock::daysFromCivil(year, mon, day) * 86400 + hh * 3600 + mm * 60 + ss - t.offsetSeconds;
    t.nanos = nanos;
    return t;
}

}  // namespace

Result<clock::Time> parseUTCTime(Bytes content) {
    // RFC 5280 §4.1.2.5.1: YYMMDDHHMMSSZ; also the minute-only and offset
    // forms that X.680 allows.
    Cursor c{content};
    int yy, mon, day, hh, mm, ss = 0;
    if (!c.digits(2, yy) || !c.digits(2, mon) || !c.digits(2, day) || !c.digits(2, hh) || !c.digits(2, mm)) {
        return syntaxError("invalid UTCTime");
    }
    // Seconds are optional: when the zone follows the minutes, ss stays 0.
    if (!c.at('Z') && !c.at('+') && !c.at('-') && !c.digits(2, ss)) return syntaxError("invalid UTCTime");
    clock::Time t;
    if (!readZone(c, t)) return syntaxError("invalid UTCTime");
    // Two-digit years below 50 fall in the 2000s and the rest in the 1900s.
    std::int64_t year = yy < 50 ? 2000 + yy : 1900 + yy;
    return makeTime(year, mon, day, hh, mm, ss, 0, t);
}

Result<clock::Time> parseGeneralizedTime(Bytes content) {
    // RFC 5280 §4.1.2.5.2: YYYYMMDDHHMMSSZ; fractions and offsets accepted.
    Cursor c{content};
    int yyyy, mon, day, hh, mm, ss;
    if (!c.digits(4, yyyy) || !c.digits(2, mon) || !c.digits(2, day) || !c.digits(2, hh) || !c.digits(2, mm) ||
        !c.digits(2, ss)) {
        return syntaxError("invalid GeneralizedTime");
    }
    std::int32_t nanos = 0;
    if (c.at('.')) {
        ++c.i;
        int n = 0;
        for (; c.i < c.s.size() && c.s[c.i] >= '0' && c.s[c.i] <= '9'; ++c.i, ++n) {
            // A tenth digit would pass nanosecond precision.
            if (n >= 9) return syntaxError("invalid GeneralizedTime");
            nanos = nanos * 10 + (c.s[c.i] - '0');
        }
        if (n == 0) return syntaxError("invalid GeneralizedTime");
        // Scales to nanoseconds: ".5" reads 5 from one digit and becomes 500000000.
        for (; n < 9; ++n) nanos *= 10;
    }
    clock::Time t;
    if (!readZone(c, t)) return syntaxError("invalid GeneralizedTime");
    return makeTime(yyyy, mon, day, hh, mm, ss, nanos, t);
}

}  // namespace platform::der
