/*
 * Formats the application log and writes it to standard error, and supplies the quoting, duration
 * and padding text that log lines share. log filters by level and builds one entry in a per-thread
 * buffer. The entry uses the plain key=value layout, or the coloured layout when standard error is
 * a terminal. It is then written whole under that stream's StreamLock. streamLock decides once per
 * stream whether a lock is needed, and shares one lock when standard output and standard error are
 * the same file. A write on either standard stream that finds the pipe's reader gone ends the
 * process by SIGPIPE.
 */
#include "platform/logx/logx.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "platform/bytes/ascii.h"
#include "platform/clock/clock.h"

namespace platform::logx {
using bytes::decodeRune;
using bytes::runeCount;
namespace {

// Levels whose enum value exceeds this one, debug and trace, are dropped before any formatting.
constexpr Level threshold = Level::Info;

struct LevelInfo {
    std::string_view name;
    std::string_view shortName;
    int colour;
};
// Indexed by the Level value, so the rows must follow the enum's order; colour is the ANSI
// foreground code of the terminal layout.
constexpr LevelInfo levels[] = {
    {"panic", "PANI", 31}, {"fatal", "FATA", 31}, {"error", "ERRO", 31}, {"warning", "WARN", 33},
    {"info", "INFO", 36},  {"debug", "DEBU", 37}, {"trace", "TRAC", 37},
};

const LevelInfo& info(Level l) { return levels[static_cast<int>(l)]; }

// Space and ICU's letter, mark, number, punctuation and symbol categories print as they are; every
// other category, controls and unassigned code points included, is escaped by appendQuoted.
bool isPrintable(char32_t cp) {
    if (cp == U' ') return true;
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

bool bareChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

void appendValue(std::string& out, std::string_view v) {
    if (isBare(v))
        out.append(v);
    else
        appendQuoted(out, v);
}

// A standard stream whose reader has gone ends the process by SIGPIPE,
// whatever the signal's disposition: the process ignores SIGPIPE so that
// no other file can raise it, so the signal is raised here by hand.
[[noreturn]] void endByBrokenPipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    ::raise(SIGPIPE);
    std::_Exit(2);  // not reached: the default action ends the process
}

// Writes all of buf to fd; short writes continue where they stopped.
int writeAll(int fd, std::string_view buf) {
    // Returns 0 once every byte is out, or the errno of the first failure other than EINTR.
    while (!buf.empty()) {
        const ssize_t n = ::write(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPIPE && (fd == STDOUT_FILENO || fd == STDERR_FILENO)) endByBrokenPipe();
            return errno;
        }
        buf.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::string errnoText(int err) { return bytes::lowerFirst(std::strerror(err)); }

enum class Layout { Plain, Terminal };

struct AppLog {
    // Taken when the object is first built, which appLogReady forces during static initialisation;
    // the terminal layout counts seconds from here.
    clock::Time start = clock::now();
};

AppLog& appLog() {
    static AppLog l;
    return l;
}

// The log exists, with its start time, before the program's own code runs.
[[maybe_unused]] const bool appLogReady = (appLog(), true);

// Settled at the first entry.
Layout layout() {
    static const Layout l = isTerminal(STDERR_FILENO) ? Layout::Terminal : Layout::Plain;
    return l;
}

long futex(std::atomic<int>* word, int op, int value) {
    // FUTEX_PRIVATE_FLAG keeps the wait queue within this process, where every StreamLock word
    // lives.
    return ::syscall(SYS_futex, reinterpret_cast<int*>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

// Appends whole, then, unless frac is 0, a point and frac zero-padded to digits places with
// trailing zeros dropped: whole 12, frac 500, digits 3 gives "12.5"; frac 5 gives "12.005". buf
// holds the nine digits of the widest call.
void appendFraction(std::string& out, std::uint64_t whole, std::uint64_t frac, int digits) {
    const fmt::format_int w(whole);
    out.append(w.data(), w.size());
    if (frac == 0) return;
    char buf[10];
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    int len = digits;
    while (len > 0 && buf[len - 1] == '0') --len;
    out.push_back('.');
    out.append(buf, len);
}

}  // namespace

std::string_view levelName(Level level) { return info(level).name; }

bool isBare(std::string_view s) {
    for (char c : s)
        if (!bareChar(c)) return false;
    return true;
}

void appendQuoted(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        // Printable ASCII other than the two escaped ones goes out as it is.
        std::size_t plain = i;
        while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7f && s[plain] != '"' && s[plain] != '\\') ++plain;
        if (plain != i) {
            out.append(s.substr(i, plain - i));
            i = plain;
            continue;
        }
        char32_t cp;
        // A byte that starts no valid UTF-8 sequence goes out as \x and two hex digits, and the
        // scan moves one byte on.
        const std::size_t len = decodeRune(s, i, cp);
        if (len == 0) {
            const auto b = static_cast<std::uint8_t>(s[i]);
            out.append("\\x");
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
            ++i;
            continue;
        }
        switch (cp) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
            if (cp < 0x20) {
                out.append("\\x");
                out.push_back(hex[cp >> 4]);
                out.push_back(hex[cp & 15]);
            } else if (isPrintable(cp)) {
                out.append(s.substr(i, len));
            } else if (cp <= 0xFFFF) {
                fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<std::uint32_t>(cp));
            } else {
                fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<std::uint32_t>(cp));
            }
        }
        i += len;
    }
    out.push_back('"');
}

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    appendQuoted(out, s);
    return out;
}

