#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "feed.h"
#include "mpeg2_headers.h"

namespace {

// Two pictures of two slices each, with user data and extensions between
// them, and trailing zero stuffing in front of some start codes.
Bytes smallStream() {
    BitString b;
    SequenceParams sp;
    sequenceHeader(b, sp);
    sequenceExtension(b, sp);
    groupOfPictures(b);
    userData(b, {'a', 'b', 'c', 0, 0, 9, 'd', 'e', 'f', 'g', 'h'});
    PictureParams pp;
    for (uint32_t picture = 0; picture < 2; ++picture) {
        pp.temporal_reference = picture;
        pictureHeader(b, pp);
        pictureCodingExtension(b, pp);
        otherExtension(b, 7, {0x10, 0x20, 0x30, 0x40});
        flatIntraSlice(b, 1, 3, 1);
        b.alignZero().put(0, 32);  // stuffing
        flatIntraSlice(b, 2, 3, 1);
    }
    startCode(b, 0xB7);
    return b.bytes();
}

// Whether p points into the bytes, or just behind them.
bool pointsInto(const void* p, const Bytes& bytes) {
    const std::less_equal<const void*> notAfter;
    return p != nullptr && notAfter(bytes.data(), p) && notAfter(p, bytes.data() + bytes.size());
}

size_t sliceOffset(const Bytes& s, uint8_t row, int occurrence = 0) {
    for (size_t i = 0; i + 4 <= s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == row && occurrence-- == 0) return i;
    ADD_FAILURE() << "no slice " << int(row);
    return 0;
}

}  // namespace

TEST(SampleFeeding, OutputDoesNotDependOnWhereSamplesAreCut) {
    const Bytes in = smallStream();
    RequantEngine whole;
    const Bytes reference = withoutStuffing(feedChunks(whole, in, in.size()));
    EXPECT_EQ(reference, withoutStuffing(in));
    for (size_t cut = 1; cut < in.size(); ++cut) {
        RequantEngine e;
        ASSERT_EQ(withoutStuffing(feedCut(e, in, {cut})), reference) << "cut at " << cut;
        EXPECT_EQ(e.pictureCount, 2);
    }
    for (size_t first = 1; first < in.size(); first += 3) {
        for (size_t second = first + 1; second < std::min(in.size(), first + 12); ++second) {
            RequantEngine e;
            ASSERT_EQ(withoutStuffing(feedCut(e, in, {first, second})), reference) << first << "," << second;
        }
    }
    for (size_t chunk = 1; chunk <= 9; ++chunk) {
        RequantEngine e;
        EXPECT_EQ(withoutStuffing(feedChunks(e, in, chunk)), reference) << "chunk " << chunk;
    }
}

TEST(SampleFeeding, IncompleteSliceWaitsInTheCarry) {
    const Bytes in = smallStream();
    const size_t slice = sliceOffset(in, 2);
    const size_t cut = slice + 5;
    RequantEngine e;
    Bytes out(cut);
    ASSERT_EQ(e.beginSample(in.data(), uint32_t(cut), out.data(), uint32_t(out.size())), 1);
    const int32_t n = e.finishSample();
    ASSERT_EQ(e.carryLength, 5u);
    EXPECT_TRUE(std::equal(in.begin() + long(slice), in.begin() + long(cut), e.carryBuffer));
    // Everything in front of the carried slice is out, on a word boundary.
    EXPECT_EQ(n % 4, 0);
    EXPECT_EQ(withoutStuffing(Bytes(out.begin(), out.begin() + n)), withoutStuffing(Bytes(in.begin(), in.begin() + long(slice))));
}

