// Every scale policy, one of each per engine, and which one a stream uses.
#pragma once

#include <cstdint>

#include "ratio_policy.h"
#include "size_policy.h"

enum class ScaleMode : int32_t { ratio, size };

struct ScalePolicies {
    RatioPolicy ratio;
    SizePolicy size;

    ScalePolicy& of(ScaleMode mode) {
        switch (mode) {
        case ScaleMode::size:
            return size;
        case ScaleMode::ratio:
            return ratio;
        }
        return ratio;
    }
};
