/*
 * Turns DER character-string content into UTF-8 text, applying each kind's character rules.
 * UTF8String is validated, while NumericString, PrintableString and IA5String are checked byte by
 * byte and copied. T61String and GeneralString are copied unchecked, and BMPString is converted
 * from big-endian UTF-16 code units.
 */
#include "platform/der/der.h"

#include "platform/bytes/utf8.h"

namespace platform::der {

namespace {

std::string asText(Bytes c) { return std::string(reinterpret_cast<const char*>(c.data()), c.size()); }

// Not in X.680's set, but common in real certificates ("*.example.com").
bool printableWhenDecoding(std::uint8_t c) { return isPrintableStringChar(c) || c == '*' || c == '&'; }

std::string bmpToUtf8(Bytes c) {
    std::string out;
    out.reserve(c.size());
    std::size_t units = c.size() / 2;
    // Each code unit is two bytes, high byte first.
    auto unit = [&](std::size_t i) { return static_cast<std::uint32_t>(c[2 * i] << 8 | c[2 * i + 1]); };
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t u = unit(i);
        // A high surrogate followed by a low one combines into one code point; e.g. d83d de00
        // gives 0x10000 + 0x3d * 1024 + 0x200 = 0x1f600.
        if (u >= 0xd800 && u <= 0xdbff && i + 1 < units && unit(i + 1) >= 0xdc00 && unit(i + 1) <= 0xdfff) {
            bytes::appendRune(out, 0x10000 + ((u - 0xd800) << 10) + (unit(i + 1) - 0xdc00));
            ++i;
        } else if (u >= 0xd800 && u <= 0xdfff) {
            bytes::appendRune(out, 0xfffd);
        } else {
            bytes::appendRune(out, u);
        }
    }
    return out;
}

}  // namespace

bool isPrintableStringChar(std::uint8_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case ' ': case '\'': case '(': case ')': case '+': case ',': case '-': case '.': case '/':
    case ':': case '=': case '?':
        return true;
    default:
        return false;
    }
}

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
        if (!bytes::validUtf8(std::string_view(reinterpret_cast<const char*>(c.data()), c.size()))) return syntaxError("invalid UTF-8 string");
        return asText(c);
    case universal::NumericString:
        for (auto b : c) {
            if (!(b == ' ' || (b >= '0' && b <= '9'))) return syntaxError("NumericString contains invalid character");
        }
        return asText(c);
    case universal::PrintableString:
        for (auto b : c) {
            // The wider decoding set accepts '*' and '&', which isPrintableStringChar rejects.
            if (!printableWhenDecoding(b)) return syntaxError("PrintableString contains invalid character");
        }
        return asText(c);
    case universal::IA5String:
        for (auto b : c) {
            // IA5 is 7-bit: any byte with the top bit set fails.
            if (b >= 0x80) return syntaxError("IA5String contains invalid character");
        }
        return asText(c);
    case universal::T61String:
    case universal::GeneralString:
        return asText(c);
    case universal::BMPString:
        // An odd length cannot form whole code units.
        if (c.size() % 2) return syntaxError("invalid BMPString");
        // A trailing NUL, which some encoders add, is not part of the text.
        if (c.size() >= 2 && c[c.size() - 1] == 0 && c[c.size() - 2] == 0) c = c.first(c.size() - 2);
        return bmpToUtf8(c);
    default:
        return structureError("unsupported string type");
    }
}

}  // namespace platform::der
