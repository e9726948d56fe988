// The relay between a container's video PES payloads and the engine: every
// output byte goes to exactly one payload, in order, and a payload whose PES
// has a PTS holds, in the output, the beginning of the picture its PTS
// belongs to (the first whose headers or picture start code begin in its
// payload): its first header and its picture start code, and no picture
// begins in front of them, whatever the payloads' sizes.
#include <gtest/gtest.h>

#include <random>

#include "feed.h"
#include "stream_synth.h"
#include "thread_pool.h"
#include "video_relay.h"

namespace {

struct Picture {
    size_t group;    // its first header: the first start code behind the slices in front of it
    size_t picture;  // its picture start code
};

std::vector<Picture> pictures(const Bytes& s) {
    std::vector<Picture> found;
    bool inSlices = false;
    size_t group = SIZE_MAX;
    for (size_t i = 0; i + 4 <= s.size(); ++i) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
        const uint8_t code = s[i + 3];
        if (code == 0) {
            found.push_back({std::min(group, i), i});
            group = SIZE_MAX;
            inSlices = false;
        } else if (code <= 0xAF) {
            inSlices = true;
        } else if (code != 0xB7 && (inSlices || (found.empty() && group == SIZE_MAX))) {
            group = i;
            inSlices = false;
        }
    }
    return found;
}

// The first picture that begins in [begin, end), by its first header or its start code.
size_t firstPictureIn(const std::vector<Picture>& p, size_t begin, size_t end) {
    for (size_t k = 0; k < p.size(); ++k)
        if ((p[k].group >= begin && p[k].group < end) || (p[k].picture >= begin && p[k].picture < end)) return k;
    return SIZE_MAX;
}

struct Payload {
    size_t begin = 0;
    size_t end = 0;
    bool timestamped = false;
};

// Payloads of pseudo-random sizes up to maxSize; one where a picture begins
// carries a PTS, as muxers write them, but for one in five, and but where
// an earlier payload's PTS is that picture's.
std::vector<Payload> cutIntoPayloads(const Bytes& s, size_t maxSize, uint32_t seed) {
    std::mt19937 random(seed);
    const std::vector<Picture> in = pictures(s);
    std::vector<Payload> payloads;
    size_t claimed = SIZE_MAX;  // the picture of the last payload with a PTS
    for (size_t begin = 0; begin < s.size();) {
        // Now and then an empty payload, as a PES header without data gives.
        const size_t size = random() % 16 == 0 ? 0 : 1 + random() % maxSize;
        Payload p{begin, std::min(s.size(), begin + size), false};
        const size_t k = firstPictureIn(in, p.begin, p.end);
        p.timestamped = k != SIZE_MAX && k != claimed && random() % 5 != 0;
        if (p.timestamped) claimed = k;
        payloads.push_back(p);
        begin = p.end;
    }
    return payloads;
}

struct Relayed {
    std::vector<Bytes> outputs;  // one per payload
    Bytes joined;
    mpeg2requant::Stats stats;  // the relay's at the end
    double targetBytes = 0.0;
};

// Pushes every payload, taking each output as soon as it is settled.
Relayed relay(const Bytes& s, const std::vector<Payload>& payloads, const RelaySettings& settings) {
    VideoRelay r(settings);
    Relayed result;
    const auto takeSettled = [&] {
        while (result.outputs.size() < r.settled()) result.outputs.push_back(r.take(result.outputs.size()));
    };
    for (const Payload& p : payloads) {
        r.push(s.data() + p.begin, p.end - p.begin, p.timestamped);
        takeSettled();
    }
    r.finish();
    takeSettled();
    EXPECT_TRUE(r.ok());
    for (const Bytes& o : result.outputs) result.joined.insert(result.joined.end(), o.begin(), o.end());
    EXPECT_EQ(result.joined.size(), r.bytesOut());
    // What the report tells of the stream is its requantizer's: every byte
    // the relay took in and gave out went through it.
    result.stats = r.stats();
    EXPECT_EQ(result.stats.bytesIn, s.size());
    EXPECT_EQ(result.stats.bytesOut, r.bytesOut());
    result.targetBytes = r.targetBytes();
    return result;
}

