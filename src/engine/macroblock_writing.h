// Writers of the macroblock-level codes, into a writer that the macroblock
// layer keeps in locals from the macroblock's first field to its last block.
#pragma once

#include "quantiser_tables.h"
#include "requant_engine.h"
#include "vlc_tables.h"

inline void RequantEngine::writeMacroblockModes(BitWriter& out, const MacroblockState& mb) {
    const VlcCode& type = vlc::macroblockTypeCodes[(headers.picture_coding_type - 1) * 32 + mb.macroblock_type];
    out.put(type.code, type.length);
    if ((mb.macroblock_type & (kMbMotionForward | kMbMotionBackward)) && !headers.frame_pred_frame_dct)
        out.put(uint32_t(mb.motion_type), 2);
    if (headers.picture_structure == kFramePicture && !headers.frame_pred_frame_dct &&
        (mb.macroblock_type & (kMbIntra | kMbPattern)))
        out.put(uint32_t(mb.dct_type), 1);
    if (mb.macroblock_type & kMbQuant) {
        const int code = headers.q_scale_type ? nonLinearCode[quantScaleOut] : quantScaleOut >> 1;
        out.put(uint32_t(code), 5);
        lastQuantScaleOut = quantScaleOut;
    }
}

inline void RequantEngine::writeMotionCode(BitWriter& out, int motionCode) {
    if (motionCode == 0) {
        out.put(vlc::motionCodeCodes[0].code, vlc::motionCodeCodes[0].length);
        return;
    }
    const bool negative = motionCode < 0;
    const VlcCode& code = vlc::motionCodeCodes[negative ? -motionCode : motionCode];
    out.put(uint32_t(code.code) << 1 | uint32_t(negative), code.length + 1);
}

inline void RequantEngine::writeDmvector(BitWriter& out, int value) {
    const VlcCode& code = vlc::dmvectorCodes[(value > 0) - (value < 0) + 1];
    out.put(code.code, code.length);
}

inline void RequantEngine::writeMotionVector(BitWriter& out, int32_t delta, int fCode) {
    const int rSize = fCode - 1;
    const int f = 1 << rSize;
    if (delta > 16 * f - 1)
        delta -= 32 * f;
    else if (delta < -16 * f)
        delta += 32 * f;
    const int temp = (delta < 0 ? -delta : delta) + f - 1;
    const int magnitude = temp >> rSize;
    writeMotionCode(out, delta < 0 ? -magnitude : magnitude);
    if (rSize != 0 && magnitude != 0) out.put(uint32_t(temp & (f - 1)), rSize);
}

inline void RequantEngine::writeMotionVectors(BitWriter& out, const int32_t vectors[2][2][2],
                                              const int32_t predictors[2][2][2],
                                              const int32_t motion_vertical_field_select[2][2],
                                              const int32_t dmvector[2], int s, int motion_type, int fCodeH,
                                              int fCodeV) {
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
        if (fieldSelects) out.put(uint32_t(motion_vertical_field_select[r][s]) & 1, 1);
        writeMotionVector(out, v[0] - p[0], fCodeH);
        if (dualPrime) writeDmvector(out, dmvector[0]);
        writeMotionVector(out, halveVertical ? (v[1] >> 1) - (p[1] >> 1) : v[1] - p[1], fCodeV);
        if (dualPrime) writeDmvector(out, dmvector[1]);
    }
}

inline void RequantEngine::writeCodedBlockPattern(BitWriter& out, int codedBlockPattern420) {
    const VlcCode& code = vlc::codedBlockPatternCodes[codedBlockPattern420];
    out.put(code.code, code.length);
}
