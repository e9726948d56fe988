#include "engine_report.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

using mpeg2requant::Result;

void reportPassedThrough(const mpeg2requant::Stats& stats) {
    static const struct {
        uint32_t bit;
        const char* text;
    } kWarnings[] = {
        {mpeg2requant::kPassMpeg1, "MPEG-1 video (pictures without a picture coding extension)"},
        {mpeg2requant::kPassChromaFormat0, "a reserved chroma_format of 0"},
        {mpeg2requant::kPassDPicture, "D pictures"},
        {mpeg2requant::kPassScalable, "a scalable extension"},
        {mpeg2requant::kPassUnknownPictureType, "an unknown picture type"},
    };
    for (const auto& w : kWarnings)
        if (stats.passedThrough & w.bit)
            std::fprintf(stderr, "mpeg2requant: warning: slices of %s passed through unchanged\n", w.text);
    if (stats.damagedSlices > 0)
        std::fprintf(stderr, "mpeg2requant: warning: %" PRId64 " damaged slices passed through unchanged\n",
                     stats.damagedSlices);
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

std::string refusalFor(Result result) {
    switch (result) {
        case Result::done:
            break;
        case Result::noMemory:
            return "out of memory";
        case Result::outputLost:
            return "internal error: output did not fit the engine's spill buffer";
        case Result::stopped:
            return "internal error: the output buffers stopped the engine";
        case Result::badSample:
            return "internal error: a sample the engine cannot take";
    }
    return "";
}
