#pragma once
// Compact JSON output: strings with the escapes that keep replies safe to
// embed in HTML, and time values in RFC 3339 form.
#include <string>
#include <string_view>

#include "platform/clock/time.h"
#include "platform/error.h"

namespace platform::json {

// Appends s as a JSON string: " and \ escaped, \n \r \t, other control
// bytes as \u00xx, < > & as \u003c \u003e \u0026, U+2028 and U+2029
// escaped, each byte of invalid UTF-8 as \ufffd.
void appendString(std::string& out, std::string_view s);
// Appends t as a JSON string; fails, appending nothing, outside years
// 0..9999.
[[nodiscard]] Result<void> appendTime(std::string& out, const clock::Time& t);

}  // namespace platform::json
