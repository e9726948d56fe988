// Feeds arbitrary bytes through the engine by the hosts' own loop, cut into
// arbitrary samples, with an arbitrary ratio or size target and output buffer sizes, and
// checks what the engine promises about its buffers and its output. A second
// engine rewrites the slices side by side and must give the same bytes, in
// the same buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host_loop.h"
#include "requant_engine.h"
#include "sequential_workers.h"

namespace {

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "engine_fuzzer: broken promise: %s\n", what);
    std::abort();
}

#define CHECK(condition) check(condition, #condition)

using mpeg2requant::OutputPurpose;
using mpeg2requant::Result;

// The host's side: buffers of one size for the sample and what waits beyond
// it, 4096 bytes at the end; every delivery of a call is kept, to be
// compared with the other engine's.
class RecordedOutput final : public mpeg2requant::OutputBuffers {
public:
    // A new call, whose buffers (but those at the end) hold size bytes.
    void startCall(uint32_t size) {
        m_size = size;
        bytes.clear();
        deliveries.clear();
    }
    mpeg2requant::Buffer acquire(OutputPurpose purpose, uint32_t) override {
        CHECK(m_lent == 0);
        m_lent = purpose == OutputPurpose::end ? 4096 : m_size;
        m_purpose = purpose;
        m_buffer.resize(m_lent);
        return {m_buffer.data(), m_lent};
    }
    bool deliver(uint32_t count) override {
        CHECK(count <= m_lent);
        bytes.insert(bytes.end(), m_buffer.begin(), m_buffer.begin() + count);
        deliveries.push_back({m_purpose, count});
        m_lent = 0;
        return true;
    }
    bool operator==(const RecordedOutput& o) const { return bytes == o.bytes && deliveries == o.deliveries; }

    std::vector<uint8_t> bytes;
    std::vector<std::pair<OutputPurpose, uint32_t>> deliveries;

private:
    std::vector<uint8_t> m_buffer;
    uint32_t m_size = 0;
    uint32_t m_lent = 0;  // the buffer out, not yet delivered
    OutputPurpose m_purpose = OutputPurpose::sample;
};

// A feed asks for the sample's buffer once, first; the end for at least one.
bool protocolKept(const RecordedOutput& out, OutputPurpose first) {
    if (out.deliveries.empty() || out.deliveries[0].first != first) return false;
    const OutputPurpose rest = first == OutputPurpose::sample ? OutputPurpose::pending : OutputPurpose::end;
    return std::all_of(out.deliveries.begin() + 1, out.deliveries.end(),
                       [&](const auto& d) { return d.first == rest; });
}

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
    mpeg2requant::Settings settings;
    settings.ratioPercent = h.ratioPercent;
    if (sizeMode) settings.size.fraction = 100.0 / std::max<uint32_t>(h.ratioPercent, 1);
    mpeg2requant::startStream(engine, settings);
    settings.workers = &workers;
    mpeg2requant::startStream(aside, settings);

    uint32_t state = h.seed;
    const uint32_t maxSample = 1u + (h.seed >> 4) % 4096;
    RecordedOutput output;
    RecordedOutput asideOutput;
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
        const uint32_t outSize = uint32_t((h.outputMode & 3) == 0 ? n / 2 + 1 : n);
        output.startCall(outSize);
        asideOutput.startCall(outSize);
        CHECK(mpeg2requant::feedSample(engine, sample.data(), uint32_t(n), nullptr, nullptr, 0, output) ==
              Result::done);
        const uint8_t* aheadData[4];
        uint32_t aheadSize[4];
        int told = 0;
        for (; told < ahead && !upcoming[told].empty(); ++told) {
            aheadData[told] = upcoming[told].data();
            aheadSize[told] = uint32_t(upcoming[told].size());
        }
        CHECK(mpeg2requant::feedSample(aside, sample.data(), uint32_t(n), aheadData, aheadSize, told, asideOutput) ==
              Result::done);
        CHECK(protocolKept(output, OutputPurpose::sample));
        CHECK(asideOutput == output);
        totalOut += output.bytes.size();
        CHECK(aside.writer.spillLength == engine.writer.spillLength);
        CHECK(engine.carryLength <= RequantEngine::kBufferSize);
        CHECK(engine.writer.spillLength <= RequantEngine::kSpillCapacity);
        // The size mode keeps the last bits of a sample for the next one.
        CHECK(sizeMode ? engine.writer.bits < 32 : engine.writer.bits == 0);
    }
    output.startCall(0);
    asideOutput.startCall(0);
    CHECK(mpeg2requant::finishStream(engine, output) == Result::done);
    CHECK(mpeg2requant::finishStream(aside, asideOutput) == Result::done);
    CHECK(protocolKept(output, OutputPurpose::end));
    CHECK(asideOutput == output);
    totalOut += output.bytes.size();
    CHECK(aside.pictureCount == engine.pictureCount && aside.damagedSliceCount == engine.damagedSliceCount);
    CHECK(engine.carryLength == 0 && engine.writer.spillLength == 0);
    CHECK(mpeg2requant::statsOf(engine).bytesOut == totalOut);
    // Padding in front of start codes is all the engine adds; runaway output is a fault.
    CHECK(totalOut <= 2 * uint64_t(length) + 64);
    return 0;
}
