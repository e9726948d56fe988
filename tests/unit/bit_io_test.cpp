#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine_io.h"
#include "start_codes.h"

using Bytes = std::vector<uint8_t>;

TEST(BitReader, PeeksAndConsumesAcrossWordBoundaries) {
    const Bytes in = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    BitReader r(in.data(), in.data() + in.size());
    r.refill();
    EXPECT_EQ(r.peek(32), 0x12345678u);
    EXPECT_EQ(r.get(4), 0x1u);
    EXPECT_EQ(r.get(20), 0x23456u);
    // Eight bits remain of the first word and two bytes behind it.
    EXPECT_EQ(r.get(16), 0x789Au);
    EXPECT_EQ(r.settled().ptr(), r.end());
    EXPECT_EQ(r.get(8), 0xBCu);
    // Past the end the window supplies zeros and its count goes negative.
    EXPECT_EQ(r.get(16), 0u);
    EXPECT_LT(r.bitsLoaded(), 0);
    EXPECT_EQ(r.peek(32), 0u);
}

// A window of 32 bits refilled one byte at a time whenever it holds 24 or
// fewer, as the byte-level code expects a settled reader to stand.
struct ByteWindow {
    const uint8_t* ptr;
    const uint8_t* end;
    uint32_t window = 0;
    int32_t bits = 0;

    void refill() {
        if (bits < 0 && ptr < end) bits = 0;
        while (bits <= 24 && ptr < end) {
            window |= uint32_t(*ptr++) << (24 - bits);
            bits += 8;
        }
    }
    void skip(int n) {
        window = n == 32 ? 0 : window << n;
        bits -= n;
        refill();
    }
};

// Wherever the reader stands, after any mix of skips, consumes and
// refills, near the end of the input and past it, and with its end moved:
// settled, it holds what the byte window holds.
TEST(BitReader, SettlesToWhatAByteWindowHolds) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 2000; ++trial) {
        SCOPED_TRACE(trial);
        Bytes in(std::uniform_int_distribution<size_t>(0, 40)(rng));
        for (uint8_t& b : in) b = uint8_t(rng());
        BitReader r(in.data(), in.data() + in.size());
        ByteWindow w{in.data(), in.data() + in.size()};
        r.refill();
        w.refill();
        for (int step = 0; step < 30; ++step) {
            const int n = std::uniform_int_distribution<int>(0, 24)(rng);
            switch (rng() % 4) {
            case 0:
                r.skip(n);
                break;
            case 1:
                r.consume(n);
                r.refill();
                break;
            case 2:
                r.settle();
                r.skip(n);
                break;
            default: {
                // Bounded to the byte the window stands at, or behind it.
                const BitReader s = r.settled();
                const uint8_t* end = std::min<const uint8_t*>(s.ptr() + (rng() % 6), in.data() + in.size());
                r.setEnd(end);
                w.end = end;
                r.skip(n);
                break;
            }
            }
            w.skip(n);
            const BitReader s = r.settled();
            ASSERT_EQ(s.ptr(), w.ptr) << step;
            ASSERT_EQ(s.bitsLoaded(), w.bits) << step;
            ASSERT_EQ(s.window(), w.bits > 0 ? w.window : 0u) << step;
            ASSERT_EQ(s.endInView(), w.ptr == w.end) << step;
        }
    }
}

TEST(BitReader, CopyBitsCopiesExactlyWhatItConsumes) {
    RequantEngine e;
    Bytes out(16);
    writeTo(e, out);
    const Bytes in = {0xDE, 0xAD, 0xBE, 0xEF, 0xF0};
    readFromBytes(e, in);
    e.copyBits(0);
    EXPECT_EQ(e.reader.settled().bitsLoaded(), 32);
    e.copyBits(32);
    EXPECT_EQ(e.getCopyBits(4), 0xFu);
    EXPECT_EQ(writtenBytes(e), (Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0xF0, 0, 0, 0}));
}

BitWriter writerInto(Bytes& buffer) {
    BitWriter w;
    w.writeInto(buffer.data(), buffer.data() + buffer.size(), 0);
    return w;
}

Bytes padded(BitWriter& w) {
    w.padToWord();
    return Bytes(w.data, w.data + w.position);
}

