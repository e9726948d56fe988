// The engine alone, in memory: input MB/s and pictures/s for each stream,
// ratio and sample size, on one thread and with one worker per processor (at
// most 16, as the tool runs it). The streams come from bench/streams.sh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <algorithm>
#include <memory>
#include <thread>

#include "mpeg2requant/requantizer.h"
#include "thread_pool.h"

namespace {

std::vector<uint8_t> loadStream(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The tool's buffers: the sample's own and the further ones as large as the
// sample, those at the end as large as a whole sample. The output is only counted.
class CountedOutput final : public mpeg2requant::OutputBuffers {
public:
    explicit CountedOutput(uint32_t sampleSize) : m_buffer(sampleSize), m_sampleSize(sampleSize) {}
    void sample(uint32_t size) { m_size = size; }
    mpeg2requant::Buffer acquire(mpeg2requant::OutputPurpose purpose, uint32_t) override {
        return {m_buffer.data(), purpose == mpeg2requant::OutputPurpose::end ? m_sampleSize : m_size};
    }
    bool deliver(uint32_t count) override {
        m_written += count;
        return true;
    }
    uint64_t written() const { return m_written; }

private:
    std::vector<uint8_t> m_buffer;
    const uint32_t m_sampleSize;
    uint32_t m_size = 0;
    uint64_t m_written = 0;
};

// Feeds the stream as the tool does: one sample at a time, then the end.
// False if the requantizer did not take all of it.
bool requantize(mpeg2requant::Requantizer& r, const mpeg2requant::Settings& settings,
                const std::vector<uint8_t>& stream, uint32_t sampleSize, uint64_t& written) {
    using mpeg2requant::Result;
    r.reset(settings);
    CountedOutput buffers(sampleSize);
    for (size_t pos = 0; pos < stream.size(); pos += sampleSize) {
        const uint32_t n = uint32_t(std::min<size_t>(sampleSize, stream.size() - pos));
        // As the tool does: the next sample is announced, and the three
        // after it as long as those in front are whole.
        const auto announce = [&](size_t at) {
            if (at < stream.size()) r.announce(stream.data() + at, std::min<size_t>(sampleSize, stream.size() - at));
        };
        announce(pos + n);
        for (int ahead = 2; ahead <= 4 && pos + n + size_t(ahead - 1) * sampleSize <= stream.size(); ++ahead)
            announce(pos + n + size_t(ahead - 1) * sampleSize);
        buffers.sample(n);
        if (r.feed(stream.data() + pos, n, buffers) != Result::done) return false;
    }
    const bool finished = r.finish(buffers) == Result::done;
    written = buffers.written();
    return finished;
}

void benchStream(benchmark::State& state, const std::string& path) {
    static std::string loadedPath;
    static std::vector<uint8_t> stream;
    if (loadedPath != path) {
        stream = loadStream(path);
        loadedPath = path;
    }
    if (stream.empty()) {
        state.SkipWithError(("cannot read " + path + " (run bench/streams.sh)").c_str());
        return;
    }
    const uint32_t ratioPercent = uint32_t(state.range(0));
    const uint32_t sampleSize = uint32_t(state.range(1));
    const int workers = int(state.range(2));
    // The pool outlives the requantizer, which stops its workers when it goes.
    std::unique_ptr<ThreadPool> pool;
    if (workers > 1) pool = std::make_unique<ThreadPool>(workers);
    mpeg2requant::Settings settings;
    settings.ratioPercent = ratioPercent;
    settings.workers = pool.get();
    mpeg2requant::Requantizer r(settings);
    uint64_t written = 0;
    int64_t pictures = 0;
    for (auto _ : state) {
        if (!requantize(r, settings, stream, sampleSize, written)) {
            state.SkipWithError("the requantizer refused the stream");
            return;
        }
        pictures += r.stats().pictures;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    state.counters["pictures/s"] = benchmark::Counter(double(pictures), benchmark::Counter::kIsRate);
    state.counters["out/in"] = double(written) / double(stream.size());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 && argv[1][0] != '-' ? argv[1] : "build/bench-streams";
    const int processors = int(std::min(16u, std::max(1u, std::thread::hardware_concurrency())));
    for (const char* name : {"sd576i-20s", "hd1080i-20s"}) {
        const std::string path = dir + "/" + name + ".m2v";
        for (int workers : {1, processors}) {
            if (workers == processors && processors == 1) continue;
            for (int ratio : {100, 150, 200, 300})
                for (int sample : {2048, 65536})
                    benchmark::RegisterBenchmark(name, benchStream, path)
                        ->Args({ratio, sample, workers})
                        ->ArgNames({"ratio%", "sample", "workers"})
                        ->Unit(benchmark::kMillisecond)
                        ->MinTime(1.0)
                        ->UseRealTime();
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
