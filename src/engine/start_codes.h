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
// only in front of start codes, so eight positions at a time are tested for
// a pair of zero bytes, and only a hit is looked at byte by byte.
inline const uint8_t* findStartCodePrefix(const uint8_t* p, const uint8_t* end) {
    if (end - p < 3) return nullptr;
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    const uint8_t* q = p;
    // Loads of q[0..7] and q[1..8]; the same lane of both holds a byte and
    // the one behind it, whatever the byte order.
    for (; end - q >= 9; q += 8) {
        uint64_t here;
        uint64_t behind;
        std::memcpy(&here, q, 8);
        std::memcpy(&behind, q + 1, 8);
        // 0x80 in every lane whose byte is zero, and nowhere else.
        const uint64_t zeroHere = ~(((here & kLow7) + kLow7) | here | kLow7);
        const uint64_t zeroBehind = ~(((behind & kLow7) + kLow7) | behind | kLow7);
        if ((zeroHere & zeroBehind) == 0) continue;
        for (int i = 0; i < 8; ++i)
            if (q[i] == 0 && q[i + 1] == 0 && end - (q + i) >= 3 && q[i + 2] == 1) return q + i;
    }
    for (; end - q >= 3; ++q)
        if (q[0] == 0 && q[1] == 0 && q[2] == 1) return q;
    return nullptr;
}
