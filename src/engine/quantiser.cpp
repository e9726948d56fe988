// Output quantiser scale of a slice header or macroblock, from the input
// scale, the ratio, the measured output rate and the picture type.
#include "quantiser_tables.h"
#include "requant_engine.h"

namespace {

// The quantiser_scale_code that codes a linear scale under q_scale_type.
int32_t codeForScale(int32_t scale, int32_t q_scale_type) {
    return q_scale_type == 1 ? nonLinearCode[scale] : scale >> 1;
}

// Moves a scale chosen by ratio onto or just above a step of the non-linear
// table, so that the code written denotes a scale close to it.
int64_t towardsNonLinearStep(int64_t q) {
    if (q > 10 && q < 24) return (q + 1) & ~int64_t(1);
    if (q > 24 && q < 56) return q + (q & 2);
    if (q > 56 && q < 112) return q + (q & 4);
    return q;
}

}  // namespace

int64_t RequantEngine::rateRaise(int64_t q) {
    const int64_t above = int64_t(rateMeasure) - 100;
    const int64_t raise = above * q / 100;
    if (q <= 0) return raise;
    if (q > (int64_t(1) << 24)) {
        // Only a ratio far beyond any use gets here: no other measure is taken for this one.
        rateMeasureFloor = std::max(rateMeasureFloor, rateMeasure);
        rateMeasureCeiling = std::min(rateMeasureCeiling, rateMeasure);
        return raise;
    }
    // The measures whose share of q rounds down to the same raise.
    const int64_t floor = 100 + (100 * raise + q - 1) / q;
    const int64_t ceiling = 100 + (100 * raise + 99) / q;
    rateMeasureFloor = int32_t(std::max<int64_t>(rateMeasureFloor, floor));
    rateMeasureCeiling = int32_t(std::min<int64_t>(rateMeasureCeiling, ceiling));
    return raise;
}

int32_t RequantEngine::chooseQuantScale(bool intra) {
    if (sizeMode) return chooseSizeScale(intra);
    // One read of the ratio serves both the test and the product.
    const uint32_t ratio = effectiveRatio();
    const int32_t scaleIn = dc.quantScaleIn;
    const int32_t nonLinear = dc.q_scale_type;

    if ((picture_coding_type == 2 && !intra) || ratio == 100) {
        quantScaleOut = scaleIn;
        return codeForScale(scaleIn, nonLinear);
    }

    if (picture_coding_type == 1 || picture_coding_type == 2) {
        const int32_t steps = rateAbove(120) ? 2 : 1;
        if (nonLinear == 1) {
            int32_t k = nonLinearCode[scaleIn] + steps;
            if (k > 31) k = 31;
            quantScaleOut = nonLinearScale[k];
            return k;
        }
        int32_t q = (scaleIn + 2 * steps) & ~1;
        if (q > 62) q = 62;
        quantScaleOut = q;
        return q >> 1;
    }

    // Macroblocks in a row mostly share their scale: the last choice is
    // kept, with the measures it holds for, which a repeat narrows the
    // range to as the choice itself would.
    ScaleChoice& last = lastScaleChoice;
    if (last.scaleIn != scaleIn || last.ratio != ratio || last.nonLinear != nonLinear || last.measure != rateMeasure) {
        const int32_t floor = rateMeasureFloor;
        const int32_t ceiling = rateMeasureCeiling;
        resetRateMeasureRange();
        // 64-bit so that no ratio a host can set overflows the product.
        const int64_t product = int64_t(scaleIn) * ratio;
        int64_t q = product / 100 + (product % 100 >= 50 ? 1 : 0);
        if (rateAbove(110)) q += rateRaise(q);
        if (nonLinear == 1) {
            q = towardsNonLinearStep(q);
            if (q > 112) q = 112;
        } else {
            if (q > 62) q = 62;
            q = (q + 1) & ~int64_t(1);
        }
        last = {scaleIn, ratio, nonLinear, rateMeasure, int32_t(q), rateMeasureFloor, rateMeasureCeiling};
        rateMeasureFloor = floor;
        rateMeasureCeiling = ceiling;
    }
    rateMeasureFloor = std::max(rateMeasureFloor, last.floor);
    rateMeasureCeiling = std::min(rateMeasureCeiling, last.ceiling);
    quantScaleOut = last.scaleOut;
    return codeForScale(quantScaleOut, nonLinear);
}
