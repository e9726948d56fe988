// The container path: libavformat demuxes Matroska, program streams,
// transport streams and the like (or a bare MPEG-2 video stream going into a
// container), every MPEG-2 video packet goes through the engine as one
// sample, every other packet is copied, and the same kind of container is
// written back, or the kind the output asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "async_io.h"

namespace mpeg2requant {
class SliceWorkers;
}

struct ContainerRun {
    std::string input;   // a path, or "-" for standard input
    std::string output;  // a path, or "-" for standard output
    std::string format;  // the output's libavformat muxer; empty: as the output's name or the input tells
    uint32_t ratioPercent = 100;
    // The size mode: N% of the input, bytes of the whole output, or the video's bit rate.
    double sizePercent = 0.0;
    double sizeBytes = 0.0;
    double bitsPerSecond = 0.0;
    bool quiet = false;
    bool verbose = false;  // libavformat's own warnings too
    std::string statsPath;
    mpeg2requant::SliceWorkers* workers = nullptr;
};

// The container path is a module of its own (container_module.h loads it).

// Transport stream packets of 188 bytes, or of 192 with a time code in
// front (.m2ts): the sync byte at `first` and twice more `stride` on.
inline bool syncEvery(const uint8_t* data, size_t size, size_t first, size_t stride) {
    for (size_t k = 0; k < 3; ++k)
        if (first + k * stride >= size || data[first + k * stride] != 0x47) return false;
    return true;
}

// Runs the whole container path and returns the exit code; head holds the
// input's first bytes (a bare video stream's too). Standard input, which cannot be opened again, is read
// through `pipe`, from its first byte on.
int runContainerPath(const ContainerRun& run, const uint8_t* head, size_t headSize, SampleCutter* pipe);

// The module's entry points, as the tool looks them up.
// The module exports these two and nothing else.
extern "C" {
[[gnu::visibility("default")]] int mpeg2requantProbeContainer(const uint8_t* data, size_t size);
[[gnu::visibility("default")]] int mpeg2requantRunContainer(const ContainerRun* run, const uint8_t* head, size_t headSize,
                                                            SampleCutter* pipe);
}
