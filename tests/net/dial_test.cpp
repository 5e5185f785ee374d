#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/net/dial.h"
#include "platform/net/testing.h"

namespace platform::net {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Counts the process's open descriptors by listing /proc/self/fd and skipping "." and "..".
int openFds() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n - 1;  // the directory's own descriptor
}

// A TCP listener on a loopback address that never accepts: the kernel
// completes handshakes into its backlog. With `full` the backlog is filled,
// so further connection requests go unanswered.
class Listener {
public:
    // Sets up a listener that never calls accept, for the dial tests.
    Listener(int family, bool full = false, int port = 0) : family_(family) {
        fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        // IPv6-only, so an IPv6 listener can take the same port number as an IPv4 one, as
        // NamesThroughTheNameServer does.
        if (family == AF_INET6) setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_storage ss = loopback(family, port);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&ss), sizeof ss), 0) << strerror(errno);
        // A backlog of 0 with full leaves room for only the few filler connections made below, so
        // later handshakes go unanswered.
        EXPECT_EQ(listen(fd_, full ? 0 : 64), 0);
        socklen_t len = sizeof ss;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        // The port is read back because port 0 asks the kernel to pick a free one.
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
        if (full) {
            for (int i = 0; i < 3; ++i) {
                int c = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                sockaddr_storage to = loopback(family, port_);
                connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
                fillers_.push_back(c);
            }
            // Gives the filler handshakes time to complete and occupy the backlog before any test
            // connects.
            std::this_thread::sleep_for(50ms);
        }
    }
    ~Listener() {
        for (int c : fillers_) close(c);
        close(fd_);
    }
    int port() const { return port_; }
    std::string address() const {
        std::string p = std::to_string(port_);
        return family_ == AF_INET ? "127.0.0.1:" + p : "[::1]:" + p;
    }

    // Builds a loopback socket address for the family; any family other than AF_INET is treated as
    // IPv6.
    static sockaddr_storage loopback(int family, int port) {
        sockaddr_storage ss{};
        if (family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
            sin->sin_family = AF_INET;
            sin->sin_port = htons(static_cast<uint16_t>(port));
            sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(static_cast<uint16_t>(port));
            sin6->sin6_addr = in6addr_loopback;
        }
        return ss;
    }

private:
    int family_;
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
    // The listener closes on return, so nothing listens on the port afterwards.
    Listener l(AF_INET);
    return l.port();
}

