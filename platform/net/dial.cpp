/*
 * Dials a TCP "host:port" within one 500 ms budget. dial spawns guarded on a new strand. guarded
 * runs dialOnStrand and turns any escaping exception into the canceled error. dialOnStrand parses
 * the address, turns the host into addresses (the IPv4 any-address, an IP literal or a look-up)
 * and splits them by the family of the first one. A single family goes through serial, which tries
 * each endpoint in turn with attempt; two families race primaryLine against fallbackLine over a
 * shared Race, whose timer holds the fallback back. Every error text gets its "dial tcp" prefix
 * here, and a connected socket gets keep-alive before it is returned.
 */
#include "platform/net/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/bytes/ascii.h"
#include "platform/net/address.h"
#include "platform/net/endpoint.h"
#include "platform/net/resolve.h"

namespace platform::net {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One deadline of this length, taken at the start of dialOnStrand, bounds the look-up and every
// connect together; there is no separate per-attempt timeout.
constexpr auto kDialTimeout = std::chrono::milliseconds(500);
// How long the second family waits. primaryLine cuts the wait short when its own line has failed.
constexpr auto kFallbackDelay = std::chrono::milliseconds(300);
// Used for both TCP_KEEPIDLE and TCP_KEEPINTVL.
constexpr int kKeepAliveSeconds = 15;

// Builds the text with a single allocation, e.g. "dial tcp: i/o timeout"; the cause may be a long
// look-up text that names the host.
std::string dialError(std::string_view cause) {
    constexpr std::string_view prefix = "dial tcp: ";
    std::string text;
    text.reserve(prefix.size() + cause.size());
    text.append(prefix).append(cause);
    return text;
}

// A failure of a step below, behind "dial tcp: ", with its kind and code.
std::unexpected<Error> dialFailure(Error cause) {
    // Only the message gets the prefix; the error's kind and code pass through unchanged.
    cause.message = dialError(cause.message);
    return std::unexpected(std::move(cause));
}

std::string dialError(const tcp::endpoint& ep, std::string_view cause) {
    std::string text = "dial tcp " + endpointText(ep) + ": ";
    text.append(cause);
    return text;
}

// Lowercases the first letter of the system message so it reads like the other lowercase causes.
std::string systemText(const boost::system::error_code& ec) { return bytes::lowerFirst(ec.message()); }

// True once the awaiting coroutine's cancellation slot has fired with any type. Checked after
// waits so that a cancelled dial reports kCanceledText rather than whatever the interrupted wait
// returned.
asio::awaitable<bool> cancelled() {
    co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

// Makes one connect to ep, bounded by the shared deadline. The connect and a timer race under ||,
// and the loser is cancelled. On every failure path the socket is closed by its destructor.
asio::awaitable<Result<tcp::socket>> attempt(tcp::endpoint ep, Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(ep.protocol(), ec);
    if (ec) co_return fail(dialError(ep, "socket: " + systemText(ec)));
    asio::steady_timer expiry(ex, deadline);
    auto first = co_await (sock.async_connect(ep, asio::as_tuple(asio::use_awaitable)) ||
                           expiry.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Tested before the race's outcome, so a cancelled dial reads as canceled even when the timer
    // or the connect also finished.
    if (co_await cancelled()) co_return fail(dialError(kCanceledText));
    // Index 1 means the timer won, so the deadline passed before the connect completed.
    if (first.index() == 1) co_return fail(dialError(ep, kTimeoutText));
    // as_tuple makes the connect result a one-element tuple holding its error code; a nonzero code
    // ends this attempt.
    if (auto [connectError] = std::get<0>(first); connectError)
        co_return fail(dialError(ep, "connect: " + systemText(connectError)));
    co_return std::move(sock);
}

// One family's addresses, one after another; the first error is reported.
asio::awaitable<Result<tcp::socket>> serial(std::vector<tcp::endpoint> eps, Clock::time_point deadline) {
    // Keeps only the earliest failure, so the message names the first address tried; the errors of
    // later endpoints are dropped.
    std::optional<Error> firstError;
    for (const auto& ep : eps) {
        if (co_await cancelled()) break;
        auto r = co_await attempt(ep, deadline);
        if (r) co_return r;
        if (!firstError) firstError = std::move(r.error());
        // Once the shared deadline has passed, the remaining endpoints are not tried, because each
        // one would time out at once.
        if (Clock::now() >= deadline) break;
    }
    // There is no error here only when eps was empty or cancellation came before the first
    // attempt; both cases read as canceled.
    if (!firstError) firstError = Error{dialError(kCanceledText)};
    co_return std::unexpected(std::move(*firstError));
}

// Both families: the losing line is cancelled by the || that races them, so
// a failed line throws to let the other go on.
struct LineFailed {};

// Lives in dialOnStrand's frame, which outlives the || that runs both lines, so both lines can
// hold a reference to it.
struct Race {
    // Holds fallbackLine back until kFallbackDelay has passed or primaryLine moves the expiry.
    asio::steady_timer fallbackStart;
    // Written only by primaryLine. When both lines fail, the reported error is therefore the
    // primary family's.
    std::optional<Error> primaryError;
};

// On failure, records the error, releases the fallback and throws. Throwing keeps || from treating
// this line's completion as a win, so the race waits for the other line.
asio::awaitable<tcp::socket> primaryLine(Race& race, std::vector<tcp::endpoint> eps, Clock::time_point deadline) {
    auto r = co_await serial(std::move(eps), deadline);
    if (r) co_return std::move(*r);
    race.primaryError = std::move(r.error());
    // expires_at cancels fallbackLine's pending wait. as_tuple swallows the resulting
    // operation_aborted, and because the coroutine itself is not cancelled, the fallback goes on
    // to dial.
    race.fallbackStart.expires_at(Clock::time_point::min());  // start the fallback now
    throw LineFailed{};
}

asio::awaitable<tcp::socket> fallbackLine(Race& race, std::vector<tcp::endpoint> eps, Clock::time_point deadline) {
    co_await race.fallbackStart.async_wait(asio::as_tuple(asio::use_awaitable));
    // Reached cancelled when || dropped this line because the primary won, or when the whole dial
    // was cancelled.
    if (co_await cancelled()) throw LineFailed{};
    auto r = co_await serial(std::move(eps), deadline);
    if (r) co_return std::move(*r);
    // The fallback's own error is discarded; only the primary's error is reported.
    throw LineFailed{};
}

// Turns on SO_KEEPALIVE, then sets the idle time and probe interval through Linux TCP options that
// asio does not wrap. The socket is returned whether or not these options took effect.
void setKeepAlive(tcp::socket& sock) {
    boost::system::error_code ec;
    sock.set_option(tcp::socket::keep_alive(true), ec);
    int seconds = kKeepAliveSeconds;
    setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

asio::awaitable<Result<tcp::socket>> dialOnStrand(std::string address) {
    // Taken before parsing, so the look-up and all connects share the same 500 ms.
    auto deadline = Clock::now() + kDialTimeout;
    auto hostPort = splitHostPort(address);
    // splitHostPort and parsePort give bare causes; dialFailure adds "dial tcp: ".
    if (!hostPort) co_return dialFailure(std::move(hostPort).error());
    auto port = parsePort(hostPort->port);
    if (!port) co_return dialFailure(std::move(port).error());
    // Host and port are copies now; a long name is not kept twice.
    std::string().swap(address);

    std::vector<asio::ip::address> addresses;
    if (hostPort->host.empty()) {
        addresses.push_back(asio::ip::address_v4::any());
    } else if (auto literal = parseIpLiteral(hostPort->host)) {
        addresses.push_back(*literal);
    } else {
        auto resolved = co_await resolve(std::move(hostPort->host), deadline);
        if (!resolved) co_return dialFailure(std::move(resolved).error());
        addresses = std::move(*resolved);
    }

    std::vector<tcp::endpoint> primaries, fallbacks;
    for (const auto& a : addresses)
        (a.is_v4() == addresses.front().is_v4() ? primaries : fallbacks).emplace_back(a, *port);

    // Stays the result only when the race throws and no primary error was recorded.
    Result<tcp::socket> result = fail(dialError(kCanceledText));
    if (fallbacks.empty()) {
        result = co_await serial(std::move(primaries), deadline);
    } else {
        auto ex = co_await asio::this_coro::executor;
        // The timer is created here, so its 300 ms count starts before either line runs.
        Race race{asio::steady_timer(ex, Clock::now() + kFallbackDelay), std::nullopt};
        try {
            // || completes with the first line that returns a socket and cancels the other. It
            // throws only when both lines have thrown.
            auto winner = co_await (primaryLine(race, std::move(primaries), deadline) ||
                                    fallbackLine(race, std::move(fallbacks), deadline));
            // winner is a variant holding one socket per line; visit moves out whichever line won.
            result = std::visit([](auto& s) { return std::move(s); }, winner);
        } catch (...) {
            if (race.primaryError) result = std::unexpected(std::move(*race.primaryError));
        }
    }
    // Only a connected socket gets keep-alive.
    if (result) setKeepAlive(*result);
    co_return result;
}

// co_spawn needs a default-constructible result, hence the optional.
asio::awaitable<std::optional<Result<tcp::socket>>> guarded(std::string address) {
    // Any std::exception escaping dialOnStrand becomes the canceled error, so dial always receives
    // a Result.
    try {
        co_return co_await dialOnStrand(std::move(address));
    } catch (const std::exception&) {
        // Cancellation surfaces as operation_aborted from the next wait.
        co_return fail(dialError(kCanceledText));
    }
}

}  // namespace

// Runs the dial on a fresh strand of the caller's executor. Because co_spawn is awaited with
// use_awaitable, the caller's cancellation slot reaches the spawned coroutine.
asio::awaitable<Result<tcp::socket>> dial(std::string address) {
    auto ex = co_await asio::this_coro::executor;
    auto result = co_await asio::co_spawn(asio::make_strand(ex), guarded(std::move(address)), asio::use_awaitable);
    // Every path of guarded co_returns a value, so the optional is engaged here.
    co_return std::move(*result);
}

}  // namespace platform::net
