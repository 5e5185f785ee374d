#pragma once
// Failures are values: every fallible operation returns Result<T>, whose
// error carries the exact text that reaches callers and logs.
#include <expected>
#include <string>
#include <utility>

namespace platform {

struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace platform
