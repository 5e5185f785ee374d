#pragma once
// Shared between the parser's files; not part of the layer's interface.
#include <optional>
#include <string>
#include <string_view>

#include "platform/der/der.h"
#include "platform/x509/certificate.h"

// Early return of a failed Result; binds the value otherwise.
#define PAGENT_CONCAT_(a, b) a##b
#define PAGENT_CONCAT(a, b) PAGENT_CONCAT_(a, b)
#define TRY_ASSIGN_(tmp, var, expr)                                   \
    auto tmp = (expr);                                                \
    if (!tmp) return std::unexpected(std::move(tmp).error());         \
    auto var = std::move(*tmp)
#define TRY_ASSIGN(var, expr) TRY_ASSIGN_(PAGENT_CONCAT(try_, __LINE__), var, expr)
#define TRY(expr)                                                          \
    do {                                                                   \
        if (auto r_ = (expr); !r_) return std::unexpected(std::move(r_).error()); \
    } while (0)

namespace platform::x509::detail {

using der::Element;
using der::Reader;

std::unexpected<Error> x509Error(std::string_view text);

// AlgorithmIdentifier (RFC 5280 §4.1.1.2).
struct AlgorithmIdentifier {
    ObjectIdentifier algorithm;
    std::optional<Element> parameters;
};
Result<AlgorithmIdentifier> readAlgorithmIdentifier(Reader& r);

SignatureAlgorithm classifySignatureAlgorithm(const AlgorithmIdentifier& a);
Result<Name> parseName(Bytes content);
// With decodeKey false only the frame is read: algorithm and BIT STRING.
Result<void> parsePublicKeyInfo(Bytes content, Certificate& cert, bool decodeKey);
Result<void> parseExtensionContents(Certificate& cert);
std::optional<Uri> parseUri(std::string_view text);

}  // namespace platform::x509::detail
