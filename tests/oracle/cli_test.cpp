// The command-line contract: options, pipes, summaries and refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "oracle.h"
#include "streams.h"

namespace {

const StreamSpec kSmall{"cli_small", "-bf 2 -g 12 -q:v 6", "testsrc2=size=176x144:rate=25", 1.0};

}  // namespace

TEST(Cli, UsageErrors) {
    const std::string in = testStream(kSmall);
    struct Case {
        std::string args;
        std::string message;
    };
    const Case cases[] = {
        {"", "expected INPUT and OUTPUT"},
        {shellQuote(in), "expected INPUT and OUTPUT"},
        {"-r abc " + shellQuote(in) + " x.m2v", "invalid ratio 'abc'"},
        {"-r 1.5x " + shellQuote(in) + " x.m2v", "invalid ratio"},
        {"-r 0.5 " + shellQuote(in) + " x.m2v", "invalid ratio"},
        {"--chunk 0 " + shellQuote(in) + " x.m2v", "invalid chunk size"},
        {"--random-chunks -3 " + shellQuote(in) + " x.m2v", "invalid seed"},
        {"--threads 0 " + shellQuote(in) + " x.m2v", "invalid thread count '0'"},
        {"--threads 65 " + shellQuote(in) + " x.m2v", "invalid thread count"},
        {"--frobnicate " + shellQuote(in) + " x.m2v", "unknown option '--frobnicate'"},
        {"-r", "needs a value"},
        {"--size abc " + shellQuote(in) + " x.m2v", "invalid size 'abc'"},
        {"--size 0% " + shellQuote(in) + " x.m2v", "invalid size '0%'"},
        {"--size -5% " + shellQuote(in) + " x.m2v", "invalid size '-5%'"},
        {"--size 12X " + shellQuote(in) + " x.m2v", "invalid size '12X'"},
        {"--bitrate fast " + shellQuote(in) + " x.m2v", "invalid bit rate 'fast'"},
        {"-r 2 --size 50% " + shellQuote(in) + " x.m2v", "exclude each other"},
        {"--bitrate 1M -r 1.5 " + shellQuote(in) + " x.m2v", "exclude each other"},
        // A pipe does not tell its length, so an absolute size cannot become a fraction of it.
        {"--size 200k - x.m2v <" + shellQuote(in), "use N% or --bitrate"},
    };
    for (const Case& c : cases) {
        const ToolRun t = runTool(c.args);
        EXPECT_EQ(t.exitCode, 2) << c.args;
        EXPECT_NE(t.stderrText.find(c.message), std::string::npos) << c.args << ": " << t.stderrText;
    }
    EXPECT_EQ(runTool("--help").exitCode, 0);
    EXPECT_EQ(runTool("--version").exitCode, 0);
}

TEST(Cli, RefusesWhatItCannotReadOrWrite) {
    const std::string in = testStream(kSmall);
    const std::string out = scratchPath("cli_refused.m2v");
    std::remove(out.c_str());

    ToolRun t = runTool(shellQuote(scratchPath("does-not-exist.m2v")) + " " + shellQuote(out));
    EXPECT_EQ(t.exitCode, 1);
    EXPECT_NE(t.stderrText.find("cannot open"), std::string::npos) << t.stderrText;

    t = runTool(shellQuote(in) + " " + shellQuote(scratchPath("no-such-dir/out.m2v")));
    EXPECT_EQ(t.exitCode, 1);
    EXPECT_NE(t.stderrText.find("cannot write"), std::string::npos) << t.stderrText;

    const std::string empty = scratchPath("empty.m2v");
    writeFile(empty, "");
    t = runTool(shellQuote(empty) + " " + shellQuote(out));
    EXPECT_EQ(t.exitCode, 1);
    EXPECT_NE(t.stderrText.find("empty input"), std::string::npos) << t.stderrText;

    const std::string text = scratchPath("not-video.txt");
    writeFile(text, std::string(100000, 'x'));
    t = runTool(shellQuote(text) + " " + shellQuote(out));
    EXPECT_EQ(t.exitCode, 1);
    EXPECT_NE(t.stderrText.find("no MPEG-2 video sequence header"), std::string::npos) << t.stderrText;
    // Nothing is left behind under the output's name, nor half-written beside it.
    EXPECT_EQ(fileSize(out), -1);
    // Other tests may be writing their own outputs in the same folder meanwhile.
    EXPECT_NE(system(("ls -a " + shellQuote(scratchPath("")) + " | grep -q 'cli_refused.m2v.part'").c_str()), 0);
}

