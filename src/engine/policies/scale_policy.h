// How a stream's output scales are chosen: one policy per way (the ratio
// rule, the size control), picked when the stream starts. The slice,
// macroblock and block layers ask the policy in force and never which one
// it is: at a slice start code what it decides for the slice, for each
// slice header and macroblock its scale; its traits say how blocks whose
// scale changes choose their levels and how the output is padded.
#pragma once

#include <cstdint>

class RequantEngine;

// How the blocks whose scale changes choose their output levels.
enum class LevelChoice : int32_t {
    rescale,         // each level rescaled to the nearest at the new scale
    rateDistortion,  // the nearest or the one below it, by distortion plus lambda times bits (level_choice.h)
};

// What a policy decided for a slice at its start code. A slice worker
// rewrites the slice under its scout's decision, and the walk takes the
// result only where its own decision is the same.
struct SliceDecision {
    double level = 0.0;  // the coarseness of the slice's picture; negative while a scout cannot tell
    double dither = 0.0;  // picks between two steps around a level
    // Nothing is predicted from the slice's picture: the level choice's
    // lambda then follows the input's scale (level_choice.h).
    bool nothingPredicted = false;

    bool decided() const { return level >= 0.0; }
};

inline bool operator==(const SliceDecision& a, const SliceDecision& b) {
    return a.level == b.level && a.dither == b.dither && a.nothingPredicted == b.nothingPredicted;
}
inline bool operator!=(const SliceDecision& a, const SliceDecision& b) {
    return !(a == b);
}

class ScalePolicy {
public:
    struct Traits {
        LevelChoice levels;
        // The rate measure follows the output (sample_feeding.cpp); without
        // it the measure stays at 100 and puts no pressure on blocks.
        bool measuresRate;
        // Pads as the filter always has: a slice to the next word, a sample's
        // output to the word, and a whole zero byte in front of a start code
        // where the bits already end on a byte. Otherwise only to the byte.
        bool filterPadding;
        // Samples announced two or more ahead may be scouted: a result
        // rewritten under a measure that turns out otherwise is rewritten
        // again (parallel_slices.cpp).
        bool scoutsFarAhead;
    };

    explicit ScalePolicy(const Traits& t) : traits(t) {}
    virtual ~ScalePolicy() = default;

    // At a slice start code, before the slice is rewritten or noted: the
    // engine's slice decision. False on a scout that cannot decide yet, as
    // the engine that writes the output will.
    virtual bool decideSlice(RequantEngine& e) = 0;
    // The quantiser_scale_code the slice header gets, from the one it came
    // with; e.quantScaleOut becomes its scale.
    virtual int32_t sliceScale(RequantEngine& e, int32_t code) = 0;
    // The quantiser_scale_code of a macroblock; e.quantScaleOut becomes its scale.
    virtual int32_t macroblockScale(RequantEngine& e, bool intra) = 0;
    // The sequence header's bit_rate_value for the output.
    virtual uint32_t bitRateValue(const RequantEngine& e, uint32_t value) const = 0;
    // On a scout: decisions follow what the output of the engine that
    // writes it measured, under the writer's policy of the same kind.
    virtual void followWriter(const ScalePolicy&) {}

    Traits traits;
};
