// Readers and writers of the macroblock-level codes: address increment,
// macroblock_type, motion vectors and coded_block_pattern.
#include "quantiser_tables.h"
#include "requant_engine.h"
#include "vlc_tables.h"

namespace {

// The 6-bit macroblock_type window of P and B pictures: windows of 8 and more
// hold the short codes, 1 to 7 the 5- and 6-bit ones, 0 none.
template <typename ShortWindow>
int32_t readMacroblockTypeWindowed(RequantEngine& e, const ShortWindow& shortCodes, int shift,
                                   const vlc::Window<VlcEntry, 0, 8>& longCodes) {
    const uint32_t b = e.peekBits(6);
    // No code fits an all-zero window. Nothing is consumed, and the 0 returned is not a usable
    // type: callers have to look at parseError.
    if (b == 0) {
        e.parseError = 1;
        return 0;
    }
    // For short codes the shift drops the low bits that belong to whatever follows: with shift 3,
    // window 101xxx looks up entry 5. Only the code's own length is then skipped.
    const VlcEntry& code = b >= 8 ? shortCodes[b >> shift] : longCodes[b];
    e.skipBits(code.length);
    return code.value;
}

}  // namespace

// The increment goes through copyBits, unlike the other readers here, which skip their codes and
// leave them to the writers below.
int32_t RequantEngine::readMacroblockAddressIncrement() {
    int32_t increment = 0;
    uint32_t b = peekBits(11);
    // Windows below 24 are no final code. Each escape adds its fixed amount, stuffing adds
    // nothing, and anything else is an error; an escape followed by the code for 2 returns
    // kMacroblockEscapeIncrement + 2.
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
    // The number of leading zeros picks the table, so each is indexed by only as many bits as its
    // codes need: window 384 is looked up as short entry 384 >> 6 = 6.
    const VlcEntry& code = b >= 1024  ? vlc::addressIncrementOne[b >> 10]
                           : b >= 128 ? vlc::addressIncrementShort[b >> 6]
                                      : vlc::addressIncrementLong[b];
    copyBits(code.length);
    return increment + code.value;
}

int32_t RequantEngine::readMacroblockType() {
    switch (picture_coding_type) {
    case 1:
        if (getBits(1) == 1) return kMbIntra;
        // 00 is no I-picture code. The flags are still returned, and readMacroblockModes drops
        // them on parseError.
        if (getBits(1) == 0) parseError = 1;
        return kMbQuant | kMbIntra;
    case 2:
        return readMacroblockTypeWindowed(*this, vlc::macroblockTypePShort, 3, vlc::macroblockTypePLong);
    case 3:
        return readMacroblockTypeWindowed(*this, vlc::macroblockTypeBShort, 2, vlc::macroblockTypeBLong);
    case 4:
        if (getBits(1) == 0) parseError = 1;
        return kMbIntra;
    default:
        return 0;
    }
}

// Returns the six-bit 4:2:0 pattern only; processMacroblock appends the further bits of the other
// chroma formats.
int32_t RequantEngine::readCodedBlockPattern() {
    const uint32_t b = peekBits(9);
    if (b == 0) {
        parseError = 1;
        return 0;
    }
    const VlcEntry& code = b >= 128  ? vlc::codedBlockPatternShort[b >> 4]
                           : b >= 8 ? vlc::codedBlockPatternMiddle[b >> 1]
                                    : vlc::codedBlockPatternLong[b];
    skipBits(code.length);
    return code.value;
}

int32_t RequantEngine::readMotionCode() {
    const uint32_t b = peekBits(11);
    if (b < 24) {
        // Damaged input stops after the word's leading 0, where a reader
        // that takes that bit first stops.
        skipBits(1);
        parseError = 1;
        return 0;
    }
    // The window covers the sign bit as well, so the value comes out signed and no sign is read
    // afterwards.
    const VlcEntry& code = vlc::motionCodeWindow[b];
    skipBits(code.length);
    return code.value;
}

int32_t RequantEngine::readDmvector() {
    if (getBits(1) == 0) return 0;
    return getBits(1) == 0 ? 1 : -1;
}

// Adds the coded difference and wraps the sum into -lim to lim - 1. A difference is at most lim in
// size, so one correction is enough for a predictor in range. With rSize 1, lim is 32: predictor
// 30, code 3 and residual 1 add 6, and 36 wraps to -28.
void RequantEngine::decodeMotionVector(int32_t& predictor, int rSize, int motionCode, int motionResidual) {
    const int lim = 16 << rSize;
    if (motionCode > 0) {
        predictor += ((motionCode - 1) << rSize) + motionResidual + 1;
        if (predictor >= lim) predictor -= 2 * lim;
    } else if (motionCode < 0) {
        predictor -= ((-motionCode - 1) << rSize) + motionResidual + 1;
        if (predictor < -lim) predictor += 2 * lim;
    }
}