TEST(Cli, PipesGiveTheSameBytesAsFiles) {
    const std::string in = testStream(kSmall);
    const std::string viaFiles = scratchPath("cli_files.m2v");
    const std::string viaPipes = scratchPath("cli_pipes.m2v");
    ASSERT_TRUE(ranSilently(runTool("-q -r 2 --chunk 2048 " + shellQuote(in) + " " + shellQuote(viaFiles))));
    ASSERT_TRUE(ranSilently(runTool("-q -r 2 --chunk 2048 - - <" + shellQuote(in) + " >" + shellQuote(viaPipes))));
    EXPECT_GT(fileSize(viaFiles), 1000);
    EXPECT_EQ(fileSize(viaFiles), fileSize(viaPipes));
    EXPECT_TRUE(readFile(viaFiles) == readFile(viaPipes));
}

TEST(Cli, SummaryAndStats) {
    const std::string in = testStream(kSmall);
    const std::string out = scratchPath("cli_stats.m2v");
    const std::string stats = scratchPath("cli_stats.json");
    const ToolRun t = runTool("-r 1.5 --stats " + shellQuote(stats) + " " + shellQuote(in) + " " + shellQuote(out));
    ASSERT_EQ(t.exitCode, 0) << t.stderrText;
    const std::string json = readFile(stats);
    const std::string bytesIn = "\"bytes_in\": " + std::to_string(fileSize(in)) + ",";
    const std::string bytesOut = "\"bytes_out\": " + std::to_string(fileSize(out)) + ",";
    EXPECT_NE(json.find(bytesIn), std::string::npos) << json;
    EXPECT_NE(json.find(bytesOut), std::string::npos) << json;
    EXPECT_NE(json.find("\"pictures\": 25,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"frame_rate\": 25.000000,"), std::string::npos) << json;
    EXPECT_NE(t.stderrText.find("25 pictures"), std::string::npos) << t.stderrText;
    EXPECT_EQ(runTool("-q " + shellQuote(in) + " " + shellQuote(out)).stderrText, "");
    // Tiny samples carry headers between them; nothing is passed through, so nothing is reported.
    EXPECT_EQ(runTool("-q -r 2 --chunk 50 " + shellQuote(in) + " " + shellQuote(out)).stderrText, "");
}

// Containers are no longer refused: they go the container path and come back
// as the same kind of container (container_test.cpp judges what is in them).
// A program stream keeps its kind of packs, MPEG-1 system packs or MPEG-2
// ones, though both are called .mpg.
TEST(Cli, ContainersComeBackAsTheSameKind) {
    struct Case {
        const char* format;
        const char* name;
    };
    for (const Case c : {Case{"mpeg", "mpeg1packs.mpg"}, Case{"vob", "mpeg2packs.mpg"}, Case{"mpegts", "stream.ts"}}) {
        SCOPED_TRACE(c.format);
        const std::string container = scratchPath(std::string("container_") + c.name);
        const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i " + shellQuote(testStream(kSmall)) +
                                " -c:v mpeg2video -q:v 6 -f " + c.format + " " + shellQuote(container);
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const std::string out = scratchPath(std::string("container_out_") + c.name);
        ASSERT_TRUE(ranSilently(runTool("-q -r 2 " + shellQuote(container) + " " + shellQuote(out))));
        const std::string probe = "ffprobe -v error -show_entries format=format_name -of csv=p=0 ";
        EXPECT_EQ(commandOutput(probe + shellQuote(out)), commandOutput(probe + shellQuote(container)));
        // The byte behind a pack start code: 01 in its top bits for MPEG-2 packs, 0010 for MPEG-1 ones.
        EXPECT_EQ(uint8_t(readFile(out).at(4)) >> 6, uint8_t(readFile(container).at(4)) >> 6);
        EXPECT_LT(fileSize(out), fileSize(container));
    }
}

// An output that exists and is no regular file, a pipe here, is written in
// place rather than replaced by a renamed file.
TEST(Cli, WritesIntoAPipeGivenAsOutput) {
    const std::string in = testStream(kSmall);
    const std::string fifo = scratchPath("cli_fifo");
    const std::string copy = scratchPath("cli_fifo_copy.m2v");
    const std::string plain = scratchPath("cli_fifo_plain.m2v");
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string reader = "cat " + shellQuote(fifo) + " > " + shellQuote(copy) + " & ";
    ASSERT_EQ(std::system(("{ " + reader + REQUANT_TOOL " -q -r 2 " + shellQuote(in) + " " + shellQuote(fifo) +
                           " && wait; }")
                              .c_str()),
              0);
    ASSERT_TRUE(ranSilently(runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(plain))));
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_GT(fileSize(copy), 1000);
    EXPECT_TRUE(readFile(copy) == readFile(plain));
    std::remove(fifo.c_str());
}

