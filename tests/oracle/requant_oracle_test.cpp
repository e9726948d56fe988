// The requantizer as a whole process, judged by ffmpeg and libmpeg2: at
// ratio 1 the pictures stay exactly as they were, at higher ratios the
// stream shrinks, still decodes without a single error and its pictures stay
// close to the input's; on these valid streams the tool never warns.
#include <gtest/gtest.h>

#include "streams.h"

namespace {

struct Feeding {
    const char* name;
    const char* args;
};

// However the input is cut into samples, the pictures stay the same.
const Feeding kFeedings[] = {
    {"whole", "--chunk 67108864"},
    {"chunk2048", "--chunk 2048"},
    {"chunk65536", "--chunk 65536"},
    {"random1", "--random-chunks 1 --chunk 4096"},
    {"random2", "--random-chunks 2 --chunk 100000"},
    {"random3", "--random-chunks 3 --chunk 16"},
};

std::string requantize(const std::string& in, const std::string& tag, const char* ratio, const Feeding& f) {
    const std::string out = scratchPath(tag + "_r" + ratio + "_" + f.name + ".m2v");
    const std::string args = std::string("-q -r ") + ratio + " " + f.args + " " + shellQuote(in) + " " + shellQuote(out);
    EXPECT_TRUE(ranSilently(runTool(args)));
    return out;
}

class RequantOracle : public ::testing::TestWithParam<StreamSpec> {};

TEST_P(RequantOracle, RatioOneKeepsEveryPicture) {
    const std::string in = testStream(GetParam());
    const Decodings input = decodeWithBoth(in);
    ASSERT_TRUE(decodedCleanly(input));
    ASSERT_GE(input.ffmpeg.frames.size(), 40u);
    for (const Feeding& f : kFeedings) {
        SCOPED_TRACE(f.name);
        const Decodings output = decodeWithBoth(requantize(in, GetParam().name, "1", f));
        EXPECT_TRUE(decodedCleanly(output));
        EXPECT_TRUE(samePictures(output, input));
    }
}

// Every stream here has coefficients that a coarser scale shortens, so each
// ratio above 1 shrinks it.
TEST_P(RequantOracle, HigherRatiosShrinkAndDecodeCleanly) {
    const std::string in = testStream(GetParam());
    const Decodings input = decodeWithBoth(in);
    ASSERT_TRUE(decodedCleanly(input));
    ASSERT_GE(input.ffmpeg.frames.size(), 40u);
    for (const Feeding& f : {kFeedings[0], kFeedings[3]}) {
        long long previous = fileSize(in);
        for (const char* ratio : {"1.5", "2", "3"}) {
            SCOPED_TRACE(std::string("ratio ") + ratio + ", " + f.name);
            const std::string out = requantize(in, GetParam().name, ratio, f);
            const Decodings output = decodeWithBoth(out);
            EXPECT_TRUE(decodedCleanly(output));
            EXPECT_EQ(output.ffmpeg.frames.size(), input.ffmpeg.frames.size());
            EXPECT_TRUE(closeToInput(out, in));
            const long long size = fileSize(out);
            EXPECT_LT(size, fileSize(in));
            EXPECT_LE(size, previous);
            previous = size;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, RequantOracle, ::testing::ValuesIn(kOracleStreams),
                         [](const ::testing::TestParamInfo<StreamSpec>& p) { return p.param.name; });

}  // namespace
