/*
 * Checks that Writer's length blocks reserve a prefix and fill it with the count of bytes written
 * inside them, either when the block object leaves scope or on close(). Each test then reads the
 * result back or compares raw bytes, and ok() must turn false once a count exceeds its prefix
 * width.
 */
#include "platform/bytes/writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/bytes/reader.h"

using platform::bytes::Reader;
using platform::bytes::Writer;
using Buf = std::vector<std::uint8_t>;

TEST(Writer, NestedBlocksPatchTheirLengthsAndReadBack) {
    Writer w;
    w.u8(0x16);
    {
        auto outer = w.u24Block();
        w.u16(0x0303);
        {
            auto inner = w.u16Block();
            w.u32(0xA1B2C3D4);
            auto empty = w.u8Block();
        }
        w.u64(0x0102030405060708);
    }
    // Outer length 17 = 2 (u16) + 2 (inner prefix) + 5 (the u32 and the empty block's one-byte
    // prefix) + 8 (u64).
    EXPECT_EQ(w.data(), (Buf{0x16, 0, 0, 17, 3, 3, 0, 5, 0xA1, 0xB2, 0xC3, 0xD4, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(w.ok());

    Reader r(w.data()), outer, inner, empty;
    std::uint8_t t;
    ASSERT_TRUE(r.readU8(t) && r.readU24Prefixed(outer) && r.empty());
    ASSERT_TRUE(outer.skip(2) && outer.readU16Prefixed(inner) && inner.skip(4) && inner.readU8Prefixed(empty));
    EXPECT_TRUE(inner.empty() && empty.empty());
}

TEST(Writer, AppendsToABufferGivenAndClosesEarly) {
    Buf out{9};
    Writer w(out);
    auto b = w.u8Block();
    w.text("ab");
    b.close();
    // The block is already closed, so this byte lands after it and the prefix stays 2.
    w.bytes(Buf{7});
    EXPECT_EQ(out, (Buf{9, 2, 'a', 'b', 7}));
}

TEST(Writer, BlockLongerThanItsPrefixIsReported) {
    Writer w;
    {
        auto b = w.u8Block();
        w.bytes(Buf(256, 0));
    }
    EXPECT_FALSE(w.ok());
    Writer fits;
    {
        auto b = fits.u8Block();
        fits.bytes(Buf(255, 0));
    }
    EXPECT_TRUE(fits.ok());
    EXPECT_EQ(fits.data()[0], 255);
}
