#pragma once
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "platform/tls/client.h"
#include "platform/tls/config.h"

namespace pagent {

// Resolves, connects and completes a TLS handshake with Host:Port within one
// 500 ms budget. On failure everything opened is closed and only the error
// text returns.
boost::asio::awaitable<platform::Result<platform::tls::Session>> probeEndpoint(std::string host, std::string port,
                                                                               const platform::tls::Config& cfg);

}  // namespace pagent
