/*
 * Checks the big-endian Reader: each fixed-width read takes bytes from the front, and a read that
 * does not fit, whether a plain number or a length-prefixed block, fails without moving the
 * cursor.
 */
#include "platform/bytes/reader.h"

#include <gtest/gtest.h>

#include <vector>

using platform::bytes::Bytes;
using platform::bytes::Reader;

TEST(Reader, ReadsBigEndianAndStopsAtTheEnd) {
    std::vector<std::uint8_t> d{1, 2, 3, 4, 5, 6};
    Reader r(d);
    std::uint16_t a;
    std::uint32_t b;
    ASSERT_TRUE(r.readU16(a));
    EXPECT_EQ(a, 0x0102);
    ASSERT_TRUE(r.readU24(b));
    EXPECT_EQ(b, 0x030405u);
    EXPECT_FALSE(r.readU16(a));  // one byte left
    EXPECT_EQ(r.size(), 1u);     // failed read leaves the cursor
    std::uint8_t c;
    ASSERT_TRUE(r.readU8(c));
    EXPECT_EQ(c, 6);
    EXPECT_TRUE(r.empty());
}

TEST(Reader, PrefixedBlockMustFit) {
    std::vector<std::uint8_t> ok{0, 2, 9, 8, 7};
    Reader r(ok), child;
    ASSERT_TRUE(r.readU16Prefixed(child));
    EXPECT_EQ(child.size(), 2u);
    EXPECT_EQ(r.size(), 1u);

    std::vector<std::uint8_t> bad{0, 5, 1};
    Reader r2(bad);
    EXPECT_FALSE(r2.readU16Prefixed(child));
    // The prefix claims 5 bytes while only 1 follows, so even the two prefix bytes stay unread.
    EXPECT_EQ(r2.position(), 0u);
}
