#include "size_policy.h"

#include "quantiser_tables.h"
#include "requant_engine.h"

SizePolicy::SizePolicy()
    : ScalePolicy({LevelChoice::rateDistortion, /*measuresRate=*/false, /*filterPadding=*/false,
                   /*scoutsFarAhead=*/false}) {}

void SizePolicy::followWriter(const ScalePolicy& writer) {
    control.followOutcomes(static_cast<const SizePolicy&>(writer).control);
}

bool SizePolicy::decideSlice(RequantEngine& e) {
    const RequantEngine::StartCodeInView at = e.startCodeInView();
    // Only slices count: a carried header is no picture's slice.
    if (at.value < 0x01 || at.value > 0xAF) return true;
    // The slice's scale, from the byte behind its start code when it is at hand.
    int32_t scale = 0;
    if (at.behind != nullptr) {
        const uint32_t code = e.headers.vertical_size > 2800 ? (at.behind[0] & 0x1F) : uint32_t(at.behind[0] >> 3);
        scale = e.headers.q_scale_type ? nonLinearScale[code] : int32_t(2 * code);
    }
    const int32_t type = e.headers.picture_coding_type;
    SliceDecision& slice = e.slice;
    slice.dither = SizeControl::ditherFor(e.pictureCount, at.value);
    const int64_t output = e.isScout() ? -1 : e.outputBytesSoFar();
    const bool decided =
        control.levelForSlice(e.pictureCount, type, e.pictureDuration(), at.offset, scale, output, slice.level);
    slice.nothingPredicted = type == 1 && control.everyPictureIntra();
    return decided;
}

// Every slice header takes the scale of its picture's level.
int32_t SizePolicy::sliceScale(RequantEngine& e, int32_t) {
    return macroblockScale(e, e.headers.picture_coding_type == 1);
}

int32_t SizePolicy::macroblockScale(RequantEngine& e, bool intra) {
    const int32_t type = e.headers.picture_coding_type;
    const SizeClass c = type == 2 && intra ? kClassIntraInP : classOf(type);
    const int32_t scaleIn = e.quantScaleIn;
    const bool q_scale_type = e.headers.q_scale_type;
    const SliceDecision& slice = e.slice;
    // scaleFor depends on nothing but its arguments.
    ScaleChoice& last = m_last;
    if (last.scaleIn != scaleIn || last.sizeClass != c || last.q_scale_type != q_scale_type ||
        last.level != slice.level || last.dither != slice.dither) {
        last = {scaleIn, c, q_scale_type, slice.level, slice.dither,
                SizeControl::scaleFor(scaleIn, slice.level, c, q_scale_type, slice.dither)};
    }
    e.quantScaleOut = last.scaleOut;
    return q_scale_type ? nonLinearCode[e.quantScaleOut] : e.quantScaleOut >> 1;
}

uint32_t SizePolicy::bitRateValue(const RequantEngine&, uint32_t value) const {
    return control.bitRateValue(value);
}