std::string durationText(std::chrono::nanoseconds d) {
    std::string out;
    const std::int64_t v = d.count();
    if (v == 0) return "0s";
    // Negates in unsigned arithmetic, so the most negative count, whose magnitude no int64 can
    // hold, still yields 2^63.
    std::uint64_t u = v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
    if (v < 0) out.push_back('-');
    if (u < 1000) {
        const fmt::format_int n(u);
        out.append(n.data(), n.size());
        out.append("ns");
    } else if (u < 1000000) {
        appendFraction(out, u / 1000, u % 1000, 3);
        out.append("\u00b5s");
    } else if (u < 1000000000) {
        appendFraction(out, u / 1000000, u % 1000000, 6);
        out.append("ms");
    } else {
        // 3661 s gives "1h1m1s"; 3600 s gives "1h0m0s", since minutes show whenever secs reaches
        // 60; 1.5 s gives "1.5s", the fraction trimmed by appendFraction.
        const std::uint64_t secs = u / 1000000000;
        const std::uint64_t h = secs / 3600, m = secs / 60 % 60;
        if (h > 0) fmt::format_to(std::back_inserter(out), "{}h", h);
        if (secs >= 60) fmt::format_to(std::back_inserter(out), "{}m", m);
        appendFraction(out, secs % 60, u % 1000000000, 9);
        out.push_back('s');
    }
    return out;
}

std::string padLeft(std::string_view s, std::size_t width) {
    // Counts characters with runeCount, so a multi-byte character takes one column; a string at or
    // past width keeps its length.
    const std::size_t n = runeCount(s);
    std::string out(n < width ? width - n : 0, ' ');
    out.append(s);
    return out;
}

std::string padRight(std::string_view s, std::size_t width) {
    const std::size_t n = runeCount(s);
    std::string out(s);
    if (n < width) out.append(width - n, ' ');
    return out;
}

