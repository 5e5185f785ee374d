#include "agent_side/probe.h"

#include <chrono>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net/dial.h"

namespace pagent {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto kBudget = std::chrono::milliseconds(500);
const char* const kTimeout = "tls: handshake timed out";

std::string joined(std::string_view host, std::string_view port) {
    std::string address;
    address.reserve(host.size() + 1 + port.size());
    address.append(host).append(":").append(port);
    return address;
}

}  // namespace

asio::awaitable<platform::Result<platform::tls::Session>> probeEndpoint(std::string_view host, std::string_view port,
                                                                        const platform::tls::Config& cfg) {
    const auto deadline = std::chrono::steady_clock::now() + kBudget;
    // The dialler bounds look-up and connecting with its own 500 ms. The
    // address goes to it whole: a host may be as long as the request, and
    // is not held twice.
    CO_TRY_ASSIGN(socket, platform::net::dial(joined(host, port)));
    const std::string address = joined(host, port);

    asio::steady_timer timer(socket.get_executor(), deadline);
    platform::tls::Config own = cfg;
    // When the timer wins, the handshake coroutine is cancelled: its read
    // aborts and it closes the socket as it unwinds.
    auto raced = co_await (platform::tls::clientHandshake(std::move(socket), own, platform::net::serverNameFor(address)) ||
                           timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) co_return platform::fail(kTimeout);
    co_return std::move(std::get<0>(raced));
}

}  // namespace pagent
