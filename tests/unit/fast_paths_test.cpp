// The engine's block fast paths against the plain reference of
// reference_blocks.h, on random blocks of every kind: the one-lookup code
// windows, the run windows of the walk over unchanged blocks, the windows
// that drop ones, the copy of unchanged non-intra and intra blocks, the
// ratio mode's rescaling and the size mode's choice of levels. Each seed
// makes one block (or macroblock), so a failure names the block to look at.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "coefficient_codes.h"
#include "level_choice.h"
#include "random_blocks.h"
#include "reference_blocks.h"

namespace {

using ref::Kind;
using ref::Pairs;

constexpr uint32_t kSeeds = 20000;
constexpr Kind kKinds[] = {Kind::nonIntra, Kind::intraB14, Kind::intraB15};

using ref::firstPositionOf;
using ref::firstTableOf;
using ref::tableOf;

int endOfBlockBits(bool tableOne) {
    ref::Bits b;
    ref::putEndOfBlock(b, tableOne);
    return int(b.count());
}

// Where coefficient k's word begins, and behind the last one where the end of block does.
size_t startOf(const ref::Sample& s, size_t k) {
    return k < s.read.pairs.size() ? s.read.starts[k] : s.read.end - size_t(endOfBlockBits(ref::usesTableOne(s.kind)));
}

// Pairs as (run, level), which compare and print.
using Plain = std::vector<std::pair<int, int>>;

Plain plain(const Pairs& pairs) {
    Plain p;
    for (const RunLevelPair& q : pairs) p.emplace_back(q.run, q.level);
    return p;
}

Plain storedPairs(const RequantEngine& e, int i) {
    Plain pairs;
    for (const RunLevelPair* p = e.blockStore[i]; p->level != 0; ++p) pairs.emplace_back(p->run, p->level);
    return pairs;
}

// A random DC differential of any size, and its block's colour component.
int randomDifferential(std::mt19937& rng) {
    const int size = ref::uniform(rng, 0, 11);
    if (size == 0) return 0;
    const int magnitude = ref::uniform(rng, 1 << (size - 1), (1 << size) - 1);
    return ref::uniform(rng, 0, 1) ? -magnitude : magnitude;
}

// The reference itself: every table it reads is a prefix code, each random
// block and DC differential reads back whole, and some blocks hold words
// the writers would not choose.
TEST(FastPaths, RandomBlocksReadBackWithTheReference) {
    for (const ref::Table t : {ref::Table::first, ref::Table::zero, ref::Table::one}) {
        for (const ref::Row& a : ref::rows(t))
            for (const ref::Row& b : ref::rows(t)) {
                if (&a == &b || a.length > b.length) continue;
                EXPECT_NE(b.bits >> (b.length - a.length), a.bits) << "table " << int(t) << ", row of run " << b.run;
            }
    }
    int others = 0;
    for (uint32_t seed = 0; seed < kSeeds; ++seed) {
        std::mt19937 rng(seed);
        const Kind kind = kKinds[seed % 3];
        const ref::Sample s = ref::randomSample(rng, kind);
        ASSERT_TRUE(s.read.ended) << "seed " << seed;
        ASSERT_EQ(s.read.end, s.bits.count()) << "seed " << seed;
        others += !s.ownWords;
        const int differential = randomDifferential(rng);
        const bool chrominance = seed % 2 == 1;
        ref::Bits dc;
        ref::putDcDifferential(dc, differential, chrominance);
        ref::Reader in(dc.bytes());
        ASSERT_EQ(ref::readDcDifferential(in, chrominance), differential) << "seed " << seed;
        ASSERT_EQ(in.position(), dc.count()) << "seed " << seed;
    }
    EXPECT_GT(others, int(kSeeds) / 10);
    EXPECT_LT(others, int(kSeeds) / 2);
}

// readBlockCodes: one lookup a code, the long words by a second window.
TEST(FastPaths, BlockCodesReadAsTheReferenceReadsThem) {
    ref::BlockRig rig;
    for (uint32_t seed = 0; seed < kSeeds; ++seed) {
        std::mt19937 rng(seed);
        const Kind kind = kKinds[seed % 3];
        const ref::Sample s = ref::randomSample(rng, kind);
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        rig.load(s.bits);
        BitReader in = rig.e.reader;
        Plain pairs;
        std::vector<int> lengths;
        const bool ended = coeff::readBlockCodes(in, firstTableOf(kind), tableOf(kind), firstPositionOf(kind),
                                                 [&](int run, int magnitude, int sign, int length) {
                                                     pairs.emplace_back(run, sign ? -magnitude : magnitude);
                                                     lengths.push_back(length);
                                                 });
        ASSERT_TRUE(ended);
        ASSERT_EQ(pairs, plain(s.read.pairs));
        ASSERT_EQ(lengths, s.read.lengths);
        ASSERT_EQ(rig.consumedBy(in), s.read.end);
    }
}

// walkBlockCodes: several short words a lookup. The count and the reader's
// end, each mark where the reference has the coefficient it counts, and
// every word that may not be the writers' own (escapes, and long words
// without an entry) shown to f, as the reference reads it.
TEST(FastPaths, WalkCountsAndShowsWhatTheReferenceReads) {
    ref::BlockRig rig;
    size_t marks = 0;
    size_t codes = 0;
    for (uint32_t seed = 0; seed < kSeeds; ++seed) {
        std::mt19937 rng(seed);
        const Kind kind = kKinds[seed % 3];
        const ref::Sample s = ref::randomSample(rng, kind);
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        const bool tableOne = ref::usesTableOne(kind);
        rig.load(s.bits);
        BitReader in = rig.e.reader;
        int32_t count = -1;
        int32_t marked = 0;
        std::vector<bool> shown(s.read.pairs.size(), false);
        const bool ended = coeff::walkBlockCodes(
            in, firstTableOf(kind), tableOf(kind), tableOne ? vlc::coefficientRuns1 : vlc::coefficientRuns0,
            tableOne ? coeff::longRuns1 : coeff::longRuns0, firstPositionOf(kind), count,
            [&](int run, int magnitude, int sign, int length) {
                ASSERT_LT(size_t(marked), s.read.pairs.size());
                EXPECT_EQ(run, s.read.pairs[size_t(marked)].run);
                EXPECT_EQ(sign ? -magnitude : magnitude, s.read.pairs[size_t(marked)].level);
                EXPECT_EQ(length, s.read.lengths[size_t(marked)]);
                shown[size_t(marked)] = true;
            },
            [&](const BitReader& at, int32_t coefficients, int32_t position) {
                ASSERT_LE(size_t(coefficients), s.read.pairs.size());
                EXPECT_EQ(rig.consumedBy(at), startOf(s, size_t(coefficients)));
                int32_t expected = firstPositionOf(kind);
                for (int32_t k = 0; k < coefficients; ++k) expected += s.read.pairs[size_t(k)].run + 1;
                EXPECT_EQ(position, expected);
                marked = coefficients;
                ++marks;
            });
        codes += s.read.pairs.size() + 1;
        ASSERT_TRUE(ended);
        ASSERT_EQ(size_t(count), s.read.pairs.size());
        ASSERT_EQ(rig.consumedBy(in), s.read.end);
        for (size_t k = 0; k < s.read.pairs.size(); ++k) {
            if (!ref::writersOwnWord(s.bits.bytes(), s.read, k, ref::isIntra(kind), tableOne) ||
                (k == 0 && kind == Kind::nonIntra)) {
                EXPECT_TRUE(shown[k]) << "coefficient " << k;
            }
        }
    }
    // Several words are taken at a lookup: fewer lookups than codes.
    EXPECT_LT(marks, codes);
}

// The windows that drop ones: what is left of the levels read, once ones are
// dropped and their positions joined to the next run, is the reference's.
TEST(FastPaths, DroppingOnesWindowsLeaveTheReferencesLevels) {
    ref::BlockRig rig;
    for (uint32_t seed = 0; seed < kSeeds; ++seed) {
        std::mt19937 rng(seed);
        const Kind kind = kKinds[seed % 3];
        const ref::Sample s = ref::randomSample(rng, kind);
        SCOPED_TRACE(::testing::Message() << "seed " << seed);
        const vlc::CoefficientWindow& table =
            ref::usesTableOne(kind) ? vlc::coefficient1DroppingOnes : vlc::coefficient0DroppingOnes;
        rig.load(s.bits);
        BitReader in = rig.e.reader;
        Pairs pairs;
        const bool ended =
            coeff::readBlockCodes(in, kind == Kind::nonIntra ? vlc::coefficientFirstDroppingOnes : table, table,
                                  firstPositionOf(kind), [&](int run, int magnitude, int sign, int) {
                                      pairs.push_back({run, sign ? -magnitude : magnitude});
                                  });
        ASSERT_TRUE(ended);
        ASSERT_EQ(plain(ref::withoutOnes(pairs)), plain(ref::withoutOnes(s.read.pairs)));
        ASSERT_EQ(rig.consumedBy(in), s.read.end);
    }
}

// Non-intra blocks whose levels stay (copyNonIntraBlock under rate
// pressure, rescaleNonIntraBlock at equal scales): their input bits are
// kept exactly when every word is the writers' own, and what is written is
// the reference's words for the pairs that stay.
TEST(FastPaths, UnchangedNonIntraBlocksLeaveAsTheReferenceWritesThem) {
    constexpr int kRates[] = {100, 121, 131, 141, 150};
    ref::BlockRig rig;
    int copied = 0;
    for (uint32_t seed = 0; seed < kSeeds; ++seed) {
        std::mt19937 rng(seed);
        const ref::Sample s = ref::randomSample(rng, Kind::nonIntra);
        const bool trim = seed % 2 == 0;
        const int rate = trim ? kRates[ref::uniform(rng, 0, 4)] : 100;
        const int i = ref::uniform(rng, 0, RequantEngine::kMaxBlocks - 1);
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", rate " << rate);
        rig.load(s.bits);
        rig.e.quantScaleIn = rig.e.quantScaleOut = ref::uniform(rng, 1, 112);
        rig.e.useScaleMode(ScaleMode::ratio);
        rig.e.rateMeasure = rate;
        if (trim)
            rig.e.copyNonIntraBlock(i);
        else
            rig.e.rescaleNonIntraBlock(i);
        ASSERT_FALSE(rig.e.parseError);
        ASSERT_EQ(rig.consumed(), s.read.end);
        const size_t kept = ref::keptAtRate(s.read.pairs.size(), rate);
        const Pairs keptPairs(s.read.pairs.begin(), s.read.pairs.begin() + long(kept));
        ASSERT_EQ(rig.e.blockBits[i].count > 0, s.ownWords);
        if (s.ownWords) {
            ASSERT_EQ(size_t(rig.e.blockBits[i].count), startOf(s, kept));
            ++copied;
        } else {
            ASSERT_EQ(storedPairs(rig.e, i), plain(keptPairs));
        }
        rig.rewind();
        coeff::writeStoredBlock(rig.e, rig.e.writer, i);
        ref::Bits expected;
        ref::putBlock(expected, keptPairs, false, false);
        ASSERT_EQ(rig.written().text(), expected.text());
    }
    EXPECT_GT(copied, int(kSeeds) / 2);
}

