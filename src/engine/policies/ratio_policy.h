// The ratio rule: output scales from the input's, the host's ratio and the
// measured output rate, by picture type, the filter's own control.
#pragma once

#include "scale_policy.h"

class RatioPolicy final : public ScalePolicy {
public:
    RatioPolicy();

    bool decideSlice(RequantEngine& e) override;
    int32_t sliceScale(RequantEngine& e, int32_t code) override;
    int32_t macroblockScale(RequantEngine& e, bool intra) override;
    uint32_t bitRateValue(const RequantEngine& e, uint32_t value) const override;

private:
    // What a measure above 100 adds to q, (measure - 100) % of it, for a q of 0 or more.
    static int64_t rateRaise(RequantEngine& e, int64_t q);

    // The last scale chosen by ratio, for the inputs it was chosen from, and
    // the range of measures it holds for.
    struct ScaleChoice {
        int32_t scaleIn = -1;
        uint32_t ratio = 0;
        int32_t nonLinear = -1;
        int32_t measure = 0;
        int32_t scaleOut = 0;
        int32_t floor = 0;
        int32_t ceiling = 0;
    };
    ScaleChoice m_last;
};
