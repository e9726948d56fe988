// The tool's side of the container path, which lives in a module of its own
// (mpeg2requant_containers.so, beside the tool or in the library directory of
// an installation), loaded only when the input is no bare video stream:
// libavformat and the codec libraries it brings take some 20 MiB of memory at
// load, which the elementary path does without.
#pragma once

#include "container_path.h"

// Whether the input's first bytes are a container's rather than a bare video
// elementary stream's. Program and transport streams are told by their first
// bytes, and a stream that begins with a video start code is none; anything
// else libavformat's probing decides.
bool isContainer(const uint8_t* data, size_t size);

// Loads the module and runs the container path in it; the exit code.
int runContainer(const ContainerRun& run, const uint8_t* head, size_t headSize, SampleCutter* pipe);
