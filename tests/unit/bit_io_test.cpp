#include <gtest/gtest.h>

#include "engine_io.h"

using Bytes = std::vector<uint8_t>;

TEST(BitReader, PeeksAndConsumesAcrossWordBoundaries) {
    RequantEngine e;
    const Bytes in = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    readFromBytes(e, in);
    EXPECT_EQ(e.peekBits(32), 0x12345678u);
    EXPECT_EQ(e.getBits(4), 0x1u);
    EXPECT_EQ(e.getBits(20), 0x23456u);
    // Eight bits remain of the first word and two bytes behind it.
    EXPECT_EQ(e.getBits(16), 0x789Au);
    EXPECT_EQ(e.dc.readPtr, e.dc.readEnd);
    EXPECT_EQ(e.getBits(8), 0xBCu);
    // Past the end the window supplies zeros and its count goes negative.
    EXPECT_EQ(e.getBits(16), 0u);
    EXPECT_LT(e.dc.windowBits, 0);
    EXPECT_EQ(e.peekBits(32), 0u);
}

TEST(BitReader, CopyBitsCopiesExactlyWhatItConsumes) {
    RequantEngine e;
    Bytes out(16);
    writeTo(e, out);
    const Bytes in = {0xDE, 0xAD, 0xBE, 0xEF, 0xF0};
    readFromBytes(e, in);
    e.copyBits(0);
    EXPECT_EQ(e.dc.windowBits, 32);
    e.copyBits(32);
    EXPECT_EQ(e.getCopyBits(4), 0xFu);
    EXPECT_EQ(writtenBytes(e), (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0xF0, 0, 0, 0}));
}

TEST(BitWriter, PutBitsStoresWholeWordsAcrossBoundaries) {
    RequantEngine e;
    Bytes out(12);
    writeTo(e, out);
    e.putBits(0x1A5, 8);  // only the low 8 bits count
    e.putBits(0x3, 20);   // 28 bits so far
    EXPECT_EQ(e.out.outputPosition, 0);
    e.putBits(0x5F, 7);  // crosses the word boundary by three bits
    EXPECT_EQ(e.out.outputPosition, 4);
    EXPECT_EQ(e.out.accumulatedBits, 3);
    e.putTopBits(0x80000000u, 1);
    EXPECT_EQ(writtenBytes(e), (Bytes{0xA5, 0x00, 0x00, 0x3B, 0xF0, 0, 0, 0}));
}

TEST(BitWriter, AlignAndFlush) {
    struct Case {
        int bits;
        int alignAdds;
        int flushAdds;
    };
    for (const Case c : {Case{0, 0, 0}, Case{3, 5, 29}, Case{8, 8, 24}, Case{16, 8, 16}, Case{24, 8, 8}}) {
        SCOPED_TRACE(c.bits);
        RequantEngine e;
        Bytes out(8);
        writeTo(e, out);
        e.putBits(0, c.bits);
        e.alignOutput();
        EXPECT_EQ(e.out.outputPosition * 8 + e.out.accumulatedBits, c.bits + c.alignAdds);
        RequantEngine f;
        writeTo(f, out);
        f.putBits(0, c.bits);
        f.flushOutputWord();
        EXPECT_EQ(f.out.accumulatedBits, 0);
        EXPECT_EQ(f.out.outputPosition * 8, c.bits + c.flushAdds);
    }
}

TEST(BitWriter, WordsThatDoNotFitGoToTheSpillBuffer) {
    RequantEngine e;
    Bytes out(7);  // room for one word; three bytes stay empty
    writeTo(e, out);
    e.putBits(0x11223344, 32 - 1);
    e.putBits(0, 1);
    e.putBits(0x5566, 16);
    e.putBits(0x7788, 16);
    EXPECT_EQ(e.out.outputPosition, 4);
    ASSERT_EQ(e.spillLength, 4u);
    EXPECT_EQ(Bytes(e.spillBuffer, e.spillBuffer + 4), (Bytes{0x55, 0x66, 0x77, 0x88}));
}

TEST(BitWriter, EmitWindowBitsAppendsOnlyValidBits) {
    RequantEngine e;
    Bytes out(8);
    writeTo(e, out);
    const Bytes in = {0xAB, 0xCD};
    readFromBytes(e, in);
    e.skipBits(4);
    e.emitWindowBits();
    EXPECT_EQ(e.dc.windowBits, 0);
    e.emitWindowBits();
    EXPECT_EQ(writtenBytes(e), (Bytes{0xBC, 0xD0, 0, 0}));
}

TEST(NextStartCode, ShortensLongZeroRunsOnly) {
    struct Case {
        Bytes in;
        Bytes copied;
    };
    const Case cases[] = {
        // Five zero bytes in front of the prefix: three are dropped.
        {{0xAA, 0, 0, 0, 0, 0, 0, 0, 1, 0xB3}, {0xAA, 0, 0}},
        // Four zero bytes: two are dropped.
        {{0xAA, 0, 0, 0, 0, 0, 0, 1, 0xB3}, {0xAA, 0, 0}},
        // Two zero bytes in front of the prefix are copied whole.
        {{0xAA, 0, 0, 0, 0, 1, 0xB3}, {0xAA, 0, 0}},
        // At the start of a scan the first zero byte is copied.
        {{0, 0, 0, 1, 0xB3}, {0}},
    };
    for (const Case& c : cases) {
        RequantEngine e;
        Bytes out(16);
        writeTo(e, out);
        readFromBytes(e, c.in);
        e.nextStartCode();
        EXPECT_EQ(e.peekBits(32), 0x000001B3u);
        Bytes expected = c.copied;
        expected.resize(4);
        EXPECT_EQ(writtenBytes(e), expected);
    }
}

TEST(NextStartCode, LeavesTheLastBytesInTheWindowWhenNoPrefixFollows) {
    RequantEngine e;
    Bytes out(16);
    writeTo(e, out);
    const Bytes in = {1, 2, 3, 4, 5, 6, 0, 0};
    readFromBytes(e, in);
    e.nextStartCode();
    EXPECT_EQ(e.dc.readPtr, e.dc.readEnd);
    EXPECT_EQ(e.peekBits(32), 0x05060000u);
    EXPECT_EQ(writtenBytes(e), (Bytes{1, 2, 3, 4}));
}

TEST(CopyExtraInformation, CopiesEachFlaggedByteAndTheClosingBit) {
    RequantEngine e;
    Bytes out(8);
    writeTo(e, out);
    // 1, 0x5A, 1, 0xC3, 0 and then five more bits.
    const Bytes in = {0xAD, 0x70, 0xD7, 0xFF};
    readFromBytes(e, in);
    EXPECT_EQ(e.copyExtraInformation(), 2);
    EXPECT_EQ(e.out.accumulatedBits, 19);
    EXPECT_EQ(writtenBytes(e), (Bytes{0xAD, 0x70, 0xC0, 0}));
}