// The ratio mode's rescaling of a macroblock's non-intra blocks in one pass
// (rescaleNonIntraBlocks, by the windows that drop ones where the scale
// grows) and of one block (rescaleNonIntraBlock): the pairs stored, the
// pattern of blocks that keep a coefficient, and the words written.
TEST(FastPaths, RescaledNonIntraBlocksAreTheReferences) {
    constexpr int kBlocks = 6;
    ref::BlockRig rig;
    for (uint32_t seed = 0; seed < kSeeds / 2; ++seed) {
        std::mt19937 rng(seed);
        const int scaleIn = ref::uniform(rng, 2, 111);
        const int scaleOut =
            ref::uniform(rng, 0, 7) == 0 ? ref::uniform(rng, 1, scaleIn - 1) : ref::uniform(rng, scaleIn + 1, 112);
        const bool whole = seed % 2 == 0;
        const int pattern =
            whole ? ref::uniform(rng, 1, (1 << kBlocks) - 1) : 1 << (kBlocks - 1 - ref::uniform(rng, 0, kBlocks - 1));
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", scales " << scaleIn << " to " << scaleOut);
        ref::Bits input;
        std::vector<Pairs> rescaled(kBlocks);
        int expectedPattern = 0;
        for (int i = 0; i < kBlocks; ++i) {
            if ((pattern >> (kBlocks - 1 - i) & 1) == 0) continue;
            const ref::Sample s = ref::randomSample(rng, Kind::nonIntra);
            input.append(s.bits);
            rescaled[size_t(i)] = ref::rescale(s.read.pairs, scaleIn, scaleOut);
            if (!rescaled[size_t(i)].empty()) expectedPattern |= 1 << (kBlocks - 1 - i);
        }
        rig.load(input);
        rig.e.quantScaleIn = scaleIn;
        rig.e.quantScaleOut = scaleOut;
        rig.e.useScaleMode(ScaleMode::ratio);
        if (whole) {
            ASSERT_EQ(rig.e.rescaleNonIntraBlocks(pattern, kBlocks), expectedPattern);
        } else {
            const int i = __builtin_clz(uint32_t(pattern) << (32 - kBlocks));
            ASSERT_EQ(size_t(rig.e.rescaleNonIntraBlock(i)), rescaled[size_t(i)].size());
        }
        ASSERT_FALSE(rig.e.parseError);
        ASSERT_EQ(rig.consumed(), input.count());
        ref::Bits expected;
        for (int i = 0; i < kBlocks; ++i) {
            if ((expectedPattern >> (kBlocks - 1 - i) & 1) == 0) continue;
            ASSERT_EQ(storedPairs(rig.e, i), plain(rescaled[size_t(i)])) << "block " << i;
            ref::putBlock(expected, rescaled[size_t(i)], false, false);
        }
        // Written as the macroblock writer takes them, and one by one.
        rig.rewind();
        BitWriter writer = rig.e.writer;
        coeff::writeStoredBlocks(rig.e, writer, expectedPattern, kBlocks);
        rig.e.writer = writer;
        ASSERT_EQ(rig.written().text(), expected.text());
        rig.rewind();
        for (int i = 0; i < kBlocks; ++i)
            if (expectedPattern >> (kBlocks - 1 - i) & 1) coeff::writeStoredBlock(rig.e, rig.e.writer, i);
        ASSERT_EQ(rig.written().text(), expected.text());
    }
}

