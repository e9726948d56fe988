#include <gtest/gtest.h>

#include "feed.h"
#include "mpeg2_headers.h"

namespace {

Bytes headerStream(const SequenceParams& sp) {
    BitString b;
    sequenceHeader(b, sp);
    sequenceExtension(b, sp);
    otherExtension(b, 2, {0x30, 0x12, 0x34, 0x56, 0x78});  // sequence display
    groupOfPictures(b);
    userData(b, {'h', 'e', 'l', 'l', 'o'});
    PictureParams pp;
    pp.f_code[0] = 3;
    pp.f_code[1] = 4;
    pp.intra_vlc_format = 1;
    pp.q_scale_type = 1;
    pictureHeader(b, pp);
    pictureCodingExtension(b, pp);
    otherExtension(b, 7, {0x10, 0x20, 0x30});  // picture display
    const bool tall = sp.vertical_size > 2800;
    flatIntraSlice(b, 1, 4, 1, 6, true, tall);
    flatIntraSlice(b, 2, 4, 1, 6, true, tall);
    b.alignZero();
    return b.bytes();
}

// Everything in front of the first slice, zero stuffing aside.
Bytes headersOf(const Bytes& stream) {
    const Bytes s = withoutStuffing(stream);
    for (size_t i = 0; i + 4 <= s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 1) return Bytes(s.begin(), s.begin() + long(i));
    return s;
}

// The stream with repeat_first_field set in every picture coding extension,
// where pictureCodingExtension writes 0.
Bytes withRepeatFirstField(Bytes s) {
    for (size_t i = 0; i + 8 <= s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0xB5 && s[i + 4] >> 4 == 8) s[i + 7] |= 0x02;
    return s;
}

SequenceParams fullSequence() {
    SequenceParams sp;
    sp.intraMatrix = true;
    sp.nonIntraMatrix = true;
    sp.frame_rate_code = 4;
    sp.frame_rate_extension_d = 1;
    sp.horizontal_size = 0x1010;
    sp.vertical_size = 0x2020;
    sp.progressive_sequence = 0;
    return sp;
}

}  // namespace

TEST(Headers, BitRateIsDividedAndEveryOtherBitIsKept) {
    struct Case {
        uint32_t ratioPercent;
        uint32_t bitRateOut;
    };
    for (const Case c : {Case{100, 15000}, Case{150, 10000}, Case{200, 7500}, Case{50, 15000}}) {
        SCOPED_TRACE(c.ratioPercent);
        SequenceParams sp = fullSequence();
        const Bytes in = headerStream(sp);
        sp.bit_rate_value = c.bitRateOut;
        const Bytes expected = headerStream(sp);
        RequantEngine e;
        e.setRatio(c.ratioPercent);
        EXPECT_EQ(headersOf(feedChunks(e, in, in.size())), headersOf(expected));
    }
}

TEST(Headers, RecordTheFieldsTheSlicesNeed) {
    const Bytes in = headerStream(fullSequence());
    RequantEngine e;
    feedChunks(e, in, in.size());
    EXPECT_EQ(e.headers.horizontal_size, 0x1010);
    EXPECT_EQ(e.headers.vertical_size, 0x2020);
    EXPECT_EQ(e.headers.frame_rate_code, 4);
    EXPECT_EQ(e.frameRate, 30000.0 / 1001.0 / 2.0);
    EXPECT_DOUBLE_EQ(e.frameRate, 14.985014985014985);
    EXPECT_FALSE(e.headers.progressive_sequence);
    EXPECT_EQ(e.headers.chroma_format, 1);
    EXPECT_EQ(e.headers.picture_coding_type, 1);
    EXPECT_EQ(e.headers.f_code[0], 3);
    EXPECT_EQ(e.headers.f_code[1], 4);
    EXPECT_EQ(e.headers.f_code[2], 15);
    EXPECT_EQ(e.headers.picture_structure, 3);
    EXPECT_TRUE(e.headers.top_field_first);
    EXPECT_FALSE(e.headers.repeat_first_field);
    EXPECT_TRUE(e.headers.progressive_frame);
    EXPECT_TRUE(e.headers.frame_pred_frame_dct);
    EXPECT_TRUE(e.headers.q_scale_type);
    EXPECT_TRUE(e.headers.intra_vlc_format);
    EXPECT_EQ(e.pictureCount, 1);
    EXPECT_EQ(e.sequenceHeaderCount, 1);
    double fps = 0;
    EXPECT_EQ(e.getStats(&fps), 1);
    EXPECT_EQ(fps, e.frameRate);
    EXPECT_EQ(e.getStats(nullptr), 1);
}

