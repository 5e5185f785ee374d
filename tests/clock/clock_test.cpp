/*
 * Tests the clock library: RFC 3339 and log time texts, the calendar against gmtime, zones loaded
 * by TZ name, POSIX TZ rule strings and TZif data. Comparisons that need TZ set run in a forked
 * child or in the spawned clock_probe program, so this process's own TZ never changes. TZif builds
 * small zone files in memory, so parsing and refusal are checked without the system zoneinfo,
 * while the zone-name tests read the system's files.
 */
#include "platform/clock/clock.h"

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace platform::clock;

namespace {

// The unix seconds stay the instant and the offset only shifts the printed wall clock: the
// 15:04:05 UTC base with 3600 prints 16:04:05. utc is set only for a zero offset.
Time at(std::int64_t unix, std::int32_t nanos, std::int32_t offset) {
    Time t = fromUnix(unix, nanos);
    t.offsetSeconds = offset;
    t.utc = offset == 0;
    return t;
}

// A TZif file (RFC 8536) with the given data; for version 2 behind an empty
// version 1 block, with 64-bit times and the footer rule.
struct TZif {
    char version = '2';
    // Transition instants in seconds since the epoch, each paired with an index into types.
    std::vector<std::pair<std::int64_t, std::uint8_t>> transitions;  // time, type index
    // UTC offset in seconds and the byte index of its name within abbreviations.
    std::vector<std::pair<std::int32_t, std::uint8_t>> types;         // offset, abbreviation index
    std::string abbreviations;
    // POSIX TZ rule, written between newlines after the data, and only for version 2 and later.
    std::string footer;

    std::string bytes() const {
        std::string out;
        // Appends the low n bytes of v, most significant first.
        auto be = [&](std::uint64_t v, int n) {
            for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
        };
        // Each header is 44 bytes: magic, version byte (NUL for version 1), 15 reserved bytes and
        // six 4-byte counts. The UT-indicator, standard-indicator and leap-second counts are
        // always 0, and with empty set all six are 0.
        auto header = [&](bool empty) {
            out += "TZif";
            out.push_back(version == '1' ? '\0' : version);
            out.append(15, '\0');
            for (std::uint64_t c : {0ul, 0ul, 0ul, transitions.size(), types.size(), abbreviations.size()})
                be(empty ? 0 : c, 4);
        };
        const int timeSize = version == '1' ? 4 : 8;
        // For version 2 the first header counts nothing, so the 32-bit block is empty and the
        // 64-bit header and data follow it directly.
        if (timeSize == 8) header(true);
        header(false);
        for (const auto& t : transitions) be(static_cast<std::uint64_t>(t.first), timeSize);
        for (const auto& t : transitions) out.push_back(static_cast<char>(t.second));
        // Each type record is 6 bytes: offset, an isdst flag always written as 0, and the
        // abbreviation index.
        for (const auto& t : types) {
            be(static_cast<std::uint32_t>(t.first), 4);
            out.push_back('\0');
            out.push_back(static_cast<char>(t.second));
        }
        out += abbreviations;
        if (timeSize == 8) out += "\n" + footer + "\n";
        return out;
    }
};

// Central European time as a zone file has it: local mean time until the
// first change, one summer in 2020, then the footer's rule.
const std::int64_t summer2020 = unixFromCivil(2020, 3, 29, 1, 0, 0);
const std::int64_t winter2020 = unixFromCivil(2020, 10, 25, 1, 0, 0);
TZif berlinLike() {
    TZif f;
    f.transitions = {{summer2020, 2}, {winter2020, 1}};
    f.types = {{3208, 0}, {3600, 4}, {7200, 8}};
    // The explicit length keeps the embedded NULs; the names start at indexes 0, 4 and 8, the
    // indexes the types use.
    f.abbreviations = std::string("LMT\0CET\0CEST\0", 13);
    // Standard time is UTC+1 (the POSIX sign is inverted); summer runs from the last Sunday of
    // March to the last Sunday of October, ending at 03:00 local.
    f.footer = "CET-1CEST,M3.5.0,M10.5.0/3";
    return f;
}

}  // namespace

