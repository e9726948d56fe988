// Readers and writers of the block-layer codes, on the block loops' local
// reader and writer: they are called once per coefficient, so they are inline.
#pragma once

#include "requant_engine.h"
#include "vlc_tables.h"

namespace coeff {

// The escape form carries a 6-bit run and a 12-bit two's-complement level.
constexpr int kEscapeRunBits = 6;
constexpr int kEscapeLevelBits = 12;
constexpr int kMaxEscapeRun = 63;
constexpr int kMaxEscapeLevel = 2047;

inline const vlc::CoefficientWindow& windowFor(CoeffMode mode) {
    return mode == CoeffMode::firstNonIntra ? vlc::coefficientFirst
           : mode == CoeffMode::tableB15    ? vlc::coefficient1
                                            : vlc::coefficient0;
}

// The entry of the code word in front of the reader, vlc::kNoCodeRun where
// no code word begins. A 17-bit window m of 1024 or more is one whose
// leading eleven bits, m >> 6, are 16 or more; the long words below are a
// tenth of a dense stream's. A branch laid out for the short words, whose
// lookup then waits for no long one, measures faster than taking one of
// both addresses by a mask.
inline const CoeffCodeEntry* lookUpCode(const BitReader& in, const vlc::CoefficientWindow& table) {
    const uint32_t lead = in.peek(11);
    if (lead >= 16) [[likely]]
        return &table[lead];
    return &vlc::coefficientLong[in.peek(17) & 1023];
}

// An escape's run and level, read behind its code word from the same
// window (it holds at least 25 bits while input remains, and zeros behind
// the end) and consumed with the word; false for the forbidden level 0.
inline bool readEscape(BitReader& in, int codeLength, CoeffCode& c) {
    const uint32_t behind = in.window() << codeLength;
    c.length = codeLength + kEscapeRunBits + kEscapeLevelBits;
    in.consume(c.length);
    c.run = int(behind >> (32 - kEscapeRunBits));
    const int v = int(behind << kEscapeRunBits >> (32 - kEscapeLevelBits));
    c.negative = v > kMaxEscapeLevel;
    c.magnitude = c.negative ? (1 << kEscapeLevelBits) - v : v;
    return (v & kMaxEscapeLevel) != 0;
}

// One look-ahead and one lookup, which reads a coefficient's sign bit with
// its word.
inline CoeffCode readCode(BitReader& in, const vlc::CoefficientWindow& table) {
    const CoeffCodeEntry* code = lookUpCode(in, table);
    if (code->run == vlc::kNoCodeRun) return {CoeffCode::invalid, 0, 0, false};
    if (code->run < vlc::kEndOfBlockRun) [[likely]] {
        in.skip(code->length);
        return {CoeffCode::coefficient, code->run, code->level, code->sign != 0, code->length};
    }
    if (code->run == vlc::kEndOfBlockRun) {
        in.skip(code->length);
        return {CoeffCode::endOfBlock, 0, 0, false, code->length};
    }
    CoeffCode c{CoeffCode::coefficient, 0, 0, false};
    if (!readEscape(in, code->length, c)) {
        c.kind = CoeffCode::invalid;
        c.magnitude = 0;
        c.negative = false;
    }
    in.refill();
    return c;
}

// Reads one code at scan position `position` (where the next coefficient
// may stand, less one) and calls f(run, magnitude, sign, length) for a
// coefficient, sign -1 for a negative level and 0 for a positive one. 1 for
// a coefficient, 0 at the end of block, -1 at a code no table holds, an
// escape with level 0 or a coefficient past scan position 63, with the
// reader behind the code where that was read. Takes at most 24 bits from
// the window without refilling it.
template <class F>
inline int readOneCode(BitReader& in, const vlc::CoefficientWindow& table, int32_t& position, F&& f) {
    const CoeffCodeEntry* code = lookUpCode(in, table);
    int run = code->run;
    int magnitude = code->level;
    int sign = code->sign;
    int length = code->length;
    if (run < vlc::kEndOfBlockRun) [[likely]] {
        in.consume(length);
    } else if (run == vlc::kEndOfBlockRun) {
        // In the windows that drop ones, dropped ones may come in front of
        // it: they move the scan position by `magnitude` and take all but
        // the end of block's bits (`sign`), and may run past the block.
        if (position + magnitude > 64) [[unlikely]] {
            in.consume(length - sign);
            return -1;
        }
        in.consume(length);
        return 0;
    } else {
        CoeffCode c{CoeffCode::coefficient, 0, 0, false};
        if (run == vlc::kNoCodeRun || !readEscape(in, length, c)) return -1;
        run = c.run;
        magnitude = c.magnitude;
        sign = -int(c.negative);
        length = c.length;
    }
    position += run + 1;
    if (position > 64) [[unlikely]]
        return -1;
    f(run, magnitude, sign, length);
    return 1;
}

// Reads the codes of one block up to its end of block code, the first
// with a table of its own, and calls f(run, magnitude, sign, length) for
// each coefficient. The window is refilled after every second code: two
// codes take at most 48 bits. True at the end of block; false where
// readOneCode fails (firstPosition: where the block's first coefficient may
// stand).
template <class F>
inline bool readBlockCodes(BitReader& in, const vlc::CoefficientWindow& firstTable,
                           const vlc::CoefficientWindow& table, int firstPosition, F&& f) {
    int32_t position = firstPosition;
    in.refill();
    int status = readOneCode(in, firstTable, position, f);
    while (status > 0) {
        status = readOneCode(in, table, position, f);
        if (status <= 0) break;
        in.refill();
        status = readOneCode(in, table, position, f);
    }
    in.refill();
    return status == 0;
}

// Walks a block to its end of block code as readBlockCodes reads it, with
// the same result and the reader where it leaves it, but takes its short
// words by the run window, several at a lookup, and its long ones by the
// long run window, one at a lookup; f(run, magnitude, sign, length) sees
// only the others, the escapes and the words without a long entry (and the
// first where firstTable is not table). `count` comes back with
// the number of coefficients.
// mark(reader, coefficients, position) sees the reader before each lookup,
// with the number of coefficients in front of it and the scan position.
template <class F, class Mark>
inline bool walkBlockCodes(BitReader& in, const vlc::CoefficientWindow& firstTable,
                           const vlc::CoefficientWindow& table, const vlc::CoefficientRunWindow& runs,
                           const vlc::CoefficientLongRunWindow& longRuns, int firstPosition, int32_t& count, F&& f,
                           Mark&& mark) {
    int32_t position = firstPosition;
    int32_t coefficients = 0;
    const auto other = [&](int run, int magnitude, int sign, int length) {
        ++coefficients;
        f(run, magnitude, sign, length);
    };
    // A run entry takes at most 12 bits and a single code 24: two steps
    // fit the 56 bits a refill leaves.
    const auto step = [&]() -> int {
        mark(static_cast<const BitReader&>(in), coefficients, position);
        // A window whose seven leading bits are zero begins a long word. In
        // dense blocks a fifth of the words are long, too many for a branch
        // between the two windows: the entry is taken by a select.
        const uint32_t lead = in.peek(vlc::kRunWindowBits);
        const uint32_t longLead = in.peek(17) & 1023;
        const uintptr_t shortEntry = reinterpret_cast<uintptr_t>(&runs.entry[lead]);
        const uintptr_t longEntry = reinterpret_cast<uintptr_t>(&longRuns.entry[longLead]);
        const uintptr_t isLong = uintptr_t(0) - uintptr_t(lead < (1u << (vlc::kRunWindowBits - 7)));
        const vlc::CoefficientRunEntry& e =
            *reinterpret_cast<const vlc::CoefficientRunEntry*>(shortEntry ^ ((shortEntry ^ longEntry) & isLong));
        if (e.bits == 0 || position + e.advance > 64) return readOneCode(in, table, position, other);
        in.consume(e.bits);
        position += e.advance;
        coefficients += e.count;
        return e.end ? 0 : 1;
    };
    in.refill();
    int status = 0;
    if (&firstTable == &table) {
        status = step();
    } else {
        mark(static_cast<const BitReader&>(in), 0, position);
        status = readOneCode(in, firstTable, position, other);
    }
    while (status > 0) {
        status = step();
        if (status <= 0) break;
        in.refill();
        status = step();
    }
    in.refill();
    count = coefficients;
    return status == 0;
}

// The entry of the DC size code in front of the reader.
inline const DcSizeEntry& lookUpDcSize(const BitReader& in, bool chrominance) {
    const uint32_t p = in.peek(5);
    return p < 31        ? (chrominance ? vlc::dcSizeChrominanceShort : vlc::dcSizeLuminanceShort)[p]
           : chrominance ? vlc::dcSizeChrominanceLong[in.peek(10)]
                         : vlc::dcSizeLuminanceLong[in.peek(9)];
}

// The differential whose `size` bits are v: negative ones have a top bit of 0.
inline int32_t dcDifferentialOf(int32_t v, int size) {
    return v >> (size - 1) ? v : v + 1 - (1 << size);
}

// The size code and the differential's bits, at most 21 together, from one window.
inline int32_t readDcDifferential(BitReader& in, bool chrominance) {
    const DcSizeEntry& code = lookUpDcSize(in, chrominance);
    const int size = code.size;
    if (size == 0) {
        in.skip(code.length);
        return 0;
    }
    const int32_t v = int32_t(in.window() << code.length >> (32 - size));
    in.skip(code.length + size);
    return dcDifferentialOf(v, size);
}

// Reads a DC differential and puts its bits as they stand: a size code
// and the differential's bits, which are the writers' own for the value
// (every size has a code of its own, and every value one size).
inline int32_t copyDcDifferential(BitReader& in, BitWriter& out, bool chrominance) {
    const DcSizeEntry& code = lookUpDcSize(in, chrominance);
    const int size = code.size;
    const int length = code.length + size;
    const uint32_t word = in.peek(length);
    in.skip(length);
    out.put(word, length);
    if (size == 0) return 0;
    return dcDifferentialOf(int32_t(word & ((uint32_t(1) << size) - 1)), size);
}

inline void writeDcDifferential(BitWriter& out, const DcSizeCode* table, int32_t differential) {
    const int32_t magnitude = differential < 0 ? -differential : differential;
    int size = 0;
    while (magnitude >> size) ++size;
    const uint32_t bits = uint32_t(differential < 0 ? differential + (1 << size) - 1 : differential);
    out.put(uint32_t(table[size].code) << size | bits, table[size].length + size);
}

// A code word with the sign bit behind it, as the writers put it.
struct SignedWord {
    uint32_t bits;
    int length;
};

// The word of any pair: its code word with the sign bit, or the escape form.
constexpr SignedWord anyRunLevelWord(int run, int level, bool tableOne) {
    const vlc::RunLevelCodes& codes = tableOne ? vlc::coefficient1Codes : vlc::coefficient0Codes;
    const bool negative = level < 0;
    const int magnitude = negative ? -level : level;
    // Unsigned compares send a level of 0, which no code word has, to the escape form.
    if (unsigned(run) < unsigned(vlc::kCodedRuns) && unsigned(magnitude - 1) < unsigned(vlc::kCodedLevels)) {
        const RunLevelCode& code = codes.byRunAndLevel[run * vlc::kCodedLevels + magnitude - 1];
        if (code.length != 0) return {uint32_t(code.code) << 1 | uint32_t(negative), code.length + 1};
    }
    // Runs and levels beyond what the escape form carries only come from
    // damaged input or ratios below 1; they are clamped so that the output
    // stays a valid escape.
    const int escapeRun = run > kMaxEscapeRun ? kMaxEscapeRun : run;
    const int escapeLevel = level > kMaxEscapeLevel    ? kMaxEscapeLevel
                            : level < -kMaxEscapeLevel ? -kMaxEscapeLevel
                                                       : level;
    const VlcCode& escape = codes.escape;
    return {uint32_t(escape.code) << (kEscapeRunBits + kEscapeLevelBits) | uint32_t(escapeRun) << kEscapeLevelBits |
                (uint32_t(escapeLevel) & ((1u << kEscapeLevelBits) - 1)),
            escape.length + kEscapeRunBits + kEscapeLevelBits};
}

// The run window entries of the words with seven leading zeros: each takes
// its one word, where that is the word the writers put for its pair in the
// table read; the others (no word begins, or the writers would put another)
// have no entry and are left to the caller.
constexpr vlc::CoefficientLongRunWindow longRunWindow(bool tableOne) {
    vlc::CoefficientLongRunWindow t{};
    t.exact = true;
    for (uint32_t m = 0; m < 1024; ++m) {
        const CoeffCodeEntry& c = vlc::coefficientLong[m];
        if (c.run >= vlc::kEndOfBlockRun) continue;
        if (anyRunLevelWord(c.run, c.sign != 0 ? -c.level : c.level, tableOne).length != c.length) continue;
        t.entry[m] = {uint8_t(c.length), 1, uint8_t(c.run + 1), 0};
    }
    return t;
}

inline constexpr vlc::CoefficientLongRunWindow longRuns0 = longRunWindow(false);
inline constexpr vlc::CoefficientLongRunWindow longRuns1 = longRunWindow(true);

// The words of the pairs with a run below 32 and a level from -40 to 40,
// by table, run and level + 40: the bits above five, the length below.
struct SignedWordTable {
    uint32_t word[2][vlc::kCodedRuns][2 * vlc::kCodedLevels + 1];
};

constexpr SignedWordTable makeSignedWordTable() {
    SignedWordTable t{};
    for (int table = 0; table < 2; ++table)
        for (int run = 0; run < vlc::kCodedRuns; ++run)
            for (int level = -vlc::kCodedLevels; level <= vlc::kCodedLevels; ++level) {
                const SignedWord w = anyRunLevelWord(run, level, table == 1);
                t.word[table][run][level + vlc::kCodedLevels] = w.bits << 5 | uint32_t(w.length);
            }
    return t;
}

inline constexpr SignedWordTable kSignedWords = makeSignedWordTable();

// One range test and one lookup for the pairs requantizing gives, escapes included.
inline SignedWord runLevelWord(int run, int level, bool tableOne) {
    if (unsigned(run) < unsigned(vlc::kCodedRuns) && unsigned(level + vlc::kCodedLevels) <= 2u * vlc::kCodedLevels) [[likely]] {
        const uint32_t w = kSignedWords.word[tableOne ? 1 : 0][run][level + vlc::kCodedLevels];
        return {w >> 5, int(w & 31)};
    }
    return anyRunLevelWord(run, level, tableOne);
}

// The first coefficient of a non-intra block.
inline SignedWord firstCoefficientWord(int run, int level) {
    if (run == 0 && (level == 1 || level == -1)) {
        const vlc::detail::CodeWord& first = vlc::coefficientFirstCode;
        return {uint32_t(first.bits) << 1 | uint32_t(level < 0), first.length + 1};
    }
    return runLevelWord(run, level, false);
}

inline void writeRunLevel(BitWriter& out, int run, int level, bool tableOne) {
    const SignedWord word = runLevelWord(run, level, tableOne);
    out.put(word.bits, word.length);
}

inline void writeFirstCoefficient(BitWriter& out, int run, int level) {
    const SignedWord word = firstCoefficientWord(run, level);
    out.put(word.bits, word.length);
}

inline void writeEndOfBlock(BitWriter& out, bool tableOne) {
    const VlcCode& code = (tableOne ? vlc::coefficient1Codes : vlc::coefficient0Codes).endOfBlock;
    out.put(code.code, code.length);
}

// A stored block: its input bits where they stand for it, else its pairs;
// inlined into its callers, whose writer then stays in registers.
[[gnu::always_inline]] inline void writeStoredBlock(const RequantEngine& e, BitWriter& writer, int i) {
    if (e.blockBits[i].count > 0) {
        writer.copy(e.blockBits[i]);
    } else {
        const RunLevelPair* pair = e.blockStore[i];
        writeFirstCoefficient(writer, pair->run, pair->level);
        for (++pair; pair->level != 0; ++pair) writeRunLevel(writer, pair->run, pair->level, false);
    }
    writeEndOfBlock(writer, false);
}

// The stored blocks whose bits are set in pattern, as rescaleNonIntraBlocks takes them.
[[gnu::always_inline]] inline void writeStoredBlocks(const RequantEngine& e, BitWriter& writer, int32_t pattern,
                                                     int n) {
    for (uint32_t left = codedBlocks(pattern, n); left != 0;) writeStoredBlock(e, writer, nextCodedBlock(left));
}

}  // namespace coeff