TEST(Cli, MpegOneVideoPassesUnchangedWithOneWarning) {
    const std::string in = testStream({"mpeg1", "-q:v 4 -c:v mpeg1video -f mpeg1video", "testsrc2=size=176x144:rate=25", 1.0});
    const std::string out = scratchPath("mpeg1_out.m2v");
    const ToolRun t = runTool("-q -r 2 --chunk 3000 " + shellQuote(in) + " " + shellQuote(out));
    ASSERT_EQ(t.exitCode, 0) << t.stderrText;
    const std::string warning = "MPEG-1 video";
    const size_t first = t.stderrText.find(warning);
    EXPECT_NE(first, std::string::npos) << t.stderrText;
    EXPECT_EQ(t.stderrText.find(warning, first + 1), std::string::npos) << t.stderrText;
    const Decodings input = decodeWithBoth(in);
    ASSERT_TRUE(decodedCleanly(input));
    EXPECT_TRUE(samePictures(decodeWithBoth(out), input));
}

TEST(Cli, LongStreamAtRatioOneWithSmallSamplesLosesNothing) {
    // Slice padding makes the output a little larger than the input, so some
    // output always waits beyond the sample's own buffer. On the tall, narrow
    // stream, with a slice every two macroblocks, so much piles up that it
    // must also leave in buffers of its own: more than the engine could hold.
    struct Case {
        StreamSpec spec;
        size_t pictures;
    };
    const Case cases[] = {
        {{"long_low_rate", "-bf 2 -g 12 -b:v 150k -maxrate 200k -bufsize 400k", "testsrc2=size=352x288:rate=25", 30.0},
         750},
        {kTallNarrow, 1500},
    };
    for (const Case& c : cases) {
        const std::string in = testStream(c.spec);
        const Decoded input = decodeWithFfmpeg(in);
        ASSERT_TRUE(input.clean) << input.errors;
        ASSERT_EQ(input.frames.size(), c.pictures);
        for (const char* feeding : {"--chunk 2048", "--random-chunks 11 --chunk 3000"}) {
            SCOPED_TRACE(c.spec.name + " " + feeding);
            const std::string out = scratchPath(c.spec.name + "_out.m2v");
            ASSERT_TRUE(ranSilently(runTool(std::string("-q -r 1 ") + feeding + " " + shellQuote(in) + " " + shellQuote(out))));
            EXPECT_GT(fileSize(out), fileSize(in));
            const Decoded d = decodeWithFfmpeg(out);
            EXPECT_TRUE(d.clean) << d.errors;
            EXPECT_TRUE(d.frames == input.frames) << d.frames.size() << " pictures";
        }
    }
    // More growth than the engine's 400 KiB spill buffer holds.
    EXPECT_GT(fileSize(scratchPath("tall_narrow_out.m2v")) - fileSize(testStream(cases[1].spec)), 400 * 1024);
}

// Threads change how fast, never what: the output of every stream, fed in
// every way, is the same bytes on one thread as on several, and with several
// the slices were really rewritten side by side.
TEST(Cli, SameOutputOnAnyNumberOfThreads) {
    std::vector<std::string> inputs;
    for (const StreamSpec& spec : kOracleStreams) inputs.push_back(testStream(spec));
    // A damaged copy of one of them, so that slices also leave unchanged.
    std::string damaged = readFile(inputs[1]);
    for (size_t i = 400; i < damaged.size(); i += 1499) damaged[i] = char(damaged[i] ^ 0x24);
    inputs.push_back(scratchPath("cli_threads_damaged.m2v"));
    writeFile(inputs.back(), damaged);

    const std::string one = scratchPath("cli_threads_1.m2v");
    const std::string several = scratchPath("cli_threads_n.m2v");
    const std::string stats = scratchPath("cli_threads.json");
    for (const std::string& in : inputs) {
        for (const char* feeding : {"", "--chunk 67108864", "--chunk 100000 --random-chunks 5", "--chunk 4096"}) {
            for (const char* ratio : {"1", "2"}) {
                const std::string common = std::string("-q -r ") + ratio + " " + feeding + " " + shellQuote(in) + " ";
                ASSERT_EQ(runTool("--threads 1 " + common + shellQuote(one)).exitCode, 0);
                ASSERT_EQ(runTool("--threads 5 --stats " + shellQuote(stats) + " " + common + shellQuote(several)).exitCode, 0);
                EXPECT_TRUE(readFile(one) == readFile(several)) << in << " " << feeding << " ratio " << ratio;
                if (std::string(feeding) != "--chunk 4096") {
                    EXPECT_EQ(readFile(stats).find("\"slices_side_by_side\": 0}"), std::string::npos) << readFile(stats);
                }
            }
        }
    }
}