// A DNS responder on 127.0.0.1 (UDP) answering A and AAAA queries from a
// table, NXDOMAIN for other names, or nothing at all when silent.
class DnsResponder {
public:
    // Address texts returned for A queries (v4) and AAAA queries (v6).
    struct Records {
        std::vector<std::string> v4, v6;
    };
    explicit DnsResponder(std::map<std::string, Records> zone, bool silent = false)
        : zone_(std::move(zone)), silent_(silent) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss = Listener::loopback(AF_INET, 0);
        bind(fd_, reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in));
        socklen_t len = sizeof ss;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        port_ = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        // The thread runs until the destructor sets stop_; the resolver is then pointed at this
        // server.
        thread_ = std::thread([this] { serve(); });
        testing::setNameServers(server());
    }
    ~DnsResponder() {
        // The resolver is reset first, so no later query reaches a socket that is about to close.
        testing::setNameServers("");
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
    int queries() const { return queries_; }

private:
    // Handles one UDP question per datagram and answers it from zone_.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms poll timeout lets the loop see stop_ soon after the destructor sets it.
            if (poll(&p, 1, 20) <= 0) continue;
            unsigned char q[512];
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            // Anything shorter than the 12-byte DNS header is ignored and not counted. Queries are
            // counted before the silent check, so a silent responder still shows it was asked.
            if (n < 12) continue;
            ++queries_;
            if (silent_) continue;
            // Question: labels, then type and class.
            std::string name;
            size_t at = 12;
            // Question names are length-prefixed labels ending in a zero byte; the labels are
            // joined with dots, and the trailing dot is not added.
            while (at < size_t(n) && q[at] != 0) {
                if (!name.empty()) name += '.';
                name.append(reinterpret_cast<char*>(q + at + 1), q[at]);
                at += q[at] + 1;
            }
            at += 1;
            if (at + 4 > size_t(n)) continue;
            int type = q[at] << 8 | q[at + 1];
            size_t questionEnd = at + 4;

            // The reply starts as a copy of the header and question, so the ID and question match
            // the query.
            std::vector<unsigned char> r(q, q + questionEnd);
            r[2] = 0x80 | (q[2] & 0x01);  // QR, RD copied
            r[3] = 0x80;                  // RA, NOERROR
            // All record counts are cleared; byte 7, the low byte of the answer count, then grows
            // by one per record added.
            r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
            auto it = zone_.find(name);
            if (it == zone_.end()) {
                // A name in the table with no records of the asked type gets an empty NOERROR
                // answer instead.
                r[3] |= 3;  // NXDOMAIN
            } else {
                // DNS type 28 is AAAA; any other type gets the IPv4 list.
                const auto& list = type == 28 ? it->second.v6 : it->second.v4;
                for (const auto& text : list) {
                    unsigned char data[16];
                    int family = type == 28 ? AF_INET6 : AF_INET;
                    inet_pton(family, text.c_str(), data);
                    size_t len = family == AF_INET6 ? 16 : 4;
                    unsigned char rr[] = {0xc0, 0x0c, 0, static_cast<unsigned char>(type), 0, 1, 0, 0, 0, 60,
                                          0, static_cast<unsigned char>(len)};
                    r.insert(r.end(), rr, rr + sizeof rr);
                    r.insert(r.end(), data, data + len);
                    ++r[7];
                }
            }
            sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
        }
    }

    std::map<std::string, Records> zone_;
    bool silent_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

// Lays `content` over /etc/nsswitch.conf by a bind mount inside a mount
// namespace of this process's own, so the machine's file stays untouched.
class NsswitchOverride {
public:
    // Does nothing, and active() stays false, unless the namespace could be made private and the
    // file written in full.
    explicit NsswitchOverride(const std::string& content) {
        // Private propagation first: without it the bind mount could reach
        // the parent namespace.
        static const bool isolated =
            unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (!isolated) return;
        char path[] = "/tmp/pagent-nsswitch-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) return;
        path_ = path;
        bool written = write(fd, content.data(), content.size()) == ssize_t(content.size());
        close(fd);
        mounted_ = written && mount(path, "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
    }
    ~NsswitchOverride() {
        // Unmounting restores the real file for this namespace; the temporary copy is then
        // removed.
        if (mounted_) umount2("/etc/nsswitch.conf", 0);
        if (!path_.empty()) unlink(path_.c_str());
    }
    bool active() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};

// What one runDial call produced.
struct Dialled {
    std::unique_ptr<asio::io_context> io;  // outlives the socket
    Result<tcp::socket> result;
    Clock::duration elapsed;
    // Taken inside the coroutine, so descriptors kept open by the io_context itself cancel out.
    int fdsAtStart = 0, fdsAtEnd = 0;  // around dial, while the io_context runs
};

// Runs dial on a two-thread io_context, as the service does; `cancelAfter`
// races it against a timer, as the probe does.
Dialled runDial(std::string address, std::optional<Clock::duration> cancelAfter = std::nullopt) {
    auto owner = std::make_unique<asio::io_context>();
    asio::io_context& io = *owner;
    // Set before the coroutine ends; runDial dereferences it after io.run() returns.
    std::optional<Result<tcp::socket>> out;
    int fdsAtStart = 0, fdsAtEnd = 0;
    auto start = Clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);  // brings up the reactor's descriptors
            fdsAtStart = openFds();
            if (!cancelAfter) {
                out.emplace(co_await dial(address));
            } else {
                timer.expires_after(*cancelAfter);
                // The awaitable || operator finishes with whichever side completes first and
                // cancels the other; index 0 means dial won.
                auto r = co_await (dial(address) || timer.async_wait(asio::use_awaitable));
                if (r.index() == 0) out.emplace(std::move(std::get<0>(r)));
                else out.emplace(fail("cancelled by the test"));
            }
            fdsAtEnd = openFds();
        },
        asio::detached);
    // Both threads run the context, so dial's handlers can run concurrently, as in the service.
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    auto elapsed = Clock::now() - start;
    // The io_context is handed back with the socket, because the socket must not outlive it.
    return {std::move(owner), std::move(*out), elapsed, fdsAtStart, fdsAtEnd};
}

