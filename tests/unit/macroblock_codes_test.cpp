// Macroblock-level codes: addressing with escapes and stuffing, invalid codes,
// macroblock modes, motion vector coding and folding, coded block patterns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "code_rig.h"

namespace {

TEST(MacroblockCodes, AddressIncrementCopiesEscapesAndStuffing) {
    struct Case {
        const char* bits;
        int increment;
        int consumed;
        bool parseError;
    };
    const Case cases[] = {
        {"0000 0001 000 0000 0001 000 1", 67, 23, 0},
        {"0000 0001 111 1", 1, 12, 0},
        {"0000 0001 111 0000 0001 000 0000 0011 000", 66, 33, 0},
        {"0000 0000 000", 1, 0, 1},
        {"0000 0001 000 0000 0001 001", 1, 11, 1},  // the escape stays copied
    };
    CodeRig rig;
    for (const Case& c : cases) {
        rig.load(c.bits);
        EXPECT_EQ(rig.e.readMacroblockAddressIncrement(), c.increment) << c.bits;
        EXPECT_EQ(rig.consumed(), c.consumed) << c.bits;
        EXPECT_EQ(rig.e.parseError, c.parseError) << c.bits;
        EXPECT_EQ(rig.written(), plainBits(c.bits).substr(0, size_t(c.consumed))) << c.bits;
    }
}

TEST(MacroblockCodes, MacroblockTypeEdgesAndInvalidCodes) {
    struct Case {
        int picture_coding_type;
        const char* bits;
        int type;
        int consumed;
        bool parseError;
    };
    const Case cases[] = {
        {3, "000010", 0x16, 6, 0}, {3, "000001", 0x11, 6, 0}, {2, "000000", 0, 0, 1}, {3, "000000", 0, 0, 1},
        {1, "00", 0x11, 2, 1},     {4, "1", 0x01, 1, 0},      {4, "0", 0x01, 1, 1},   {0, "1", 0, 0, 0},
        {5, "1", 0, 0, 0},
    };
    CodeRig rig;
    for (const Case& c : cases) {
        rig.load(c.bits);
        rig.e.headers.picture_coding_type = c.picture_coding_type;
        EXPECT_EQ(rig.e.readMacroblockType(rig.e.reader), c.type) << c.picture_coding_type << " " << c.bits;
        EXPECT_EQ(rig.consumed(), c.consumed) << c.picture_coding_type << " " << c.bits;
        EXPECT_EQ(rig.e.parseError, c.parseError) << c.picture_coding_type << " " << c.bits;
    }
}

TEST(MacroblockCodes, InvalidPatternAndMotionCodesConsumeNothingOfTheCode) {
    CodeRig rig;
    rig.load("0000 0000 0111");
    EXPECT_EQ(rig.e.readCodedBlockPattern(rig.e.reader), 0);
    EXPECT_TRUE(rig.e.parseError);
    EXPECT_EQ(rig.consumed(), 0);

    // After the leading 0, nine-bit windows below 12 are no motion_code.
    for (const char* bits : {"0 0000 0000 0111", "0 0000 0101 1111"}) {
        rig.load(bits);
        EXPECT_EQ(rig.e.readMotionCode(rig.e.reader), 0) << bits;
        EXPECT_TRUE(rig.e.parseError) << bits;
        EXPECT_EQ(rig.consumed(), 1) << bits;
    }
}

// Patterns of 6, 8 and 12 blocks: the top six bits take the 4:2:0 code, the
// rest follow as coded_block_pattern_1 or _2.
TEST(MacroblockCodes, CodedBlockPatternForEveryChromaFormat) {
    struct Case {
        int blocks;
        int pattern;
        const char* bits;
    };
    const Case cases[] = {
        {6, 60, "111"},
        {8, 0b10000001, "1010 01"},
        {8, 0b11111111, "0011 00 11"},
        {12, 0b000001101010, "0101 1 101010"},
        {12, 0b111100000001, "111 000001"},
    };
    CodeRig rig;
    for (const Case& c : cases) {
        const int extra = c.blocks - 6;
        rig.load("");
        rig.e.writeCodedBlockPattern(rig.e.writer, c.pattern >> extra);
        rig.e.writer.put(uint32_t(c.pattern) & ((1u << extra) - 1), extra);
        EXPECT_EQ(rig.written(), plainBits(c.bits)) << c.pattern;
        rig.load(c.bits);
        int pattern = rig.e.readCodedBlockPattern(rig.e.reader);
        if (extra > 0) pattern = pattern << extra | int(rig.e.reader.get(extra));
        EXPECT_EQ(pattern, c.pattern);
        EXPECT_EQ(rig.consumed(), int(plainBits(c.bits).size()));
    }
}

TEST(MacroblockCodes, MotionVectorDifferencesFoldIntoTheirRange) {
    struct Case {
        int delta;
        int fCode;
        const char* bits;
    };
    const Case cases[] = {
        {16, 1, "0000 0011 001"},         // folded to -16
        {-17, 1, "0000 0011 010"},        // folded to +15
        {-3, 2, "0011 0"},                // motion_code -2, residual 0
        {0, 5, "1"},                      // no residual after motion_code 0
        {31, 2, "0000 0011 000 0"},       // the top of the range stays
        {32, 2, "0000 0011 001 1"},       // folded to -32
        {-1, 9, "011 0000 0000"},         // eight residual bits
        {300, 9, "0010 0010 1011"},       // motion_code 2, residual 43
    };
    CodeRig rig;
    for (const Case& c : cases) {
        rig.load("");
        rig.e.writeMotionVector(rig.e.writer, c.delta, c.fCode);
        EXPECT_EQ(rig.written(), plainBits(c.bits)) << c.delta << " f_code " << c.fCode;
    }
}

// Any vector of the range comes back from any predictor, with every f_code.
TEST(MacroblockCodes, MotionVectorsRoundTripForEveryFCode) {
    CodeRig rig;
    uint32_t seed = 12345;
    auto next = [&seed](int range) {
        seed = seed * 1103515245u + 12345u;
        return int(seed >> 8) % range;
    };
    for (int fCode = 1; fCode <= 9; ++fCode) {
        const int f = 1 << (fCode - 1);
        for (int trial = 0; trial < 200; ++trial) {
            const int32_t predictor[2] = {next(32 * f) - 16 * f, next(32 * f) - 16 * f};
            const int32_t target[2] = {next(32 * f) - 16 * f, next(32 * f) - 16 * f};
            rig.load("");
            rig.e.writeMotionVector(rig.e.writer, target[0] - predictor[0], fCode);
            rig.e.writeMotionVector(rig.e.writer, target[1] - predictor[1], fCode);
            const std::string written = rig.written();
            rig.load(written);
            int32_t vector[2] = {predictor[0], predictor[1]};
            int32_t dmvector[2] = {};
            rig.e.readMotionVector(rig.e.reader, vector, dmvector, fCode - 1, fCode - 1, false, false);
            ASSERT_EQ(vector[0], target[0]) << "f_code " << fCode;
            ASSERT_EQ(vector[1], target[1]) << "f_code " << fCode;
            ASSERT_EQ(rig.consumed(), int(written.size()));
            ASSERT_FALSE(rig.e.parseError);
        }
    }
}

// Each motion type of frame and field pictures, written from vectors and
// predictors and read back as the macroblock layer reads it.
TEST(MacroblockCodes, MotionVectorsOfEveryMotionTypeRoundTrip) {
    struct Case {
        int picture_structure;
        int motion_type;
        int s;
        int motion_vector_count;
        int mv_format;
        bool dmv;
        bool fieldVectorsInFrame;
    };
    const Case cases[] = {
        {3, 2, 1, 1, 1, 0, 0},  // frame
        {3, 1, 1, 2, 0, 0, 1},  // field in a frame picture
        {3, 3, 0, 1, 0, 1, 1},  // dual prime in a frame picture
        {1, 1, 1, 1, 0, 0, 0},  // field
        {2, 2, 1, 2, 0, 0, 0},  // 16x8
        {1, 3, 0, 1, 0, 1, 0},  // dual prime in a field picture
    };
    const int fCodeH = 3;
    const int fCodeV = 2;
    CodeRig rig;
    for (const Case& c : cases) {
        // Vertical field vectors of frame pictures are doubled on reading, so even.
        const int32_t vertical = c.fieldVectorsInFrame ? -26 : -13;
        const int32_t vectors[2][2][2] = {{{37, vertical}, {-60, 30}}, {{5, 14}, {63, -32}}};
        const int32_t predictors[2][2][2] = {{{-40, 7}, {10, -3}}, {{0, 31}, {-64, 1}}};
        const int32_t selects[2][2] = {{1, 0}, {0, 1}};
        const int32_t dmvector[2] = {1, -1};
        rig.load("");
        rig.e.headers.picture_structure = c.picture_structure;
        rig.e.writeMotionVectors(rig.e.writer, vectors, predictors, selects, dmvector, c.s, c.motion_type, fCodeH,
                                 fCodeV);
        const std::string written = rig.written();

        rig.load(written);
        int32_t pmv[2][2][2];
        std::copy(&predictors[0][0][0], &predictors[0][0][0] + 8, &pmv[0][0][0]);
        int32_t selectsRead[2][2] = {};
        int32_t dmvectorRead[2] = {};
        rig.e.readMotionVectors(rig.e.reader, pmv, dmvectorRead, selectsRead, c.s, c.motion_vector_count, c.mv_format,
                                fCodeH - 1, fCodeV - 1, c.dmv, c.fieldVectorsInFrame);
        const std::string label = "structure " + std::to_string(c.picture_structure) + " motion_type " +
                                  std::to_string(c.motion_type);
        EXPECT_EQ(rig.consumed(), int(written.size())) << label;
        EXPECT_FALSE(rig.e.parseError) << label;
        const int second = c.motion_vector_count == 2 ? 1 : 0;
        for (int t = 0; t < 2; ++t) {
            EXPECT_EQ(pmv[0][c.s][t], vectors[0][c.s][t]) << label;
            EXPECT_EQ(pmv[1][c.s][t], vectors[second][c.s][t]) << label;
        }
        if (c.dmv) {
            EXPECT_EQ(dmvectorRead[0], dmvector[0]) << label;
            EXPECT_EQ(dmvectorRead[1], dmvector[1]) << label;
        } else if (c.mv_format == 0) {
            EXPECT_EQ(selectsRead[0][c.s], selects[0][c.s]) << label;
            EXPECT_EQ(selectsRead[1][c.s], selects[second][c.s]) << label;
        }
    }
}

TEST(MacroblockCodes, FrameDualPrimeWritesTheHalvedVerticalThenDmvector) {
    CodeRig rig;
    rig.e.headers.picture_structure = 3;
    const int32_t vectors[2][2][2] = {{{4, 6}, {0, 0}}, {{0, 0}, {0, 0}}};
    const int32_t predictors[2][2][2] = {{{0, 3}, {0, 0}}, {{0, 0}, {0, 0}}};
    const int32_t selects[2][2] = {};
    const int32_t dmvector[2] = {1, -1};
    rig.load("");
    rig.e.writeMotionVectors(rig.e.writer, vectors, predictors, selects, dmvector, 0, 3, 1, 1);
    // motion_code 4, dmvector +1, motion_code (6 >> 1) - (3 >> 1) = 2, dmvector -1
    EXPECT_EQ(rig.written(), plainBits("0000 110  10  0010  11"));
}

TEST(MacroblockCodes, MacroblockModesWriteTypeMotionTypeDctTypeAndScale) {
    struct Case {
        int picture_coding_type;
        int picture_structure;
        int frame_pred_frame_dct;
        int q_scale_type;
        int macroblock_type;
        int motion_type;
        int dct_type;
        int quantScaleOut;
        const char* bits;
        int lastQuantScaleOut;
    };
    const Case cases[] = {
        {3, 3, 0, 1, 0x1E, 2, 1, 56, "0001 0  10  1  11000", 56},
        {3, 3, 0, 1, 0x1E, 2, 1, 57, "0001 0  10  1  11000", 57},
        {3, 3, 0, 0, 0x0C, 1, 0, 8, "10  01", 1},  // no pattern: no dct_type, no scale
        {1, 3, 1, 0, 0x11, 0, 0, 10, "01  00101", 10},
        {2, 1, 0, 0, 0x0A, 2, 1, 8, "1  10", 1},     // field picture: no dct_type
        {2, 3, 0, 0, 0x01, 0, 1, 8, "0001 1  1", 1},
    };
    CodeRig rig;
    for (const Case& c : cases) {
        rig.load("");
        rig.e.headers.picture_coding_type = c.picture_coding_type;
        rig.e.headers.picture_structure = c.picture_structure;
        rig.e.headers.frame_pred_frame_dct = c.frame_pred_frame_dct;
        rig.e.headers.q_scale_type = c.q_scale_type;
        rig.e.quantScaleOut = c.quantScaleOut;
        rig.e.lastQuantScaleOut = 1;
        MacroblockState mb{};
        mb.macroblock_type = c.macroblock_type;
        mb.motion_type = c.motion_type;
        mb.dct_type = c.dct_type;
        rig.e.writeMacroblockModes(rig.e.writer, mb);
        EXPECT_EQ(rig.written(), plainBits(c.bits)) << c.bits;
        EXPECT_EQ(rig.e.lastQuantScaleOut, c.lastQuantScaleOut) << c.bits;
    }
}

}  // namespace

TEST(MacroblockCodes, VectorsWithAnUnusableFCodeAreInvalid) {
    // f_code 0 is forbidden and 10 to 15 are reserved or mean "unused": r_size -1 and 9 to 14.
    for (int rSize : {-1, 9, 14}) {
        CodeRig rig;
        rig.load("1 1 1 1");
        int32_t pmv[2][2][2] = {};
        int32_t dmvector[2] = {};
        int32_t select[2][2] = {};
        rig.e.readMotionVectors(rig.e.reader, pmv, dmvector, select, 0, 1, 1, rSize, 0, false, false);
        EXPECT_TRUE(rig.e.parseError) << rSize;
        rig.load("1 1 1 1");
        rig.e.readMotionVectors(rig.e.reader, pmv, dmvector, select, 0, 1, 1, 0, rSize, 0, 0);
        EXPECT_TRUE(rig.e.parseError) << rSize;
    }
}
