// Points an engine's reader and writer at test buffers.
#pragma once

#include <cstdint>
#include <vector>

#include "requant_engine.h"

inline void readFromBytes(RequantEngine& e, const std::vector<uint8_t>& bytes) {
    e.reader.readFrom(bytes.data(), bytes.data() + bytes.size());
    e.copyBits(0);  // fills the window and copies nothing
}

// An empty output: nothing pending and nothing spilled.
inline void writeTo(RequantEngine& e, std::vector<uint8_t>& buffer) {
    e.writer.writeInto(buffer.data(), buffer.data() + buffer.size(), 0);
    e.writer.pending = 0;
    e.writer.bits = 0;
    e.writer.spillLength = 0;
}

// The bytes written so far, after padding the last word with zero bits.
inline std::vector<uint8_t> writtenBytes(RequantEngine& e) {
    e.writer.padToWord();
    return std::vector<uint8_t>(e.writer.data, e.writer.data + e.writer.position);
}
