// Quantiser scales by quantiser_scale_code, and back, for q_scale_type 1.
#pragma once

#include <cstdint>

// ISO/IEC 13818-2 Table 7-6; code 0 is forbidden and holds 0.
constexpr int32_t nonLinearScale[32] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18,  20,  22,
    24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112,
};

namespace detail {
struct NonLinearCodeTable {
    uint8_t code[113];
};

// Scales that fall between two table steps take the code of the step they
// are closest to from above or below, as the ranges below give.
constexpr NonLinearCodeTable makeNonLinearCode() {
    NonLinearCodeTable t{};
    // Highest scale of each range above 23, with the code of that range.
    constexpr int upper[16] = {26, 29, 33, 37, 41, 45, 49, 53, 60, 67, 75, 83, 90, 100, 107, 112};
    for (int s = 0; s <= 112; ++s) {
        int code = 0;
        if (s <= 8) {
            code = s;
        } else if (s == 9) {
            code = 8;
        } else if (s <= 23) {
            code = s / 2 + 4;
        } else {
            int range = 0;
            while (s > upper[range]) ++range;
            code = 16 + range;
        }
        t.code[s] = uint8_t(code);
    }
    return t;
}
}  // namespace detail

// quantiser_scale_code by scale 0..112 under q_scale_type 1.
constexpr detail::NonLinearCodeTable nonLinearCodeTable = detail::makeNonLinearCode();
inline constexpr const uint8_t (&nonLinearCode)[113] = nonLinearCodeTable.code;

static_assert(nonLinearCode[56] == 24 && nonLinearCode[57] == 24, "scale 56 and 57 share code 24");
static_assert(nonLinearCode[29] == 17 && nonLinearCode[9] == 8 && nonLinearCode[112] == 31, "range table");
