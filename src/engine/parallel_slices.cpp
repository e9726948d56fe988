// Side-by-side slices. A scout engine is fed the same samples as the engine
// that writes the output (the walk), at the latest when the walk begins a
// sample and one sample ahead when the host announces the next one. It runs
// the walk's own code, except that it notes every slice the walk will
// rewrite, with where it starts and ends and the stream state in front of
// it, instead of rewriting it. Workers with engines of their own rewrite the
// noted slices as soon as they are noted, each into an output area of its
// own. The walk takes each result where it would have rewritten the slice
// itself: it pads to the byte as the slice would have, appends the slice's
// bits and pads to the next word where the slice would have. The output is
// the same bytes as that of a walk that rewrites every slice itself; a slice
// whose result does not match the walk's own state, or did not fit its
// area, is rewritten by the walk.
//
// In the ratio mode the host may announce samples further ahead too, up to
// four. The scout notes their slices at once, and the workers rewrite them
// under the rate measure the walk has now. The walk's own measure for such
// a sample is known only once it has begun the sample in front of it, since
// it depends on the output up to there. A rewritten slice is the same bytes
// under every measure that answers the questions its rewriting asked of the
// measure the same way; once the measure of a sample is known, the workers
// rewrite again the slices of it that were rewritten under a measure
// outside that range, and take it for the ones they have yet to rewrite.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "requant_engine.h"
#include "mpeg2requant/requantizer.h"
#include "start_codes.h"

namespace {

// A job's state, with its number, so that a worker that took a number long
// ago cannot mistake a later job in the same slot for its own.
enum JobStatus : uint64_t { kFree = 0, kTaken = 1, kDone = 2 };
uint64_t jobState(size_t k, JobStatus status) {
    return uint64_t(k) << 2 | status;
}

struct SliceJob {
    uint64_t sample;  // as the scout counted it
    // The slice: the reader as the walk will stand at its start code, and
    // the start code behind it. A slice read from the scout's carry buffer
    // is copied, and start points into the copy.
    BitReader start;
    const uint8_t* sliceEnd;
    const uint8_t* carryCopy;  // the copy, or null
    StreamHeaders headers;  // as the scout stood at the slice
    uint32_t ratioPercent;
    int32_t rateMeasure;
    ScaleMode scaleMode;
    SliceDecision slice;
    bool inputEndsAtStartCode;
    uint8_t* area;
    uint32_t areaCapacity;
    std::atomic<uint64_t> state;

    // The result, once done.
    bool done;            // false when the result did not fit the area
    int32_t outputBytes;  // whole words
    uint32_t pendingBits;
    int32_t pendingCount;
    bool flushPending;
    int32_t sliceStatus;
    bool sliceStarted;
    int32_t damagedSlices;
    int32_t passThroughKinds;
    int32_t rateMeasureFloor;  // the measures the result holds for
    int32_t rateMeasureCeiling;
    BitReader finish;

    // Whether the result is the slice's bytes under this rate measure too.
    bool standsFor(int32_t measure) const { return measure >= rateMeasureFloor && measure <= rateMeasureCeiling; }
};

// Output areas of the jobs of one sample, in blocks that never move.
struct AreaPool {
    static constexpr size_t kBlockSize = size_t(1) << 20;
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    std::vector<size_t> sizes;
    size_t block = 0;
    size_t used = 0;

    void reset() {
        block = 0;
        used = 0;
    }
    uint8_t* take(size_t bytes) {
        while (block < blocks.size() && used + bytes > sizes[block]) {
            ++block;
            used = 0;
        }
        if (block == blocks.size()) {
            const size_t size = std::max(kBlockSize, bytes);
            std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[size]);
            if (!b) return nullptr;
            blocks.push_back(std::move(b));
            sizes.push_back(size);
        }
        uint8_t* const p = blocks[block].get() + used;
        used += bytes;
        return p;
    }
};

}  // namespace

// What the walk stood at for the scout to take a sample as the walk will.
struct ScoutStart {
    uint32_t ratioPercent;
    int32_t rateMeasure;
    uint64_t totalIn;
    uint64_t totalOut;
    ScaleMode scaleMode;
    bool samplesEndAtPictures;

