// The probe against TLS servers of other implementations: each row serves a
// root, intermediate and leaf made for it, and the probe must hand back all
// three, leaf first, at the version the server was held to.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tests/probe/probe_run.h"
#include "tests/tls/peers.h"

namespace {

// selfserv and Botan's tls_server cannot be told to listen on loopback only.
// The binary moves into a network namespace of its own, with nothing but
// loopback, so that their wildcard listeners reach nothing outside the test.
class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET): " << std::strerror(errno);
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0) << std::strerror(errno);
        ifr.ifr_flags |= IFF_UP;
        ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0) << std::strerror(errno);
        close(s);
    }
};
[[maybe_unused]] const auto* const privateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

enum class Key { rsa, ecdsa };

struct Row {
    const peers::ScratchDir& dir;
    std::string port;
    std::uint16_t version;
    Key key;
    std::string tls12or13(const char* v12, const char* v13) const { return version == 0x0304 ? v13 : v12; }
};

struct Impl {
    const char* name;
    const char* noTls13;  // why this server cannot offer TLS 1.3; null when it can
    // The server's command line, after writing into dir whatever it reads.
    std::vector<std::string> (*command)(const Row&);
};

void PrintTo(const Impl& impl, std::ostream* os) { *os << impl.name; }
void PrintTo(Key key, std::ostream* os) { *os << (key == Key::rsa ? "rsa" : "ecdsa"); }

const char* const storePassword = "secret";

// leaf.p12: the leaf's key with leaf, intermediate and root, as NSS and Java take them.
void writeStore(const Row& s) {
    peers::run("cd " + s.dir.path() + " && openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile midroot.pem" +
               " -name leaf -out leaf.p12 -passout pass:" + storePassword);
}

std::vector<std::string> nss(const Row& s) {
    writeStore(s);
    const std::string db = "sql:" + s.dir.path();
    peers::run("certutil -N -d " + db + " --empty-password && pk12util -i " + (s.dir / "leaf.p12") + " -d " + db +
               " -W " + storePassword);
    // NSS builds the chain it sends from the certificates in its database.
    return {"selfserv", "-d", db, "-p", s.port, s.key == Key::rsa ? "-n" : "-e", "leaf",
            "-V", s.tls12or13("tls1.2:tls1.2", "tls1.3:tls1.3")};
}

std::vector<std::string> botan(const Row& s) {
    return {"botan", "tls_server", s.dir / "chain.pem", s.dir / "leaf.key", "--port=" + s.port};
}

std::vector<std::string> jsse(const Row& s) {
    writeStore(s);
    return {"java", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-cp", PAGENT_JSSE_CLASSES, "JsseServer", s.port,
            s.dir / "leaf.p12", storePassword, s.tls12or13("TLSv1.2", "TLSv1.3")};
}

std::vector<std::string> erlang(const Row& s) {
    return {"escript", PAGENT_SOURCE_DIR "/tests/probe/erlang_server.escript", s.port, s.dir / "chain.pem",
            s.dir / "leaf.key", s.tls12or13("tlsv1.2", "tlsv1.3")};
}

// lighttpd in the foreground as this process's child, with a configuration of
// its own; its error log goes to standard error.
std::vector<std::string> lighttpd(const Row& s, const std::string& module) {
    const std::string v = s.tls12or13("TLSv1.2", "TLSv1.3");
    std::ofstream(s.dir / "lighttpd.conf")
        << "server.document-root = \"" << s.dir.path() << "\"\n"
        << "server.bind = \"127.0.0.1\"\n"
        << "server.port = " << s.port << "\n"
        << "server.modules = (\"" << module << "\")\n"
        << "ssl.engine = \"enable\"\n"
        << "ssl.pemfile = \"" << (s.dir / "chain.pem") << "\"\n"
        << "ssl.privkey = \"" << (s.dir / "leaf.key") << "\"\n"
        // mod_wolfssl drops every client that asks for a stapled response unless
        // this file lets it verify its own leaf: intermediate and root.
        << "ssl.ca-file = \"" << (s.dir / "midroot.pem") << "\"\n"
        << "ssl.openssl.ssl-conf-cmd = (\"MinProtocol\" => \"" << v << "\", \"MaxProtocol\" => \"" << v << "\")\n";
    return {"lighttpd", "-D", "-f", s.dir / "lighttpd.conf"};
}

const Impl impls[] = {
    {"nss", nullptr, nss},
    {"botan", "Botan 2.19 has no TLS 1.3", botan},
    {"jsse", nullptr, jsse},
    {"erlang", nullptr, erlang},
    {"mbedtls", "lighttpd's mbedTLS module on mbedTLS 2.28 has no TLS 1.3",
     [](const Row& s) { return lighttpd(s, "mod_mbedtls"); }},
    {"wolfssl", nullptr, [](const Row& s) { return lighttpd(s, "mod_wolfssl"); }},
};

std::string readText(const std::string& path) {
    auto bytes = peers::readFile(path);
    return {bytes.begin(), bytes.end()};
}

class Interop : public ::testing::TestWithParam<std::tuple<Impl, std::uint16_t, Key>> {};

TEST_P(Interop, WholeChainLeafFirst) {
    const auto& [impl, version, key] = GetParam();
    if (version == 0x0304 && impl.noTls13) GTEST_SKIP() << impl.noTls13;

    peers::ScratchDir dir(std::string("interop-") + impl.name);
    peers::makeChain(dir.path(), "", key == Key::rsa ? peers::rsaKeygen : peers::ecdsaKeygen);
    const int port = peers::freePort();
    const Row row{dir, std::to_string(port), version, key};
    peers::Server server(impl.command(row), port, dir / "server.out", dir / "server.err");
    ASSERT_TRUE(server.listening()) << impl.name << " did not listen:\n" << readText(dir / "server.err");
    // A JVM or Erlang node loads its TLS code at its first handshake, which on a
    // busy machine alone can take longer than the probe's budget; another client
    // pays for that first.
    peers::run("timeout 20 openssl s_client -connect 127.0.0.1:" + row.port + row.tls12or13(" -tls1_2", " -tls1_3") +
               " </dev/null");

    // The probe's budget is fixed; a server on a machine busy with other work
    // misses it now and then. Only a time-out earns another try.
    probetest::Outcome o;
    for (int tries = 0; tries < 3; ++tries) {
        o = probetest::probe("127.0.0.1", row.port);
        if (o.ok || !o.error.ends_with("timed out")) break;
    }
    ASSERT_TRUE(o.ok) << o.error << "\nserver's stderr:\n" << readText(dir / "server.err");
    EXPECT_EQ(o.version, version);
    ASSERT_EQ(o.chain.size(), 3u);
    EXPECT_EQ(o.chain[0], peers::pemToDer(dir / "leaf.pem"));
    EXPECT_EQ(o.chain[1], peers::pemToDer(dir / "mid.pem"));
    EXPECT_EQ(o.chain[2], peers::pemToDer(dir / "root.pem"));
}

INSTANTIATE_TEST_SUITE_P(Servers, Interop,
                         ::testing::Combine(::testing::ValuesIn(impls), ::testing::Values(0x0303, 0x0304),
                                            ::testing::Values(Key::rsa, Key::ecdsa)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == 0x0304 ? "_tls13_" : "_tls12_") +
                                    (std::get<2>(info.param) == Key::rsa ? "rsa" : "ecdsa");
                         });

}  // namespace
