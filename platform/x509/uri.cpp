#include "platform/x509/internal.h"

#include "platform/bytes/hex.h"

namespace platform::x509::detail {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return bytes::hexDigit(static_cast<unsigned char>(c)) >= 0; }

}  // namespace

// A URI reference (RFC 3986 §4.1): no control bytes, well-formed percent
// escapes, a valid scheme when there is a colon before the first "/", "?" or
// "#", and a numeric port in the authority.
std::optional<Uri> parseUri(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return std::nullopt;
        // A percent sign needs two hex digits after it, within the string: "a%4" and a final "%"
        // are refused.
        if (c == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return std::nullopt;
    }
    Uri u;
    u.text = std::string(s);
    std::string_view rest = s;
    std::size_t colon = s.find(':');
    std::size_t delim = s.find_first_of("/?#");
    // A colon after the first "/", "?" or "#", as in "a/b:c", is path data, so no scheme is taken.
    if (colon != std::string_view::npos && colon < delim) {
        std::string_view scheme = s.substr(0, colon);
        if (scheme.empty() || !isAlpha(scheme[0])) return std::nullopt;
        for (char c : scheme) {
            if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        }
        u.scheme = std::string(scheme);
        rest = s.substr(colon + 1);
    }
    if (!rest.starts_with("//")) return u;
    // With no later delimiter, find_first_of gives npos, and the oversized count makes substr run
    // to the end.
    std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    u.authority = std::string(authority);
    // Any user information up to the last "@" is dropped from host and port.
    std::string_view hostPort = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
    std::string_view host = hostPort, port;
    if (hostPort.starts_with('[')) {
        std::size_t close = hostPort.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = hostPort.substr(0, close + 1);
        std::string_view after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (std::size_t c = hostPort.rfind(':'); c != std::string_view::npos) {
        host = hostPort.substr(0, c);
        port = hostPort.substr(c + 1);
    }
    // An empty port, as in "host:", passes.
    for (char c : port) {
        if (!isDigit(c)) return std::nullopt;
    }
    u.host = std::string(host);
    return u;
}

}  // namespace platform::x509::detail
