// Points an engine's reader and writer at test buffers.
#pragma once

#include <cstdint>
#include <vector>

#include "requant_engine.h"

inline void readFromBytes(RequantEngine& e, const std::vector<uint8_t>& bytes) {
    e.dc.readPtr = bytes.data();
    e.dc.readEnd = bytes.data() + bytes.size();
    e.dc.window = 0;
    e.dc.windowBits = 0;
    e.copyBits(0);  // fills the window and copies nothing
}

inline void writeTo(RequantEngine& e, std::vector<uint8_t>& buffer) {
    e.out.outputData = buffer.data();
    e.out.outputEnd = buffer.data() + buffer.size();
    e.out.outputPosition = 0;
}

// The bytes written so far, after padding the last word with zero bits.
inline std::vector<uint8_t> writtenBytes(RequantEngine& e) {
    e.flushOutputWord();
    return std::vector<uint8_t>(e.out.outputData, e.out.outputData + e.out.outputPosition);
}
