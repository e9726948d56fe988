#include <gtest/gtest.h>

#include <bitset>
#include <string>
#include <vector>

#include "bit_string.h"
#include "engine_io.h"
#include "requant_engine.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bits written out as text, packed and zero-filled to a multiple of `align` bytes.
Bytes pack(const std::string& text, size_t align = 1) {
    BitString b;
    b.put(text);
    while (b.bitCount() % (8 * align) != 0) b.put(0, 1);
    return b.bytes();
}

std::string startCode(uint32_t value) {
    return "00000000 00000000 00000001 " + std::bitset<8>(value).to_string() + " ";
}

// Macroblocks with no coefficients, as they leave at any ratio.
const std::string kPForwardNotCoded = " 001 1 1 ";  // zero vector difference
const std::string kBForwardNotCoded = " 0010 1 1 ";
const std::string kIntraEmpty = " 1  100 10  100 10  100 10  100 10  00 10  00 10 ";  // DC size 0, end of block

constexpr int I = 1, P = 2, B = 3;

class SliceTest : public ::testing::Test {
protected:
    SliceTest() {
        e.headers.pictureCodingExtensionSeen = true;
        e.headers.chroma_format = 1;
        e.headers.progressive_sequence = true;
        e.headers.picture_structure = 3;
        e.headers.frame_pred_frame_dct = true;
        e.headers.picture_coding_type = P;
        e.headers.horizontal_size = 80;  // 5 macroblocks a row
        e.headers.vertical_size = 32;
        for (int32_t& f : e.headers.f_code) f = 1;
    }

    // Runs processSlice on the slice, which the next slice's start code follows.
    void process(const std::string& slice) {
        input = pack(slice);
        const Bytes next = pack(startCode(0x02) + "10101010");
        input.insert(input.end(), next.begin(), next.end());
        readFromBytes(e, input);
        writeTo(e, output);
        e.processSlice();
    }

    Bytes written() { return writtenBytes(e); }

    RequantEngine e;
    Bytes input;
    Bytes output = Bytes(256);
};

