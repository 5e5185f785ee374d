#pragma once
// UTF-8 as the DER strings, the logs and the JSON layer need it: one code
// point at a time, an invalid byte standing alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::bytes {

inline constexpr char32_t replacementChar = 0xFFFD;

// Examines the sequence at s[i]: its length (1..4) with the code point in
// out when valid; 0 when s[i] does not start a valid sequence (overlong
// forms, surrogates and values above U+10FFFF are invalid); -1 when the bytes
// up to the end of s are a valid start of a sequence that s cuts short.
inline int scanRune(std::string_view s, std::size_t i, char32_t& out) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len;
    char32_t cp;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    out = cp;
    return static_cast<int>(len);
}

// As scanRune, with a cut-short sequence counting as invalid.
inline std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& out) {
    const int n = scanRune(s, i, out);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

inline void appendRune(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Whether all of s is valid UTF-8 (RFC 3629).
inline bool validUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        const std::size_t len = decodeRune(s, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Characters of s, an invalid byte counting as one.
inline std::size_t runeCount(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        char32_t cp;
        const std::size_t len = decodeRune(s, i, cp);
        i += len ? len : 1;
    }
    return n;
}

}  // namespace platform::bytes
