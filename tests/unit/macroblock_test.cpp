#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "bit_string.h"
#include "bit_string.h"
#include "coefficient_codes.h"
#include "engine_io.h"
#include "macroblock_writing.h"
#include "requant_engine.h"
#include "vlc_tables.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<RunLevelPair>;

constexpr int I = 1, P = 2, B = 3;
constexpr int kFrame = 3, kTopField = 1, kBottomField = 2;

struct Picture {
    int32_t codingType;
    int32_t structure;
    int32_t framePredFrameDct;
    int32_t chromaFormat;
    int32_t concealment;
    int32_t intraVlcFormat;
};

// One macroblock as coded: its fields and blocks. For intra macroblocks every
// block is listed, with a DC differential of 5; for others the coded ones.
struct Macroblock {
    int32_t type;
    int32_t motionType;
    int32_t dctType;
    int32_t scale;  // coded when type has kMbQuant
    int32_t vectors[2][2][2];
    int32_t fieldSelect[2][2];
    int32_t dmvector[2];
    int32_t pattern;
    std::vector<Pairs> blocks;
};

const Picture kFrameI = {I, kFrame, 0, 1, 0, 0};
const Picture kFrameP = {P, kFrame, 0, 1, 0, 0};
const Picture kFrameB = {B, kFrame, 0, 1, 0, 0};

class MacroblockTest : public ::testing::Test {
protected:
    void setPicture(const Picture& p) {
        e.headers.picture_coding_type = p.codingType;
        e.headers.picture_structure = p.structure;
        e.headers.frame_pred_frame_dct = p.framePredFrameDct;
        e.headers.chroma_format = p.chromaFormat;
        e.blocksPerMacroblock = p.chromaFormat == 1 ? 6 : p.chromaFormat == 2 ? 8 : 12;
        e.headers.concealment_motion_vectors = p.concealment;
        e.headers.intra_vlc_format = p.intraVlcFormat;
        for (int32_t& f : e.headers.f_code) f = 2;
    }

    // The bytes that `write` produces with the engine's writers; the
    // quantiser state it changes is put back.
    Bytes bitsOf(const std::function<void()>& write) {
        Bytes buffer(4096);
        writeTo(e, buffer);
        const int32_t keptScale = e.quantScaleOut;
        const int32_t keptLast = e.lastQuantScaleOut;
        write();
        e.quantScaleOut = keptScale;
        e.lastQuantScaleOut = keptLast;
        return writtenBytes(e);
    }

    // Writes the fields and the first `blockCount` blocks of a macroblock,
    // its vectors coded against the predictors.
    void writeFields(const Macroblock& m, const int32_t predictors[2][2][2], size_t blockCount = 12) {
        MacroblockState state{};
        state.macroblock_type = m.type;
        state.motion_type = m.motionType;
        state.dct_type = m.dctType;
        e.quantScaleOut = m.scale;
        e.writeMacroblockModes(e.writer, state);
        const bool intra = m.type & kMbIntra;
        const bool concealment = intra && e.headers.concealment_motion_vectors;
        if ((m.type & kMbMotionForward) || concealment)
            e.writeMotionVectors(e.writer, m.vectors, predictors, m.fieldSelect, m.dmvector, 0, m.motionType,
                                 e.headers.f_code[0], e.headers.f_code[1]);
        if (m.type & kMbMotionBackward)
            e.writeMotionVectors(e.writer, m.vectors, predictors, m.fieldSelect, m.dmvector, 1, m.motionType,
                                 e.headers.f_code[2], e.headers.f_code[3]);
        if (concealment) e.writer.put(1, 1);
        const int n = e.blocksPerMacroblock;
        if (m.type & kMbPattern) {
            e.writeCodedBlockPattern(e.writer, m.pattern >> (n - 6));
            e.writer.put(uint32_t(m.pattern) & ((1u << (n - 6)) - 1), n - 6);
        }
        for (size_t k = 0; k < m.blocks.size() && k < blockCount; ++k) {
            const Pairs& pairs = m.blocks[k];
            if (intra) {
                coeff::writeDcDifferential(e.writer, k < 4 ? vlc::dcSizeLuminanceCode : vlc::dcSizeChrominanceCode, 5);
                for (const RunLevelPair& p : pairs)
                    coeff::writeRunLevel(e.writer, p.run, p.level, e.headers.intra_vlc_format);
                coeff::writeEndOfBlock(e.writer, e.headers.intra_vlc_format);
            } else {
                coeff::writeFirstCoefficient(e.writer, pairs[0].run, pairs[0].level);
                for (size_t j = 1; j < pairs.size(); ++j)
                    coeff::writeRunLevel(e.writer, pairs[j].run, pairs[j].level, false);
                coeff::writeEndOfBlock(e.writer, false);
            }
        }
    }

