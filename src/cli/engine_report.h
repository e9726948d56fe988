// What the engine could not requantize, and a size target it missed, told
// the same way on the elementary path and the container path.
#pragma once

#include <cstdint>
#include <string>

#include "mpeg2requant/requantizer.h"

// One warning per kind of input whose slices passed through unchanged, and
// one for the damaged slices.
void reportPassedThrough(const mpeg2requant::Stats& stats);

// A size the output missed by more than 1%: out of reach when the coarsest
// level was not enough, else a plain miss.
void reportTargetMissed(uint64_t in, uint64_t out, double target, bool outOfReach);

// Why the output is refused after a feed or finish that did not go through.
std::string refusalFor(mpeg2requant::Result result);
