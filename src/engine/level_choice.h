// The rate-distortion choice of output levels (LevelChoice::rateDistortion):
// for each coefficient the nearest level at the new scale or the one below
// it (0 drops it), whichever costs less distortion plus lambda times the
// bits of its code word and what it does to the next one's.
#pragma once

#include <cstdint>

#include "coefficient_codes.h"
#include "requant_engine.h"
#include "rescale.h"

namespace levels {

// Natural positions by scan position: zigzag, then the alternate scan.
constexpr uint8_t kScan[2][64] = {
    {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
     41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
     30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63},
    {0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
     4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
     52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63},
};

// The intra matrix a sequence header without one of its own stands for, in natural order.
constexpr uint8_t kDefaultIntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83,
};

// Lambda of the level choice for a block, in squared reconstruction units
// per bit: kLambda times the squared output scale. Where nothing is
// predicted from the picture (a stream of I pictures only) it follows the
// input's scale instead: kUnpredictedLambda times its square. The values
// tried: doc/size-control-notes.md.
constexpr double kLambda = 0.3;
constexpr double kUnpredictedLambda = 0.9;
inline double lambda(int32_t scaleIn, int32_t scaleOut, bool nothingPredicted) {
    return nothingPredicted ? kUnpredictedLambda * double(scaleIn) * double(scaleIn)
                            : kLambda * double(scaleOut) * double(scaleOut);
}

// What one block needs to weigh its coefficients.
struct BlockTerms {
    const uint8_t* matrix;  // natural order
    const uint8_t* scan;
    int32_t scaleIn;
    int32_t scaleOut;
    bool intra;
    bool tableOne;
    int64_t lambda;  // per bit, in squared reconstruction units (matrix × scale × level / 16)
};

// Each level's reconstruction, in units of scale over 16: intra 2a × s,
// non-intra (2a + 1) × s, 0 for a level of 0.
inline int64_t reconstruction(bool intra, int32_t level, int32_t scale) {
    return level == 0 ? 0 : int64_t(intra ? 2 * level : 2 * level + 1) * scale;
}

// Bits of the word of (run, level) with its sign, by table, run and
// magnitude; magnitudes from 63 on share the escape's length. The third
// table is Table B.14's for the first coefficient of a non-intra block,
// whose word for run 0, level 1 is one bit shorter.
struct WordLengths {
    uint8_t bits[3][64][64];
};

constexpr WordLengths makeWordLengths() {
    WordLengths w{};
    const vlc::RunLevelCodes* tables[2] = {&vlc::coefficient0Codes, &vlc::coefficient1Codes};
    for (int t = 0; t < 2; ++t) {
        const int escape = tables[t]->escape.length + coeff::kEscapeRunBits + coeff::kEscapeLevelBits;
        for (int run = 0; run < 64; ++run) {
            for (int level = 1; level < 64; ++level) {
                int bits = escape;
                if (run < vlc::kCodedRuns && level <= vlc::kCodedLevels) {
                    const int length = tables[t]->byRunAndLevel[run * vlc::kCodedLevels + level - 1].length;
                    if (length != 0) bits = length + 1;
                }
                w.bits[t][run][level] = uint8_t(bits);
                if (t == 0) w.bits[2][run][level] = uint8_t(bits - int(run == 0 && level == 1));
            }
        }
    }
    return w;
}

inline constexpr WordLengths kWordLengths = makeWordLengths();

