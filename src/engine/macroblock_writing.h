// Writers of the macroblock-level codes, into any sink with put(value, n)
// (value with no bits above its n): the engine's own accumulator through
// EngineOut, or a BitWriter that the macroblock layer keeps in locals from
// the macroblock's first field to its last block.
#pragma once

#include "quantiser_tables.h"
#include "requant_engine.h"
#include "vlc_tables.h"

// The engine's accumulator as a sink.
class EngineOut {
public:
    explicit EngineOut(RequantEngine& e) : m_engine(e) {}
    void put(uint32_t value, int n) { m_engine.putBits(value, n); }
    void copy(const BitSpan& bits) { m_engine.copyInputBits(bits); }

private:
    RequantEngine& m_engine;
};

template <class Out>
void RequantEngine::writeMacroblockModesTo(Out& sink, const MacroblockState& mb) {
    const VlcCode& type = vlc::macroblockTypeCodes[(headers.picture_coding_type - 1) * 32 + mb.macroblock_type];
    sink.put(type.code, type.length);
    if ((mb.macroblock_type & (kMbMotionForward | kMbMotionBackward)) && !headers.frame_pred_frame_dct)
        sink.put(uint32_t(mb.motion_type), 2);
    if (headers.picture_structure == kFramePicture && !headers.frame_pred_frame_dct &&
        (mb.macroblock_type & (kMbIntra | kMbPattern)))
        sink.put(uint32_t(mb.dct_type), 1);
    if (mb.macroblock_type & kMbQuant) {
        const int code = headers.q_scale_type ? nonLinearCode[quantScaleOut] : quantScaleOut >> 1;
        sink.put(uint32_t(code), 5);
        lastQuantScaleOut = quantScaleOut;
    }
}

template <class Out>
void RequantEngine::writeMotionCodeTo(Out& sink, int motionCode) {
    if (motionCode == 0) {
        sink.put(vlc::motionCodeCodes[0].code, vlc::motionCodeCodes[0].length);
        return;
    }
    const bool negative = motionCode < 0;
    const VlcCode& code = vlc::motionCodeCodes[negative ? -motionCode : motionCode];
    sink.put(uint32_t(code.code) << 1 | uint32_t(negative), code.length + 1);
}

template <class Out>
void RequantEngine::writeDmvectorTo(Out& sink, int value) {
    const VlcCode& code = vlc::dmvectorCodes[(value > 0) - (value < 0) + 1];
    sink.put(code.code, code.length);
}

template <class Out>
void RequantEngine::writeMotionVectorTo(Out& sink, int32_t delta, int fCode) {
    const int rSize = fCode - 1;
    const int f = 1 << rSize;
    if (delta > 16 * f - 1)
        delta -= 32 * f;
    else if (delta < -16 * f)
        delta += 32 * f;
    const int temp = (delta < 0 ? -delta : delta) + f - 1;
    const int magnitude = temp >> rSize;
    writeMotionCodeTo(sink, delta < 0 ? -magnitude : magnitude);
    if (rSize != 0 && magnitude != 0) sink.put(uint32_t(temp & (f - 1)), rSize);
}

template <class Out>
void RequantEngine::writeMotionVectorsTo(Out& sink, const int32_t vectors[2][2][2], const int32_t predictors[2][2][2],
                                         const int32_t motion_vertical_field_select[2][2], const int32_t dmvector[2],
                                         int s, int motion_type, int fCodeH, int fCodeV) {
    const bool framePicture = headers.picture_structure == kFramePicture;
    const bool dualPrime = motion_type == kMotionDualPrime;
    // Field-based vectors of frame pictures, dual prime included, code half the vertical component.
    const bool halveVertical = framePicture && motion_type != kMotionFrame;
    const bool fieldSelects = !dualPrime && !(framePicture && motion_type == kMotionFrame);
    const bool twoVectors = framePicture ? motion_type == kMotionField : motion_type == kMotion16x8;
    const int count = twoVectors ? 2 : 1;
    for (int r = 0; r < count; ++r) {
        const int32_t* v = vectors[r][s];
        const int32_t* p = predictors[r][s];
        if (fieldSelects) sink.put(uint32_t(motion_vertical_field_select[r][s]) & 1, 1);
        writeMotionVectorTo(sink, v[0] - p[0], fCodeH);
        if (dualPrime) writeDmvectorTo(sink, dmvector[0]);
        writeMotionVectorTo(sink, halveVertical ? (v[1] >> 1) - (p[1] >> 1) : v[1] - p[1], fCodeV);
        if (dualPrime) writeDmvectorTo(sink, dmvector[1]);
    }
}

template <class Out>
void RequantEngine::writeCodedBlockPatternTo(Out& sink, int codedBlockPattern420) {
    const VlcCode& code = vlc::codedBlockPatternCodes[codedBlockPattern420];
    sink.put(code.code, code.length);
}
