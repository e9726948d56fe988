// The public Requantizer's own promises: what feed() and finish() give the
// host's buffers, what they return, and the figures stats() tells.
#include <gtest/gtest.h>

#include <algorithm>

#include "feed.h"
#include "mpeg2requant/requantizer.h"
#include "stream_synth.h"

namespace {

using mpeg2requant::OutputPurpose;
using mpeg2requant::Requantizer;
using mpeg2requant::Result;
using mpeg2requant::Settings;

// Buffers of the size last lent (4096 bytes at the end); every call kept.
class Recorder final : public mpeg2requant::OutputBuffers {
public:
    void lend(uint32_t size) { m_size = size; }
    mpeg2requant::Buffer acquire(OutputPurpose purpose, uint32_t) override {
        acquired.push_back(purpose);
        m_buffer.assign(purpose == OutputPurpose::end ? 4096 : m_size, 0);
        return {m_buffer.data(), uint32_t(m_buffer.size())};
    }
    bool deliver(uint32_t count) override {
        deliveries.push_back(count);
        bytes.insert(bytes.end(), m_buffer.begin(), m_buffer.begin() + count);
        return accepting;
    }

    std::vector<OutputPurpose> acquired;
    std::vector<uint32_t> deliveries;
    Bytes bytes;
    bool accepting = true;

private:
    uint32_t m_size = 4096;
    Bytes m_buffer;
};

Bytes testStream(SynthCounts* counts = nullptr) {
    SynthOptions o;
    o.width = 176;
    o.height = 144;
    o.frameTypes = "IPBBPBBIBB";
    return synthesizeStream(o, counts);
}

// The stream in samples that each end where a picture ends: a synthesized
// stream's headers all stand in front of its first picture, so each sample
// but the first begins with a picture start code.
std::vector<Bytes> wholePictures(const Bytes& s) {
    std::vector<Bytes> samples(1);
    int pictures = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool picture = i + 4 <= s.size() && s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && s[i + 3] == 0;
        if (picture && pictures++ > 0) samples.emplace_back();
        samples.back().push_back(s[i]);
    }
    return samples;
}

// The stream through r in samples of chunk bytes with the buffers feedChunks lends, then finished.
Bytes feedChunks(Requantizer& r, const Bytes& stream, size_t chunk) {
    Bytes out;
    CollectedOutput buffers(out);
    for (size_t pos = 0; pos < stream.size(); pos += chunk) {
        const size_t n = std::min(chunk, stream.size() - pos);
        buffers.lend(uint32_t(n));
        EXPECT_EQ(r.feed(stream.data() + pos, n, buffers), Result::done);
    }
    EXPECT_EQ(r.finish(buffers), Result::done);
    return out;
}

}  // namespace

TEST(Requantizer, AtRatioOneGivesTheInputAndOtherwiseTheEnginesBytes) {
    // Small pictures, whose codes the engine writes back as they came at
    // ratio 1 (in larger ones some come back coded otherwise, for the same pictures).
    SynthOptions small;
    small.frameTypes = "IPBBPBB";
    const Bytes smallStream = synthesizeStream(small);
    Requantizer r;
    EXPECT_EQ(withoutStuffing(feedChunks(r, smallStream, 300)), withoutStuffing(smallStream));

    const Bytes stream = testStream();
    Settings ratio3;
    ratio3.ratioPercent = 300;
    Settings size60;
    size60.size.fraction = 0.6;
    for (const Settings& settings : {ratio3, size60}) {
        SCOPED_TRACE(settings.size.fraction > 0.0 ? "size 60%" : "ratio 3");
        RequantEngine bare;
        mpeg2requant::startStream(bare, settings);
        const Bytes expected = feedChunks(bare, stream, 500);
        EXPECT_LT(expected.size(), stream.size());
        r.reset(settings);
        EXPECT_EQ(feedChunks(r, stream, 500), expected);
    }
}

// Buffers far smaller than the pictures: what does not fit must still leave
// in the same feed, and the pictures' bytes are those of the whole stream in one sample.
TEST(Requantizer, SamplesEndingAtPicturesLeaveWholeInTheirOwnFeed) {
    const Bytes stream = testStream();
    Settings settings;
    settings.ratioPercent = 200;
    settings.samplesEndAtPictures = true;
    Requantizer whole(settings);
    Recorder wholeOutput;
    wholeOutput.lend(uint32_t(stream.size()));
    ASSERT_EQ(whole.feed(stream.data(), stream.size(), wholeOutput), Result::done);
    const std::vector<Bytes> pictures = wholePictures(wholeOutput.bytes);

    const std::vector<Bytes> samples = wholePictures(stream);
    ASSERT_EQ(samples.size(), pictures.size());
    ASSERT_EQ(samples.size(), size_t(10));
    Requantizer r(settings);
    Recorder out;
    out.lend(512);
    for (size_t i = 0; i < samples.size(); ++i) {
        const size_t before = out.bytes.size();
        ASSERT_EQ(r.feed(samples[i].data(), samples[i].size(), out), Result::done);
        const Bytes fed(out.bytes.begin() + long(before), out.bytes.end());
        EXPECT_EQ(withoutStuffing(fed), withoutStuffing(pictures[i])) << "sample " << i;
    }
    EXPECT_GT(std::count(out.acquired.begin(), out.acquired.end(), OutputPurpose::pending), 0);
    // Nothing is left, yet the end still asks for its buffer, once.
    out.acquired.clear();
    out.deliveries.clear();
    EXPECT_EQ(r.finish(out), Result::done);
    EXPECT_EQ(out.acquired, std::vector<OutputPurpose>{OutputPurpose::end});
    EXPECT_EQ(out.deliveries, std::vector<uint32_t>{0});
}