// Intra blocks in the ratio mode: copied by the walk at equal scales where
// their words are the writers' own, rewritten otherwise, rescaled by the
// windows that drop ones where the scale grows. The bits written are the
// reference's DC differential, rescaled pairs and end of block.
TEST(FastPaths, IntraBlocksLeaveAsTheReferenceWritesThem) {
    ref::BlockRig rig;
    for (uint32_t seed = 0; seed < kSeeds; ++seed) {
        std::mt19937 rng(seed);
        const Kind kind = seed % 2 ? Kind::intraB15 : Kind::intraB14;
        const ref::Sample s = ref::randomSample(rng, kind);
        const int block = ref::uniform(rng, 0, 5);
        const bool chrominance = block >= 4;
        const int differential = randomDifferential(rng);
        const int scaleIn = ref::uniform(rng, 1, 112);
        const int choice = ref::uniform(rng, 0, 5);
        const int scaleOut = choice < 2    ? scaleIn
                             : choice == 2 ? ref::uniform(rng, 1, scaleIn)
                                           : ref::uniform(rng, scaleIn, 112);
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", scales " << scaleIn << " to " << scaleOut);
        ref::Bits input;
        ref::putDcDifferential(input, differential, chrominance);
        input.append(s.bits);
        rig.load(input);
        rig.e.headers.intra_vlc_format = ref::usesTableOne(kind);
        rig.e.quantScaleIn = scaleIn;
        rig.e.quantScaleOut = scaleOut;
        rig.e.useScaleMode(ScaleMode::ratio);
        MacroblockState mb{};
        rig.e.requantIntraBlocks(mb, block, block + 1);
        ASSERT_FALSE(rig.e.parseError);
        ASSERT_EQ(rig.consumed(), input.count());
        EXPECT_EQ(mb.dcPredIn[chrominance ? 1 + (block & 1) : 0], differential);
        ref::Bits expected;
        ref::putDcDifferential(expected, differential, chrominance);
        ref::putBlock(expected, ref::rescale(s.read.pairs, scaleIn, scaleOut), true, ref::usesTableOne(kind));
        ASSERT_EQ(rig.written().text(), expected.text());
    }
}

