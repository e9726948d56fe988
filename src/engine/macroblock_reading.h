// Readers of the macroblock-level codes, on a reader that the macroblock
// layer keeps in locals from the macroblock's first field to its
// coded_block_pattern; inline, as they are read once per macroblock.
#pragma once

#include "requant_engine.h"
#include "vlc_tables.h"

// Without a branch: the sign of a motion code is as good as random. Only a
// positive code wraps down and only a negative one up, as a predictor
// outside its range (half a field vector's double) stays as it is otherwise.
inline void RequantEngine::decodeMotionVector(int32_t& predictor, int rSize, int motionCode, int motionResidual) {
    const int32_t lim = 16 << rSize;
    const int32_t magnitude = motionCode < 0 ? -motionCode : motionCode;
    const int32_t step =
        magnitude == 0 ? 0 : int32_t((uint32_t(magnitude - 1) << rSize) + uint32_t(motionResidual) + 1);
    int32_t p = predictor + (motionCode < 0 ? -step : step);
    p -= 2 * lim & -int32_t(motionCode > 0 && p >= lim);
    p += 2 * lim & -int32_t(motionCode < 0 && p < -lim);
    predictor = p;
}

// The 6-bit macroblock_type window of P and B pictures: windows of 8 and more
// hold the short codes, 1 to 7 the 5- and 6-bit ones, 0 none.
inline int32_t RequantEngine::readMacroblockType(BitReader& in) {
    const auto windowed = [&](const auto& shortCodes, int shift, const vlc::Window<VlcEntry, 0, 8>& longCodes) {
        const uint32_t b = in.peek(6);
        if (b == 0) {
            parseError = true;
            return int32_t(0);
        }
        const VlcEntry& code = b >= 8 ? shortCodes[b >> shift] : longCodes[b];
        in.skip(code.length);
        return int32_t(code.value);
    };
    switch (headers.picture_coding_type) {
    case 1:
        if (in.get(1) == 1) return kMbIntra;
        if (in.get(1) == 0) parseError = true;
        return kMbQuant | kMbIntra;
    case 2:
        return windowed(vlc::macroblockTypePShort, 3, vlc::macroblockTypePLong);
    case 3:
        return windowed(vlc::macroblockTypeBShort, 2, vlc::macroblockTypeBLong);
    case 4:
        if (in.get(1) == 0) parseError = true;
        return kMbIntra;
    default:
        return 0;
    }
}

inline int32_t RequantEngine::readCodedBlockPattern(BitReader& in) {
    const uint32_t b = in.peek(9);
    if (b == 0) {
        parseError = true;
        return 0;
    }
    const VlcEntry& code = b >= 128 ? vlc::codedBlockPatternShort[b >> 4]
                           : b >= 8 ? vlc::codedBlockPatternMiddle[b >> 1]
                                    : vlc::codedBlockPatternLong[b];
    in.skip(code.length);
    return code.value;
}

// The entry of the motion code in front of the reader, which it leaves
// there; null at damaged input, which stops after the word's leading 0,
// where a reader that takes that bit first stops.
inline const VlcEntry* RequantEngine::motionCodeEntry(BitReader& in) {
    const uint32_t b = in.peek(11);
    if (b < 24) [[unlikely]] {
        in.consume(1);
        parseError = true;
        return nullptr;
    }
    return &vlc::motionCodeWindow[b];
}

inline int32_t RequantEngine::readMotionCode(BitReader& in) {
    const VlcEntry* code = motionCodeEntry(in);
    if (code == nullptr) return 0;
    in.skip(code->length);
    return code->value;
}

inline int32_t RequantEngine::readDmvector(BitReader& in) {
    if (in.get(1) == 0) return 0;
    return in.get(1) == 0 ? 1 : -1;
}

