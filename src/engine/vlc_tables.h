// Variable-length code tables of MPEG-2 video (ISO/IEC 13818-2 Annex B).
//
// Each table is listed once, as the standard prints it: code word, value. The
// windowed reading tables and the value-indexed writing tables are derived
// from these listings when the engine is compiled, and static checks prove
// that every window index a reader uses holds exactly one code word, so a
// slip in a listing or a window stops the build instead of misreading streams.
#pragma once

#include <cstdint>

// Reading records: what the code word at a window index means, and its length.
struct VlcEntry {
    int8_t value;
    int8_t length;
};

// Four bytes: a reader finds an entry with one scaled index. The windows
// index coefficient codes with their sign bit, so an entry holds the sign.
struct CoeffCodeEntry {
    int8_t run;       // 0..31; vlc::kEndOfBlockRun, vlc::kEscapeRun or vlc::kNoCodeRun
    int8_t level;     // magnitude; 0 for end of block and escape
    int8_t length;    // the sign bit included
    int8_t sign;      // the sign bit as a mask: -1 where it is set, else 0
};

struct DcSizeEntry {
    int8_t size;
    int8_t length;
};

// Writing records: the code word's bits read as a number, and its length
// (0 where a value has no code word).
struct VlcCode {
    uint16_t code;
    int8_t length;
};

struct RunLevelCode {
    uint8_t code;   // without the sign bit
    int8_t length;  // 0: the pair is written in the escape form
};

struct DcSizeCode {
    uint16_t code;
    int8_t length;
};

