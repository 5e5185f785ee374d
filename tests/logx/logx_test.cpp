/*
 * Checks the logx package: quoting of values, duration texts, padding by characters, and the two
 * entry layouts. The layout and write tests start the separate probe binary, with its standard
 * error on a pipe, a pseudo-terminal, a temporary file, a pipe with no reader or a read-only
 * descriptor. runProbe collects what the probe wrote, and lines splits it into entries. Each test
 * expects the layout to follow whether standard error is a terminal, so the test picks that
 * through the descriptor it passes in.
 */
#include "platform/logx/logx.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock/clock.h"

using namespace platform::logx;
using namespace std::chrono_literals;

namespace {

// Path of the probe executable, under the directory that the build defines as PAGENT_BINARY_DIR.
const std::string probe = PAGENT_BINARY_DIR "/tests/logx/logx_probe";

// err holds every byte read back from the probe. status is the raw waitpid status, to be decoded
// with WIFEXITED or WIFSIGNALED, or -1 when spawning failed.
struct ProbeRun {
    std::string err;
    int status = 0;
};

// Runs the probe with standard error on errFd (closed here afterwards) and
// collects what readFd yields until the probe ends.
// With outToo standard output goes to errFd as well.
ProbeRun runProbe(int errFd, int readFd, const char* arg = nullptr, bool outToo = false) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard error always goes to errFd. Standard output goes to /dev/null unless outToo is set,
    // so the probe's closing "done" line stays out of the collected bytes.
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    if (outToo) posix_spawn_file_actions_adddup2(&fa, errFd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (readFd >= 0) posix_spawn_file_actions_addclose(&fa, readFd);
    char* argv[] = {const_cast<char*>(probe.c_str()), const_cast<char*>(arg), nullptr};
    // The child gets an environment holding only TZ=UTC, so its time zone does not depend on the
    // test runner's.
    char tz[] = "TZ=UTC";
    char* envp[] = {tz, nullptr};
    pid_t pid = 0;
    ProbeRun r;
    if (posix_spawn(&pid, probe.c_str(), &fa, nullptr, argv, envp) != 0) return {"spawn failed", -1};
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its copy of the writing end, so once the probe exits no writer is left and
    // read on a pipe returns 0, which ends the loop below.
    close(errFd);
    if (readFd >= 0) {
        char buf[4096];
        // A pty's reader sees EIO once the child is gone; bound the wait.
        for (;;) {
            pollfd p{readFd, POLLIN, 0};
            // A 5 s poll timeout or a poll error ends collection, so a probe that keeps the
            // descriptor open without writing cannot hang the test.
            if (poll(&p, 1, 5000) <= 0) break;
            ssize_t n = read(readFd, buf, sizeof buf);
            if (n <= 0) break;
            r.err.append(buf, n);
        }
        close(readFd);
    }
    // Reaping comes after draining because the probe can block on a full pipe until the parent
    // reads; waiting first could deadlock.
    waitpid(pid, &r.status, 0);
    return r;
}

// Splits s at each occurrence of sep and drops the separators. A trailing separator adds no empty
// last piece, but separators in a row do: "a\n\nb\n" gives {"a", "", "b"}, and "" gives an empty
// vector.
std::vector<std::string> lines(const std::string& s, const char* sep = "\n") {
    std::vector<std::string> out;
    std::size_t pos = 0, next;
    const std::size_t n = std::char_traits<char>::length(sep);
    while ((next = s.find(sep, pos)) != std::string::npos) {
        out.push_back(s.substr(pos, next - pos));
        pos = next + n;
    }
    if (pos < s.size()) out.push_back(s.substr(pos));
    return out;
}

}  // namespace

