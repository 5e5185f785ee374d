#pragma once
// The process-wide application log on standard error, and the text forms
// that every log line of the agent shares.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock/time.h"
#include "platform/bytes/utf8.h"

namespace platform::logx {

enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

// "panic" .. "trace"
std::string_view levelName(Level level);

// Writes one entry when the level is at or above info. The entry is built
// first, then written under the standard error lock with one write(2); a
// failed write is reported on standard error and otherwise ignored. On
// either standard stream, a write that finds the pipe's reader gone ends
// the process by SIGPIPE.
void log(Level level, std::string_view message);
void log(Level level, std::int64_t value);

inline void error(std::string_view m) { log(Level::Error, m); }
inline void warning(std::string_view m) { log(Level::Warning, m); }
inline void info(std::string_view m) { log(Level::Info, m); }
inline void info(std::int64_t v) { log(Level::Info, v); }

// A stream's lock: held only for the write(2) calls of one line, so a
// waiter spins briefly before it sleeps. Where the kernel already lets one
// write at a time proceed on the stream and keeps each write whole (a
// regular file, a terminal, /dev/null), the lock is left out: taking it
// there only doubles the kernel's own.
class StreamLock {
public:
    explicit StreamLock(bool needed) : needed_(needed) {}
    void lock();
    void unlock();

private:
    const bool needed_;
    std::atomic<int> held_{0};
    std::atomic<int> sleepers_{0};
};
// The lock of standard output (fd 1) or standard error (any other fd); one
// lock when both are the same file.
StreamLock& streamLock(int fd);
// All of text to fd under that stream's lock; 0 or the errno of the write
// that failed.
int writeLocked(int fd, std::string_view text);

// The entry layouts, given apart from the log for the HTTP layer's tests.
// Plain: time=... level=... msg=... with each value bare or quoted.
std::string formatPlain(const clock::Time& when, Level level, std::string_view message);
// Terminal: coloured four-letter level, seconds since start, padded message.
std::string formatTerminal(std::int64_t secondsSinceStart, Level level, std::string_view message);

// The double-quoted form with backslash escapes.
std::string quote(std::string_view s);
void appendQuoted(std::string& out, std::string_view s);
// Bare when only ASCII letters, digits and - . _ / @ ^ + occur.
bool isBare(std::string_view s);

// "0s", "850ns", "12.5µs", "1.234567ms", "1h0m0s", "1m1s", "2s".
std::string durationText(std::chrono::nanoseconds d);

// s padded with blanks to width characters (not bytes); never cut.
std::string padLeft(std::string_view s, std::size_t width);   // right-aligned
std::string padRight(std::string_view s, std::size_t width);  // left-aligned

// Whether fd refers to a terminal (its terminal attributes can be read).
bool isTerminal(int fd);

}  // namespace platform::logx
