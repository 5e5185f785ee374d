#pragma once
// Name look-up through c-ares, driven by the calling coroutine's executor.
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "platform/error.h"

namespace platform::net {

// The addresses of `name` in the resolver's order. Errors are the bare cause
// ("lookup NAME on SERVER: no such host", "i/o timeout"). Cancellation via the
// awaiting coroutine's slot ends the look-up and closes its sockets.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::address>>> resolve(
    std::string name, std::chrono::steady_clock::time_point deadline);

inline constexpr const char* kCanceledText = "operation was canceled";
inline constexpr const char* kTimeoutText = "i/o timeout";

}  // namespace platform::net
