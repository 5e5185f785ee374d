/*
 * Appends JSON string and time values to a caller's buffer. appendString copies each run of
 * table-plain bytes in one append and escapes the rest one byte at a time, or one UTF-8 sequence
 * at a time from 0x80 up.
 */
#include "platform/json/writer.h"

#include "platform/clock/clock.h"
#include "platform/bytes/utf8.h"

namespace platform::json {
namespace {

// Built at compile time: printable ASCII from 0x20 to 0x7f is plain, except the quote and
// backslash JSON escapes and < > &. Every byte from 0x80 up stays false, so UTF-8 is checked.
constexpr auto plainTable = [] {
    struct T {
        bool v[256]{};
    } t;
    for (int c = 0x20; c < 0x80; ++c) t.v[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    return t;
}();

}  // namespace

void appendString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<std::uint8_t>(s[i]);
        if (plainTable.v[c]) {
            std::size_t j = i + 1;
            while (j < s.size() && plainTable.v[static_cast<std::uint8_t>(s[j])]) ++j;
            out.append(s.substr(i, j - i));
            i = j;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                out.append("\\u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            }
            ++i;
            continue;
        }
        char32_t cp;
        const std::size_t len = bytes::decodeRune(s, i, cp);
        if (len == 0) {
            out.append("\\ufffd");
            ++i;
        } else if (cp == 0x2028 || cp == 0x2029) {
            out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
            i += len;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    out.push_back('"');
}

Result<void> appendTime(std::string& out, const clock::Time& t) {
    out.push_back('"');
    if (!clock::appendRFC3339Nano(out, t)) {
        // Takes back the opening quote before the error returns.
        out.pop_back();
        return fail("json: time value year outside of range [0,9999]");
    }
    out.push_back('"');
    return {};
}

}  // namespace platform::json
