// Block-layer codes: the first-coefficient and end-of-block words, escapes,
// invalid windows, run/level pairs without a code word, and DC differentials.
#include <gtest/gtest.h>

#include <string>

#include "code_rig.h"
#include "vlc_tables.h"

namespace {

TEST(CoefficientCodes, ReadsFirstCoefficientEndOfBlockEscapesAndInvalidWindows) {
    struct Case {
        CoeffMode mode;
        const char* bits;
        CoeffCode::Kind kind;
        int run;
        int magnitude;
        bool negative;
        int consumed;
    };
    const Case cases[] = {
        {CoeffMode::firstNonIntra, "10", CoeffCode::coefficient, 0, 1, false, 2},
        {CoeffMode::tableB14, "10", CoeffCode::endOfBlock, 0, 0, false, 2},
        {CoeffMode::tableB15, "0110", CoeffCode::endOfBlock, 0, 0, false, 4},
        {CoeffMode::tableB15, "10 0", CoeffCode::coefficient, 0, 1, false, 3},
        {CoeffMode::tableB14, "000001 111111 0111 1111 1111", CoeffCode::coefficient, 63, 2047, false, 24},
        {CoeffMode::tableB15, "000001 000101 1000 0000 0001", CoeffCode::coefficient, 5, 2047, true, 24},
        {CoeffMode::firstNonIntra, "000001 000000 1111 1111 1111", CoeffCode::coefficient, 0, 1, true, 24},
        {CoeffMode::tableB14, "000001 000011 0000 0000 0000", CoeffCode::invalid, 3, 0, false, 24},
        {CoeffMode::tableB14, "000001 000011 1000 0000 0000", CoeffCode::invalid, 3, 0, false, 24},
        {CoeffMode::tableB14, "0000 0000 0000 0000", CoeffCode::invalid, 0, 0, false, 0},
        {CoeffMode::tableB15, "0000 0000 0000 1111", CoeffCode::invalid, 0, 0, false, 0},
    };
    CodeRig rig;
    for (const Case& c : cases) {
        rig.load(c.bits);
        const CoeffCode code = coeff::readCode(rig.e.reader, coeff::windowFor(c.mode));
        EXPECT_EQ(code.kind, c.kind) << c.bits;
        EXPECT_EQ(rig.consumed(), c.consumed) << c.bits;
        if (code.kind != CoeffCode::coefficient) continue;
        EXPECT_EQ(code.run, c.run) << c.bits;
        EXPECT_EQ(code.magnitude, c.magnitude) << c.bits;
        EXPECT_EQ(code.negative, c.negative) << c.bits;
    }
}

// Where the code words end and the escape form begins, what the escape does
// with runs and levels it cannot carry, and the first coefficient's short word.
TEST(CoefficientCodes, WritesCodeWordsOrTheEscapeForm) {
    struct Case {
        bool first;
        int run;
        int level;
        bool tableOne;
        const char* bits;
    };
    const Case cases[] = {
        {false, 0, 40, false, "0000 0000 0010 000 0"},
        {false, 0, 41, false, "000001 000000 0000 0010 1001"},
        {false, 1, -18, false, "0000 0000 0001 0000 1"},
        {false, 1, 19, false, "000001 000001 0000 0001 0011"},
        {false, 31, 1, false, "0000 0000 0001 1011 0"},
        {false, 32, 1, false, "000001 100000 0000 0000 0001"},
        {false, 3, -5, false, "000001 000011 1111 1111 1011"},  // no code word for run 3 level 5
        {false, 0, 8, true, "1111 011 0"},                      // Table B.15's own word, not Table B.14's
        {false, 0, -2047, true, "000001 000000 1000 0000 0001"},
        {false, 70, 5000, false, "000001 111111 0111 1111 1111"},  // clamped to run 63, level 2047
        {false, 2, -5000, true, "000001 000010 1000 0000 0001"},   // clamped to level -2047
        {true, 0, 1, false, "1 0"},
        {true, 0, -1, false, "1 1"},
        {true, 0, 2, false, "0100 0"},
        {true, 1, -1, false, "011 1"},
        {true, 0, 41, false, "000001 000000 0000 0010 1001"},
    };
    CodeRig rig;
    for (const Case& c : cases) {
        rig.load("");
        if (c.first)
            coeff::writeFirstCoefficient(rig.e.writer, c.run, c.level);
        else
            coeff::writeRunLevel(rig.e.writer, c.run, c.level, c.tableOne);
        EXPECT_EQ(rig.written(), plainBits(c.bits)) << "run " << c.run << " level " << c.level;
    }
}

TEST(CoefficientCodes, DcDifferentialBits) {
    struct Case {
        bool chrominance;
        int differential;
        const char* bits;
    };
    const Case cases[] = {
        {false, 0, "100"},
        {false, -1, "00 0"},
        {false, 1, "00 1"},
        {true, 255, "1111 1110 1111 1111"},
        {true, -255, "1111 1110 0000 0000"},
        {false, -2047, "1111 1111 1 000 0000 0000"},
        {true, 1024, "1111 1111 11 100 0000 0000"},
    };
    CodeRig rig;
    for (const Case& c : cases) {
        rig.load("");
        coeff::writeDcDifferential(rig.e.writer, c.chrominance ? vlc::dcSizeChrominanceCode : vlc::dcSizeLuminanceCode,
                                   c.differential);
        EXPECT_EQ(rig.written(), plainBits(c.bits)) << c.differential;
        rig.load(c.bits);
        EXPECT_EQ(coeff::readDcDifferential(rig.e.reader, c.chrominance), c.differential) << c.bits;
    }
}

}  // namespace