TEST_F(SliceTest, HeaderKeepsEverythingButTheQuantiserCode) {
    const struct {
        const char* what;
        int32_t pictureType;
        int32_t q_scale_type;
        const char* codeIn;
        const char* codeOut;
        std::string macroblock;
        const char* extra;
    } cases[] = {
        {"P keeps its code", P, 0, "01010", "01010", kPForwardNotCoded, "0"},
        {"I one step coarser", I, 0, "01010", "01011", kIntraEmpty, "0"},
        {"B full ratio", B, 0, "01010", "10100", kBForwardNotCoded, "0"},
        {"B non-linear", B, 1, "01010", "10000", kBForwardNotCoded, "0"},
        {"code 0 is scale 1", B, 0, "00000", "00001", kBForwardNotCoded, "0"},
        {"extra information", I, 0, "01010", "01011", kIntraEmpty, "1 1 0000000 1 10100101 1 00000001 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e.headers.picture_coding_type = c.pictureType;
        e.headers.q_scale_type = c.q_scale_type;
        e.ratioPercent = 200;
        const std::string rest = std::string(" ") + c.extra + " 1" + c.macroblock;
        process(startCode(0x01) + c.codeIn + rest);
        EXPECT_EQ(written(), pack(startCode(0x01) + c.codeOut + rest, 4));
        EXPECT_FALSE(e.parseError);
    }
}

// The slice layer takes every scale from the policy in force: one of the
// test's own codes the slice header and its intra macroblock at scale 40
// (code 20), where the ratio rule would take one step.
TEST_F(SliceTest, ScalesComeFromThePolicyInForce) {
    class FixedScale final : public ScalePolicy {
    public:
        FixedScale() : ScalePolicy({LevelChoice::rescale, false, true, false}) {}
        bool decideSlice(RequantEngine&) override { return true; }
        int32_t sliceScale(RequantEngine& e, int32_t) override {
            ++slices;
            return macroblockScale(e, true);
        }
        int32_t macroblockScale(RequantEngine& e, bool) override {
            ++macroblocks;
            e.quantScaleOut = 40;
            return 20;
        }
        uint32_t bitRateValue(const RequantEngine&, uint32_t value) const override { return value; }
        int slices = 0;
        int macroblocks = 0;
    } fixed;
    e.headers.picture_coding_type = I;
    e.ratioPercent = 200;
    e.policy = &fixed;
    const std::string rest = " 0 1" + kIntraEmpty;
    process(startCode(0x01) + "01010" + rest);
    EXPECT_EQ(written(), pack(startCode(0x01) + "10100" + rest, 4));
    EXPECT_FALSE(e.parseError);
    EXPECT_EQ(fixed.slices, 1);
    EXPECT_EQ(fixed.macroblocks, 2);  // the slice header's and the macroblock's
    e.useScaleMode(ScaleMode::ratio);
}

TEST_F(SliceTest, AddressIncrementsAreCopiedAndCountedUpToTheRowEnd) {
    const struct {
        const char* what;
        int32_t width;
        std::string in;
        std::string out;
    } cases[] = {
        {"skips inside the row", 80, " 011" + kPForwardNotCoded + "010" + kPForwardNotCoded,
         " 011" + kPForwardNotCoded + "010" + kPForwardNotCoded},
        {"an increment that reaches the end of the picture", 64, " 011" + kPForwardNotCoded + "010" + kPForwardNotCoded,
         " 011" + kPForwardNotCoded + "010"},
        {"escape and stuffing", 80 * 8, " 00000001111 00000001000 1" + kPForwardNotCoded + "1" + kPForwardNotCoded,
         " 00000001111 00000001000 1" + kPForwardNotCoded + "1" + kPForwardNotCoded},
    };
    e.headers.vertical_size = 16;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e.headers.horizontal_size = c.width;
        process(startCode(0x01) + "01010 0" + c.in);
        EXPECT_EQ(written(), pack(startCode(0x01) + "01010 0" + c.out, 4));
    }
}

TEST_F(SliceTest, SliceRowComesFromPositionAndExtension) {
    const struct {
        int32_t verticalSize;
        const char* header;
        int32_t address;
    } cases[] = {
        {2800, "00101 0", 2 * 5 + 1},     // code 5, then the address increment 2
        {2801, "001 00101 0", 130 * 5 + 1},  // extension 1: row 128 + 3 - 1
    };
    e.mbWidth = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verticalSize);
        e.headers.vertical_size = c.verticalSize;
        const std::string slice = startCode(0x03) + c.header + " 011";
        input = pack(slice + "0000000 00000000 00000000");
        readFromBytes(e, input);
        writeTo(e, output);
        int32_t address = -1;
        int32_t increment = -1;
        EXPECT_EQ(e.startSlice(address, increment), 1);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(increment, 1);
        EXPECT_EQ(written(), pack(slice, 4));
    }
}

TEST_F(SliceTest, MacroblockCountFollowsTheFrameOrField) {
    const struct {
        const char* what;
        int32_t progressive;
        int32_t structure;
        int32_t row;
        int32_t mbHeight;
        bool handled;
    } cases[] = {
        {"interlaced frame, last row", 0, 3, 46, 46, true},
        {"interlaced frame, below the picture", 0, 3, 47, 46, false},
        {"field, last row", 0, 1, 23, 46, true},
        {"field, below the field", 0, 2, 24, 46, false},
        {"progressive frame, last row", 1, 3, 45, 45, true},
        {"progressive frame, below the picture", 1, 3, 46, 45, false},
    };
    e.headers.horizontal_size = 16;
    e.headers.vertical_size = 720;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e.headers.progressive_sequence = c.progressive;
        e.headers.picture_structure = c.structure;
        const std::string header = startCode(c.row) + "01010 0 1";
        // Field pictures code a field_motion_type (field) and a field select.
        e.headers.frame_pred_frame_dct = c.structure == 3;
        const std::string macroblock = c.structure == 3 ? kPForwardNotCoded : " 001 01 0 1 1 ";
        process(header + macroblock);
        EXPECT_EQ(e.mbHeight, c.mbHeight);
        // Below the picture only the start code, header and first increment leave.
        EXPECT_EQ(written(), pack(header + (c.handled ? macroblock : ""), 4));
    }
}