    Bytes code(const Macroblock& m, const int32_t predictors[2][2][2]) {
        return bitsOf([&] { writeFields(m, predictors); });
    }

    // Rewrites one macroblock whose predictors stand at `predictors`; returns
    // processMacroblock's result and leaves the output in `written`.
    int32_t rewrite(const Bytes& in, const int32_t predictors[2][2][2]) {
        input = in;
        input.insert(input.end(), 4, 0);
        readFromBytes(e, input);
        // As in a slice: the input bits of vectors and blocks may be copied.
        e.sliceData = input.data();
        Bytes output(4096);
        writeTo(e, output);
        std::memcpy(mb.PMV, predictors, sizeof mb.PMV);
        const int32_t result = e.processMacroblock(mb);
        written = writtenBytes(e);
        return result;
    }

    RequantEngine e;
    MacroblockState mb{};
    Bytes input;
    Bytes written;
};

const int32_t kPredictors[2][2][2] = {{{6, -4}, {-10, 8}}, {{6, -4}, {-10, 8}}};

const Pairs kAc = {{0, 3}, {2, -1}, {40, 1}};

std::vector<Pairs> intraBlocks(int n) {
    return std::vector<Pairs>(size_t(n), kAc);
}

struct IdentityCase {
    const char* what;
    Picture picture;
    Macroblock macroblock;
};

const IdentityCase kIdentityCases[] = {
    {"I intra with a new scale", kFrameI, {0x11, 0, 1, 14, {}, {}, {}, 0, intraBlocks(6)}},
    {"I intra, table B.15", {I, kFrame, 0, 1, 0, 1}, {0x01, 0, 0, 8, {}, {}, {}, 0, intraBlocks(6)}},
    {"P frame motion, coded", kFrameP, {0x0A, 2, 1, 8, {{{7, -3}}}, {}, {}, 0b100001, {kAc, {{5, 2}}}}},
    {"P field motion in a frame picture", kFrameP,
     {0x0A, 1, 0, 8, {{{7, -6}}, {{-2, 4}}}, {{1}, {0}}, {}, 0b010000, {kAc}}},
    {"P frame dual prime", kFrameP, {0x08, 3, 0, 8, {{{9, 2}}, {{9, 2}}}, {}, {1, -1}, 0, {}}},
    {"P without motion, coded, new scale", kFrameP, {0x12, 0, 1, 20, {}, {}, {}, 0b000011, {kAc, kAc}}},
    {"P frame_pred_frame_dct", {P, kFrame, 1, 1, 0, 0}, {0x0A, 2, 0, 8, {{{-40, 33}}}, {}, {}, 0b111111,
                                                         std::vector<Pairs>(6, kAc)}},
    {"P 16x8 in a field picture", {P, kTopField, 0, 1, 0, 0},
     {0x0A, 2, 0, 8, {{{3, 3}}, {{-5, 1}}}, {{1}, {0}}, {}, 0b100000, {kAc}}},
    {"P field dual prime", {P, kBottomField, 0, 1, 0, 0}, {0x08, 3, 0, 8, {{{4, -2}}, {{4, -2}}}, {}, {-1, 0}, 0, {}}},
    {"B interpolated", kFrameB,
     {0x0E, 2, 1, 8, {{{1, 2}, {3, 4}}, {{1, 2}, {3, 4}}}, {}, {}, 0b001000, {kAc}}},
    {"B backward, not coded", kFrameB, {0x04, 2, 0, 8, {{{0, 0}, {-9, 7}}, {{0, 0}, {-9, 7}}}, {}, {}, 0, {}}},
    {"intra with concealment vectors", {I, kFrame, 0, 1, 1, 0},
     {0x01, 2, 1, 8, {{{12, -2}}, {{12, -2}}}, {}, {}, 0, intraBlocks(6)}},
    {"intra with concealment vectors, field picture", {P, kTopField, 0, 1, 1, 0},
     {0x01, 1, 0, 8, {{{12, -2}}, {{12, -2}}}, {{1}, {1}}, {}, 0, intraBlocks(6)}},
    {"4:2:2 pattern", {P, kFrame, 0, 2, 0, 0}, {0x02, 0, 0, 8, {}, {}, {}, 0b10000001, {kAc, kAc}}},
    {"4:2:2 intra", {I, kFrame, 0, 2, 0, 0}, {0x01, 0, 0, 8, {}, {}, {}, 0, intraBlocks(8)}},
    {"4:4:4 pattern", {B, kFrame, 0, 3, 0, 0},
     {0x0A, 2, 0, 8, {{{2, 2}}, {{2, 2}}}, {}, {}, 0b000000100001, {kAc, kAc}}},
};

