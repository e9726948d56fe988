// Slices rewritten side by side must give exactly the bytes, and the counts,
// of an engine that rewrites them one by one: on valid and damaged streams,
// whole or cut into samples, with roomy and with small output buffers.
#include <gtest/gtest.h>

#include <string>

#include "feed.h"
#include "sequential_workers.h"
#include "thread_pool.h"
#include "stream_synth.h"

namespace {

struct Result {
    Bytes output;
    int32_t pictures;
    int32_t damagedSlices;
    int32_t passThroughKinds;
    uint64_t placed;
};

// How the feeding announces the samples to come: not at all; the next one
// as it will come, or wrongly (a copy elsewhere), which the engine must
// notice; or the next four, as they will come or the second or the fourth
// of them wrongly.
enum class Announce { none, next, wrongly, fourAhead, secondWrongly, fourthWrongly };

// Feeds samples of `chunk` bytes by the hosts' loop, with output buffers of
// outputShare / 8 of the sample for the sample and for what waits beyond it.
Result requantize(const Bytes& stream, uint32_t ratioPercent, size_t chunk, size_t outputShare, SliceWorkers* workers,
                  Announce announce = Announce::none) {
    std::vector<Bytes> samples;
    for (size_t pos = 0; pos < stream.size(); pos += chunk)
        samples.emplace_back(stream.begin() + long(pos), stream.begin() + long(std::min(stream.size(), pos + chunk)));
    RequantEngine e;
    mpeg2requant::Settings settings;
    settings.ratioPercent = ratioPercent;
    settings.workers = workers;
    mpeg2requant::startStream(e, settings);
    // Announced bytes stay readable for as long as the engine may read them.
    std::vector<Bytes> copies(samples);
    Bytes output;
    CollectedOutput buffers(output);
    for (size_t i = 0; i < samples.size(); ++i) {
        const Bytes& sample = samples[i];
        const int depth = announce == Announce::none ? 0 : announce <= Announce::wrongly ? 1 : 4;
        const int wrong = announce == Announce::wrongly         ? 1
                          : announce == Announce::secondWrongly ? 2
                          : announce == Announce::fourthWrongly ? 4
                                                                : 0;
        const uint8_t* aheadData[4];
        uint32_t aheadSize[4];
        int told = 0;
        for (; told < depth && i + size_t(told) + 1 < samples.size(); ++told) {
            const size_t later = i + size_t(told) + 1;
            const Bytes& bytes = told + 1 == wrong ? copies[later] : samples[later];
            aheadData[told] = bytes.data();
            aheadSize[told] = uint32_t(bytes.size());
        }
        buffers.lend(uint32_t(std::max<size_t>(1, sample.size() * outputShare / 8)));
        EXPECT_EQ(
            mpeg2requant::feedSample(e, sample.data(), uint32_t(sample.size()), aheadData, aheadSize, told, buffers),
            mpeg2requant::Result::done);
    }
    EXPECT_EQ(mpeg2requant::finishStream(e, buffers), mpeg2requant::Result::done);
    return {output, e.pictureCount, e.damagedSliceCount, e.passThroughKinds, e.sliceJobsPlaced};
}

// Every 997th byte of the slice data flipped, past the first headers.
Bytes damaged(Bytes s) {
    for (size_t i = 200; i < s.size(); i += 997) s[i] ^= 0x5A;
    return s;
}

struct Case {
    const char* name;
    SynthOptions options;
    bool damage;
};

std::vector<Case> cases() {
    std::vector<Case> c;
    SynthOptions cif;
    cif.width = 352;
    cif.height = 288;
    cif.frameTypes = "IPBBPBBIBB";
    c.push_back({"progressive", cif, false});
    c.push_back({"progressiveDamaged", cif, true});
    SynthOptions fields = cif;
    fields.interlaced = true;
    fields.fieldPictures = true;
    fields.stuffing = true;
    c.push_back({"fieldPictures", fields, false});
    c.push_back({"fieldPicturesDamaged", fields, true});
    SynthOptions dual = cif;
    dual.interlaced = true;
    dual.dualPrime = true;
    dual.frameTypes = "IPPPP";
    dual.chroma_format = 2;
    dual.concealmentVectors = true;
    c.push_back({"dualPrime422", dual, false});
    SynthOptions extras = cif;
    extras.chroma_format = 3;
    extras.sliceExtras = true;
    extras.seed = 7;
    c.push_back({"chroma444SliceExtras", extras, false});
    return c;
}

}  // namespace

TEST(ParallelSlices, SameBytesAndCountsAsOneByOne) {
    for (const Case& c : cases()) {
        Bytes stream = synthesizeStream(c.options);
        if (c.damage) stream = damaged(stream);
        struct Feeding {
            size_t chunk;
            size_t outputShare;
        };
        // Whole, in samples of many slices, in samples of few, and whole with
        // an output buffer so small that the excess stops the rewriting.
        for (const Feeding f : {Feeding{stream.size(), 8}, Feeding{65536, 8}, Feeding{3000, 8}, Feeding{stream.size(), 1}}) {
            for (uint32_t ratio : {100u, 150u, 300u}) {
                SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(f.chunk) + " output share " +
                             std::to_string(f.outputShare) + " ratio " + std::to_string(ratio));
                const Result alone = requantize(stream, ratio, f.chunk, f.outputShare, nullptr);
                EXPECT_EQ(alone.placed, 0u);
                SequentialWorkers sequential(3);
                ThreadPool threads(4);
                for (SliceWorkers* workers : {static_cast<SliceWorkers*>(&sequential), static_cast<SliceWorkers*>(&threads)})
                for (const Announce announce : {Announce::none, Announce::next, Announce::fourAhead}) {
                    const Result aside = requantize(stream, ratio, f.chunk, f.outputShare, workers, announce);
                    EXPECT_TRUE(aside.output == alone.output)
                        << (workers == &sequential ? "sequential" : "threads") << " announced " << int(announce);
                    EXPECT_EQ(aside.pictures, alone.pictures);
                    EXPECT_EQ(aside.damagedSlices, alone.damagedSlices);
                    EXPECT_EQ(aside.passThroughKinds, alone.passThroughKinds);
                    // Samples of many slices are rewritten side by side.
                    if (f.chunk >= 65536 && f.outputShare == 8) {
                        EXPECT_GT(aside.placed, 10u);
                    }
                }
                if (c.damage) {
                    EXPECT_GT(alone.damagedSlices, 0);
                }
            }
        }
    }
}

