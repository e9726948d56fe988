// Inputs the container tests make with ffmpeg, once, in the build tree; the
// pictures ffmpeg decodes from a file; a run the tool refuses.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "oracle.h"

inline const std::string kFfmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y ";

// The file at `path`, written by writeTo(a temporary path) unless it is there
// already. Tests running side by side make the same files: each is made under
// a name of its own and renamed into place, whole, once.
inline std::string madeOnce(const std::string& path, const std::function<bool(const std::string&)>& writeTo) {
    if (fileSize(path) > 0) return path;
    const std::string temp = path + ".part" + std::to_string(getpid()) + path.substr(path.rfind('.'));
    EXPECT_TRUE(writeTo(temp)) << path;
    EXPECT_EQ(std::rename(temp.c_str(), path.c_str()), 0) << path;
    return path;
}

// ffmpeg's output for these arguments, at `path`.
inline std::string madeByFfmpeg(const std::string& path, const std::string& arguments) {
    return madeOnce(path, [&](const std::string& temp) {
        return std::system((kFfmpeg + arguments + " " + shellQuote(temp)).c_str()) == 0;
    });
}

// The hashes of the pictures ffmpeg decodes from the video streams `map`
// picks (0:v:0 the first, 0:v all), with `options` in front of the input
// (-xerror: stop at the first error); what ffmpeg says goes to `errors`.
inline std::vector<std::string> decodedFrames(const std::string& path, std::string& errors,
                                              const std::string& options = "-xerror", const std::string& map = "0:v:0") {
    // Beside the file: tests running side by side decode files of their own.
    const std::string hashes = path + ".framemd5";
    errors = commandOutput(kFfmpeg + options + " -i " + shellQuote(path) + " -map " + map + " -f framemd5 " +
                           shellQuote(hashes) + " 2>&1");
    std::vector<std::string> frames;
    std::istringstream f(readFile(hashes));
    for (std::string line; std::getline(f, line);)
        if (!line.empty() && line[0] != '#') frames.push_back(line.substr(line.rfind(',') + 1));
    return frames;
}

// The tool, run with `options` on `in`, refuses it with a message that holds
// `message`, and leaves nothing at `out`, not even its temporary file.
inline void expectRefused(const std::string& in, const std::string& out, const std::string& message,
                          const std::string& options = "-q -r 2 ") {
    std::remove(out.c_str());
    const ToolRun t = runTool(options + shellQuote(in) + " " + shellQuote(out));
    EXPECT_EQ(t.exitCode, 1);
    EXPECT_NE(t.stderrText.find(message), std::string::npos) << t.stderrText;
    EXPECT_EQ(fileSize(out), -1);
    const std::string temporary = "." + out.substr(out.rfind('/') + 1) + ".part";
    EXPECT_NE(std::system(("ls -a " + shellQuote(scratchPath("")) + " | grep -qF " + shellQuote(temporary)).c_str()), 0);
}
