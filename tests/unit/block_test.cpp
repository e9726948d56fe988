#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <vector>

#include "coefficient_codes.h"
#include "engine_io.h"
#include "requant_engine.h"
#include "vlc_tables.h"

bool operator==(const RunLevelPair& a, const RunLevelPair& b) {
    return a.run == b.run && a.level == b.level;
}

void PrintTo(const RunLevelPair& p, std::ostream* os) {
    *os << "(" << p.run << ", " << p.level << ")";
}

namespace {

using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<RunLevelPair>;

// Blocks are made bit-exact with the engine's own writers, read back with its
// own readers, and compared as run/level pairs.
class BlockTest : public ::testing::Test {
protected:
    // Runs `write` into a scratch output and returns what `result` makes of
    // it; the output in progress is put back.
    template <typename Result>
    auto onScratch(const std::function<void()>& write, Result result) {
        const BitWriter kept = e.writer;
        Bytes buffer(1024);
        writeTo(e, buffer);
        write();
        const auto value = result();
        e.writer = kept;
        return value;
    }

    // The bytes that `write` produces.
    Bytes bitsOf(const std::function<void()>& write) {
        return onScratch(write, [this] { return writtenBytes(e); });
    }

    // How many bits `write` produces.
    int bitCount(const std::function<void()>& write) {
        return onScratch(write, [this] { return e.writer.position * 8 + e.writer.bits; });
    }

    // Bits the reader has consumed of the input.
    int consumed() const { return int(e.reader.ptr() - input.data()) * 8 - e.reader.bitsLoaded(); }

    // Makes the input, points the reader at it and the writer at `output`;
    // the input stands for a slice's data, so unchanged blocks can be copied.
    void setInput(const std::function<void()>& write) {
        input = bitsOf(write);
        readFromBytes(e, input);
        e.sliceData = input.data();
        writeTo(e, output);
    }

    // The escape form of a pair, whether or not the pair has a code word.
    void writeEscape(int run, int level) {
        e.writer.put(1, 6);
        e.writer.put(uint32_t(run), 6);
        e.writer.put(uint32_t(level) & 0xFFF, 12);
    }

    // A damaged block has sixteen zero bits, no code at all, before its end.
    void writeNonIntra(const Pairs& pairs, bool damaged = false) {
        coeff::writeFirstCoefficient(e.writer, pairs[0].run, pairs[0].level);
        for (size_t k = 1; k < pairs.size(); ++k) coeff::writeRunLevel(e.writer, pairs[k].run, pairs[k].level, false);
        if (damaged) e.writer.put(0, 16);
        coeff::writeEndOfBlock(e.writer, false);
    }

    void writeIntra(int cc, int32_t differential, const Pairs& pairs, bool tableOne, bool damaged = false) {
        coeff::writeDcDifferential(e.writer, cc == 0 ? vlc::dcSizeLuminanceCode : vlc::dcSizeChrominanceCode,
                                   differential);
        for (const RunLevelPair& p : pairs) coeff::writeRunLevel(e.writer, p.run, p.level, tableOne);
        if (damaged) e.writer.put(0, 16);
        coeff::writeEndOfBlock(e.writer, tableOne);
    }

    Pairs stored(int i) const {
        Pairs pairs;
        for (const RunLevelPair* p = e.blockStore[i]; p->level != 0; ++p) pairs.push_back(*p);
        return pairs;
    }

    // Reads a non-intra block back from the output.
    Pairs readBackNonIntra() {
        const Bytes bytes = writtenBytes(e);
        readFromBytes(e, bytes);
        Pairs pairs;
        CoeffMode mode = CoeffMode::firstNonIntra;
        for (CoeffCode c = coeff::readCode(e.reader, coeff::windowFor(mode)); c.kind == CoeffCode::coefficient;
             c = coeff::readCode(e.reader, coeff::windowFor(mode))) {
            pairs.push_back({c.run, c.negative ? -c.magnitude : c.magnitude});
            mode = CoeffMode::tableB14;
        }
        return pairs;
    }

