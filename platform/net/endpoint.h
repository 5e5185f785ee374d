#pragma once
// Socket addresses as error and log texts show them. Header-only and free of
// the resolver, so that the TLS and HTTP layers write them the same way.
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace platform::net {

// An IPv4-mapped IPv6 address as the IPv4 address it stands for.
inline boost::asio::ip::address unmapped(const boost::asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}

// "192.0.2.1:443", "[2001:db8::1]:443".
inline std::string endpointText(const boost::asio::ip::address& a, unsigned short port) {
    std::string host = a.to_string();
    if (a.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(port);
}

inline std::string endpointText(const boost::asio::ip::tcp::endpoint& ep) {
    return endpointText(ep.address(), ep.port());
}

}  // namespace platform::net