void StreamLock::lock() {
    if (!needed_) return;
    // A write(2) takes a few microseconds: worth spinning for before a sleep.
    for (int i = 0; i < 3000; ++i) {
        // Test before exchange: spinners only read the word, and try the acquiring exchange only
        // once it reads free.
        if (held_.load(std::memory_order_relaxed) == 0 && held_.exchange(1, std::memory_order_acquire) == 0) return;
        __builtin_ia32_pause();
    }
    // The waiter is counted before its first exchange, so an unlock that follows a failed exchange
    // sees a sleeper and wakes. FUTEX_WAIT sleeps only while held_ still reads 1, so a release
    // between the exchange and the wait is not lost.
    sleepers_.fetch_add(1);
    while (held_.exchange(1) != 0) futex(&held_, FUTEX_WAIT, 1);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void StreamLock::unlock() {
    if (!needed_) return;
    held_.store(0);
    // Only a sleeper needs the system call.
    if (sleepers_.load() != 0) futex(&held_, FUTEX_WAKE, 1);
}

namespace {

// Writes to a regular file hold the file's position lock for the whole
// write, and a terminal's writes hold its write lock; /dev/null keeps
// nothing to interleave. Pipes (past PIPE_BUF) and sockets give no such
// promise.
bool kernelKeepsWritesWhole(int fd) {
    struct stat st {};
    // A descriptor that cannot be stat'ed gets a lock.
    if (::fstat(fd, &st) != 0) return false;
    // Character device 1,3 is /dev/null on Linux.
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return true;
    return S_ISREG(st.st_mode) || isTerminal(fd);
}

bool sameFile(int a, int b) {
    struct stat sa {}, sb {};
    // Same device and inode: both descriptors open one file, as when standard error is redirected
    // to standard output.
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

StreamLock& streamLock(int fd) {
    // Settled at first use: the agent never redirects its own streams.
    static StreamLock err(!kernelKeepsWritesWhole(STDERR_FILENO));
    static StreamLock own(!kernelKeepsWritesWhole(STDOUT_FILENO));
    // Sharing err's lock makes writes to the two descriptors exclude each other when they reach
    // the same file.
    static StreamLock& out = sameFile(STDOUT_FILENO, STDERR_FILENO) ? err : own;
    return fd == STDOUT_FILENO ? out : err;
}

int writeLocked(int fd, std::string_view text) {
    std::lock_guard lock(streamLock(fd));
    return writeAll(fd, text);
}

bool isTerminal(int fd) {
    termios t{};
    return ::tcgetattr(fd, &t) == 0;
}

namespace {

void appendPlain(std::string& out, const clock::Time& when, Level level, std::string_view message) {
    // The time text always holds ':' and only printable ASCII besides, so
    // its value form is the text itself in quotes.
    out.append("time=\"");
    out.append(clock::cachedRFC3339Seconds(when));
    out.push_back('"');
    out.append(" level=");
    // Level names are lowercase letters only, so they always go out bare.
    appendValue(out, levelName(level));
    if (!message.empty()) {
        out.append(" msg=");
        appendValue(out, message);
    }
    out.push_back('\n');
}

// Each thread formats its entries into one buffer of its own; an entry is
// written before the next one is begun.
constexpr std::size_t keptBufferBytes = 64 * 1024;

}  // namespace

std::string formatPlain(const clock::Time& when, Level level, std::string_view message) {
    std::string out;
    out.reserve(message.size() + 64);
    appendPlain(out, when, level, message);
    return out;
}

std::string formatTerminal(std::int64_t secondsSinceStart, Level level, std::string_view message) {
    // Only one trailing newline is dropped, since the entry ends with its own.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    const LevelInfo& li = info(level);
    std::string out;
    out.reserve(message.size() + 64);
    // Info at 7 s gives ESC[36mINFOESC[0m[0007], then the message padded to 44 characters, a space
    // and a newline.
    fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m[{:04d}] ", li.colour, li.shortName,
                   secondsSinceStart);
    out.append(padRight(message, 44));
    out.append(" \n");
    return out;
}

void log(Level level, std::string_view message) {
    if (static_cast<int>(level) > static_cast<int>(threshold)) return;
    const clock::Time when = clock::now();
    thread_local std::string entry;
    entry.clear();
    // A long message is copied once, not again at each doubling.
    entry.reserve(message.size() + 64);
    if (layout() == Layout::Plain) {
        appendPlain(entry, when, level, message);
    } else {
        const clock::Time& start = appLog().start;
        // Seconds and nanoseconds are subtracted apart and combined: from 10.9 s to 12.1 s gives
        // 2e9 − 0.8e9 = 1.2e9 ns, shown as second 1.
        const std::int64_t ns = (when.unixSeconds - start.unixSeconds) * 1000000000 + (when.nanos - start.nanos);
        entry = formatTerminal(ns / 1000000000, level, message);
    }
    // Held through the failure note as well, so the note cannot split another thread's entry.
    std::lock_guard lock(streamLock(STDERR_FILENO));
    if (const int err = writeAll(STDERR_FILENO, entry)) {
        const std::string note =
            fmt::format("Failed to write to log, write /dev/stderr: {}\n", errnoText(err));
        // The note's own failure has nowhere to go and is dropped.
        [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, note.data(), note.size());
    }
    // After an entry that grew the buffer past keptBufferBytes, the memory is released, so one
    // long message does not stay with the thread.
    if (entry.capacity() > keptBufferBytes) std::string().swap(entry);
}

void log(Level level, std::int64_t value) {
    // Checked before formatting, so a dropped entry costs no conversion.
    if (static_cast<int>(level) > static_cast<int>(threshold)) return;
    const fmt::format_int text(value);
    log(level, std::string_view(text.data(), text.size()));
}

}  // namespace platform::logx