// A picture is displayed for the field periods its flags give, and they make
// the size mode's seconds and the frame rate reported: that of the coded
// frames (a frame picture or two field pictures) over the time displayed.
TEST(Headers, PicturesLastAsTheirDisplayFlagsSay) {
    struct Case {
        uint32_t progressive_sequence;
        uint32_t picture_structure;
        uint32_t top_field_first;
        uint32_t progressive_frame;
        bool repeat_first_field;
        int32_t fieldPeriods;
    };
    const Case cases[] = {
        {0, 3, 1, 0, false, 2}, {0, 3, 1, 1, true, 3}, {0, 3, 0, 1, true, 3},
        {0, 3, 1, 0, true, 2},  // repeated only by a progressive frame
        {0, 1, 1, 0, false, 1}, {0, 2, 0, 0, false, 1},
        {1, 3, 0, 1, false, 2}, {1, 3, 0, 1, true, 4},  {1, 3, 1, 1, true, 6},
    };
    constexpr int kPictures = 4;
    const double frameRate = 30000.0 / 1001;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.progressive_sequence << " " << c.picture_structure << " "
                                          << c.top_field_first << " " << c.progressive_frame << " "
                                          << c.repeat_first_field);
        SequenceParams sp;
        sp.frame_rate_code = 4;
        sp.progressive_sequence = c.progressive_sequence;
        PictureParams pp;
        pp.picture_structure = c.picture_structure;
        pp.top_field_first = c.top_field_first;
        pp.progressive_frame = c.progressive_frame;
        pp.chroma_420_type = c.progressive_frame;
        pp.frame_pred_frame_dct = c.picture_structure == 3 ? 1 : 0;
        BitString b;
        sequenceHeader(b, sp);
        sequenceExtension(b, sp);
        for (uint32_t picture = 0; picture < kPictures; ++picture) {
            pp.temporal_reference = picture;
            pictureHeader(b, pp);
            pictureCodingExtension(b, pp);
            flatIntraSlice(b, 1, 4, 1);
        }
        sequenceEnd(b);
        const Bytes in = c.repeat_first_field ? withRepeatFirstField(b.bytes()) : b.bytes();
        RequantEngine e;
        e.setSizeTarget(SizeTarget{0.0, 1e6});
        feedChunks(e, in, 9);
        EXPECT_EQ(e.headers.repeat_first_field, c.repeat_first_field);
        EXPECT_EQ(e.displayedFieldPeriods(), c.fieldPeriods);
        EXPECT_DOUBLE_EQ(e.policies.size.control.seconds(), kPictures * c.fieldPeriods / (2 * frameRate));
        double fps = 0;
        EXPECT_EQ(e.getStats(&fps), kPictures);
        EXPECT_DOUBLE_EQ(fps, frameRate);
        EXPECT_DOUBLE_EQ(e.displayedFrameRate(), frameRate * (c.picture_structure == 3 ? 2 : 1) / c.fieldPeriods);
    }
}

TEST(Headers, FrameRateTable) {
    struct Case {
        uint32_t code, n, d;
        double rate;
    };
    for (const Case c : {Case{1, 0, 0, 24000.0 / 1001}, Case{3, 0, 0, 25.0}, Case{7, 0, 0, 60000.0 / 1001},
                         Case{3, 1, 0, 50.0}, Case{5, 3, 1, 60.0}, Case{0, 0, 0, 0.0}, Case{9, 0, 0, -1.0}}) {
        SequenceParams sp;
        sp.frame_rate_code = c.code;
        sp.frame_rate_extension_n = c.n;
        sp.frame_rate_extension_d = c.d;
        RequantEngine e;
        const Bytes in = headerStream(sp);
        feedChunks(e, in, in.size());
        EXPECT_DOUBLE_EQ(e.frameRate, c.rate) << c.code;
    }
}

TEST(Headers, PicturesAreCountedWhereverTheSamplesEnd) {
    BitString b;
    SequenceParams sp;
    sequenceHeader(b, sp);
    sequenceExtension(b, sp);
    PictureParams pp;
    for (int picture = 0; picture < 5; ++picture) {
        pictureHeader(b, pp);
        pictureCodingExtension(b, pp);
        flatIntraSlice(b, 1, 2, 1);
        flatIntraSlice(b, 2, 2, 1);
    }
    const Bytes in = b.bytes();
    for (size_t chunk : {size_t(1), size_t(3), size_t(7), size_t(64), in.size()}) {
        RequantEngine e;
        feedChunks(e, in, chunk);
        EXPECT_EQ(e.pictureCount, 5) << chunk;
    }
}

TEST(Headers, StreamWithoutSequenceExtensionKeepsFrameRateZero) {
    BitString b;
    sequenceHeader(b, SequenceParams{});
    flatIntraSlice(b, 1, 2, 1);
    flatIntraSlice(b, 2, 2, 1);
    RequantEngine e;
    feedChunks(e, b.bytes(), 1000);
    EXPECT_EQ(e.frameRate, 0.0);
    EXPECT_EQ(e.sequenceHeaderCount, 1);
}