inline void RequantEngine::readMotionVector(BitReader& in, int32_t vector[2], int32_t dmvector[2], int rSizeH,
                                            int rSizeV, bool dmv, bool fieldVectorsInFrame) {
    // A component takes at most 11 + 8 bits, the dual-prime fields 2 each:
    // one refill serves the whole vector.
    in.refill();
    auto component = [this, &in](int32_t& predictor, int rSize) {
        int motionCode = 0;
        uint32_t residual = 0;
        if (const VlcEntry* code = motionCodeEntry(in)) [[likely]] {
            // The residual follows the word; a motion code of 0 has none.
            motionCode = code->value;
            const uint32_t mask = (uint32_t(1) << rSize) - 1;
            residual = in.peek(code->length + rSize) & mask;
            in.consume(code->length + (motionCode != 0 ? rSize : 0));
            // The largest difference, +16f, wraps to -16f, which is how the writers code it.
            if (motionCode == 16 && residual == mask) vectorCodesCanonical = false;
        }
        decodeMotionVector(predictor, rSize, motionCode, int(residual));
    };
    component(vector[0], rSizeH);
    if (dmv) dmvector[0] = readDmvector(in);
    if (fieldVectorsInFrame) {
        // Field vectors of a frame picture are predicted from half the frame vector.
        int32_t half = vector[1] >> 1;
        component(half, rSizeV);
        vector[1] = half * 2;
    } else {
        component(vector[1], rSizeV);
    }
    if (dmv) dmvector[1] = readDmvector(in);
}

inline void RequantEngine::readMotionVectors(BitReader& in, int32_t PMV[2][2][2], int32_t dmvector[2],
                                             int32_t motion_vertical_field_select[2][2], int s, int motion_vector_count,
                                             int mv_format, int rSizeH, int rSizeV, bool dmv,
                                             bool fieldVectorsInFrame) {
    // f_code 1 to 9 give r_size 0 to 8; a vector coded with any other f_code
    // (0 is forbidden, 10 to 15 reserved or unused) cannot be decoded.
    if (unsigned(rSizeH) > 8u || unsigned(rSizeV) > 8u) {
        parseError = true;
        return;
    }
    if (motion_vector_count == 1) {
        if (mv_format == 0 && !dmv) {
            const int32_t select = int32_t(in.get(1));
            motion_vertical_field_select[0][s] = select;
            motion_vertical_field_select[1][s] = select;
        }
        readMotionVector(in, PMV[0][s], dmvector, rSizeH, rSizeV, dmv, fieldVectorsInFrame);
        PMV[1][s][0] = PMV[0][s][0];
        PMV[1][s][1] = PMV[0][s][1];
        return;
    }
    for (int r = 0; r < 2; ++r) {
        motion_vertical_field_select[r][s] = int32_t(in.get(1));
        readMotionVector(in, PMV[r][s], dmvector, rSizeH, rSizeV, dmv, fieldVectorsInFrame);
    }
}

inline void RequantEngine::readMacroblockModes(BitReader& in, MacroblockState& mb) {
    mb.macroblock_type = readMacroblockType(in);
    if (parseError) return;
    const int32_t type = mb.macroblock_type;
    const bool framePicture = headers.picture_structure == kFramePicture;

    if (type & (kMbMotionForward | kMbMotionBackward)) {
        mb.motion_type = framePicture && headers.frame_pred_frame_dct ? kMotionFrame : int32_t(in.get(2));
    } else if ((type & kMbIntra) && headers.concealment_motion_vectors) {
        mb.motion_type = framePicture ? kMotionFrame : kMotionField;
    } else {
        mb.motion_type = 0;
    }

    // In field pictures motion_type 2 is 16x8 prediction, with two vectors.
    if (framePicture) {
        mb.motion_vector_count = mb.motion_type == kMotionField ? 2 : 1;
        mb.mv_format = mb.motion_type == kMotionFrame ? 1 : 0;
    } else {
        mb.motion_vector_count = mb.motion_type == 2 ? 2 : 1;
        mb.mv_format = 0;
    }
    mb.dmv = mb.motion_type == kMotionDualPrime;
    mb.fieldVectorsInFrame = mb.mv_format == 0 && framePicture;

    const bool dctTypePresent = framePicture && !headers.frame_pred_frame_dct && (type & (kMbIntra | kMbPattern));
    mb.dct_type = dctTypePresent ? int32_t(in.get(1)) : 0;
}