TEST(ClockFormat, TimeTexts) {
    const std::int64_t base = unixFromCivil(2006, 1, 2, 15, 4, 5);
    struct Case {
        Time t;
        const char* nano;
        const char* seconds;
    } cases[] = {
        {at(base, 0, 0), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
        {at(base, 500000000, 0), "2006-01-02T15:04:05.5Z", "2006-01-02T15:04:05Z"},
        {at(base, 1, 0), "2006-01-02T15:04:05.000000001Z", "2006-01-02T15:04:05Z"},
        {at(base, 123456780, 3600), "2006-01-02T16:04:05.12345678+01:00", "2006-01-02T16:04:05+01:00"},
        {at(base, 0, -(5 * 3600 + 30 * 60)), "2006-01-02T09:34:05-05:30", "2006-01-02T09:34:05-05:30"},
        // Seconds of an offset are dropped.
        {at(base, 0, 3600 + 59), "2006-01-02T16:05:04+01:00", "2006-01-02T16:05:04+01:00"},
        {Time{}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {at(unixFromCivil(9999, 12, 31, 23, 59, 59), 999999999, 0), "9999-12-31T23:59:59.999999999Z",
         "9999-12-31T23:59:59Z"},
        {at(unixFromCivil(2024, 2, 29, 0, 0, 0), 0, 0), "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
    };
    // The nano form trims trailing fraction zeros (.5, .12345678) and drops the dot when nanos are
    // 0; Time{} is midnight of 0001-01-01.
    for (const auto& c : cases) {
        EXPECT_EQ(formatRFC3339Nano(c.t), c.nano);
        EXPECT_EQ(formatRFC3339Seconds(c.t), c.seconds);
    }
    // The log forms apply the time's offset without printing it; formatHTTPDate takes plain unix
    // seconds and always writes GMT.
    EXPECT_EQ(formatAccessLogTime(at(base, 0, 3600)), "2006/01/02 - 16:04:05");
    EXPECT_EQ(formatLogTime(at(base, 0, 0)), "2006/01/02 15:04:05");
    EXPECT_EQ(formatHTTPDate(base), "Mon, 02 Jan 2006 15:04:05 GMT");
    EXPECT_EQ(formatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(ClockFormat, YearRangeOfTheWriter) {
    std::string out;
    // Year 0 is writable, in the time's own zone.
    EXPECT_TRUE(appendRFC3339Nano(out, at(unixFromCivil(0, 1, 1, 0, 0, 0), 0, 0)));
    EXPECT_EQ(out, "0000-01-01T00:00:00Z");
    // Each of these lies outside years 0 to 9999 once its offset is applied, or sits at an int64
    // limit; the writer returns false and appends nothing.
    for (Time t : {at(unixFromCivil(10000, 1, 1, 0, 0, 0), 0, 0),
                   at(unixFromCivil(9999, 12, 31, 23, 30, 0), 0, 3600),  // 10000 locally
                   at(unixFromCivil(-1, 12, 31, 23, 59, 59), 0, 0),
                   at(INT64_MAX, 0, 3600), at(INT64_MIN, 0, -3600)}) {
        out.clear();
        EXPECT_FALSE(appendRFC3339Nano(out, t)) << t.unixSeconds;
        EXPECT_TRUE(out.empty());
    }
}

TEST(ClockCalendar, AgreesWithTheCLibraryFromYear1To9999) {
    const std::int64_t first = unixFromCivil(1, 1, 1, 0, 0, 0);
    const std::int64_t last = unixFromCivil(9999, 12, 31, 23, 59, 59);
    // Midnight of 0001-01-01 UTC is the library's zeroUnixSeconds.
    EXPECT_EQ(first, zeroUnixSeconds);
    // Each step is 13 days plus 1 hour 7 seconds, so the time of day and the weekday keep shifting
    // over about 280,000 samples.
    for (std::int64_t s = first; s <= last; s += 86400 * 13 + 3607) {
        const time_t tt = static_cast<time_t>(s);
        tm ref{};
        ASSERT_NE(gmtime_r(&tt, &ref), nullptr);
        const Civil c = civil(fromUnix(s));
        ASSERT_EQ(c.year, ref.tm_year + 1900LL) << s;
        ASSERT_EQ(c.month, ref.tm_mon + 1) << s;
        ASSERT_EQ(c.day, ref.tm_mday) << s;
        ASSERT_EQ(c.hour * 3600 + c.minute * 60 + c.second, ref.tm_hour * 3600 + ref.tm_min * 60 + ref.tm_sec);
        ASSERT_EQ(c.weekday, ref.tm_wday) << s;
        // Converting back must give the same second at every sample.
        ASSERT_EQ(unixFromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second), s);
    }
}

TEST(ClockZone, LookupOfTZValues) {
    const std::int64_t winter = unixFromCivil(2024, 1, 15, 12, 0, 0);
    const std::int64_t summer = unixFromCivil(2024, 7, 15, 12, 0, 0);
    // Any name that is not a readable TZif zone below the zoneinfo folders falls back to UTC.
    EXPECT_TRUE(loadZone("").isUTC());
    EXPECT_TRUE(loadZone("UTC").isUTC());
    EXPECT_TRUE(loadZone("No/Such_Zone").isUTC());
    EXPECT_TRUE(loadZone("../../../etc/hostname").isUTC());  // not TZif: unreadable as a zone
    // Neither is a file name below the zoneinfo folders.
    EXPECT_TRUE(loadZone(":Asia/Kolkata").isUTC());
    EXPECT_TRUE(loadZone("IST-5:30").isUTC());
    const Zone berlin = loadZone("Europe/Berlin");
    EXPECT_FALSE(berlin.isUTC());
    EXPECT_EQ(berlin.offsetAt(winter), 3600);
    EXPECT_EQ(berlin.offsetAt(summer), 7200);
    // Past the file's transitions the footer rule decides.
    EXPECT_EQ(berlin.offsetAt(unixFromCivil(2300, 7, 1, 0, 0, 0)), 7200);
    EXPECT_EQ(berlin.offsetAt(unixFromCivil(2300, 12, 1, 0, 0, 0)), 3600);
    EXPECT_EQ(loadZone("Asia/Kolkata").offsetAt(summer), 19800);
    // At the int64 limits the lookup still answers: INT64_MAX gets CET's 3600, and INT64_MIN gets
    // the same offset as the next second.
    EXPECT_EQ(berlin.offsetAt(INT64_MAX), 3600);
    EXPECT_EQ(berlin.offsetAt(INT64_MIN), berlin.offsetAt(INT64_MIN + 1));
    // Southern hemisphere: daylight time spans the turn of the year.
    const Zone sydney = loadZone("Australia/Sydney");
    EXPECT_EQ(sydney.offsetAt(winter), 39600);
    EXPECT_EQ(sydney.offsetAt(summer), 36000);
}

// Our offsets against the C library's for every zone in a sample, hour by
// hour across transitions, decades ahead and back; run in a child so that
// TZ changes nothing here.
TEST(ClockZone, OffsetsAndAbbreviationsAgreeWithTheCLibrary) {
    const char* zones[] = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "America/Sao_Paulo",
                           "Asia/Tehran",   "Pacific/Chatham",  "Europe/Dublin",       "America/Santiago",
                           "Africa/Casablanca", "Etc/GMT+5", "Asia/Kolkata"};
    for (const char* name : zones) {
        // The zone is parsed in the parent before fork, so the child compares this process's parse
        // with the C library's.
        const Zone z = loadZone(name);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("TZ", name, 1);
            tzset();
            int bad = 0;
            // Steps of 7 hours and 13 seconds give about 125,000 samples over the century, landing
            // at shifting times of day.
            for (std::int64_t s = unixFromCivil(1960, 1, 1, 0, 0, 0); s < unixFromCivil(2060, 1, 1, 0, 0, 0);
                 s += 3600 * 7 + 13) {
                const time_t tt = static_cast<time_t>(s);
                tm ref{};
                localtime_r(&tt, &ref);
                const Zone::TimeType type = z.typeAt(s);
                // tm_gmtoff and tm_zone are what the C library chose; offsetAt and typeAt must
                // both match them. bad counts every mismatch, but only the first five are printed.
                if ((ref.tm_gmtoff != z.offsetAt(s) || ref.tm_gmtoff != type.offset ||
                     type.abbreviation != ref.tm_zone) &&
                    bad++ < 5)
                    std::fprintf(stderr, "%s at %lld: ours %d %.*s, libc %ld %s\n", name,
                                 static_cast<long long>(s), z.offsetAt(s), static_cast<int>(type.abbreviation.size()),
                                 type.abbreviation.data(), ref.tm_gmtoff, ref.tm_zone);
            }
            // _exit skips atexit handlers and stdio flushing in the forked copy of the test
            // runner; the exit status alone carries the result.
            _exit(bad == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
    }
}

TEST(ClockZone, Rules) {
    struct Case {
        const char* rule;
        bool ok;
        std::int64_t when;
        std::int32_t offset;
        const char* abbreviation;
    } cases[] = {
        {"EST5EDT,M3.2.0,M11.1.0", true, unixFromCivil(2030, 7, 1, 0, 0, 0), -4 * 3600, "EDT"},
        {"EST5EDT,M3.2.0,M11.1.0", true, unixFromCivil(2030, 1, 1, 0, 0, 0), -5 * 3600, "EST"},
        {"EST5EDT", true, unixFromCivil(2030, 7, 1, 0, 0, 0), -4 * 3600, "EDT"},
        {"<+0330>-3:30", true, 0, 12600, "+0330"},
        {"IST-1GMT0,M10.5.0,M3.5.0/1", true, unixFromCivil(2030, 1, 15, 0, 0, 0), 0, "GMT"},
        {"IST-1GMT0,M10.5.0,M3.5.0/1", true, unixFromCivil(2030, 7, 15, 0, 0, 0), 3600, "IST"},
        {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", true, unixFromCivil(2030, 7, 15, 0, 0, 0), -2 * 3600, "-02"},
        {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", true, unixFromCivil(2030, 12, 15, 0, 0, 0), -3 * 3600, "-03"},
        {"XX", false, 0, 0, ""},
        {"EST5EDT,M13.1.0,M11.1.0", false, 0, 0, ""},
        {"EST", false, 0, 0, ""},
    };
    // A daylight name without dates still switches (July 2030 gives EDT). Angle brackets allow
    // names with signs and digits, and -3:30 means east of UTC, 12600 s. In IST-1GMT0 the daylight
    // type GMT has the smaller offset and holds from October to March. /-2 and /-1 move
    // transitions to before local midnight. XX, EST and month 13 are refused.
    for (const auto& c : cases) {
        auto z = Zone::fromRule(c.rule);
        ASSERT_EQ(z.has_value(), c.ok) << c.rule;
        if (z) {
            EXPECT_EQ(z->offsetAt(c.when), c.offset) << c.rule;
            EXPECT_EQ(z->typeAt(c.when).offset, c.offset) << c.rule;
            EXPECT_EQ(z->typeAt(c.when).abbreviation, c.abbreviation) << c.rule;
        }
    }
    EXPECT_FALSE(Zone::fromTZif("TZif2").has_value());
    EXPECT_FALSE(Zone::fromTZif("").has_value());
}

// Each instant takes the local time type of the transition in force: type 0
// before the first, the footer's rule after the last, the last type when a
// version 1 file has no rule.
TEST(ClockZone, AbbreviationsFromTZif) {
    // The same transitions and types, written with 4-byte times and with no second block and no
    // footer.
    TZif v1 = berlinLike();
    v1.version = '1';
    const auto z2 = Zone::fromTZif(berlinLike().bytes()), z1 = Zone::fromTZif(v1.bytes());
    ASSERT_TRUE(z2 && z1);
    struct Case {
        std::int64_t when;
        std::int32_t offset2;
        const char* abbreviation2;
        std::int32_t offset1;
        const char* abbreviation1;
    } cases[] = {
        {INT64_MIN, 3208, "LMT", 3208, "LMT"},
        {summer2020 - 1, 3208, "LMT", 3208, "LMT"},
        {summer2020, 7200, "CEST", 7200, "CEST"},
        {winter2020 - 1, 7200, "CEST", 7200, "CEST"},
        {winter2020, 3600, "CET", 3600, "CET"},
        // Version 1 has no rule: the last type holds.
        {unixFromCivil(2021, 7, 1, 0, 0, 0), 7200, "CEST", 3600, "CET"},
        {unixFromCivil(2021, 12, 1, 0, 0, 0), 3600, "CET", 3600, "CET"},
        {INT64_MAX, 3600, "CET", 3600, "CET"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(z2->typeAt(c.when).offset, c.offset2) << c.when;
        EXPECT_EQ(z2->typeAt(c.when).abbreviation, c.abbreviation2) << c.when;
        EXPECT_EQ(z1->typeAt(c.when).offset, c.offset1) << c.when;
        EXPECT_EQ(z1->typeAt(c.when).abbreviation, c.abbreviation1) << c.when;
    }
    const Zone utcZone = Zone::utcZone();
    const Zone::TimeType utc = utcZone.typeAt(0);
    EXPECT_EQ(utc.offset, 0);
    EXPECT_EQ(utc.abbreviation, "UTC");
}

TEST(ClockZone, MalformedTZifRefused) {
    const std::string good = berlinLike().bytes();
    ASSERT_TRUE(Zone::fromTZif(good));
    // Each variant starts from an intact berlinLike and changes one thing, so any refusal comes
    // from that change.
    std::vector<std::pair<const char*, std::string>> bad;
    auto variant = [&](const char* what, auto change) {
        TZif f = berlinLike();
        change(f);
        bad.emplace_back(what, f.bytes());
    };
    // Index 13 equals the abbreviations' length, one past the last NUL.
    variant("abbreviation index at the end", [](TZif& f) { f.types[1].second = 13; });
    variant("last abbreviation without its NUL", [](TZif& f) { f.abbreviations.pop_back(); });
    // Type index 3, while only types 0 to 2 exist.
    variant("transition of a type that is not there", [](TZif& f) { f.transitions[0].second = 3; });
    variant("no types", [](TZif& f) {
        f.transitions.clear();
        f.types.clear();
    });
    // A count far beyond the data is refused before anything is allocated for it.
    std::string huge = good;
    // The second header starts at byte 44, its counts begin 20 bytes in, and timecnt is the fourth
    // count: 20 + 12 = 32.
    const std::size_t timecnt = 44 + 32;  // in the second header
    huge.replace(timecnt, 4, "\xff\xff\xff\xff");
    bad.emplace_back("transition count beyond the data", huge);
    // Cut anywhere before the footer.
    for (std::size_t n = 0; n < good.size() - berlinLike().footer.size() - 2; ++n)
        bad.emplace_back("cut short", good.substr(0, n));
    // The cut loop stops below the data block's length, so every prefix, from empty up, lacks at
    // least the last byte before the footer.
    for (const auto& [what, data] : bad) EXPECT_FALSE(Zone::fromTZif(data)) << what << ", " << data.size();
}

// The local zone comes from TZ as the process finds it at start.
TEST(ClockLocal, SettledFromTZ) {
    // Unset TZ reads /etc/localtime, whatever zone this machine has.
    Time summer = fromUnix(unixFromCivil(2024, 7, 1, 12, 0, 0));
    // The expected text for an unset TZ comes from the system zone, the same zone the probe will
    // find.
    summer.offsetSeconds = loadZone(std::nullopt).offsetAt(summer.unixSeconds);
    const std::string systemSummer = formatRFC3339Nano(summer);
    struct Case {
        const char* tz;  // nullptr: unset
        const char* summer;
    } cases[] = {
        {nullptr, systemSummer.c_str()},
        {"", "2024-07-01T12:00:00Z"},
        {"UTC", "2024-07-01T12:00:00Z"},
        {"Europe/Berlin", "2024-07-01T14:00:00+02:00"},
        {"America/New_York", "2024-07-01T08:00:00-04:00"},
        {"Nowhere/Else", "2024-07-01T12:00:00Z"},
        {":Asia/Kolkata", "2024-07-01T12:00:00Z"},
        {"IST-5:30", "2024-07-01T12:00:00Z"},
        {"Asia/Kolkata", "2024-07-01T17:30:00+05:30"},
    };
    // PAGENT_BINARY_DIR comes from the build; the probe prints the current offset, then the fixed
    // summer instant in its local zone.
    const std::string probe = PAGENT_BINARY_DIR "/tests/clock/clock_probe";
    for (const auto& c : cases) {
        // The probe's stdout goes into a pipe: the child gets the write end as descriptor 1 and
        // closes the read end.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::string tzVar = std::string("TZ=") + (c.tz ? c.tz : "");
        std::vector<char*> env;
        // The environment holds only TZ, or nothing at all for the unset case.
        if (c.tz) env.push_back(tzVar.data());
        env.push_back(nullptr);
        char* argv[] = {const_cast<char*>(probe.c_str()), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, probe.c_str(), &fa, nullptr, argv, env.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        // The parent closes its own write end, or read would never see end of file after the probe
        // exits.
        close(fds[1]);
        std::string out;
        char buf[256];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // A substring check, because the first printed field, the offset of now, depends on when
        // and where the test runs.
        EXPECT_NE(out.find(c.summer), std::string::npos) << (c.tz ? c.tz : "(unset)") << ": " << out;
    }
}
