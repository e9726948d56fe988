#include <gtest/gtest.h>

#include <algorithm>

#include "engine_io.h"
#include "start_codes.h"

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

// Every offset into the first byte, lengths around whole words and bytes,
// behind a few pending bits or none: the copy is the bits one by one.
TEST(BitWriter, CopiesSpansOfInputBitForBit) {
    const Bytes source = {0xC3, 0x5A, 0x96, 0x0F, 0xE1, 0x7B, 0x24, 0xD8, 0x3C, 0xA5, 0x69, 0xF0, 0x1E, 0x87};
    for (int pending : {0, 5, 31})
        for (int32_t offset = 0; offset < 8; ++offset)
            for (int32_t count = 0; count + offset <= 8 * int32_t(source.size()); ++count) {
                RequantEngine copied;
                RequantEngine byBits;
                Bytes out(32);
                Bytes expected(32);
                writeTo(copied, out);
                writeTo(byBits, expected);
                copied.putBits(0x2AAAAAAAu, pending);
                byBits.putBits(0x2AAAAAAAu, pending);
                copied.copyInputBits({source.data(), offset, count});
                for (int32_t k = offset; k < offset + count; ++k) byBits.putBits(source[size_t(k / 8)] >> (7 - k % 8) & 1, 1);
                ASSERT_EQ(writtenBytes(copied), writtenBytes(byBits)) << pending << " " << offset << " " << count;
            }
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

// The scan, byte by byte as the rule states it: what it copies and where it
// leaves the window, over the four bytes a window holds followed by `rest`.
struct ScanResult {
    Bytes copied;
    size_t stop;  // index of the byte at the front of the window
};

ScanResult scanByRule(const Bytes& s) {
    ScanResult r;
    uint32_t older = 1;
    uint32_t newer = 1;
    size_t i = 0;
    auto at = [&](size_t k) { return k < s.size() ? uint32_t(s[k]) : 0u; };
    for (;; ++i) {
        const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        if (v == 1 || i + 4 >= s.size()) break;
        if (!(older == 0 && newer == 0 && v == 0)) r.copied.push_back(s[i]);
        older = newer;
        newer = v;
    }
    r.stop = i;
    return r;
}

// Long input is scanned where it lies; it must come out exactly as the byte
// steps would have it, wherever the zero runs and the prefix fall, whatever
// the writer's bit position, and with the window's first bytes taken from
// another buffer (a carried sample) than the rest.
TEST(NextStartCode, ScanOfLongInputMatchesTheByteRule) {
    uint32_t seed = 12345;
    auto random = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int trial = 0; trial < 3000; ++trial) {
        SCOPED_TRACE(trial);
        const Bytes window = {uint8_t(random(3)), uint8_t(random(2) * 0x47), 0, uint8_t(random(2))};
        Bytes rest(random(120));
        for (uint8_t& b : rest) {
            const uint32_t kind = random(10);
            b = kind < 6 ? 0 : kind < 7 ? 1 : uint8_t(random(256));
        }
        Bytes whole = window;
        whole.insert(whole.end(), rest.begin(), rest.end());
        const ScanResult expected = scanByRule(whole);

        RequantEngine e;
        Bytes out(256);
        writeTo(e, out);
        const int offset = int(random(32));
        e.putBits(0, offset);
        // The window as a carry leaves it: its bytes are not in front of readPtr.
        e.dc.window = uint32_t(window[0]) << 24 | uint32_t(window[1]) << 16 | uint32_t(window[2]) << 8 | window[3];
        e.dc.windowBits = 32;
        e.dc.readPtr = rest.data();
        e.dc.readEnd = rest.data() + rest.size();
        e.nextStartCode();

        RequantEngine f;
        Bytes reference(256);
        writeTo(f, reference);
        f.putBits(0, offset);
        for (uint8_t b : expected.copied) f.putBits(b, 8);
        EXPECT_EQ(writtenBytes(e), writtenBytes(f));
        const size_t held = std::min<size_t>(4, whole.size() - expected.stop);
        uint32_t front = 0;
        for (size_t k = 0; k < held; ++k) front |= uint32_t(whole[expected.stop + k]) << (24 - 8 * k);
        EXPECT_EQ(e.dc.window, front);
        EXPECT_EQ(e.dc.windowBits, int32_t(8 * held));
        EXPECT_EQ(e.dc.readPtr, rest.data() + (expected.stop + held - window.size()));
    }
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

// The word-at-a-time scan against the plain rule, on bytes that are mostly
// zeros and ones, from every start to every end of a short buffer.
TEST(StartCodePrefix, FindsTheFirstWholePrefixLikeAByteScan) {
    std::vector<uint8_t> bytes(80);
    uint32_t state = 12345;
    for (int round = 0; round < 200; ++round) {
        for (uint8_t& b : bytes) {
            state = state * 1103515245u + 12345u;
            const uint32_t r = state >> 24;
            b = r < 150 ? 0 : r < 200 ? 1 : uint8_t(r);
        }
        for (size_t from = 0; from < bytes.size(); ++from) {
            for (size_t to = from; to <= bytes.size(); ++to) {
                const uint8_t* expected = nullptr;
                for (size_t i = from; i + 3 <= to && !expected; ++i)
                    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) expected = &bytes[i];
                ASSERT_EQ(findStartCodePrefix(bytes.data() + from, bytes.data() + to), expected)
                    << "round " << round << " from " << from << " to " << to;
            }
        }
    }
}
