#pragma once
// Failures are values: every fallible operation returns Result<T>, whose
// error carries the exact text that reaches callers and logs.
#include <expected>
#include <string>
#include <utility>

namespace platform {

// What a caller may need to tell failures apart by; most need none.
enum class ErrorKind {
    Unspecified,
    BrokenConnection,  // the peer went away: broken pipe, reset
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Unspecified;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace platform
