// The tool's peak memory: fixed buffers only, so a stream ten times as long
// needs no more of it, and all of it stays small.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "streams.h"

extern char** environ;

namespace {

// The stream repeated `times` times: sequence after sequence, as long as wanted.
std::string repeated(const std::string& path, int times, const std::string& name) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    const std::string out = scratchPath(name);
    std::ofstream f(out, std::ios::binary);
    for (int i = 0; i < times; ++i) f << bytes;
    return out;
}

// The tool's peak resident set so far (VmHWM), in KiB; -1 once it is gone.
long highWaterKibibytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Peak resident set of one run of the tool, in KiB; -1 when it failed. The
// tool's own high-water mark is read while it runs: the resource usage that
// wait4 reports would count in the test process's own size, which the
// child shares until it starts the tool.
long peakKibibytes(const std::string& in, const std::string& out) {
    std::string args[] = {REQUANT_TOOL, "-q", "-r", "2", in, out};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(), args[5].data(),
                    nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, REQUANT_TOOL, nullptr, nullptr, argv, environ) != 0) return -1;
    long peak = -1;
    int status = 0;
    for (;;) {
        peak = std::max(peak, highWaterKibibytes(pid));
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        usleep(1000);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? peak : -1;
}

}  // namespace

TEST(Memory, PeakDoesNotGrowWithTheStreamAndStaysSmall) {
    // AddressSanitizer's shadow memory and quarantine are not the tool's.
    if (REQUANT_SANITIZED) GTEST_SKIP() << "memory is measured in the plain build";
    const std::string base = testStream(kOracleStreams[1]);  // 2 seconds
    const std::string shortStream = repeated(base, 10, "memory_20s.m2v");
    const std::string longStream = repeated(base, 100, "memory_200s.m2v");
    const long shortPeak = peakKibibytes(shortStream, scratchPath("memory_20s_out.m2v"));
    const long longPeak = peakKibibytes(longStream, scratchPath("memory_200s_out.m2v"));
    ASSERT_GT(shortPeak, 0);
    ASSERT_GT(longPeak, 0);
    EXPECT_LE(longPeak - shortPeak, 1024) << shortPeak << " KiB for 20 s, " << longPeak << " KiB for 200 s";
    EXPECT_LT(longPeak, 16 * 1024);
}
