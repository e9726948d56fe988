// Output quantiser scale of a slice header or macroblock, from the input
// scale, the ratio, the measured output rate and the picture type.
#include "ratio_policy.h"

#include "quantiser_tables.h"
#include "requant_engine.h"

namespace {

// The quantiser_scale_code that codes a linear scale under q_scale_type.
int32_t codeForScale(int32_t scale, bool q_scale_type) {
    return q_scale_type ? nonLinearCode[scale] : scale >> 1;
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

RatioPolicy::RatioPolicy()
    : ScalePolicy({LevelChoice::rescale, /*measuresRate=*/true, /*filterPadding=*/true, /*scoutsFarAhead=*/true}) {}

// Every slice is decided by the ratio and the measure, which workers are given.
bool RatioPolicy::decideSlice(RequantEngine&) {
    return true;
}

// P-picture slices keep their code: their non-intra macroblocks keep their
// scale, and intra ones carry their own code.
int32_t RatioPolicy::sliceScale(RequantEngine& e, int32_t code) {
    const int32_t type = e.headers.picture_coding_type;
    return type == 1 || type == 3 ? macroblockScale(e, true) : code;
}

uint32_t RatioPolicy::bitRateValue(const RequantEngine& e, uint32_t value) const {
    return value * 100 / e.effectiveRatio();
}

int64_t RatioPolicy::rateRaise(RequantEngine& e, int64_t q) {
    const int64_t above = int64_t(e.rateMeasure) - 100;
    const int64_t raise = above * q / 100;
    if (q <= 0) return raise;
    if (q > (int64_t(1) << 24)) {
        // Only a ratio far beyond any use gets here: no other measure is taken for this one.
        e.rateMeasureFloor = std::max(e.rateMeasureFloor, e.rateMeasure);
        e.rateMeasureCeiling = std::min(e.rateMeasureCeiling, e.rateMeasure);
        return raise;
    }
    // The measures whose share of q rounds down to the same raise.
    const int64_t floor = 100 + (100 * raise + q - 1) / q;
    const int64_t ceiling = 100 + (100 * raise + 99) / q;
    e.rateMeasureFloor = int32_t(std::max<int64_t>(e.rateMeasureFloor, floor));
    e.rateMeasureCeiling = int32_t(std::min<int64_t>(e.rateMeasureCeiling, ceiling));
    return raise;
}

int32_t RatioPolicy::macroblockScale(RequantEngine& e, bool intra) {
    // One read of the ratio serves both the test and the product.
    const uint32_t ratio = e.effectiveRatio();
    const int32_t scaleIn = e.quantScaleIn;
    const int32_t nonLinear = e.headers.q_scale_type;
    const int32_t type = e.headers.picture_coding_type;

    if ((type == 2 && !intra) || ratio == 100) {
        e.quantScaleOut = scaleIn;
        return codeForScale(scaleIn, nonLinear);
    }

    if (type == 1 || type == 2) {
        const int32_t steps = e.rateAbove(120) ? 2 : 1;
        if (nonLinear == 1) {
            int32_t k = nonLinearCode[scaleIn] + steps;
            if (k > 31) k = 31;
            e.quantScaleOut = nonLinearScale[k];
            return k;
        }
        int32_t q = (scaleIn + 2 * steps) & ~1;
        if (q > 62) q = 62;
        e.quantScaleOut = q;
        return q >> 1;
    }

    // Macroblocks in a row mostly share their scale: the last choice is
    // kept, with the measures it holds for, which a repeat narrows the
    // range to as the choice itself would.
    ScaleChoice& last = m_last;
    if (last.scaleIn != scaleIn || last.ratio != ratio || last.nonLinear != nonLinear ||
        last.measure != e.rateMeasure) {
        const int32_t floor = e.rateMeasureFloor;
        const int32_t ceiling = e.rateMeasureCeiling;
        e.resetRateMeasureRange();
        // 64-bit so that no ratio a host can set overflows the product.
        const int64_t product = int64_t(scaleIn) * ratio;
        int64_t q = product / 100 + (product % 100 >= 50 ? 1 : 0);
        if (e.rateAbove(110)) q += rateRaise(e, q);
        if (nonLinear == 1) {
            q = towardsNonLinearStep(q);
            if (q > 112) q = 112;
        } else {
            if (q > 62) q = 62;
            q = (q + 1) & ~int64_t(1);
        }
        last = {scaleIn, ratio, nonLinear, e.rateMeasure, int32_t(q), e.rateMeasureFloor, e.rateMeasureCeiling};
        e.rateMeasureFloor = floor;
        e.rateMeasureCeiling = ceiling;
    }
    e.rateMeasureFloor = std::max(e.rateMeasureFloor, last.floor);
    e.rateMeasureCeiling = std::min(e.rateMeasureCeiling, last.ceiling);
    e.quantScaleOut = last.scaleOut;
    return codeForScale(e.quantScaleOut, nonLinear);
}
