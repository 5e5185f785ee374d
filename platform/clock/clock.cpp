/*
 * Turns instants into local offsets and time texts. A Zone is built either from TZif data, whose
 * transitions cover the past, or from a POSIX TZ rule, which decides instants after the last
 * transition or all of them when there are none. localZone loads one zone from TZ on first use,
 * and toLocal and now stamp times with its offset. civil splits a Time into calendar fields in the
 * time's own zone, and the formatters render those fields. The cached variants keep one text per
 * thread and rebuild it only when the second or the zone of the time changes.
 */
#include "platform/clock/clock.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/bytes/reader.h"
#include "platform/clock/civil.h"

namespace platform::clock {
namespace {

constexpr std::int64_t secondsPerDay = 86400;

// --- POSIX TZ rules -------------------------------------------------------

// Reads "[+-]hh[:mm[:ss]]"; hours up to 167 as TZif version 3 allows.
bool parseClock(std::string_view& s, std::int32_t& out, bool allowSign) {
    // The sign is read only when allowSign is set; the result stays in the text's own sense, so a
    // POSIX offset comes back west-positive and the caller negates it.
    int sign = 1;
    if (allowSign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
        if (s[0] == '-') sign = -1;
        s.remove_prefix(1);
    }
    // Consumes up to maxDigits digits and fails when none are present, so "+" alone or ":" with
    // nothing after it is rejected.
    auto num = [&](int maxDigits, int& v) {
        int n = 0;
        v = 0;
        while (n < maxDigits && !s.empty() && s[0] >= '0' && s[0] <= '9') {
            v = v * 10 + (s[0] - '0');
            s.remove_prefix(1);
            ++n;
        }
        return n > 0;
    };
    int h = 0, m = 0, sec = 0;
    // Three hour digits allow values up to 167; minutes and seconds are each optional, but a colon
    // must be followed by one or two digits.
    if (!num(3, h) || h > 167) return false;
    if (!s.empty() && s[0] == ':') {
        s.remove_prefix(1);
        if (!num(2, m) || m > 59) return false;
        if (!s.empty() && s[0] == ':') {
            s.remove_prefix(1);
            if (!num(2, sec) || sec > 59) return false;
        }
    }
    // For example "-5:30" with allowSign gives -(5*3600 + 30*60) = -19800.
    out = sign * (h * 3600 + m * 60 + sec);
    return true;
}

// Reads a zone abbreviation: three or more letters, or any text of three or
// more characters in angle brackets, which are not part of it ("<+0530>").
bool parseName(std::string_view& s, std::string& name) {
    if (!s.empty() && s[0] == '<') {
        auto close = s.find('>');
        // The '>' must be at index 4 or later, so at least three characters lie inside the
        // brackets.
        if (close == std::string_view::npos || close < 4) return false;
        name.assign(s.substr(1, close - 1));
        s.remove_prefix(close + 1);
        return true;
    }
    std::size_t n = 0;
    while (n < s.size() && ((s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= 'a' && s[n] <= 'z'))) ++n;
    if (n < 3) return false;
    name.assign(s.substr(0, n));
    s.remove_prefix(n);
    return true;
}

// Reads up to four digits and checks the value against lo..hi; a fifth digit is left in s and
// fails the caller's next check.
bool parseInt(std::string_view& s, int& v, int lo, int hi) {
    int n = 0;
    v = 0;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9' && n < 4) {
        v = v * 10 + (s[0] - '0');
        s.remove_prefix(1);
        ++n;
    }
    return n > 0 && v >= lo && v <= hi;
}

// Parses one change date, 'J' for Julian days that never count Feb 29, 'M' for month.week.weekday,
// or a bare zero-based day. An optional "/time" follows, which may be signed.
bool parseChange(std::string_view& s, Zone::Change& c) {
    if (s.empty()) return false;
    if (s[0] == 'J') {
        s.remove_prefix(1);
        c.kind = 'J';
        if (!parseInt(s, c.day, 1, 365)) return false;
    } else if (s[0] == 'M') {
        s.remove_prefix(1);
        c.kind = 'M';
        if (!parseInt(s, c.month, 1, 12) || s.empty() || s[0] != '.') return false;
        s.remove_prefix(1);
        if (!parseInt(s, c.week, 1, 5) || s.empty() || s[0] != '.') return false;
        s.remove_prefix(1);
        if (!parseInt(s, c.day, 0, 6)) return false;
    } else {
        c.kind = 'D';
        if (!parseInt(s, c.day, 0, 365)) return false;
    }
    // Without a "/time" part the change falls at 02:00:00 local time.
    c.time = 7200;
    if (!s.empty() && s[0] == '/') {
        s.remove_prefix(1);
        if (!parseClock(s, c.time, true)) return false;
    }
    return true;
}

// Seconds from the start of the year to the local midnight of a change.
std::int64_t changeDay(std::int64_t year, const Zone::Change& c) {
    switch (c.kind) {
    case 'J':
        // Jn never names Feb 29, so from day 60 on a leap year shifts by one: J60 in 2024 gives 60
        // days, which is March 1.
        return (c.day - 1 + (isLeap(year) && c.day >= 60 ? 1 : 0)) * secondsPerDay;
    case 'D':
        return c.day * secondsPerDay;
    default: {
        const std::int64_t first = daysFromCivil(year, c.month, 1);
        // Weekday of the month's first day with 0 = Sunday; adding 7 before the modulo keeps
        // negative day counts positive.
        const int wd = static_cast<int>(((first % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
        // The first matching weekday plus whole weeks. For M3.2.0 in 2024, March 1 is a Friday (wd
        // 5), so 1 + 2 + 7 = March 10. Week 5 means the last such weekday, pulled back by 7 while
        // past the month's end.
        int day = 1 + (c.day - wd + 7) % 7 + (c.week - 1) * 7;
        while (day > daysInMonth(year, c.month)) day -= 7;
        return (first + day - 1 - daysFromCivil(year, 1, 1)) * secondsPerDay;
    }
    }
}

// Whether a rule with daylight time has it at t.
bool inDaylight(const Zone::Rule& r, std::int64_t t) {
    // The year is taken in standard local time, since that is the year the rule's change dates
    // refer to.
    const std::int64_t year = civilFromDays(floorDiv(t + r.standard.offset, secondsPerDay)).year;
    const std::int64_t yearStart = daysFromCivil(year, 1, 1) * secondsPerDay;
    // The start is given in standard local time and the end in daylight local time, so each is
    // moved to UTC by its own offset.
    const std::int64_t start = yearStart + changeDay(year, r.start) + r.start.time - r.standard.offset;
    const std::int64_t end = yearStart + changeDay(year, r.end) + r.end.time - r.daylight.offset;
    // When start comes after end within the year, as in the southern hemisphere, daylight time is
    // everything outside the span from end to start.
    return start < end ? (t >= start && t < end) : !(t >= end && t < start);
}

// Beyond a few million years the yearly changes are of no interest, and the
// calendar arithmetic would overflow.
bool yearly(const Zone::Rule& r, std::int64_t t) {
    constexpr std::int64_t far = std::int64_t{1} << 47;
    return r.hasDst && t <= far && t >= -far;
}

const Zone::Rule::Local& ruleLocal(const Zone::Rule& r, std::int64_t t) {
    // Without daylight time, or at instants outside the bound checked by yearly, the standard
    // offset applies.
    return yearly(r, t) && inDaylight(r, t) ? r.daylight : r.standard;
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failed open and a read error both give nullopt; an empty file gives an empty string.
    if (in.bad()) return std::nullopt;
    return data;
}

// Writes exactly two digits, so v must lie in 0..99.
void append2(std::string& out, int v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// Local seconds of t in its own zone; false on overflow.
bool localSeconds(const Time& t, std::int64_t& out) {
    // Uses the GCC/Clang overflow builtin so an extreme unixSeconds plus the offset cannot wrap.
    return !__builtin_add_overflow(t.unixSeconds, static_cast<std::int64_t>(t.offsetSeconds), &out);
}

void appendZone(std::string& out, const Time& t) {
    if (t.offsetSeconds == 0) {
        out.push_back('Z');
        return;
    }
    // Only whole minutes are written; the hour count is cut to two digits. An offset of 19800
    // gives "+05:30".
    int off = t.offsetSeconds / 60;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    append2(out, (off / 60) % 100);
    out.push_back(':');
    append2(out, off % 60);
}

void appendDateTime(std::string& out, const Civil& c, char dateSep, std::string_view mid) {
    // Years 0..9999 are written as two digit pairs; any other year goes through fmt with zero
    // padding to four characters.
    if (c.year >= 0 && c.year <= 9999) {
        append2(out, c.year / 100);
        append2(out, c.year % 100);
    } else {
        fmt::format_to(std::back_inserter(out), "{:04d}", c.year);
    }
    out.push_back(dateSep);
    append2(out, c.month);
    out.push_back(dateSep);
    append2(out, c.day);
    out.append(mid);
    append2(out, c.hour);
    out.push_back(':');
    append2(out, c.minute);
    out.push_back(':');
    append2(out, c.second);
}

}  // namespace

// --- Zone -----------------------------------------------------------------

Zone Zone::utcZone() { return Zone{}; }

std::optional<Zone> Zone::fromRule(std::string_view s) {
    Rule r;
    // A rule reads as std offset [dst [offset] [,start,end]]; each part must match fully, and text
    // left at the end makes the whole rule fail.
    if (!parseName(s, r.standard.abbreviation)) return std::nullopt;
    std::int32_t west = 0;
    if (!parseClock(s, west, true)) return std::nullopt;
    // POSIX offsets count hours west of UTC, so "CET-1" yields 3600 east.
    r.standard.offset = -west;
    if (!s.empty()) {
        if (!parseName(s, r.daylight.abbreviation)) return std::nullopt;
        r.hasDst = true;
        // Daylight time defaults to one hour ahead of standard time unless an offset follows its
        // name directly.
        r.daylight.offset = r.standard.offset + 3600;
        if (!s.empty() && s[0] != ',') {
            if (!parseClock(s, west, true)) return std::nullopt;
            r.daylight.offset = -west;
        }
        if (s.empty()) {
            // No change dates given: the customary US rule.
            std::string_view def = ",M3.2.0,M11.1.0";
            // The default text is known to parse, so the results of these calls are not checked.
            std::string_view d = def.substr(1);
            parseChange(d, r.start);
            d.remove_prefix(1);
            parseChange(d, r.end);
        } else {
            s.remove_prefix(1);
            if (!parseChange(s, r.start) || s.empty() || s[0] != ',') return std::nullopt;
            s.remove_prefix(1);
            if (!parseChange(s, r.end)) return std::nullopt;
        }
    }
    if (!s.empty()) return std::nullopt;
    Zone z;
    // A rule is UTC only with no daylight part and a zero standard offset.
    z.utc_ = !r.hasDst && r.standard.offset == 0;
    z.initialOffset_ = r.standard.offset;
    z.rule_ = std::move(r);
    return z;
}

std::optional<Zone> Zone::fromTZif(std::string_view data) {
    bytes::Reader rd(bytes::asBytes(data));
    std::uint8_t version = 0;
    std::uint32_t cnt[6];  // isutcnt isstdcnt leapcnt timecnt typecnt charcnt
    // Reads the magic "TZif", the version byte, fifteen reserved bytes, then the six 32-bit counts
    // into cnt.
    auto readHeader = [&] {
        bytes::Bytes magic;
        if (!rd.readBytes(4, magic) || std::string_view(reinterpret_cast<const char*>(magic.data()), 4) != "TZif")
            return false;
        if (!rd.readU8(version) || !rd.skip(15)) return false;
        for (auto& c : cnt)
            if (!rd.readU32(c)) return false;
        return true;
    };
    // The data block that follows a header, taken whole before anything is
    // allocated for it, so that no count is believed beyond the bytes there.
    auto readBlock = [&](int timeSize, bytes::Reader& block) {
        // Block size per RFC 8536: each transition has a time and a type index, each type 6 bytes,
        // then the abbreviation bytes, the leap records (time plus 4-byte correction) and one
        // indicator byte per type for each of the two indicator arrays. Computed in 64 bits so the
        // 32-bit counts cannot overflow.
        const std::uint64_t n = std::uint64_t(cnt[3]) * (timeSize + 1) + std::uint64_t(cnt[4]) * 6 + cnt[5] +
                                std::uint64_t(cnt[2]) * (timeSize + 4) + cnt[1] + cnt[0];
        return n <= rd.size() && rd.readReader(static_cast<std::size_t>(n), block);
    };
    bytes::Reader block;
    if (!readHeader()) return std::nullopt;
    int timeSize = 4;
    // The version byte is 0 for version 1 and an ASCII digit from '2' on, so this compares against
    // the character.
    if (version >= '2') {
        // Version 2 and later repeat the data with 64-bit times after the first block.
        if (!readBlock(4, block) || !readHeader()) return std::nullopt;
        timeSize = 8;
    }
    const std::uint32_t timecnt = cnt[3], typecnt = cnt[4], charcnt = cnt[5];
    if (typecnt == 0 || !readBlock(timeSize, block)) return std::nullopt;

    Zone z;
    // Transitions are kept in the file's order; the later binary search in typeAt needs their
    // times ascending.
    z.transitions_.resize(timecnt);
    for (auto& tr : z.transitions_) {
        if (timeSize == 8) {
            std::uint64_t v;
            if (!block.readU64(v)) return std::nullopt;
            tr.at = static_cast<std::int64_t>(v);
        } else {
            std::uint32_t v;
            if (!block.readU32(v)) return std::nullopt;
            // 32-bit times are signed, so the cast sign-extends times before 1970.
            tr.at = static_cast<std::int32_t>(v);
        }
    }
    for (auto& tr : z.transitions_)
        if (!block.readU8(tr.type) || tr.type >= typecnt) return std::nullopt;
    struct TypeEntry {
        std::int32_t offset;
        std::uint8_t designation;
    };
    std::vector<TypeEntry> types(typecnt);
    for (auto& t : types) {
        std::uint32_t v;
        // Each type record is a 4-byte UTC offset, a 1-byte isdst flag and a 1-byte index into the
        // abbreviation texts.
        if (!block.readU32(v) || !block.skip(1) || !block.readU8(t.designation)) return std::nullopt;  // isdst skipped
        t.offset = static_cast<std::int32_t>(v);
    }
    // Each abbreviation starts at its type's index into this NUL-terminated
    // run of texts (RFC 8536, section 3.2).
    bytes::Bytes chars;
    if (!block.readBytes(charcnt, chars)) return std::nullopt;
    const std::string_view texts(reinterpret_cast<const char*>(chars.data()), chars.size());
    z.names_.clear();
    z.names_.reserve(typecnt);
    for (const auto& t : types) {
        // The index must fall inside the texts and find a NUL after it; otherwise the file is
        // rejected.
        if (t.designation >= texts.size()) return std::nullopt;
        const std::size_t end = texts.find('\0', t.designation);
        if (end == std::string_view::npos) return std::nullopt;
        z.names_.emplace_back(texts.substr(t.designation, end - t.designation));
    }
    for (auto& tr : z.transitions_) tr.offset = types[tr.type].offset;
    // Type 0 is the type in force before the first transition.
    z.initialOffset_ = types[0].offset;

    if (timeSize == 8) {
        auto rest = rd.rest();
        std::string_view footer(reinterpret_cast<const char*>(rest.data()), rest.size());
        // The footer is a POSIX rule between two newlines; an empty rule, a missing second newline
        // or a rule that fails to parse leaves the zone without a rule and without an error.
        if (footer.size() >= 2 && footer[0] == '\n') {
            auto nl = footer.find('\n', 1);
            if (nl != std::string_view::npos && nl > 1) {
                // Only the rule is taken from the parsed footer, so the file's own initial offset
                // and names are kept.
                if (auto r = fromRule(footer.substr(1, nl - 1))) z.rule_ = std::move(r->rule_);
            }
        }
    }
    bool allZero = true;
    for (const auto& t : types) allZero = allZero && t.offset == 0;
    // The zone counts as UTC only when every type and any rule give offset zero without daylight
    // time.
    z.utc_ = allZero && (!z.rule_ || (!z.rule_->hasDst && z.rule_->standard.offset == 0));
    return z;
}

std::int32_t Zone::offsetAt(std::int64_t t) const { return typeAt(t).offset; }

// Before the first transition type 0 holds, after the last the rule decides,
// and with no transitions the rule decides throughout where there is one
// (RFC 8536, section 3.2).
Zone::TimeType Zone::typeAt(std::int64_t t) const& {
    auto fromRule = [&]() -> TimeType {
        const Rule::Local& local = ruleLocal(*rule_, t);
        return {local.offset, local.abbreviation};
    };
    if (transitions_.empty() || t < transitions_.front().at) {
        if (transitions_.empty() && rule_) return fromRule();
        // With no transitions and no rule this is utcZone's offset 0 with "UTC"; a TZif zone
        // always has at least one type, so names_[0] exists.
        return {initialOffset_, names_[0]};
    }
    if (t >= transitions_.back().at && rule_) return fromRule();
    // upper_bound finds the first transition after t; since t is at or past the first one, the one
    // before it exists and is the one in force.
    const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), t,
                                        [](std::int64_t v, const Transition& tr) { return v < tr.at; });
    const Transition& tr = *std::prev(after);
    return {tr.offset, names_[tr.type]};
}

Zone loadZone(std::optional<std::string_view> tz) {
    std::optional<std::string> data;
    if (!tz) {
        data = readFile("/etc/localtime");
    } else if (tz->empty() || *tz == "UTC") {
        return Zone::utcZone();
    } else {
        // The directories are tried in this order, and the first readable file is used even if it
        // then fails to parse.
        for (const char* dir : {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/"}) {
            data = readFile(std::string(dir) + std::string(*tz));
            if (data) break;
        }
    }
    // Unreadable or malformed data falls back to UTC, so loadZone never fails.
    if (data)
        if (auto z = Zone::fromTZif(*data)) return *z;
    return Zone::utcZone();
}

const Zone& localZone() {
    // A function-local static is initialized once even with concurrent first calls; TZ is read
    // only then, so later changes to it are not seen.
    static const Zone zone = [] {
        const char* tz = std::getenv("TZ");
        return loadZone(tz ? std::optional<std::string_view>(tz) : std::nullopt);
    }();
    return zone;
}

// --- Time values ----------------------------------------------------------

Time fromUnix(std::int64_t unixSeconds, std::int32_t nanos) {
    Time t;
    t.unixSeconds = unixSeconds;
    t.nanos = nanos;
    t.offsetSeconds = 0;
    t.utc = true;
    return t;
}

Time toLocal(Time t) {
    const Zone& z = localZone();
    // unixSeconds and nanos are kept; only the offset and the UTC flag change.
    t.offsetSeconds = z.offsetAt(t.unixSeconds);
    t.utc = z.isUTC();
    return t;
}

Time now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    Time t = fromUnix(ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec));
    // Offsets change on whole seconds: one zone look-up per second and thread.
    thread_local std::int64_t lastSecond = zeroUnixSeconds;
    thread_local Time lastLocal;
    if (t.unixSeconds != lastSecond) {
        lastLocal = toLocal(t);
        lastSecond = t.unixSeconds;
    }
    // Only the zone fields come from the cache; seconds and nanos are those just read.
    t.offsetSeconds = lastLocal.offsetSeconds;
    t.utc = lastLocal.utc;
    return t;
}

std::int64_t unixFromCivil(std::int64_t year, int month, int day, int hour, int minute, int second) {
    // Fields are not range-checked; out-of-range values carry over, so hour 24 lands on the next
    // day.
    return daysFromCivil(year, month, day) * secondsPerDay + hour * 3600 + minute * 60 + second;
}

Civil civil(const Time& t) {
    std::int64_t local = 0;
    // On overflow the offset is ignored and the UTC seconds are split instead.
    if (!localSeconds(t, local)) local = t.unixSeconds;
    // floorDiv keeps times before 1970 on the right day: local -1 gives day -1 and 86399 seconds,
    // 1969-12-31 23:59:59.
    const std::int64_t days = floorDiv(local, secondsPerDay);
    const std::int64_t secs = local - days * secondsPerDay;
    const Date d = civilFromDays(days);
    Civil c{};
    c.year = d.year;
    c.month = d.month;
    c.day = d.day;
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs / 60 % 60);
    c.second = static_cast<int>(secs % 60);
    // Day 0 was a Thursday, 4 with Sunday as 0; adding 7 before the modulo handles negative days.
    c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
    return c;
}