    RequantEngine e;
    MacroblockState mb{};
    Bytes input;
    Bytes output = Bytes(1024);
};

Pairs runsOfZero(int count, int level) {
    return Pairs(size_t(count), RunLevelPair{0, level});
}

struct RescaleCase {
    const char* what;
    int32_t scaleIn;
    int32_t scaleOut;
    Pairs in;
    Pairs out;
};

const RescaleCase kRescaleCases[] = {
    {"threshold 2", 8, 12, {{0, 1}, {0, 2}, {0, 3}, {0, -5}, {0, -1}}, {{1, 1}, {0, 2}, {0, -3}}},
    {"dropped position joins the next run", 4, 8, {{0, 1}, {2, 4}}, {{3, 2}}},
    {"equal scales keep everything", 10, 10, {{0, 1}, {5, -7}, {40, 2}}, {{0, 1}, {5, -7}, {40, 2}}},
    {"every coefficient below threshold", 8, 24, {{0, 1}, {0, -2}}, {}},
    {"merged run beyond 31 takes the escape", 4, 8, {{20, 1}, {20, 4}}, {{41, 2}}},
    {"large level takes the escape", 20, 30, {{0, 2047}, {0, -3}}, {{0, 1364}, {0, -2}}},
    {"large ratio", 2, 62, {{0, 40}, {0, -30}, {0, 31}}, {{0, 1}, {1, 1}}},
};

TEST_F(BlockTest, BPictureBlockIsRescaledIntoTheStore) {
    for (const RescaleCase& c : kRescaleCases) {
        SCOPED_TRACE(c.what);
        setInput([&] { writeNonIntra(c.in); });
        e.quantScaleIn = c.scaleIn;
        e.quantScaleOut = c.scaleOut;
        EXPECT_EQ(e.rescaleNonIntraBlock(2), int32_t(c.out.size()));
        EXPECT_FALSE(e.parseError);
        // A block whose scale stays leaves as its input bits, with no pairs stored.
        EXPECT_EQ(e.blockBits[2].count > 0, c.scaleIn == c.scaleOut);
        if (c.scaleIn != c.scaleOut) {
            EXPECT_EQ(stored(2), c.out);
        }
        if (c.out.empty()) continue;
        // Written with the ordinary code when the first run is not 0, with
        // the first-coefficient code otherwise; both read back the same.
        coeff::writeStoredBlock(e, e.writer, 2);
        EXPECT_EQ(readBackNonIntra(), c.out);
    }
}

TEST_F(BlockTest, PPictureBlockIsCopiedAndTrimmedUnderRatePressure) {
    const Pairs five = {{0, 3}, {1, -2}, {0, 1}, {2, 5}, {0, -1}, {0, 1}, {3, 1}, {0, 2}, {1, 1}};
    // escaped: the pair written as an escape though it has a code word, so
    // that the block's bits cannot stand for it (-1: none).
    struct {
        size_t pairs;
        int32_t rateMeasure;
        size_t kept;
        int escaped;
    } cases[] = {{5, 120, 5, -1}, {5, 121, 4, -1}, {5, 131, 3, -1}, {5, 141, 2, -1}, {3, 150, 2, -1},
                 {2, 150, 2, -1}, {1, 150, 1, -1},  {9, 141, 6, -1},  {9, 131, 7, -1},  {9, 141, 6, 1},
                 {9, 141, 6, 8},  {5, 120, 5, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.pairs << " pairs at rate " << c.rateMeasure << ", escaped " << c.escaped);
        const Pairs in(five.begin(), five.begin() + long(c.pairs));
        setInput([&] {
            for (size_t k = 0; k < in.size(); ++k) {
                if (int(k) == c.escaped)
                    writeEscape(in[k].run, in[k].level);
                else if (k == 0)
                    coeff::writeFirstCoefficient(e.writer, in[k].run, in[k].level);
                else
                    coeff::writeRunLevel(e.writer, in[k].run, in[k].level, false);
            }
            coeff::writeEndOfBlock(e.writer, false);
        });
        e.rateMeasure = c.rateMeasure;
        e.copyNonIntraBlock(7);
        EXPECT_FALSE(e.parseError);
        const Pairs kept(five.begin(), five.begin() + long(c.kept));
        // The pairs that stay are copied, and the block closed behind them;
        // where the bits cannot stand for them, they are written from the store.
        EXPECT_EQ(e.blockBits[7].count > 0, c.escaped < 0);
        if (c.escaped >= 0) {
            EXPECT_EQ(stored(7), kept);
        }
        coeff::writeStoredBlock(e, e.writer, 7);
        EXPECT_EQ(writtenBytes(e), bitsOf([&] { writeNonIntra(kept); }));
    }
}

// Blocks whose levels stay leave as their input bits, unless a code word is
// not the one the writers produce for its pair: an escape for a pair with a
// code word, or a long Table B.14 word read in Table B.15 mode.
TEST_F(BlockTest, UnchangedBlocksAreCopiedUnlessAWordDiffersFromTheWriters) {
    enum class Routine { copy, rescale, intraB14, intraB15 };
    struct Case {
        const char* what;
        Routine routine;
        std::function<void()> writeInput;
        Pairs pairs;
        bool copied;
    };
    const Case cases[] = {
        {"P block, with an escape where one is due",
         Routine::copy,
         [this] {
             writeNonIntra({{0, 3}, {1, -2}, {40, 1}});
         },
         {{0, 3}, {1, -2}, {40, 1}},
         true},
        {"P block of long Table B.14 words",
         Routine::copy,
         [this] {
             writeNonIntra({{0, 12}, {1, -6}, {0, 40}, {5, 3}, {31, 1}});
         },
         {{0, 12}, {1, -6}, {0, 40}, {5, 3}, {31, 1}},
         true},
        {"B block, equal scales",
         Routine::rescale,
         [this] {
             writeNonIntra({{0, 45}, {2, -1}});
         },
         {{0, 45}, {2, -1}},
         true},
        {"escaped first coefficient",
         Routine::copy,
         [this] {
             writeEscape(0, 1);
             coeff::writeEndOfBlock(e.writer, false);
         },
         {{0, 1}},
         false},
        {"escaped later coefficient",
         Routine::rescale,
         [this] {
             coeff::writeFirstCoefficient(e.writer, 0, 2);
             writeEscape(1, -2);
             coeff::writeEndOfBlock(e.writer, false);
         },
         {{0, 2}, {1, -2}},
         false},
        {"intra, Table B.14",
         Routine::intraB14,
         [this] {
             writeIntra(0, -7, {{0, 9}, {3, -1}}, false);
         },
         {{0, 9}, {3, -1}},
         true},
        {"intra, Table B.14 word read in Table B.15 mode",
         Routine::intraB15,
         [this] {
             coeff::writeDcDifferential(e.writer, vlc::dcSizeLuminanceCode, -7);
             coeff::writeRunLevel(e.writer, 0, 8, false);
             coeff::writeEndOfBlock(e.writer, true);
         },
         {{0, 8}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool intra = c.routine == Routine::intraB14 || c.routine == Routine::intraB15;
        e.headers.intra_vlc_format = c.routine == Routine::intraB15;
        setInput(c.writeInput);
        e.quantScaleIn = e.quantScaleOut = 8;
        e.rateMeasure = 100;
        Bytes expected;
        if (intra) {
            mb = MacroblockState{};
            e.requantIntraBlocks(mb, 0, 1);
            expected = bitsOf([&] { writeIntra(0, -7, c.pairs, c.routine == Routine::intraB15); });
        } else {
            if (c.routine == Routine::copy) {
                e.copyNonIntraBlock(1);
            } else {
                EXPECT_EQ(e.rescaleNonIntraBlock(1), int32_t(c.pairs.size()));
            }
            if (!c.copied) {
                EXPECT_EQ(stored(1), c.pairs);
            }
            EXPECT_EQ(e.blockBits[1].count > 0, c.copied);
            coeff::writeStoredBlock(e, e.writer, 1);
            expected = bitsOf([&] { writeNonIntra(c.pairs); });
        }
        EXPECT_FALSE(e.parseError);
        const Bytes written = writtenBytes(e);
        EXPECT_EQ(written, expected);
        EXPECT_EQ(written == input, c.copied);
    }
}

struct IntraCase {
    const char* what;
    bool tableOne;
    int32_t scaleIn;
    int32_t scaleOut;
    Pairs in;
    Pairs out;
};

const IntraCase kIntraCases[] = {
    {"table B.14", false, 8, 12, {{0, 1}, {0, 2}, {3, -5}}, {{1, 1}, {3, -3}}},
    {"table B.15", true, 8, 12, {{0, 1}, {0, 2}, {3, -5}}, {{1, 1}, {3, -3}}},
    {"every AC coefficient dropped", true, 8, 16, {{0, 1}, {4, -1}}, {}},
    {"equal scales, last position", false, 6, 6, {{0, 9}, {61, -1}}, {{0, 9}, {61, -1}}},
};

TEST_F(BlockTest, IntraBlockIsRescaledWhileRead) {
    for (const IntraCase& c : kIntraCases) {
        SCOPED_TRACE(c.what);
        e.headers.intra_vlc_format = c.tableOne;
        setInput([&] { writeIntra(0, -7, c.in, c.tableOne); });
        e.quantScaleIn = c.scaleIn;
        e.quantScaleOut = c.scaleOut;
        mb = MacroblockState{};
        e.requantIntraBlocks(mb, 0, 1);
        EXPECT_FALSE(e.parseError);
        EXPECT_EQ(writtenBytes(e), bitsOf([&] { writeIntra(0, -7, c.out, c.tableOne); }));
    }
}

TEST_F(BlockTest, IntraDcFollowsTheColourComponentOfTheBlock) {
    const struct {
        int block;
        int cc;
    } cases[] = {{0, 0}, {3, 0}, {4, 1}, {5, 2}, {6, 1}, {7, 2}, {10, 1}, {11, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "block " << c.block);
        setInput([&] { writeIntra(c.cc, 3, {}, false); });
        mb = MacroblockState{};
        mb.dcPredIn[0] = 10;
        mb.dcPredIn[1] = 20;
        mb.dcPredIn[2] = 30;
        e.quantScaleIn = e.quantScaleOut = 8;
        e.requantIntraBlocks(mb, c.block, c.block + 1);
        // Only this component's sums move; the output sum was behind by the
        // input sum, so the written differential makes up for it.
        const int32_t expected[3] = {10, 20, 30};
        for (int cc = 0; cc < 3; ++cc) {
            EXPECT_EQ(mb.dcPredIn[cc], expected[cc] + (cc == c.cc ? 3 : 0));
            EXPECT_EQ(mb.dcPredOut[cc], cc == c.cc ? expected[cc] + 3 : 0);
        }
        EXPECT_EQ(writtenBytes(e), bitsOf([&] { writeIntra(c.cc, expected[c.cc] + 3, {}, false); }));
    }
}

enum class Routine { rescale, copy, intra };

struct DamageCase {
    const char* what;
    Routine routine;
    Pairs in;
    bool invalidTail;  // sixteen zero bits after the coefficients, before the end of block
    size_t good;       // coefficients in front of the damage; all of them when there is none
    int32_t scaleOut = 8;  // 16 drops every level of 1, several words at a lookup
};

const DamageCase kDamageCases[] = {
    {"64 coefficients fill a B block", Routine::rescale, runsOfZero(64, 2), false, 64},
    {"65 coefficients overrun a B block", Routine::rescale, runsOfZero(65, 2), false, 64},
    {"64 coefficients fill a P block", Routine::copy, runsOfZero(64, -1), false, 64},
    {"65 coefficients overrun a P block", Routine::copy, runsOfZero(65, -1), false, 64},
    {"run 63 reaches the last position", Routine::copy, {{63, 1}}, false, 1},
    {"a coefficient behind position 63", Routine::rescale, {{63, 1}, {0, 1}}, false, 1},
    {"63 AC coefficients fill an intra block", Routine::intra, runsOfZero(63, 1), false, 63},
    {"64 AC coefficients overrun an intra block", Routine::intra, runsOfZero(64, 1), false, 63},
    {"intra run 62 reaches the last position", Routine::intra, {{62, 1}}, false, 1},
    {"intra run 63 is past it", Routine::intra, {{5, 1}, {63, 1}}, false, 1},
    {"invalid code in a B block", Routine::rescale, {{0, 1}}, true, 1},
    {"invalid code in a P block", Routine::copy, {{0, 1}}, true, 1},
    {"invalid code in an intra block", Routine::intra, {{0, 1}}, true, 1},
    {"64 dropped ones fill a B block", Routine::rescale, runsOfZero(64, 1), false, 64, 16},
    {"65 dropped ones overrun a B block", Routine::rescale, runsOfZero(65, 1), false, 64, 16},
    {"63 dropped ones fill an intra block", Routine::intra, runsOfZero(63, -1), false, 63, 16},
    {"64 dropped ones overrun an intra block", Routine::intra, runsOfZero(64, -1), false, 63, 16},
};

TEST_F(BlockTest, DamagedBlocksSetParseErrorAndStayInTheirSlots) {
    const RunLevelPair sentinel{7, 7};
    for (const DamageCase& c : kDamageCases) {
        SCOPED_TRACE(c.what);
        const bool damaged = c.invalidTail || c.good < c.in.size();
        const Pairs good(c.in.begin(), c.in.begin() + long(c.good));
        e.parseError = false;
        e.headers.intra_vlc_format = false;
        e.quantScaleIn = 8;
        e.quantScaleOut = c.scaleOut;
        const bool dropsAll = c.scaleOut == 16;
        for (RunLevelPair& p : e.blockStore[4]) p = sentinel;
        // The reader stops right behind the code that breaks the block (sixteen
        // zero bits are no code and take nothing), or behind its end.
        const int endOfBlockBits = 2;
        int expectedConsumed = 0;
        if (c.routine == Routine::intra) {
            expectedConsumed = bitCount([&] { writeIntra(0, 1, c.in, false); });
            setInput([&] { writeIntra(0, 1, c.in, false, c.invalidTail); });
            mb = MacroblockState{};
            e.requantIntraBlocks(mb, 3, 4);
            // What came before the damage is written, and the block is closed.
            EXPECT_EQ(writtenBytes(e), bitsOf([&] { writeIntra(0, 1, dropsAll ? Pairs{} : good, false); }));
        } else {
            expectedConsumed = bitCount([&] { writeNonIntra(c.in); });
            setInput([&] { writeNonIntra(c.in, c.invalidTail); });
            if (c.routine == Routine::rescale) {
                EXPECT_EQ(e.rescaleNonIntraBlock(3), dropsAll || damaged ? 0 : int32_t(c.in.size()));
            } else {
                e.copyNonIntraBlock(3);
            }
            if (!damaged && !dropsAll) {
                coeff::writeStoredBlock(e, e.writer, 3);
                EXPECT_EQ(writtenBytes(e), bitsOf([&] { writeNonIntra(c.in); }));
            }
        }
        EXPECT_EQ(e.parseError, damaged);
        EXPECT_EQ(consumed(), expectedConsumed - (damaged ? endOfBlockBits : 0));
        for (const RunLevelPair& p : e.blockStore[4]) EXPECT_EQ(p, sentinel);
    }
}

}  // namespace
