// Program streams (a DVD's VOBs, .mpg) rewritten pack for pack: every pack
// and packet but those of MPEG-2 video leaves byte for byte, with its SCR,
// and each video PES packet's payload is replaced by its requantized bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container_path.h"

// Whether the first bytes are a program stream's: a pack header.
inline bool isProgramStream(const uint8_t* data, size_t size) {
    return size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 && data[3] == 0xBA;
}

// Runs the whole rewrite and returns the exit code; as runContainerPath.
int rewriteProgramStream(const ContainerRun& run, const uint8_t* head, size_t headSize, SampleCutter* pipe);
