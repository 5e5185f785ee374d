// End to end: the built agent on port 5000, spoken to over loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/tls/peers.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Path of the agent binary under the build directory named by the PAGENT_BINARY_DIR macro; every
// Agent::start execs this file and nothing else.
const std::string agentPath = std::string(PAGENT_BINARY_DIR) + "/agent_side/pagent";

int connectAgent() {
    // SOCK_CLOEXEC closes the descriptor on exec. A connection opened before a later fork in
    // Agent::start is therefore not inherited by that agent, where a second open copy would keep
    // the connection alive after the test closes its own.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Both the port and the address are stored in network byte order; INADDR_LOOPBACK is
    // 127.0.0.1.
    a.sin_port = htons(5000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes all of `s`, looping because send may accept only part of it. The first error or zero-byte
// send ends the loop silently, so a peer that has gone only truncates what it receives.
// MSG_NOSIGNAL turns a write to a reset connection into an error return instead of a SIGPIPE that
// would kill the test process.
void sendAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        // Drops the bytes the kernel accepted, so the next send starts where this one stopped.
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads until the peer closes, or until nothing has come for `quiet`.
std::string readReply(int fd, std::chrono::milliseconds quiet = 5000ms) {
    // The quiet timeout restarts on every poll, so it bounds the silence between chunks, not the
    // total time. With quiet = 1000ms, a keep-alive reply that arrives and then idles is returned
    // about one second after its last byte.
    std::string out;
    // Each recv takes at most 64 KiB; a larger reply simply takes more rounds of the loop.
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A timeout (0) or a poll error (-1) ends the read with what has arrived. An orderly close
        // also wakes poll, and the following recv then returns 0.
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// After readReply: whether the agent has ended the connection (a close with
// unread bytes in its buffer arrives as a reset).
bool closedByAgent(int fd) {
    // Non-blocking one-byte read. A return of 0 is the peer's FIN and ECONNRESET is a reset; both
    // mean closed. EAGAIN (still open, nothing queued) or a byte actually read both count as open,
    // and such a byte is consumed.
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Sends the request, ends the sending side and reads to the close.
std::string exchange(std::string_view request) {
    // On connect failure it returns the literal text "connect failed", so a comparison with an
    // expected reply fails with a readable message.
    int fd = connectAgent();
    if (fd < 0) return "connect failed";
    sendAll(fd, request);
    ::shutdown(fd, SHUT_WR);
    // The write side was shut just before this read, so the agent sees the end of the request
    // stream. readReply then returns when the agent closes, or after 5 s without data.
    std::string reply = readReply(fd);
    ::close(fd);
    return reply;
}

// Replaces each Date header line of the fixed "Day, DD Mon YYYY hh:mm:ss GMT" form with "Date: D",
// so whole replies can be compared byte for byte. All other bytes are left as they were.
std::string normalized(std::string s) {
    s = std::regex_replace(s, std::regex("Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n"),
                           "Date: D\r\n");
    return s;
}

// Reads the whole file into a string. A file that cannot be opened yields an empty string, because
// no characters are extracted from an unopened buffer.
std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// How the agent is started, besides its mode.
struct Start {
    // When false, start does no connect probing and returns false right after the fork; the caller
    // then learns the outcome from wait().
    bool waitForListener = true;
    std::vector<int> ignored;  // signals ignored when the agent starts
    std::vector<int> blocked;  // signals blocked in the mask it inherits
    // The descriptor, 1 or 2, that is replaced in the child by the write end of a pipe whose read
    // end is already closed. The first write to it raises SIGPIPE or fails with EPIPE, and that
    // stream's capture file stays empty.
    int closedPipeFd = -1;     // 1 or 2: a pipe whose reader has gone
    // When positive, it becomes both the soft and the hard RLIMIT_NOFILE of the agent; 0 keeps the
    // inherited limit.
    int maxFiles = 0;
};

// One forked agent with its stdout and stderr captured to files. pid is -1 when nothing runs or
// the process has been reaped, and exitStatus holds the wait status once it is reaped. The
// destructor kills and reaps a live process and deletes the files.
struct Agent {
    pid_t pid = -1;
    std::string outPath, errPath;

    // Starts the agent with HTTPD_MODE set to mode (nullopt: unset) and
    // waits until it listens; returns false when it exited instead.
    bool start(std::optional<std::string> mode, const Start& how = {}) {
        const bool waitForListener = how.waitForListener;
        // The test process's pid plus this counter make each start's capture paths distinct, so
        // two Agents in one run never share or truncate each other's files.
        static int serial = 0;
        std::string base = std::string(PAGENT_BINARY_DIR) + "/agent_test." + std::to_string(::getpid()) + "." +
                           std::to_string(serial++);
        outPath = base + ".out";
        errPath = base + ".err";
        // Everything in the child branch happens between fork and exec, so descriptors, limits,
        // environment and signal state all pass to the agent unchanged.
        pid = ::fork();
        if (pid == 0) {
            // O_TRUNC with mode 0600: each start sees only its own output, and the files are
            // readable only by this user.
            int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // Set in the child before exec, so the limit governs only the agent. With the hard
            // limit equal to the soft one, the agent cannot raise it.
            if (how.maxFiles > 0) {
                rlimit lim{static_cast<rlim_t>(how.maxFiles), static_cast<rlim_t>(how.maxFiles)};
                ::setrlimit(RLIMIT_NOFILE, &lim);
            }
            // The read end is closed immediately, so nothing ever reads the pipe. dup2 then
            // replaces the capture file on that descriptor, and the agent's first write there
            // meets a pipe with no reader.
            if (how.closedPipeFd >= 0) {
                int p[2];
                if (::pipe(p) == 0) {
                    ::close(p[0]);
                    ::dup2(p[1], how.closedPipeFd);
                }
            }
            // nullopt removes HTTPD_MODE so the agent's own default applies; the log test shows
            // that default printing debug lines. TZ is then fixed to UTC for the agent.
            if (mode) ::setenv("HTTPD_MODE", mode->c_str(), 1);
            else ::unsetenv("HTTPD_MODE");
            ::setenv("TZ", "UTC", 1);
            // Resets these three signals to their defaults, because a disposition of SIG_IGN in
            // the test runner would survive exec. The `ignored` list is then applied on top, so
            // each case starts from exactly what it asks for.
            for (int sig : {SIGHUP, SIGPIPE, SIGTERM}) ::signal(sig, SIG_DFL);
            for (int sig : how.ignored) ::signal(sig, SIG_IGN);
            // SIG_SETMASK replaces the whole mask, so only the listed signals are blocked and
            // nothing blocked in the test process carries over.
            sigset_t mask;
            sigemptyset(&mask);
            for (int sig : how.blocked) sigaddset(&mask, sig);
            ::sigprocmask(SIG_SETMASK, &mask, nullptr);
            ::execl(agentPath.c_str(), agentPath.c_str(), "--ignored-argument", nullptr);
            ::_exit(127);
        }
        // Up to 400 tries 25 ms apart, about 10 s in all. Each round first checks for an exit, so
        // an agent that quits at start makes start return false with exitStatus set, rather than
        // waiting out the loop.
        for (int i = 0; i < 400; ++i) {
            // Without waiting for the listener, start returns false at once and leaves the reaping
            // to wait().
            if (!waitForListener) return false;
            int status;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exitStatus = status;
                pid = -1;
                return false;
            }
            // A successful connect proves the agent is listening. The probe connection is closed
            // at once and reaches the agent as an empty connection.
            int fd = connectAgent();
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(25ms);
        }
        // On timeout pid stays set, so stop, wait or the destructor can still kill or reap the
        // process.
        return false;
    }

    // Waits (bounded) for the process to end; its wait status.
    std::optional<int> wait(std::chrono::milliseconds limit = 10000ms) {
        // A process already reaped, here or in start, returns its stored status; an Agent never
        // started returns nullopt.
        if (pid < 0) return exitStatus;
        // Polls every 10 ms up to `limit`. On timeout it returns nullopt and leaves pid set, so
        // the process is still killed later.
        for (auto t = 0ms; t < limit; t += 10ms) {
            int status;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                exitStatus = status;
                return status;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // Sends `sig` (SIGTERM by default) and waits up to 10 s. The returned wait status lets tests
    // check WTERMSIG or WEXITSTATUS.
    std::optional<int> stop(int sig = SIGTERM) {
        if (pid > 0) ::kill(pid, sig);
        return wait();
    }

    // Rereads the whole capture file on every call. Tests that need only new output cut at offsets
    // they keep themselves.
    std::string out() const { return slurp(outPath); }
    std::string err() const { return slurp(errPath); }

    // SIGKILL plus a blocking waitpid ensure no zombie remains and nothing is left listening on
    // port 5000 when the next test starts its agent.
    ~Agent() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // outPath is empty only when start was never called; otherwise both capture files are
        // removed.
        if (!outPath.empty()) {
            std::remove(outPath.c_str());
            std::remove(errPath.c_str());
        }
    }

    // Set by start or wait when the process is reaped; nullopt while it runs.
    std::optional<int> exitStatus;
};

// Headers that follow the status line in the agent's early error replies. There is no
// Content-Length, the body comes right after the blank line, and the connection is closed.
const std::string canned400 = "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// One agent in test mode. Each row goes out on a fresh connection whose write side is then shut,
// and the full reply is compared after the date is normalized.
TEST(AgentReplies, ExactBytesPerReplyKind) {
    Agent agent;
    ASSERT_TRUE(agent.start("test"));
    // Content-Length 18 is the length of "404 page not found": 3 + 1 + 4 + 1 + 3 + 1 + 5.
    const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 18\r\n\r\n"
                                 "404 page not found";
    // Content-Length 23 is the length of {"status":"BadRequest"}: two braces, 8 for "status", 1
    // for the colon and 12 for "BadRequest" with its quotes.
    const std::string badBody = "HTTP/1.1 400 Bad Request\r\nDate: D\r\nContent-Length: 23\r\n"
                                "Content-Type: text/plain; charset=utf-8\r\n\r\n{\"status\":\"BadRequest\"}";
    // One case: a name shown on failure, the raw request bytes, and the exact reply expected after
    // normalization.
    struct Row {
        const char* name;
        std::string request, reply;
    } rows[] = {
        {"bind failure", "POST /check-certificates HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n[]", badBody},
        {"empty body", "POST /check-certificates HTTP/1.1\r\nHost: x\r\n\r\n", badBody},
        {"escaped hyphen reaches the handler",
         "POST /check%2Dcertificates?q HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n1", badBody},
        {"get", "GET /check-certificates HTTP/1.1\r\nHost: x\r\n\r\n", notFound},
        {"capitals", "POST /Check-Certificates HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", notFound},
        {"two slashes", "POST /check-certificates// HTTP/1.1\r\nHost: x\r\n\r\n", notFound},
        {"options with path", "OPTIONS /check-certificates HTTP/1.1\r\nHost: x\r\n\r\n", notFound},
        {"head", "HEAD /check-certificates HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 18\r\n\r\n"},
        {"trailing slash", "POST /check-certificates/?a=%20b& HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 307 Temporary Redirect\r\nLocation: /check-certificates?a=%20b&\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
        {"trailing slash, absolute target", "POST http://h:1/check-certificates/?\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://h:1/check-certificates?%c3%a9\r\nDate: D\r\n"
         "Content-Length: 0\r\n\r\n"},
        {"options star", "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n"},
        {"options star, long body", "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a'),
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\nConnection: close\r\n\r\n"},
        {"http/1.0", "GET / HTTP/1.0\r\n\r\n",
         "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 18\r\n\r\n404 page not found"},
        {"http/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 18\r\nConnection: keep-alive\r\n\r\n"
         "404 page not found"},
        {"connection close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 18\r\nConnection: close\r\n\r\n"
         "404 page not found"},
        {"http/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 18\r\nConnection: close\r\n\r\n"
         "404 page not found"},
        {"unread body too long", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 18\r\nConnection: close\r\n\r\n"
         "404 page not found"},
        {"expect other", "POST /check-certificates HTTP/1.1\r\nHost: x\r\nExpect: x\r\n\r\n",
         "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
        {"missing host", "GET / HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 Bad Request: missing required Host header\r\n" + canned400 +
             "400 Bad Request: missing required Host header"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
         "HTTP/1.1 400 Bad Request: too many Host headers\r\n" + canned400 + "400 Bad Request: too many Host headers"},
        {"bad host", "GET / HTTP/1.1\r\nHost: a\"b\r\n\r\n",
         "HTTP/1.1 400 Bad Request: malformed Host header\r\n" + canned400 + "400 Bad Request: malformed Host header"},
        {"bad name", "GET / HTTP/1.1\r\nHost: a\r\nA@B: c\r\n\r\n",
         "HTTP/1.1 400 Bad Request: invalid header name\r\n" + canned400 + "400 Bad Request: invalid header name"},
        {"bad value", "GET / HTTP/1.1\r\nHost: a\r\nA: \x7f\r\n\r\n",
         "HTTP/1.1 400 Bad Request: invalid header value\r\n" + canned400 + "400 Bad Request: invalid header value"},
        {"version", "GET / HTTP/3.0\r\nHost: a\r\n\r\n",
         "HTTP/1.1 400 Bad Request: unsupported protocol version\r\n" + canned400 +
             "400 Bad Request: unsupported protocol version"},
        {"malformed", "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n" + canned400 + "400 Bad Request"},
        {"transfer coding", "POST /check-certificates HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\n" + canned400 + "Unsupported transfer encoding"},
        {"only empty lines, then the end", "\r\n\n\r\n", ""},
        {"only empty lines, to the limit", std::string(1052672, '\n'),
         "HTTP/1.1 431 Request Header Fields Too Large\r\n" + canned400 + "431 Request Header Fields Too Large"},
    };
    // Each row uses its own connection, so a row that makes the agent close cannot affect the next
    // one.
    for (const Row& row : rows) EXPECT_EQ(normalized(exchange(row.request)), row.reply) << row.name;
    // In test mode nothing tagged [HTTPD-debug] may reach stdout, either at start or while
    // serving.
    EXPECT_EQ(agent.out().find("[HTTPD-debug]"), std::string::npos);  // test mode: no debug lines

    // A head with one header value too long for the agent, sent whole in one sendAll.
    std::string huge = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(1052672, 'a') + "\r\n\r\n";
    EXPECT_EQ(exchange(huge), "HTTP/1.1 431 Request Header Fields Too Large\r\n" + canned400 +
                                  "431 Request Header Fields Too Large");
    // The same head in 64-byte pieces gets the same reply and the server's
    // end at once; about 500 ms later the server closes, which, with the
    // head's unread rest in its buffer, resets the connection.
    {
        // The same head over a fresh connection. TCP_NODELAY sends each 64-byte piece as its own
        // segment instead of letting the kernel coalesce them.
        int fd = connectAgent();
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // `at` steps by 64, and substr clips the final piece to whatever remains.
        for (std::size_t at = 0; at < huge.size(); at += 64) sendAll(fd, std::string_view(huge).substr(at, 64));
        EXPECT_EQ(readReply(fd), "HTTP/1.1 431 Request Header Fields Too Large\r\n" + canned400 +
                                     "431 Request Header Fields Too Large");
        // The reset is timed from the end of the reply.
        auto ended = std::chrono::steady_clock::now();
        // With no events requested, poll still reports POLLERR and POLLHUP, so only the connection
        // ending can wake it within the 3 s.
        pollfd p{fd, 0, 0};  // only an error or a hang-up wakes it
        EXPECT_EQ(::poll(&p, 1, 3000), 1);
        EXPECT_TRUE(p.revents & (POLLERR | POLLHUP)) << p.revents;
        // At least 300 ms must pass between the reply and the reset, so an immediate close fails
        // this check.
        EXPECT_GE(std::chrono::steady_clock::now() - ended, 300ms) << "closed without waiting";
        ::close(fd);
    }
    // Still serving after all of that.
    EXPECT_EQ(normalized(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n")), notFound);
}

// Release mode: route replies, request bodies, keep-alive, early closes and framing conflicts, all
// over raw sockets.
TEST(AgentReplies, RouteBodiesAndConnections) {
    Agent agent;
    ASSERT_TRUE(agent.start("release"));
    // Group 1 captures Content-Length and group 2 the JSON body. expectOk checks that the declared
    // length equals the body's actual length, not just its shape.
    const std::regex ok(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: D\r\nContent-Length: (\\d+)\r\n\r\n"
        "(\\{\"status\":\"\",\"serverTime\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?Z\",\"ports\":\\{\\}\\})");
    auto expectOk = [&](const std::string& reply, const char* what) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(reply, m, ok)) << what << ": " << reply;
        EXPECT_EQ(std::stoul(m[1]), m[2].length()) << what;
    };
    // A body of "null" binds and gives the ordinary 200 reply.
    expectOk(normalized(exchange("POST /check-certificates HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nnull")), "null");
    // Chunk sizes 1 and 3 yield the body "{" then "}xx", i.e. "{}xx". The reply is still 200, so
    // bytes after the JSON value are accepted.
    expectOk(normalized(exchange("POST /check-certificates?a=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "1\r\n{\r\n3\r\n}xx\r\n0\r\n\r\n")),
             "chunked, trailing bytes");

    // 100 Continue goes out when the body is first read, and not before.
    {
        int fd = connectAgent();
        // Headers only, with Expect. The first readReply ends after 2 s of silence, and only its
        // first 25 bytes, the length of "HTTP/1.1 100 Continue\r\n\r\n", are compared.
        sendAll(fd, "POST /check-certificates HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
        EXPECT_EQ(readReply(fd, 2000ms).substr(0, 25), "HTTP/1.1 100 Continue\r\n\r\n");
        // The body is sent only after the interim reply, and the final reply must follow within a
        // second of quiet.
        sendAll(fd, "{}");
        expectOk(normalized(readReply(fd, 1000ms)), "after continue");
        ::close(fd);
    }
    // Keep-alive: two pipelined requests, the first with a short body that
    // no stage reads, are answered in order on one connection.
    {
        // The first request's 5-byte body "abcde" goes to a route that never reads it. The agent
        // must skip exactly those 5 bytes to find the second request in the same stream.
        int fd = connectAgent();
        sendAll(fd, "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"
                    "POST /check-certificates HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
        // Both replies arrive back to back and are split at the first reply's known length.
        std::string both = normalized(readReply(fd, 1000ms));
        const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: D\r\n"
                                     "Content-Length: 18\r\n\r\n404 page not found";
        ASSERT_EQ(both.substr(0, notFound.size()), notFound);
        expectOk(both.substr(notFound.size()), "second on the connection");
        // An idle connection stays open: a later request is served too.
        std::this_thread::sleep_for(300ms);
        sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(normalized(readReply(fd, 1000ms)), notFound);
        ::close(fd);
    }
    // A client that sends its request and at once ends its sending side
    // gets the reply and then the close, not an idle connection.
    for (int i = 0; i < 20; ++i) {
        int fd = connectAgent();
        sendAll(fd, "POST /check-certificates HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
        ::shutdown(fd, SHUT_WR);
        auto began = std::chrono::steady_clock::now();
        expectOk(normalized(readReply(fd, 3000ms)), "half-closed");
        EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms) << "connection left open after the peer's end";
        ::close(fd);
    }
    // HTTP/1.0 with Transfer-Encoding: the coding is not applied (Content-Length
    // or nothing frames the body), and a proxy may have framed it otherwise,
    // so after the one reply the connection closes and the bytes behind the
    // declared length are never read as a request.
    {
        // Appended to each row's request. If the agent read it as a second request, a second reply
        // would be appended and the equality would fail.
        const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
        const std::string notFound10 =
            "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 18\r\n\r\n404 page not found";
        const std::regex ok10(
            "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: D\r\nContent-Length: \\d+\r\n\r\n"
            "\\{\"status\":\"\",\"serverTime\":\"[^\"]+\",\"ports\":\\{\\}\\}");
        // Each row carries HTTP/1.0, keep-alive and a Transfer-Encoding header, each in a
        // different combination.
        struct Row {
            const char* name;
            std::string request;
        } rows[] = {
            {"chunked and a length",
             "POST /x HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nabcde"},
            {"chunked, no length", "POST /x HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"},
            {"other coding", "GET /x HTTP/1.0\r\nTransfer-Encoding: gzip\r\nConnection: keep-alive\r\n\r\n"},
            {"route", "POST /check-certificates HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
                      "Content-Length: 2\r\n\r\n{}0\r\n\r\n"},
        };
        // A reply within 2500 ms shows the agent closed the connection, rather than readReply
        // waiting out its 3 s of silence.
        for (const Row& row : rows) {
            int fd = connectAgent();
            sendAll(fd, row.request + smuggled);
            auto began = std::chrono::steady_clock::now();
            std::string reply = normalized(readReply(fd, 3000ms));
            EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms) << row.name << ": left open";
            // In "route", Content-Length 2 frames the body "{}". The "0\r\n\r\n" after it and the
            // smuggled request are never read.
            if (std::string_view(row.name) == "route") EXPECT_TRUE(std::regex_match(reply, ok10)) << reply;
            else EXPECT_EQ(reply, notFound10) << row.name;
            ::close(fd);
        }
    }
    // HTTP/1.1 with chunked and a length: framed by chunked, but a proxy may
    // have framed it by the length, so the one reply says so and the
    // connection ends after it, whether or not the body was read.
    {
        const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
        // The chunked body "2\r\n{}\r\n0\r\n\r\n" is 3 + 4 + 5 = 12 bytes while Content-Length
        // says 7, so the two framings disagree on where the request ends.
        const std::string framing = " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n"
                                    "2\r\n{}\r\n0\r\n\r\n";
        const std::regex okClose(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nDate: D\r\nContent-Length: \\d+\r\n"
            "Connection: close\r\n\r\n\\{\"status\":\"\",\"serverTime\":\"[^\"]+\",\"ports\":\\{\\}\\}");
        // The conflict is checked both on the route that reads the body and on one that does not.
        for (const char* path : {"/check-certificates", "/nowhere"}) {
            int fd = connectAgent();
            sendAll(fd, "POST " + std::string(path) + framing + smuggled);
            std::string reply = normalized(readReply(fd, 3000ms));
            if (std::string_view(path) == "/nowhere")
                EXPECT_EQ(reply, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 18\r\n"
                                 "Connection: close\r\n\r\n404 page not found");
            else EXPECT_TRUE(std::regex_match(reply, okClose)) << reply;
            // After the reply, the agent itself must have ended the connection, with a FIN or a
            // reset.
            EXPECT_TRUE(closedByAgent(fd)) << path;
            ::close(fd);
        }
    }
    // Empty lines before a request line are skipped: at the start of a
    // connection, after a body (some clients end one with CR LF) and as
    // bare line feeds; the connection stays open.
    {
        const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: D\r\n"
                                     "Content-Length: 18\r\n\r\n404 page not found";
        int fd = connectAgent();
        // Two CR LF pairs before the first request line, a CR LF after the 2-byte body, then a
        // second request, all in one write.
        sendAll(fd, "\r\n\r\nPOST /check-certificates HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}\r\n"
                    "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string both = normalized(readReply(fd, 1000ms));
        // The second reply begins at the first "HTTP/1.1 404"; everything before it must be the
        // route's 200 reply.
        std::size_t second = both.find("HTTP/1.1 404");
        ASSERT_NE(second, std::string::npos) << both;
        expectOk(both.substr(0, second), "before the empty line");
        EXPECT_EQ(both.substr(second), notFound);
        // Skipped empty lines must not end the connection.
        EXPECT_FALSE(closedByAgent(fd));
        // Bare line feeds, without carriage returns, are skipped the same way.
        sendAll(fd, "\n\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(normalized(readReply(fd, 1000ms)), notFound);
        EXPECT_FALSE(closedByAgent(fd));
        ::close(fd);
    }
    // A body that ends early does not bind; the connection is closed.
    EXPECT_EQ(normalized(exchange("POST /check-certificates HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n{\"po")),
              "HTTP/1.1 400 Bad Request\r\nDate: D\r\nContent-Length: 23\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n{\"status\":\"BadRequest\"}");
}

// An ordinary client must get the same JSON reply, status 200 and content type.
TEST(AgentReplies, CurlAsAnOrdinaryClient) {
    Agent agent;
    ASSERT_TRUE(agent.start("release"));
    // -w appends " <status> <content type>" after the body, and --max-time bounds the run to 5 s.
    // -d posts the JSON body.
    FILE* p = ::popen("curl -s --max-time 5 -o - -w ' %{http_code} %{content_type}' "
                      "http://127.0.0.1:5000/check-certificates -d '{\"ports\":{}}'",
                      "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    std::string got;
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) got.append(buf, n);
    // pclose returns curl's wait status, and 0 means it exited normally with code 0.
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_TRUE(std::regex_match(got, std::regex(R"(\{"status":"","serverTime":"[^"]+","ports":\{\}\} 200 application/json; charset=utf-8)")))
        << got;
}

// With HTTPD_MODE unset, the agent logs its debug start-up banner, access lines and entries; the
// requests below cover two routed POSTs, a 404, a redirect and OPTIONS *.
TEST(AgentLogs, StartUpLinesAccessLogAndEntries) {
    Agent agent;
    ASSERT_TRUE(agent.start(std::nullopt));
    exchange("POST /check-certificates?a=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
    exchange("POST /check-certificates HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
    exchange("GET /a%20%22b HTTP/1.1\r\nHost: x\r\n\r\n");
    exchange("POST /check-certificates/ HTTP/1.1\r\nHost: x\r\n\r\n");
    exchange("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
    // Gives the agent time to write its log lines before the files are read.
    std::this_thread::sleep_for(200ms);
    // The exact start-up banner expected at the head of stdout.
    const std::string start =
        "[HTTPD-debug] [WARNING] Creating an httpd::Router instance with the Logger and Recovery middleware already "
        "attached.\n\n"
        "[HTTPD-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
        " - using env:\texport HTTPD_MODE=release\n - using code:\thttpd::setMode(httpd::ReleaseMode)\n\n"
        "[HTTPD-debug] POST   /check-certificates       --> pagent::checkCerts (3 handlers)\n"
        "[HTTPD-debug] Listening and serving HTTP on :5000\n";
    std::string out = agent.out();
    ASSERT_EQ(out.substr(0, start.size()), start);
    std::string rest = out.substr(start.size());
    // stamp is the access-log prefix; latency allows up to 12 leading spaces and any of the four
    // units before the client address.
    const std::string stamp = R"(\[HTTPD\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| )";
    const std::string latency = R"( {0,12}[0-9.]+(ns|µs|ms|s) \|       127\.0\.0\.1 \| )";
    // The 404 path appears decoded with its quote escaped, as "/a \"b". The redirect gets a debug
    // line instead of an access line, and OPTIONS * leaves no line, since the match must cover all
    // of the rest.
    std::regex lines(stamp + "200 \\|" + latency + R"(POST     "/check-certificates\?a=1"\n)" +  //
                     stamp + "200 \\|" + latency + R"(POST     "/check-certificates"\n)" +      //
                     stamp + "404 \\|" + latency + R"(GET      "/a \\"b"\n)" +
                     R"(\[HTTPD-debug\] redirecting request 307: /check-certificates --> /check-certificates\n)");
    EXPECT_TRUE(std::regex_match(rest, lines)) << rest;
    // Only the two routed POSTs leave entries: msg=2 for the 2-byte body and msg=-1 for the
    // chunked one, each followed by the bound value with an empty map.
    std::regex entries(
        R"(time="[^"]+" level=info msg=2\ntime="[^"]+" level=info msg="&\{map\[\]\}"\n)"
        R"(time="[^"]+" level=info msg=-1\ntime="[^"]+" level=info msg="&\{map\[\]\}"\n)");
    EXPECT_TRUE(std::regex_match(agent.err(), entries)) << agent.err();
}

// A client that sends its whole request and resets at once: the kernel
// still holds the bytes, so the request is served like any other and only
// the reply's write fails. A reply over the 2,048-byte buffer is written
// inside the handler, where that failure is the broken connection.
TEST(AgentLogs, RequestSentThenResetIsServed) {
    // Three rounds of a large body, whose reply exceeds the buffer, and a small one, each sent and
    // then reset at once.
    Agent agent;
    ASSERT_TRUE(agent.start("release"));
    std::string ports, record;
    for (int i = 0; i < 20; ++i) {
        std::string key = "k" + std::to_string(10 + i);
        ports += (i ? "," : "") + ("\"" + key + "\":{\"host\":\"127.0.0.1\",\"port\":\"0\"}");
        record += (i ? " " : "") + key + R"(:\{127\.0\.0\.1 0\})";
    }
    // large maps twenty refused targets, and small maps none.
    const std::string large = "{\"ports\":{" + ports + "}}", small = "{\"ports\":{}}";
    const std::string entry = R"(time="[^"]+" level=)";
    const std::string refused =
        entry + R"(warning msg="TLS connection failed: dial tcp 127\.0\.0\.1:0: connect: connection refused"\n)";
    const std::string accessLine = R"(\[HTTPD\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \|[^\n]+ 127\.0\.0\.1 \| )"
                                   R"(POST     "/check-certificates"\n)";
    // Offsets into the capture files, so each step checks only the output its own request
    // produced.
    std::size_t errSeen = 0, outSeen = 0;
    for (int round = 0; round < 3; ++round) {
        for (const std::string* body : {&large, &small}) {
            int fd = connectAgent();
            ASSERT_GE(fd, 0);
            sendAll(fd, "POST /check-certificates HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body->size()) +
                            "\r\n\r\n" + *body);
            // SO_LINGER on with a zero timeout makes close send a reset instead of a FIN. The
            // request bytes already sent remain queued at the agent's side.
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(fd);
            // Waits up to 200 × 25 ms = 5 s for new stdout output before reading both files.
            for (int i = 0; i < 200 && agent.out().size() == outSeen; ++i) std::this_thread::sleep_for(25ms);
            std::string out = agent.out().substr(outSeen);
            std::string err = agent.err().substr(errSeen);
            outSeen += out.size();
            errSeen += err.size();
            const std::string length = std::to_string(body->size());
            // The small body's reply fits the buffer, so its write happens after the handler and
            // produces no error block.
            if (body == &small) {
                EXPECT_TRUE(std::regex_match(err, std::regex(entry + "info msg=12\n" + entry + R"(info msg="&\{map\[\]\}"\n)")))
                    << "round " << round << ": " << err;
                // The reply fits the buffer and goes out after the stages have run.
                EXPECT_TRUE(std::regex_match(out, std::regex(accessLine))) << "round " << round << ": " << out;
                continue;
            }
            std::smatch m;
            // The large case: the length entry, the bound map, twenty refused warnings, then a red
            // error block with the failed write and the request's head. Group 1 is the repeated
            // warning and group 2 the write error text.
            const std::regex report(
                entry + "info msg=" + length + "\n" + entry + R"(info msg="&\{map\[)" + record + R"(\]\}"\n)" + "(" +
                refused + "){20}\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
                "(write tcp 127\\.0\\.0\\.1:5000->127\\.0\\.0\\.1:\\d+: write: (broken pipe|connection reset by peer))\n"
                "POST /check-certificates HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n\x1b\\[0m\n");
            ASSERT_TRUE(std::regex_match(err, m, report)) << "round " << round << ": " << err;
            // After the access line, stdout must hold "Error #01: " followed by the same write
            // error captured from stderr.
            EXPECT_EQ(out.substr(out.find('\n') + 1), "Error #01: " + m[2].str() + "\n") << "round " << round;
            EXPECT_TRUE(std::regex_match(out.substr(0, out.find('\n') + 1), std::regex(accessLine))) << out;
        }
    }
}

// Case and spacing matter: each of these values stops the agent with exit status 2, names the
// value on stderr and writes nothing to stdout.
TEST(AgentProcess, ModeVariable) {
    for (const char* value : {"Release", " release", "x"}) {
        Agent agent;
        EXPECT_FALSE(agent.start(value)) << value;
        auto status = agent.wait();
        ASSERT_TRUE(status && WIFEXITED(*status)) << value;
        EXPECT_EQ(WEXITSTATUS(*status), 2);
        EXPECT_NE(agent.err().find(std::string("httpd mode unknown: ") + value), std::string::npos) << agent.err();
        EXPECT_EQ(agent.out(), "");
    }
    // Both accepted modes start with an empty stdout, with no banner.
    for (const char* value : {"release", "test"}) {
        Agent agent;
        ASSERT_TRUE(agent.start(value));
        EXPECT_EQ(agent.out(), "") << value;
    }
}

// A dual-stack IPv6 listener, with IPV6_V6ONLY off, holds port 5000 on every address for both
// families, so the agent's bind must fail.
TEST(AgentProcess, PortInUseExitsWithStatusOne) {
    int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0, on = 1;
    ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(5000);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    for (bool debug : {true, false}) {
        Agent agent;
        // The listener is not awaited, because connecting would reach the holder's socket and be
        // taken for the agent.
        agent.start(debug ? "debug" : "release", {.waitForListener = false});
        auto status = agent.wait();
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 1);
        // Both modes exit with status 1; only debug mode writes the bind error to stderr, after
        // its start-up lines on stdout.
        EXPECT_EQ(agent.err(), debug ? "[HTTPD-debug] [ERROR] listen tcp :5000: bind: address already in use\n" : "");
        if (debug) EXPECT_TRUE(agent.out().ends_with("[HTTPD-debug] Listening and serving HTTP on :5000\n"));
    }
    ::close(holder);
}

TEST(AgentProcess, AcceptBacksOffWhenOutOfFiles) {
#ifdef PAGENT_SANITIZED
    // UBSan's dynamic type check opens a pipe to read memory; out of
    // descriptors it reports a fault that is not there.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    Agent agent;
    // The agent gets only 64 descriptors, and 80 client connections are meant to push accept into
    // running out.
    ASSERT_TRUE(agent.start("release", {.maxFiles = 64}));
    std::vector<int> held;
    // The kernel can complete a connect from its backlog even while the agent's accept fails, so
    // most of these return usable descriptors.
    for (int i = 0; i < 80; ++i) held.push_back(connectAgent());
    std::this_thread::sleep_for(300ms);
    for (int fd : held)
        if (fd >= 0) ::close(fd);
    // 1.5 s after the clients close gives the backed-off accept loop time to retry and succeed.
    std::this_thread::sleep_for(1500ms);
    // Serving goes on once descriptors are free again.
    EXPECT_NE(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("404 page not found"), std::string::npos);
    std::string err = agent.err();
    // The first failure logs a 5 ms retry, and a later one doubles it to 10 ms.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp )"
                                                  R"(\[::\]:5000: accept4: too many open files; retrying in 5ms\n)")))
        << err;
    EXPECT_NE(err.find("retrying in 10ms\n"), std::string::npos) << err;
}

TEST(AgentProcess, Signals) {
    // True only when the process died from exactly that signal, and not by an exit.
    auto killedBy = [](std::optional<int> status, int sig) {
        return status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig;
    };
    const std::vector<int> blocked = {SIGTERM, SIGINT, SIGHUP};
    // Each ends the process at once, by that signal, without a word:
    // termination also when it was ignored at start, and signals blocked in
    // the inherited mask too, since the mask is cleared at start.
    struct Ends {
        // Label shown on failure.
        const char* what;
        // How the agent is started for this case.
        Start how;
        // The signal sent to stop it.
        int sig;
    } ends[] = {
        {"SIGTERM", {}, SIGTERM},
        {"SIGHUP", {}, SIGHUP},
        {"SIGTERM ignored at start", {.ignored = {SIGTERM}}, SIGTERM},
        {"SIGTERM blocked at start", {.blocked = blocked}, SIGTERM},
        {"SIGINT blocked at start", {.blocked = blocked}, SIGINT},
        {"SIGHUP blocked at start", {.blocked = blocked}, SIGHUP},
    };
    // Every case starts a fresh agent, sends its signal and expects death by that signal with
    // nothing on stderr.
    for (const auto& e : ends) {
        Agent agent;
        ASSERT_TRUE(agent.start("release", e.how)) << e.what;
        EXPECT_TRUE(killedBy(agent.stop(e.sig), e.sig)) << e.what;
        EXPECT_EQ(agent.err(), "") << e.what;
    }
    // A hang-up ignored at start stays ignored, blocked or not, and the
    // ignored signals leave it serving; termination still ends it.
    for (const Start& how : {Start{.ignored = {SIGHUP}}, Start{.ignored = {SIGHUP}, .blocked = {SIGTERM, SIGHUP}}}) {
        // SIGHUP and SIGUSR1 are sent while SIGHUP was ignored at start, and in the second case
        // SIGTERM and SIGHUP are also blocked.
        Agent agent;
        ASSERT_TRUE(agent.start("release", how));
        ::kill(agent.pid, SIGHUP);
        ::kill(agent.pid, SIGUSR1);
        // Time for the signals to be delivered before the agent is checked to be still serving.
        std::this_thread::sleep_for(200ms);
        EXPECT_NE(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("404 page not found"), std::string::npos);
        EXPECT_TRUE(killedBy(agent.stop(SIGTERM), SIGTERM));
    }
    {
        Agent agent;
        ASSERT_TRUE(agent.start("release"));
        // SIGQUIT is the exception: the process exits with status 2, and stderr starts with
        // "SIGQUIT: quit".
        auto status = agent.stop(SIGQUIT);
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 2);
        EXPECT_TRUE(agent.err().starts_with("SIGQUIT: quit\n")) << agent.err();
    }
    // A lost reader of standard error ends the process at the next entry,
    // one of standard output at the next access-log line, also when
    // SIGPIPE was ignored at start.
    for (int fd : {1, 2}) {
        // For each stream, both with and without SIGPIPE ignored at start, one routed POST makes
        // the agent write an entry to stderr and an access line to stdout.
        for (bool ignoredAtStart : {false, true}) {
            Agent agent;
            Start how{.closedPipeFd = fd};
            if (ignoredAtStart) how.ignored = {SIGPIPE};
            ASSERT_TRUE(agent.start("release", how));
            exchange("POST /check-certificates HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
            auto status = agent.wait();
            ASSERT_TRUE(status) << fd << ignoredAtStart;
            // The agent must die from SIGPIPE in every combination, even when SIGPIPE was ignored
            // at start.
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE) << fd << ignoredAtStart;
        }
    }
}

}  // namespace

// The probes through the service, against real TLS peers on loopback.
namespace {

// Connection: close in the request, together with exchange's shutdown, makes the agent end the
// connection right after the reply.
std::string post(const std::string& body) {
    return exchange("POST /check-certificates HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body);
}

// The search resumes one byte past each match, so overlapping occurrences are counted too.
std::size_t count(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (auto p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// The agent's open sockets (its reactors' own descriptors come and go with
// its worker threads and are not counted).
std::multiset<std::string> openSockets(pid_t pid) {
    std::multiset<std::string> fds;
    // Lists the agent's open descriptors through /proc and keeps the "socket:[inode]" targets. A
    // link that vanished meanwhile reports an error into ec and yields an empty string, which is
    // skipped.
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.starts_with("socket:")) fds.insert(target);
    }
    return fds;
}

// Space-separated list, used only in failure messages.
std::string listed(const std::multiset<std::string>& s) {
    std::string out;
    for (auto& x : s) out += x + " ";
    return out;
}

}  // namespace

TEST(AgentChecks, ChainsFailuresAndUnrenderableCertificates) {
    Agent agent;
    ASSERT_TRUE(agent.start("release"));
    // The connection start used to detect the listener must be gone before the baseline is taken.
    std::this_thread::sleep_for(200ms);  // let the start-up check's connection close
    // Sockets open while idle; after the probes, the count must be back to this.
    const auto idle = openSockets(agent.pid);
    int chainPort = peers::freePort();
    // openssl s_server with a leaf certificate and a chain file, serving up to 100 connections.
    peers::Server chain({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(chainPort), "-key",
                         peers::path("leaf.key"), "-cert", peers::path("leaf.pem"), "-cert_chain",
                         peers::path("midroot.pem"), "-naccept", "100", "-quiet"},
                        chainPort);
    int edPort = peers::freePort();
    // An Ed25519 peer on TLS 1.3, whose leaf the renderer cannot print.
    peers::Server ed(peers::sServer(edPort, "ed25519", {"-tls1_3"}), edPort);
    // A free port with nothing listening, so connecting to it is refused.
    int refused = peers::freePort();

    // Four probes: the chain, the refused port, the Ed25519 peer, and the chain's port a second
    // time under key d.
    const std::string reply = post(
        R"({"ports":{"a":{"host":"127.0.0.1","port":")" + std::to_string(chainPort) +
        R"("},"b":{"host":"127.0.0.1","port":")" + std::to_string(refused) +
        R"("},"c":{"host":"127.0.0.1","port":")" + std::to_string(edPort) +
        R"("},"d":{"host":"127.0.0.1","port":")" + std::to_string(chainPort) + R"("}}})");
    ASSERT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);

    // The chain arrives leaf first, in order, each certificate rendered.
    const auto a = body.substr(body.find(R"("a":)"), body.find(R"("b":)") - body.find(R"("a":)"));
    // Positions of the three certificates within a's section, which is cut between the "a": and
    // "b": keys.
    const auto leaf = a.find(R"("issuer":"CN=mid","subject":"CN=leaf")");
    const auto mid = a.find(R"("isCA":true,"issuer":"CN=root","subject":"CN=mid")");
    const auto root = a.find(R"("issuer":"CN=root","subject":"CN=root")");
    EXPECT_TRUE(leaf != std::string::npos && mid != std::string::npos && root != std::string::npos) << a;
    EXPECT_LT(leaf, mid);
    EXPECT_LT(mid, root);
    // The raw string holds a backslash and n, the JSON-escaped newline, so each rendered text is
    // counted once per certificate.
    EXPECT_EQ(count(a, R"("certInfo":"Certificate:\n)"), 3u) << a;
    EXPECT_EQ(count(a, R"("notBefore":")"), 3u);

    // A refused endpoint is a connection error under its own key.
    EXPECT_NE(body.find(R"("b":{"host":"127.0.0.1","port":")" + std::to_string(refused) +
                        R"(","status":"ConnectionError","errorMsg":"TLS connection failed: dial tcp 127.0.0.1:)" +
                        std::to_string(refused) + R"(: connect: connection refused","certs":[]})"),
              std::string::npos)
        << body;

    // An Ed25519 leaf is presented but not rendered: only its error text.
    EXPECT_NE(body.find(R"("c":{"host":"127.0.0.1","port":")" + std::to_string(edPort) +
                        R"(","certs":[{"errorMsg":"TLS parsing failed: scrivlet: Unknown public key type",)"
                        R"("notBefore":"0001-01-01T00:00:00Z","notAfter":"0001-01-01T00:00:00Z","isCA":false}]})"),
              std::string::npos)
        << body;

    // The same endpoint twice: two probes. s_server serves one connection at
    // a time and the first stays open until the reply is written, so the
    // second waits out its budget.
    EXPECT_NE(body.find(R"("d":{"host":"127.0.0.1","port":")" + std::to_string(chainPort) +
                        R"(","status":"ConnectionError","errorMsg":"TLS connection failed: )"),
              std::string::npos);

    // Log: warnings for the refused and the waiting probe and for the
    // Ed25519 leaf, three rendered texts, and no probe connection left open.
    std::this_thread::sleep_for(200ms);
    // Three warnings: the refused probe, d's wait that ran out, and the Ed25519 leaf. Here "\\n"
    // matches the escaped newline in each quoted log message.
    const std::string err = agent.err();
    EXPECT_EQ(count(err, "level=warning"), 3u) << err;
    EXPECT_EQ(count(err, "level=warning msg=\"scrivlet: Unknown public key type\""), 1u) << err;
    EXPECT_EQ(count(err, "level=info msg=\"Certificate:\\n"), 3u);
    auto after = openSockets(agent.pid);
    // Equal socket counts show that no probe connection was left open.
    EXPECT_EQ(after.size(), idle.size()) << listed(idle) << "\n" << listed(after);
}

// A negative pathLenConstraint, in the leaf and in the certificate behind it,
// passes the handshake and shows like an absent one.
TEST(AgentChecks, NegativePathLengthsPassTheProbe) {
    // Makes an EC P-256 key and two self-signed CA certificates, one with pathlen -5 and one with
    // pathlen -1.
    const std::string dir = peers::certDir();
    peers::run("cd " + dir +
               " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out neg.key"
               " && openssl req -new -x509 -key neg.key -out neg.pem -days 30 -subj /CN=neg"
               " -addext basicConstraints=critical,CA:TRUE,pathlen:-5"
               " && openssl req -new -x509 -key neg.key -out negmid.pem -days 30 -subj /CN=negmid"
               " -addext basicConstraints=critical,CA:TRUE,pathlen:-1");
    Agent agent;
    ASSERT_TRUE(agent.start("release"));
    int port = peers::freePort();
    // The peer sends the neg certificate followed by negmid as its chain.
    peers::Server server(peers::sServer(port, "neg", {"-cert_chain", peers::path("negmid.pem")}), port);
    const std::string reply = post(R"({"ports":{"a":{"host":"127.0.0.1","port":")" + std::to_string(port) + R"("}}})");
    ASSERT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK") << reply;
    // The pattern is a raw string, so \n matches the escaped newline in the JSON. "CA:TRUE" ending
    // its line means no path length is shown for either certificate.
    EXPECT_EQ(count(reply, R"(X509v3 Basic Constraints: critical\n                CA:TRUE\n)"), 2u) << reply;
    EXPECT_EQ(count(reply, R"("isCA":true,"issuer":"CN=neg","subject":"CN=neg")"), 1u) << reply;
    EXPECT_EQ(count(reply, R"("isCA":true,"issuer":"CN=negmid","subject":"CN=negmid")"), 1u) << reply;
    // Neither certificate carries an error text.
    EXPECT_EQ(count(reply, "errorMsg"), 0u) << reply;
}
