// Mode, debug lines, and the two default stages: access log and recovery.
#include <unistd.h>

#include <boost/stacktrace.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "platform/clock/clock.h"
#include "platform/httpd/httpd.h"
#include "platform/httpd/reply.h"
#include "platform/logx/logx.h"

namespace httpd {

namespace {
// Atomic, so setMode and mode() can be called from different threads without a data race; until
// one of the setters runs, the mode is DebugMode.
std::atomic<Mode> currentMode{DebugMode};
// Appended after each colored field of the access line, and at the end of every recovery report.
constexpr std::string_view reset = "\x1b[0m";
}  // namespace

void setMode(Mode m) { currentMode = m; }
Mode mode() { return currentMode; }

void setModeFromEnvironment() {
    const char* v = std::getenv("HTTPD_MODE");
    std::string_view value = v ? v : "";
    // An unset variable and an empty one both count as "debug".
    if (value.empty() || value == "debug") setMode(DebugMode);
    else if (value == "release") setMode(ReleaseMode);
    else if (value == "test") setMode(TestMode);
    else {
        // Any other value is fatal: the message goes to standard error, and _Exit(2) ends the
        // process at once without running atexit handlers or static destructors.
        writeAll(2, fmt::format("panic: httpd mode unknown: {} (available mode: debug release test)\n", value));
        std::_Exit(2);
    }
}

void writeAll(int fd, std::string_view text) {
    // Lines from many threads: one stream lock keeps each whole.
    platform::logx::writeLocked(fd, text);
}

void debugPrint(std::string_view text) {
    // Prints nothing in ReleaseMode or TestMode.
    if (mode() != DebugMode) return;
    std::string line = "[HTTPD-debug] ";
    line += text;
    // Each call yields exactly one line, written to standard output in a single writeAll call.
    if (!line.ends_with('\n')) line.push_back('\n');
    writeAll(1, line);
}

// Kept out of line so that the skip count maps onto real frames. The "+1" drops captureStack's own
// frame, and at most 64 frames are kept. For example, HandlerFailure passes 1, which also drops
// its constructor's frame.
[[gnu::noinline]] StackFrames captureStack(std::size_t skip) {
    // Unwinding alone: the addresses are looked up only for a report that
    // shows them.
    boost::stacktrace::stacktrace st(skip + 1, 64);
    StackFrames frames;
    frames.reserve(st.size());
    for (const auto& frame : st) frames.push_back(frame.address());
    return frames;
}

std::string stackText(const StackFrames& frames) {
    // The backtrace state is one for the process, created at the first
    // look-up, and not safe for concurrent use.
    static std::mutex lookUp;
    std::lock_guard lock(lookUp);
    std::string out;
    for (const void* address : frames) {
        const boost::stacktrace::frame frame(address);
        std::string file = frame.source_file();
        std::size_t line = frame.source_line();
        out += fmt::format("{}:{} (0x{:x})\n", file.empty() ? "??" : file, line,
                           reinterpret_cast<std::uintptr_t>(frame.address()));
        if (file.empty()) continue;
        std::ifstream src(file);
        if (!src) continue;
        std::string text, got = "???";
        for (std::size_t i = 1; std::getline(src, text); ++i) {
            if (i == line) {
                auto b = text.find_first_not_of(" \t\r");
                auto e = text.find_last_not_of(" \t\r");
                got = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
                break;
            }
        }
        out += fmt::format("\t{}: {}\n", frame.name(), got);
    }
    return out;
}

ClientConnectionError::ClientConnectionError(platform::Error error)
    : std::runtime_error(std::move(error.message)), kind_(error.kind) {
    // A broken connection takes no stack, since recovery reports those without one.
    if (!brokenConnection()) stack_ = captureStack(2);
}

HandlerFailure::HandlerFailure(std::string text) : std::runtime_error(std::move(text)), stack_(captureStack(1)) {}

namespace {

// Colors by range: 2xx, 3xx and 4xx each have their own color. Everything else (1xx, 5xx, 0) takes
// the last color; for example, 404 takes the third branch and 500 the last.
std::string statusColor(int code) {
    if (code >= 200 && code < 300) return "\x1b[97;42m";
    if (code >= 300 && code < 400) return "\x1b[90;47m";
    if (code >= 400 && code < 500) return "\x1b[90;43m";
    return "\x1b[97;41m";
}

std::string methodColor(std::string_view m) {
    if (m == "GET") return "\x1b[97;44m";
    if (m == "POST") return "\x1b[97;46m";
    if (m == "PUT") return "\x1b[90;43m";
    if (m == "DELETE") return "\x1b[97;41m";
    if (m == "PATCH") return "\x1b[97;42m";
    if (m == "HEAD") return "\x1b[97;45m";
    if (m == "OPTIONS") return "\x1b[90;47m";
    // An unrecognized method gets the reset sequence, so it shows uncolored.
    return std::string(reset);
}

}  // namespace

Handler logger() {
    const char* term = std::getenv("TERM");
    // Color is decided once, when the stage is built: standard output must be a terminal, and TERM
    // must not be "dumb". An unset TERM still allows color.
    bool color = platform::logx::isTerminal(1) && !(term && std::string_view(term) == "dumb");
    return [color](Context& c) -> Task<void> {
        auto start = std::chrono::steady_clock::now();
        // The path with its query; stages only read the request.
        std::string withQuery;
        // Built before next() runs, from the request as it arrived.
        if (!c.request().rawQuery.empty()) withQuery = c.request().path + "?" + c.request().rawQuery;
        const std::string_view query = withQuery.empty() ? std::string_view(c.request().path) : withQuery;
        co_await c.next();
        auto endTime = platform::clock::now();
        auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        // Latencies over a minute are cut to whole seconds; for example, 61.7 s is logged as 61 s.
        if (latency > std::chrono::minutes(1)) latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
        int code = c.recordedStatus();
        std::string_view rs = color ? reset : std::string_view();
        // Built and written before this thread runs anything else.
        thread_local std::string line;
        // There is no co_await between this clear and the writeAll below. That is what keeps
        // another request's logger on the same thread from using this buffer midway.
        line.clear();
        line += "[HTTPD] ";
        line += platform::clock::cachedAccessLogTime(endTime);
        line += " |";
        if (color) line += statusColor(code);
        const fmt::format_int codeText(code);
        line += ' ';
        // The code is right-aligned in three columns; for example, 0 becomes "  0".
        line.append(codeText.size() < 3 ? 3 - codeText.size() : 0, ' ');
        line.append(codeText.data(), codeText.size());
        line += ' ';
        line += rs;
        line += "| ";
        line += platform::logx::padLeft(platform::logx::durationText(latency), 13);
        line += " | ";
        line += platform::logx::padLeft(c.clientIP(), 15);
        line += " |";
        if (color) line += methodColor(c.request().method);
        line += ' ';
        line += platform::logx::padRight(c.request().method, 7);
        line += ' ';
        line += rs;
        line += ' ';
        platform::logx::appendQuoted(line, query);
        line += '\n';
        int n = 0;
        // Only Private errors are listed, numbered from 01, one per line below the access line.
        for (const auto& e : c.errors())
            if (e.kind == RecordedError::Kind::Private) line += fmt::format("Error #{:02d}: {}\n", ++n, e.text);
        writeAll(1, line);
        // A buffer grown past 64 KiB (for example, by many error lines) is released, so the thread
        // does not keep that memory.
        if (line.capacity() > 64 * 1024) std::string().swap(line);
    };
}

namespace {

// Request line and header fields as a client would have sent them
// (without the body), for recovery reports.
std::string requestDump(const Request& r, bool closing) {
    // An empty method is shown as GET. Host is added only for a relative target, and Connection:
    // close only when the caller asks for it.
    std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", r.method.empty() ? "GET" : r.method, r.target, r.major, r.minor);
    bool absolute = r.target.starts_with("http://") || r.target.starts_with("https://");
    if (!absolute && !r.host.empty()) out += fmt::format("Host: {}\r\n", r.host);
    if (r.chunked) out += "Transfer-Encoding: chunked\r\n";
    if (closing) out += "Connection: close\r\n";
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [k, v] : r.headers) {
        // Trailer fields are left out of the dump.
        if (k == "Trailer") continue;
        std::string value = v;
        // CR and LF inside a value become spaces, so each field stays on one line; maskDump, which
        // splits on CRLF, then sees every field by its own name.
        for (char& ch : value)
            if (ch == '\r' || ch == '\n') ch = ' ';
        auto b = value.find_first_not_of(" \t");
        auto e = value.find_last_not_of(" \t");
        fields.emplace_back(k, b == std::string::npos ? std::string() : value.substr(b, e - b + 1));
    }
    // Sorted by name byte by byte, so "Accept" comes before "accept". Fields with the same name
    // keep their order, and the lines written above stay ahead of them.
    std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : fields) out += k + ": " + v + "\r\n";
    out += "\r\n";
    return out;
}

