#pragma once
// TCP dialling for the endpoint probe.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/error.h"

namespace platform::net {

// Connects to `address` ("host:port", network "tcp"). The host may be empty
// (the local system), an IPv4 literal, a bracketed IPv6 literal with an
// optional "%zone", or a name resolved through c-ares (/etc/hosts,
// /etc/resolv.conf, the nsswitch "hosts:" line). With both families among
// the addresses, the other family starts 300 ms after the first or when the
// first has failed; the first connection made wins. The connection gets TCP
// keep-alive with 15 s idle time and interval.
//
// dial bounds itself: 500 ms from its start cover look-up and connecting,
// after which it fails with "dial tcp[ ADDR]: i/o timeout"; a caller racing
// it against a timer that started earlier would lose those texts. Every
// failure text starts "dial tcp" and is ready to show. On cancellation through the awaiting
// coroutine's cancellation slot it stops at once, closing the look-up's and
// the attempts' sockets, and returns an error.
//
// The returned socket's executor is a strand of the caller's executor.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dial(std::string address);

// The TLS server name for `address`: the part before its last colon with
// trailing dots removed; empty when that part is empty or, without one pair
// of brackets and a "%zone", an IP address.
std::string serverNameFor(std::string_view address);

// Raises the soft limit of open descriptors to the hard limit, so that one
// request may hold a connection per endpoint it names.
void raiseOpenFileLimit();

}  // namespace platform::net