// Formats the connected peer as host:port, with IPv6 hosts in brackets, to compare with
// Listener::address().
std::string peerText(tcp::socket& s) {
    auto ep = s.remote_endpoint();
    std::string host = ep.address().to_string();
    return (ep.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

// Malformed addresses and ports fail before any lookup or connect. Numeric ports out of range
// report the port alone, while unknown names report "tcp/" and the name.
TEST(Dial, AddressAndPortErrors) {
    struct Case {
        std::string address, text;
    } cases[] = {
        {"::1:443", "dial tcp: address ::1:443: too many colons in address"},
        {"host:1:2", "dial tcp: address host:1:2: too many colons in address"},
        {"[::1]:1:2", "dial tcp: address [::1]:1:2: too many colons in address"},
        {"[::1:443", "dial tcp: address [::1:443: missing ']' in address"},
        {"a[b:443", "dial tcp: address a[b:443: unexpected '[' in address"},
        {"a]b:443", "dial tcp: address a]b:443: unexpected ']' in address"},
        {"[a]:4]3", "dial tcp: address [a]:4]3: unexpected ']' in address"},
        {"[::1]x:443", "dial tcp: address [::1]x:443: missing port in address"},
        {"127.0.0.1:65536", "dial tcp: address 65536: invalid port"},
        {"127.0.0.1:99999999999999999999", "dial tcp: address 99999999999999999999: invalid port"},
        {"127.0.0.1:-1", "dial tcp: address -1: invalid port"},
        {"127.0.0.1:no-such-service", "dial tcp: address tcp/no-such-service: unknown port"},
        {"127.0.0.1:+", "dial tcp: address tcp/+: unknown port"},
        {"127.0.0.1: 443", "dial tcp: address tcp/ 443: unknown port"},
    };
    for (const auto& c : cases) {
        auto d1 = runDial(c.address);
        ASSERT_FALSE(d1.result) << c.address;
        EXPECT_EQ(d1.result.error().message, c.text);
    }
}

TEST(Dial, ConnectsToLiteralsAndLocalNamesWithKeepAlive) {
    Listener v4(AF_INET), v6(AF_INET6);
    // Names from /etc/hosts must not reach a name server.
    DnsResponder dns({});
    std::string port = std::to_string(v4.port());
    struct Case {
        std::string address, peer;
    } cases[] = {
        {v4.address(), v4.address()},
        {v6.address(), v6.address()},
        {"[::ffff:127.0.0.1]:" + port, v4.address()},
        {"localhost:" + port, v4.address()},
        {"localhost.:" + port, v4.address()},
        {"vm:" + port, v4.address()},
        {":" + port, v4.address()},  // the local system
    };
    for (auto& c : cases) {
        auto d2 = runDial(c.address);
        ASSERT_TRUE(d2.result) << c.address << ": " << d2.result.error().message;
        tcp::socket& s = *d2.result;
        EXPECT_EQ(peerText(s), c.peer) << c.address;
        int on = 0, idle = 0, interval = 0;
        socklen_t len = sizeof(int);
        getsockopt(s.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
        getsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
        getsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
        // Every dialled socket must have keep-alive on, with a 15 s idle time and a 15 s interval.
        EXPECT_TRUE(on && idle == 15 && interval == 15) << c.address << " " << on << " " << idle << " " << interval;
    }
    EXPECT_EQ(dns.queries(), 0);
}

TEST(Dial, RefusedAndUnansweredConnections) {
    std::string refused = "127.0.0.1:" + std::to_string(closedPort());
    auto d3 = runDial(refused);
    ASSERT_FALSE(d3.result);
    EXPECT_EQ(d3.result.error().message, "dial tcp " + refused + ": connect: connection refused");

    // The connect gets no answer, so dial gives up with an i/o timeout after about 500 ms, checked
    // as 490 to 800 ms.
    Listener full(AF_INET, true);
    auto d4 = runDial(full.address());
    ASSERT_FALSE(d4.result);
    EXPECT_EQ(d4.result.error().message, "dial tcp " + full.address() + ": i/o timeout");
    EXPECT_GE(d4.elapsed, 490ms);
    EXPECT_LT(d4.elapsed, 800ms);
}

TEST(Dial, NamesThroughTheNameServer) {
    Listener v4(AF_INET);
    int port = v4.port();
    // A full IPv6 listener on the same port makes the ::1 attempt hang, as the comment at d6
    // relies on.
    Listener v6Hanging(AF_INET6, true, port);
    Listener v4Other(AF_INET);
    DnsResponder dns({
        {"v4.test", {{"127.0.0.1"}, {}}},
        {"both.test", {{"127.0.0.1"}, {"::1"}}},
    });

    auto d5 = runDial("v4.test:" + std::to_string(port));
    ASSERT_TRUE(d5.result) << d5.result.error().message;
    EXPECT_EQ(peerText(*d5.result), v4.address());

    // ::1 sorts first (RFC 6724 precedence) and never answers, so IPv4
    // starts 300 ms later and wins.
    auto d6 = runDial("both.test:" + std::to_string(port));
    ASSERT_TRUE(d6.result) << d6.result.error().message;
    EXPECT_EQ(peerText(*d6.result), v4.address());
    EXPECT_GE(d6.elapsed, 290ms);
    EXPECT_LT(d6.elapsed, 490ms);

    // ::1 refuses at once, so IPv4 starts without waiting.
    auto d7 = runDial("both.test:" + std::to_string(v4Other.port()));
    ASSERT_TRUE(d7.result) << d7.result.error().message;
    EXPECT_EQ(peerText(*d7.result), v4Other.address());
    EXPECT_LT(d7.elapsed, 250ms);

    // Both refuse: the first family's error.
    int closed = closedPort();
    auto d8 = runDial("both.test:" + std::to_string(closed));
    ASSERT_FALSE(d8.result);
    EXPECT_EQ(d8.result.error().message, "dial tcp [::1]:" + std::to_string(closed) + ": connect: connection refused");

    int queries = dns.queries();
    // A name with an embedded NUL fails before any query, and the query count must not change.
    auto nul = runDial(std::string("v4.test\0x:", 10) + std::to_string(port));
    ASSERT_FALSE(nul.result);
    EXPECT_EQ(nul.result.error().message, std::string("dial tcp: lookup v4.test\0x: no such host", 40));
    EXPECT_EQ(dns.queries(), queries);
    // Names longer than DNS allows fail before any query is sent.
    for (std::size_t length : {256u, 1u << 20}) {
        const std::string name(length, 'a');
        auto longName = runDial(name + ":443");
        ASSERT_FALSE(longName.result);
        EXPECT_EQ(longName.result.error().message, "dial tcp: lookup " + name + ": no such host");
        EXPECT_EQ(dns.queries(), queries);
    }

    for (std::string name : {"missing.test", "missing.test."}) {
        auto d9 = runDial(name + ":443");
        ASSERT_FALSE(d9.result);
        // The error names the server asked, and a trailing dot in the name is kept in the message.
        EXPECT_EQ(d9.result.error().message, "dial tcp: lookup " + name + " on " + dns.server() + ": no such host");
    }
}

TEST(Dial, HostsLineOfTheNameServiceSwitch) {
    Listener v4(AF_INET);
    std::string port = std::to_string(v4.port());
    {
        NsswitchOverride nss("hosts: files\n");
        // A skip here ends the test before the second block runs.
        if (!nss.active()) GTEST_SKIP() << "needs a private mount namespace (root)";
        DnsResponder dns({{"missing.test", {{"127.0.0.1"}, {}}}});
        auto d = runDial("vm:" + port);
        ASSERT_TRUE(d.result) << d.result.error().message;
        EXPECT_EQ(peerText(*d.result), v4.address());
        // No name server took part, so none is named.
        auto missing = runDial("missing.test:" + port);
        ASSERT_FALSE(missing.result);
        EXPECT_EQ(missing.result.error().message, "dial tcp: lookup missing.test: no such host");
        EXPECT_EQ(dns.queries(), 0);
    }
    {
        NsswitchOverride nss("hosts: dns\n");
        ASSERT_TRUE(nss.active());
        DnsResponder dns({});
        auto d = runDial("vm:" + port);
        ASSERT_FALSE(d.result);
        // With dns only, vm no longer resolves locally and the error names the responder.
        EXPECT_EQ(d.result.error().message, "dial tcp: lookup vm on " + dns.server() + ": no such host");
    }
}

TEST(Dial, LookupWithoutAnswerTimesOut) {
    // A silent responder counts queries but never answers, so the lookup times out after about 500
    // ms.
    DnsResponder dns({}, /*silent=*/true);
    auto d10 = runDial("quiet.test:443");
    ASSERT_FALSE(d10.result);
    EXPECT_EQ(d10.result.error().message, "dial tcp: i/o timeout");
    EXPECT_GE(d10.elapsed, 490ms);
    EXPECT_LT(d10.elapsed, 800ms);
    EXPECT_GE(dns.queries(), 1);
}

TEST(Dial, CancellationStopsPromptlyAndClosesEverything) {
    DnsResponder dns({{"both.test", {{"127.0.0.1"}, {"::1"}}}});
    Listener full4(AF_INET, true);
    Listener full6(AF_INET6, true, full4.port());
    // A first dial sets up one-time state, so its descriptors are not counted against the cases.
    runDial(full4.address());  // settle one-time state (services table, c-ares init)
    int before = openFds();

    struct Case {
        std::string what, address;
        Clock::duration cancelAfter;
    } cases[] = {
        {"mid connect", full4.address(), 100ms},
        {"mid connect, both families", "both.test:" + std::to_string(full4.port()), 350ms},
    };
    for (const auto& c : cases) {
        {
            auto d = runDial(c.address, c.cancelAfter);
            ASSERT_FALSE(d.result) << c.what;
            EXPECT_EQ(d.result.error().message, "cancelled by the test") << c.what;
            // Cancellation must take effect within 60 ms of the timer firing.
            EXPECT_LT(d.elapsed, c.cancelAfter + 60ms) << c.what;
            EXPECT_EQ(d.fdsAtEnd, d.fdsAtStart) << c.what;
        }
        EXPECT_EQ(openFds(), before) << c.what;
    }
}

TEST(Dial, CancellationMidLookupClosesItsSockets) {
    DnsResponder dns({}, /*silent=*/true);
    // A first dial, refused at once, sets up one-time state before the baseline count.
    runDial("127.0.0.1:" + std::to_string(closedPort()));
    int before = openFds();
    {
        // Cancelled while the lookup waits for an answer that never comes; the lookup's sockets
        // must be closed as well.
        auto d = runDial("quiet.test:443", 100ms);
        ASSERT_FALSE(d.result);
        EXPECT_EQ(d.result.error().message, "cancelled by the test");
        EXPECT_LT(d.elapsed, 160ms);
        EXPECT_EQ(d.fdsAtEnd, d.fdsAtStart);
    }
    EXPECT_GE(dns.queries(), 1);
    EXPECT_EQ(openFds(), before);
}

}  // namespace
}  // namespace platform::net
