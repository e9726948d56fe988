// Test streams made with ffmpeg, the requantizer run as a whole process, and
// the two decoders that judge its output.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "stream_synth.h"

struct StreamSpec {
    std::string name;
    std::string ffmpegArgs;  // encoder options behind the input, e.g. "-bf 2 -q:v 4"
    std::string source = "testsrc2=size=352x288:rate=25";
    double seconds = 2.0;
};

inline void PrintTo(const StreamSpec& spec, std::ostream* os) {
    *os << spec.name;
}

// The stream's path in the build tree's cache, made on first use.
std::string testStream(const StreamSpec& spec);

struct ToolRun {
    int exitCode;
    std::string stderrText;
};

// What a shell command wrote on its standard output.
std::string commandOutput(const std::string& command);

// Runs build/mpeg2requant with the given arguments (shell words).
ToolRun runTool(const std::string& args);

// A quiet run on valid input succeeds without a word: every warning the tool
// prints means that it passed something through unchanged.
::testing::AssertionResult ranSilently(const ToolRun& t);

struct Decoded {
    bool ran = false;    // the decoder exited 0 and gave at least one picture
    bool clean = false;  // it ran and reported no error
    std::vector<std::string> frames;  // one hash per decoded picture
    std::string errors;  // what the decoder reported, or why it did not run
};

// ffmpeg stops at the first error unless told to go on through all of them.
Decoded decodeWithFfmpeg(const std::string& path, bool stopAtError = true);
// libmpeg2 reports no errors: only decodedCleanly can judge its result.
Decoded decodeWithLibmpeg2(const std::string& path);

struct Decodings {
    Decoded ffmpeg;
    Decoded libmpeg2;
};

Decodings decodeWithBoth(const std::string& path);

// Both decoders took the stream: ffmpeg without an error, and libmpeg2, which
// exits 0 even on random bytes, gave as many pictures as ffmpeg, and some.
::testing::AssertionResult decodedCleanly(const Decodings& d);

// The tool's output with these options (e.g. "-r 2"), decoded by both
// decoders, which must take it without error; the run must be silent.
Decodings requantizeAndDecode(const std::string& in, const std::string& options, const std::string& out);

// ffmpeg and libmpeg2 reconstruct with different inverse DCTs, so their pictures differ by rounding, on
// average less than one step per sample in every macroblock; one that a decoder parsed differently
// differs by far more. For the synthesizer's streams, whose pictures are o.width × o.height.
void expectDecodersAgree(const std::string& path, const SynthOptions& o);

// The same pictures, hash for hash, in each decoder.
::testing::AssertionResult samePictures(const Decodings& output, const Decodings& input);

// Requantized pictures stay close to the input's. Measured on every oracle
// stream at ratios 1.5, 2 and 3 and on the synthesized ones at 2, the tool
// keeps 37-42.5 dB, 32.1 dB on the stream made at 150 kbit/s and 29.2-32.6 dB
// on the synthesized streams' random coefficients; a fresh encode of the
// oracle streams at the coarsest quantiser scale (31) still keeps 30.6 dB,
// while grey pictures of the right size and number score 9-12 dB. 25 dB
// leaves a requantizer 4 dB below the worst of these and grey pictures 13 dB
// short. The PSNR is ffmpeg's average over all planes.
constexpr double kPsnrFloor = 25.0;
::testing::AssertionResult closeToInput(const std::string& output, const std::string& input);

long long fileSize(const std::string& path);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
std::string scratchPath(const std::string& name);
std::string shellQuote(const std::string& s);
