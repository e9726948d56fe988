// Syntax that no encoder here produces, from the test stream synthesizer:
// each stream must first prove valid with both decoders; then the requantizer
// must keep it identical at ratio 1, and at ratio 2 shrink it to pictures that
// decode alike in both decoders and stay close to the input's.
#include <gtest/gtest.h>

#include "synth_cases.h"

namespace {

class SynthOracle : public ::testing::TestWithParam<SynthCase> {};

TEST_P(SynthOracle, ValidStreamKeepsItsPicturesAtRatio1AndDecodesAtRatio2) {
    const SynthCase& c = GetParam();
    SynthCounts counts;
    const std::vector<uint8_t> bytes = synthesizeStream(c.options, &counts);
    for (SynthFeature f : c.features) EXPECT_GT(counts[f], 0) << synthFeatureName(f);
    const std::string in = scratchPath("synth_" + c.name + ".m2v");
    writeFile(in, std::string(bytes.begin(), bytes.end()));
    const size_t frames = c.options.frameTypes.size();

    const Decodings input = decodeWithBoth(in);
    ASSERT_TRUE(decodedCleanly(input)) << "synthesized stream";
    ASSERT_EQ(input.ffmpeg.frames.size(), frames);
    {
        SCOPED_TRACE("synthesized stream");
        expectDecodersAgree(in, c.options);
    }
    if (HasFailure()) return;

    {
        SCOPED_TRACE("ratio 1");
        const Decodings same = requantizeAndDecode(in, "-r 1", scratchPath("synth_" + c.name + "_r1.m2v"));
        EXPECT_TRUE(samePictures(same, input));
    }
    // Every case holds intra blocks whose coefficients a coarser scale shortens.
    SCOPED_TRACE("ratio 2");
    const std::string half = scratchPath("synth_" + c.name + "_r2.m2v");
    const Decodings halved = requantizeAndDecode(in, "-r 2", half);
    EXPECT_EQ(halved.ffmpeg.frames.size(), frames);
    EXPECT_LT(fileSize(half), fileSize(in));
    EXPECT_TRUE(closeToInput(half, in));
    expectDecodersAgree(half, c.options);
}

INSTANTIATE_TEST_SUITE_P(Streams, SynthOracle, ::testing::ValuesIn(kSynthCases),
                         [](const ::testing::TestParamInfo<SynthCase>& p) { return p.param.name; });

}  // namespace
