// Samples that each end where a picture ends, as a container's video packets
// do: every sample's output must be exactly its own pictures, the last slice
// requantized too, and the outputs joined must be the stream's output in one
// sample (but for zero stuffing) in the ratio mode, whatever the output
// buffers or the threads.
#include <gtest/gtest.h>

#include <memory>

#include "feed.h"
#include "stream_synth.h"
#include "thread_pool.h"

namespace {

bool startCodeAt(const Bytes& s, size_t i) {
    return i + 4 <= s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1;
}

bool isSlice(uint8_t code) {
    return code >= 0x01 && code <= 0xAF;
}

// Where the pictures begin, as a demuxer cuts them: at the first start code
// behind a picture's slices (a sequence header, a group, the next picture);
// the sequence end code stays with the last picture.
std::vector<size_t> pictureBoundaries(const Bytes& s) {
    std::vector<size_t> cuts;
    bool inSlices = false;
    for (size_t i = 0; i + 4 <= s.size(); ++i) {
        if (!startCodeAt(s, i)) continue;
        const bool slice = isSlice(s[i + 3]);
        if (inSlices && !slice && s[i + 3] != 0xB7) cuts.push_back(i);
        inSlices = slice;
    }
    return cuts;
}

// Every start code's value, in order: the headers, pictures and slices a piece holds.
Bytes startCodes(const Bytes& s) {
    Bytes codes;
    for (size_t i = 0; i + 4 <= s.size(); ++i)
        if (startCodeAt(s, i)) codes.push_back(s[i + 3]);
    return codes;
}

std::vector<Bytes> cutAt(const Bytes& s, std::vector<size_t> cuts) {
    std::vector<Bytes> pieces;
    size_t begin = 0;
    cuts.push_back(s.size());
    for (size_t end : cuts) {
        pieces.emplace_back(s.begin() + long(begin), s.begin() + long(end));
        begin = end;
    }
    return pieces;
}

struct Feeding {
    const char* name;
    uint32_t ratioPercent;
    double sizeFraction;  // 0: the ratio mode
    int threads;          // 1: no slice workers
    size_t outputEighths; // each output buffer holds this many eighths of its sample
};

// Each sample's output, fed by the hosts' loop, which drains the spill into it.
std::vector<Bytes> requantize(const Feeding& feeding, const std::vector<Bytes>& samples) {
    std::unique_ptr<ThreadPool> pool;
    if (feeding.threads > 1) pool = std::make_unique<ThreadPool>(feeding.threads);
    RequantEngine e;
    mpeg2requant::Settings settings;
    settings.ratioPercent = feeding.ratioPercent;
    settings.size.fraction = feeding.sizeFraction;
    settings.samplesEndAtPictures = true;
    settings.workers = pool.get();
    mpeg2requant::startStream(e, settings);
    Bytes joined;
    CollectedOutput buffers(joined);
    std::vector<Bytes> outputs;
    for (size_t i = 0; i < samples.size(); ++i) {
        const Bytes& sample = samples[i];
        const uint8_t* next = i + 1 < samples.size() ? samples[i + 1].data() : nullptr;
        const uint32_t nextSize = i + 1 < samples.size() ? uint32_t(samples[i + 1].size()) : 0;
        const size_t before = joined.size();
        buffers.lend(uint32_t(std::max<size_t>(1, sample.size() * feeding.outputEighths / 8)));
        EXPECT_EQ(mpeg2requant::feedSample(e, sample.data(), uint32_t(sample.size()), &next, &nextSize, next ? 1 : 0,
                                           buffers),
                  mpeg2requant::Result::done);
        EXPECT_EQ(e.carryLength, 0u) << "sample " << i;
        outputs.emplace_back(joined.begin() + long(before), joined.end());
    }
    const size_t before = joined.size();
    EXPECT_EQ(mpeg2requant::finishStream(e, buffers), mpeg2requant::Result::done);
    EXPECT_EQ(joined.size(), before) << "nothing is left for the end";
    return outputs;
}

}  // namespace

TEST(WholeSamples, EachSampleGivesExactlyItsPictures) {
    SynthOptions cif;
    cif.width = 352;
    cif.height = 288;
    cif.frameTypes = "IPBBPBBIBB";
    SynthOptions fields = cif;
    fields.interlaced = true;
    fields.fieldPictures = true;
    fields.stuffing = true;
    const Feeding setups[] = {
        {"ratio1", 100, 0.0, 1, 8},        {"ratio2", 200, 0.0, 1, 8},
        {"ratio2SmallBuffers", 200, 0.0, 1, 3}, {"ratio2Threads", 200, 0.0, 4, 8},
        {"size60", 100, 0.6, 1, 8},         {"size60ThreadsSmallBuffers", 100, 0.6, 4, 2},
    };
    for (const SynthOptions& options : {cif, fields}) {
        SynthCounts counts;
        const Bytes stream = synthesizeStream(options, &counts);
        const std::vector<size_t> cuts = pictureBoundaries(stream);
        ASSERT_GE(cuts.size(), size_t(counts.frames - 1));
        const std::vector<Bytes> samples = cutAt(stream, cuts);
        for (const Feeding& feeding : setups) {
            SCOPED_TRACE(feeding.name);
            const Bytes reference = [&] {
                Bytes joined;
                for (const Bytes& o : requantize(feeding, {stream})) joined.insert(joined.end(), o.begin(), o.end());
                return joined;
            }();
            const std::vector<Bytes> outputs = requantize(feeding, samples);
            ASSERT_EQ(outputs.size(), samples.size());
            for (size_t i = 0; i < outputs.size(); ++i)
                EXPECT_EQ(startCodes(outputs[i]), startCodes(samples[i])) << "sample " << i;
            // The ratio mode's bytes follow the input alone here; each packet's
            // output starts on a word of its own, so only the zero stuffing in
            // front of start codes may differ. (The size mode counts that
            // stuffing among the bytes its pictures came to, so its levels may
            // differ a little.)
            if (feeding.sizeFraction == 0.0) {
                const std::vector<Bytes> pictures = cutAt(reference, pictureBoundaries(reference));
                ASSERT_EQ(outputs.size(), pictures.size());
                for (size_t i = 0; i < outputs.size(); ++i)
                    EXPECT_EQ(withoutStuffing(outputs[i]), withoutStuffing(pictures[i])) << "sample " << i;
            }
            if (feeding.ratioPercent > 100 || feeding.sizeFraction > 0.0) {
                // The last picture is requantized as well: its slices are not carried to an end that never comes.
                EXPECT_LT(outputs.back().size(), samples.back().size());
                EXPECT_LT(reference.size(), stream.size());
            }
        }
    }
}