TEST(ParallelSlices, OneWorkerMeansOneByOne) {
    SynthOptions o;
    o.width = 176;
    o.height = 144;
    const Bytes stream = synthesizeStream(o);
    SequentialWorkers one(1);
    const Result r = requantize(stream, 200, stream.size(), 8, &one);
    EXPECT_EQ(one.starts, 0);
    EXPECT_EQ(r.placed, 0u);
    EXPECT_TRUE(r.output == requantize(stream, 200, stream.size(), 8, nullptr).output);
}

// A long stream of small pictures: `groups` groups of pictures, every
// twelfth an I picture and the others `group`.
Bytes smallPictures(int width, int height, int groups, const char* group) {
    SynthOptions o;
    o.width = width;
    o.height = height;
    o.frameTypes.clear();
    for (int i = 0; i < groups; ++i) o.frameTypes += i % 12 == 0 ? "I" : group;
    return synthesizeStream(o);
}

// More slices in one sample than the engine keeps jobs for, and a next
// sample announced wrongly: the walk rewrites what was not done aside.
TEST(ParallelSlices, BeyondItsJobsAndAfterAWrongAnnouncementTheWalkGoesOn) {
    const Bytes many = smallPictures(16, 16, 2500, "PBBB");
    ThreadPool threads(3);
    const Result alone = requantize(many, 200, many.size(), 8, nullptr);
    const Result aside = requantize(many, 200, many.size(), 8, &threads);
    EXPECT_TRUE(aside.output == alone.output);
    EXPECT_GT(aside.placed, 1000u);
    EXPECT_LT(aside.placed, uint64_t(alone.pictures));

    SynthOptions cif;
    cif.width = 352;
    cif.height = 288;
    cif.frameTypes = "IPBBPBBIBB";
    const Bytes stream = synthesizeStream(cif);
    const Result plain = requantize(stream, 150, 20000, 8, nullptr);
    const Result wrong = requantize(stream, 150, 20000, 8, &threads, Announce::wrongly);
    EXPECT_TRUE(wrong.output == plain.output);
    for (const Announce later : {Announce::secondWrongly, Announce::fourthWrongly})
        EXPECT_TRUE(requantize(stream, 150, 20000, 8, &threads, later).output == plain.output);
}

// Slices found samples ahead are rewritten under the rate measure of their
// sample once the walk knows it, where the one they were rewritten under
// does not stand for it: over a stream long enough for the measure to move,
// the bytes stay those of one by one, and every slice is still placed.
TEST(ParallelSlices, SlicesFoundAheadTakeTheRateOfTheirSample) {
    const Bytes stream = smallPictures(128, 96, 600, "PBB");
    ASSERT_GT(stream.size(), size_t(2 * RequantEngine::kRateMeasureStart));
    ThreadPool threads(4);
    for (const uint32_t ratio : {150u, 300u}) {
        SCOPED_TRACE("ratio " + std::to_string(ratio));
        const Result alone = requantize(stream, ratio, 16384, 8, nullptr);
        const Result next = requantize(stream, ratio, 16384, 8, &threads, Announce::next);
        const Result aside = requantize(stream, ratio, 16384, 8, &threads, Announce::fourAhead);
        EXPECT_TRUE(aside.output == alone.output);
        // A slice left with another measure would be rewritten again by the
        // walk; every one found ahead is placed as when found one ahead.
        EXPECT_EQ(aside.placed, next.placed);
        EXPECT_GT(aside.placed, uint64_t(alone.pictures));
    }
}

// A unit larger than the carry buffer in the middle of the stream: the scout
// and the walk both pass it through in whole words and stay in step.
TEST(ParallelSlices, UnitLargerThanTheCarryBetweenPictures) {
    SynthOptions cif;
    cif.width = 352;
    cif.height = 288;
    cif.frameTypes = "IPBBPBBIBB";
    Bytes stream = synthesizeStream(cif);
    // User data in front of the fifth picture start code.
    size_t at = 0;
    for (int pictures = 0; at + 4 <= stream.size(); ++at)
        if (stream[at] == 0 && stream[at + 1] == 0 && stream[at + 2] == 1 && stream[at + 3] == 0 && ++pictures == 5) break;
    ASSERT_LT(at + 4, stream.size());
    Bytes userData = {0, 0, 1, 0xB2};
    for (size_t i = 0; i < 300000; ++i) userData.push_back(uint8_t(0x41 + i % 26));
    stream.insert(stream.begin() + long(at), userData.begin(), userData.end());
    ThreadPool threads(4);
    for (const size_t chunk : {size_t(4096), size_t(65536), stream.size()}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        const Result alone = requantize(stream, 200, chunk, 8, nullptr);
        const Result aside = requantize(stream, 200, chunk, 8, &threads, Announce::next);
        EXPECT_TRUE(aside.output == alone.output);
        EXPECT_EQ(aside.pictures, alone.pictures);
        EXPECT_GT(aside.placed, 0u);
    }
}
