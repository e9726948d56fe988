// Byte-level start code helpers shared by the sample feeding and the header parser.
#pragma once

#include <cstdint>
#include <cstring>

// 00 00 01 followed by a slice_vertical_position from 0x01 to 0xAF.
inline bool isSliceStartCode(const uint8_t* p) {
    return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] >= 0x01 && p[3] <= 0xAF;
}

// First start-code prefix 00 00 01 that lies whole in [p, end), or null.
// Scans for the 01 byte with memchr rather than walking byte by byte.
inline const uint8_t* findStartCodePrefix(const uint8_t* p, const uint8_t* end) {
    if (end - p < 3) return nullptr;
    const uint8_t* q = p + 2;
    while (q < end) {
        q = static_cast<const uint8_t*>(std::memchr(q, 1, size_t(end - q)));
        if (!q) return nullptr;
        if (q[-1] == 0 && q[-2] == 0) return q - 2;
        ++q;
    }
    return nullptr;
}
