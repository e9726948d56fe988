// Side-by-side slices. Before finishSample walks a sample's units in order,
// a scout engine runs through the sample ahead of it: it reads the headers
// and notes, for every slice that the walk will rewrite, where it starts
// and ends and the stream state the headers in front of it leave. Engines
// of their own then rewrite those slices at the same time, each into an
// output area of its own, set to that state. The walk takes each result
// where it would have rewritten the slice itself: it pads to the byte as
// the slice would have, appends the slice's bits and pads to the next word
// where the slice would have. The output is the same bytes as that of a
// walk that rewrites every slice itself; a slice whose result does not
// match the walk's own state, or did not fit its area, is rewritten there.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "requant_engine.h"
#include "slice_workers.h"
#include "start_codes.h"

namespace {

// The fields the headers set, which is what the slice layer reads of them.
struct StreamFields {
    int32_t horizontal_size;
    int32_t vertical_size;
    int32_t frame_rate_code;
    int32_t frame_rate_extension_n;
    int32_t frame_rate_extension_d;
    int32_t progressive_sequence;
    int32_t chroma_format;
    int32_t picture_coding_type;
    int32_t f_code[4];
    int32_t picture_structure;
    int32_t frame_pred_frame_dct;
    int32_t concealment_motion_vectors;
    int32_t intra_vlc_format;
    int32_t pictureCodingExtensionSeen;
    int32_t scalableExtensionSeen;
    int32_t q_scale_type;

    // Calls f(engine field, own field) for every field.
    template <class Engine, class Fields, class F>
    static void pairs(Engine& e, Fields& s, F f) {
        f(e.horizontal_size, s.horizontal_size);
        f(e.vertical_size, s.vertical_size);
        f(e.frame_rate_code, s.frame_rate_code);
        f(e.frame_rate_extension_n, s.frame_rate_extension_n);
        f(e.frame_rate_extension_d, s.frame_rate_extension_d);
        f(e.progressive_sequence, s.progressive_sequence);
        f(e.chroma_format, s.chroma_format);
        f(e.picture_coding_type, s.picture_coding_type);
        for (int i = 0; i < 4; ++i) f(e.f_code[i], s.f_code[i]);
        f(e.picture_structure, s.picture_structure);
        f(e.frame_pred_frame_dct, s.frame_pred_frame_dct);
        f(e.concealment_motion_vectors, s.concealment_motion_vectors);
        f(e.intra_vlc_format, s.intra_vlc_format);
        f(e.pictureCodingExtensionSeen, s.pictureCodingExtensionSeen);
        f(e.scalableExtensionSeen, s.scalableExtensionSeen);
        f(e.dc.q_scale_type, s.q_scale_type);
    }

    static StreamFields of(const RequantEngine& e) {
        StreamFields s{};
        pairs(e, s, [](const int32_t& from, int32_t& to) { to = from; });
        return s;
    }

    void applyTo(RequantEngine& e) const {
        pairs(e, *this, [](int32_t& to, const int32_t& from) { to = from; });
    }

    // Plain 32-bit fields, so there are no padding bytes to compare.
    bool operator==(const StreamFields& o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};

static_assert(sizeof(StreamFields) == 19 * sizeof(int32_t), "no padding in StreamFields");

}  // namespace

struct SliceJob {
    // The slice: the reader as the walk will stand at its start code, and
    // the start code behind it.
    DecodeContext start;
    const uint8_t* sliceEnd;
    StreamFields fields;
    uint8_t* area;
    uint32_t areaCapacity;

    // The result, once ready.
    std::atomic<bool> ready;
    bool done;            // false when the result did not fit the area
    int32_t outputBytes;  // whole words
    uint32_t pendingBits;
    int32_t pendingCount;
    int32_t flushPending;
    int32_t sliceStatus;
    int32_t damagedSlices;
    int32_t passThroughKinds;
    DecodeContext finish;
};

// The scout notes jobs while the workers already rewrite the ones noted, so
// jobs and output areas live in blocks that never move.
struct SliceJobs {
    static constexpr size_t kJobsPerBlock = 256;
    static constexpr size_t kAreaBlockSize = size_t(1) << 20;

    std::vector<std::unique_ptr<RequantEngine>> engines;  // engine w for worker w; engine 0 is also the scout
    // Sized before the workers start; the scout fills in blocks as it needs them.
    std::vector<std::unique_ptr<SliceJob[]>> jobBlocks;
    size_t noted = 0;                  // jobs noted so far, on the scout's side
    std::atomic<size_t> published{0};  // jobs the workers may take
    std::atomic<bool> scouted{false};  // no job will be noted any more
    std::atomic<size_t> nextTask{0};   // the first job nobody has taken
    std::atomic<bool> cancelled{false};
    bool started = false;
    size_t next = 0;  // the next job the walk looks at