void randomMatrix(std::mt19937& rng, uint8_t* matrix) {
    for (int k = 0; k < 64; ++k) matrix[k] = uint8_t(ref::uniform(rng, 1, 255));
}

// The size mode's choice of levels: levels::chooseFor for each kind of
// block and lambdas from 0 to 10^9, and the engine's own terms through
// rescaleNonIntraBlock and requantIntraBlocks. Both choices (the nearest
// level and the one below it) must be met often.
TEST(FastPaths, SizeModeChoosesTheReferencesLevels) {
    ref::BlockRig rig;
    int lowered = 0;
    int nearest = 0;
    for (uint32_t seed = 0; seed < kSeeds; ++seed) {
        std::mt19937 rng(seed);
        const Kind kind = kKinds[seed % 3];
        const bool intra = ref::isIntra(kind);
        const bool tableOne = ref::usesTableOne(kind);
        const ref::Sample s = ref::randomSample(rng, kind);
        uint8_t matrix[64];
        randomMatrix(rng, matrix);
        const int scaleIn = ref::uniform(rng, 1, 111);
        const int scaleOut = ref::uniform(rng, scaleIn + 1, 112);
        const int64_t lambda = ref::uniform(rng, 0, 9) == 0
                                   ? 0
                                   : int64_t(std::pow(10.0, std::uniform_real_distribution<double>(0, 9)(rng)));
        const levels::BlockTerms terms{
            matrix, levels::kScan[ref::uniform(rng, 0, 1)], scaleIn, scaleOut, intra, tableOne, lambda};
        SCOPED_TRACE(::testing::Message()
                     << "seed " << seed << ", scales " << scaleIn << " to " << scaleOut << ", lambda " << lambda);
        const Pairs expected = ref::chooseLevels(s.read.pairs, terms);
        rig.load(s.bits);
        BitReader in = rig.e.reader;
        RunLevelPair out[RequantEngine::kBlockSlots];
        const vlc::CoefficientWindow& table = tableOf(kind);
        const vlc::CoefficientWindow& first = firstTableOf(kind);
        const int32_t kept = kind == Kind::nonIntra
                                 ? levels::chooseFor<false, false>(in, first, table, terms, 0, true, out)
                             : tableOne ? levels::chooseFor<true, true>(in, first, table, terms, 1, false, out)
                                        : levels::chooseFor<true, false>(in, first, table, terms, 1, false, out);
        ASSERT_EQ(kept, int32_t(expected.size()));
        ASSERT_EQ(plain(Pairs(out, out + kept)), plain(expected));
        ASSERT_EQ(rig.consumedBy(in), s.read.end);
        const Pairs nearestOnly =
            ref::chooseLevels(s.read.pairs, {matrix, terms.scan, scaleIn, scaleOut, intra, tableOne, 0});
        if (plain(expected) == plain(nearestOnly))
            ++nearest;
        else
            ++lowered;

        // The engine's own path, with the terms it makes from its state.
        rig.load(s.bits);
        rig.e.useScaleMode(ScaleMode::size);
        rig.e.quantScaleIn = scaleIn;
        rig.e.quantScaleOut = scaleOut;
        rig.e.headers.intra_vlc_format = tableOne;
        rig.e.headers.alternate_scan = ref::uniform(rng, 0, 1) == 1;
        rig.e.slice.nothingPredicted = ref::uniform(rng, 0, 1) == 1;
        randomMatrix(rng, intra ? rig.e.headers.intraMatrix.data() : rig.e.headers.nonIntraMatrix.data());
        const Pairs engineExpected = ref::chooseLevels(s.read.pairs, rig.e.blockTerms(intra));
        size_t consumed = s.read.end;
        if (intra) {
            ref::Bits input;
            ref::putDcDifferential(input, 5, false);
            input.append(s.bits);
            consumed = input.count();
            rig.load(input);
            MacroblockState mb{};
            rig.e.requantIntraBlocks(mb, 0, 1);
            ref::Bits written;
            ref::putDcDifferential(written, 5, false);
            ref::putBlock(written, engineExpected, true, tableOne);
            ASSERT_EQ(rig.written().text(), written.text());
        } else {
            ASSERT_EQ(size_t(rig.e.rescaleNonIntraBlock(3)), engineExpected.size());
            ASSERT_EQ(storedPairs(rig.e, 3), plain(engineExpected));
        }
        ASSERT_FALSE(rig.e.parseError);
        ASSERT_EQ(rig.consumed(), consumed);
    }
    EXPECT_GT(lowered, int(kSeeds) / 10);
    EXPECT_GT(nearest, int(kSeeds) / 10);
}

}  // namespace