    static ScoutStart of(const RequantEngine& e) {
        return {e.ratioPercent.load(std::memory_order_relaxed), e.rateMeasure, e.totalIn, e.totalOut, e.scaleMode,
                e.samplesEndAtPictures};
    }
};

struct SliceJobs {
    // Jobs alive at most: those of two samples of some 2 MB of ordinary
    // video. Slices beyond that are rewritten by the walk.
    static constexpr size_t kJobsPerBlock = 256;
    static constexpr size_t kRingBlocks = 32;
    static constexpr size_t kRing = kJobsPerBlock * kRingBlocks;

    SliceWorkers* host = nullptr;
    int workers = 0;
    std::vector<std::unique_ptr<RequantEngine>> engines;  // engine w for worker w; 0 for the feeding thread
    std::unique_ptr<RequantEngine> scout;
    std::vector<uint8_t> scoutOutput;  // header bytes the scout writes, not used
    bool disabled = false;             // the scout lost track of the stream

    // Job k lives in slot k of a ring of blocks, allocated on first use.
    std::vector<std::unique_ptr<SliceJob[]>> ring{kRingBlocks};
    size_t noted = 0;      // on the feeding thread
    size_t firstAlive = 0; // jobs below are retired
    std::atomic<size_t> published{0};
    std::atomic<size_t> nextTask{0};
    std::atomic<bool> stopping{false};
    bool roundStarted = false;

    // Samples as counted by beginSample; the scout is at most kAhead ahead.
    static constexpr uint64_t kAhead = 4;
    static constexpr int kRanges = 8;
    uint64_t walkSample = 0;
    uint64_t scoutSample = 0;
    // The jobs of a sample the scout has run on, and the bytes it ran on.
    struct Range {
        uint64_t sample;
        size_t first;
        size_t last;
        const uint8_t* input;
        uint32_t length;
        bool settled;  // its measure is known
    };
    Range ranges[kRanges] = {};
    AreaPool pools[kRanges];
    // The walk's measure of a sample once it is known: the sample's number
    // in the upper half, the measure in the lower; 0 before.
    std::atomic<uint64_t> measures[kRanges] = {};
    // Jobs to be rewritten again, in the order they were found.
    static constexpr size_t kRedo = 1024;
    std::atomic<size_t> redo[kRedo] = {};
    std::atomic<size_t> redoPublished{0};
    std::atomic<size_t> redoNext{0};
    size_t next = 0;  // the next job the walk looks at
    // A sample announced two or more ahead is scouted while the walk waits
    // for a slice, or before the walk takes the next sample or announcement,
    // with what the walk stood at when it was announced.
    struct Deferred {
        const RequantEngine* walker = nullptr;  // whose walk announced the sample
        const uint8_t* input = nullptr;
        uint32_t length = 0;
        ScoutStart start{};
        bool due = false;
    } deferred;

    SliceJob& job(size_t k) { return ring[(k / kJobsPerBlock) % kRingBlocks][k % kJobsPerBlock]; }
    Range& range(uint64_t sample) { return ranges[sample % kRanges]; }
    bool setUp(int count);
    void scoutAhead(const RequantEngine& walker, const uint8_t* input, uint32_t length);
    void scoutAhead(const RequantEngine& walker, const ScoutStart& start, const uint8_t* input, uint32_t length);
    void scoutDeferred();
    void settle(uint64_t sample, int32_t measure);
    bool settledMeasure(uint64_t sample, int32_t& measure) const;
    void confirm(const RequantEngine& walker, uint64_t sample, const uint8_t* input, uint32_t length);
    void note(const RequantEngine& s, const uint8_t* sliceEnd);
    void keepWorkersRunning();
    void work(int worker);
    void await(size_t k, size_t sampleEnd);
    void retire(uint64_t sample);
    void stop();
    void rewrite(RequantEngine& e, SliceJob& j, int32_t measure);
    void run(RequantEngine& e, size_t k);
    bool take(size_t& k);
};

