#include "platform/der/der.h"

namespace platform::der {

namespace {

void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// RFC 3629 §4: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(Bytes s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        std::uint32_t cp, min;
        if ((b & 0xe0) == 0xc0) {
            n = 1, cp = b & 0x1f, min = 0x80;
        } else if ((b & 0xf0) == 0xe0) {
            n = 2, cp = b & 0x0f, min = 0x800;
        } else if ((b & 0xf8) == 0xf0) {
            n = 3, cp = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += n + 1;
    }
    return true;
}

bool printableChar(std::uint8_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case ' ': case '\'': case '(': case ')': case '+': case ',': case '-': case '.': case '/':
    case ':': case '=': case '?':
    // Not in X.680's set, but common in real certificates.
    case '*': case '&':
        return true;
    default:
        return false;
    }
}

std::string bmpToUtf8(Bytes c) {
    std::string out;
    out.reserve(c.size());
    std::size_t units = c.size() / 2;
    auto unit = [&](std::size_t i) { return static_cast<std::uint32_t>(c[2 * i] << 8 | c[2 * i + 1]); };
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t u = unit(i);
        if (u >= 0xd800 && u <= 0xdbff && i + 1 < units && unit(i + 1) >= 0xdc00 && unit(i + 1) <= 0xdfff) {
            appendUtf8(out, 0x10000 + ((u - 0xd800) << 10) + (unit(i + 1) - 0xdc00));
            ++i;
        } else if (u >= 0xd800 && u <= 0xdfff) {
            appendUtf8(out, 0xfffd);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

std::string asText(Bytes c) { return std::string(reinterpret_cast<const char*>(c.data()), c.size()); }

}  // namespace

bool isCharacterStringTag(std::uint32_t n) {
    switch (n) {
    case universal::UTF8String: case universal::NumericString: case universal::PrintableString:
    case universal::T61String: case universal::IA5String: case universal::GeneralString:
    case universal::BMPString:
        return true;
    default:
        return false;
    }
}

Result<std::string> parseCharacterString(std::uint32_t n, Bytes c) {
    switch (n) {
    case universal::UTF8String:
        if (!validUtf8(c)) return syntaxError("invalid UTF-8 string");
        return asText(c);
    case universal::NumericString:
        for (auto b : c) {
            if (!(b == ' ' || (b >= '0' && b <= '9'))) return syntaxError("NumericString contains invalid character");
        }
        return asText(c);
    case universal::PrintableString:
        for (auto b : c) {
            if (!printableChar(b)) return syntaxError("PrintableString contains invalid character");
        }
        return asText(c);
    case universal::IA5String:
        for (auto b : c) {
            if (b >= 0x80) return syntaxError("IA5String contains invalid character");
        }
        return asText(c);
    case universal::T61String:
    case universal::GeneralString:
        return asText(c);
    case universal::BMPString:
        if (c.size() % 2) return syntaxError("invalid BMPString");
        // A trailing NUL, which some encoders add, is not part of the text.
        if (c.size() >= 2 && c[c.size() - 1] == 0 && c[c.size() - 2] == 0) c = c.first(c.size() - 2);
        return bmpToUtf8(c);
    default:
        return structureError("unsupported string type");
    }
}

}  // namespace platform::der
