#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "requant_engine.h"

namespace {

struct QuantCase {
    const char* what;
    int32_t pictureType;
    int32_t qScaleType;
    int32_t scaleIn;
    uint32_t ratioPercent;
    int32_t rateMeasure;
    bool intra;
    int32_t scaleOut;
    int32_t code;
};

constexpr int I = 1, P = 2, B = 3;
constexpr int kLinear = 0, kNonLinear = 1;

const QuantCase kCases[] = {
    {"ratio 1 keeps an I slice scale", I, kLinear, 20, 100, 100, true, 20, 10},
    {"ratio 1 keeps a non-linear B scale", B, kNonLinear, 20, 100, 150, true, 20, 14},
    {"ratio 1 keeps a B macroblock scale", B, kLinear, 20, 100, 150, false, 20, 10},
    {"P non-intra ignores ratio and rate", P, kLinear, 20, 300, 150, false, 20, 10},
    {"P non-intra non-linear", P, kNonLinear, 28, 300, 150, false, 28, 17},
    {"P intra one step", P, kLinear, 20, 300, 100, true, 22, 11},
    {"I linear one step", I, kLinear, 8, 200, 100, true, 10, 5},
    {"I linear two steps above 120", I, kLinear, 8, 200, 121, true, 12, 6},
    {"I linear 120 is one step", I, kLinear, 8, 200, 120, true, 10, 5},
    {"I linear top stays", I, kLinear, 62, 200, 100, true, 62, 31},
    {"I linear capped after two steps", I, kLinear, 60, 200, 121, true, 62, 31},
    {"I non-linear one code step", I, kNonLinear, 24, 200, 100, true, 28, 17},
    {"I non-linear two code steps", I, kNonLinear, 24, 200, 121, true, 32, 18},
    {"I non-linear top stays", I, kNonLinear, 112, 200, 121, true, 112, 31},
    {"B linear 1.5 rounds up to even", B, kLinear, 10, 150, 100, false, 16, 8},
    {"B linear half rounds up", B, kLinear, 10, 125, 100, false, 14, 7},
    {"B linear rate 110 no correction", B, kLinear, 20, 200, 110, false, 40, 20},
    {"B linear rate correction", B, kLinear, 20, 200, 130, false, 52, 26},
    {"B linear capped", B, kLinear, 40, 200, 100, true, 62, 31},
    {"B non-linear moved to a step", B, kNonLinear, 20, 150, 100, false, 32, 18},
    {"B non-linear between steps", B, kNonLinear, 20, 135, 100, false, 29, 17},
    {"B non-linear small stays", B, kNonLinear, 6, 150, 100, false, 9, 8},
    {"B non-linear capped", B, kNonLinear, 48, 300, 100, false, 112, 31},
    {"B non-linear above 56", B, kNonLinear, 20, 300, 100, false, 64, 25},
    {"ratio below 1 is no recompression", B, kLinear, 20, 50, 100, false, 20, 10},
    {"ratio 0.01 is no recompression", I, kNonLinear, 20, 1, 150, true, 20, 14},
    {"huge ratio does not overflow", B, kLinear, 62, 4000000000u, 100, false, 62, 31},
};

TEST(RatioPolicy, FollowsThePictureTypeRules) {
    RequantEngine e;
    for (const QuantCase& c : kCases) {
        SCOPED_TRACE(c.what);
        e.headers.picture_coding_type = c.pictureType;
        e.headers.q_scale_type = c.qScaleType;
        e.quantScaleIn = c.scaleIn;
        e.ratioPercent = c.ratioPercent;
        e.rateMeasure = c.rateMeasure;
        EXPECT_EQ(e.policies.ratio.macroblockScale(e, c.intra), c.code);
        EXPECT_EQ(e.quantScaleOut, c.scaleOut);
        EXPECT_EQ(e.quantScaleIn, c.scaleIn);
    }
}

// The range of rate measures the choice notes is one the choice does not
// depend on: every measure in it gives the same scale and code. A slice
// rewritten under one measure is placed under any other in its range, so a
// range too wide would change the output. It is no single measure either
// where the rules leave room.
TEST(RatioPolicy, EveryMeasureInTheRangeItNotesGivesTheSameScale) {
    RequantEngine e;
    const auto choose = [&e](int32_t measure, bool intra) {
        e.rateMeasure = measure;
        const int32_t code = e.policies.ratio.macroblockScale(e, intra);
        return std::pair<int32_t, int32_t>(code, e.quantScaleOut);
    };
    int widened = 0;
    for (const int32_t type : {I, P, B})
        for (const int32_t qScaleType : {kLinear, kNonLinear})
            for (const bool intra : {true, false})
                for (const uint32_t ratio : {130u, 200u, 350u})
                    for (int32_t scaleIn = 2; scaleIn <= 62; scaleIn += 4)
                        for (const int32_t measure : {90, 110, 111, 119, 120, 121, 122, 125, 131, 160, 240}) {
                            e.headers.picture_coding_type = type;
                            e.headers.q_scale_type = qScaleType;
                            e.quantScaleIn = scaleIn;
                            e.ratioPercent = ratio;
                            e.resetRateMeasureRange();
                            const auto chosen = choose(measure, intra);
                            const int32_t floor = e.rateMeasureFloor;
                            const int32_t ceiling = e.rateMeasureCeiling;
                            ASSERT_LE(floor, measure);
                            ASSERT_GE(ceiling, measure);
                            widened += floor < measure || ceiling > measure;
                            for (int32_t other = std::max(floor, 0); other <= std::min(ceiling, 400); ++other) {
                                ASSERT_EQ(choose(other, intra), chosen)
                                    << "type " << type << " q_scale_type " << qScaleType << " intra " << intra << " ratio "
                                    << ratio << " scale " << scaleIn << " measure " << measure << " other " << other;
                            }
                        }
    EXPECT_GT(widened, 2000);
}

}  // namespace