void destroySliceJobs(SliceJobs* jobs) {
    if (jobs != nullptr) jobs->stop();
    delete jobs;
}

bool SliceJobs::setUp(int count) {
    workers = count;
    while (engines.size() < size_t(count)) {
        std::unique_ptr<RequantEngine> e(new (std::nothrow) RequantEngine);
        if (!e || !e->carryBuffer) return false;
        e->deferSliceFlush = true;
        engines.push_back(std::move(e));
    }
    if (!scout) {
        scout.reset(new (std::nothrow) RequantEngine);
        if (!scout || !scout->carryBuffer) return false;
        scout->m_scoutSink = this;
        scoutOutput.resize(RequantEngine::kBufferSize);
    }
    return true;
}

// The scout takes the next sample as the walk will: with the walk's totals
// and ratio, so that it measures the rate as the walk will when it begins
// that sample. On a sample further ahead it measures with the same totals,
// which lack the output of the samples in between.
void SliceJobs::scoutAhead(const RequantEngine& walker, const uint8_t* input, uint32_t length) {
    scoutAhead(walker, ScoutStart::of(walker), input, length);
}

void SliceJobs::scoutDeferred() {
    if (!deferred.due) return;
    deferred.due = false;
    scoutAhead(*deferred.walker, deferred.start, deferred.input, deferred.length);
}

void SliceJobs::scoutAhead(const RequantEngine& walker, const ScoutStart& start, const uint8_t* input,
                           uint32_t length) {
    RequantEngine& s = *scout;
    const uint64_t sample = ++scoutSample;
    pools[sample % kRanges].reset();
    range(sample) = {sample, noted, noted, input, length, false};
    s.ratioPercent.store(start.ratioPercent, std::memory_order_relaxed);
    s.rateMeasure = start.rateMeasure;
    s.totalIn = start.totalIn;
    s.totalOut = start.totalOut;
    s.writer.position = 0;
    s.writer.spillLength = 0;
    s.useScaleMode(start.scaleMode);
    s.samplesEndAtPictures = start.samplesEndAtPictures;
    s.policy->followWriter(*walker.policy);
    if (s.beginSample(input, length, scoutOutput.data(), uint32_t(scoutOutput.size())) == 1) s.finishSample();
    s.writer.spillLength = 0;
    range(sample).last = noted;
    keepWorkersRunning();
}

// The walk's measure of a sample is known: jobs of it yet to be rewritten
// take it, and the ones rewritten already under a measure it does not stand
// in for are rewritten again. A job being rewritten checks the measure once
// it is done. Jobs that did not fit their area are left to the walk.
void SliceJobs::settle(uint64_t sample, int32_t measure) {
    Range& r = range(sample);
    if (r.sample != sample || r.settled) return;
    r.settled = true;
    measures[sample % kRanges].store(sample << 32 | uint32_t(measure));
    for (size_t k = r.first; k < r.last; ++k) {
        // Jobs not done yet take the measure themselves. A done one is taken
        // while it is looked at, so that nobody else takes it meanwhile.
        SliceJob& j = job(k);
        uint64_t expected = jobState(k, kDone);
        if (!j.state.compare_exchange_strong(expected, jobState(k, kTaken))) continue;
        const size_t at = redoPublished.load(std::memory_order_relaxed);
        if (!j.done || j.standsFor(measure) ||
            at - redoNext.load(std::memory_order_relaxed) >= kRedo) {
            j.state.store(jobState(k, kDone));
            continue;
        }
        j.state.store(jobState(k, kFree));
        redo[at % kRedo].store(k, std::memory_order_relaxed);
        redoPublished.store(at + 1, std::memory_order_release);
    }
}

bool SliceJobs::settledMeasure(uint64_t sample, int32_t& measure) const {
    const uint64_t m = measures[sample % kRanges].load();
    if (m >> 32 != (sample & 0xFFFFFFFFu)) return false;
    measure = int32_t(uint32_t(m));
    return true;
}