TEST(SampleFeeding, SplitSliceStartCodeEndsTheCarriedSlice) {
    const Bytes in = smallStream();
    const size_t second = sliceOffset(in, 1, 1);  // slice 1 of the second picture
    const size_t first = sliceOffset(in, 2);      // the slice carried over
    for (size_t inNew = 1; inNew <= 3; ++inNew) {
        SCOPED_TRACE(inNew);
        // Stuffing lies between the two; cut the second slice's own start code.
        BitString b;
        const size_t cut = second + 4 - inNew;
        RequantEngine e;
        Bytes out(in.size());
        ASSERT_EQ(e.beginSample(in.data(), uint32_t(cut), out.data(), uint32_t(cut)), 1);
        e.finishSample();
        ASSERT_EQ(e.carryLength, cut - first);
        ASSERT_EQ(e.beginSample(in.data() + cut, uint32_t(in.size() - cut), out.data(), uint32_t(out.size())), 1);
        // The carried slice was rewritten at once, and the split start code sits whole in the window.
        EXPECT_EQ(e.carryLength, 0u);
        EXPECT_EQ(e.reader.window(), 0x00000101u);
        EXPECT_EQ(e.reader.ptr(), in.data() + cut + inNew);
        EXPECT_GT(e.writer.position, 0);
    }
}

// Once finishSample has returned, the sample's buffers are the host's again:
// nothing the engine keeps points into them, whatever the mode and wherever
// the samples end, and the drains at the end of the stream form no pointer
// into the last one either.
TEST(SampleFeeding, NothingPointsIntoASampleOnceItIsFinished) {
    const Bytes in = smallStream();
    struct Mode {
        const char* name;
        double sizeFraction;
        bool samplesEndAtPictures;
        std::vector<size_t> chunks;
    };
    const Mode modes[] = {
        {"ratio", 0.0, false, {1, 7, 64, in.size()}},
        {"size", 0.5, false, {1, 7, 64, in.size()}},
        {"whole pictures", 0.0, true, {in.size()}},
    };
    for (const Mode& m : modes) {
        for (const size_t chunk : m.chunks) {
            SCOPED_TRACE(std::string(m.name) + ", samples of " + std::to_string(chunk) + " bytes");
            RequantEngine e;
            e.setRatio(200);
            if (m.sizeFraction > 0.0) e.setSizeTarget(SizeTarget{m.sizeFraction, 0.0});
            e.setSamplesEndAtPictures(m.samplesEndAtPictures);
            Bytes sample, out;
            const auto nothingPointsIntoTheSample = [&]() -> ::testing::AssertionResult {
                const std::pair<const char*, const void*> kept[] = {
                    {"writer.data", e.writer.data},     {"writer.end", e.writer.end},
                    {"reader.ptr()", e.reader.ptr()},   {"reader.end()", e.reader.end()},
                    {"readBufferEnd", e.readBufferEnd}, {"sliceData", e.sliceData},
                    {"inputData", e.inputData}};
                for (const auto& [name, p] : kept)
                    if (pointsInto(p, sample) || pointsInto(p, out))
                        return ::testing::AssertionFailure() << name << " points into the sample's buffers";
                return ::testing::AssertionSuccess();
            };
            for (size_t at = 0; at < in.size(); at += chunk) {
                sample.assign(in.begin() + long(at), in.begin() + long(std::min(in.size(), at + chunk)));
                out.assign(sample.size(), 0);
                ASSERT_EQ(e.beginSample(sample.data(), uint32_t(sample.size()), out.data(), uint32_t(out.size())), 1);
                e.finishSample();
                ASSERT_TRUE(nothingPointsIntoTheSample()) << "after finishSample at " << at;
                Bytes further(sample.size());
                while (e.drainSpill(further.data(), uint32_t(further.size())) > 0)
                    ASSERT_TRUE(nothingPointsIntoTheSample()) << "after drainSpill at " << at;
            }
            Bytes tail(16);
            while (e.drainAtEnd(tail.data(), uint32_t(tail.size())) > 0)
                ASSERT_TRUE(nothingPointsIntoTheSample()) << "after drainAtEnd";
            EXPECT_TRUE(nothingPointsIntoTheSample()) << "after drainAtEnd";
        }
    }
}

TEST(SampleFeeding, SliceStartCodeAtTheFirstByteOfASample) {
    const Bytes in = smallStream();
    const size_t cut = sliceOffset(in, 2);
    const size_t next = sliceOffset(in, 1, 1);
    RequantEngine e;
    Bytes out(in.size());
    e.beginSample(in.data(), uint32_t(next - 1), out.data(), uint32_t(out.size()));
    e.finishSample();
    ASSERT_EQ(e.carryLength, next - 1 - cut);
    // The rest of the carried unit is one byte; the following sample then starts with a slice.
    e.beginSample(in.data() + next - 1, 1, out.data(), uint32_t(out.size()));
    e.finishSample();
    EXPECT_EQ(e.carryLength, next - cut);
    e.beginSample(in.data() + next, uint32_t(in.size() - next), out.data(), uint32_t(out.size()));
    EXPECT_EQ(e.carryLength, 0u);
    EXPECT_EQ(e.reader.ptr(), in.data() + next);
}

