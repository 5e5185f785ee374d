#pragma once
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"
#include "platform/tls/client.h"
#include "platform/tls/config.h"

namespace pagent {

// Resolves, connects and completes a TLS handshake with Host:Port within one
// 500 ms budget. On failure everything opened is closed and only the error
// text returns. host and port are read until the probe has returned.
boost::asio::awaitable<platform::Result<platform::tls::Session>> probeEndpoint(std::string_view host,
                                                                               std::string_view port,
                                                                               const platform::tls::Config& cfg);

}  // namespace pagent