// The host gives or announces again a sample the scout ran ahead on: other
// bytes than it ran on leave it out of step with the stream for good. The
// next sample's measure is known once the walk has begun the one in front
// of it, and the walk's own sample's when it begins it.
void SliceJobs::confirm(const RequantEngine& walker, uint64_t sample, const uint8_t* input, uint32_t length) {
    const Range& r = range(sample);
    if (input != r.input || length != r.length) {
        stop();
        disabled = true;
    } else if (sample <= walkSample + 1) {
        settle(sample, walker.rateMeasureAt(walker.ratioPercent.load(std::memory_order_relaxed)));
    }
}

// A job for the slice at the scout's position, with an area of room for its
// bytes and an eighth more: a slice that needs more is rewritten by the walk.
// Nothing is noted when there is no room; the walk then rewrites the slice.
void SliceJobs::note(const RequantEngine& s, const uint8_t* sliceEnd) {
    const size_t k = noted;
    if (k - firstAlive >= kRing) return;
    std::unique_ptr<SliceJob[]>& block = ring[(k / kJobsPerBlock) % kRingBlocks];
    if (!block) {
        block.reset(new (std::nothrow) SliceJob[kJobsPerBlock]);
        if (!block) return;
        for (size_t i = 0; i < kJobsPerBlock; ++i) block[i].state.store(jobState(0, kDone), std::memory_order_relaxed);
    }
    const std::less<const uint8_t*> before;
    const BitReader at = s.reader.settled();
    const bool inCarry = !before(at.ptr(), s.carryBuffer) && before(at.ptr(), s.carryBuffer + s.kBufferSize);
    if (inCarry && at.bitsLoaded() != 0) return;
    const size_t copied = inCarry ? size_t(at.end() - at.ptr()) : 0;
    const size_t bytes = size_t(sliceEnd - at.ptr()) + 4;
    const size_t capacity = (bytes + bytes / 8 + 64) & ~size_t(3);
    uint8_t* const area = pools[scoutSample % kRanges].take(capacity + copied);
    if (area == nullptr) return;

    SliceJob& j = job(k);
    j.sample = scoutSample;
    j.start = at;
    j.sliceEnd = sliceEnd;
    j.carryCopy = nullptr;
    if (inCarry) {
        uint8_t* const copy = area + capacity;
        std::memcpy(copy, at.ptr(), copied);
        j.start.readFrom(copy, copy + copied);
        j.sliceEnd = copy + (sliceEnd - at.ptr());
        j.carryCopy = copy;
    }
    j.headers = s.headers;
    j.ratioPercent = s.ratioPercent.load(std::memory_order_relaxed);
    j.rateMeasure = s.rateMeasure;
    j.scaleMode = s.scaleMode;
    j.slice = s.slice;
    j.inputEndsAtStartCode = s.inputEndsAtStartCode;
    j.area = area;
    j.areaCapacity = uint32_t(capacity);
    j.state.store(jobState(k, kFree), std::memory_order_relaxed);
    noted = k + 1;
    published.store(noted, std::memory_order_release);
}

// The workers start with the first job and take jobs until they are stopped.
void SliceJobs::keepWorkersRunning() {
    if (workers < 2 || roundStarted) return;
    host->start([this](int w) {
        if (w > 0 && w < workers) work(w);
    });
    roundStarted = true;
}

// Rewrites job k unless it was cancelled or is already someone's: under its
// sample's measure where that is known, and again when it became known
// meanwhile and the result does not stand for it. Once done, a job is only
// read: should its measure become known after this last look, settle finds
// it done, or the walk rewrites the slice.
void SliceJobs::run(RequantEngine& e, size_t k) {
    SliceJob& j = job(k);
    uint64_t expected = jobState(k, kFree);
    if (!j.state.compare_exchange_strong(expected, jobState(k, kTaken))) return;
    int32_t measure = j.rateMeasure;
    settledMeasure(j.sample, measure);
    for (;;) {
        rewrite(e, j, measure);
        int32_t settled = measure;
        if (!j.done || !settledMeasure(j.sample, settled) || j.standsFor(settled)) break;
        measure = settled;
    }
    j.state.store(jobState(k, kDone));
}

