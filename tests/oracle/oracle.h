// Test streams made with ffmpeg, the requantizer run as a whole process, and
// the two decoders that judge its output.
#pragma once

#include <ostream>
#include <string>
#include <vector>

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

// Runs build/mpeg2requant with the given arguments (shell words).
ToolRun runTool(const std::string& args);

struct Decoded {
    bool clean = false;           // the decoder exited 0 and reported no error
    std::vector<std::string> frames;  // one hash per decoded picture
    std::string errors;
};

Decoded decodeWithFfmpeg(const std::string& path);
Decoded decodeWithLibmpeg2(const std::string& path);

long long fileSize(const std::string& path);
std::string scratchPath(const std::string& name);
std::string shellQuote(const std::string& s);
