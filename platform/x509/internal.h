#pragma once
// Shared between the parser's files; not part of the layer's interface.
#include <optional>
#include <string>
#include <string_view>

#include "platform/der/der.h"
#include "platform/error.h"
#include "platform/x509/certificate.h"

namespace platform::x509::detail {

using der::Element;
using der::Reader;

// The layer's refusal (refusal in x509.h), under the name its files use.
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
