// Rescaling of quantised levels from the input to the output quantiser scale.
#pragma once

#include <cstdint>

// Reciprocals for ScaleDivider; those of every divisor below 256 (scales,
// or twice them) come from a table, as a block takes few more multiplies
// than one division would cost.
namespace reciprocal {

constexpr uint64_t of(uint32_t divisor) {
    return uint64_t(0xFFFFFFFFu / divisor) + 1;
}

constexpr uint32_t kTabled = 256;
struct Table {
    uint64_t value[kTabled];
};
constexpr Table makeTable() {
    Table t{};
    for (uint32_t d = 1; d < kTabled; ++d) t.value[d] = of(d);
    return t;
}
inline constexpr Table kTable = makeTable();

}  // namespace reciprocal

// Division by a quantiser scale as a multiply with the reciprocal 2^32 /
// divisor rounded up, M = (2^32 + r) / divisor with 0 <= r < divisor. For a
// dividend p = q × divisor + s, p × M / 2^32 = q + (s + p × r / 2^32) / divisor,
// which stays below q + 1 whenever p × (divisor - 1) < 2^32: far more than
// any level (up to 2047) times any scale (up to 112) needs.
class ScaleDivider {
public:
    explicit ScaleDivider(uint32_t divisor)
        : m_reciprocal(divisor < reciprocal::kTabled ? reciprocal::kTable.value[divisor] : reciprocal::of(divisor)) {}
    uint32_t divide(uint32_t dividend) const { return uint32_t(dividend * m_reciprocal >> 32); }
    uint64_t reciprocal() const { return m_reciprocal; }

private:
    uint64_t m_reciprocal;
};

// New magnitude a × scaleIn ÷ scaleOut, truncated. A coefficient whose new
// magnitude is 0 is dropped: that is exactly a magnitude below
// ⌈scaleOut ÷ scaleIn⌉. The multiply by scaleIn joins the reciprocal's: a × (scaleIn × M) is the
// same product as (a × scaleIn) × M, and below 2^50 for any magnitude up to
// 2048 and scale up to 112.
class LevelRescaler {
public:
    LevelRescaler(int32_t scaleIn, int32_t scaleOut)
        : m_factor(uint64_t(uint32_t(scaleIn)) * ScaleDivider(uint32_t(scaleOut)).reciprocal()) {}
    int32_t rescale(int32_t magnitude) const { return int32_t(uint64_t(uint32_t(magnitude)) * m_factor >> 32); }

private:
    uint64_t m_factor;
};
