// The rescale divides by multiplying with a reciprocal; it must give the
// truncated quotient for every level and every pair of scales.
#include <gtest/gtest.h>

#include "rescale.h"

TEST(Rescale, ReciprocalMultiplyEqualsDivisionForEveryLevelAndScale) {
    int mismatches = 0;
    for (int32_t scaleOut = 1; scaleOut <= 112; ++scaleOut) {
        for (int32_t scaleIn = 1; scaleIn <= 112; ++scaleIn) {
            const LevelRescaler rescaler(scaleIn, scaleOut);
            for (int32_t magnitude = 1; magnitude <= 2047; ++magnitude) {
                if (rescaler.rescale(magnitude) != magnitude * scaleIn / scaleOut) ++mismatches;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}