void RequantEngine::readMotionVector(int32_t vector[2], int32_t dmvector[2], int rSizeH, int rSizeV, int dmv,
                                     int fieldVectorsInFrame) {
    auto component = [this](int32_t& predictor, int rSize) {
        const int motionCode = readMotionCode();
        // A zero motion code has no residual bits, nor has r_size 0; reading some would put the
        // reader out of step.
        const int residual = rSize != 0 && motionCode != 0 ? int(getBits(rSize)) : 0;
        // The largest difference, +16f, wraps to -16f, which is how the writers code it.
        if (motionCode == 16 && residual == (1 << rSize) - 1) vectorCodesCanonical = 0;
        decodeMotionVector(predictor, rSize, motionCode, residual);
    };
    component(vector[0], rSizeH);
    if (dmv) dmvector[0] = readDmvector();
    if (fieldVectorsInFrame) {
        // Field vectors of a frame picture are predicted from half the frame vector.
        int32_t half = vector[1] >> 1;
        component(half, rSizeV);
        // Stored in frame units again, so that either kind of vector can be predicted from it
        // later.
        vector[1] = half * 2;
    } else {
        component(vector[1], rSizeV);
    }
    if (dmv) dmvector[1] = readDmvector();
}

void RequantEngine::readMotionVectors(int32_t PMV[2][2][2], int32_t dmvector[2],
                                      int32_t motion_vertical_field_select[2][2], int s, int motion_vector_count,
                                      int mv_format, int rSizeH, int rSizeV, int dmv, int fieldVectorsInFrame) {
    // f_code 1 to 9 give r_size 0 to 8; a vector coded with any other f_code
    // (0 is forbidden, 10 to 15 reserved or unused) cannot be decoded.
    if (unsigned(rSizeH) > 8u || unsigned(rSizeV) > 8u) {
        parseError = 1;
        return;
    }
    if (motion_vector_count == 1) {
        // Dual prime has no field select bit, and neither has a frame vector.
        if (mv_format == 0 && !dmv) {
            const int32_t select = int32_t(getBits(1));
            motion_vertical_field_select[0][s] = select;
            motion_vertical_field_select[1][s] = select;
        }
        readMotionVector(PMV[0][s], dmvector, rSizeH, rSizeV, dmv, fieldVectorsInFrame);
        // A single vector becomes the predictor for both rows, since the next macroblock may carry
        // two.
        PMV[1][s][0] = PMV[0][s][0];
        PMV[1][s][1] = PMV[0][s][1];
        return;
    }
    for (int r = 0; r < 2; ++r) {
        motion_vertical_field_select[r][s] = int32_t(getBits(1));
        readMotionVector(PMV[r][s], dmvector, rSizeH, rSizeV, dmv, fieldVectorsInFrame);
    }
}

// Works from the output flags, which may differ from those read: the caller must have settled
// kMbPattern and kMbQuant first, as they decide which fields follow.
void RequantEngine::writeMacroblockModes(const MacroblockState& mb) {
    const VlcCode& type = vlc::macroblockTypeCodes[(picture_coding_type - 1) * 32 + mb.macroblock_type];
    putBits(type.code, type.length);
    if ((mb.macroblock_type & (kMbMotionForward | kMbMotionBackward)) && !frame_pred_frame_dct)
        putBits(uint32_t(mb.motion_type), 2);
    if (picture_structure == kFramePicture && !frame_pred_frame_dct && (mb.macroblock_type & (kMbIntra | kMbPattern)))
        putBits(uint32_t(mb.dct_type), 1);
    if (mb.macroblock_type & kMbQuant) {
        // Inverse of the scale derivation in processMacroblock: on the linear scale, code 8 was
        // read as 16 and is written as 16 >> 1 = 8.
        const int code = dc.q_scale_type == 1 ? nonLinearCode[quantScaleOut] : quantScaleOut >> 1;
        putBits(uint32_t(code), 5);
        // Updated only when a code is really written. A scale change on a macroblock without
        // blocks thus stays pending for a later one.
        lastQuantScaleOut = quantScaleOut;
    }
}

// Mirrors readMotionVectors bit for bit in order. The predictors must be those from before the
// read, hence savedPMV, because PMV already holds the new vectors.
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
        // Both sides are halved before subtracting, as the reader halved its predictor. For v 6
        // and p -3 this gives 3 - (-2) = 5, whereas halving the difference 9 would give 4.
        writeMotionVector(halveVertical ? (v[1] >> 1) - (p[1] >> 1) : v[1] - p[1], fCodeV);
        if (dualPrime) writeDmvector(dmvector[1]);
    }
}

// Inverse of decodeMotionVector, for fCode 1 to 9. With fCode 2, going from 30 to -28 is -58,
// which wraps to 6; temp is 7, giving code 3 and residual 1.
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
    // The table holds magnitudes only; the sign follows as the last bit, 1 for negative.
    putBits(uint32_t(code.code) << 1 | uint32_t(negative), code.length + 1);
}

void RequantEngine::writeDmvector(int value) {
    // The sign of the value, shifted by one, gives index 0, 1 or 2 for -1, 0 or 1.
    const VlcCode& code = vlc::dmvectorCodes[(value > 0) - (value < 0) + 1];
    putBits(code.code, code.length);
}

// Takes the top six pattern bits. Beyond 4:2:0 these can be 0 while blocks still follow: an
// eight-block pattern of 00000001 passes 0 here, and the caller writes the remaining 01.
void RequantEngine::writeCodedBlockPattern(int codedBlockPattern420) {
    const VlcCode& code = vlc::codedBlockPatternCodes[codedBlockPattern420];
    putBits(code.code, code.length);
}
