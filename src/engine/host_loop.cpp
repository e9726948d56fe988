#include "host_loop.h"

#include "requant_engine.h"

namespace mpeg2requant {

void startStream(RequantEngine& e, const Settings& settings) {
    e.reset();
    e.setRatio(settings.ratioPercent);
    e.setSizeTarget(settings.size);
    e.setSamplesEndAtPictures(settings.samplesEndAtPictures);
    e.setSliceWorkers(settings.workers);
}

Result feedSample(RequantEngine& e, const uint8_t* data, uint32_t size, const uint8_t* const* aheadData,
                  const uint32_t* aheadSize, int aheadCount, OutputBuffers& buffers) {
    // An empty sample gives an empty output and leaves the stream as it was.
    if (size == 0) {
        buffers.acquire(OutputPurpose::sample, 0);
        return buffers.deliver(0) ? Result::done : Result::stopped;
    }
    const uint64_t lostBefore = e.writer.lost;
    const Buffer own = buffers.acquire(OutputPurpose::sample, 0);
    if (own.data == nullptr || own.size == 0) return Result::stopped;
    if (e.beginSample(data, size, own.data, own.size) != 1) return Result::noMemory;
    for (int k = 0; k < aheadCount; ++k) e.expectSample(aheadData[k], aheadSize[k], k + 1);
    if (!buffers.deliver(uint32_t(e.finishSample()))) return Result::stopped;
    // Output beyond the sample's buffer leads the next sample's, unless too
    // much waits, or each sample's output must be whole.
    while (e.samplesEndAtPictures ? e.writer.spillLength > 0 : e.spillDue()) {
        const Buffer more = buffers.acquire(OutputPurpose::pending, e.writer.spillLength);
        if (more.data == nullptr || more.size == 0) break;
        const uint32_t n = e.drainSpill(more.data, more.size);
        if (!buffers.deliver(n)) return Result::stopped;
        if (n == 0) break;
    }
    return e.writer.lost > lostBefore ? Result::outputLost : Result::done;
}

Result finishStream(RequantEngine& e, OutputBuffers& buffers) {
    const uint64_t lostBefore = e.writer.lost;
    // The first drain also completes what the writer holds, so it is asked
    // for even when nothing seems to be left.
    for (bool first = true; first || e.writer.spillLength + e.carryLength > 0; first = false) {
        const Buffer b = buffers.acquire(OutputPurpose::end, e.writer.spillLength + e.carryLength);
        if (b.data == nullptr || b.size == 0) return first ? Result::done : Result::stopped;
        const uint32_t n = e.drainAtEnd(b.data, b.size);
        if (!buffers.deliver(n)) return Result::stopped;
        if (n == 0) break;
    }
    return e.writer.lost > lostBefore ? Result::outputLost : Result::done;
}

Stats statsOf(const RequantEngine& e) {
    Stats s;
    s.pictures = e.pictureCount;
    s.sequenceHeaders = e.sequenceHeaderCount;
    s.frameRate = e.frameRate;
    s.displayedFrameRate = e.displayedFrameRate();
    s.fieldsCoded = e.fieldsCoded;
    s.fieldPeriodsShown = e.fieldPeriodsShown;
    s.bytesIn = e.totalIn;
    // Between calls the sample's own output and the drains since it are out.
    s.bytesOut = e.totalOut + uint64_t(int64_t(e.writer.position)) + e.drainedSinceSample;
    s.passedThrough = uint32_t(e.passThroughKinds);
    s.damagedSlices = e.damagedSliceCount;
    s.slicesSideBySide = e.sliceJobsPlaced;
    s.outputLost = e.writer.lost;
    s.sizeMode = e.scaleMode == ScaleMode::size;
    if (s.sizeMode) {
        const SizeControl& control = e.policies.size.control;
        s.outOfReach = control.outOfReach();
        s.seconds = control.seconds();
        control.outputShares(int64_t(s.bytesOut), s.outputShares);
    }
    return s;
}

}  // namespace mpeg2requant