TEST(BitWriter, PutStoresWholeWordsAcrossBoundaries) {
    Bytes out(12);
    BitWriter w = writerInto(out);
    w.put(0xA5, 8);
    w.put(0x3, 20);  // 28 bits so far
    EXPECT_EQ(w.position, 0);
    w.put(0x5F, 7);  // crosses the word boundary by three bits
    EXPECT_EQ(w.position, 4);
    EXPECT_EQ(w.bits, 3);
    EXPECT_EQ(w.pendingBits(), 0x7u);
    w.put(1, 1);
    EXPECT_EQ(padded(w), (Bytes{0xA5, 0x00, 0x00, 0x3B, 0xF0, 0, 0, 0}));
}

// Every offset into the first byte, lengths around whole words and bytes,
// behind a few pending bits or none: the copy is the bits one by one.
TEST(BitWriter, CopiesSpansOfInputBitForBit) {
    const Bytes source = {0xC3, 0x5A, 0x96, 0x0F, 0xE1, 0x7B, 0x24, 0xD8, 0x3C, 0xA5, 0x69, 0xF0, 0x1E, 0x87};
    for (int pending : {0, 5, 31})
        for (int32_t offset = 0; offset < 8; ++offset)
            for (int32_t count = 0; count + offset <= 8 * int32_t(source.size()); ++count) {
                Bytes out(32);
                Bytes expected(32);
                BitWriter copied = writerInto(out);
                BitWriter byBits = writerInto(expected);
                copied.put(0x2AAAAAAAu >> (31 - pending), pending);
                byBits.put(0x2AAAAAAAu >> (31 - pending), pending);
                copied.copy({source.data(), offset, count});
                for (int32_t k = offset; k < offset + count; ++k)
                    byBits.put(source[size_t(k / 8)] >> (7 - k % 8) & 1, 1);
                ASSERT_EQ(padded(copied), padded(byBits)) << pending << " " << offset << " " << count;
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
        e.writer.put(0, c.bits);
        e.alignOutput();
        EXPECT_EQ(e.writer.position * 8 + e.writer.bits, c.bits + c.alignAdds);
        BitWriter f = writerInto(out);
        f.put(0, c.bits);
        f.padToWord();
        EXPECT_EQ(f.bits, 0);
        EXPECT_EQ(f.position * 8, c.bits + c.flushAdds);
    }
}

TEST(BitWriter, WordsThatDoNotFitGoToTheSpillBuffer) {
    RequantEngine e;
    Bytes out(7);  // room for one word; three bytes stay empty
    writeTo(e, out);
    e.writer.put(0x11223344, 32 - 1);
    e.writer.put(0, 1);
    e.writer.put(0x5566, 16);
    e.writer.put(0x7788, 16);
    EXPECT_EQ(e.writer.position, 4);
    ASSERT_EQ(e.writer.spillLength, 4u);
    EXPECT_EQ(Bytes(e.spillBuffer, e.spillBuffer + 4), (Bytes{0x55, 0x66, 0x77, 0x88}));
}

TEST(BitWriter, EmitWindowBitsAppendsOnlyValidBits) {
    RequantEngine e;
    Bytes out(8);
    writeTo(e, out);
    const Bytes in = {0xAB, 0xCD};
    readFromBytes(e, in);
    e.reader.skip(4);
    e.emitWindowBits();
    EXPECT_EQ(e.reader.bitsLoaded(), 0);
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
        EXPECT_EQ(e.reader.peek(32), 0x000001B3u);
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
    EXPECT_EQ(e.reader.ptr(), e.reader.end());
    EXPECT_EQ(e.reader.peek(32), 0x05060000u);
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
        e.writer.put(0, offset);
        // The window as a carry leaves it: its bytes are not in front of the read pointer.
        e.reader.startWith(loadWord(window.data()), rest.data(), rest.data() + rest.size());
        e.nextStartCode();

        Bytes reference(256);
        BitWriter f = writerInto(reference);
        f.put(0, offset);
        for (uint8_t b : expected.copied) f.put(b, 8);
        EXPECT_EQ(writtenBytes(e), padded(f));
        const size_t held = std::min<size_t>(4, whole.size() - expected.stop);
        uint32_t front = 0;
        for (size_t k = 0; k < held; ++k) front |= uint32_t(whole[expected.stop + k]) << (24 - 8 * k);
        EXPECT_EQ(e.reader.window(), front);
        EXPECT_EQ(e.reader.bitsLoaded(), int32_t(8 * held));
        EXPECT_EQ(e.reader.ptr(), rest.data() + (expected.stop + held - window.size()));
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
    EXPECT_EQ(e.writer.bits, 19);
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
