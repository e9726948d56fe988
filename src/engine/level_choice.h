// The size mode's choice of output levels by rate and distortion: for each
// coefficient the nearest level at the new scale or the one below it (0
// drops it), whichever costs less distortion plus lambda times the bits of
// its code word and what it does to the next one's.
#pragma once

#include <cstdint>

#include "coefficient_codes.h"
#include "requant_engine.h"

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
    double lambda;  // per bit, in squared reconstruction units (matrix × scale × level / 16)
};

inline int32_t nearestLevel(const BlockTerms& t, int32_t a) {
    return t.intra ? int32_t((int64_t(a) * t.scaleIn + t.scaleOut / 2) / t.scaleOut)
                   : int32_t((int64_t(2 * a + 1) * t.scaleIn) / (2 * t.scaleOut));
}

struct Candidate {
    int32_t level;
    double distortion;
};

// The nearest output level and the one below it, with the squared error
// of their reconstructions against the input's (in units of scale ×
// matrix ÷ 16, which are the decoder's reconstruction steps over 2).
inline void candidates(const BlockTerms& t, const InputCoefficient& c, int weight, Candidate& near, Candidate& below) {
    const int32_t a = c.magnitude;
    // Reconstructions: intra 2a × s, non-intra (2a + 1) × s, 0 for a level of 0.
    const int64_t in = t.intra ? int64_t(2 * a) * t.scaleIn : int64_t(2 * a + 1) * t.scaleIn;
    const int32_t nearest = nearestLevel(t, a);
    const auto error = [&](int32_t level) {
        const int64_t out = level == 0 ? 0 : t.intra ? int64_t(2 * level) * t.scaleOut : int64_t(2 * level + 1) * t.scaleOut;
        const double d = double(in - out) * weight;
        return d * d;
    };
    near = {nearest, error(nearest)};
    below = nearest > 0 ? Candidate{nearest - 1, error(nearest - 1)} : near;
}

inline int wordLength(int32_t run, int32_t level, bool first, bool tableOne) {
    return (first ? coeff::firstCoefficientWord(run, level) : coeff::runLevelWord(run, level, tableOne)).length;
}

// Chooses the output pairs of a block of n input coefficients, the first
// at scan position firstPosition. firstWord: the first kept coefficient is
// coded with the non-intra first-coefficient word. Returns the pairs kept.
inline int32_t choose(const BlockTerms& t, const InputCoefficient* in, int32_t n, int32_t firstPosition, bool firstWord,
                      RunLevelPair* out) {
    int32_t kept = 0;
    int32_t zeros = 0;  // positions dropped in front of the next kept pair
    int32_t position = firstPosition - 1;
    for (int32_t k = 0; k < n; ++k) {
        position += in[k].run + 1;
        Candidate near, below;
        candidates(t, in[k], t.matrix[t.scan[position & 63]], near, below);
        const int32_t run = zeros + in[k].run;
        const bool first = firstWord && kept == 0;
        auto cost = [&](const Candidate& c) {
            if (c.level != 0) return c.distortion + t.lambda * wordLength(run, c.level, first, t.tableOne);
            // Dropped: no word, but the next coefficient's run grows by this one's.
            double bits = 0.0;
            if (k + 1 < n) {
                const int32_t nextLevel = nearestLevel(t, in[k + 1].magnitude);
                if (nextLevel > 0)
                    bits = wordLength(run + 1 + in[k + 1].run, nextLevel, first, t.tableOne) -
                           wordLength(in[k + 1].run, nextLevel, false, t.tableOne);
            }
            return c.distortion + t.lambda * bits;
        };
        const Candidate& pick = near.level != below.level && cost(below) <= cost(near) ? below : near;
        if (pick.level == 0) {
            zeros = run + 1;
            continue;
        }
        out[kept++] = {run, in[k].negative ? -pick.level : pick.level};
        zeros = 0;
    }
    out[kept] = {0, 0};
    return kept;
}

}  // namespace levels
