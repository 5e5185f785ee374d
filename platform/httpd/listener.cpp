// The listening socket, the accept loop that deals connections out to the
// event loops, and serving as a whole.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/clock/clock.h"
#include "platform/httpd/connection.h"
#include "platform/httpd/httpd.h"
#include "platform/httpd/loop.h"
#include "platform/logx/logx.h"

namespace httpd {

namespace {

int listenBacklog() {
    std::ifstream f("/proc/sys/net/core/somaxconn");
    long n = 0;
    if (!(f >> n) || n <= 0) return 128;
    return static_cast<int>(std::min<long>(n, 65535));
}

void writeAcceptError(const std::string& text) {
    std::string line = platform::clock::formatLogTime(platform::clock::now()) + " " + text + "\n";
    writeAll(2, line);
}

bool passingAcceptError(int err) {
    switch (err) {
    case EINTR: case ECONNRESET: case ECONNABORTED: case EMFILE: case ENFILE: case EAGAIN: case ETIMEDOUT:
        return true;
    default:
        return false;
    }
}

// Connections are dealt out to the loops in turn.
platform::Error acceptLoop(int listener, const std::string& listenText, std::vector<std::unique_ptr<detail::Worker>>& workers) {
    std::chrono::milliseconds delay{0};
    std::size_t next = 0;
    for (;;) {
        detail::PeerAddress peer;
        peer.len = sizeof peer.addr;
        int fd = ::accept4(listener, &peer.addr.sa, &peer.len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (passingAcceptError(err)) {
                delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
                writeAcceptError(fmt::format("http: Accept error: accept tcp {}: accept4: {}; retrying in {}", listenText,
                                             detail::errnoText(err), platform::logx::durationText(delay)));
                std::this_thread::sleep_for(delay);
                continue;
            }
            return platform::Error{fmt::format("accept tcp {}: accept4: {}", listenText, detail::errnoText(err))};
        }
        delay = std::chrono::milliseconds(0);
        workers[next++ % workers.size()]->adopt(fd, peer);
    }
}

// The port of ":5000"-style addresses.
platform::Result<unsigned short> portOf(std::string_view addr) {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return platform::fail(fmt::format("listen tcp {}: address {}: missing port in address", addr, addr));
    unsigned port = 0;
    for (char ch : addr.substr(colon + 1)) {
        if (ch < '0' || ch > '9' || port > 65535) return platform::fail(fmt::format("listen tcp {}: unknown port", addr));
        port = port * 10 + static_cast<unsigned>(ch - '0');
    }
    if (port > 65535) return platform::fail(fmt::format("listen tcp {}: invalid port", addr));
    return static_cast<unsigned short>(port);
}

// One dual-stack socket where IPv4-mapped addresses work, else IPv4.
platform::Result<int> openListener(unsigned short port, std::string_view addr, std::string& listenText) {
    int fd = -1;
    auto failWith = [&](std::string_view call) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        return platform::fail(fmt::format("listen tcp {}: {}: {}", addr, call, detail::errnoText(err)));
    };
    bool v6 = false;
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int off = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) v6 = true;
        else {
            ::close(fd);
            fd = -1;
        }
    }
    if (!v6) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return failWith("socket");
    }
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failWith("setsockopt");
    int rc;
    if (v6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_any;
        sa.sin6_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        sa.sin_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) return failWith("bind");
    if (::listen(fd, listenBacklog()) != 0) return failWith("listen");
    listenText = v6 ? fmt::format("[::]:{}", port) : fmt::format("0.0.0.0:{}", port);
    return fd;
}

}  // namespace

platform::Error run(const Router& router, std::string_view addr) {
    debugPrint(fmt::format("Listening and serving HTTP on {}\n", addr));
    auto result = [&]() -> platform::Error {
        auto port = portOf(addr);
        if (!port) return port.error();
        std::string listenText;
        auto listener = openListener(*port, addr, listenText);
        if (!listener) return listener.error();
        unsigned n = std::max(1u, std::thread::hardware_concurrency());
        std::vector<std::unique_ptr<detail::Worker>> workers;
        for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<detail::Worker>(serveConnection, router));
        for (auto& w : workers) w->start();
        platform::Error err = acceptLoop(*listener, listenText, workers);
        // Open connections are dropped with their loops.
        for (auto& w : workers) w->stop();
        ::close(*listener);
        return err;
    }();
    if (mode() == DebugMode) writeAll(2, fmt::format("[HTTPD-debug] [ERROR] {}\n", result.message));
    return result;
}

}  // namespace httpd
