#include <gtest/gtest.h>

#include "rescale.h"

// The reciprocal multiply must divide exactly for every level and scale the
// engine can meet: levels up to 2047, scales up to 112 on either side.
TEST(Rescale, ReciprocalDivisionIsExactForEveryLevelAndScale) {
    for (uint32_t divisor = 1; divisor <= 112; ++divisor) {
        const ScaleDivider d(divisor);
        for (uint32_t dividend = 0; dividend <= 2047 * 112; ++dividend) {
            if (d.divide(dividend) != dividend / divisor) {
                FAIL() << dividend << " / " << divisor << " gave " << d.divide(dividend);
            }
        }
    }
}

TEST(Rescale, LevelsBelowTheDropThresholdVanish) {
    for (int32_t in = 1; in <= 112; ++in) {
        for (int32_t out = in; out <= 112; ++out) {
            const LevelRescaler r(in, out);
            const int32_t threshold = (out + in - 1) / in;
            for (int32_t a = 1; a <= 2047; ++a) {
                ASSERT_EQ(r.rescale(a), a * in / out) << a << " " << in << " " << out;
                ASSERT_EQ(r.rescale(a) == 0, a < threshold) << a << " " << in << " " << out;
            }
        }
    }
}
