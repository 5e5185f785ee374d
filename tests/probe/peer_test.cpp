// The client against real servers (openssl s_server, gnutls-serv) and small
// raw-socket servers, through probeEndpoint on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include "tests/probe/probe_run.h"
#include "tests/support/build.h"
#include "tests/tls/peers.h"

namespace {

using probetest::Outcome;
using probetest::probe;

namespace asio = boost::asio;
using asio::ip::tcp;

// One openssl s_server run: key names the certificate and key pair that s_server serves and whose
// DER file the chain is checked against, args are appended to the s_server command line, and a
// suite of 0 means the negotiated suite is not checked.
struct PeerCase {
    const char* name;
    const char* key;
    std::vector<std::string> args;
    std::uint16_t version, suite;
};

TEST(Peers, OpensslServer) {
    // @SECLEVEL=0 lowers OpenSSL's security level so that s_server still negotiates TLS 1.1 and
    // 1.0 for the rows that append this list.
    std::vector<std::string> low = {"-cipher", "DEFAULT:@SECLEVEL=0"};
    // Takes a by value and returns it with b appended, so low itself is never changed by the rows
    // that use it.
    auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<PeerCase> cases = {
        {"1.3 rsa", "rsa", {"-tls1_3"}, 0x0304, 0},
        {"1.3 ecdsa chacha", "ecdsa", {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, 0x0304, 0x1303},
        {"1.3 ed25519 aes256", "ed25519", {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, 0x0304, 0x1302},
        {"1.3 hello retry", "ecdsa", {"-tls1_3", "-groups", "P-384"}, 0x0304, 0},
        {"1.3 certificate request", "rsa", {"-tls1_3", "-verify", "1"}, 0x0304, 0},
        {"1.2 ecdhe rsa gcm", "rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, 0x0303, 0xC030},
        {"1.2 ecdhe ecdsa chacha", "ecdsa", {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, 0x0303, 0xCCA9},
        {"1.2 ecdhe cbc p521", "rsa", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA", "-groups", "P-521"}, 0x0303, 0xC013},
        {"1.2 ecdsa cbc", "ecdsa", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA"}, 0x0303, 0xC00A},
        {"1.2 rsa gcm", "rsa", {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, 0x0303, 0x009C},
        {"1.2 rsa cbc", "rsa", {"-tls1_2", "-cipher", "AES256-SHA"}, 0x0303, 0x0035},
        {"1.2 certificate request", "ecdsa", {"-tls1_2", "-verify", "1"}, 0x0303, 0},
        {"1.2 ocsp staple requested", "rsa", {"-tls1_2", "-status"}, 0x0303, 0},
        {"1.1", "rsa", with({"-tls1_1"}, low), 0x0302, 0xC013},
        {"1.0 ecdsa", "ecdsa", with({"-tls1"}, low), 0x0301, 0xC009},
        {"1.0 rsa kx", "rsa", {"-tls1", "-cipher", "AES128-SHA:@SECLEVEL=0"}, 0x0301, 0x002F},
    };
    // Each row gets its own free port and its own server, which is destroyed at the end of the
    // iteration before the next row starts.
    for (const auto& c : cases) {
        int port = peers::freePort();
        peers::Server server(peers::sServer(port, c.key, c.args), port);
        Outcome o = probe("127.0.0.1", std::to_string(port));
        ASSERT_TRUE(o.ok) << c.name << ": " << o.error;
        EXPECT_EQ(o.version, c.version) << c.name;
        if (c.suite) EXPECT_EQ(o.suite, c.suite) << c.name;
        ASSERT_EQ(o.chain.size(), 1u) << c.name;
        // Each row serves a lone certificate, so the probe must return exactly one entry,
        // byte-equal to the DER file of the same key name.
        EXPECT_EQ(o.chain[0], peers::readFile(peers::path(std::string(c.key) + ".der"))) << c.name;
    }
}

// The server reads our close_notify as a clean shutdown ("DONE"), under the
// negotiated keys of either record layer.
TEST(Peers, CloseSendsCloseNotify) {
    // v is a std::string so that "s_server" + v below concatenates; e.g. "-tls1_3" gives the log
    // name s_server-tls1_3.out.
    for (std::string v : {"-tls1_3", "-tls1_2"}) {
        int port = peers::freePort();
        std::string log = peers::path("s_server" + v + ".out");
        {
            // The inner block ends the server's lifetime before its log is read, so the checks
            // below see everything it wrote.
            peers::Server server(peers::sServer(port, "rsa", {v}, false), port, log);
            Outcome o = probe("127.0.0.1", std::to_string(port));
            ASSERT_TRUE(o.ok) << o.error;
            // Gives s_server time to read the close_notify and print its result before the server
            // goes away at the end of the block.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        auto bytes = peers::readFile(log);
        std::string out(bytes.begin(), bytes.end());
        EXPECT_NE(out.find("DONE"), std::string::npos) << v;
        // The whole log is printed on failure so any error line can be seen in context.
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    }
}

TEST(Peers, ChainOfThreeArrivesInOrder) {
    for (std::string v : {"-tls1_3", "-tls1_2"}) {
        int port = peers::freePort();
        // The leaf is served with mid and root as extra chain certificates, and the probe must
        // return them in the order sent: leaf, mid, root.
        peers::Server server(peers::sServer(port, "leaf", {v, "-cert_chain", peers::path("midroot.pem")}), port);
        Outcome o = probe("127.0.0.1", std::to_string(port));
        ASSERT_TRUE(o.ok) << o.error;
        ASSERT_EQ(o.chain.size(), 3u);
        EXPECT_EQ(o.chain[0], peers::pemToDer(peers::path("leaf.pem")));
        EXPECT_EQ(o.chain[1], peers::pemToDer(peers::path("mid.pem")));
        EXPECT_EQ(o.chain[2], peers::pemToDer(peers::path("root.pem")));
    }
}

// Debian's libssl has no 3DES suites; gnutls-serv still offers them.
TEST(Peers, GnutlsServer) {
    // One gnutls-serv run: a key name for the certificate and key files, a GnuTLS priority string,
    // and the expected version and suite, with 0 skipping the suite check.
    struct Case {
        std::string key, priority;
        std::uint16_t version, suite;
    };
    // The last two rows admit only 3DES with SHA-1: with RSA key exchange at TLS 1.2 the suite is
    // 0x000A, and with ECDHE-RSA at TLS 1.0 it is 0xC012.
    std::vector<Case> cases = {
        {"ecdsa", "NORMAL:-VERS-ALL:+VERS-TLS1.3", 0x0304, 0},
        {"rsa", "NORMAL:-VERS-ALL:+VERS-TLS1.2", 0x0303, 0},
        {"rsa", "NONE:+VERS-TLS1.2:+3DES-CBC:+SHA1:+RSA:+COMP-NULL:+SIGN-ALL:+CURVE-ALL", 0x0303, 0x000A},
        {"rsa", "NONE:+VERS-TLS1.0:+3DES-CBC:+SHA1:+ECDHE-RSA:+COMP-NULL:+SIGN-ALL:+CURVE-ALL", 0x0301, 0xC012},
    };
    for (const auto& c : cases) {
        int port = peers::freePort();
        peers::Server server({"gnutls-serv", "-p", std::to_string(port), "--x509certfile", peers::path(c.key + ".pem"),
                              "--x509keyfile", peers::path(c.key + ".key"), "--priority", c.priority},
                             port);
        Outcome o = probe("127.0.0.1", std::to_string(port));
        ASSERT_TRUE(o.ok) << c.priority << ": " << o.error;
        EXPECT_EQ(o.version, c.version) << c.priority;
        if (c.suite) EXPECT_EQ(o.suite, c.suite) << c.priority;
    }
}

// A raw server on 127.0.0.1: accepts one connection, reads the ClientHello,
// then runs `act` on the socket in its own thread.
class RawServer {
public:
    // Binds port 0 so the kernel picks a free port; the thread then takes one connection, reads a
    // 5-byte record header and a body of the length in header bytes 3 and 4 (e.g. 0x02 0x00 reads
    // 512 bytes), and only then runs act.
    explicit RawServer(std::function<void(tcp::socket&)> act)
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this, act] {
            boost::system::error_code ec;
            tcp::socket s(io_);
            acceptor_.accept(s, ec);
            if (ec) return;
            std::array<std::uint8_t, 5> head;
            asio::read(s, asio::buffer(head), ec);
            std::vector<std::uint8_t> hello(static_cast<std::size_t>(head[3] << 8 | head[4]));
            asio::read(s, asio::buffer(hello), ec);
            act(s);
            // Count what the client sends after its ClientHello until it goes away.
            std::array<char, 256> sink;
            while (!ec) afterHello_ += s.read_some(asio::buffer(sink), ec);
            // True only for an orderly end of stream; a reset or any other read error leaves it
            // false.
            closedByClient_ = ec == asio::error::eof;
        });
    }
    ~RawServer() {
        boost::system::error_code ec;
        acceptor_.close(ec);
        thread_.join();
    }
    // Reports the port the kernel picked for the acceptor, which is the only way a test learns
    // where to connect.
    std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
    bool closedByClient() const { return closedByClient_; }
    std::size_t bytesAfterHello() const { return afterHello_; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    // Both counters are written by the server thread and read by the test thread, hence atomic.
    std::atomic<bool> closedByClient_{false};
    std::atomic<std::size_t> afterHello_{0};
};

// act does nothing, so the server reads the ClientHello and then stays silent; the probe must give
// up on its own between 450 and 800 ms.
TEST(Probe, SilentServerTimesOutWithinBudget) {
    RawServer server([](tcp::socket&) {});
    Outcome o = probe("127.0.0.1", server.port());
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "tls: handshake timed out");
    EXPECT_GE(o.took.count(), 450);
    EXPECT_LT(o.took.count(), 800);
    // The server sees the connection closed with no alert.
    for (int i = 0; i < 100 && !server.closedByClient(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(server.closedByClient());
    // No byte after the ClientHello means the probe sent no alert before closing.
    EXPECT_EQ(server.bytesAfterHello(), 0u);
}

// Both counts taken by a test include the directory iterator's own descriptor, so only the
// difference between them matters.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Each row writes its bytes right after the ClientHello; the probe must report the given text and
// kind, fail in under 400 ms, and leave no descriptor open.
TEST(Probe, RawServerFailures) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
        // The parser's refusal stays one through the engine and the probe.
        platform::ErrorKind kind = platform::ErrorKind::Other;
    };
    // A ServerHello record followed by a Certificate record whose one certificate is a valid DER
    // encoding with one extra 0x00 byte after it, which the parser refuses as trailing data.
    const build::Buf refused = build::cat({build::record(22, build::serverHello12()),
                                           build::record(22, build::certificate12({build::cat(
                                                                 {build::CertParts{}.der(), {0x00}})}))});
    // In the EOF row, the header declares 0x40 = 64 body bytes but only one byte follows before
    // the server shuts its sending side, so the client reaches end of stream inside the record.
    std::vector<Case> cases = {
        {"plain http", "HTTP/1.1 400 Bad Request\r\n\r\n", "tls: first record does not look like a TLS handshake"},
        {"alert", std::string("\x15\x03\x01\x00\x02\x02\x28", 7), "remote error: tls: handshake failure"},
        {"eof inside record", std::string("\x16\x03\x03\x00\x40\x02", 6), "unexpected EOF"},
        {"certificate the parser refuses", std::string(refused.begin(), refused.end()),
         "tls: failed to parse certificate from server: x509: trailing data", platform::ErrorKind::Refusal},
    };
    for (const auto& c : cases) {
        // Taken before the server and the probe exist, and compared only after the inner block has
        // destroyed the server.
        const std::size_t fdsBefore = openDescriptors();
        {
        RawServer server([&](tcp::socket& s) {
            boost::system::error_code ec;
            asio::write(s, asio::buffer(c.bytes), ec);
            // Only the EOF row half-closes; the other rows leave the connection open and rely on
            // the probe to end it.
            if (c.text == "unexpected EOF") s.shutdown(tcp::socket::shutdown_send, ec);
        });
        Outcome o = probe("127.0.0.1", server.port());
        EXPECT_EQ(o.error, c.text) << c.name;
        EXPECT_EQ(o.kind, c.kind) << c.name;
        EXPECT_LT(o.took.count(), 400) << c.name;
        }
        EXPECT_EQ(openDescriptors(), fdsBefore) << c.name;
    }
}

TEST(Probe, ResetDuringHandshake) {
    RawServer server([](tcp::socket& s) {
        // An abortive close: RST instead of FIN.
        s.set_option(asio::socket_base::linger(true, 0));
        boost::system::error_code ec;
        s.close(ec);
    });
    Outcome o = probe("127.0.0.1", server.port());
    EXPECT_FALSE(o.ok);
    // The error text must start with the read prefix and name the server's port in the
    // connection-reset message.
    EXPECT_EQ(o.error.rfind("read tcp 127.0.0.1:", 0), 0u) << o.error;
    EXPECT_NE(o.error.find("->127.0.0.1:" + server.port() + ": read: connection reset by peer"), std::string::npos)
        << o.error;
}

TEST(Probe, DialFailureComesFromTheDialler) {
    // Dials a port that freePort reports as free, so nothing listens there and the error must come
    // from the dial step.
    Outcome o = probe("127.0.0.1", std::to_string(peers::freePort()));
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error.rfind("dial tcp 127.0.0.1:", 0), 0u) << o.error;
}

}  // namespace
