#include <gtest/gtest.h>

#include "platform/bytes/ascii.h"

namespace platform::bytes {
namespace {

// The HTTP layer lower-cases whole system texts, the dial, TLS and log
// texts only their first letter; both leave non-ASCII bytes alone.
TEST(Ascii, LowerCasesAllOrTheFirstLetterOnly) {
    struct Case {
        std::string_view text, all, first;
    } cases[] = {
        {"Remote I/O error", "remote i/o error", "remote I/O error"},
        {"connection refused", "connection refused", "connection refused"},
        {"", "", ""},
        {"@[`{Z", "@[`{z", "@[`{Z"},  // the neighbours of A-Z stay
        {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lowerAscii(c.text), c.all) << c.text;
        EXPECT_EQ(lowerFirst(std::string(c.text)), c.first) << c.text;
    }
}

}  // namespace
}  // namespace platform::bytes
