// The requantizer as a whole process, judged by ffmpeg and libmpeg2: however
// the input is cut into samples, the output decodes to the same pictures.
#include <gtest/gtest.h>

#include "oracle.h"

namespace {

// Each name becomes both the gtest parameter name and part of the output path, so it must be
// unique and hold only letters, digits and underscores.
const StreamSpec kStreams[] = {
    {"progressive420_b", "-bf 2 -g 12 -q:v 4"},
    {"interlaced422_b", "-pix_fmt yuv422p -flags +ildct+ilme -bf 2 -g 12 -q:v 5"},
};

struct Feeding {
    const char* name;
    // Goes into the command line unquoted, so that the shell splits it into separate options.
    const char* args;
};

const Feeding kFeedings[] = {
    {"whole", "--chunk 67108864"},
    {"chunk2048", "--chunk 2048"},
    {"chunk65536", "--chunk 65536"},
    {"random1", "--random-chunks 1 --chunk 4096"},
    {"random2", "--random-chunks 2 --chunk 100000"},
    {"random3", "--random-chunks 3 --chunk 16"},
};

class FeedingOracle : public ::testing::TestWithParam<StreamSpec> {};

TEST_P(FeedingOracle, SlicesPassUnchangedAtEveryRatioAndCut) {
    const std::string in = testStream(GetParam());
    // Each decoder gets its own reference from the input, because two MPEG-2 decoders may round
    // the inverse DCT differently; frames are never compared across decoders.
    const Decoded ffIn = decodeWithFfmpeg(in);
    const Decoded mpIn = decodeWithLibmpeg2(in);
    ASSERT_TRUE(ffIn.clean) << ffIn.errors;
    // Guards the comparisons below: two empty frame lists would also be equal.
    ASSERT_GT(ffIn.frames.size(), 10u);
    for (const char* ratio : {"1", "1.5", "3"}) {
        for (const Feeding& f : kFeedings) {
            SCOPED_TRACE(std::string("ratio ") + ratio + ", " + f.name);
            // The ratio is not in the name, so each ratio overwrites the previous one's output; 3
            // ratios with 6 feedings leave 6 files per stream.
            const std::string out = scratchPath(GetParam().name + "_" + f.name + ".m2v");
            const ToolRun t = runTool(std::string("-q -r ") + ratio + " " + f.args + " " + shellQuote(in) + " " +
                                      shellQuote(out));
            // A failed run ends the test for this stream, before a leftover output could be
            // decoded in its place.
            ASSERT_EQ(t.exitCode, 0) << t.stderrText;
            const Decoded ff = decodeWithFfmpeg(out);
            EXPECT_TRUE(ff.clean) << ff.errors;
            EXPECT_EQ(ff.frames, ffIn.frames);
            const Decoded mp = decodeWithLibmpeg2(out);
            EXPECT_TRUE(mp.clean) << mp.errors;
            EXPECT_EQ(mp.frames, mpIn.frames);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, FeedingOracle, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamSpec>& p) { return p.param.name; });

}  // namespace
