// Readers and writers of the macroblock-level codes: address increment,
// macroblock_type, motion vectors and coded_block_pattern.
#include "macroblock_reading.h"
#include "quantiser_tables.h"
#include "requant_engine.h"
#include "vlc_tables.h"

int32_t RequantEngine::readMacroblockAddressIncrement() {
    int32_t increment = 0;
    uint32_t b = peekBits(11);
    while (b < 24) {
        if (b == vlc::macroblockEscapeWindow)
            increment += vlc::kMacroblockEscapeIncrement;
        else if (b != vlc::macroblockStuffingWindow) {
            parseError = 1;
            return 1;
        }
        copyBits(11);
        b = peekBits(11);
    }
    const VlcEntry& code = b >= 1024  ? vlc::addressIncrementOne[b >> 10]
                           : b >= 128 ? vlc::addressIncrementShort[b >> 6]
                                      : vlc::addressIncrementLong[b];
    copyBits(code.length);
    return increment + code.value;
}

int32_t RequantEngine::readMacroblockType() {
    EngineBits in(*this);
    return readMacroblockTypeIn(in);
}

int32_t RequantEngine::readCodedBlockPattern() {
    EngineBits in(*this);
    return readCodedBlockPatternIn(in);
}

int32_t RequantEngine::readMotionCode() {
    EngineBits in(*this);
    return readMotionCodeIn(in);
}

int32_t RequantEngine::readDmvector() {
    EngineBits in(*this);
    return readDmvectorIn(in);
}

void RequantEngine::readMotionVector(int32_t vector[2], int32_t dmvector[2], int rSizeH, int rSizeV, int dmv,
                                     int fieldVectorsInFrame) {
    EngineBits in(*this);
    readMotionVectorIn(in, vector, dmvector, rSizeH, rSizeV, dmv, fieldVectorsInFrame);
}

void RequantEngine::readMotionVectors(int32_t PMV[2][2][2], int32_t dmvector[2],
                                      int32_t motion_vertical_field_select[2][2], int s, int motion_vector_count,
                                      int mv_format, int rSizeH, int rSizeV, int dmv, int fieldVectorsInFrame) {
    EngineBits in(*this);
    readMotionVectorsIn(in, PMV, dmvector, motion_vertical_field_select, s, motion_vector_count, mv_format, rSizeH,
                        rSizeV, dmv, fieldVectorsInFrame);
}

void RequantEngine::writeMacroblockModes(const MacroblockState& mb) {
    const VlcCode& type = vlc::macroblockTypeCodes[(picture_coding_type - 1) * 32 + mb.macroblock_type];
    putBits(type.code, type.length);
    if ((mb.macroblock_type & (kMbMotionForward | kMbMotionBackward)) && !frame_pred_frame_dct)
        putBits(uint32_t(mb.motion_type), 2);
    if (picture_structure == kFramePicture && !frame_pred_frame_dct && (mb.macroblock_type & (kMbIntra | kMbPattern)))
        putBits(uint32_t(mb.dct_type), 1);
    if (mb.macroblock_type & kMbQuant) {
        const int code = dc.q_scale_type == 1 ? nonLinearCode[quantScaleOut] : quantScaleOut >> 1;
        putBits(uint32_t(code), 5);
        lastQuantScaleOut = quantScaleOut;
    }
}

void RequantEngine::writeMotionVectors(const int32_t vectors[2][2][2], const int32_t predictors[2][2][2],
                                       const int32_t motion_vertical_field_select[2][2], const int32_t dmvector[2],
                                       int s, int motion_type, int fCodeH, int fCodeV) {
    const bool framePicture = picture_structure == kFramePicture;
    const bool dualPrime = motion_type == kMotionDualPrime;
    // Field-based vectors of frame pictures, dual prime included, code half the vertical component.
    const bool halveVertical = framePicture && motion_type != kMotionFrame;
    const bool fieldSelects = !dualPrime && !(framePicture && motion_type == kMotionFrame);
    const bool twoVectors = framePicture ? motion_type == kMotionField : motion_type == kMotion16x8;
    const int count = twoVectors ? 2 : 1;
    for (int r = 0; r < count; ++r) {
        const int32_t* v = vectors[r][s];
        const int32_t* p = predictors[r][s];
        if (fieldSelects) putBits(uint32_t(motion_vertical_field_select[r][s]), 1);
        writeMotionVector(v[0] - p[0], fCodeH);
        if (dualPrime) writeDmvector(dmvector[0]);
        writeMotionVector(halveVertical ? (v[1] >> 1) - (p[1] >> 1) : v[1] - p[1], fCodeV);
        if (dualPrime) writeDmvector(dmvector[1]);
    }
}

void RequantEngine::writeMotionVector(int32_t delta, int fCode) {
    const int rSize = fCode - 1;
    const int f = 1 << rSize;
    if (delta > 16 * f - 1)
        delta -= 32 * f;
    else if (delta < -16 * f)
        delta += 32 * f;
    const int temp = (delta < 0 ? -delta : delta) + f - 1;
    const int magnitude = temp >> rSize;
    writeMotionCode(delta < 0 ? -magnitude : magnitude);
    if (rSize != 0 && magnitude != 0) putBits(uint32_t(temp & (f - 1)), rSize);
}

void RequantEngine::writeMotionCode(int motionCode) {
    if (motionCode == 0) {
        putBits(vlc::motionCodeCodes[0].code, vlc::motionCodeCodes[0].length);
        return;
    }
    const bool negative = motionCode < 0;
    const VlcCode& code = vlc::motionCodeCodes[negative ? -motionCode : motionCode];
    putBits(uint32_t(code.code) << 1 | uint32_t(negative), code.length + 1);
}

void RequantEngine::writeDmvector(int value) {
    const VlcCode& code = vlc::dmvectorCodes[(value > 0) - (value < 0) + 1];
    putBits(code.code, code.length);
}

void RequantEngine::writeCodedBlockPattern(int codedBlockPattern420) {
    const VlcCode& code = vlc::codedBlockPatternCodes[codedBlockPattern420];
    putBits(code.code, code.length);
}
