/*
 * Runs one probeEndpoint call to completion on its own io_context and gathers the result into an
 * Outcome: the error text and kind on failure, otherwise the version, suite and DER chain, plus
 * the elapsed time.
 */
#pragma once
// One probe through probeEndpoint on a private io_context, with what the
// tests look at: the error text or the version, suite and chain.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "agent_side/probe.h"

namespace probetest {

namespace asio = boost::asio;

struct Outcome {
    bool ok = false;
    std::string error;
    platform::ErrorKind kind = platform::ErrorKind::Other;  // of the error
    std::uint16_t version = 0, suite = 0;
    std::vector<std::vector<std::uint8_t>> chain;
    std::chrono::milliseconds took{};
};

inline Outcome probe(const std::string& host, const std::string& port) {
    asio::io_context io;
    Outcome out;
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            platform::tls::Config cfg;
            auto r = co_await pagent::probeEndpoint(host, port, cfg);
            // Measured as soon as probeEndpoint returns, so took covers the dial and the handshake
            // but not the close calls below.
            out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            if (!r) {
                out.error = r.error().message;
                out.kind = r.error().kind;
                co_return;
            }
            out.ok = true;
            out.version = r->version();
            out.suite = r->cipherSuite();
            for (auto& c : r->chain()) out.chain.emplace_back(c.raw.begin(), c.raw.end());
            co_await r->close();
            // A second close must also complete, so every successful probe also exercises a
            // repeated close.
            co_await r->close();  // idempotent
        },
        asio::detached);
    io.run();
    return out;
}

}  // namespace probetest
