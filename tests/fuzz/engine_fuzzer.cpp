// Feeds arbitrary bytes through the engine the way the filter does, cut into
// arbitrary samples, with an arbitrary ratio or size target and output buffer sizes, and
// checks what the engine promises about its buffers and its output. A second
// engine rewrites the slices side by side and must give the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "requant_engine.h"
#include "sequential_workers.h"

namespace {

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "engine_fuzzer: broken promise: %s\n", what);
    std::abort();
}

#define CHECK(condition) check(condition, #condition)

// Input layout: ratio (2 bytes), cut seed (2 bytes), output buffer mode (1 byte), then the stream.
// Bit 3 of the mode chooses the size mode, aiming at 100 / ratio of the input;
// bit 2 announces the next sample to the side-by-side engine, bit 4 with it
// the one after that, and bit 5 with both the two after those.
struct Header {
    uint32_t ratioPercent;
    uint32_t seed;
    uint8_t outputMode;
};
constexpr size_t kHeaderSize = 5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeaderSize) return 0;
    const Header h{uint32_t(data[0] | data[1] << 8), uint32_t(data[2] | data[3] << 8) | 1, data[4]};
    const uint8_t* stream = data + kHeaderSize;
    const size_t length = size - kHeaderSize;

    static RequantEngine engine;
    static SequentialWorkers workers(3);
    static RequantEngine aside;
    const bool sizeMode = (h.outputMode & 8) != 0;
    for (RequantEngine* e : {&engine, &aside}) {
        e->reset();
        e->setRatio(h.ratioPercent);
        SizeTarget target;
        target.fraction = 100.0 / std::max<uint32_t>(h.ratioPercent, 1);
        if (sizeMode) e->setSizeTarget(target);
    }
    aside.setSliceWorkers(&workers);

    uint32_t state = h.seed;
    const uint32_t maxSample = 1u + (h.seed >> 4) % 4096;
    std::vector<uint8_t> output;
    std::vector<uint8_t> asideOutput;
    uint64_t totalOut = 0;
    std::vector<size_t> cuts;
    for (size_t pos = 0; pos < length;) {
        state = state * 1103515245u + 12345u;
        pos += std::min<size_t>(length - pos, 1 + (state >> 8) % maxSample);
        cuts.push_back(pos);
    }
    // Each sample in a buffer of its own, as media samples are, so that a
    // read outside it is caught; the next four are there already, for the
    // side-by-side engine to be told of them when the header says so.
    const auto sampleAt = [&](size_t i) {
        if (i >= cuts.size()) return std::vector<uint8_t>();
        const size_t from = i == 0 ? 0 : cuts[i - 1];
        return std::vector<uint8_t>(stream + from, stream + cuts[i]);
    };
    const int ahead = (h.outputMode & 4) == 0 ? 0 : (h.outputMode & 16) == 0 ? 1 : (h.outputMode & 32) == 0 ? 2 : 4;
    std::vector<uint8_t> upcoming[5];
    for (size_t k = 0; k < 5; ++k) upcoming[k] = sampleAt(k);
    for (size_t i = 0; i < cuts.size(); ++i) {
        // Moved, each keeps its bytes where they were announced.
        const std::vector<uint8_t> sample = std::move(upcoming[0]);
        for (size_t k = 0; k < 4; ++k) upcoming[k] = std::move(upcoming[k + 1]);
        upcoming[4] = sampleAt(i + 5);
        const size_t n = sample.size();
        // Mostly output buffers as large as the sample, as the filter gives; sometimes smaller ones.
        const size_t outSize = (h.outputMode & 3) == 0 ? n / 2 + 1 : n;
        output.resize(outSize);
        asideOutput.resize(outSize);
        CHECK(engine.beginSample(sample.data(), uint32_t(n), output.data(), uint32_t(outSize)) == 1);
        CHECK(aside.beginSample(sample.data(), uint32_t(n), asideOutput.data(), uint32_t(outSize)) == 1);
        for (int k = 0; k < ahead && !upcoming[k].empty(); ++k)
            aside.expectSample(upcoming[k].data(), uint32_t(upcoming[k].size()), k + 1);
        const int32_t written = engine.finishSample();
        CHECK(written >= 0 && size_t(written) <= outSize);
        CHECK(aside.finishSample() == written);
        CHECK(std::equal(output.begin(), output.begin() + written, asideOutput.begin()));
        totalOut += uint64_t(written);
        // As the tool and the filter do: what did not fit goes out in further buffers.
        for (uint32_t extra; (extra = engine.drainSpill(output.data(), uint32_t(outSize))) > 0;) {
            CHECK(aside.drainSpill(asideOutput.data(), uint32_t(outSize)) == extra);
            CHECK(std::equal(output.begin(), output.begin() + extra, asideOutput.begin()));
            totalOut += extra;
        }
        CHECK(aside.spillLength == 0);
        CHECK(engine.carryLength <= RequantEngine::kBufferSize);
        CHECK(engine.spillLength <= RequantEngine::kSpillCapacity);
        // The size mode keeps the last bits of a sample for the next one.
        CHECK(sizeMode ? engine.out.accumulatedBits < 32 : engine.out.accumulatedBits == 0);
    }
    std::vector<uint8_t> tail(4096);
    std::vector<uint8_t> asideTail(tail.size());
    for (uint32_t n; (n = engine.drainAtEnd(tail.data(), uint32_t(tail.size()))) > 0;) {
        CHECK(aside.drainAtEnd(asideTail.data(), uint32_t(asideTail.size())) == n);
        CHECK(std::equal(tail.begin(), tail.begin() + n, asideTail.begin()));
        totalOut += n;
    }
    CHECK(aside.drainAtEnd(asideTail.data(), uint32_t(asideTail.size())) == 0);
    CHECK(aside.pictureCount == engine.pictureCount && aside.damagedSliceCount == engine.damagedSliceCount);
    CHECK(engine.carryLength == 0 && engine.spillLength == 0);
    CHECK(engine.spillOverflow == 0);
    // Padding in front of start codes is all the engine adds; runaway output is a fault.
    CHECK(totalOut <= 2 * uint64_t(length) + 64);
    return 0;
}
