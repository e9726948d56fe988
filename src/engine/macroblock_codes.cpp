// Readers and writers of the macroblock-level codes: address increment,
// macroblock_type, motion vectors and coded_block_pattern.
#include "macroblock_reading.h"
#include "macroblock_writing.h"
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
            parseError = true;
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

void RequantEngine::readMotionVector(int32_t vector[2], int32_t dmvector[2], int rSizeH, int rSizeV, bool dmv,
                                     bool fieldVectorsInFrame) {
    EngineBits in(*this);
    readMotionVectorIn(in, vector, dmvector, rSizeH, rSizeV, dmv, fieldVectorsInFrame);
}

void RequantEngine::readMotionVectors(int32_t PMV[2][2][2], int32_t dmvector[2],
                                      int32_t motion_vertical_field_select[2][2], int s, int motion_vector_count,
                                      int mv_format, int rSizeH, int rSizeV, bool dmv, bool fieldVectorsInFrame) {
    EngineBits in(*this);
    readMotionVectorsIn(in, PMV, dmvector, motion_vertical_field_select, s, motion_vector_count, mv_format, rSizeH,
                        rSizeV, dmv, fieldVectorsInFrame);
}

void RequantEngine::writeMacroblockModes(const MacroblockState& mb) {
    EngineOut sink(*this);
    writeMacroblockModesTo(sink, mb);
}

void RequantEngine::writeMotionVectors(const int32_t vectors[2][2][2], const int32_t predictors[2][2][2],
                                       const int32_t motion_vertical_field_select[2][2], const int32_t dmvector[2],
                                       int s, int motion_type, int fCodeH, int fCodeV) {
    EngineOut sink(*this);
    writeMotionVectorsTo(sink, vectors, predictors, motion_vertical_field_select, dmvector, s, motion_type, fCodeH,
                         fCodeV);
}

void RequantEngine::writeMotionVector(int32_t delta, int fCode) {
    EngineOut sink(*this);
    writeMotionVectorTo(sink, delta, fCode);
}

void RequantEngine::writeMotionCode(int motionCode) {
    EngineOut sink(*this);
    writeMotionCodeTo(sink, motionCode);
}

void RequantEngine::writeDmvector(int value) {
    EngineOut sink(*this);
    writeDmvectorTo(sink, value);
}

void RequantEngine::writeCodedBlockPattern(int codedBlockPattern420) {
    EngineOut sink(*this);
    writeCodedBlockPatternTo(sink, codedBlockPattern420);
}
