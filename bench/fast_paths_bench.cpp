// Each block fast path of the engine against the plain reference of
// tests/support/reference_blocks.h, on the same random blocks: the time
// per block (per_block), so that a change to a window or a block loop has
// a number behind it. The blocks follow one another in one stream, as in a
// slice; the argument picks the kind of block (0 non-intra, 1 intra with
// Table B.14, 2 intra with Table B.15).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "coefficient_codes.h"
#include "level_choice.h"
#include "random_blocks.h"
#include "reference_blocks.h"

namespace {

using ref::firstTableOf;
using ref::Kind;
using ref::tableOf;

constexpr int kBlocks = 4096;

// kBlocks random blocks of a kind in one stream, each behind a DC
// differential where withDc, and what the reference reads of them.
struct Stream {
    ref::Bits bits;
    std::vector<ref::Block> blocks;
    std::vector<int> differentials;
};

Stream makeStream(Kind kind, bool withDc, uint32_t seed) {
    std::mt19937 rng(seed);
    Stream s;
    for (int k = 0; k < kBlocks; ++k) {
        const ref::Sample sample = ref::randomSample(rng, kind);
        const int differential = ref::uniform(rng, -255, 255);
        if (withDc) ref::putDcDifferential(s.bits, differential, false);
        s.bits.append(sample.bits);
        s.blocks.push_back(sample.read);
        s.differentials.push_back(differential);
    }
    return s;
}

Kind kindOf(const benchmark::State& state) {
    return Kind(state.range(0));
}

void perBlock(benchmark::State& state) {
    state.counters["per_block"] = benchmark::Counter(
        double(kBlocks), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Reading every code of a block: the reference against readBlockCodes.
void ReadCodesReference(benchmark::State& state) {
    const Kind kind = kindOf(state);
    const Stream s = makeStream(kind, false, 1);
    for (auto _ : state) {
        ref::Reader in(s.bits.bytes());
        int sum = 0;
        for (int k = 0; k < kBlocks; ++k)
            sum += int(ref::readBlock(in, ref::isIntra(kind), ref::usesTableOne(kind)).pairs.size());
        benchmark::DoNotOptimize(sum);
    }
    perBlock(state);
}

void ReadCodesFast(benchmark::State& state) {
    const Kind kind = kindOf(state);
    const Stream s = makeStream(kind, false, 1);
    ref::BlockRig rig;
    rig.load(s.bits);
    const BitReader start = rig.e.reader;
    for (auto _ : state) {
        BitReader in = start;
        int sum = 0;
        for (int k = 0; k < kBlocks; ++k)
            coeff::readBlockCodes(in, firstTableOf(kind), tableOf(kind), ref::firstPositionOf(kind),
                                  [&](int run, int magnitude, int, int) { sum += run + magnitude; });
        benchmark::DoNotOptimize(sum);
    }
    perBlock(state);
}

// Walking an unchanged block to its end, telling whether its words are the
// writers' own: the reference against walkBlockCodes.
void WalkReference(benchmark::State& state) {
    const Kind kind = kindOf(state);
    const Stream s = makeStream(kind, false, 2);
    for (auto _ : state) {
        ref::Reader in(s.bits.bytes());
        int own = 0;
        for (int k = 0; k < kBlocks; ++k) {
            const ref::Block b = ref::readBlock(in, ref::isIntra(kind), ref::usesTableOne(kind));
            own += ref::writersOwnWords(s.bits.bytes(), b, ref::isIntra(kind), ref::usesTableOne(kind));
        }
        benchmark::DoNotOptimize(own);
    }
    perBlock(state);
}

void WalkFast(benchmark::State& state) {
    const Kind kind = kindOf(state);
    const bool tableOne = ref::usesTableOne(kind);
    const Stream s = makeStream(kind, false, 2);
    ref::BlockRig rig;
    rig.load(s.bits);
    const BitReader start = rig.e.reader;
    for (auto _ : state) {
        BitReader in = start;
        int32_t total = 0;
        for (int k = 0; k < kBlocks; ++k) {
            int32_t count = 0;
            coeff::walkBlockCodes(
                in, firstTableOf(kind), tableOf(kind), tableOne ? vlc::coefficientRuns1 : vlc::coefficientRuns0,
                tableOne ? coeff::longRuns1 : coeff::longRuns0, ref::firstPositionOf(kind), count,
                [&](int, int, int, int length) { total += length; }, [](const BitReader&, int32_t, int32_t) {});
            total += count;
        }
        benchmark::DoNotOptimize(total);
    }
    perBlock(state);
}

// A P-picture block passed on unchanged: read, kept as its input bits where
// its words are the writers' own, and written out.
void CopyNonIntraReference(benchmark::State& state) {
    const Stream s = makeStream(Kind::nonIntra, false, 3);
    for (auto _ : state) {
        ref::Reader in(s.bits.bytes());
        ref::Bits out;
        for (int k = 0; k < kBlocks; ++k) {
            const size_t start = in.position();
            const ref::Block b = ref::readBlock(in, false, false);
            if (ref::writersOwnWords(s.bits.bytes(), b, false, false)) {
                ref::Reader copy(s.bits.bytes(), start);
                for (size_t bit = start; bit < b.end; ++bit) out.putBit(copy.bit());
            } else {
                ref::putBlock(out, b.pairs, false, false);
            }
        }
        benchmark::DoNotOptimize(out.count());
    }
    perBlock(state);
}

void CopyNonIntraFast(benchmark::State& state) {
    const Stream s = makeStream(Kind::nonIntra, false, 3);
    ref::BlockRig rig(s.bits.bytes().size() * 2 + 1024);
    rig.load(s.bits);
    for (auto _ : state) {
        rig.restart();
        rig.e.rateMeasure = 100;
        for (int k = 0; k < kBlocks; ++k) {
            rig.e.copyNonIntraBlock(0);
            coeff::writeStoredBlock(rig.e, rig.e.writer, 0);
        }
        benchmark::DoNotOptimize(rig.e.writer.position);
    }
    perBlock(state);
}

constexpr int kScaleIn = 8;
constexpr int kScaleOut = 12;

// A B-picture block at a growing scale in the ratio mode: read, rescaled
// (every level of 1 dropped) and written.
void RescaleNonIntraReference(benchmark::State& state) {
    const Stream s = makeStream(Kind::nonIntra, false, 4);
    for (auto _ : state) {
        ref::Reader in(s.bits.bytes());
        ref::Bits out;
        for (int k = 0; k < kBlocks; ++k) {
            const ref::Pairs pairs = ref::rescale(ref::readBlock(in, false, false).pairs, kScaleIn, kScaleOut);
            if (!pairs.empty()) ref::putBlock(out, pairs, false, false);
        }
        benchmark::DoNotOptimize(out.count());
    }
    perBlock(state);
}

void RescaleNonIntraFast(benchmark::State& state) {
    const Stream s = makeStream(Kind::nonIntra, false, 4);
    ref::BlockRig rig(s.bits.bytes().size() * 2 + 1024);
    rig.load(s.bits);
    for (auto _ : state) {
        rig.restart();
        rig.e.quantScaleIn = kScaleIn;
        rig.e.quantScaleOut = kScaleOut;
        rig.e.useScaleMode(ScaleMode::ratio);
        for (int k = 0; k < kBlocks; ++k)
            if (rig.e.rescaleNonIntraBlocks(1, 1) != 0) coeff::writeStoredBlock(rig.e, rig.e.writer, 0);
        benchmark::DoNotOptimize(rig.e.writer.position);
    }
    perBlock(state);
}

// An intra block in the ratio mode, its DC differential included: at equal
// scales (range 1 = 1, copied where its words are the writers' own) or at a
// growing one (rescaled by the windows that drop ones).
void IntraReference(benchmark::State& state) {
    const Kind kind = kindOf(state);
    const bool tableOne = ref::usesTableOne(kind);
    const bool equal = state.range(1) == 1;
    const Stream s = makeStream(kind, true, 5);
    for (auto _ : state) {
        ref::Reader in(s.bits.bytes());
        ref::Bits out;
        for (int k = 0; k < kBlocks; ++k) {
            ref::putDcDifferential(out, ref::readDcDifferential(in, false), false);
            const ref::Pairs pairs = ref::readBlock(in, true, tableOne).pairs;
            ref::putBlock(out, equal ? pairs : ref::rescale(pairs, kScaleIn, kScaleOut), true, tableOne);
        }
        benchmark::DoNotOptimize(out.count());
    }
    perBlock(state);
}

void IntraFast(benchmark::State& state) {
    const Kind kind = kindOf(state);
    const Stream s = makeStream(kind, true, 5);
    ref::BlockRig rig(s.bits.bytes().size() * 2 + 1024);
    rig.load(s.bits);
    for (auto _ : state) {
        rig.restart();
        rig.e.headers.intra_vlc_format = ref::usesTableOne(kind);
        rig.e.quantScaleIn = kScaleIn;
        rig.e.quantScaleOut = state.range(1) == 1 ? kScaleIn : kScaleOut;
        rig.e.useScaleMode(ScaleMode::ratio);
        MacroblockState mb{};
        for (int k = 0; k < kBlocks; ++k) {
            mb.dcPredIn[0] = mb.dcPredOut[0] = 0;
            rig.e.requantIntraBlocks(mb, 0, 1);
        }
        benchmark::DoNotOptimize(rig.e.writer.position);
    }
    perBlock(state);
}

// The size mode's choice of a block's levels by rate and distortion.
levels::BlockTerms choiceTerms(Kind kind) {
    return {levels::kDefaultIntraMatrix, levels::kScan[0],        kScaleIn, kScaleOut,
            ref::isIntra(kind),          ref::usesTableOne(kind), 200000};
}

void ChooseLevelsReference(benchmark::State& state) {
    const Kind kind = kindOf(state);
    const Stream s = makeStream(kind, false, 6);
    const levels::BlockTerms terms = choiceTerms(kind);
    for (auto _ : state) {
        ref::Reader in(s.bits.bytes());
        size_t kept = 0;
        for (int k = 0; k < kBlocks; ++k)
            kept +=
                ref::chooseLevels(ref::readBlock(in, ref::isIntra(kind), ref::usesTableOne(kind)).pairs, terms).size();
        benchmark::DoNotOptimize(kept);
    }
    perBlock(state);
}

void ChooseLevelsFast(benchmark::State& state) {
    const Kind kind = kindOf(state);
    const Stream s = makeStream(kind, false, 6);
    const levels::BlockTerms terms = choiceTerms(kind);
    ref::BlockRig rig;
    rig.load(s.bits);
    const BitReader start = rig.e.reader;
    RunLevelPair out[RequantEngine::kBlockSlots];
    for (auto _ : state) {
        BitReader in = start;
        int32_t kept = 0;
        for (int k = 0; k < kBlocks; ++k) {
            kept +=
                kind == Kind::nonIntra
                    ? levels::chooseFor<false, false>(in, vlc::coefficientFirst, vlc::coefficient0, terms, 0, true, out)
                : kind == Kind::intraB15
                    ? levels::chooseFor<true, true>(in, vlc::coefficient1, vlc::coefficient1, terms, 1, false, out)
                    : levels::chooseFor<true, false>(in, vlc::coefficient0, vlc::coefficient0, terms, 1, false, out);
        }
        benchmark::DoNotOptimize(kept);
    }
    perBlock(state);
}

}  // namespace

BENCHMARK(ReadCodesReference)->DenseRange(0, 2);
BENCHMARK(ReadCodesFast)->DenseRange(0, 2);
BENCHMARK(WalkReference)->DenseRange(0, 2);
BENCHMARK(WalkFast)->DenseRange(0, 2);
BENCHMARK(CopyNonIntraReference);
BENCHMARK(CopyNonIntraFast);
BENCHMARK(RescaleNonIntraReference);
BENCHMARK(RescaleNonIntraFast);
BENCHMARK(IntraReference)->ArgsProduct({{1, 2}, {0, 1}});
BENCHMARK(IntraFast)->ArgsProduct({{1, 2}, {0, 1}});
BENCHMARK(ChooseLevelsReference)->DenseRange(0, 2);
BENCHMARK(ChooseLevelsFast)->DenseRange(0, 2);

BENCHMARK_MAIN();