namespace {

// A per-thread text with the whole-second time it was made for.
struct SecondText {
    bool valid = false;
    Time key;  // nanos always zero
    std::string text;
};

template <class Format>
std::string_view cachedText(SecondText& c, Time t, Format format) {
    // Nanos are cleared so that the key changes only with the second, the offset or the UTC flag.
    t.nanos = 0;
    if (!c.valid || !(c.key == t)) {
        c.text = format(t);
        c.key = t;
        c.valid = true;
    }
    // The view points into c.text and stays valid until the same cache is next refilled.
    return c.text;
}

}  // namespace

bool appendRFC3339Nano(std::string& out, const Time& t) {
    std::int64_t local = 0;
    if (!localSeconds(t, local)) return false;
    // Guard the calendar arithmetic against extreme values before converting.
    constexpr std::int64_t lo = -62167219200;   // 0000-01-01T00:00:00
    constexpr std::int64_t hi = 253402300800;   // 10000-01-01T00:00:00
    // Times outside four-digit years fail here before anything is appended.
    if (local < lo || local >= hi) return false;
    // The date and clock time change once a second.
    thread_local SecondText dateTime;
    // The lambda receives t with nanos cleared, so the cached text holds only the date and whole
    // seconds.
    out.append(cachedText(dateTime, t, [](const Time& whole) {
        std::string text;
        appendDateTime(text, civil(whole), '-', "T");
        return text;
    }));
    if (t.nanos != 0) {
        char digits[10];
        int n = t.nanos;
        // Writes all nine digits with leading zeros, then drops trailing zeros: 120000000 nanos
        // become ".12".
        for (int i = 8; i >= 0; --i) {
            digits[i] = static_cast<char>('0' + n % 10);
            n /= 10;
        }
        int len = 9;
        while (len > 0 && digits[len - 1] == '0') --len;
        out.push_back('.');
        out.append(digits, len);
    }
    appendZone(out, t);
    return true;
}

