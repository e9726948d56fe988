// The size mode as a whole process: the output comes within 1% of the size
// asked for wherever the coarsest level can get there, and warns where it
// cannot; it decodes cleanly in both decoders and stays close to the input;
// and its bytes depend on nothing but the input and the target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "streams.h"
#include "synth_cases.h"

namespace {

// The tool's run on `in` with these options, its output at `out`.
ToolRun requantize(const std::string& in, const std::string& options, const std::string& out) {
    return runTool("-q " + options + " " + shellQuote(in) + " " + shellQuote(out));
}

// A number --stats wrote under `key`; NaN when it is not there.
double statsNumber(const std::string& json, const std::string& key) {
    const size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return std::nan("");
    return std::strtod(json.c_str() + at + key.size() + 4, nullptr);
}

// ffprobe's view of a stream: `entries` of each frame (or of the first
// stream), as key=value lines in decoding order.
std::vector<std::pair<std::string, std::string>> probe(const std::string& path, const std::string& entries) {
    const std::string lines = commandOutput("ffprobe -v error -select_streams v:0 -show_entries " + entries +
                                            " -of default=nw=1 " + shellQuote(path));
    std::vector<std::pair<std::string, std::string>> fields;
    std::istringstream s(lines);
    for (std::string line; std::getline(s, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) fields.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return fields;
}

// Whether the output is within 1% of the target, with the figures when not.
::testing::AssertionResult withinOnePercent(long long size, double target) {
    const double off = 100.0 * (double(size) - target) / target;
    if (std::fabs(off) <= 1.0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << size << " bytes for a target of " << std::llround(target) << " bytes, "
                                         << (off > 0 ? "+" : "") << off << "%";
}

// A middle and a low target, then one below what the coarsest level reaches
// on any of these streams.
constexpr double kTargetPercents[] = {80, 55, 2};

std::vector<StreamSpec> longerStreams() {
    std::vector<StreamSpec> specs;
    for (const StreamSpec& s : kOracleStreams) specs.push_back(longer(s));
    return specs;
}

class SizeMode : public ::testing::TestWithParam<StreamSpec> {};

// A target is within reach when the coarsest level everywhere, the output at
// 1% of the input, comes to no more than 1% above it; then the output must
// land within 1% of it, silently. Below that the tool still exits 0, with a
// warning that names the size it reached, smaller than at the higher target
// and the same as for a target of two bytes.
TEST_P(SizeMode, LandsWithinOnePercentOrWarnsOutOfReach) {
    const std::string in = testStream(GetParam());
    const Decodings input = decodeWithBoth(in);
    ASSERT_TRUE(decodedCleanly(input));
    const double inSize = double(fileSize(in));
    const std::string tag = "size_" + GetParam().name;
    const std::string coarsest = scratchPath(tag + "_coarsest.m2v");
    ASSERT_EQ(requantize(in, "--size 1%", coarsest).exitCode, 0);
    const long long smallest = fileSize(coarsest);
    ASSERT_GT(smallest, 0);
    // A target further out of reach comes no lower, and no higher either.
    const std::string absurd = scratchPath(tag + "_two_bytes.m2v");
    ASSERT_EQ(requantize(in, "--size 2", absurd).exitCode, 0);
    EXPECT_EQ(fileSize(absurd), smallest);

    long long previous = fileSize(in);
    for (const double percent : kTargetPercents) {
        const double target = inSize * percent / 100.0;
        const bool reachable = double(smallest) <= 1.01 * target;
        SCOPED_TRACE(std::to_string(int(percent)) + "% of " + std::to_string(fileSize(in)) + " bytes, smallest output " +
                     std::to_string(smallest) + (reachable ? ", within reach" : ", out of reach"));
        const std::string out = scratchPath(tag + "_" + std::to_string(int(percent)) + ".m2v");
        const ToolRun t = requantize(in, "--size " + std::to_string(int(percent)) + "%", out);
        const long long size = fileSize(out);
        if (reachable) {
            EXPECT_TRUE(ranSilently(t));
            EXPECT_TRUE(withinOnePercent(size, target));
        } else {
            EXPECT_EQ(t.exitCode, 0);
            const std::string warning = "out of reach; the smallest output reached is " + std::to_string(size) + " bytes";
            EXPECT_NE(t.stderrText.find(warning), std::string::npos) << t.stderrText;
            EXPECT_LT(size, previous);
        }
        const Decodings output = decodeWithBoth(out);
        EXPECT_TRUE(decodedCleanly(output));
        EXPECT_EQ(output.ffmpeg.frames.size(), input.ffmpeg.frames.size());
        EXPECT_TRUE(closeToInput(out, in));
        previous = size;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, SizeMode, ::testing::ValuesIn(longerStreams()),
                         [](const ::testing::TestParamInfo<StreamSpec>& p) { return p.param.name; });

// Soft pulldown as film discs carry it, written into a progressive stream of
// 24000/1001 frames: in display order each frame is flagged, by
// top_field_first and repeat_first_field with progressive_frame, to show for
// 3 and 2 fields in turn of a 30000/1001 interlaced sequence (T B T, B T,
// B T B, T B), or, in a 60000/1001 progressive sequence, for 3 and 2 frame
// periods in turn.
enum class Pulldown { none, fields, frames };

std::string withPulldown(std::string stream, Pulldown pulldown) {
    if (pulldown == Pulldown::none) return stream;
    const bool frames = pulldown == Pulldown::frames;
    auto* const bytes = reinterpret_cast<uint8_t*>(stream.data());
    int64_t groupStart = 0, groupEnd = 0, displayed = 0;
    for (size_t i = 0; i + 9 <= stream.size(); ++i) {
        uint8_t* const p = bytes + i;
        if (p[0] != 0 || p[1] != 0 || p[2] != 1) continue;
        if (p[3] == 0xB3) {
            p[7] = uint8_t((p[7] & 0xF0) | (frames ? 7 : 4));  // frame_rate_code
        } else if (p[3] == 0xB8) {
            groupStart = groupEnd;  // temporal_reference counts from each group of pictures
        } else if (p[3] == 0x00) {
            displayed = groupStart + (p[4] << 2 | p[5] >> 6);
            groupEnd = std::max(groupEnd, displayed + 1);
        } else if (p[3] == 0xB5 && p[4] >> 4 == 1 && !frames) {
            p[5] &= 0xF7;  // progressive_sequence
        } else if (p[3] == 0xB5 && p[4] >> 4 == 8) {
            const int64_t k = displayed % 4;
            const bool repeat = frames || k % 2 == 0;
            const bool topFirst = frames ? k % 2 == 0 : k == 0 || k == 3;
            p[7] = uint8_t((p[7] & 0x7D) | (topFirst ? 0x80 : 0) | (repeat ? 0x02 : 0));
            p[8] |= 0x80;  // progressive_frame
        }
    }
    return stream;
}

// The target of --bitrate is the rate times the pictures' duration of
// display, here ffmpeg's: the sum of the durations it gives the frames,
// which follow their repeated fields. The frame rate reported is that of
// the pictures as displayed: 23.976 for film, whichever way it is flagged.
TEST(SizeModeOptions, BitrateTimesTheDuration) {
    const StreamSpec film{"film_b_10s", "-bf 2 -g 15 -q:v 4", "testsrc2=size=352x240:rate=24000/1001", 10.01};
    struct Case {
        std::string name;
        StreamSpec spec;
        Pulldown pulldown;
        double repeatedShare;  // of the frames with a repeat_pict
        double frameRate;
    };
    const Case cases[] = {
        {"ntsc_video", {"ntsc_b_8s", "-bf 2 -g 15 -q:v 4", "testsrc2=size=352x240:rate=30000/1001", 8.0},
         Pulldown::none, 0.0, 30000.0 / 1001},
        {"film_pulldown_in_fields", film, Pulldown::fields, 0.5, 24000.0 / 1001},
        {"film_pulldown_in_frames", film, Pulldown::frames, 1.0, 24000.0 / 1001},
    };
    const double bitsPerSecond = 900000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = scratchPath("size_bitrate_" + c.name + "_in.m2v");
        writeFile(in, withPulldown(readFile(testStream(c.spec)), c.pulldown));
        const Decodings input = decodeWithBoth(in);
        ASSERT_TRUE(decodedCleanly(input));
        double seconds = 0;
        size_t frames = 0, repeated = 0;
        for (const auto& [key, value] : probe(in, "frame=pkt_duration_time,repeat_pict")) {
            if (key == "pkt_duration_time") seconds += std::strtod(value.c_str(), nullptr);
            if (key != "repeat_pict") continue;
            ++frames;
            if (value != "0") ++repeated;
        }
        ASSERT_EQ(frames, input.ffmpeg.frames.size());
        EXPECT_EQ(double(repeated), c.repeatedShare * double(frames));
        EXPECT_NEAR(double(frames) / seconds, c.frameRate, 1e-4 * c.frameRate);
        const double target = bitsPerSecond / 8 * seconds;
        ASSERT_LT(target, 0.8 * double(fileSize(in)));

        const std::string out = scratchPath("size_bitrate_" + c.name + ".m2v");
        const std::string stats = scratchPath("size_bitrate_" + c.name + ".json");
        const Decodings output = requantizeAndDecode(in, "--bitrate 900k --stats " + shellQuote(stats), out);
        EXPECT_EQ(output.ffmpeg.frames.size(), input.ffmpeg.frames.size());
        EXPECT_TRUE(withinOnePercent(fileSize(out), target));
        const std::string json = readFile(stats);
        EXPECT_NEAR(statsNumber(json, "target_bytes"), target, 5e-4 * target) << json;
        EXPECT_NEAR(statsNumber(json, "frame_rate"), c.frameRate, 1e-5) << json;
        EXPECT_TRUE(closeToInput(out, in));
    }
}

// A target at or above the input's size takes the ratio-1 path: the same
// bytes as -r 1, hence the input's pictures.
TEST(SizeModeOptions, TargetsFromTheInputsSizeUpKeepEveryPicture) {
    const std::string in = testStream(kOracleStreams[1]);
    const Decodings input = decodeWithBoth(in);
    ASSERT_TRUE(decodedCleanly(input));
    const std::string ratioOne = scratchPath("size_identity_r1.m2v");
    ASSERT_TRUE(ranSilently(requantize(in, "-r 1", ratioOne)));
    for (const std::string& target :
         {std::string("100%"), std::string("150%"), std::to_string(fileSize(in)), std::string("10M")}) {
        SCOPED_TRACE(target);
        const std::string out = scratchPath("size_identity.m2v");
        const Decodings output = requantizeAndDecode(in, "--size " + target, out);
        EXPECT_TRUE(samePictures(output, input));
        EXPECT_TRUE(readFile(out) == readFile(ratioOne));
    }
}

// However the input is cut into samples, however many threads rewrite its
// slices and whether it comes from a file or a pipe, whose length is not
// known in advance, the size mode writes the same bytes; with several threads
// slices were really rewritten side by side, and in samples of the default
// size most of them, as in the ratio mode (the scout decides their
// levels as the writer will). An intra-only stream among them, whose slices
// carry a lambda of their own.
TEST(SizeModeOptions, SameBytesUnderAnyCutsThreadsAndPipes) {
    struct Run {
        const char* options;
        bool throughPipes;
    };
    const Run runs[] = {
        {"--threads 1 --chunk 67108864", false},
        {"--threads 1 --chunk 2048", false},
        {"--threads 1 --random-chunks 3 --chunk 5000", false},
        {"--threads 5", false},
        {"--threads 8 --random-chunks 7 --chunk 100000", false},
        {"--threads 3 --chunk 20000", true},
    };
    const std::string stats = scratchPath("size_cuts.json");
    for (const char* name : {"interlaced420_b", "interlaced422_b", "nonlinear_intravlc_b", "intra_only"}) {
        const StreamSpec* spec = std::find_if(std::begin(kOracleStreams), std::end(kOracleStreams),
                                              [name](const StreamSpec& s) { return s.name == name; });
        ASSERT_NE(spec, std::end(kOracleStreams)) << name;
        const std::string in = testStream(longer(*spec));
        const std::string first = scratchPath("size_cuts_first.m2v");
        const std::string out = scratchPath("size_cuts.m2v");
        double sideBySide = 0;
        double defaultSamplesSideBySide = 0;
        for (const Run& run : runs) {
            SCOPED_TRACE(std::string(name) + " " + run.options + (run.throughPipes ? " through pipes" : ""));
            const bool isFirst = &run == &runs[0];
            const std::string& to = isFirst ? first : out;
            const std::string files = run.throughPipes ? "- - <" + shellQuote(in) + " >" + shellQuote(to)
                                                       : shellQuote(in) + " " + shellQuote(to);
            ASSERT_TRUE(ranSilently(
                runTool("-q --size 60% --stats " + shellQuote(stats) + " " + run.options + " " + files)));
            sideBySide += statsNumber(readFile(stats), "slices_side_by_side");
            if (std::string(run.options) == "--threads 5")
                defaultSamplesSideBySide = statsNumber(readFile(stats), "slices_side_by_side");
            if (isFirst) {
                EXPECT_TRUE(withinOnePercent(fileSize(first), 0.6 * double(fileSize(in))));
                continue;
            }
            EXPECT_EQ(fileSize(out), fileSize(first));
            EXPECT_TRUE(readFile(out) == readFile(first));
        }
        EXPECT_GT(sideBySide, 0) << name;
        ASSERT_TRUE(ranSilently(runTool("-q -r 2 --threads 5 --stats " + shellQuote(stats) + " " + shellQuote(in) + " " +
                                        shellQuote(out))));
        const double slices = statsNumber(readFile(stats), "slices_side_by_side");
        EXPECT_GE(defaultSamplesSideBySide, 0.75 * slices) << name << ": " << slices << " slices";
    }
}

// The synthesizer's syntax through the size mode: field pictures, dual prime
// and 4:4:4 still decode, and alike in both decoders. Their random
// coefficients leave the coarsest level near 60% of the input, so the target
// may be out of reach; nothing else may be reported.
TEST(SizeModeOptions, SynthesizedStreamsDecodeAlike) {
    for (const char* name : {"fieldPictures", "chroma422FieldsDualPrime", "chroma444"}) {
        SCOPED_TRACE(name);
        const auto c = std::find_if(kSynthCases.begin(), kSynthCases.end(),
                                    [name](const SynthCase& s) { return s.name == name; });
        ASSERT_NE(c, kSynthCases.end());
        // The case's pictures five times over, so that the levels follow the
        // outcomes of pictures eight or more back.
        SynthOptions o = c->options;
        const std::string gop = o.frameTypes;
        for (int i = 0; i < 5; ++i) o.frameTypes += gop.substr(1);
        const std::vector<uint8_t> bytes = synthesizeStream(o);
        const std::string in = scratchPath(std::string("size_synth_") + name + ".m2v");
        writeFile(in, std::string(bytes.begin(), bytes.end()));
        const std::string out = scratchPath(std::string("size_synth_") + name + "_60.m2v");
        const ToolRun t = requantize(in, "--size 60%", out);
        EXPECT_EQ(t.exitCode, 0);
        EXPECT_EQ(t.stderrText.find("passed through"), std::string::npos) << t.stderrText;
        const Decodings output = decodeWithBoth(out);
        EXPECT_TRUE(decodedCleanly(output));
        EXPECT_EQ(output.ffmpeg.frames.size(), o.frameTypes.size());
        EXPECT_LT(fileSize(out), 0.75 * double(fileSize(in)));
        expectDecodersAgree(out, o);
    }
}

// --stats in the size mode tells the target, the share of it reached and
// each picture type's share of the output, which ffprobe's packet sizes confirm.
TEST(SizeModeOptions, StatsTellTheTargetAndTheShares) {
    const std::string in = testStream(longer(kOracleStreams[0]));
    const std::string out = scratchPath("size_stats.m2v");
    const std::string stats = scratchPath("size_stats.json");
    ASSERT_TRUE(ranSilently(requantize(in, "--size 60% --stats " + shellQuote(stats), out)));
    const std::string json = readFile(stats);
    SCOPED_TRACE(json);
    EXPECT_NE(json.find("\"ratio\": null,"), std::string::npos);
    const double target = statsNumber(json, "target_bytes");
    EXPECT_NEAR(target, 0.6 * double(fileSize(in)), 1.0);
    EXPECT_EQ(statsNumber(json, "bytes_out"), double(fileSize(out)));
    // Both printed rounded: the target to a byte, the share reached to six places.
    EXPECT_NEAR(statsNumber(json, "size_reached"), double(fileSize(out)) / target, 1e-5);

    std::map<std::string, double> bytesByType;
    double total = 0;
    double size = 0;
    for (const auto& [key, value] : probe(out, "frame=pkt_size,pict_type")) {
        if (key == "pkt_size") size = std::strtod(value.c_str(), nullptr);
        if (key != "pict_type") continue;
        bytesByType[value] += size;
        total += size;
    }
    ASSERT_GT(total, 0.9 * double(fileSize(out)));
    double sum = 0;
    for (const char* type : {"i", "p", "b"}) {
        const double share = statsNumber(json, std::string("share_") + type);
        sum += share;
        // Picture and GOP headers fall to different sides of a picture's bytes in the two counts.
        EXPECT_NEAR(share, bytesByType[std::string(1, char(std::toupper(*type)))] / total, 0.005) << type;
    }
    EXPECT_NEAR(sum, 1.0, 0.001);
    EXPECT_GT(statsNumber(json, "share_b"), 0.1);
}

}  // namespace
