#pragma once
// ASCII case mapping for protocol and system texts: bytes other than A-Z stay
// as they are, whatever the locale.
#include <string>
#include <string_view>

namespace platform::bytes {

constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

// A system or resolver error text as the error texts show it: its first
// letter lower-cased ("Connection refused" -> "connection refused").
inline std::string lowerFirst(std::string text) {
    if (!text.empty()) text[0] = lowerAscii(text[0]);
    return text;
}

}  // namespace platform::bytes
