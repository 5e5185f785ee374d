// The recovery stage and the access log around failing handlers, served
// in this process on port 5000 with the standard streams in files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/httpd/httpd.h"

namespace {

using namespace std::chrono_literals;

// Retries up to 200 times, 20 ms apart, for about 4 s in all, because the server thread may not be
// listening yet; gives -1 if it never connects.
int connectServer() {
    for (int i = 0; i < 200; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5000);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

// Stops at the limit, after a 3 s silence, or at end of stream or error. A limit of 1 returns
// after the first recv, which may hold more bytes than that.
std::string readAll(int fd, std::size_t limit = SIZE_MAX) {
    std::string out;
    char buf[65536];
    while (out.size() < limit) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Named with the process id so that runs in parallel write to different files; PAGENT_BINARY_DIR
// has to come from the build.
const std::string outPath = std::string(PAGENT_BINARY_DIR) + "/recovery_test." + std::to_string(::getpid()) + ".out";
const std::string errPath = std::string(PAGENT_BINARY_DIR) + "/recovery_test." + std::to_string(::getpid()) + ".err";

// Starts serving once per process, standard output and error sent to files.
void serve(httpd::Mode mode) {
    // The mode is set on each call, so each test picks the report style it checks.
    httpd::setMode(mode);
    // Built once by the immediately called lambda, and kept static so that it outlives the
    // detached server thread.
    static httpd::Router router = [] {
        httpd::Router r = httpd::Router::withDefaultStages();
        // The co_return makes this lambda a coroutine even though it never awaits; it throws
        // before any byte is written.
        r.post("/panic", "panic", [](httpd::Context&) -> httpd::Task<void> {
            throw httpd::HandlerFailure("handler gave up");
            co_return;
        });
        // Writes 7 body bytes with status 200 and then throws, so the failure arrives after the
        // header is committed.
        r.post("/late", "late", [](httpd::Context& c) -> httpd::Task<void> {
            c.setStatus(200);
            co_await c.write("partial");
            throw httpd::HandlerFailure("after the header");
        });
        // A 64 MiB body, so the reply is still being written when the client resets the
        // connection.
        r.post("/big", "big", [](httpd::Context& c) -> httpd::Task<void> {
            co_await c.write(std::string(64 << 20, 'x'));
        });
        // A short piece held back, then pieces long enough to be sent from
        // where they lie.
        r.post("/pieces", "pieces", [](httpd::Context& c) -> httpd::Task<void> {
            // The 3 bytes are held back and go out with the next piece, as one chunk of 0x186a3 =
            // 100003 bytes; the 70000-byte piece is chunk 0x11170.
            co_await c.write("abc");
            co_await c.write(std::string(100000, 'x'));
            co_await c.write(std::string(70000, 'y'));
        });
        return r;
    }();
    // Flushed first so that text still buffered goes to the old standard output, not the file.
    std::fflush(stdout);
    // Truncated on each call, so a test's slurp sees only output written since that test began.
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Detached because run does not return.
    std::thread([] { httpd::run(router, ":5000"); }).detach();
}

// The Authorization and Cookie headers are there so reports can be checked for masking; extra
// lines go in before Content-Length.
std::string request(const std::string& path, const std::string& extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: secret\r\nCookie: c=1\r\n" + extra +
           "Content-Length: 0\r\n\r\n";
}

// Closing the write side ends the request. The 100 ms wait lets the server write its logs before
// the test reads the files, and the Date value is replaced so replies compare exactly.
std::string exchange(const std::string& req) {
    int fd = connectServer();
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply = readAll(fd);
    ::close(fd);
    std::this_thread::sleep_for(100ms);
    return std::regex_replace(reply, std::regex("Date: [^\r]+\r\n"), "Date: D\r\n");
}

// Error-log time, and the access-log form with " - " between date and time.
const std::string logTime = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)";
const std::string accessTime = R"(\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d)";

// Expects an empty 500, then a red report on standard error. The report holds the request dump
// with Authorization and Cookie values masked as '*', the message, and a stack frame that points
// at the throw in this file.
TEST(Recovery, DebugReportWithMaskedDumpAndStack) {
    serve(httpd::DebugMode);
    EXPECT_EQ(exchange(request("/panic")), "HTTP/1.1 500 Internal Server Error\r\nDate: D\r\nContent-Length: 0\r\n\r\n");
    std::string err = slurp(errPath);
    std::regex report("\n\n\x1b\\[31m" + logTime + " \\[Recovery\\] " + accessTime +
                      " panic recovered:\nPOST /panic HTTP/1.1\r\nHost: x\r\nAuthorization: \\*\r\n"
                      "Content-Length: 0\r\nCookie: \\*\r\n\r\n\nhandler gave up\n"
                      "[^\n]+recovery_test.cpp:\\d+ \\(0x[0-9a-f]+\\)\n\t[^\n]*: throw httpd::HandlerFailure\\(\"handler gave up\"\\);\n"
                      "[\\s\\S]*\x1b\\[0m\n");
    EXPECT_TRUE(std::regex_match(err, report)) << err;
    // The real Authorization value must not reach standard error at all.
    EXPECT_EQ(err.find("secret"), std::string::npos);
    EXPECT_NE(slurp(outPath).find("| 500 |"), std::string::npos);
}

TEST(Recovery, FailureAfterTheHeaderKeepsTheReply) {
    serve(httpd::DebugMode);
    // Body bytes handed over commit the status; the client gets it unchanged.
    EXPECT_EQ(exchange(request("/late")),
              "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 7\r\nContent-Type: text/plain; charset=utf-8\r\n\r\npartial");
    // A warning about the status override, then an access-log line that records 500 even though
    // the client got 200.
    std::string out = slurp(outPath);
    std::regex lines("[\\s\\S]*\\[HTTPD-debug\\] \\[WARNING\\] Headers were already written. Wanted to override status code "
                     "200 with 500\n\\[HTTPD\\] " +
                     accessTime + " \\| 500 \\|[^\n]+\"/late\"\n");
    EXPECT_TRUE(std::regex_match(out, lines)) << out;
}

TEST(Recovery, LongBodyPiecesAreFramedWhole) {
    serve(httpd::TestMode);
    EXPECT_EQ(exchange(request("/pieces")),
              "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
              "186a3\r\nabc" + std::string(100000, 'x') + "\r\n11170\r\n" + std::string(70000, 'y') + "\r\n0\r\n\r\n");
}

// In release mode the report keeps only the message, with no request dump.
TEST(Recovery, ReleaseReportHasNoDump) {
    serve(httpd::ReleaseMode);
    exchange(request("/panic"));
    std::string err = slurp(errPath);
    EXPECT_TRUE(std::regex_search(err, std::regex("\\[Recovery\\] " + accessTime + " panic recovered:\nhandler gave up\n")))
        << err;
    EXPECT_EQ(err.find("POST /panic"), std::string::npos);
}

TEST(Recovery, ClientGoneMidReplyIsABrokenConnection) {
    serve(httpd::TestMode);
    int fd = connectServer();
    std::string req = request("/big");
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // Waits only for the first bytes, so the reply is cut off while the server is still writing.
    std::string first = readAll(fd, 1);
    EXPECT_EQ(first.substr(0, 15), "HTTP/1.1 200 OK");
    // A zero linger time makes close send a reset.
    linger hard{1, 0};  // reset, not an orderly close
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    std::string err;
    // Polls for up to 5 s until the report's closing colour code appears.
    for (int i = 0; i < 100 && err.find("\x1b[0m") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        err = slurp(errPath);
    }
    // Whether the write fails as a broken pipe or as a reset depends on timing. Group 1 keeps the
    // error text for the access-log check below.
    std::regex report("\n\n\x1b\\[31m" + logTime +
                      " (write tcp 127\\.0\\.0\\.1:5000->127\\.0\\.0\\.1:\\d+: write: (broken pipe|connection reset by peer))\n"
                      "POST /big HTTP/1.1\r\nHost: x\r\nAuthorization: \\*\r\nContent-Length: 0\r\nCookie: \\*\r\n\r\n"
                      "\x1b\\[0m\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(err, m, report)) << err;
    std::string out;
    // Polls for up to 1 s until the error line appears on standard output.
    for (int i = 0; i < 20 && out.find("Error #01") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        out = slurp(outPath);
    }
    // The access log shows 200 because the header went out, followed by the same error text with
    // its dots escaped for the regex.
    EXPECT_TRUE(std::regex_match(out, std::regex("\\[HTTPD\\] " + accessTime + " \\| 200 \\|[^\n]+\"/big\"\nError #01: " +
                                                 std::regex_replace(m[1].str(), std::regex("[.]"), "\\.") + "\n")))
        << out;
}

// The server thread never returns: end the process without unwinding it.
class Exit : public ::testing::Environment {
    // Removes the output files only when every test passed, so failures leave them to inspect.
    void TearDown() override {
        if (::testing::UnitTest::GetInstance()->Passed()) {
            std::remove(outPath.c_str());
            std::remove(errPath.c_str());
        }
    }
};
// Registered during static initialisation; googletest takes ownership of the environment.
const auto* env = ::testing::AddGlobalTestEnvironment(new Exit);

}  // namespace