// Chooses the output pairs of a block as its codes are read from `in` up to
// its end of block: the first code by firstTable, where the block's first
// coefficient may stand at scan position firstPosition, the others by
// table. firstWord: the first kept coefficient is coded with the non-intra
// first-coefficient word. Returns the pairs kept, or -1 at an invalid code.
// Each kind of block has a loop of its own, with the block's terms in
// locals that the stores of the pairs cannot alias.
template <bool Intra, bool TableOne>
inline int32_t chooseFor(BitReader& in, const vlc::CoefficientWindow& firstTable, const vlc::CoefficientWindow& table,
                         const BlockTerms& t, int32_t firstPosition, bool firstWord, RunLevelPair* out) {
    // The nearest level at the new scale: rounded for intra levels, for
    // non-intra ones the input's reconstruction over that of a step.
    const ScaleDivider divider(uint32_t(Intra ? t.scaleOut : 2 * t.scaleOut));
    const int32_t scaleIn = t.scaleIn;
    const int32_t scaleOut = t.scaleOut;
    const uint32_t half = Intra ? uint32_t(t.scaleOut / 2) : 0;
    const uint8_t* const matrix = t.matrix;
    const uint8_t* const scan = t.scan;
    const int64_t lambda = t.lambda;
    // Word lengths by run and level: those of the first kept coefficient's
    // words until one is kept, then the table's.
    const uint8_t(*const ownLengths)[64] = kWordLengths.bits[TableOne ? 1 : 0];
    const uint8_t(*lengthsByRun)[64] = firstWord ? kWordLengths.bits[2] : ownLengths;
    const auto nearestOf = [&](uint32_t a) {
        return int32_t(divider.divide(Intra ? a * uint32_t(scaleIn) + half : (2 * a + 1) * uint32_t(scaleIn)));
    };
    // The choice for a coefficient looks at the next one, so each waits in
    // `current` until the next is read. It starts as one that stands for no
    // position and stays 0, which changes nothing.
    int32_t currentRun = -1;
    int32_t currentMagnitude = 0;
    int32_t currentSign = 0;  // -1 for a negative level
    int32_t currentNearest = 0;
    int32_t kept = 0;
    int32_t zeros = 0;  // positions dropped in front of the next kept pair
    int32_t position = firstPosition - 1;
    // The current coefficient's choice, with the run and the nearest level
    // of the one behind it (0 and 0 at the end of block).
    const auto choose = [&](int32_t followingRun, int32_t next) {
        position += currentRun + 1;
        const int32_t run = zeros + currentRun;
        int32_t level = currentNearest;
        if (level > 0) {
            const uint8_t* const lengths = lengthsByRun[run & 63];
            // The input level and the nearest one are not 0: only the one below
            // may be. What going below adds to the distortion, (t - b)² - (t - n)²
            // for the reconstructions t of the input, n of the nearest level and
            // b of the one below, each times the weight, is w² (n - b) (2t - n - b).
            const int64_t weight = matrix[scan[position & 63]];
            const int32_t target = (Intra ? 2 * currentMagnitude : 2 * currentMagnitude + 1) * scaleIn;
            const int32_t nearest = (Intra ? 2 * level : 2 * level + 1) * scaleOut;
            const int32_t below = int32_t(reconstruction(Intra, level - 1, scaleOut));
            const int64_t added = weight * weight * (nearest - below) * int64_t(2 * target - nearest - below);
            int32_t belowBits = 0;
            if (level > 1) {
                belowBits = lengths[level - 1 < 63 ? level - 1 : 63];
            } else if (next > 0) {
                // Dropped: no word, but the next coefficient's run grows by this one's.
                const int32_t nextLevel = next < 63 ? next : 63;
                belowBits =
                    lengthsByRun[(run + 1 + followingRun) & 63][nextLevel] - ownLengths[followingRun & 63][nextLevel];
            }
            const int32_t nearBits = lengths[level < 63 ? level : 63];
            if (added <= lambda * (nearBits - belowBits)) --level;
        }
        if (level == 0) {
            zeros = run + 1;
        } else {
            out[kept++] = {run, (level ^ currentSign) - currentSign};
            zeros = 0;
            lengthsByRun = ownLengths;
        }
    };
    const bool ended =
        coeff::readBlockCodes(in, firstTable, table, firstPosition, [&](int run, int magnitude, int sign, int) {
            const int32_t nearest = nearestOf(uint32_t(magnitude));
            choose(run, nearest);
            currentRun = run;
            currentMagnitude = magnitude;
            currentSign = sign;
            currentNearest = nearest;
        });
    if (!ended) return -1;
    choose(0, 0);
    out[kept] = {0, 0};
    return kept;
}

}  // namespace levels