Bytes groupsOfPictures() {
    SynthOptions o;
    o.width = 352;
    o.height = 288;
    o.frameTypes = "IPBBPBBPBBIPBBPBBIPBBPBBPBBIPBBPBBIPBBPBBPBB";
    return synthesizeStream(o);
}

}  // namespace

TEST(VideoRelay, EveryPtsStaysWithItsPictureAndNoByteIsLost) {
    const Bytes stream = groupsOfPictures();
    const std::vector<Picture> inPictures = pictures(stream);
    // Samples of 64 KiB: several, for the engine to be told of those ahead.
    ASSERT_GT(stream.size(), 3u * 65536);
    for (const uint32_t ratioPercent : {100u, 200u, 400u}) {
        for (const size_t maxSize : {size_t(7), size_t(600), size_t(5000), size_t(20000)}) {
            SCOPED_TRACE(testing::Message() << "ratio " << ratioPercent << ", payloads up to " << maxSize);
            const std::vector<Payload> payloads = cutIntoPayloads(stream, maxSize, uint32_t(maxSize));
            const Relayed r = relay(stream, payloads, {ratioPercent, {}, nullptr});
            ASSERT_EQ(r.outputs.size(), payloads.size());
            EXPECT_EQ(r.stats.pictures, int64_t(inPictures.size()));
            EXPECT_FALSE(r.stats.sizeMode);
            EXPECT_EQ(r.targetBytes, 0.0);
            // Slices rewritten side by side, samples announced ahead: the same bytes in the same places.
            ThreadPool pool(3);
            const Relayed sideBySide = relay(stream, payloads, {ratioPercent, {}, &pool});
            EXPECT_GT(sideBySide.stats.slicesSideBySide, 0u);
            EXPECT_TRUE(sideBySide.outputs == r.outputs);
            // At ratio 1 no scale changes, so the output is the same whatever the samples, but for zero stuffing.
            if (ratioPercent == 100) {
                RequantEngine whole;
                EXPECT_TRUE(withoutStuffing(r.joined) == withoutStuffing(feedCut(whole, stream, {})));
            }
            const std::vector<Picture> outPictures = pictures(r.joined);
            ASSERT_EQ(outPictures.size(), inPictures.size());
            size_t outAt = 0;
            int anchors = 0;
            for (size_t i = 0; i < payloads.size(); ++i) {
                const size_t outEnd = outAt + r.outputs[i].size();
                const size_t k = firstPictureIn(inPictures, payloads[i].begin, payloads[i].end);
                if (payloads[i].timestamped && k != SIZE_MAX) {
                    EXPECT_EQ(firstPictureIn(outPictures, outAt, outEnd), k) << "payload " << i;
                    EXPECT_TRUE(outPictures[k].group >= outAt && outPictures[k].picture + 4 <= outEnd) << "payload " << i;
                    ++anchors;
                }
                outAt = outEnd;
            }
            EXPECT_GT(anchors, 5);
            if (ratioPercent > 100) {
                EXPECT_LT(r.joined.size(), stream.size());
            }
        }
    }
}

// A relay in the size mode aims at the share of the video it is given.
TEST(VideoRelay, SizeModeAimsAtItsFractionOfTheVideo) {
    const Bytes stream = groupsOfPictures();
    const std::vector<Payload> payloads = cutIntoPayloads(stream, 5000, 1);
    const mpeg2requant::SizeTarget target{0.6, 0.0};
    const Relayed r = relay(stream, payloads, {100, target, nullptr});
    EXPECT_TRUE(r.stats.sizeMode);
    EXPECT_DOUBLE_EQ(r.targetBytes, 0.6 * double(stream.size()));
    EXPECT_LT(r.joined.size(), stream.size() * 9 / 10);
}
