#pragma once
// The certificate check service: route set-up and the handler.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <vector>

#include "agent_side/records.h"
#include "platform/httpd/httpd.h"

namespace pagent {

// The router with its two default stages and the one route,
// POST "/check-certificates" -> checkCerts.
httpd::Router setupRouter();

// The handler: binds the body, probes each endpoint, answers with the
// CheckCertsResponse.
boost::asio::awaitable<void> checkCerts(httpd::Context& c);

// Probe connections that stay open until the reply has been written, then
// are closed last opened first, each once, also when writing failed.
class OpenConnections {
public:
    using Close = std::function<boost::asio::awaitable<void>()>;
    void add(Close close) { closers_.push_back(std::move(close)); }
    boost::asio::awaitable<void> closeAll();
    std::size_t size() const { return closers_.size(); }

private:
    std::vector<Close> closers_;
};

// Signal dispositions of the process: quit and abort dump the stack and
// exit 2, fault signals likewise, the listed others are ignored; SIGINT,
// SIGHUP, SIGTERM and SIGPIPE keep theirs.
void installSignalHandlers();

}  // namespace pagent
