// The relay between a container's video PES payloads and the engine: every
// output byte goes to exactly one payload, in order, and a payload whose PES
// has a PTS starts with the headers of the picture its PTS belongs to (the
// first whose start code begins in its payload), whatever the payloads'
// sizes.
#include <gtest/gtest.h>

#include <random>

#include "feed.h"
#include "stream_synth.h"
#include "video_relay.h"

namespace {

// Offsets of the first byte of every picture start code.
std::vector<size_t> pictureStarts(const Bytes& s) {
    std::vector<size_t> at;
    for (size_t i = 0; i + 4 <= s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0) at.push_back(i);
    return at;
}

struct Payload {
    size_t begin = 0;
    size_t end = 0;
    bool timestamped = false;
};

// Payloads of pseudo-random sizes up to maxSize; those where a picture
// starts carry a PTS, as muxers write them, but for one in five.
std::vector<Payload> cutIntoPayloads(const Bytes& s, size_t maxSize, uint32_t seed) {
    std::mt19937 random(seed);
    const std::vector<size_t> pictures = pictureStarts(s);
    std::vector<Payload> payloads;
    for (size_t begin = 0; begin < s.size();) {
        // Now and then an empty payload, as a PES header without data gives.
        const size_t size = random() % 16 == 0 ? 0 : 1 + random() % maxSize;
        Payload p{begin, std::min(s.size(), begin + size), false};
        const auto first = std::lower_bound(pictures.begin(), pictures.end(), p.begin);
        p.timestamped = first != pictures.end() && *first < p.end && random() % 5 != 0;
        payloads.push_back(p);
        begin = p.end;
    }
    return payloads;
}

struct Relayed {
    std::vector<Bytes> outputs;  // one per payload
    Bytes joined;
};

// Pushes every payload, taking each output as soon as it is settled.
Relayed relay(const Bytes& s, const std::vector<Payload>& payloads, uint32_t ratioPercent) {
    VideoRelay r(RelaySettings{ratioPercent, {}, nullptr});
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
    return result;
}

}  // namespace

TEST(VideoRelay, EveryPtsStaysWithItsPictureAndNoByteIsLost) {
    SynthOptions o;
    o.width = 352;
    o.height = 288;
    o.frameTypes = "IPBBPBBPBBIPBBPBB";
    const Bytes stream = synthesizeStream(o);
    const std::vector<size_t> inPictures = pictureStarts(stream);
    ASSERT_GT(stream.size(), 90000u);
    for (const uint32_t ratioPercent : {100u, 200u, 400u}) {
        for (const size_t maxSize : {size_t(7), size_t(600), size_t(5000), size_t(20000)}) {
            SCOPED_TRACE(testing::Message() << "ratio " << ratioPercent << ", payloads up to " << maxSize);
            const std::vector<Payload> payloads = cutIntoPayloads(stream, maxSize, uint32_t(maxSize));
            const Relayed r = relay(stream, payloads, ratioPercent);
            ASSERT_EQ(r.outputs.size(), payloads.size());
            // At ratio 1 no scale changes, so the output is the same whatever the samples, but for zero stuffing.
            if (ratioPercent == 100) {
                RequantEngine whole;
                EXPECT_TRUE(withoutStuffing(r.joined) == withoutStuffing(feedCut(whole, stream, {})));
            }
            const std::vector<size_t> outPictures = pictureStarts(r.joined);
            ASSERT_EQ(outPictures.size(), inPictures.size());
            size_t outAt = 0;
            int anchors = 0;
            for (size_t i = 0; i < payloads.size(); ++i) {
                const size_t outEnd = outAt + r.outputs[i].size();
                const auto firstIn = std::lower_bound(inPictures.begin(), inPictures.end(), payloads[i].begin);
                if (payloads[i].timestamped && firstIn != inPictures.end() && *firstIn < payloads[i].end) {
                    const size_t k = size_t(firstIn - inPictures.begin());
                    const auto firstOut = std::lower_bound(outPictures.begin(), outPictures.end(), outAt);
                    ASSERT_TRUE(firstOut != outPictures.end() && *firstOut < outEnd) << "payload " << i;
                    EXPECT_EQ(size_t(firstOut - outPictures.begin()), k) << "payload " << i;
                    // The picture's headers come first: a start code opens the payload.
                    EXPECT_TRUE(r.outputs[i].size() >= 4 && r.outputs[i][0] == 0 && r.outputs[i][1] == 0 &&
                                r.outputs[i][2] == 1)
                        << "payload " << i;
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
