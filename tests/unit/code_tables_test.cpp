// The engine's listings must hold the same rows as the synthesizer's, which
// were written apart from them; every code word of every table, written by its
// writer and read back by its reader, must be the word its listing gives; and
// every 16-bit coefficient window must decode as its table says, the shared
// low windows included. Together these tie every reading and writing table to
// a listing the engine did not write.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "code_rig.h"
#include "mpeg2_code_words.h"
#include "quantiser_tables.h"
#include "vlc_tables.h"

namespace {

// One row of a listing as both listings can say it: the code word without
// grouping spaces (a trailing s for a sign bit), and what it means.
using Row = std::pair<std::string, std::string>;

std::string compact(const char* word) {
    std::string bits(word);
    bits.erase(std::remove(bits.begin(), bits.end(), ' '), bits.end());
    return bits;
}

std::string runLevel(int run, int level) {
    return "run " + std::to_string(run) + " level " + std::to_string(level);
}

std::string coefficientMeaning(const vlc::Code& row) {
    if (row.value == vlc::kEndOfBlockRun) return "end of block";
    if (row.value == vlc::kEscapeRun) return "escape";
    return runLevel(row.value, row.level);
}

std::string valueMeaning(const vlc::Code& row) {
    return std::to_string(row.value);
}

template <size_t N>
std::vector<Row> engineRows(const vlc::Code (&listing)[N], std::string (*meaning)(const vlc::Code&) = valueMeaning) {
    std::vector<Row> rows;
    for (const vlc::Code& row : listing) rows.push_back({compact(row.word), meaning(row)});
    return rows;
}

template <size_t N>
std::vector<Row> independentRows(const CodeWord (&listing)[N]) {
    std::vector<Row> rows;
    for (const CodeWord& row : listing) rows.push_back({compact(row.bits), std::to_string(row.value)});
    return rows;
}

template <size_t N>
std::vector<Row> independentCoefficientRows(const CoefficientCodeWord (&listing)[N], const char* endOfBlock) {
    std::vector<Row> rows{{compact(endOfBlock), "end of block"}, {compact(kCoefficientEscape), "escape"}};
    for (const CoefficientCodeWord& row : listing)
        rows.push_back({compact(row.bits) + "s", runLevel(row.run, row.level)});
    return rows;
}

// Table 7-6 as rows of the 5-bit quantiser_scale_code and its scale.
template <typename Scale>
std::vector<Row> scaleRows(const Scale (&scales)[32]) {
    std::vector<Row> rows;
    for (int code = 0; code < 32; ++code) {
        std::string bits;
        for (int i = 4; i >= 0; --i) bits += char('0' + (code >> i & 1));
        rows.push_back({bits, "scale " + std::to_string(scales[code])});
    }
    return rows;
}

// Rows of `a` that `b` lacks, counting repeats, one per line.
std::string missingFrom(std::vector<Row> a, std::vector<Row> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<Row> missing;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
    std::string text;
    for (const Row& row : missing) text += "\n    " + row.first + " = " + row.second;
    return text;
}

// A transcription slip in either listing shows as a row that only one of them has.
TEST(CodeTables, EngineListingsEqualTheSynthesizersBothWays) {
    struct Listing {
        const char* table;
        std::vector<Row> engine;
        std::vector<Row> independent;
    };
    auto with = [](std::vector<Row> rows, std::vector<Row> more) {
        rows.insert(rows.end(), more.begin(), more.end());
        return rows;
    };
    const Listing listings[] = {
        {"B.1 macroblock_address_increment",
         with(engineRows(vlc::macroblockAddressIncrement),
              {{compact(vlc::macroblockEscape), "escape"}, {compact(vlc::macroblockStuffing), "stuffing"}}),
         with(independentRows(kMacroblockAddressIncrement),
              {{compact(kMacroblockEscape), "escape"}, {compact(kMacroblockStuffing), "stuffing"}})},
        {"B.2 macroblock_type in I", engineRows(vlc::macroblockTypeI), independentRows(kMacroblockTypeI)},
        {"B.3 macroblock_type in P", engineRows(vlc::macroblockTypeP), independentRows(kMacroblockTypeP)},
        {"B.4 macroblock_type in B", engineRows(vlc::macroblockTypeB), independentRows(kMacroblockTypeB)},
        {"B.9 coded_block_pattern_420", engineRows(vlc::codedBlockPattern420), independentRows(kCodedBlockPattern420)},
        {"B.10 motion_code", engineRows(vlc::motionCode), independentRows(kMotionCode)},
        {"B.11 dmvector", engineRows(vlc::dmvector), independentRows(kDmvector)},
        {"B.12 dct_dc_size_luminance", engineRows(vlc::dctDcSizeLuminance), independentRows(kDcSizeLuminance)},
        {"B.13 dct_dc_size_chrominance", engineRows(vlc::dctDcSizeChrominance), independentRows(kDcSizeChrominance)},
        {"B.14 DCT coefficients, table zero", engineRows(vlc::dctCoefficients0, coefficientMeaning),
         independentCoefficientRows(kCoefficientTableZero, kEndOfBlockTableZero)},
        {"B.14 dct_coeff_first",
         {{compact(vlc::dctCoeffFirst.word), coefficientMeaning(vlc::dctCoeffFirst)}},
         {{compact(kFirstCoefficientRun0Level1) + "s", runLevel(0, 1)}}},
        {"B.15 DCT coefficients, table one", engineRows(vlc::dctCoefficients1, coefficientMeaning),
         independentCoefficientRows(kCoefficientTableOne, kEndOfBlockTableOne)},
        {"7-6 non-linear quantiser scales", scaleRows(nonLinearScale), scaleRows(kNonLinearScale)},
    };
    for (const Listing& l : listings) {
        EXPECT_EQ(missingFrom(l.engine, l.independent), "")
            << l.table << ": rows of the engine's listing that the synthesizer's lacks";
        EXPECT_EQ(missingFrom(l.independent, l.engine), "")
            << l.table << ": rows of the synthesizer's listing that the engine's lacks";
    }
}

// The writer's side of Table 7-6: each scale of the listing is written as its own code.
TEST(CodeTables, NonLinearCodeWritesEveryScaleOfTheListingAsItsCode) {
    for (int code = 1; code < 32; ++code)
        EXPECT_EQ(nonLinearCode[kNonLinearScale[code]], code) << "scale " << kNonLinearScale[code];
}

TEST(CodeTables, AddressIncrementReadsAndCopiesEveryWord) {
    CodeRig rig;
    for (const vlc::Code& row : vlc::macroblockAddressIncrement) {
        const std::string bits = plainBits(row.word);
        rig.load(bits + "1");
        EXPECT_EQ(rig.e.readMacroblockAddressIncrement(), row.value) << row.word;
        EXPECT_EQ(rig.consumed(), int(bits.size())) << row.word;
        EXPECT_EQ(rig.written(), bits);
        EXPECT_FALSE(rig.e.parseError);
    }
}

TEST(CodeTables, MacroblockTypeRoundTripsInEveryPictureType) {
    struct Table {
        int picture_coding_type;
        const vlc::Code* rows;
        int count;
    };
    const Table tables[] = {
        {1, vlc::macroblockTypeI, int(std::size(vlc::macroblockTypeI))},
        {2, vlc::macroblockTypeP, int(std::size(vlc::macroblockTypeP))},
        {3, vlc::macroblockTypeB, int(std::size(vlc::macroblockTypeB))},
    };
    CodeRig rig;
    for (const Table& t : tables) {
        for (const vlc::Code* row = t.rows; row != t.rows + t.count; ++row) {
            rig.load("");
            rig.e.headers.picture_coding_type = t.picture_coding_type;
            rig.e.headers.picture_structure = 3;
            rig.e.headers.frame_pred_frame_dct = true;  // no motion type, no dct_type
            rig.e.quantScaleOut = 2;         // linear code 1
            MacroblockState mb{};
            mb.macroblock_type = row->value;
            rig.e.writeMacroblockModes(rig.e.writer, mb);
            const std::string bits = plainBits(row->word);
            const std::string written = rig.written();
            EXPECT_EQ(written, bits + (row->value & kMbQuant ? "00001" : "")) << row->word;

            rig.load(written);
            rig.e.headers.picture_coding_type = t.picture_coding_type;
            EXPECT_EQ(rig.e.readMacroblockType(rig.e.reader), row->value) << row->word;
            EXPECT_EQ(rig.consumed(), int(bits.size())) << row->word;
            EXPECT_FALSE(rig.e.parseError);
        }
    }
}

// Tables whose writer takes the value and whose reader returns it.
TEST(CodeTables, PatternMotionCodeAndDmvectorRoundTrip) {
    struct Table {
        const vlc::Code* rows;
        int count;
        void (*write)(BitWriter&, int);
        int32_t (RequantEngine::*read)(BitReader&);
    };
    const Table tables[] = {
        {vlc::codedBlockPattern420, int(std::size(vlc::codedBlockPattern420)), &RequantEngine::writeCodedBlockPattern,
         &RequantEngine::readCodedBlockPattern},
        {vlc::motionCode, int(std::size(vlc::motionCode)), &RequantEngine::writeMotionCode,
         &RequantEngine::readMotionCode},
        {vlc::dmvector, int(std::size(vlc::dmvector)), &RequantEngine::writeDmvector, &RequantEngine::readDmvector},
    };
    CodeRig rig;
    for (const Table& t : tables) {
        for (const vlc::Code* row = t.rows; row != t.rows + t.count; ++row) {
            rig.load("");
            t.write(rig.e.writer, row->value);
            const std::string bits = plainBits(row->word);
            ASSERT_EQ(rig.written(), bits) << row->word;
            rig.load(bits + "1");
            EXPECT_EQ((rig.e.*t.read)(rig.e.reader), row->value) << row->word;
            EXPECT_EQ(rig.consumed(), int(bits.size())) << row->word;
            EXPECT_FALSE(rig.e.parseError) << row->word;
        }
    }
}

// Each size is tried with the smallest and the largest differential of either sign.
TEST(CodeTables, DcSizesRoundTripWithTheirDifferentials) {
    struct Table {
        const vlc::Code* rows;
        const DcSizeCode* codes;
        bool chrominance;
    };
    const Table tables[] = {
        {vlc::dctDcSizeLuminance, vlc::dcSizeLuminanceCode, false},
        {vlc::dctDcSizeChrominance, vlc::dcSizeChrominanceCode, true},
    };
    CodeRig rig;
    for (const Table& t : tables) {
        for (const vlc::Code* row = t.rows; row != t.rows + 12; ++row) {
            const int size = row->value;
            const int low = size == 0 ? 0 : 1 << (size - 1);
            const int high = (1 << size) - 1;
            for (int differential : {low, -low, high, -high}) {
                rig.load("");
                coeff::writeDcDifferential(rig.e.writer, t.codes, differential);
                const std::string written = rig.written();
                const std::string bits = plainBits(row->word);
                ASSERT_EQ(written.substr(0, bits.size()), bits) << differential;
                EXPECT_EQ(written.size(), bits.size() + size_t(size)) << differential;
                rig.load(written);
                EXPECT_EQ(coeff::readDcDifferential(rig.e.reader, t.chrominance), differential);
                EXPECT_EQ(rig.consumed(), int(written.size())) << differential;
            }
        }
    }
}

struct CoefficientTable {
    const vlc::Code* rows;
    int count;
    bool tableOne;
};

const CoefficientTable coefficientTables[] = {
    {vlc::dctCoefficients0, int(std::size(vlc::dctCoefficients0)), false},
    {vlc::dctCoefficients1, int(std::size(vlc::dctCoefficients1)), true},
};

CoeffMode modeOf(bool tableOne) {
    return tableOne ? CoeffMode::tableB15 : CoeffMode::tableB14;
}

TEST(CodeTables, CoefficientCodesRoundTripWithBothSigns) {
    CodeRig rig;
    for (const CoefficientTable& t : coefficientTables) {
        for (const vlc::Code* row = t.rows; row != t.rows + t.count; ++row) {
            if (row->value == vlc::kEscapeRun) continue;  // the escape form has tests of its own
            for (bool negative : {false, true}) {
                rig.load("");
                if (row->value == vlc::kEndOfBlockRun) {
                    if (negative) continue;
                    coeff::writeEndOfBlock(rig.e.writer, t.tableOne);
                } else {
                    coeff::writeRunLevel(rig.e.writer, row->value, negative ? -row->level : row->level, t.tableOne);
                }
                const std::string bits = plainBits(row->word, negative);
                ASSERT_EQ(rig.written(), bits) << row->word;
                rig.load(bits);
                const CoeffCode c = coeff::readCode(rig.e.reader, coeff::windowFor(modeOf(t.tableOne)));
                EXPECT_EQ(rig.consumed(), int(bits.size())) << row->word;
                if (row->value == vlc::kEndOfBlockRun) {
                    EXPECT_EQ(c.kind, CoeffCode::endOfBlock);
                    continue;
                }
                EXPECT_EQ(c.kind, CoeffCode::coefficient) << row->word;
                EXPECT_EQ(c.run, row->value) << row->word;
                EXPECT_EQ(c.magnitude, row->level) << row->word;
                EXPECT_EQ(c.negative, negative) << row->word;
            }
        }
    }
}

// What a 24-bit string begins with under the given rows: the matching row's
// meaning, with the sign bit or the escape's run and level that follow it.
struct Decoded {
    CoeffCode code;
    int consumed;
};

Decoded decodeByListing(const std::vector<const vlc::Code*>& rows, const std::string& bits) {
    for (const vlc::Code* row : rows) {
        std::string word = plainBits(row->word);
        const bool coefficient = row->value != vlc::kEndOfBlockRun && row->value != vlc::kEscapeRun;
        if (coefficient) word.pop_back();  // the sign bit
        if (bits.compare(0, word.size(), word) != 0) continue;
        const int n = int(word.size());
        if (row->value == vlc::kEndOfBlockRun) return {{CoeffCode::endOfBlock, 0, 0, false}, n};
        if (row->value == vlc::kEscapeRun) {
            const int run = std::stoi(bits.substr(size_t(n), 6), nullptr, 2);
            const int v = std::stoi(bits.substr(size_t(n) + 6, 12), nullptr, 2);
            if ((v & 2047) == 0) return {{CoeffCode::invalid, run, 0, false}, n + 18};
            return {{CoeffCode::coefficient, run, v >= 2048 ? 4096 - v : v, v >= 2048}, n + 18};
        }
        return {{CoeffCode::coefficient, row->value, row->level, bits[size_t(n)] == '1'}, n + 1};
    }
    return {{CoeffCode::invalid, 0, 0, false}, 0};
}

// Pairs that Table B.15 codes with short words, read in its mode through the
// shared low windows with their Table B.14 words.
bool sharedFromTableZero(const vlc::Code& row) {
    return (row.value == 0 && row.level >= 8 && row.level <= 15) || (row.value == 1 && row.level == 5) ||
           (row.value == 2 && row.level == 4);
}

TEST(CodeTables, EveryCoefficientWindowDecodesAsItsTable) {
    std::vector<const vlc::Code*> zero, first, one;
    for (const vlc::Code& row : vlc::dctCoefficients0) {
        zero.push_back(&row);
        if (row.word[0] != '1') first.push_back(&row);
        if (sharedFromTableZero(row)) one.push_back(&row);
    }
    first.push_back(&vlc::dctCoeffFirst);
    ASSERT_EQ(one.size(), 10u);
    for (const vlc::Code& row : vlc::dctCoefficients1) one.push_back(&row);

    struct Mode {
        CoeffMode mode;
        const std::vector<const vlc::Code*>& rows;
    };
    const Mode modes[] = {{CoeffMode::tableB14, zero}, {CoeffMode::firstNonIntra, first}, {CoeffMode::tableB15, one}};
    CodeRig rig;
    for (const Mode& mode : modes) {
        int invalidWindows = 0;
        for (uint32_t m = 0; m < 2 * 65536; ++m) {
            // Every 16-bit window with each sign bit behind it; the rest of an escape's level is 0.
            std::string bits;
            for (int i = 16; i >= 0; --i) bits += char('0' + (m >> i & 1));
            bits += "0000000";
            const Decoded expected = decodeByListing(mode.rows, bits);
            rig.load(bits);
            const CoeffCode c = coeff::readCode(rig.e.reader, coeff::windowFor(mode.mode));
            ASSERT_EQ(c.kind, expected.code.kind) << bits;
            ASSERT_EQ(rig.consumed(), expected.consumed) << bits;
            if (c.kind == CoeffCode::invalid && expected.consumed == 0) ++invalidWindows;
            if (c.kind != CoeffCode::coefficient) continue;
            ASSERT_EQ(c.run, expected.code.run) << bits;
            ASSERT_EQ(c.magnitude, expected.code.magnitude) << bits;
            ASSERT_EQ(c.negative, expected.code.negative) << bits;
        }
        // Only 16-bit windows below 16 begin no code word.
        EXPECT_EQ(invalidWindows, 32);
    }
}

}  // namespace