// The next job to rewrite again or, when there is none, the next one to rewrite.
bool SliceJobs::take(size_t& k) {
    size_t r = redoNext.load(std::memory_order_relaxed);
    if (r < redoPublished.load(std::memory_order_acquire)) {
        if (!redoNext.compare_exchange_weak(r, r + 1, std::memory_order_relaxed)) return false;
        k = redo[r % kRedo].load(std::memory_order_relaxed);
        return true;
    }
    size_t t = nextTask.load(std::memory_order_relaxed);
    if (t >= published.load(std::memory_order_acquire)) return false;
    if (!nextTask.compare_exchange_weak(t, t + 1, std::memory_order_relaxed)) return false;
    k = t;
    return true;
}

void SliceJobs::work(int worker) {
    RequantEngine& e = *engines[size_t(worker)];
    for (int idle = 0; !stopping.load(std::memory_order_relaxed);) {
        size_t k = 0;
        if (!take(k)) {
            host->relax(++idle);
            continue;
        }
        idle = 0;
        run(e, k);
    }
}

// Returns once job k is done. Meanwhile the walk does jobs of its sample
// that nobody has taken yet itself: those up to k rather than waiting for
// them to be taken, later ones rather than idling while a worker does k.
void SliceJobs::await(size_t k, size_t sampleEnd) {
    for (int waits = 0; job(k).state.load(std::memory_order_acquire) != jobState(k, kDone);) {
        // Waiting to be rewritten again: the walk does it.
        if (job(k).state.load(std::memory_order_relaxed) == jobState(k, kFree) && k < nextTask.load(std::memory_order_relaxed)) {
            run(*engines[0], k);
            continue;
        }
        size_t t = nextTask.load(std::memory_order_relaxed);
        if (t >= sampleEnd) {
            // Taken by a worker and not done yet: a slice takes microseconds,
            // and a sample announced ahead can be scouted meanwhile.
            if (deferred.due) {
                scoutDeferred();
                continue;
            }
            host->relax(++waits);
        } else if (nextTask.compare_exchange_weak(t, t + 1, std::memory_order_relaxed)) {
            run(*engines[0], t);
        }
    }
}

// The sample's memory goes back to the host: jobs nobody has taken are
// cancelled, taken ones awaited. Once is enough for a sample.
void SliceJobs::retire(uint64_t sample) {
    const Range& r = range(sample);
    if (r.sample != sample || firstAlive >= r.last) return;
    for (size_t k = r.first; k < r.last; ++k) {
        uint64_t expected = jobState(k, kFree);
        if (job(k).state.compare_exchange_strong(expected, jobState(k, kDone), std::memory_order_acquire)) continue;
        for (int waits = 0; job(k).state.load(std::memory_order_acquire) != jobState(k, kDone);) host->relax(++waits);
    }
    firstAlive = r.last;
}

void SliceJobs::stop() {
    if (!roundStarted) return;
    stopping.store(true);
    host->wait();
    roundStarted = false;
    stopping.store(false);
    for (size_t k = firstAlive; k < noted; ++k) job(k).state.store(jobState(k, kDone), std::memory_order_relaxed);
    firstAlive = noted;
}

void SliceJobs::rewrite(RequantEngine& e, SliceJob& j, int32_t measure) {
    e.headers = j.headers;
    e.ratioPercent.store(j.ratioPercent, std::memory_order_relaxed);
    e.rateMeasure = measure;
    e.useScaleMode(j.scaleMode);
    e.slice = j.slice;
    e.inputEndsAtStartCode = j.inputEndsAtStartCode;
    e.reader = j.start;
    e.writer.writeInto(j.area, j.area + j.areaCapacity, 0);
    e.writer.pending = 0;
    e.writer.bits = 0;
    e.writer.spillLength = 0;
    const uint64_t lost = e.writer.lost;
    e.passSlicesUnchanged = false;
    e.damagedSliceCount = 0;
    e.passThroughKinds = 0;
    e.sliceFlushPending = false;
    e.resetRateMeasureRange();

    e.rewriteSliceUpTo(j.sliceEnd);

    j.done = e.writer.spillLength == 0 && e.writer.lost == lost;
    j.outputBytes = e.writer.position;
    j.pendingBits = e.writer.pendingBits();
    j.pendingCount = e.writer.bits;
    j.flushPending = e.sliceFlushPending;
    j.sliceStatus = e.sliceStatus;
    j.sliceStarted = e.sliceStarted;
    j.damagedSlices = e.damagedSliceCount;
    j.passThroughKinds = e.passThroughKinds;
    j.rateMeasureFloor = e.rateMeasureFloor;
    j.rateMeasureCeiling = e.rateMeasureCeiling;
    j.finish = e.reader;
}

