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

#include "requant_engine.h"
#include "thread_pool.h"

namespace {

std::vector<uint8_t> loadStream(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Feeds the stream as the tool does: one sample at a time, an output
// buffer as large as the sample, the engine drained at the end.
uint64_t requantize(RequantEngine& engine, const std::vector<uint8_t>& stream, uint32_t ratioPercent,
                    uint32_t sampleSize, std::vector<uint8_t>& output) {
    engine.reset();
    engine.setRatio(ratioPercent);
    uint64_t written = 0;
    for (size_t pos = 0; pos < stream.size(); pos += sampleSize) {
        const uint32_t n = uint32_t(std::min<size_t>(sampleSize, stream.size() - pos));
        engine.beginSample(stream.data() + pos, n, output.data(), n);
        // As the tool does: the next sample is announced while this one is
        // finished, and the three after it, as long as those in front are whole.
        const auto announce = [&](size_t at, int ahead) {
            if (at < stream.size())
                engine.expectSample(stream.data() + at, uint32_t(std::min<size_t>(sampleSize, stream.size() - at)), ahead);
        };
        announce(pos + n, 1);
        for (int ahead = 2; ahead <= 4 && pos + n + size_t(ahead - 1) * sampleSize <= stream.size(); ++ahead)
            announce(pos + n + size_t(ahead - 1) * sampleSize, ahead);
        written += uint32_t(engine.finishSample());
    }
    for (uint32_t n; (n = engine.drainAtEnd(output.data(), sampleSize)) > 0;) written += n;
    return written;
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
    // The pool outlives the engine, which stops its workers when it goes.
    std::unique_ptr<ThreadPool> pool;
    if (workers > 1) pool = std::make_unique<ThreadPool>(workers);
    RequantEngine engine;
    engine.setSliceWorkers(pool.get());
    std::vector<uint8_t> output(sampleSize);
    uint64_t written = 0;
    int64_t pictures = 0;
    for (auto _ : state) {
        written = requantize(engine, stream, ratioPercent, sampleSize, output);
        pictures += engine.pictureCount;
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
