#pragma once
// The certificate check service: route set-up and the handler.
#include <boost/asio/awaitable.hpp>
#include <vector>

#include "agent_side/records.h"
#include "platform/httpd/httpd.h"
#include "platform/tls/client.h"

namespace pagent {

// The router with its two default stages and the one route,
// POST "/check-certificates" -> checkCerts.
httpd::Router setupRouter();

// The handler: binds the body, probes each endpoint, answers with the
// CheckCertsResponse.
httpd::Task<void> checkCerts(httpd::Context& c);

// Probe connections that stay open until the reply has been written, then
// are closed last opened first, each once, also when writing failed.
class OpenConnections {
public:
    platform::tls::Session& add(platform::tls::Session session) {
        return sessions_.emplace_back(std::move(session));
    }
    boost::asio::awaitable<void> closeAll();
    std::size_t size() const { return sessions_.size(); }

private:
    std::vector<platform::tls::Session> sessions_;
};

}  // namespace pagent
