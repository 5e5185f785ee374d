#pragma once
// Failures are values: every fallible operation returns Result<T>, whose
// error carries the exact text that reaches callers and logs.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace platform {

// What a failure is, for callers that treat kinds apart; the text stays the
// one that reaches callers and logs.
enum class ErrorKind : std::uint8_t {
    Other,
    Refusal,           // well-formed input that a layer does not accept
    BrokenConnection,  // the peer went away: broken pipe, reset
};

// No code: nothing for the failing layer to act on beyond kind and text.
inline constexpr std::uint16_t kNoCode = 0xffff;

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Other;
    // What the layer that made the failure acts on beside the text, where
    // the kind is not enough: the TLS alert to send, the status of the HTTP
    // server's canned reply.
    std::uint16_t code = kNoCode;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected<Error>(Error{std::move(message), kind});
}

inline std::unexpected<Error> fail(ErrorKind kind, std::uint16_t code, std::string message) {
    return std::unexpected<Error>(Error{std::move(message), kind, code});
}

}  // namespace platform

// Early return of a failed Result from a function returning a Result; TRY_ASSIGN
// binds the value otherwise. CO_TRY and CO_TRY_ASSIGN are the same for a
// coroutine returning a Result, with co_await on the expression.
#define PAGENT_CONCAT_(a, b) a##b
#define PAGENT_CONCAT(a, b) PAGENT_CONCAT_(a, b)
#define TRY_ASSIGN_(tmp, var, expr)                           \
    auto tmp = (expr);                                        \
    if (!tmp) return std::unexpected(std::move(tmp).error()); \
    auto var = std::move(*tmp)
#define TRY_ASSIGN(var, expr) TRY_ASSIGN_(PAGENT_CONCAT(try_, __LINE__), var, expr)
#define TRY(expr)                                                                 \
    do {                                                                          \
        if (auto r_ = (expr); !r_) return std::unexpected(std::move(r_).error()); \
    } while (0)
#define CO_TRY_ASSIGN_(tmp, var, expr)                           \
    auto tmp = co_await (expr);                                  \
    if (!tmp) co_return std::unexpected(std::move(tmp).error()); \
    auto var = std::move(*tmp)
#define CO_TRY_ASSIGN(var, expr) CO_TRY_ASSIGN_(PAGENT_CONCAT(co_try_, __LINE__), var, expr)
#define CO_TRY(expr)                                                                             \
    do {                                                                                         \
        if (auto r_ = co_await (expr); !r_) co_return std::unexpected(std::move(r_).error()); \
    } while (0)
