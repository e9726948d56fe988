// The requantizer as a whole process, judged by ffmpeg and libmpeg2: at
// ratio 1 the pictures stay exactly as they were, at higher ratios the
// stream shrinks and still decodes without a single error.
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
    const ToolRun t = runTool(std::string("-q -r ") + ratio + " " + f.args + " " + shellQuote(in) + " " + shellQuote(out));
    EXPECT_EQ(t.exitCode, 0) << t.stderrText;
    return out;
}

class RequantOracle : public ::testing::TestWithParam<StreamSpec> {};

TEST_P(RequantOracle, RatioOneKeepsEveryPicture) {
    const std::string in = testStream(GetParam());
    const Decoded ffIn = decodeWithFfmpeg(in);
    const Decoded mpIn = decodeWithLibmpeg2(in);
    ASSERT_TRUE(ffIn.clean) << ffIn.errors;
    ASSERT_GE(ffIn.frames.size(), 40u);
    for (const Feeding& f : kFeedings) {
        SCOPED_TRACE(f.name);
        const std::string out = requantize(in, GetParam().name, "1", f);
        const Decoded ff = decodeWithFfmpeg(out);
        EXPECT_TRUE(ff.clean) << ff.errors;
        EXPECT_TRUE(ff.frames == ffIn.frames) << ff.frames.size() << " pictures, " << ffIn.frames.size() << " in the input";
        const Decoded mp = decodeWithLibmpeg2(out);
        EXPECT_TRUE(mp.clean) << mp.errors;
        EXPECT_TRUE(mp.frames == mpIn.frames) << mp.frames.size() << " pictures, " << mpIn.frames.size() << " in the input";
    }
}

TEST_P(RequantOracle, HigherRatiosShrinkAndDecodeCleanly) {
    const std::string in = testStream(GetParam());
    const size_t pictures = decodeWithFfmpeg(in).frames.size();
    const size_t mpPictures = decodeWithLibmpeg2(in).frames.size();
    for (const Feeding& f : {kFeedings[0], kFeedings[3]}) {
        long long previous = fileSize(in);
        for (const char* ratio : {"1.5", "2", "3"}) {
            SCOPED_TRACE(std::string("ratio ") + ratio + ", " + f.name);
            const std::string out = requantize(in, GetParam().name, ratio, f);
            const Decoded ff = decodeWithFfmpeg(out);
            EXPECT_TRUE(ff.clean) << ff.errors;
            EXPECT_EQ(ff.frames.size(), pictures);
            const Decoded mp = decodeWithLibmpeg2(out);
            EXPECT_TRUE(mp.clean) << mp.errors;
            EXPECT_EQ(mp.frames.size(), mpPictures);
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
