// Readers and writers of the block-layer codes: DC sizes and differentials,
// run/level coefficient codes with their escape form, and end of block.
#include "requant_engine.h"
#include "vlc_tables.h"

namespace {

// The escape form carries a 6-bit run and a 12-bit two's-complement level.
constexpr int kMaxEscapeRun = 63;
constexpr int kMaxEscapeLevel = 2047;

}  // namespace

int32_t RequantEngine::readDcDifferential(bool chrominance) {
    const uint32_t p = peekBits(5);
    const DcSizeEntry& code = p < 31        ? (chrominance ? vlc::dcSizeChrominanceShort : vlc::dcSizeLuminanceShort)[p]
                              : chrominance ? vlc::dcSizeChrominanceLong[peekBits(10)]
                                            : vlc::dcSizeLuminanceLong[peekBits(9)];
    skipBits(code.length);
    const int size = code.size;
    if (size == 0) return 0;
    const int32_t v = int32_t(getBits(size));
    return v >> (size - 1) ? v : v + 1 - (1 << size);
}

CoeffCode RequantEngine::readCoefficientCode(CoeffMode mode) {
    const uint32_t m = peekBits(16);
    const bool tableOne = mode == CoeffMode::tableB15;
    const CoeffCodeEntry* code;
    if (m >= 16384 && !tableOne)
        code = &(mode == CoeffMode::firstNonIntra ? vlc::coefficientFirst : vlc::coefficient0Top)[m >> 12];
    else if (m >= 1024)
        code = tableOne ? &vlc::coefficient1Upper[m >> 8] : &vlc::coefficient0Upper[m >> 8];
    else if (m >= 512)
        code = tableOne ? &vlc::coefficient1Middle[m >> 6] : &vlc::coefficient0Middle[m >> 6];
    else if (m >= 16) {
        const int shift = m >= 256 ? 4 : m >= 128 ? 3 : m >= 64 ? 2 : m >= 32 ? 1 : 0;
        code = &vlc::coefficientShared[shift][m >> shift];
    } else {
        return {CoeffCode::invalid, 0, 0, false};
    }
    skipBits(code->length);
    if (code->run == vlc::kEndOfBlockRun) return {CoeffCode::endOfBlock, 0, 0, false};
    if (code->run == vlc::kEscapeRun) {
        const int run = int(getBits(6));
        const int v = int(getBits(12));
        if ((v & 2047) == 0) return {CoeffCode::invalid, run, 0, false};
        const bool negative = v >= 2048;
        return {CoeffCode::coefficient, run, negative ? 4096 - v : v, negative};
    }
    return {CoeffCode::coefficient, code->run, code->level, getBits(1) == 1};
}

void RequantEngine::writeDcDifferential(const DcSizeCode* table, int32_t differential) {
    const int32_t magnitude = differential < 0 ? -differential : differential;
    int size = 0;
    while (magnitude >> size) ++size;
    const uint32_t bits = uint32_t(differential < 0 ? differential + (1 << size) - 1 : differential);
    putBits(uint32_t(table[size].code) << size | bits, table[size].length + size);
}

void RequantEngine::writeRunLevel(int run, int level, bool tableOne) {
    const vlc::RunLevelCodes& codes = tableOne ? vlc::coefficient1Codes : vlc::coefficient0Codes;
    const bool negative = level < 0;
    const int magnitude = negative ? -level : level;
    // Unsigned compares send a level of 0, which no code word has, to the escape form.
    const RunLevelCode* code = nullptr;
    if (run <= 1 && unsigned(magnitude - 1) < 40u)
        code = &codes.first[run * 40 + magnitude - 1];
    else if (unsigned(run - 2) < 30u && unsigned(magnitude - 1) < 5u)
        code = &codes.second[(run - 2) * 5 + magnitude - 1];
    if (code != nullptr && code->length != 0) {
        putBits(uint32_t(code->code) << 1 | uint32_t(negative), code->length + 1);
        return;
    }
    // Runs and levels beyond what the escape form carries only come from
    // damaged input or ratios below 1; they are clamped so that the output
    // stays a valid escape.
    const int escapeRun = run > kMaxEscapeRun ? kMaxEscapeRun : run;
    const int escapeLevel = level > kMaxEscapeLevel    ? kMaxEscapeLevel
                            : level < -kMaxEscapeLevel ? -kMaxEscapeLevel
                                                       : level;
    const VlcCode& escape = codes.escape;
    putBits(uint32_t(escape.code) << 18 | uint32_t(escapeRun) << 12 | (uint32_t(escapeLevel) & 0xFFF),
            escape.length + 18);
}

void RequantEngine::writeFirstCoefficient(int run, int level) {
    if (run == 0 && (level == 1 || level == -1)) {
        const vlc::detail::CodeWord& first = vlc::coefficientFirstCode;
        putBits(uint32_t(first.bits) << 1 | uint32_t(level < 0), first.length + 1);
        return;
    }
    writeRunLevel(run, level, false);
}

void RequantEngine::writeEndOfBlock(bool tableOne) {
    const VlcCode& code = (tableOne ? vlc::coefficient1Codes : vlc::coefficient0Codes).endOfBlock;
    putBits(code.code, code.length);
}
