#include "engine_report.h"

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
