// The size mode: the output aims at a size or an average bit rate. At each
// slice start code its control (size_control.h) decides the level of the
// slice's picture, closed loop, from what the output of earlier pictures
// measured; the macroblocks take their scales from that level by picture
// type, and blocks whose scale changes choose their levels by rate and
// distortion.
#pragma once

#include "scale_policy.h"
#include "size_control.h"

class SizePolicy final : public ScalePolicy {
public:
    SizePolicy();

    // The target, chosen after the engine's reset, before the first sample.
    void start(const SizeTarget& target) { control.start(target); }
    // Whether the target calls for smaller output at all.
    bool active() const { return control.active(); }

    bool decideSlice(RequantEngine& e) override;
    int32_t sliceScale(RequantEngine& e, int32_t code) override;
    int32_t macroblockScale(RequantEngine& e, bool intra) override;
    uint32_t bitRateValue(const RequantEngine& e, uint32_t value) const override;
    void followWriter(const ScalePolicy& writer) override;

    SizeControl control;

private:
    // The last scale chosen for a macroblock and what it was chosen from:
    // the macroblocks of a slice mostly ask again for the same.
    struct ScaleChoice {
        int32_t scaleIn = -1;
        int32_t sizeClass = -1;
        int32_t q_scale_type = -1;
        double level = 0.0;
        double dither = 0.0;
        int32_t scaleOut = 0;
    };
    ScaleChoice m_last;
};
