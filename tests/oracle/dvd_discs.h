// DVD-Video discs authored at test time (tests/dvd/author_test_disc.cpp) and
// the verdict of the judge on libdvdread and libdvdnav (tests/dvd/dvd_judge.cpp)
// on a disc. Both programs are built in the build tree's tests/dvd.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>
#include <string>

#include "oracle.h"

// The root (the folder holding VIDEO_TS) of test disc `name`: pal, ntsc,
// split or menus. Authored once, in the build tree's test-discs.
inline std::string testDisc(const std::string& name) {
    const std::string dir = std::string(REQUANT_BUILD_DIR) + "/test-discs";
    mkdir(dir.c_str(), 0777);
    const std::string root = dir + "/" + name;
    const std::string command =
        std::string(REQUANT_BUILD_DIR) + "/tests/dvd/author_test_disc " + name + " " + shellQuote(root);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return root;
}

struct DiscVerdict {
    int exitCode = -1;
    std::map<std::string, std::string> summary;  // the judge's key=value lines
    std::string failures;                        // its lines on standard error

    // A number of the summary, -1 when the judge did not give it.
    long long number(const std::string& key) const {
        const auto found = summary.find(key);
        return found == summary.end() ? -1 : std::stoll(found->second);
    }
};

inline void PrintTo(const DiscVerdict& v, std::ostream* os) { *os << "exit " << v.exitCode << "\n" << v.failures; }

// The judge run on a disc root or VIDEO_TS folder, with its options (shell words).
inline DiscVerdict judgeDisc(const std::string& root, const std::string& options = "") {
    static int counter = 0;
    const std::string base = scratchPath("judge" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    const std::string command = std::string(REQUANT_BUILD_DIR) + "/tests/dvd/dvd_judge " + shellQuote(root) + " " +
                                options + " >" + base + ".out 2>" + base + ".err";
    const int status = std::system(command.c_str());
    DiscVerdict v;
    v.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::istringstream out(readFile(base + ".out"));
    for (std::string line; std::getline(out, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) v.summary[line.substr(0, equals)] = line.substr(equals + 1);
    }
    v.failures = readFile(base + ".err");
    std::remove((base + ".out").c_str());
    std::remove((base + ".err").c_str());
    return v;
}
