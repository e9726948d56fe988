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
// only in front of start codes, so 64 positions at a time are tested for a
// pair of zero bytes, in a loop the compiler turns into vector compares, and
// only a hit is looked at byte by byte.
inline const uint8_t* findStartCodePrefix(const uint8_t* p, const uint8_t* end) {
    if (end - p < 3) return nullptr;
    const uint8_t* q = p;
    for (; end - q >= 65; q += 64) {
        uint8_t pair = 0;
        for (int i = 0; i < 64; ++i) pair |= uint8_t((q[i] | q[i + 1]) == 0);
        if (pair != 0) {
            for (int i = 0; i < 64; ++i)
                if (q[i] == 0 && q[i + 1] == 0 && end - (q + i) >= 3 && q[i + 2] == 1) return q + i;
        }
    }
    for (; end - q >= 3; ++q)
        if (q[0] == 0 && q[1] == 0 && q[2] == 1) return q;
    return nullptr;
}