// Valid printable UTF-8 passes through as is. Control bytes, invalid, truncated or overlong
// sequences and non-printable code points are escaped, and each invalid byte becomes its own \x
// escape.
TEST(LogxQuote, QuotedForm) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
        {"\x7f", R"("\u007f")"},
        {"\xff", R"("\xff")"},
        {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence: each byte alone
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
        {"\xc0\x80", R"("\xc0\x80")"},          // overlong
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"\xc2\xa0", R"("\u00a0")"},           // no-break space is not printable
        {"\xe2\x80\xa8", R"("\u2028")"},
        {"\xef\xbb\xbf", R"("\ufeff")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // format character above U+FFFF
        {"\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", "\"\xf0\x9f\x98\x80\\U0010ffff\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
    // isBare must accept letters, digits and -._/@^+ as well as the empty string, and reject
    // spaces, =, :, quotes, braces and non-ASCII bytes.
    EXPECT_TRUE(isBare("abcXYZ019-._/@^+"));
    EXPECT_TRUE(isBare(""));
    for (const char* s : {"a b", "a=b", "a:b", "\xc3\xa9", "a\"", "&{map[]}"}) EXPECT_FALSE(isBare(s)) << s;
}

// Under a microsecond the text is whole nanoseconds. Under a minute it uses the largest fitting
// unit with trailing zeros trimmed. From a minute on it is hours, minutes and fractional seconds.
// The most negative count is printed in full.
TEST(LogxDuration, Texts) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    } cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1000ns, "1\u00b5s"},
        {12500ns, "12.5\u00b5s"},
        {1001ns, "1.001\u00b5s"},
        {1500us, "1.5ms"},
        {1234567ns, "1.234567ms"},
        {999999999ns, "999.999999ms"},
        {2s, "2s"},
        {59500ms, "59.5s"},
        {61s, "1m1s"},
        {3661s, "1h1m1s"},
        {1h, "1h0m0s"},
        {1h + 1ns, "1h0m0.000000001s"},
        {-1500us, "-1.5ms"},
        {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.text);
}

// Width counts UTF-8 characters, not bytes: the two-byte sequence is one character, so width 3
// adds two spaces. A value already wider than the width comes back unchanged.
TEST(LogxPad, CountsCharacters) {
    EXPECT_EQ(padLeft("ab", 5), "   ab");
    EXPECT_EQ(padRight("\xc3\xa9", 3), "\xc3\xa9  ");
    EXPECT_EQ(padLeft("toolongvalue", 3), "toolongvalue");
}

// Standard error on a pipe: every entry in the plain layout.
TEST(LogxLayout, PlainWhenNotATerminal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ProbeRun r = runProbe(fds[1], fds[0]);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
    auto got = lines(r.err);
    // Ten probe calls give eight lines. The Debug and Trace entries are not written, the empty
    // message drops the msg field entirely, and bare values stay unquoted.
    const char* want[] = {
        R"(level=info msg=512)",
        R"(level=info msg=-1)",
        R"(level=warning msg="TLS connection failed: dial tcp 127.0.0.1:1: connect: connection refused")",
        R"(level=info msg="line one\nline two\n")",
        R"(level=info msg=bare-._/@^+09)",
        R"(level=info)",
        R"(level=info msg="exactly forty-four characters long, padded..")",
        "level=info msg=\"\xc3\xa9t\xc3\xa9\"",
    };
    ASSERT_EQ(got.size(), std::size(want)) << r.err;
    // Each line must start with a UTC timestamp at one-second resolution, whose value varies from
    // run to run; the rest of the line is captured for comparison.
    const std::regex time(R"(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ" (.*))");
    for (std::size_t i = 0; i < got.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(got[i], m, time)) << got[i];
        EXPECT_EQ(m[1], want[i]);
    }
}

// Standard error on a terminal: coloured level, seconds since start, the
// message padded to 44 characters and its own line feeds kept.
TEST(LogxLayout, TerminalWhenATerminal) {
    // The slave side becomes the probe's standard error, so the probe sees a terminal; the test
    // reads what was written from the master side.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios t{};
    tcgetattr(slave, &t);
    // With output processing on, the terminal would turn each \n into \r\n and the byte comparison
    // below would fail.
    t.c_oflag &= ~OPOST;  // keep line feeds as written
    tcsetattr(slave, TCSANOW, &t);
    ProbeRun r = runProbe(slave, master);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
    const std::string info = "\x1b[36mINFO\x1b[0m[0000] ";
    // Each message is padded to 44 characters and followed by a space and a line feed. "512" gets
    // 41 spaces. "line one\nline two" keeps its inner line feed, loses the trailing one and counts
    // 17 characters, so it gets 27 spaces. The 44-character message gets no padding.
    const std::string want = info + "512" + std::string(41, ' ') + " \n" + info + "-1" + std::string(42, ' ') +
                             " \n" + "\x1b[33mWARN\x1b[0m[0000] " +
                             "TLS connection failed: dial tcp 127.0.0.1:1: connect: connection refused \n" +
                             info + "line one\nline two" + std::string(27, ' ') + " \n" + info + "bare-._/@^+09" +
                             std::string(31, ' ') + " \n" + info + std::string(44, ' ') + " \n" + info +
                             "exactly forty-four characters long, padded.. \n" + info + "\xc3\xa9t\xc3\xa9" +
                             std::string(41, ' ') + " \n";
    EXPECT_EQ(r.err, want);
}