TEST(Headers, HeaderCutShortByTheNextStartCodeLeavesUnchanged) {
    // A sequence header that announces an intra matrix but ends after 10 of its 64 bytes.
    BitString b;
    SequenceParams sp;
    sp.intraMatrix = true;
    sequenceHeader(b, sp);
    Bytes shortened = b.bytes();
    shortened.resize(shortened.size() - 54);
    BitString rest;
    sequenceHeader(rest, SequenceParams{});
    sequenceExtension(rest, SequenceParams{});
    PictureParams pp;
    pictureHeader(rest, pp);
    pictureCodingExtension(rest, pp);
    flatIntraSlice(rest, 1, 3, 1);
    flatIntraSlice(rest, 2, 3, 1);
    Bytes in = shortened;
    in.insert(in.end(), rest.bytes().begin(), rest.bytes().end());
    for (size_t chunk : {size_t(5), in.size()}) {
        RequantEngine e;
        e.setRatio(200);
        const Bytes out = feedChunks(e, in, chunk);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(shortened.size())), shortened) << chunk;
        EXPECT_EQ(e.pictureCount, 1) << chunk;
        EXPECT_EQ(e.sequenceHeaderCount, 2) << chunk;
    }
}

// A picture coding extension cut short in front of q_scale_type: the
// picture's slices keep the q_scale_type of the picture before.
TEST(Headers, CutPictureCodingExtensionKeepsTheQuantiserScaleType) {
    BitString b;
    sequenceHeader(b, SequenceParams{});
    sequenceExtension(b, SequenceParams{});
    PictureParams pp;
    pp.q_scale_type = 1;
    for (uint32_t row : {1u, 2u}) {
        pp.f_code[0] = row;
        pictureHeader(b, pp);
        pictureCodingExtension(b, pp);
        flatIntraSlice(b, row, 4, 1);
    }
    Bytes in = b.bytes();
    // The last extension keeps its f_code, intra_dc_precision and picture_structure.
    size_t at = in.size();
    for (size_t i = 0; i + 4 <= in.size(); ++i)
        if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1 && in[i + 3] == 0xB5) at = i;
    ASSERT_LT(at, in.size());
    size_t next = at + 4;
    while (!(in[next] == 0 && in[next + 1] == 0 && in[next + 2] == 1)) ++next;
    in.erase(in.begin() + long(at + 7), in.begin() + long(next));
    for (size_t chunk : {size_t(7), in.size()}) {
        RequantEngine e;
        e.setRatio(200);
        feedChunks(e, in, chunk);
        EXPECT_EQ(e.pictureCount, 2) << chunk;
        EXPECT_TRUE(e.headers.q_scale_type) << chunk;
        EXPECT_EQ(e.headers.f_code[0], 2) << chunk;
    }
}

// Slice workers and the walk compare the header state in front of a slice by
// ==: a change in any one field must tell two states apart.
TEST(Headers, StatesDifferInAnyOneField) {
    struct Case {
        const char* field;
        void (*change)(StreamHeaders&);
    };
    const Case cases[] = {
        {"horizontal_size", [](StreamHeaders& h) { h.horizontal_size = 720; }},
        {"vertical_size", [](StreamHeaders& h) { h.vertical_size = 576; }},
        {"frame_rate_code", [](StreamHeaders& h) { h.frame_rate_code = 3; }},
        {"frame_rate_extension_n", [](StreamHeaders& h) { h.frame_rate_extension_n = 1; }},
        {"frame_rate_extension_d", [](StreamHeaders& h) { h.frame_rate_extension_d = 1; }},
        {"progressive_sequence", [](StreamHeaders& h) { h.progressive_sequence = true; }},
        {"chroma_format", [](StreamHeaders& h) { h.chroma_format = 2; }},
        {"picture_coding_type", [](StreamHeaders& h) { h.picture_coding_type = 3; }},
        {"f_code[3]", [](StreamHeaders& h) { h.f_code[3] = 7; }},
        {"picture_structure", [](StreamHeaders& h) { h.picture_structure = 1; }},
        {"top_field_first", [](StreamHeaders& h) { h.top_field_first = true; }},
        {"frame_pred_frame_dct", [](StreamHeaders& h) { h.frame_pred_frame_dct = true; }},
        {"concealment_motion_vectors", [](StreamHeaders& h) { h.concealment_motion_vectors = true; }},
        {"q_scale_type", [](StreamHeaders& h) { h.q_scale_type = true; }},
        {"intra_vlc_format", [](StreamHeaders& h) { h.intra_vlc_format = true; }},
        {"alternate_scan", [](StreamHeaders& h) { h.alternate_scan = true; }},
        {"repeat_first_field", [](StreamHeaders& h) { h.repeat_first_field = true; }},
        {"progressive_frame", [](StreamHeaders& h) { h.progressive_frame = true; }},
        {"intraMatrix[63]", [](StreamHeaders& h) { h.intraMatrix[63] = 99; }},
        {"nonIntraMatrix[0]", [](StreamHeaders& h) { h.nonIntraMatrix[0] = 99; }},
        {"pictureCodingExtensionSeen", [](StreamHeaders& h) { h.pictureCodingExtensionSeen = true; }},
        {"scalableExtensionSeen", [](StreamHeaders& h) { h.scalableExtensionSeen = true; }},
    };
    const StreamHeaders base;
    for (const Case& c : cases) {
        StreamHeaders changed = base;
        c.change(changed);
        EXPECT_NE(changed, base) << c.field;
        StreamHeaders copy;
        copy = changed;
        EXPECT_EQ(copy, changed) << c.field;
    }
}