void RequantEngine::setSliceWorkers(SliceWorkers* workers) {
    stopSliceJobs();
    destroySliceJobs(m_sliceJobs);
    m_sliceJobs = nullptr;
    m_sliceWorkers = workers;
}

void RequantEngine::noteScoutedSlice(const uint8_t* sliceEnd) {
    m_scoutSink->note(*this, sliceEnd);
}

// At the start of beginSample, before the rate is measured: the scout takes
// the sample unless it already ran ahead on it.
void RequantEngine::scoutSample(const uint8_t* input, uint32_t length) {
    if (m_sliceWorkers == nullptr || m_sliceWorkers->count() < 2 || m_scoutSink != nullptr) return;
    if (m_sliceJobs == nullptr && (m_sliceJobs = new (std::nothrow) SliceJobs) == nullptr) return;
    SliceJobs& s = *m_sliceJobs;
    if (s.disabled) return;
    if (s.host == nullptr) {
        s.host = m_sliceWorkers;
        try {
            if (!s.setUp(m_sliceWorkers->count())) {
                s.disabled = true;
                return;
            }
        } catch (const std::bad_alloc&) {
            s.disabled = true;
            return;
        }
    }
    s.scoutDeferred();
    const uint64_t sample = ++s.walkSample;
    s.next = s.range(sample).first;
    if (s.scoutSample >= sample) {
        // It ran ahead on what the host announced.
        s.confirm(*this, sample, input, length);
        return;
    }
    s.scoutAhead(*this, input, length);
    s.next = s.range(sample).first;
}

void RequantEngine::expectSample(const uint8_t* input, uint32_t length, int ahead) {
    if (m_sliceJobs == nullptr || m_sliceJobs->disabled || input == nullptr) return;
    SliceJobs& s = *m_sliceJobs;
    if (ahead < 1) return;
    s.scoutDeferred();
    const uint64_t sample = s.walkSample + uint64_t(ahead);
    if (s.scoutSample >= sample) {
        s.confirm(*this, sample, input, length);
    } else if (s.scoutSample == sample - 1 && ahead == 1) {
        s.scoutAhead(*this, input, length);
    } else if (s.scoutSample == sample - 1 && policy->traits.scoutsFarAhead && uint64_t(ahead) <= SliceJobs::kAhead) {
        s.deferred = {this, input, length, ScoutStart::of(*this), true};
    }
}

void RequantEngine::retireSliceJobs() {
    if (m_sliceJobs != nullptr && !m_sliceJobs->disabled) m_sliceJobs->retire(m_sliceJobs->walkSample);
}

void RequantEngine::stopSliceJobs() {
    if (m_sliceJobs == nullptr) return;
    m_sliceJobs->stop();
    // The scout starts again with the stream.
    m_sliceJobs->scout.reset();
    m_sliceJobs->host = nullptr;
    m_sliceJobs->walkSample = 0;
    m_sliceJobs->scoutSample = 0;
    m_sliceJobs->disabled = false;
    for (auto& r : m_sliceJobs->ranges) r = {};
    for (auto& m : m_sliceJobs->measures) m.store(0, std::memory_order_relaxed);
    m_sliceJobs->deferred = {};
}