TEST(Requantizer, ReturnCodes) {
    const Bytes stream = testStream();
    Settings settings;
    settings.ratioPercent = 300;
    {
        SCOPED_TRACE("a refused delivery stops feed and finish");
        Requantizer r(settings);
        Recorder refusing;
        refusing.accepting = false;
        EXPECT_EQ(r.feed(stream.data(), 2000, refusing), Result::stopped);
        EXPECT_EQ(r.finish(refusing), Result::stopped);
    }
    {
        SCOPED_TRACE("null data with a size is taken for nothing");
        Requantizer r(settings);
        Recorder out;
        EXPECT_EQ(r.feed(nullptr, 100, out), Result::badSample);
        EXPECT_TRUE(out.acquired.empty());
        EXPECT_EQ(r.stats().bytesIn, 0u);
    }
    {
        SCOPED_TRACE("empty samples give empty deliveries and leave the output as it is");
        Requantizer plain(settings);
        Recorder plainOutput;
        Requantizer r(settings);
        Recorder out;
        for (size_t pos = 0; pos < stream.size(); pos += 700) {
            const size_t n = std::min<size_t>(700, stream.size() - pos);
            ASSERT_EQ(plain.feed(stream.data() + pos, n, plainOutput), Result::done);
            ASSERT_EQ(r.feed(stream.data() + pos, n, out), Result::done);
            const size_t calls = out.acquired.size();
            const uint8_t* none = pos % 1400 == 0 ? nullptr : stream.data() + pos + n;
            ASSERT_EQ(r.feed(none, 0, out), Result::done);
            EXPECT_EQ(out.acquired.size(), calls + 1);
            EXPECT_EQ(out.acquired.back(), OutputPurpose::sample);
            EXPECT_EQ(out.deliveries.back(), 0u);
        }
        ASSERT_EQ(plain.finish(plainOutput), Result::done);
        ASSERT_EQ(r.finish(out), Result::done);
        EXPECT_LT(out.bytes.size(), stream.size() * 3 / 4);
        EXPECT_TRUE(out.bytes == plainOutput.bytes);
    }
    {
        SCOPED_TRACE("the end of a stream never fed asks for one buffer");
        Requantizer r(settings);
        Recorder out;
        EXPECT_EQ(r.finish(out), Result::done);
        EXPECT_EQ(out.acquired, std::vector<OutputPurpose>{OutputPurpose::end});
        EXPECT_EQ(out.deliveries, std::vector<uint32_t>{0});
    }
}

// bytesOut is what reached the host after every call, with output that
// waits and with output drained in further buffers.
TEST(Requantizer, StatsTellTheStream) {
    SynthCounts counts;
    const Bytes stream = testStream(&counts);
    struct Feeding {
        const char* name;
        double sizeFraction;  // 0: the ratio mode
        bool wholePictures;   // samples cut at pictures, in 512-byte buffers; else 700-byte samples and buffers
    };
    for (const Feeding f : {Feeding{"ratio", 0.0, false}, Feeding{"ratioWholePictures", 0.0, true},
                            Feeding{"size", 0.6, false}, Feeding{"sizeWholePictures", 0.6, true}}) {
        SCOPED_TRACE(f.name);
        Settings settings;
        settings.ratioPercent = 200;
        settings.size.fraction = f.sizeFraction;
        settings.samplesEndAtPictures = f.wholePictures;
        std::vector<Bytes> samples;
        if (f.wholePictures) {
            samples = wholePictures(stream);
        } else {
            for (size_t pos = 0; pos < stream.size(); pos += 700) {
                const size_t end = std::min(stream.size(), pos + 700);
                samples.emplace_back(stream.begin() + long(pos), stream.begin() + long(end));
            }
        }
        Requantizer r(settings);
        Recorder out;
        out.lend(f.wholePictures ? 512 : 700);
        uint64_t in = 0;
        for (const Bytes& sample : samples) {
            ASSERT_EQ(r.feed(sample.data(), sample.size(), out), Result::done);
            in += sample.size();
            EXPECT_EQ(r.stats().bytesIn, in);
            EXPECT_EQ(r.stats().bytesOut, out.bytes.size());
        }
        ASSERT_EQ(r.finish(out), Result::done);
        const mpeg2requant::Stats st = r.stats();
        EXPECT_EQ(st.pictures, counts.frames);
        EXPECT_EQ(st.bytesIn, stream.size());
        EXPECT_EQ(st.bytesOut, out.bytes.size());
        EXPECT_LT(st.bytesOut, stream.size());
        EXPECT_EQ(st.sizeMode, f.sizeFraction > 0.0);
        EXPECT_DOUBLE_EQ(r.targetBytes(stream.size()), f.sizeFraction * double(stream.size()));
    }
}
