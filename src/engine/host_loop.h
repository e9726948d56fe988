// The feeding protocol over an engine, written once: the public
// Requantizer's feed and finish are these, and the engine's own tests use
// them directly on the engine they look into.
#pragma once

#include <cstdint>

#include "mpeg2requant/requantizer.h"

class RequantEngine;

namespace mpeg2requant {

// A fresh stream on e, with these settings.
void startStream(RequantEngine& e, const Settings& settings);
// One sample through e: beginSample, the aheadCount samples announced
// behind it, finishSample, then the pending output the protocol lets out now.
Result feedSample(RequantEngine& e, const uint8_t* data, uint32_t size, const uint8_t* const* aheadData,
                  const uint32_t* aheadSize, int aheadCount, OutputBuffers& buffers);
// The end of the stream on e.
Result finishStream(RequantEngine& e, OutputBuffers& buffers);
Stats statsOf(const RequantEngine& e);

}  // namespace mpeg2requant
