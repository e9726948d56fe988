#include "engine_report.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "requant_engine.h"

void reportPassedThrough(const RequantEngine& engine) {
    static const struct {
        int32_t bit;
        const char* text;
    } kWarnings[] = {
        {kPassMpeg1, "MPEG-1 video (pictures without a picture coding extension)"},
        {kPassChromaFormat0, "a reserved chroma_format of 0"},
        {kPassDPicture, "D pictures"},
        {kPassScalable, "a scalable extension"},
        {kPassUnknownPictureType, "an unknown picture type"},
    };
    for (const auto& w : kWarnings)
        if (engine.passThroughKinds & w.bit)
            std::fprintf(stderr, "mpeg2requant: warning: slices of %s passed through unchanged\n", w.text);
    if (engine.damagedSliceCount > 0)
        std::fprintf(stderr, "mpeg2requant: warning: %d damaged slices passed through unchanged\n",
                     engine.damagedSliceCount);
}

void reportTargetMissed(uint64_t in, uint64_t out, double target, bool outOfReach) {
    if (std::fabs(double(out) - target) <= 0.01 * target) return;
    if (outOfReach && double(out) > target)
        std::fprintf(stderr,
                     "mpeg2requant: warning: a size of %.0f bytes is out of reach; the smallest output reached is %" PRIu64
                     " bytes (%.1f%% of the input)\n",
                     target, out, 100.0 * double(out) / double(in));
    else
        std::fprintf(stderr, "mpeg2requant: warning: the output missed its target of %.0f bytes by %+.1f%%\n", target,
                     100.0 * (double(out) - target) / target);
}