TEST(LogxLayout, FormatFunctions) {
    const auto t = platform::clock::fromUnix(platform::clock::unixFromCivil(2024, 5, 6, 7, 8, 9));
    EXPECT_EQ(formatPlain(t, Level::Error, "x y"), "time=\"2024-05-06T07:08:09Z\" level=error msg=\"x y\"\n");
    // A seconds count wider than four digits is printed in full. The trailing line feed is dropped
    // before padding, so "m" gets 43 spaces.
    EXPECT_EQ(formatTerminal(12345, Level::Panic, "m\n"),
              "\x1b[31mPANI\x1b[0m[12345] m" + std::string(43, ' ') + " \n");
}

// Entries from many threads never interleave: each arrives whole, also
// past the size a pipe keeps whole and with both streams on one file.
TEST(LogxWrite, ConcurrentEntriesStayWhole) {
    struct Case {
        const char* name;
        bool file;    // a regular file, else a pipe
        bool outToo;  // standard output on the same file, written to as well
    } cases[] = {{"pipe", false, false}, {"pipe, both streams", false, true}, {"file, both streams", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeRun r;
        if (c.file) {
            char path[] = "/tmp/logx_test_XXXXXX";
            int fd = mkstemp(path);
            ASSERT_GE(fd, 0);
            // Unlinked at once, so the file disappears when its last descriptor closes; reader is
            // a second descriptor kept for reading it back.
            unlink(path);
            int reader = dup(fd);
            // With "mixed", the odd-numbered threads write "out ..." lines through writeLocked to
            // standard output, which outToo points at the same file.
            r = runProbe(fd, -1, c.outToo ? "mixed" : "threads", c.outToo);
            char buf[65536];
            ssize_t n;
            while ((n = pread(reader, buf, sizeof buf, static_cast<off_t>(r.err.size()))) > 0) r.err.append(buf, n);
            close(reader);
        } else {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            r = runProbe(fds[1], fds[0], c.outToo ? "mixed" : "threads", c.outToo);
        }
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
        const auto got = lines(r.err);
        // 8 threads write 200 entries each; an interleaved entry would change this count or the
        // content of a line.
        ASSERT_EQ(got.size(), 8u * 200u);
        for (const auto& l : got) {
            const std::string mid = "\" level=info msg=\"thread ";
            std::string rest;
            if (l.starts_with("out thread ")) {
                // Plain "out" lines have no closing quote, so one is appended here and both kinds
                // of line are checked the same way.
                rest = l.substr(11) + "\"";
            } else {
                const auto at = l.find(mid);
                ASSERT_TRUE(l.starts_with("time=\"") && at != std::string::npos) << l.substr(0, 80);
                rest = l.substr(at + mid.size());
            }
            // 6003 bytes are the thread digit, a space, 6000 copies of that thread's letter and
            // the closing quote.
            ASSERT_EQ(rest.size(), 6003u) << l.substr(0, 80);
            const char t = rest[0];
            ASSERT_TRUE(t >= '0' && t <= '7');
            ASSERT_EQ(rest.substr(1), " " + std::string(6000, static_cast<char>('a' + (t - '0'))) + "\"");
        }
    }
}

// A lost reader of standard error ends the process by SIGPIPE.
TEST(LogxWrite, BrokenPipeEndsTheProcess) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The reading end is closed before the spawn, so the pipe has no reader and the probe's first
    // write to standard error raises SIGPIPE.
    close(fds[0]);
    ProbeRun r = runProbe(fds[1], -1);
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGPIPE) << r.status;
}

// A standard error that cannot be written loses entries, nothing more.
TEST(LogxWrite, FailedWritesAreSurvived) {
    // Opened read-only, so every write to standard error fails; the probe must still run to the
    // end and exit with 0.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ProbeRun r = runProbe(fd, -1);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status;
}
