// The probe against openssl s_server through a proxy that re-cuts the
// record boundaries of the server's plaintext handshake records. The
// handshake bytes, and so the transcript, stay exactly as the server sent
// them; records after the server's first change_cipher_spec pass unchanged.
//
// Expected outcomes, framing x version (all connect):
//   TLS 1.0 and 1.2: the flight is ServerHello, Certificate,
//     ServerKeyExchange, ServerHelloDone (with a stapled OCSP response, a
//     CertificateStatus after Certificate); every framing is allowed below 1.3.
//   TLS 1.3: the only plaintext handshake message is the ServerHello (the rest
//     is encrypted and passes as sent), so "one record" and "hello alone" frame
//     it as "own records" do; "cut in two" and "one byte" split it, which is
//     allowed because its last byte still ends a record. The refusal of a
//     record that goes on past ServerHello is shown in the engine's own tests.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>

#include "agent_side/probe.h"
#include "tests/support/framing.h"
#include "tests/tls/peers.h"

namespace {

namespace asio = boost::asio;
using build::Buf;
using build::Framing;

bool sendAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// One client connection, relayed to 127.0.0.1:upstream for at most 5 s.
class Reframer {
public:
    Reframer(int upstream, Framing framing) : upstream_(upstream), framing_(framing) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 1);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Reframer() {
        thread_.join();
        close(listen_);
    }
    std::string port() const { return std::to_string(port_); }
    // How many handshake messages were re-cut.
    std::size_t messages() const { return messages_; }

private:
    void run() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        auto left = [&] {
            using std::chrono::milliseconds;
            auto ms = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            return static_cast<int>(std::max<long>(0, ms.count()));
        };
        pollfd lp{listen_, POLLIN, 0};
        if (poll(&lp, 1, left()) != 1) return;
        int client = accept(listen_, nullptr, nullptr);
        int server = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(upstream_));
        if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) relay(client, server, left);
        close(server);
        close(client);
    }

    template <class Left>
    void relay(int client, int server, Left left) {
        Buf fromServer, handshake;
        std::vector<Buf> pending;
        bool plaintext = true;
        unsigned version = 0x0303;
        auto flush = [&] {
            if (pending.empty()) return true;
            Buf out = build::frame(pending, framing_, version);
            messages_ += pending.size();
            pending.clear();
            return sendAll(client, out.data(), out.size());
        };
        std::uint8_t buf[16384];
        for (;;) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(fds, 2, left()) <= 0) return;
            if (fds[0].revents) {
                ssize_t n = read(client, buf, sizeof buf);
                if (n <= 0 || !sendAll(server, buf, static_cast<std::size_t>(n))) return;
            }
            if (!fds[1].revents) continue;
            ssize_t n = read(server, buf, sizeof buf);
            if (n <= 0) {
                flush();
                return;
            }
            if (!plaintext) {
                if (!sendAll(client, buf, static_cast<std::size_t>(n))) return;
                continue;
            }
            fromServer.insert(fromServer.end(), buf, buf + n);
            std::size_t at = 0;
            while (plaintext && fromServer.size() - at >= 5) {
                std::size_t len = static_cast<std::size_t>(fromServer[at + 3] << 8 | fromServer[at + 4]);
                if (fromServer.size() - at < 5 + len) break;
                const std::uint8_t type = fromServer[at];
                if (type == 22) {
                    version = static_cast<unsigned>(fromServer[at + 1] << 8 | fromServer[at + 2]);
                    handshake.insert(handshake.end(), fromServer.begin() + at + 5, fromServer.begin() + at + 5 + len);
                    bool flightEnds = false;
                    while (handshake.size() >= 4) {
                        std::size_t m = 4 + (handshake[1] << 16 | handshake[2] << 8 | handshake[3]);
                        if (handshake.size() < m) break;
                        flightEnds |= handshake[0] == 14;  // ServerHelloDone
                        pending.emplace_back(handshake.begin(), handshake.begin() + m);
                        handshake.erase(handshake.begin(), handshake.begin() + m);
                    }
                    if (flightEnds && !flush()) return;
                } else {
                    // change_cipher_spec (or an alert) ends the plaintext flight.
                    if (!flush() || !sendAll(client, &fromServer[at], 5 + len)) return;
                    plaintext = type != 20;
                }
                at += 5 + len;
            }
            fromServer.erase(fromServer.begin(), fromServer.begin() + at);
            if (!plaintext && !sendAll(client, fromServer.data(), fromServer.size())) return;
            if (!plaintext) fromServer.clear();
        }
    }

    int upstream_;
    Framing framing_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<std::size_t> messages_{0};
    std::thread thread_;
};

struct Probed {
    std::string error;
    std::uint16_t version = 0;
    std::vector<Buf> chain;
};

Probed probe(const std::string& port) {
    asio::io_context io;
    Probed out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await pagent::probeEndpoint("127.0.0.1", port, platform::tls::Config{});
            if (!r) {
                out.error = r.error().message;
                co_return;
            }
            out.version = r->version();
            for (auto& c : r->chain()) out.chain.emplace_back(c.raw.begin(), c.raw.end());
            co_await r->close();
        },
        asio::detached);
    io.run();
    return out;
}

// An OCSP response for the self-signed RSA leaf, signed with its own key.
std::string ocspResponse() {
    peers::run("cd " + peers::certDir() +
               " && serial=$(openssl x509 -in rsa.pem -noout -serial | cut -d= -f2)"
               " && printf 'V\\t301231000000Z\\t\\t%s\\tunknown\\t/CN=rsa\\n' \"$serial\" > ocsp.idx"
               " && openssl ocsp -index ocsp.idx -rsigner rsa.pem -rkey rsa.key -CA rsa.pem -issuer rsa.pem"
               " -cert rsa.pem -respout ocsp.der -ndays 1");
    return peers::path("ocsp.der");
}

TEST(Framing, ServerFlightReframedByAProxy) {
    struct Version {
        const char* name;
        std::vector<std::string> args;
        std::uint16_t version;
        std::size_t messages;  // plaintext handshake messages the proxy re-cuts
    };
    const std::vector<Version> versions = {
        {"TLS 1.0", {"-tls1", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"}, 0x0301, 4},
        {"TLS 1.2", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, 0x0303, 4},
        // CertificateStatus between Certificate and ServerKeyExchange.
        {"TLS 1.2 stapled", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-status_file", ocspResponse()},
         0x0303, 5},
        {"TLS 1.3", {"-tls1_3"}, 0x0304, 1},
    };
    const Buf leaf = peers::readFile(peers::path("rsa.der"));
    for (const auto& v : versions) {
        int port = peers::freePort();
        peers::Server server(peers::sServer(port, "rsa", v.args), port);
        for (Framing f : build::kFramings) {
            Reframer proxy(port, f);
            Probed p = probe(proxy.port());
            EXPECT_EQ(p.error, "") << v.name << ", " << build::framingName(f);
            EXPECT_EQ(p.version, v.version) << v.name << ", " << build::framingName(f);
            EXPECT_EQ(p.chain, std::vector<Buf>{leaf}) << v.name << ", " << build::framingName(f);
            EXPECT_EQ(proxy.messages(), v.messages) << v.name << ", " << build::framingName(f);
        }
    }
}

}  // namespace