std::string formatRFC3339Nano(const Time& t) {
    std::string out;
    // On failure nothing has been appended, so the fallback starts from an empty string and writes
    // no fraction.
    if (!appendRFC3339Nano(out, t)) {
        // Out of the four-digit range: still a readable text, never used in replies.
        const Civil c = civil(t);
        appendDateTime(out, c, '-', "T");
        appendZone(out, t);
    }
    return out;
}

std::string formatRFC3339Seconds(const Time& t) {
    std::string out;
    // No range check here: years outside 0..9999 come out through the fmt branch of
    // appendDateTime.
    appendDateTime(out, civil(t), '-', "T");
    appendZone(out, t);
    return out;
}

std::string formatAccessLogTime(const Time& t) {
    std::string out;
    appendDateTime(out, civil(t), '/', " - ");
    return out;
}

std::string formatLogTime(const Time& t) {
    std::string out;
    appendDateTime(out, civil(t), '/', " ");
    return out;
}

std::string formatHTTPDate(std::int64_t unixSeconds) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // fromUnix gives offset zero, so the text is always in UTC, as the "GMT" suffix states.
    const Civil c = civil(fromUnix(unixSeconds));
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[c.weekday], c.day,
                       months[c.month - 1], c.year, c.hour, c.minute, c.second);
}


std::string_view cachedRFC3339Seconds(const Time& t) {
    thread_local SecondText c;
    return cachedText(c, t, formatRFC3339Seconds);
}

std::string_view cachedAccessLogTime(const Time& t) {
    thread_local SecondText c;
    return cachedText(c, t, formatAccessLogTime);
}

std::string_view cachedHTTPDate(std::int64_t unixSeconds) {
    thread_local SecondText c;
    // The key is built by fromUnix, so only the second decides when the text is rebuilt.
    return cachedText(c, fromUnix(unixSeconds), [](const Time& t) { return formatHTTPDate(t.unixSeconds); });
}

}  // namespace platform::clock
