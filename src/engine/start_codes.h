// Byte-level start code helpers shared by the sample feeding and the header parser.
#pragma once

#include <cstdint>
#include <cstring>

// 00 00 01 followed by a slice_vertical_position from 0x01 to 0xAF.
inline bool isSliceStartCode(const uint8_t* p) {
    return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] >= 0x01 && p[3] <= 0xAF;
}

// First start-code prefix 00 00 01 that lies whole in [p, end), or null.
// Coded data holds zero bytes every few dozen bytes but two in a row almost
// only in front of start codes, so sixteen positions at a time are tested
// for a pair of zero bytes, and only a hit is looked at byte by byte.
inline const uint8_t* findStartCodePrefix(const uint8_t* p, const uint8_t* end) {
    if (end - p < 3) return nullptr;
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    const uint8_t* q = p;
    for (; end - q >= 17; q += 16) {
        // Loads of q[0..7] and q[1..8], and of q[8..15] and q[9..16]: the
        // same lane of a pair holds a byte and the one behind it, whatever
        // the byte order, so a lane of their OR is 0 where both are.
        uint64_t w[4];
        std::memcpy(&w[0], q, 8);
        std::memcpy(&w[1], q + 1, 8);
        std::memcpy(&w[2], q + 8, 8);
        std::memcpy(&w[3], q + 9, 8);
        const uint64_t front = w[0] | w[1];
        const uint64_t back = w[2] | w[3];
        // Not 0 exactly when a word has a zero byte.
        if ((((front - kOnes) & ~front) | ((back - kOnes) & ~back)) & kHigh) {
            for (int i = 0; i < 16; ++i)
                if (q[i] == 0 && q[i + 1] == 0 && end - (q + i) >= 3 && q[i + 2] == 1) return q + i;
        }
    }
    for (; end - q >= 3; ++q)
        if (q[0] == 0 && q[1] == 0 && q[2] == 1) return q;
    return nullptr;
}