namespace vlc {

constexpr int kEndOfBlockRun = 64;
constexpr int kEscapeRun = 65;
constexpr int kNoCodeRun = 66;  // a window no code word begins

// One row of a printed table.
struct Code {
    const char* word;  // bits, grouped by spaces; a trailing s is the sign bit that follows the word
    int value;         // for coefficient codes the run
    int level = 0;     // coefficient codes only
};

// Table B.1, macroblock_address_increment.
constexpr Code macroblockAddressIncrement[] = {
    {"1", 1},
    {"011", 2},
    {"010", 3},
    {"0011", 4},
    {"0010", 5},
    {"0001 1", 6},
    {"0001 0", 7},
    {"0000 111", 8},
    {"0000 110", 9},
    {"0000 1011", 10},
    {"0000 1010", 11},
    {"0000 1001", 12},
    {"0000 1000", 13},
    {"0000 0111", 14},
    {"0000 0110", 15},
    {"0000 0101 11", 16},
    {"0000 0101 10", 17},
    {"0000 0101 01", 18},
    {"0000 0101 00", 19},
    {"0000 0100 11", 20},
    {"0000 0100 10", 21},
    {"0000 0100 011", 22},
    {"0000 0100 010", 23},
    {"0000 0100 001", 24},
    {"0000 0100 000", 25},
    {"0000 0011 111", 26},
    {"0000 0011 110", 27},
    {"0000 0011 101", 28},
    {"0000 0011 100", 29},
    {"0000 0011 011", 30},
    {"0000 0011 010", 31},
    {"0000 0011 001", 32},
    {"0000 0011 000", 33},
};
constexpr const char* macroblockEscape = "0000 0001 000";
constexpr int kMacroblockEscapeIncrement = 33;
// MPEG-1's macroblock_stuffing, which the reader skips over (copying it) like an escape worth 0.
constexpr const char* macroblockStuffing = "0000 0001 111";

// Table B.2, macroblock_type in I pictures (flag sets, see kMb* in requant_engine.h).
constexpr Code macroblockTypeI[] = {
    {"1", 0x01},
    {"01", 0x11},
};

// Table B.3, macroblock_type in P pictures.
constexpr Code macroblockTypeP[] = {
    {"1", 0x0A},
    {"01", 0x02},
    {"001", 0x08},
    {"0001 1", 0x01},
    {"0001 0", 0x1A},
    {"0000 1", 0x12},
    {"0000 01", 0x11},
};

// Table B.4, macroblock_type in B pictures.
constexpr Code macroblockTypeB[] = {
    {"10", 0x0C},
    {"11", 0x0E},
    {"010", 0x04},
    {"011", 0x06},
    {"0010", 0x08},
    {"0011", 0x0A},
    {"0001 1", 0x01},
    {"0001 0", 0x1E},
    {"0000 11", 0x1A},
    {"0000 10", 0x16},
    {"0000 01", 0x11},
};

// Table B.9, coded_block_pattern_420; block 0 is the most significant bit.
constexpr Code codedBlockPattern420[] = {
    {"111", 60},
    {"1101", 4},
    {"1100", 8},
    {"1011", 16},
    {"1010", 32},
    {"1001 1", 12},
    {"1001 0", 48},
    {"1000 1", 20},
    {"1000 0", 40},
    {"0111 1", 28},
    {"0111 0", 44},
    {"0110 1", 52},
    {"0110 0", 56},
    {"0101 1", 1},
    {"0101 0", 61},
    {"0100 1", 2},
    {"0100 0", 62},
    {"0011 11", 24},
    {"0011 10", 36},
    {"0011 01", 3},
    {"0011 00", 63},
    {"0010 111", 5},
    {"0010 110", 9},
    {"0010 101", 17},
    {"0010 100", 33},
    {"0010 011", 6},
    {"0010 010", 10},
    {"0010 001", 18},
    {"0010 000", 34},
    {"0001 1111", 7},
    {"0001 1110", 11},
    {"0001 1101", 19},
    {"0001 1100", 35},
    {"0001 1011", 13},
    {"0001 1010", 49},
    {"0001 1001", 21},
    {"0001 1000", 41},
    {"0001 0111", 14},
    {"0001 0110", 50},
    {"0001 0101", 22},
    {"0001 0100", 42},
    {"0001 0011", 15},
    {"0001 0010", 51},
    {"0001 0001", 23},
    {"0001 0000", 43},
    {"0000 1111", 25},
    {"0000 1110", 37},
    {"0000 1101", 26},
    {"0000 1100", 38},
    {"0000 1011", 29},
    {"0000 1010", 45},
    {"0000 1001", 53},
    {"0000 1000", 57},
    {"0000 0111", 30},
    {"0000 0110", 46},
    {"0000 0101", 54},
    {"0000 0100", 58},
    {"0000 0011 1", 31},
    {"0000 0011 0", 47},
    {"0000 0010 1", 55},
    {"0000 0010 0", 59},
    {"0000 0001 1", 27},
    {"0000 0001 0", 39},
    {"0000 0000 1", 0},
};

// Table B.10, motion_code. The last bit of every word but that of 0 is the sign.
constexpr Code motionCode[] = {
    {"0000 0011 001", -16},
    {"0000 0011 011", -15},
    {"0000 0011 101", -14},
    {"0000 0011 111", -13},
    {"0000 0100 001", -12},
    {"0000 0100 011", -11},
    {"0000 0100 11", -10},
    {"0000 0101 01", -9},
    {"0000 0101 11", -8},
    {"0000 0111", -7},
    {"0000 1001", -6},
    {"0000 1011", -5},
    {"0000 111", -4},
    {"0001 1", -3},
    {"0011", -2},
    {"011", -1},
    {"1", 0},
    {"010", 1},
    {"0010", 2},
    {"0001 0", 3},
    {"0000 110", 4},
    {"0000 1010", 5},
    {"0000 1000", 6},
    {"0000 0110", 7},
    {"0000 0101 10", 8},
    {"0000 0101 00", 9},
    {"0000 0100 10", 10},
    {"0000 0100 010", 11},
    {"0000 0100 000", 12},
    {"0000 0011 110", 13},
    {"0000 0011 100", 14},
    {"0000 0011 010", 15},
    {"0000 0011 000", 16},
};

// Table B.11, dmvector.
constexpr Code dmvector[] = {
    {"11", -1},
    {"0", 0},
    {"10", 1},
};

// Table B.12, dct_dc_size_luminance.
constexpr Code dctDcSizeLuminance[] = {
    {"100", 0},
    {"00", 1},
    {"01", 2},
    {"101", 3},
    {"110", 4},
    {"1110", 5},
    {"1111 0", 6},
    {"1111 10", 7},
    {"1111 110", 8},
    {"1111 1110", 9},
    {"1111 1111 0", 10},
    {"1111 1111 1", 11},
};

// Table B.13, dct_dc_size_chrominance.
constexpr Code dctDcSizeChrominance[] = {
    {"00", 0},
    {"01", 1},
    {"10", 2},
    {"110", 3},
    {"1110", 4},
    {"1111 0", 5},
    {"1111 10", 6},
    {"1111 110", 7},
    {"1111 1110", 8},
    {"1111 1111 0", 9},
    {"1111 1111 10", 10},
    {"1111 1111 11", 11},
};

// Table B.14, DCT coefficients table zero: {word, run, level}. The escape is
// followed by a 6-bit run and a 12-bit two's-complement level.
constexpr Code dctCoefficients0[] = {
    {"10", kEndOfBlockRun},
    {"0000 01", kEscapeRun},
    {"11s", 0, 1},
    {"011s", 1, 1},
    {"0100s", 0, 2},
    {"0101s", 2, 1},
    {"0010 1s", 0, 3},
    {"0011 1s", 3, 1},
    {"0011 0s", 4, 1},
    {"0001 10s", 1, 2},
    {"0001 11s", 5, 1},
    {"0001 01s", 6, 1},
    {"0001 00s", 7, 1},
    {"0000 110s", 0, 4},
    {"0000 100s", 2, 2},
    {"0000 111s", 8, 1},
    {"0000 101s", 9, 1},
    {"0010 0110s", 0, 5},
    {"0010 0001s", 0, 6},
    {"0010 0101s", 1, 3},
    {"0010 0100s", 3, 2},
    {"0010 0111s", 10, 1},
    {"0010 0011s", 11, 1},
    {"0010 0010s", 12, 1},
    {"0010 0000s", 13, 1},
    {"0000 0010 10s", 0, 7},
    {"0000 0011 00s", 1, 4},
    {"0000 0010 11s", 2, 3},
    {"0000 0011 11s", 4, 2},
    {"0000 0010 01s", 5, 2},
    {"0000 0011 10s", 14, 1},
    {"0000 0011 01s", 15, 1},
    {"0000 0010 00s", 16, 1},
    {"0000 0001 1101s", 0, 8},
    {"0000 0001 1000s", 0, 9},
    {"0000 0001 0011s", 0, 10},
    {"0000 0001 0000s", 0, 11},
    {"0000 0001 1011s", 1, 5},
    {"0000 0001 0100s", 2, 4},
    {"0000 0000 1101 0s", 0, 12},
    {"0000 0000 1100 1s", 0, 13},
    {"0000 0000 1100 0s", 0, 14},
    {"0000 0000 1011 1s", 0, 15},
    {"0000 0001 1100s", 3, 3},
    {"0000 0001 0010s", 4, 3},
    {"0000 0001 1110s", 6, 2},
    {"0000 0001 0101s", 7, 2},
    {"0000 0001 0001s", 8, 2},
    {"0000 0001 1111s", 17, 1},
    {"0000 0001 1010s", 18, 1},
    {"0000 0001 1001s", 19, 1},
    {"0000 0001 0111s", 20, 1},
    {"0000 0001 0110s", 21, 1},
    {"0000 0000 1011 0s", 1, 6},
    {"0000 0000 1010 1s", 1, 7},
    {"0000 0000 1010 0s", 2, 5},
    {"0000 0000 1001 1s", 3, 4},
    {"0000 0000 1001 0s", 5, 3},
    {"0000 0000 1000 1s", 9, 2},
    {"0000 0000 1000 0s", 10, 2},
    {"0000 0000 1111 1s", 22, 1},
    {"0000 0000 1111 0s", 23, 1},
    {"0000 0000 1110 1s", 24, 1},
    {"0000 0000 1110 0s", 25, 1},
    {"0000 0000 1101 1s", 26, 1},
    {"0000 0000 0111 11s", 0, 16},
    {"0000 0000 0111 10s", 0, 17},
    {"0000 0000 0111 01s", 0, 18},
    {"0000 0000 0111 00s", 0, 19},
    {"0000 0000 0110 11s", 0, 20},
    {"0000 0000 0110 10s", 0, 21},
    {"0000 0000 0110 01s", 0, 22},
    {"0000 0000 0110 00s", 0, 23},
    {"0000 0000 0101 11s", 0, 24},
    {"0000 0000 0101 10s", 0, 25},
    {"0000 0000 0101 01s", 0, 26},
    {"0000 0000 0101 00s", 0, 27},
    {"0000 0000 0100 11s", 0, 28},
    {"0000 0000 0100 10s", 0, 29},
    {"0000 0000 0100 01s", 0, 30},
    {"0000 0000 0100 00s", 0, 31},
    {"0000 0000 0011 000s", 0, 32},
    {"0000 0000 0010 111s", 0, 33},
    {"0000 0000 0010 110s", 0, 34},
    {"0000 0000 0010 101s", 0, 35},
    {"0000 0000 0010 100s", 0, 36},
    {"0000 0000 0010 011s", 0, 37},
    {"0000 0000 0010 010s", 0, 38},
    {"0000 0000 0010 001s", 0, 39},
    {"0000 0000 0010 000s", 0, 40},
    {"0000 0000 0011 111s", 1, 8},
    {"0000 0000 0011 110s", 1, 9},
    {"0000 0000 0011 101s", 1, 10},
    {"0000 0000 0011 100s", 1, 11},
    {"0000 0000 0011 011s", 1, 12},
    {"0000 0000 0011 010s", 1, 13},
    {"0000 0000 0011 001s", 1, 14},
    {"0000 0000 0001 0011s", 1, 15},
    {"0000 0000 0001 0010s", 1, 16},
    {"0000 0000 0001 0001s", 1, 17},
    {"0000 0000 0001 0000s", 1, 18},
    {"0000 0000 0001 0100s", 6, 3},
    {"0000 0000 0001 1010s", 11, 2},
    {"0000 0000 0001 1001s", 12, 2},
    {"0000 0000 0001 1000s", 13, 2},
    {"0000 0000 0001 0111s", 14, 2},
    {"0000 0000 0001 0110s", 15, 2},
    {"0000 0000 0001 0101s", 16, 2},
    {"0000 0000 0001 1111s", 27, 1},
    {"0000 0000 0001 1110s", 28, 1},
    {"0000 0000 0001 1101s", 29, 1},
    {"0000 0000 0001 1100s", 30, 1},
    {"0000 0000 0001 1011s", 31, 1},
};
// dct_coeff_first: the first coefficient of a non-intra block has no end of
// block, so run 0 level 1 takes the shorter word in place of 10 and 11s.
constexpr Code dctCoeffFirst = {"1s", 0, 1};

// Table B.15, DCT coefficients table one, for intra blocks when intra_vlc_format is 1.
constexpr Code dctCoefficients1[] = {
    {"0110", kEndOfBlockRun},
    {"0000 01", kEscapeRun},
    {"10s", 0, 1},
    {"010s", 1, 1},
    {"110s", 0, 2},
    {"0010 1s", 2, 1},
    {"0111s", 0, 3},
    {"0011 1s", 3, 1},
    {"0001 10s", 4, 1},
    {"0011 0s", 1, 2},
    {"0001 11s", 5, 1},
    {"0000 110s", 6, 1},
    {"0000 100s", 7, 1},
    {"1110 0s", 0, 4},
    {"0000 111s", 2, 2},
    {"0000 101s", 8, 1},
    {"1111 000s", 9, 1},
    {"1110 1s", 0, 5},
    {"0001 01s", 0, 6},
    {"1111 001s", 1, 3},
    {"0010 0110s", 3, 2},
    {"1111 010s", 10, 1},
    {"0010 0001s", 11, 1},
    {"0010 0101s", 12, 1},
    {"0010 0100s", 13, 1},
    {"0001 00s", 0, 7},
    {"0010 0111s", 1, 4},
    {"1111 1100s", 2, 3},
    {"1111 1101s", 4, 2},
    {"0000 0010 0s", 5, 2},
    {"0000 0010 1s", 14, 1},
    {"0000 0011 1s", 15, 1},
    {"0000 0011 01s", 16, 1},
    {"1111 011s", 0, 8},
    {"1111 100s", 0, 9},
    {"0010 0011s", 0, 10},
    {"0010 0010s", 0, 11},
    {"0010 0000s", 1, 5},
    {"0000 0011 00s", 2, 4},
    {"1111 1010s", 0, 12},
    {"1111 1011s", 0, 13},
    {"1111 1110s", 0, 14},
    {"1111 1111s", 0, 15},
    {"0000 0001 1100s", 3, 3},
    {"0000 0001 0010s", 4, 3},
    {"0000 0001 1110s", 6, 2},
    {"0000 0001 0101s", 7, 2},
    {"0000 0001 0001s", 8, 2},
    {"0000 0001 1111s", 17, 1},
    {"0000 0001 1010s", 18, 1},
    {"0000 0001 1001s", 19, 1},
    {"0000 0001 0111s", 20, 1},
    {"0000 0001 0110s", 21, 1},
    {"0000 0000 1011 0s", 1, 6},
    {"0000 0000 1010 1s", 1, 7},
    {"0000 0000 1010 0s", 2, 5},
    {"0000 0000 1001 1s", 3, 4},
    {"0000 0000 1001 0s", 5, 3},
    {"0000 0000 1000 1s", 9, 2},
    {"0000 0000 1000 0s", 10, 2},
    {"0000 0000 1111 1s", 22, 1},
    {"0000 0000 1111 0s", 23, 1},
    {"0000 0000 1110 1s", 24, 1},
    {"0000 0000 1110 0s", 25, 1},
    {"0000 0000 1101 1s", 26, 1},
    {"0000 0000 0111 11s", 0, 16},
    {"0000 0000 0111 10s", 0, 17},
    {"0000 0000 0111 01s", 0, 18},
    {"0000 0000 0111 00s", 0, 19},
    {"0000 0000 0110 11s", 0, 20},
    {"0000 0000 0110 10s", 0, 21},
    {"0000 0000 0110 01s", 0, 22},
    {"0000 0000 0110 00s", 0, 23},
    {"0000 0000 0101 11s", 0, 24},
    {"0000 0000 0101 10s", 0, 25},
    {"0000 0000 0101 01s", 0, 26},
    {"0000 0000 0101 00s", 0, 27},
    {"0000 0000 0100 11s", 0, 28},
    {"0000 0000 0100 10s", 0, 29},
    {"0000 0000 0100 01s", 0, 30},
    {"0000 0000 0100 00s", 0, 31},
    {"0000 0000 0011 000s", 0, 32},
    {"0000 0000 0010 111s", 0, 33},
    {"0000 0000 0010 110s", 0, 34},
    {"0000 0000 0010 101s", 0, 35},
    {"0000 0000 0010 100s", 0, 36},
    {"0000 0000 0010 011s", 0, 37},
    {"0000 0000 0010 010s", 0, 38},
    {"0000 0000 0010 001s", 0, 39},
    {"0000 0000 0010 000s", 0, 40},
    {"0000 0000 0011 111s", 1, 8},
    {"0000 0000 0011 110s", 1, 9},
    {"0000 0000 0011 101s", 1, 10},
    {"0000 0000 0011 100s", 1, 11},
    {"0000 0000 0011 011s", 1, 12},
    {"0000 0000 0011 010s", 1, 13},
    {"0000 0000 0011 001s", 1, 14},
    {"0000 0000 0001 0011s", 1, 15},
    {"0000 0000 0001 0010s", 1, 16},
    {"0000 0000 0001 0001s", 1, 17},
    {"0000 0000 0001 0000s", 1, 18},
    {"0000 0000 0001 0100s", 6, 3},
    {"0000 0000 0001 1010s", 11, 2},
    {"0000 0000 0001 1001s", 12, 2},
    {"0000 0000 0001 1000s", 13, 2},
    {"0000 0000 0001 0111s", 14, 2},
    {"0000 0000 0001 0110s", 15, 2},
    {"0000 0000 0001 0101s", 16, 2},
    {"0000 0000 0001 1111s", 27, 1},
    {"0000 0000 0001 1110s", 28, 1},
    {"0000 0000 0001 1101s", 29, 1},
    {"0000 0000 0001 1100s", 30, 1},
    {"0000 0000 0001 1011s", 31, 1},
};

namespace detail {

struct CodeWord {
    int bits;
    int length;  // the sign bit is not part of the word
};

constexpr CodeWord codeWord(const char* text) {
    CodeWord w{0, 0};
    for (; *text != '\0'; ++text) {
        if (*text == '0' || *text == '1') {
            w.bits = w.bits << 1 | (*text - '0');
            ++w.length;
        }
    }
    return w;
}

struct Symbol {
    CodeWord word;
    int value;
    int level;
    bool negative = false;  // coefficient codes with their sign bit
};

template <int M>
struct Symbols {
    Symbol symbol[M];
    int count;
};

template <int M>
constexpr Symbols<M> symbols(const Code (&listing)[M]) {
    Symbols<M> s{};
    for (const Code& row : listing) s.symbol[s.count++] = {codeWord(row.word), row.value, row.level};
    return s;
}

// Table B.10 by magnitude, with the sign bit taken off.
constexpr Symbols<17> motionMagnitudes() {
    Symbols<17> s{};
    for (const Code& row : motionCode) {
        if (row.value < 0) continue;
        CodeWord w = codeWord(row.word);
        if (row.value > 0) w = {w.bits >> 1, w.length - 1};
        s.symbol[s.count++] = {w, row.value, 0};
    }
    return s;
}

// Table B.14 for the first coefficient of a non-intra block: the words that
// begin with a 1 bit give way to dct_coeff_first.
template <int M>
constexpr Symbols<M + 1> firstCoefficientSymbols(const Symbols<M>& table) {
    Symbols<M + 1> s{};
    for (int i = 0; i < table.count; ++i) {
        const Symbol& t = table.symbol[i];
        if (t.word.bits >> (t.word.length - 1) == 0) s.symbol[s.count++] = t;
    }
    s.symbol[s.count++] = {codeWord(dctCoeffFirst.word), dctCoeffFirst.value, dctCoeffFirst.level};
    return s;
}

// A coefficient table's words with the sign bit behind each coefficient's
// word, as the reading windows see them.
template <int M>
constexpr Symbols<2 * M> withSignBits(const Symbols<M>& table) {
    Symbols<2 * M> s{};
    for (int i = 0; i < table.count; ++i) {
        const Symbol& t = table.symbol[i];
        if (t.value >= kEndOfBlockRun) {
            s.symbol[s.count++] = t;
            continue;
        }
        for (const bool negative : {false, true})
            s.symbol[s.count++] = {{t.word.bits << 1 | int(negative), t.word.length + 1}, t.value, t.level, negative};
    }
    return s;
}

// VlcEntry and DcSizeEntry: value (or size) and length.
template <typename Entry>
constexpr void describe(Entry& e, const Symbol& s) {
    e = {int8_t(s.value), int8_t(s.word.length)};
}

constexpr void describe(CoeffCodeEntry& e, const Symbol& s) {
    e = {int8_t(s.value), int8_t(s.level), int8_t(s.word.length), int8_t(s.negative ? -1 : 0)};
}

}  // namespace detail

// A reading sub-table: entry k describes the code word that the window index k
// begins with, for k from First to First + N - 1.
template <typename Entry, int First, int N>
struct Window {
    Entry entry[N];
    bool exact;  // every index from the lowest one the reader uses holds exactly one code word
    constexpr const Entry& operator[](uint32_t index) const { return entry[index - First]; }
};

namespace detail {

// The index is the top indexBits bits of the look-ahead window; the reader
// uses indices from valid on (lower ones belong to other sub-tables).
template <typename Entry, int First, int N, int M>
constexpr Window<Entry, First, N> window(const Symbols<M>& codes, int indexBits, int valid) {
    Window<Entry, First, N> t{};
    int hits[N] = {};
    t.exact = true;
    for (int i = 0; i < codes.count; ++i) {
        const Symbol& s = codes.symbol[i];
        const int spread = indexBits - s.word.length;
        if (spread < 0) {
            // Too long for this index: it must not begin at an index the reader uses here.
            const int k = s.word.bits >> -spread;
            if (k >= valid && k < First + N) t.exact = false;
            continue;
        }
        const int low = s.word.bits << spread;
        const int high = (s.word.bits + 1) << spread;
        for (int k = low > valid ? low : valid; k < high && k < First + N; ++k) {
            describe(t.entry[k - First], s);
            ++hits[k - First];
        }
    }
    for (int k = valid; k < First + N; ++k) {
        if (hits[k - First] != 1) t.exact = false;
    }
    return t;
}

}  // namespace detail

// A writing table indexed by value.
template <typename Record, int N>
struct CodeTable {
    Record code[N];
    bool exact;  // no two values share a slot, every code word fits the record
    constexpr const Record& operator[](int index) const { return code[index]; }
};

namespace detail {

template <typename Record, int N, int M>
constexpr void place(CodeTable<Record, N>& t, const Symbols<M>& codes, int offset) {
    for (int i = 0; i < codes.count; ++i) {
        const Symbol& s = codes.symbol[i];
        const int slot = s.value + offset;
        if (slot < 0 || slot >= N || t.code[slot].length != 0 || s.word.bits > 0xFFFF) {
            t.exact = false;
            continue;
        }
        t.code[slot] = {uint16_t(s.word.bits), int8_t(s.word.length)};
    }
}

// Every value from -offset to N - 1 - offset has a code word.
template <typename Record, int N, int M>
constexpr CodeTable<Record, N> codesByValue(const Symbols<M>& codes, int offset) {
    CodeTable<Record, N> t{};
    t.exact = true;
    place(t, codes, offset);
    for (const Record& r : t.code) {
        if (r.length == 0) t.exact = false;
    }
    return t;
}

constexpr CodeTable<VlcCode, 96> macroblockTypeCodes() {
    CodeTable<VlcCode, 96> t{};
    t.exact = true;
    place(t, symbols(macroblockTypeI), 0);
    place(t, symbols(macroblockTypeP), 32);
    place(t, symbols(macroblockTypeB), 64);
    return t;
}

}  // namespace detail

// Coefficient writer tables of one of Tables B.14 and B.15. Every pair with a
// code word has a run of 0 to 31 and a level of 1 to 40, so one table over
// that range takes one range test and one lookup.
constexpr int kCodedRuns = 32;
constexpr int kCodedLevels = 40;
struct RunLevelCodes {
    RunLevelCode byRunAndLevel[kCodedRuns * kCodedLevels];  // run * kCodedLevels + level - 1
    VlcCode endOfBlock;
    VlcCode escape;
    bool exact;  // every pair lies in the range, on a slot of its own
};

namespace detail {

template <int M>
constexpr RunLevelCodes runLevelCodes(const Symbols<M>& codes) {
    RunLevelCodes t{};
    t.exact = true;
    for (int i = 0; i < codes.count; ++i) {
        const Symbol& s = codes.symbol[i];
        const VlcCode plain{uint16_t(s.word.bits), int8_t(s.word.length)};
        if (s.value == kEndOfBlockRun) {
            t.endOfBlock = plain;
            continue;
        }
        if (s.value == kEscapeRun) {
            t.escape = plain;
            continue;
        }
        RunLevelCode* slot = nullptr;
        if (s.value < kCodedRuns && s.level >= 1 && s.level <= kCodedLevels)
            slot = &t.byRunAndLevel[s.value * kCodedLevels + s.level - 1];
        if (slot == nullptr || slot->length != 0 || s.word.bits > 0xFF) {
            t.exact = false;
            continue;
        }
        *slot = {uint8_t(s.word.bits), int8_t(s.word.length)};
    }
    return t;
}

inline constexpr auto b1 = symbols(macroblockAddressIncrement);
inline constexpr auto b3 = symbols(macroblockTypeP);
inline constexpr auto b4 = symbols(macroblockTypeB);
inline constexpr auto b9 = symbols(codedBlockPattern420);
inline constexpr auto b12 = symbols(dctDcSizeLuminance);
inline constexpr auto b13 = symbols(dctDcSizeChrominance);
inline constexpr auto b14 = symbols(dctCoefficients0);
inline constexpr auto b14First = firstCoefficientSymbols(b14);
inline constexpr auto b15 = symbols(dctCoefficients1);

inline constexpr auto b14Signed = withSignBits(b14);

// Table B.14's words that begin with seven zeros, read in both tables'
// modes, by the whole 17-bit window below 1024; below 32 no word begins.
constexpr Window<CoeffCodeEntry, 0, 1024> longCoefficientWindow() {
    Window<CoeffCodeEntry, 0, 1024> t = window<CoeffCodeEntry, 0, 1024>(b14Signed, 17, 32);
    for (int k = 0; k < 32; ++k) t.entry[k] = {int8_t(kNoCodeRun), 0, 0, 0};
    return t;
}

}  // namespace detail

// Reading tables, each indexed by the look-ahead expression its reader uses.

// macroblock_address_increment, 11-bit window b: b >> 10 for b >= 1024; b >> 6
// for 128 <= b < 1024; b for 24 <= b < 128.
inline constexpr auto addressIncrementOne = detail::window<VlcEntry, 1, 1>(detail::b1, 1, 1);
inline constexpr auto addressIncrementShort = detail::window<VlcEntry, 0, 16>(detail::b1, 5, 2);
inline constexpr auto addressIncrementLong = detail::window<VlcEntry, 24, 104>(detail::b1, 11, 24);
inline constexpr uint32_t macroblockEscapeWindow = uint32_t(detail::codeWord(macroblockEscape).bits);
inline constexpr uint32_t macroblockStuffingWindow = uint32_t(detail::codeWord(macroblockStuffing).bits);

// macroblock_type, 6-bit window b: b >> 3 (P) or b >> 2 (B) for b >= 8; b for 1 <= b <= 7.
inline constexpr auto macroblockTypePShort = detail::window<VlcEntry, 0, 8>(detail::b3, 3, 1);
inline constexpr auto macroblockTypePLong = detail::window<VlcEntry, 0, 8>(detail::b3, 6, 1);
inline constexpr auto macroblockTypeBShort = detail::window<VlcEntry, 0, 16>(detail::b4, 4, 2);
inline constexpr auto macroblockTypeBLong = detail::window<VlcEntry, 0, 8>(detail::b4, 6, 1);

// coded_block_pattern_420, 9-bit window b: b >> 4 for b >= 128; b >> 1 for 8 <= b < 128; b for 1 <= b <= 7.
inline constexpr auto codedBlockPatternShort = detail::window<VlcEntry, 0, 32>(detail::b9, 5, 8);
inline constexpr auto codedBlockPatternMiddle = detail::window<VlcEntry, 0, 64>(detail::b9, 8, 4);
inline constexpr auto codedBlockPatternLong = detail::window<VlcEntry, 0, 8>(detail::b9, 9, 1);

// motion_code with its sign bit, 11-bit window b for b >= 24: one lookup
// reads every word whole. Lower windows begin no word; entries 0 to 23 keep
// the index free of an offset.
inline constexpr auto motionCodeWindow = detail::window<VlcEntry, 0, 2048>(detail::symbols(motionCode), 11, 24);

// dct_dc_size, 5-bit window p: p for p <= 30; for p = 31 the 9-bit
// (luminance) or 10-bit (chrominance) window.
inline constexpr auto dcSizeLuminanceShort = detail::window<DcSizeEntry, 0, 31>(detail::b12, 5, 0);
inline constexpr auto dcSizeLuminanceLong = detail::window<DcSizeEntry, 496, 16>(detail::b12, 9, 496);
inline constexpr auto dcSizeChrominanceShort = detail::window<DcSizeEntry, 0, 31>(detail::b13, 5, 0);
inline constexpr auto dcSizeChrominanceLong = detail::window<DcSizeEntry, 992, 32>(detail::b13, 10, 992);

// DCT coefficients with their sign bit, 17-bit window m: m >> 6 for
// m >= 1024, one table for each way of reading, and below 1024 the long
// window m, shared by all. Every word that begins
// at m >= 1024 is at most 10 bits long, 11 with its sign, so one lookup
// reads all the frequent ones whole. Entries 0 to 15 of the first tables are
// never read; they keep the index free of an offset.
using CoefficientWindow = Window<CoeffCodeEntry, 0, 2048>;
inline constexpr CoefficientWindow coefficientFirst =
    detail::window<CoeffCodeEntry, 0, 2048>(detail::withSignBits(detail::b14First), 11, 16);
inline constexpr CoefficientWindow coefficient0 = detail::window<CoeffCodeEntry, 0, 2048>(detail::b14Signed, 11, 16);
inline constexpr CoefficientWindow coefficient1 =
    detail::window<CoeffCodeEntry, 0, 2048>(detail::withSignBits(detail::b15), 11, 16);
inline constexpr Window<CoeffCodeEntry, 0, 1024> coefficientLong = detail::longCoefficientWindow();

// Windows for blocks whose scale grows, which drops every coefficient of
// level 1. The words of level 1 at the front of a window go with the word
// behind them, when that one ends inside the window and is a coefficient of
// a higher level: its run then also counts the positions of those in front
// of it. When it is the end of block, the entry is an end of block whose
// level tells how far the dropped ones move the scan position and whose
// sign field holds the end of block's own length. A window that holds only
// words of level 1 after its first stands for one dropped coefficient
// (level 0) that moves the scan position as far as all of them. The first
// word comes from firstTable, the others from table. Every other entry is
// firstTable's.
namespace detail {

constexpr CoefficientWindow droppingOnes(const CoefficientWindow& firstTable, const CoefficientWindow& table) {
    CoefficientWindow t = firstTable;
    constexpr int kBits = 11;
    constexpr uint32_t all = (1u << kBits) - 1;
    for (uint32_t w = 16; w <= all; ++w) {
        const CoeffCodeEntry& first = firstTable[w];
        if (first.run >= kEndOfBlockRun || first.level != 1) continue;
        int taken = first.length;
        int advance = first.run + 1;
        CoeffCodeEntry e{int8_t(advance - 1), 0, int8_t(taken), 0};
        for (;;) {
            // As in the run windows: a word counts only where it ends inside the window.
            const uint32_t lead = (w << taken) & all;
            if (lead < 16) break;
            const CoeffCodeEntry& c = table[lead];
            if (c.run > kEndOfBlockRun || c.length > kBits - taken) break;
            taken += c.length;
            if (c.run == kEndOfBlockRun) {
                e = {int8_t(kEndOfBlockRun), int8_t(advance), int8_t(taken), c.length};
                break;
            }
            if (c.level != 1) {
                e = {int8_t(advance + c.run), c.level, int8_t(taken), c.sign};
                break;
            }
            advance += c.run + 1;
            e = {int8_t(advance - 1), 0, int8_t(taken), 0};
        }
        t.entry[w] = e;
    }
    return t;
}

}  // namespace detail

inline constexpr CoefficientWindow coefficientFirstDroppingOnes = detail::droppingOnes(coefficientFirst, coefficient0);
inline constexpr CoefficientWindow coefficient0DroppingOnes = detail::droppingOnes(coefficient0, coefficient0);
inline constexpr CoefficientWindow coefficient1DroppingOnes = detail::droppingOnes(coefficient1, coefficient1);

// Runs of short coefficient words, for blocks that are only walked to their
// end: the entry of a 12-bit window tells how many of its bits the whole
// words at its front take (each at most 11 bits long, sign included), how
// many coefficients they are, how far they move the scan position, and
// whether an end of block closes them. A window that opens with a longer
// word, an escape or no word at all takes 0 bits.
struct CoefficientRunEntry {
    uint8_t bits;
    uint8_t count;
    uint8_t advance;
    uint8_t end;
};
constexpr int kRunWindowBits = 12;
using CoefficientRunWindow = Window<CoefficientRunEntry, 0, 1 << kRunWindowBits>;
// The words no run window entry begins, those with seven leading zeros, by
// the 17-bit window below 1024 as coefficientLong is indexed.
using CoefficientLongRunWindow = Window<CoefficientRunEntry, 0, 1024>;

namespace detail {

constexpr CoefficientRunWindow runWindow(const CoefficientWindow& table) {
    CoefficientRunWindow t{};
    t.exact = true;
    constexpr uint32_t all = (1u << kRunWindowBits) - 1;
    for (uint32_t w = 0; w <= all; ++w) {
        CoefficientRunEntry& e = t.entry[w];
        int taken = 0;
        for (;;) {
            // The bits behind the window are unknown: a word counts only
            // where it ends inside it. A prefix code's entry depends on its
            // own bits alone, and the zeros standing in for the unknown bits
            // can only make the lead smaller, never turn a long word short.
            const uint32_t lead = ((w << taken) & all) >> (kRunWindowBits - 11);
            if (lead < 16) break;
            const CoeffCodeEntry& c = table[lead];
            if (c.run > kEndOfBlockRun || c.length > kRunWindowBits - taken) break;
            taken += c.length;
            if (c.run == kEndOfBlockRun) {
                e.end = 1;
                break;
            }
            ++e.count;
            e.advance = uint8_t(e.advance + c.run + 1);
        }
        e.bits = uint8_t(taken);
        // Every short word fits the window: only the others are left to the caller.
        const uint32_t first = w >> (kRunWindowBits - 11);
        if ((taken == 0) != (first < 16 || table[first].run > kEndOfBlockRun)) t.exact = false;
    }
    return t;
}

}  // namespace detail

inline constexpr CoefficientRunWindow coefficientRuns0 = detail::runWindow(coefficient0);
inline constexpr CoefficientRunWindow coefficientRuns1 = detail::runWindow(coefficient1);

// Writing tables.

// macroblock_type by (picture_coding_type - 1) * 32 + flag set, I, P and B pictures.
inline constexpr auto macroblockTypeCodes = detail::macroblockTypeCodes();
inline constexpr auto codedBlockPatternCodes = detail::codesByValue<VlcCode, 64>(detail::b9, 0);
// motion_code by magnitude, without the sign bit.
inline constexpr auto motionCodeCodes = detail::codesByValue<VlcCode, 17>(detail::motionMagnitudes(), 0);
// dmvector by value + 1.
inline constexpr auto dmvectorCodes = detail::codesByValue<VlcCode, 3>(detail::symbols(dmvector), 1);

// dct_dc_size by size, the tables writeDcDifferential takes.
inline constexpr auto dcSizeLuminanceTable = detail::codesByValue<DcSizeCode, 12>(detail::b12, 0);
inline constexpr auto dcSizeChrominanceTable = detail::codesByValue<DcSizeCode, 12>(detail::b13, 0);
inline constexpr const DcSizeCode* dcSizeLuminanceCode = dcSizeLuminanceTable.code;
inline constexpr const DcSizeCode* dcSizeChrominanceCode = dcSizeChrominanceTable.code;

inline constexpr RunLevelCodes coefficient0Codes = detail::runLevelCodes(detail::b14);
inline constexpr RunLevelCodes coefficient1Codes = detail::runLevelCodes(detail::b15);
inline constexpr detail::CodeWord coefficientFirstCode = detail::codeWord(dctCoeffFirst.word);

static_assert(addressIncrementOne.exact && addressIncrementShort.exact && addressIncrementLong.exact,
              "Table B.1 windows");
static_assert(macroblockTypePShort.exact && macroblockTypePLong.exact, "Table B.3 windows");
static_assert(macroblockTypeBShort.exact && macroblockTypeBLong.exact, "Table B.4 windows");
static_assert(codedBlockPatternShort.exact && codedBlockPatternMiddle.exact && codedBlockPatternLong.exact,
              "Table B.9 windows");
static_assert(motionCodeWindow.exact, "Table B.10 window");
static_assert(dcSizeLuminanceShort.exact && dcSizeLuminanceLong.exact, "Table B.12 windows");
static_assert(dcSizeChrominanceShort.exact && dcSizeChrominanceLong.exact, "Table B.13 windows");
static_assert(coefficientFirst.exact && coefficient0.exact, "Table B.14 windows");
static_assert(coefficient1.exact, "Table B.15 windows");
static_assert(coefficientLong.exact, "long coefficient window");
static_assert(coefficientRuns0.exact && coefficientRuns1.exact, "coefficient run windows");
static_assert(macroblockTypeCodes.exact && codedBlockPatternCodes.exact && motionCodeCodes.exact &&
                  dmvectorCodes.exact && dcSizeLuminanceTable.exact && dcSizeChrominanceTable.exact,
              "writer tables");
static_assert(coefficient0Codes.exact && coefficient1Codes.exact, "coefficient writer tables");

}  // namespace vlc