// At a slice start code, before the walk looks for the slice's end: the
// slice's result, when one was rewritten from where the walk stands.
bool RequantEngine::placeSliceJob(bool checkSpill) {
    if (m_sliceJobs == nullptr || m_sliceJobs->disabled || passSlicesUnchanged) return false;
    SliceJobs& s = *m_sliceJobs;
    const SliceJobs::Range& r = s.range(s.walkSample);
    if (r.sample != s.walkSample) return false;
    // The walk reads the sample in order; a slice read from the carry comes first.
    reader.settle();
    const bool inCarry = reader.ptr() == carryBuffer;
    if (!inCarry) {
        const std::less<const uint8_t*> before;
        while (s.next < r.last &&
               (s.job(s.next).carryCopy != nullptr || before(s.job(s.next).start.ptr(), reader.ptr())))
            ++s.next;
    }
    if (s.next >= r.last) return false;
    const size_t k = s.next;
    const SliceJob& job = s.job(k);
    const uint32_t ratio = ratioPercent.load(std::memory_order_relaxed);
    if (inCarry) {
        const size_t length = size_t(reader.end() - reader.ptr());
        if (job.carryCopy == nullptr || size_t(job.start.end() - job.start.ptr()) != length ||
            std::memcmp(job.start.ptr(), reader.ptr(), length) != 0)
            return false;
    } else if (job.start.ptr() != reader.ptr() || job.start.end() != reader.end()) {
        return false;
    }
    if (job.start.window() != reader.window() || job.start.bitsLoaded() != reader.bitsLoaded() ||
        job.ratioPercent != ratio || job.scaleMode != scaleMode || job.slice != slice ||
        job.inputEndsAtStartCode != inputEndsAtStartCode || job.headers != headers)
        return false;
    // From the same reader the walk would find the same end, and it would
    // stop rewriting here.
    if (checkSpill && writer.spillLength > kBufferSize) passSlicesUnchanged = true;
    if (passSlicesUnchanged) return false;
    s.await(k, r.last);
    // Rewritten under another rate measure, the slice is the same bytes as
    // long as that measure answered every question the rewriting asked of
    // it as this one does.
    if (!job.done || !job.standsFor(rateMeasure)) return false;
    ++s.next;

    // The slice pads to the byte in front of its start code, which its own
    // engine, starting on a word, did not need to; bytes in front of the
    // next start code that were no slice are copied as they come.
    if (job.outputBytes > 0 || job.pendingCount > 0) {
        if (job.sliceStarted) alignOutput();
        const uint8_t* area = job.area;
        const uint8_t* const areaEnd = area + job.outputBytes;
        // On a byte boundary the bytes are copied as they are, behind the
        // pending ones; what does not make a whole word goes back into the
        // accumulator.
        const uint32_t pendingBytes = uint32_t(writer.bits) / 8;
        const size_t total = pendingBytes + size_t(job.outputBytes);
        if (total <= size_t(writer.end - writer.data - writer.position)) {
            uint8_t* const target = writer.data + writer.position;
            const uint32_t pending = writer.pendingBits();
            for (uint32_t i = 0; i < pendingBytes; ++i) target[i] = uint8_t(pending >> (8 * (pendingBytes - 1 - i)));
            std::memcpy(target + pendingBytes, area, size_t(job.outputBytes));
            const size_t whole = total & ~size_t(3);
            uint32_t rest = 0;
            for (size_t i = whole; i < total; ++i) rest = rest << 8 | target[i];
            writer.position += int32_t(whole);
            writer.pending = rest;
            writer.bits = int32_t(8 * (total - whole));
            area = areaEnd;
        }
        BitWriter out = writer;
        out.copyBytes(area, areaEnd);
        if (job.pendingCount > 0) out.put(job.pendingBits, job.pendingCount);
        writer = out;
    }
    if (job.flushPending) endSliceOutput();
    const uint8_t* const base = reader.ptr();
    reader = job.finish;
    // Where the reader stopped in the copy, in the carry.
    if (inCarry)
        reader.continueAt(base + (job.finish.ptr() - job.start.ptr()), base + (job.finish.end() - job.start.ptr()));
    sliceStatus = job.sliceStatus;
    damagedSliceCount += job.damagedSlices;
    passThroughKinds |= job.passThroughKinds;
    sliceJobsPlaced += 1;
    return true;
}
