// Transport streams rewritten packet for packet: every packet of every PID
// but the MPEG-2 video PIDs leaves byte for byte where it was, and each
// video PES packet's payload is replaced by its requantized bytes, in the
// packets (and at the places) the input gave that PES.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container_path.h"

// The packet size of the transport stream these first bytes begin: 188, or
// 192 for packets with a time code in front (.m2ts); 0 for none. Packets
// from the first byte on show three sync bytes; a stream whose first packet
// is cut off (a recording's start) shows eight in a row behind the cut.
inline size_t transportPacketSize(const uint8_t* data, size_t size) {
    if (syncEvery(data, size, 0, 188)) return 188;
    if (syncEvery(data, size, 4, 192)) return 192;
    constexpr size_t kSyncsBehindACut = 8;
    for (size_t first = 1; first < 192; ++first)
        for (const size_t stride : {size_t(188), size_t(192)}) {
            size_t k = 0;
            while (k < kSyncsBehindACut && first + k * stride < size && data[first + k * stride] == 0x47) ++k;
            if (k == kSyncsBehindACut) return stride;
        }
    return 0;
}

inline bool isTransportStream(const uint8_t* data, size_t size) {
    return transportPacketSize(data, size) != 0;
}

// Runs the whole rewrite and returns the exit code; as runContainerPath.
int rewriteTransportStream(const ContainerRun& run, const uint8_t* head, size_t headSize, SampleCutter* pipe);
