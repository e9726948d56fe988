// The end of a run, told the same way on every path (bare video, transport
// and program streams, the libavformat containers): the warnings about what
// passed through unchanged, a missed size target, the one-line summary and
// the --stats JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mpeg2requant/requantizer.h"

struct RunReport {
    // Whole files; -1 where not known (a pipe, a device).
    int64_t fileBytesIn = -1;
    int64_t fileBytesOut = -1;
    // The requantized video streams, in the order the input gives them.
    struct Stream {
        mpeg2requant::Stats stats;  // its requantizer's, at the end
        uint64_t bytesIn = 0;
        uint64_t bytesOut = 0;
        double targetBytes = 0.0;  // the size mode's for bytesIn; 0 outside it
    };
    std::vector<Stream> streams;
    bool container = false;   // the file is a container, not bare video
    uint32_t ratioPercent = 100;
    // The size mode's target for what fileBytesOut (or, where it is -1, the
    // video) is measured by; 0 outside the size mode.
    double targetBytes = 0.0;
    bool targetIsFile = false;
    double seconds = 0.0;
    int threads = 1;
};

// Warnings, the summary (unless quiet) and the JSON (when statsPath is set).
void finishReport(const RunReport& report, bool quiet, const std::string& statsPath);