// Credentials never reach a stream.
std::string maskDump(std::string_view dump) {
    // The dump is split on CRLF, and every separator is put back. A line whose name before the
    // first colon is exactly one of the three credential fields keeps only its name; for example,
    // "Cookie: a=1" becomes "Cookie: *".
    std::string out;
    while (true) {
        std::size_t crlf = dump.find("\r\n");
        std::string_view line = dump.substr(0, crlf);
        std::string_view name = line.substr(0, line.find(':'));
        if (line.find(':') != std::string_view::npos &&
            (name == "Authorization" || name == "Proxy-Authorization" || name == "Cookie")) {
            out += name;
            out += ": *";
        } else {
            out += line;
        }
        if (crlf == std::string_view::npos) break;
        out += "\r\n";
        dump.remove_prefix(crlf + 2);
    }
    return out;
}

void writeReport(std::string_view body) {
    // Two blank lines, a color code and the timestamp come before the body. Callers end the body
    // with reset.
    std::string out = "\n\n\x1b[31m" + platform::clock::formatLogTime(platform::clock::now()) + " ";
    out += body;
    if (!out.ends_with('\n')) out.push_back('\n');
    writeAll(2, out);
}

}  // namespace

Handler recovery() {
    return [](Context& c) -> Task<void> {
        // The failure is stored here and sorted by type after the handler returns, so that each
        // kind can supply its own text and stack.
        std::exception_ptr failure;
        try {
            co_await c.next();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) co_return;
        std::string text;
        StackFrames frames;
        bool broken = false;
        try {
            std::rethrow_exception(failure);
        } catch (const ClientConnectionError& e) {
            text = e.what();
            frames = e.stack();
            broken = e.brokenConnection();
        } catch (const HandlerFailure& e) {
            text = e.what();
            frames = e.stack();
        } catch (const std::exception& e) {
            text = e.what();
            frames = captureStack(1);
        } catch (...) {
            text = "unknown failure";
            frames = captureStack(1);
        }
        // The dump is masked before any report uses it.
        std::string dump = maskDump(requestDump(c.request(), c.request().wantsClose));
        std::string when = platform::clock::formatAccessLogTime(platform::clock::now());
        // A broken connection gets a short report (text and request, no stack) and is recorded as
        // Private, which logger lists under the access line. The request is then aborted without a
        // 500 status.
        if (broken) {
            writeReport(fmt::format("{}\n{}{}", text, dump, reset));
            c.recordError(text, RecordedError::Kind::Private);
            c.abort();
            co_return;
        }
        const std::string stack = stackText(frames);
        // Only DebugMode puts the request dump in the report; other modes show just the text and
        // the stack.
        if (mode() == DebugMode)
            writeReport(fmt::format("[Recovery] {} panic recovered:\n{}\n{}\n{}{}", when, dump, text, stack, reset));
        else
            writeReport(fmt::format("[Recovery] {} panic recovered:\n{}\n{}{}", when, text, stack, reset));
        // The status is set before commit and abort.
        c.setStatus(500);
        c.commit();
        c.abort();
    };
}

}  // namespace httpd
