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

Time at(std::int64_t unix, std::int32_t nanos, std::int32_t offset) {
    Time t = fromUnix(unix, nanos);
    t.offsetSeconds = offset;
    t.utc = offset == 0;
    return t;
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
    for (const auto& c : cases) {
        EXPECT_EQ(formatRFC3339Nano(c.t), c.nano);
        EXPECT_EQ(formatRFC3339Seconds(c.t), c.seconds);
    }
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
    EXPECT_EQ(first, zeroUnixSeconds);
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
        ASSERT_EQ(unixFromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second), s);
    }
}

TEST(ClockZone, LookupOfTZValues) {
    const std::int64_t winter = unixFromCivil(2024, 1, 15, 12, 0, 0);
    const std::int64_t summer = unixFromCivil(2024, 7, 15, 12, 0, 0);
    EXPECT_TRUE(loadZone("").isUTC());
    EXPECT_TRUE(loadZone("UTC").isUTC());
    EXPECT_TRUE(loadZone("No/Such_Zone").isUTC());
    EXPECT_TRUE(loadZone("../../../etc/hostname").isUTC());  // not TZif: unreadable as a zone
    const Zone berlin = loadZone("Europe/Berlin");
    EXPECT_FALSE(berlin.isUTC());
    EXPECT_EQ(berlin.offsetAt(winter), 3600);
    EXPECT_EQ(berlin.offsetAt(summer), 7200);
    // Past the file's transitions the footer rule decides.
    EXPECT_EQ(berlin.offsetAt(unixFromCivil(2300, 7, 1, 0, 0, 0)), 7200);
    EXPECT_EQ(berlin.offsetAt(unixFromCivil(2300, 12, 1, 0, 0, 0)), 3600);
    EXPECT_EQ(loadZone("Asia/Kolkata").offsetAt(summer), 19800);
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
TEST(ClockZone, OffsetsAgreeWithTheCLibrary) {
    const char* zones[] = {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "America/Sao_Paulo",
                           "Asia/Tehran",   "Pacific/Chatham",  "Europe/Dublin",       "America/Santiago",
                           "Africa/Casablanca", "Etc/GMT+5"};
    for (const char* name : zones) {
        const Zone z = loadZone(name);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("TZ", name, 1);
            tzset();
            int bad = 0;
            for (std::int64_t s = unixFromCivil(1960, 1, 1, 0, 0, 0); s < unixFromCivil(2060, 1, 1, 0, 0, 0);
                 s += 3600 * 7 + 13) {
                const time_t tt = static_cast<time_t>(s);
                tm ref{};
                localtime_r(&tt, &ref);
                if (ref.tm_gmtoff != z.offsetAt(s) && bad++ < 5)
                    std::fprintf(stderr, "%s at %lld: ours %d, libc %ld\n", name, static_cast<long long>(s),
                                 z.offsetAt(s), ref.tm_gmtoff);
            }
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
    } cases[] = {
        {"EST5EDT,M3.2.0,M11.1.0", true, unixFromCivil(2030, 7, 1, 0, 0, 0), -4 * 3600},
        {"EST5EDT,M3.2.0,M11.1.0", true, unixFromCivil(2030, 1, 1, 0, 0, 0), -5 * 3600},
        {"EST5EDT", true, unixFromCivil(2030, 7, 1, 0, 0, 0), -4 * 3600},
        {"<+0330>-3:30", true, 0, 12600},
        {"IST-1GMT0,M10.5.0,M3.5.0/1", true, unixFromCivil(2030, 1, 15, 0, 0, 0), 0},
        {"IST-1GMT0,M10.5.0,M3.5.0/1", true, unixFromCivil(2030, 7, 15, 0, 0, 0), 3600},
        {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", true, unixFromCivil(2030, 7, 15, 0, 0, 0), -2 * 3600},
        {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", true, unixFromCivil(2030, 12, 15, 0, 0, 0), -3 * 3600},
        {"XX", false, 0, 0},
        {"EST5EDT,M13.1.0,M11.1.0", false, 0, 0},
        {"EST", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto z = Zone::fromRule(c.rule);
        ASSERT_EQ(z.has_value(), c.ok) << c.rule;
        if (z) {
            EXPECT_EQ(z->offsetAt(c.when), c.offset) << c.rule;
        }
    }
    EXPECT_FALSE(Zone::fromTZif("TZif2").has_value());
    EXPECT_FALSE(Zone::fromTZif("").has_value());
}

// The local zone comes from TZ as the process finds it at start.
TEST(ClockLocal, SettledFromTZ) {
    // Unset TZ reads /etc/localtime, whatever zone this machine has.
    Time summer = fromUnix(unixFromCivil(2024, 7, 1, 12, 0, 0));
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
    };
    const std::string probe = PAGENT_BINARY_DIR "/tests/clock/clock_probe";
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::string tzVar = std::string("TZ=") + (c.tz ? c.tz : "");
        std::vector<char*> env;
        if (c.tz) env.push_back(tzVar.data());
        env.push_back(nullptr);
        char* argv[] = {const_cast<char*>(probe.c_str()), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, probe.c_str(), &fa, nullptr, argv, env.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        std::string out;
        char buf[256];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_NE(out.find(c.summer), std::string::npos) << (c.tz ? c.tz : "(unset)") << ": " << out;
    }
}
