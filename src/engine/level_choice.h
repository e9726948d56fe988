// The size mode's choice of output levels by rate and distortion: for each
// coefficient the nearest level at the new scale or the one below it (0
// drops it), whichever costs less distortion plus lambda times the bits of
// its code word and what it does to the next one's.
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

// One coefficient as read: its run, magnitude and sign.
struct InputCoefficient {
    int32_t run;
    int32_t magnitude;
    bool negative;
};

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

inline int wordLength(int32_t run, int32_t level, bool first, bool tableOne) {
    return (first ? coeff::firstCoefficientWord(run, level) : coeff::runLevelWord(run, level, tableOne)).length;
}

// Chooses the output pairs of a block of n input coefficients, the first
// at scan position firstPosition. firstWord: the first kept coefficient is
// coded with the non-intra first-coefficient word. Returns the pairs kept.
inline int32_t choose(const BlockTerms& t, const InputCoefficient* in, int32_t n, int32_t firstPosition, bool firstWord,
                      RunLevelPair* out) {
    // The nearest level at the new scale: rounded for intra levels, for
    // non-intra ones the input's reconstruction over that of a step.
    int32_t nearest[64];
    const ScaleDivider divider(uint32_t(t.intra ? t.scaleOut : 2 * t.scaleOut));
    for (int32_t k = 0; k < n; ++k) {
        const uint32_t a = uint32_t(in[k].magnitude);
        nearest[k] = int32_t(divider.divide(t.intra ? a * uint32_t(t.scaleIn) + uint32_t(t.scaleOut / 2)
                                                    : (2 * a + 1) * uint32_t(t.scaleIn)));
    }
    int32_t kept = 0;
    int32_t zeros = 0;  // positions dropped in front of the next kept pair
    int32_t position = firstPosition - 1;
    for (int32_t k = 0; k < n; ++k) {
        position += in[k].run + 1;
        const int32_t run = zeros + in[k].run;
        int32_t level = nearest[k];
        if (level > 0) {
            const bool first = firstWord && kept == 0;
            const int64_t target = reconstruction(t.intra, in[k].magnitude, t.scaleIn);
            const int64_t weight = t.matrix[t.scan[position & 63]];
            const int64_t nearError = (target - reconstruction(t.intra, level, t.scaleOut)) * weight;
            const int64_t belowError = (target - reconstruction(t.intra, level - 1, t.scaleOut)) * weight;
            int64_t belowBits = 0;
            if (level > 1) {
                belowBits = wordLength(run, level - 1, first, t.tableOne);
            } else if (k + 1 < n && nearest[k + 1] > 0) {
                // Dropped: no word, but the next coefficient's run grows by this one's.
                belowBits = wordLength(run + 1 + in[k + 1].run, nearest[k + 1], first, t.tableOne) -
                            wordLength(in[k + 1].run, nearest[k + 1], false, t.tableOne);
            }
            const int64_t nearBits = wordLength(run, level, first, t.tableOne);
            if (belowError * belowError - nearError * nearError <= t.lambda * (nearBits - belowBits)) --level;
        }
        if (level == 0) {
            zeros = run + 1;
            continue;
        }
        out[kept++] = {run, in[k].negative ? -level : level};
        zeros = 0;
    }
    out[kept] = {0, 0};
    return kept;
}

}  // namespace levels
