// The container path: libavformat demuxes program streams, transport streams,
// Matroska and the like, every MPEG video packet goes through the engine as
// one sample, every other packet is copied, and the same kind of container
// is written back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "async_io.h"

class SliceWorkers;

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
    std::string statsPath;
    SliceWorkers* workers = nullptr;
};

// Whether the input's first bytes are a container's rather than a bare video
// elementary stream's. A stream that begins with a video start code never is,
// so the elementary path does not depend on libavformat's probing.
bool isContainer(const uint8_t* data, size_t size);

// Runs the whole container path and returns the exit code; head holds the
// input's first bytes. Standard input, which cannot be opened again, is read
// through `pipe`, from its first byte on.
int runContainerPath(const ContainerRun& run, const uint8_t* head, size_t headSize, SampleCutter* pipe);
