#pragma once
// The synchronous half of dialling: splitting "host:port", the port and its
// service names, IP literals and the TLS server name. No I/O but the one-time
// read of /etc/services.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "platform/error.h"

namespace platform::net {

struct HostPort {
    std::string host;
    std::string port;
};

// Splits by the usual host-and-port syntax: a host holding a colon must be
// bracketed. The error is the bare cause ("address ...: too many colons in
// address"); dial prefixes "dial tcp: ".
Result<HostPort> splitHostPort(std::string_view address);

// Decimal 0-65535 (empty is 0), else a TCP service name looked up
// case-insensitively. Error texts as for splitHostPort.
Result<std::uint16_t> parsePort(std::string_view port);

// Adds the TCP entries of a services(5) text to `table`, names and aliases
// lowercased; an entry here replaces an earlier one of the same name.
void addServices(std::string_view text,
                 std::unordered_map<std::string, std::uint16_t>& table);

// An IPv4 literal, or an IPv6 literal with an optional "%zone" (no brackets).
// IPv4-mapped IPv6 literals come back as IPv4, as they are dialled over IPv4.
std::optional<boost::asio::ip::address> parseIpLiteral(std::string_view host);

}  // namespace platform::net