    std::vector<std::unique_ptr<uint8_t[]>> areaBlocks;
    std::vector<size_t> areaBlockSizes;
    size_t areaBlock = 0;
    size_t areaUsed = 0;
    std::vector<uint8_t> scoutOutput;  // header bytes the scout writes, not used

    // What the walk reads as it stands when the jobs start.
    SliceWorkers* host = nullptr;
    uint32_t ratioPercent = 100;
    int32_t rateMeasure = 100;
    int32_t inputEndsAtStartCode = 0;

    SliceJob& job(size_t k) { return jobBlocks[k / kJobsPerBlock][k % kJobsPerBlock]; }
    bool ensureEngines(size_t count);
    // From where the walk stands, in beginSample at a completed carry or in finishSample.
    void scout(const RequantEngine& walker, const RequantEngine::CarryExit* carry);
    void note(const RequantEngine& s, const uint8_t* sliceEnd);
    // Rewrites jobs as they are published until the scout is done and none is left.
    void work(RequantEngine& e);
    // Returns once job k has its result, doing jobs on the way.
    void await(size_t k);
    void rewrite(RequantEngine& e, SliceJob& job);
};

void destroySliceJobs(SliceJobs* jobs) {
    delete jobs;
}

bool SliceJobs::ensureEngines(size_t count) {
    while (engines.size() < count) {
        std::unique_ptr<RequantEngine> e(new (std::nothrow) RequantEngine);
        if (!e || !e->carryBuffer) return false;
        e->deferSliceFlush = 1;
        engines.push_back(std::move(e));
    }
    return true;
}

// A job for the slice at the scout's position, with an area of room for its
// bytes and an eighth more: a slice that needs more is rewritten by the walk.
void SliceJobs::note(const RequantEngine& s, const uint8_t* sliceEnd) {
    const size_t k = noted;
    if (k / kJobsPerBlock >= jobBlocks.size()) throw std::bad_alloc();
    if (!jobBlocks[k / kJobsPerBlock]) jobBlocks[k / kJobsPerBlock].reset(new SliceJob[kJobsPerBlock]);
    const size_t bytes = size_t(sliceEnd - s.dc.readPtr) + 4;
    const size_t capacity = (bytes + bytes / 8 + 64) & ~size_t(3);
    while (areaBlock < areaBlocks.size() && areaUsed + capacity > areaBlockSizes[areaBlock]) {
        ++areaBlock;
        areaUsed = 0;
    }
    if (areaBlock == areaBlocks.size()) {
        const size_t size = std::max(kAreaBlockSize, capacity);
        areaBlocks.emplace_back(new uint8_t[size]);
        areaBlockSizes.push_back(size);
    }
    SliceJob& j = job(k);
    j.start = s.dc;
    j.sliceEnd = sliceEnd;
    j.fields = StreamFields::of(s);
    j.area = areaBlocks[areaBlock].get() + areaUsed;
    j.areaCapacity = uint32_t(capacity);
    j.ready.store(false, std::memory_order_relaxed);
    areaUsed += capacity;
    noted = k + 1;
    published.store(noted, std::memory_order_release);
}

// Walks the sample as finishSample does, reading headers and stepping over
// the slices it would rewrite.
void SliceJobs::scout(const RequantEngine& walker, const RequantEngine::CarryExit* carry) {
    RequantEngine& s = *engines[0];
    StreamFields::of(walker).applyTo(s);
    s.ratioPercent.store(walker.ratioPercent.load(std::memory_order_relaxed), std::memory_order_relaxed);
    s.dc = walker.dc;
    s.inputEndsAtStartCode = walker.inputEndsAtStartCode;
    s.out = OutputWriter{scoutOutput.data(), scoutOutput.data() + scoutOutput.size(), 0, 0, 0};
    s.spillLength = 0;
    if (carry != nullptr) {
        // The carried unit, when it is a slice, then the headers behind it
        // in the carry, then on into the new sample as beginSample goes.
        const uint8_t* const begin = s.dc.readPtr;
        const uint8_t* const end = s.dc.readEnd;
        if (s.dc.windowBits != 0 || end - begin < 4 || !isSliceStartCode(begin)) return;
        const uint8_t* const behind = findStartCodePrefix(begin + 3, end);
        const uint8_t* const sliceEnd = behind != nullptr ? behind : end;
        note(s, sliceEnd);
        s.readFrom(sliceEnd, end);
        s.parseHeaders();
        if (carry->emitWindow) s.emitWindowBits();
        if (carry->loadSeamWord) {
            s.dc.window = carry->seamWord;
            s.dc.windowBits = 32;
        }
        s.dc.readPtr = carry->readPtr;
        s.dc.readEnd = carry->readEnd;
        s.inputEndsAtStartCode = 0;
    }
    while (s.dc.readPtr < s.dc.readEnd) {
        s.out = OutputWriter{scoutOutput.data(), scoutOutput.data() + scoutOutput.size(), 0, 0, 0};
        s.spillLength = 0;
        const int32_t r = s.parseHeaders();
        if (r == 0) break;
        const uint8_t* sliceEnd = nullptr;
        if (r < 0 || s.nextSliceStartCode(&sliceEnd) == nullptr) break;
        note(s, sliceEnd);
        s.readFrom(sliceEnd, s.dc.readEnd);
    }
}

void SliceJobs::work(RequantEngine& e) {
    for (;;) {
        if (cancelled.load(std::memory_order_relaxed)) return;
        size_t t = nextTask.load(std::memory_order_relaxed);
        if (t >= published.load(std::memory_order_acquire)) {
            if (scouted.load(std::memory_order_acquire) && t >= published.load(std::memory_order_acquire)) return;
            host->relax();
            continue;
        }
        if (!nextTask.compare_exchange_weak(t, t + 1, std::memory_order_relaxed)) continue;
        SliceJob& j = job(t);
        rewrite(e, j);
        j.ready.store(true, std::memory_order_release);
    }
}

// The walk runs behind the scout, on the same thread: every job is noted.
void SliceJobs::await(size_t k) {
    SliceJob& wanted = job(k);
    while (!wanted.ready.load(std::memory_order_acquire)) {
        size_t t = nextTask.load(std::memory_order_relaxed);
        if (t >= noted) {
            // Taken by another worker and not done yet: a slice takes microseconds.
            host->relax();
        } else if (nextTask.compare_exchange_weak(t, t + 1, std::memory_order_relaxed)) {
            SliceJob& j = job(t);
            rewrite(*engines[0], j);
            j.ready.store(true, std::memory_order_release);
        }
    }
}

void SliceJobs::rewrite(RequantEngine& e, SliceJob& j) {
    j.fields.applyTo(e);
    e.ratioPercent.store(ratioPercent, std::memory_order_relaxed);
    e.rateMeasure = rateMeasure;
    e.inputEndsAtStartCode = inputEndsAtStartCode;
    e.dc = j.start;
    e.out = OutputWriter{j.area, j.area + j.areaCapacity, 0, 0, 0};
    e.spillLength = 0;
    const uint64_t overflow = e.spillOverflow;
    e.passSlicesUnchanged = 0;
    e.damagedSliceCount = 0;
    e.passThroughKinds = 0;
    e.sliceFlushPending = 0;

    e.rewriteSliceUpTo(j.sliceEnd);

    j.done = e.spillLength == 0 && e.spillOverflow == overflow;
    j.outputBytes = e.out.outputPosition;
    j.pendingBits = e.out.bitAccumulator;
    j.pendingCount = e.out.accumulatedBits;
    j.flushPending = e.sliceFlushPending;
    j.sliceStatus = e.sliceStatus;
    j.damagedSlices = e.damagedSliceCount;
    j.passThroughKinds = e.passThroughKinds;
    j.finish = e.dc;
}

void RequantEngine::setSliceWorkers(SliceWorkers* workers) {
    sliceWorkers = workers;
}

void RequantEngine::prepareSliceJobs(const CarryExit* carry) {
    // Jobs started at a completed carry serve the whole sample.
    if (sliceJobs != nullptr && sliceJobs->started) return;
    if (sliceWorkers == nullptr || sliceWorkers->count() < 2 || passSlicesUnchanged) return;
    if (sliceJobs == nullptr && (sliceJobs = new (std::nothrow) SliceJobs) == nullptr) return;
    SliceJobs& s = *sliceJobs;
    s.noted = 0;
    s.next = 0;
    try {
        if (!s.ensureEngines(size_t(sliceWorkers->count()))) return;
        if (s.scoutOutput.empty()) s.scoutOutput.resize(kBufferSize);
        // A slice takes at least its four start-code bytes.
        const size_t bytes = size_t(dc.readEnd - dc.readPtr) + (carry ? size_t(carry->readEnd - carry->readPtr) : 0);
        const size_t blocks = (bytes / 4 + 2) / SliceJobs::kJobsPerBlock + 1;
        if (s.jobBlocks.size() < blocks) s.jobBlocks.resize(blocks);
    } catch (const std::bad_alloc&) {
        return;
    }
    s.published.store(0, std::memory_order_relaxed);
    s.scouted.store(false, std::memory_order_relaxed);
    s.nextTask.store(0, std::memory_order_relaxed);
    s.cancelled.store(false, std::memory_order_relaxed);
    s.areaBlock = 0;
    s.areaUsed = 0;
    s.host = sliceWorkers;
    s.ratioPercent = ratioPercent.load(std::memory_order_relaxed);
    s.rateMeasure = rateMeasure;
    s.inputEndsAtStartCode = inputEndsAtStartCode;

    const int workers = int(s.engines.size());
    sliceWorkers->start([&s, workers](int w) {
        if (w > 0 && w < workers) s.work(*s.engines[size_t(w)]);
    });
    s.started = true;
    try {
        s.scout(*this, carry);
    } catch (const std::bad_alloc&) {
        // The jobs noted so far stand.
    }
    s.scouted.store(true, std::memory_order_release);
}

void RequantEngine::finishSliceJobs() {
    if (sliceJobs == nullptr || !sliceJobs->started) return;
    // Jobs nobody has taken yet stay undone.
    sliceJobs->cancelled.store(true, std::memory_order_relaxed);
    sliceWorkers->wait();
    sliceJobs->started = false;
    sliceJobs->noted = 0;
}

// At a slice start code, before the walk looks for the slice's end: the
// slice's result, when one was rewritten from where the walk stands.
bool RequantEngine::placeSliceJob(bool checkSpill) {
    if (sliceJobs == nullptr || passSlicesUnchanged) return false;
    SliceJobs& s = *sliceJobs;
    const std::less<const uint8_t*> before;
    while (s.next < s.noted && before(s.job(s.next).start.readPtr, dc.readPtr)) ++s.next;
    if (s.next == s.noted) return false;
    const size_t k = s.next;
    const SliceJob& job = s.job(k);
    if (job.start.readPtr != dc.readPtr || job.start.readEnd != dc.readEnd || job.start.window != dc.window ||
        job.start.windowBits != dc.windowBits || !(job.fields == StreamFields::of(*this)))
        return false;
    // From the same reader the walk would find the same end, and it would
    // stop rewriting here.
    if (checkSpill && spillLength > kBufferSize) passSlicesUnchanged = 1;
    if (passSlicesUnchanged) return false;
    s.await(k);
    if (!job.done) return false;
    ++s.next;

    // The slice pads to the byte in front of its start code, which its own
    // engine, starting on a word, did not need to.
    if (job.outputBytes > 0 || job.pendingCount > 0) {
        alignOutput();
        const uint8_t* area = job.area;
        const uint8_t* const areaEnd = area + job.outputBytes;
        // On a byte boundary the bytes are copied as they are, behind the
        // pending ones; what does not make a whole word goes back into the
        // accumulator.
        const uint32_t pendingBytes = uint32_t(out.accumulatedBits) / 8;
        const size_t total = pendingBytes + size_t(job.outputBytes);
        if (total <= size_t(out.outputEnd - out.outputData - out.outputPosition)) {
            uint8_t* const target = out.outputData + out.outputPosition;
            for (uint32_t i = 0; i < pendingBytes; ++i)
                target[i] = uint8_t(out.bitAccumulator >> (8 * (pendingBytes - 1 - i)));
            std::memcpy(target + pendingBytes, area, size_t(job.outputBytes));
            const size_t whole = total & ~size_t(3);
            uint32_t rest = 0;
            for (size_t i = whole; i < total; ++i) rest = rest << 8 | target[i];
            out.outputPosition += int32_t(whole);
            out.bitAccumulator = rest;
            out.accumulatedBits = int32_t(8 * (total - whole));
            area = areaEnd;
        }
        BitWriter writer(*this);
        writer.copyBytes(area, areaEnd);
        if (job.pendingCount > 0) writer.put(job.pendingBits & ((uint32_t(1) << job.pendingCount) - 1), job.pendingCount);
        writer.storeTo(out);
    }
    if (job.flushPending) flushOutputWord();
    dc = job.finish;
    sliceStatus = job.sliceStatus;
    damagedSliceCount += job.damagedSlices;
    passThroughKinds |= job.passThroughKinds;
    sliceJobsPlaced += 1;
    return true;
}
