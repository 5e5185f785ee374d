/*
 * Checks the address helpers of platform::net with table-driven cases: taking a server name from a
 * host:port string, parsing ports and services-file text, parsing IP literals with zones,
 * formatting endpoints, and raising the open-file soft limit. No test here opens a connection.
 * OpenFileLimit changes the test process's own limit.
 */
#include <net/if.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "platform/net/address.h"
#include "platform/net/dial.h"
#include "platform/net/endpoint.h"

namespace platform::net {
namespace {

// An IP literal, with or without a zone, gives an empty name. Any other host keeps its case and
// brackets, and loses its trailing dots.
TEST(ServerName, FollowsTheAddressBeforeItsLastColon) {
    struct Case {
        const char* address;
        const char* name;
    } cases[] = {
        {"example.com:443", "example.com"},
        {"Example.COM.:443", "Example.COM"},  // case kept, trailing dots dropped
        {"example.com..:443", "example.com"},
        {"127.0.0.1:443", ""},
        {"[::1]:443", ""},
        {"[fe80::1%eth0]:443", ""},
        {"fe80::1%eth0:443", ""},  // the part before the last colon is an address
        {":443", ""},
        {".:443", ""},
        {"[example.com]:443", "[example.com]"},  // brackets stay on a name
        {"%1.2.3.4:443", "%1.2.3.4"},           // a leading "%" is no zone
        {"1.2.3.4.:443", "1.2.3.4"},            // not an address with the dot
        {"host:a:b", "host:a"},
        {"[fe80::1%a%b]:443", "[fe80::1%a%b]"},  // only the last "%" starts a zone
    };
    for (const auto& c : cases) EXPECT_EQ(serverNameFor(c.address), c.name) << c.address;
    // The embedded NUL is kept as part of the 9-byte name, and the host is not taken for an IP
    // address.
    EXPECT_EQ(serverNameFor(std::string_view("1.2.3.4\0x:443", 13)), std::string_view("1.2.3.4\0x", 9));
}

// An empty port means 0. Leading zeros, "+" and "-0" are accepted as numbers, while names are
// looked up without regard to case in the system services table.
TEST(Port, NumbersAndServiceNames) {
    struct Case {
        const char* port;
        int value;
    } cases[] = {
        {"", 0}, {"0", 0}, {"443", 443}, {"65535", 65535}, {"0443", 443}, {"+80", 80}, {"-0", 0},
        {"https", 443}, {"HtTpS", 443}, {"imap3", 220},
        {"www", 80},  // an alias from /etc/services
    };
    for (const auto& c : cases) {
        auto r = parsePort(c.port);
        ASSERT_TRUE(r) << c.port << ": " << r.error().message;
        EXPECT_EQ(*r, c.value) << c.port;
    }
}

// Only TCP entries count, with the protocol matched without regard to case. Names and aliases are
// stored lower-cased, and text after "#" is ignored. An existing key is overwritten. Lines with no
// port or a port above 65535 are skipped. A last line without a line feed is still read.
TEST(Port, ServicesFileEntriesAddToAndReplaceTheTable) {
    std::unordered_map<std::string, std::uint16_t> table = {{"https", 443}, {"ssh", 22}};
    addServices("# comment line\n"
                "https\t8443/tcp  alt-HTTPS  # replaced\n"
                "ssh 2222/udp\n"        // not TCP
                "Gopher 70/TCP\n"
                "broken /tcp\n"
                "big 70000/tcp\n"
                "trailing\t9/tcp",
                table);
    EXPECT_EQ(table.at("https"), 8443);
    EXPECT_EQ(table.at("alt-https"), 8443);
    // ssh keeps 22 because its line names udp.
    EXPECT_EQ(table.at("ssh"), 22);
    EXPECT_EQ(table.at("gopher"), 70);
    EXPECT_EQ(table.at("trailing"), 9);
    EXPECT_FALSE(table.contains("big"));
    EXPECT_FALSE(table.contains("broken"));
}

// IPv4-mapped IPv6 comes back as plain IPv4. A zone is accepted as a number or as an interface
// name, and only on IPv6. Octets with leading zeros, short forms, stray brackets, names and
// embedded NULs are rejected.
TEST(IpLiteral, ZonesAndMappedAddresses) {
    EXPECT_EQ(parseIpLiteral("127.0.0.1")->to_string(), "127.0.0.1");
    EXPECT_EQ(parseIpLiteral("::ffff:127.0.0.1")->to_string(), "127.0.0.1");
    auto zoned = parseIpLiteral("fe80::1%7");
    ASSERT_TRUE(zoned && zoned->is_v6());
    EXPECT_EQ(zoned->to_v6().scope_id(), 7u);
    EXPECT_EQ(parseIpLiteral("fe80::1%lo")->to_v6().scope_id(), if_nametoindex("lo"));
    for (std::string_view name : {"localhost", "127.0.0.01", "1.2.3", "1.2.3.4%lo", "", "::1]"})
        EXPECT_FALSE(parseIpLiteral(name)) << name;
    EXPECT_FALSE(parseIpLiteral(std::string_view("127.0.0.1\0x", 11)));
}

// IPv6 addresses are bracketed before the port. A mapped address prints as IPv4 only after
// unmapped is applied.
TEST(EndpointText, BracketsIPv6AndUnmapsOnlyWhenAsked) {
    namespace ip = boost::asio::ip;
    struct Case {
        const char* address;
        unsigned short port;
        const char* text;
        const char* unmappedText;
    } cases[] = {
        {"192.0.2.1", 443, "192.0.2.1:443", "192.0.2.1:443"},
        {"2001:db8::1", 53, "[2001:db8::1]:53", "[2001:db8::1]:53"},
        {"::", 0, "[::]:0", "[::]:0"},
        {"::ffff:127.0.0.1", 5000, "[::ffff:127.0.0.1]:5000", "127.0.0.1:5000"},
    };
    for (const auto& c : cases) {
        const ip::tcp::endpoint ep(ip::make_address(c.address), c.port);
        EXPECT_EQ(endpointText(ep), c.text) << c.address;
        EXPECT_EQ(endpointText(unmapped(ep.address()), ep.port()), c.unmappedText) << c.address;
    }
}

TEST(OpenFileLimit, SoftLimitRisesToTheHardLimit) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit is first lowered to 256, so the raise can be seen; that needs a hard limit of
    // at least 512.
    if (limit.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
    rlimit lowered = limit;
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    raiseOpenFileLimit();
    rlimit raised{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, limit.rlim_max);
}

}  // namespace
}  // namespace platform::net