TEST_F(MacroblockTest, RatioOneLeavesEveryKindOfMacroblockBitForBit) {
    for (const IdentityCase& c : kIdentityCases) {
        SCOPED_TRACE(c.what);
        setPicture(c.picture);
        e.ratioPercent = 100;
        e.quantScaleIn = e.lastQuantScaleOut = 8;
        const Bytes in = code(c.macroblock, kPredictors);
        EXPECT_EQ(rewrite(in, kPredictors), 1);
        EXPECT_FALSE(e.parseError);
        EXPECT_EQ(written, in);
        EXPECT_EQ(e.lastQuantScaleOut, c.macroblock.scale);
    }
}

struct FlagCase {
    const char* what;
    Picture picture;
    int32_t typeIn;
    int32_t scaleIn;  // of the slice, or of the macroblock's code under kMbQuant
    int32_t lastOut;
    int32_t levelIn;
    int32_t typeOut;
    int32_t scaleOut;
    int32_t levelOut;  // 0: the block vanished
};

// Ratio 2: B scales double, I scales go up one step.
const FlagCase kFlagCases[] = {
    {"B blocks vanish", kFrameB, 0x0A, 8, 16, 1, 0x08, 16, 0},
    {"B blocks vanish, quantiser code dropped", kFrameB, 0x1A, 8, 10, 1, 0x08, 10, 0},
    {"B input code, output scale already written", kFrameB, 0x1A, 8, 16, 4, 0x0A, 16, 2},
    {"B no input code, output scale differs", kFrameB, 0x0A, 8, 12, 4, 0x1A, 16, 2},
    {"P forward not coded keeps the last scale", kFrameP, 0x08, 8, 12, 0, 0x08, 12, 0},
    {"P coded keeps its scale", kFrameP, 0x0A, 8, 12, 3, 0x1A, 8, 3},
    {"intra at the last scale", kFrameI, 0x01, 8, 10, 5, 0x01, 10, 4},
    {"intra input code dropped", kFrameI, 0x11, 8, 10, 5, 0x01, 10, 4},
    {"intra at a new scale", kFrameI, 0x01, 8, 8, 5, 0x11, 10, 4},
};

TEST_F(MacroblockTest, PatternAndQuantiserFlagsFollowTheOutput) {
    for (const FlagCase& c : kFlagCases) {
        SCOPED_TRACE(c.what);
        setPicture(c.picture);
        e.ratioPercent = 200;
        e.quantScaleIn = 8;
        e.lastQuantScaleOut = c.lastOut;
        const bool intra = c.typeIn & kMbIntra;
        const int32_t vectors[2][2][2] = {{{5, 1}}, {{5, 1}}};
        const auto make = [&](int32_t type, int32_t scale, int32_t level) {
            Macroblock m{type, 2, 1, scale, {}, {}, {}, level ? 0b100000 : 0, {}};
            std::memcpy(m.vectors, vectors, sizeof vectors);
            if (intra) {
                m.blocks = std::vector<Pairs>(6, Pairs{{0, level}});
            } else if (level) {
                m.blocks = {Pairs{{0, level}}};
            }
            return m;
        };
        const Bytes in = code(make(c.typeIn, c.scaleIn, c.levelIn ? c.levelIn : 1), kPredictors);
        EXPECT_EQ(rewrite(in, kPredictors), 1);
        EXPECT_EQ(written, code(make(c.typeOut, c.scaleOut, c.levelOut), kPredictors));
        EXPECT_EQ(e.lastQuantScaleOut, c.scaleOut);
    }
}