TEST_F(SliceTest, DamageEndsTheSlice) {
    const std::string header = startCode(0x01) + "01010 0";
    process(header + " 1" + kPForwardNotCoded + "1 000000");
    EXPECT_EQ(written(), pack(header + " 1" + kPForwardNotCoded + "1", 4));
    EXPECT_FALSE(e.parseError);

    // An invalid first increment: what was written stays, unpadded.
    process(header + " 00000000 001");
    EXPECT_TRUE(e.parseError);
    EXPECT_EQ(e.writer.bits, 6);
    EXPECT_EQ(written(), pack(header + "00000000", 4));
}

TEST_F(SliceTest, OtherStartCodesAreLeftInFront) {
    process(startCode(0xB3) + "10101010");
    EXPECT_EQ(e.reader.window(), 0x000001B3u);
    EXPECT_TRUE(written().empty());
    EXPECT_EQ(e.writer.bits, 0);
}

TEST_F(SliceTest, PicturesThatCannotBeRequantizedPassThrough) {
    const struct {
        const char* what;
        void (*set)(RequantEngine&);
        int32_t kind;
    } cases[] = {
        {"MPEG-1", [](RequantEngine& r) { r.headers.pictureCodingExtensionSeen = false; }, kPassMpeg1},
        {"scalable extension", [](RequantEngine& r) { r.headers.scalableExtensionSeen = true; }, kPassScalable},
        {"chroma_format 0", [](RequantEngine& r) { r.headers.chroma_format = 0; }, kPassChromaFormat0},
        {"D picture", [](RequantEngine& r) { r.headers.picture_coding_type = 4; }, kPassDPicture},
        {"picture type 0", [](RequantEngine& r) { r.headers.picture_coding_type = 0; }, kPassUnknownPictureType},
        {"picture type 7", [](RequantEngine& r) { r.headers.picture_coding_type = 7; }, kPassUnknownPictureType},
        {"output far beyond its buffer", [](RequantEngine& r) { r.passSlicesUnchanged = true; }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e.headers.picture_coding_type = I;
        e.headers.pictureCodingExtensionSeen = true;
        e.headers.scalableExtensionSeen = false;
        e.passSlicesUnchanged = false;
        e.headers.chroma_format = 1;
        e.passThroughKinds = 0;
        e.ratioPercent = 200;
        c.set(e);
        // Not a valid macroblock of any kind: it must not be parsed.
        const std::string slice = startCode(0x01) + "01010 0 1 000000 11";
        process(slice);
        EXPECT_EQ(written(), pack(slice, 4));
        EXPECT_EQ(e.passThroughKinds, c.kind);
    }
}

TEST_F(SliceTest, SkippedMacroblockResetsPredictors) {
    for (const int32_t type : {P, B}) {
        SCOPED_TRACE(type);
        e.headers.picture_coding_type = type;
        MacroblockState mb{};
        mb.PMV[0][0][0] = mb.PMV[1][0][1] = 5;
        mb.PMV[0][1][0] = mb.PMV[1][1][1] = -3;
        mb.dcPredIn[2] = mb.dcPredOut[2] = 40;
        e.resetSkippedMacroblock(mb);
        EXPECT_EQ(mb.PMV[0][0][0], type == P ? 0 : 5);
        EXPECT_EQ(mb.PMV[1][0][1], type == P ? 0 : 5);
        EXPECT_EQ(mb.PMV[0][1][0], -3);
        EXPECT_EQ(mb.PMV[1][1][1], -3);
        EXPECT_EQ(mb.dcPredIn[2], 0);
        EXPECT_EQ(mb.dcPredOut[2], 0);
    }
}

}  // namespace