TEST(SampleFeeding, SampleWithoutSliceStartCodeJoinsTheCarry) {
    const Bytes in = smallStream();
    const size_t slice = sliceOffset(in, 2);
    RequantEngine e;
    Bytes out(in.size());
    e.beginSample(in.data(), uint32_t(slice + 6), out.data(), uint32_t(out.size()));
    e.finishSample();
    const uint32_t carried = e.carryLength;
    EXPECT_EQ(carried, 6u);
    e.beginSample(in.data() + slice + 6, 3, out.data(), 3);
    EXPECT_EQ(e.finishSample(), 0);
    EXPECT_EQ(e.carryLength, carried + 3);
}

TEST(SampleFeeding, OutputThatDoesNotFitLeadsTheNextSample) {
    const Bytes in = smallStream();
    RequantEngine reference;
    const Bytes expected = feedChunks(reference, in, in.size());
    // An output buffer of 6 bytes takes one word; the rest waits in the spill buffer.
    RequantEngine e;
    Bytes out(6);
    ASSERT_EQ(e.beginSample(in.data(), uint32_t(in.size()), out.data(), 6), 1);
    ASSERT_EQ(e.finishSample(), 4);
    Bytes collected(out.begin(), out.begin() + 4);
    const uint32_t pending = e.writer.spillLength;
    EXPECT_GT(pending, 0u);
    // An empty sample still delivers pending bytes, as far as its buffer goes.
    uint8_t none = 0;
    Bytes big(pending - 1);
    ASSERT_EQ(e.beginSample(&none, 0, big.data(), uint32_t(big.size())), 1);
    ASSERT_EQ(e.finishSample(), int32_t(pending - 1));
    collected.insert(collected.end(), big.begin(), big.end());
    EXPECT_EQ(e.writer.spillLength, 1u);
    // At the end the spill goes first, then the carried bytes, as far as the buffer goes.
    Bytes tail(2);
    ASSERT_EQ(e.drainAtEnd(tail.data(), 2), 2u);
    collected.insert(collected.end(), tail.begin(), tail.end());
    EXPECT_EQ(e.writer.spillLength, 0u);
    for (uint32_t n; (n = e.drainAtEnd(tail.data(), 2)) > 0;) collected.insert(collected.end(), tail.begin(), tail.begin() + n);
    EXPECT_EQ(collected, expected);
    EXPECT_EQ(e.drainAtEnd(nullptr, 10), 0u);
}

TEST(SampleFeeding, ExcessOutputIsTakenInFurtherBuffers) {
    const Bytes in = smallStream();
    RequantEngine reference;
    const Bytes expected = feedChunks(reference, in, in.size());
    RequantEngine e;
    Bytes collected;
    // Samples of 3 bytes: most of them complete nothing, some release a whole slice.
    for (size_t pos = 0; pos < in.size(); pos += 3) {
        const uint32_t n = uint32_t(std::min<size_t>(3, in.size() - pos));
        uint8_t out[3];
        ASSERT_EQ(e.beginSample(in.data() + pos, n, out, n), 1);
        // The totals hold every byte delivered before this sample, the further buffers' too.
        ASSERT_EQ(e.totalOut, collected.size());
        const int32_t written = e.finishSample();
        collected.insert(collected.end(), out, out + written);
        for (uint32_t extra; (extra = e.drainSpill(out, n)) > 0;) collected.insert(collected.end(), out, out + extra);
        ASSERT_EQ(e.writer.spillLength, 0u);
    }
    uint8_t tail[3];
    for (uint32_t n; (n = e.drainAtEnd(tail, 3)) > 0;) collected.insert(collected.end(), tail, tail + n);
    EXPECT_EQ(withoutStuffing(collected), withoutStuffing(expected));
}