TEST_F(MacroblockTest, PMacroblockWithoutMotionOrBlocksLeavesAsZeroForwardMotion) {
    const struct {
        const char* what;
        Picture picture;
        int32_t typeIn;
        int32_t motionTypeOut;
        int32_t fieldSelect;
    } cases[] = {
        {"frame picture", kFrameP, 0x02, 2, 0},
        {"frame picture, quantiser code", kFrameP, 0x12, 2, 0},
        {"top field", {P, kTopField, 0, 1, 0, 0}, 0x02, 1, 0},
        {"bottom field", {P, kBottomField, 0, 1, 0, 0}, 0x12, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setPicture(c.picture);
        e.ratioPercent = 200;
        e.quantScaleIn = e.lastQuantScaleOut = 8;
        const Bytes in = code({c.typeIn, 0, 1, 20, {}, {}, {}, 0, {}}, kPredictors);
        EXPECT_EQ(rewrite(in, kPredictors), 1);
        Macroblock expected{0x08, c.motionTypeOut, 0, 8, {}, {}, {}, 0, {}};
        expected.fieldSelect[0][0] = c.fieldSelect;
        EXPECT_EQ(written, code(expected, kPredictors));
        EXPECT_EQ(e.lastQuantScaleOut, 8);
        EXPECT_EQ(e.quantScaleIn, c.typeIn & kMbQuant ? 20 : 8);
        for (int r = 0; r < 2; ++r) {
            EXPECT_EQ(mb.PMV[r][0][0], 0);
            EXPECT_EQ(mb.PMV[r][0][1], 0);
        }
    }
}

// Vectors whose input bits are not the writers' code for them are coded
// again rather than copied: the largest difference, +16f, wraps to the -16f
// that the writers code instead, and damaged B pictures can carry backward
// vectors under dual prime, which the writers code with its differentials.
TEST_F(MacroblockTest, VectorsLeaveAsTheWritersCodeThem) {
    const struct {
        const char* what;
        Picture picture;
        int32_t fCode;
        const char* bits;  // macroblock_type, frame_motion_type, the vector
        Macroblock expected;
    } cases[] = {
        // A field select and a zero vector, read as field vectors.
        {"B backward under dual prime", kFrameB, 2, "010 11 0 1 1", {0x04, 3, 0, 8, {{{0, 0}, {-10, 8}}}, {}, {}, 0, {}}},
        // +16f horizontally, 0 vertically: 6 + 32 wraps to -26 with f = 2.
        {"P forward, f_code 2", kFrameP, 2, "001 10 0000 0011 000 1 1", {0x08, 2, 0, 8, {{{-26, -4}}}, {}, {}, 0, {}}},
        // -10 + 16 = 6 with f = 1, coded again as a difference of -16.
        {"B backward, f_code 1, +16f", kFrameB, 1, "010 10 0000 0011 000 1",
         {0x04, 2, 0, 8, {{{0, 0}, {6, 8}}}, {}, {}, 0, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setPicture(c.picture);
        for (int32_t& f : e.headers.f_code) f = c.fCode;
        e.ratioPercent = 200;
        e.quantScaleIn = e.lastQuantScaleOut = 8;
        EXPECT_EQ(rewrite(BitString().put(c.bits).bytes(), kPredictors), 1);
        EXPECT_EQ(written, code(c.expected, kPredictors));
    }
}

TEST_F(MacroblockTest, PMacroblockWithoutMotionOrBlocksIsInvalidWhenNoVectorCanBeCoded) {
    // f_code 0 is forbidden: the zero forward vector of the rewrite has no code.
    for (int32_t unusable : {0, 10}) {
        setPicture(kFrameP);
        e.headers.f_code[0] = unusable;
        e.quantScaleIn = e.lastQuantScaleOut = 8;
        const Bytes in = code({0x02, 0, 1, 0, {}, {}, {}, 0, {}}, kPredictors);
        EXPECT_EQ(rewrite(in, kPredictors), 0) << unusable;
        EXPECT_TRUE(e.parseError) << unusable;
    }
}

TEST_F(MacroblockTest, PredictorsCarryOrReset) {
    const struct {
        const char* what;
        Picture picture;
        Macroblock macroblock;
        int32_t after[2][2][2];
        bool dcKept;
    } cases[] = {
        {"P without motion resets the forward predictors", kFrameP, {0x02, 0, 0, 8, {}, {}, {}, 0b000001, {kAc}},
         {{{0, 0}, {-10, 8}}, {{0, 0}, {-10, 8}}}, false},
        {"P forward motion carries its vector", kFrameP, {0x08, 2, 0, 8, {{{1, 1}}, {{1, 1}}}, {}, {}, 0, {}},
         {{{1, 1}, {-10, 8}}, {{1, 1}, {-10, 8}}}, false},
        {"B forward motion keeps the backward predictors", kFrameB,
         {0x0A, 2, 0, 8, {{{1, 1}}, {{1, 1}}}, {}, {}, 0b100000, {kAc}}, {{{1, 1}, {-10, 8}}, {{1, 1}, {-10, 8}}},
         false},
        {"intra resets all predictors", kFrameP, {0x01, 0, 0, 8, {}, {}, {}, 0, intraBlocks(6)}, {}, true},
        {"intra concealment vectors become the predictors", {I, kFrame, 0, 1, 1, 0},
         {0x01, 2, 0, 8, {{{3, 3}}, {{3, 3}}}, {}, {}, 0, intraBlocks(6)}, {{{3, 3}, {-10, 8}}, {{3, 3}, {-10, 8}}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setPicture(c.picture);
        e.ratioPercent = 100;
        e.quantScaleIn = e.lastQuantScaleOut = 8;
        mb.dcPredIn[1] = mb.dcPredOut[1] = 40;
        EXPECT_EQ(rewrite(code(c.macroblock, kPredictors), kPredictors), 1);
        EXPECT_EQ(std::memcmp(mb.PMV, c.after, sizeof mb.PMV), 0);
        EXPECT_EQ(mb.dcPredIn[1], c.dcKept ? 40 + 5 : 0);
        EXPECT_EQ(mb.dcPredOut[1], mb.dcPredIn[1]);
    }
}

TEST_F(MacroblockTest, ParseErrorsStopTheMacroblock) {
    setPicture(kFrameP);
    const Macroblock coded{0x0A, 2, 0, 8, {{{6, -4}}, {{6, -4}}}, {}, {}, 0b100000, {}};
    const Macroblock intra{0x01, 0, 0, 8, {}, {}, {}, 0, intraBlocks(6)};
    // What follows each input is zero bits, which no code of the place allows
    // (the intra block's DC reads as the differential -1).
    const struct {
        const char* what;
        std::function<void()> input;
        std::function<void()> output;
    } cases[] = {
        {"no macroblock_type", [] {}, [] {}},
        {"no coded_block_pattern",
         [&] {
             MacroblockState modes{};
             modes.macroblock_type = 0x0A;
             modes.motion_type = 2;
             e.writeMacroblockModes(e.writer, modes);
             e.writeMotionVectors(e.writer, kPredictors, kPredictors, modes.motion_vertical_field_select,
                                  modes.dmvector, 0, 2, e.headers.f_code[0], e.headers.f_code[1]);
         },
         [] {}},
        {"a damaged non-intra block", [&] { writeFields(coded, kPredictors); }, [] {}},
        {"a damaged intra block", [&] { writeFields(intra, kPredictors, 2); },
         [&] {
             writeFields(intra, kPredictors, 2);
             coeff::writeDcDifferential(e.writer, vlc::dcSizeLuminanceCode, -1);
             coeff::writeEndOfBlock(e.writer, false);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e.ratioPercent = 100;
        e.parseError = false;
        e.quantScaleIn = e.lastQuantScaleOut = 8;
        EXPECT_EQ(rewrite(bitsOf(c.input), kPredictors), 0);
        EXPECT_TRUE(e.parseError);
        EXPECT_EQ(written, bitsOf(c.output));
    }
}

}  // namespace
