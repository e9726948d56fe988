// The engine's block-layer code operations, on its own reader and writer
// state; the block loops use the inline forms of coefficient_codes.h directly.
#include "coefficient_codes.h"

// Works on a local reader; storeTo hands the advanced position back to dc, without which the next
// read would start at the same bits.
int32_t RequantEngine::readDcDifferential(bool chrominance) {
    BitReader in(dc);
    const int32_t differential = coeff::readDcDifferential(in, chrominance);
    in.storeTo(dc);
    return differential;
}

CoeffCode RequantEngine::readCoefficientCode(CoeffMode mode) {
    BitReader in(dc);
    // An unmatched word consumes nothing, but an escape with level 0 is consumed and still comes
    // back invalid.
    const CoeffCode code = coeff::readCode(in, coeff::windowFor(mode));
    in.storeTo(dc);
    return code;
}

void RequantEngine::writeDcDifferential(const DcSizeCode* table, int32_t differential) {
    BitWriter writer(*this);
    // For -3 the size is 2 and the bits behind its code are -3 + 4 - 1 = 0, written 00.
    coeff::writeDcDifferential(writer, table, differential);
    writer.storeTo(out);
}

void RequantEngine::writeRunLevel(int run, int level, bool tableOne) {
    BitWriter writer(*this);
    coeff::writeRunLevel(writer, run, level, tableOne);
    writer.storeTo(out);
}

void RequantEngine::writeFirstCoefficient(int run, int level) {
    BitWriter writer(*this);
    coeff::writeFirstCoefficient(writer, run, level);
    writer.storeTo(out);
}

void RequantEngine::writeEndOfBlock(bool tableOne) {
    BitWriter writer(*this);
    // tableOne must match the block's coefficients, as each table has its own end word.
    coeff::writeEndOfBlock(writer, tableOne);
    writer.storeTo(out);
}
