/*
 * Parses network address text: splitting host and port, reading a port as a number or service
 * name, reading IP literals with IPv6 zones, and deriving the server name for an address. Service
 * names come from a table built once from a fixed list, merged with the TCP entries of
 * /etc/services through addServices. Errors read "address <what>: <why>".
 */
#include "platform/net/address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/bytes/ascii.h"
#include "platform/net/dial.h"

namespace platform::net {
namespace {

std::unexpected<Error> addressError(std::string_view what, std::string_view why) {
    std::string text = "address ";
    text.append(what).append(": ").append(why);
    return fail(std::move(text));
}

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const std::unordered_map<std::string, std::uint16_t>& serviceTable() {
    static const std::unordered_map<std::string, std::uint16_t> table = [] {
        std::unordered_map<std::string, std::uint16_t> t = {
            {"ftp", 21},     {"ftps", 990},   {"gopher", 70}, {"http", 80},   {"https", 443},
            {"imap2", 143},  {"imap3", 220},  {"imaps", 993}, {"pop3", 110},  {"pop3s", 995},
            {"smtp", 25},    {"ssh", 22},     {"telnet", 23},
        };
        // Read once, at first lookup; if the file cannot be opened the fixed list stands alone,
        // and its entries override the list's on the same name.
        std::ifstream in("/etc/services");
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            addServices(text.view(), t);
        }
        return t;
    }();
    return table;
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view hp) {
    constexpr std::string_view missingPort = "missing port in address";
    constexpr std::string_view tooManyColons = "too many colons in address";

    // The port starts after the last colon.
    std::size_t colon = hp.rfind(':');
    // Checked first, so an empty string fails here before front() below.
    if (colon == std::string_view::npos) return addressError(hp, missingPort);

    std::string_view host;
    std::size_t noOpenFrom = 0, noCloseFrom = 0;
    if (hp.front() == '[') {
        // The first ']' must stand just before the last ':'.
        std::size_t end = hp.find(']');
        if (end == std::string_view::npos) return addressError(hp, "missing ']' in address");
        if (end + 1 == hp.size()) return addressError(hp, missingPort);
        // "[::1]:80" passes with end 4 and colon 5; "[::1]x:80" is a missing port, "[::1]::80" has
        // too many colons.
        if (end + 1 != colon)
            return addressError(hp, hp[end + 1] == ':' ? tooManyColons : missingPort);
        host = hp.substr(1, end - 1);
        // The stray-bracket searches start past the opening bracket and after the closing one, so
        // only the pair around the host is allowed.
        noOpenFrom = 1;
        noCloseFrom = end + 1;
    } else {
        host = hp.substr(0, colon);
        // Without brackets an IPv6 host such as "::1:80" leaves colons in the host and is refused.
        if (host.find(':') != std::string_view::npos) return addressError(hp, tooManyColons);
    }
    if (hp.find('[', noOpenFrom) != std::string_view::npos)
        return addressError(hp, "unexpected '[' in address");
    if (hp.find(']', noCloseFrom) != std::string_view::npos)
        return addressError(hp, "unexpected ']' in address");
    // Either part may be empty: ":80" gives host "" and port "80".
    return HostPort{std::string(host), std::string(hp.substr(colon + 1))};
}

Result<std::uint16_t> parsePort(std::string_view port) {
    // An empty port is 0, not an error.
    if (port.empty()) return 0;
    // A signed decimal is a number even when out of range: "-1" and "70000"
    // are invalid ports, not service names.
    std::string_view digits = port;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (allDigits(digits)) {
        std::uint32_t n = 0;
        for (char c : digits) {
            n = n * 10 + static_cast<std::uint32_t>(c - '0');
            // Stopping at the first value over 65535 keeps n within 32 bits however many digits
            // follow.
            if (n > 65535) break;
        }
        // "-0" and "+80" are accepted as 0 and 80.
        if (n > 65535 || (negative && n != 0)) return addressError(port, "invalid port");
        return static_cast<std::uint16_t>(n);
    }
    const auto& table = serviceTable();
    // Lookup is by lowercase, so "HTTP" finds http; a lone sign such as "+" ends here as "tcp/+:
    // unknown port".
    if (auto it = table.find(bytes::lowerAscii(port)); it != table.end()) return it->second;
    std::string what = "tcp/";
    what.append(port);
    return addressError(what, "unknown port");
}

void addServices(std::string_view text, std::unordered_map<std::string, std::uint16_t>& table) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);

        std::vector<std::string_view> fields;
        while (true) {
            std::size_t start = line.find_first_not_of(" \t\r");
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            std::size_t stop = line.find_first_of(" \t\r");
            fields.push_back(line.substr(0, stop));
            if (stop == std::string_view::npos) break;
            line.remove_prefix(stop);
        }
        // A line needs a name and a port/protocol field; the name and every alias after it map to
        // the port, later lines overwriting earlier ones.
        if (fields.size() < 2) continue;
        std::size_t slash = fields[1].find('/');
        if (slash == std::string_view::npos || bytes::lowerAscii(fields[1].substr(slash + 1)) != "tcp") continue;
        std::string_view number = fields[1].substr(0, slash);
        // At most five digits, so stoul cannot throw; values up to 99999 are then cut at 65535.
        if (!allDigits(number) || number.size() > 5) continue;
        unsigned long value = std::stoul(std::string(number));
        if (value > 65535) continue;
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (i != 1) table[bytes::lowerAscii(fields[i])] = static_cast<std::uint16_t>(value);
    }
}

std::optional<boost::asio::ip::address> parseIpLiteral(std::string_view host) {
    // inet_pton reads up to a NUL: "127.0.0.1\0x" is no literal.
    if (host.find('\0') != std::string_view::npos) return std::nullopt;
    std::string text(host);
    in_addr v4{};
    // inet_pton reads IPv4 only as four dotted decimal parts, so no zone is allowed there.
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return boost::asio::ip::address_v4(ntohl(v4.s_addr));
    }
    std::string zone;
    // Text after the last '%' is the zone: "fe80::1%eth0" parses "fe80::1" with zone "eth0".
    if (std::size_t pct = text.rfind('%'); pct != std::string::npos) {
        zone = text.substr(pct + 1);
        text.resize(pct);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(v6.s6_addr), std::end(v6.s6_addr), bytes.begin());
    boost::asio::ip::address_v6 addr(bytes);
    if (addr.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr);
    if (!zone.empty()) {
        // A numeric zone is an interface index; an unknown name leaves scope 0.
        unsigned long scope = allDigits(zone) && zone.size() < 10 ? std::stoul(zone) : if_nametoindex(zone.c_str());
        addr.scope_id(static_cast<unsigned long>(scope));
    }
    return addr;
}

std::string serverNameFor(std::string_view address) {
    std::size_t colon = address.rfind(':');
    // Text after the last colon is taken as the port and dropped; without a colon the whole text
    // is the name.
    std::string_view name = address.substr(0, colon == std::string_view::npos ? address.size() : colon);

    std::string_view host = name;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // pct > 0: a leading '%', as in "%x", leaves the host whole.
    if (std::size_t pct = host.rfind('%'); pct != std::string_view::npos && pct > 0) host = host.substr(0, pct);
    // A plain address, no zone: "fe80::1%a%b" is a name.
    if (host.find('%') == std::string_view::npos && parseIpLiteral(host)) return {};

    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    // Trailing dots are removed: "example.com.:443" gives "example.com", while "[::1]:443" gave an
    // empty name above.
    return std::string(name);
}

}  // namespace platform::net