TEST(SampleFeeding, UnitsLargerThanTheCarryPassUnchangedAndInOrder) {
    // 300 kB of user data with no start code in it, between two pictures.
    BitString b;
    SequenceParams sp;
    sequenceHeader(b, sp);
    sequenceExtension(b, sp);
    PictureParams pp;
    Bytes big(300000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(0x40 + i % 61);
    for (int picture = 0; picture < 2; ++picture) {
        pictureHeader(b, pp);
        pictureCodingExtension(b, pp);
        flatIntraSlice(b, 1, 3, 1);
        flatIntraSlice(b, 2, 3, 1);
        if (picture == 0) userData(b, big);
    }
    const Bytes in = b.bytes();
    for (size_t chunk : {size_t(4096), size_t(65536), in.size()}) {
        RequantEngine e;
        EXPECT_EQ(withoutStuffing(feedChunks(e, in, chunk)), withoutStuffing(in)) << chunk;
        EXPECT_EQ(e.pictureCount, 2) << chunk;
        EXPECT_LE(e.carryLength, RequantEngine::kBufferSize);
    }
}

TEST(SampleFeeding, SlicesLeaveUnchangedWhileFarTooMuchOutputIsPending) {
    const Bytes in = smallStream();
    const size_t firstSlice = sliceOffset(in, 1);
    RequantEngine e;
    e.setRatio(300);
    // As if the caller had not taken the excess of earlier samples.
    e.writer.spillLength = RequantEngine::kBufferSize + 8;
    uint8_t out[4];
    ASSERT_EQ(e.beginSample(in.data(), uint32_t(in.size()), out, 4), 1);
    e.finishSample();
    const Bytes spilled(e.spillBuffer + RequantEngine::kBufferSize + 4, e.spillBuffer + e.writer.spillLength);
    // The I-picture slices would otherwise take a coarser quantiser code.
    size_t end = sliceOffset(in, 2);
    while (in[end - 1] == 0) --end;
    const Bytes slice(in.begin() + long(firstSlice), in.begin() + long(end));
    EXPECT_NE(std::search(spilled.begin(), spilled.end(), slice.begin(), slice.end()), spilled.end());
    EXPECT_EQ(e.writer.lost, 0u);
}

TEST(SampleFeeding, RatiosBelowOneMeanNoRecompression) {
    const Bytes in = smallStream();
    RequantEngine atOne;
    const Bytes expected = feedChunks(atOne, in, 7);
    for (uint32_t ratio : {0u, 1u, 50u, 99u}) {
        RequantEngine e;
        e.setRatio(ratio);
        EXPECT_EQ(feedChunks(e, in, 7), expected) << ratio;
    }
}

TEST(SampleFeeding, RateMeasureStartsAfter409600OutputBytes) {
    for (uint64_t previous : {uint64_t(409600), uint64_t(409601)}) {
        RequantEngine e;
        e.setRatio(200);
        e.totalIn = 1000000;
        e.totalOut = previous;
        uint8_t in[4] = {0, 0, 0, 0};
        uint8_t out[4];
        ASSERT_EQ(e.beginSample(in, 4, out, 4), 1);
        EXPECT_EQ(e.rateMeasure, previous == 409600 ? 100 : int32_t(200 * previous / 1000000)) << previous;
        EXPECT_EQ(e.totalIn, 1000004u);
    }
}

TEST(SampleFeeding, RefusalsAndSettings) {
    RequantEngine e;
    uint8_t byte = 0;
    EXPECT_EQ(e.beginSample(nullptr, 1, &byte, 1), -1);
    EXPECT_EQ(e.beginSample(&byte, 1, nullptr, 1), -1);
    EXPECT_EQ(e.totalIn, 0u);
    e.setRatio(0);
    EXPECT_EQ(e.ratioPercent.load(), 1u);
    EXPECT_EQ(e.effectiveRatio(), 100u);
    e.setRatio(250);
    EXPECT_EQ(e.effectiveRatio(), 250u);
    e.releaseBuffers();
    EXPECT_EQ(e.beginSample(&byte, 1, &byte, 1), -1);
    e.reset();
    EXPECT_EQ(e.ratioPercent.load(), 100u);
    EXPECT_EQ(e.beginSample(&byte, 1, &byte, 1), 1);
}
