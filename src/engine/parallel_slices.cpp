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
    uint32_t outputOffset;
    uint32_t outputCapacity;

    // The result, once rewritten.
    bool done;
    int32_t outputBytes;  // whole words
    uint32_t pendingBits;
    int32_t pendingCount;
    int32_t flushPending;
    int32_t sliceStatus;
    int32_t damagedSlices;
    int32_t passThroughKinds;
    DecodeContext finish;
};

struct SliceJobs {
    // A sample with fewer complete slices is walked as it is.
    static constexpr size_t kFewestJobs = 2;

    std::vector<std::unique_ptr<RequantEngine>> engines;  // engine w for worker w; engine 0 is also the scout
    std::vector<SliceJob> jobs;
    // Which jobs have their result, and the next job nobody has taken yet.
    std::unique_ptr<std::atomic<bool>[]> ready;
    size_t readyCapacity = 0;
    std::atomic<int> nextTask{0};
    bool started = false;
    // What the walk reads as it stands when the jobs start.
    SliceWorkers* host = nullptr;
    uint32_t ratioPercent = 100;
    int32_t rateMeasure = 100;
    int32_t inputEndsAtStartCode = 0;
    std::vector<uint8_t> output;
    std::vector<uint8_t> scoutOutput;  // header bytes the scout writes, not used
    size_t next = 0;                   // the next job the walk looks at

    bool ensureEngines(size_t count);
    // From where the walk stands, in beginSample at a completed carry or in finishSample.
    void scout(const RequantEngine& walker, const RequantEngine::CarryExit* carry);
    bool layOutOutput();
    // Rewrites jobs until none is left to take.
    void work(int worker);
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
        SliceJob job{};
        job.start = s.dc;
        job.sliceEnd = behind != nullptr ? behind : end;
        job.fields = StreamFields::of(s);
        jobs.push_back(job);
        s.readFrom(job.sliceEnd, end);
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
        SliceJob job{};
        job.start = s.dc;
        job.sliceEnd = sliceEnd;
        job.fields = StreamFields::of(s);
        jobs.push_back(job);
        s.readFrom(sliceEnd, s.dc.readEnd);
    }
}

// Room for twice the slice's bytes: a slice needs more only when it is
// damaged beyond parsing, and then it leaves unchanged.
bool SliceJobs::layOutOutput() {
    size_t total = 0;
    for (SliceJob& job : jobs) {
        const size_t bytes = size_t(job.sliceEnd - job.start.readPtr) + 4;
        job.outputOffset = uint32_t(total);
        job.outputCapacity = uint32_t((2 * bytes + 64) & ~size_t(3));
        total += job.outputCapacity;
        if (total > UINT32_MAX) return false;
    }
    if (output.size() < total) output.resize(total);
    if (readyCapacity < jobs.size()) {
        ready.reset(new std::atomic<bool>[jobs.size()]);
        readyCapacity = jobs.size();
    }
    for (size_t k = 0; k < jobs.size(); ++k) ready[k].store(false, std::memory_order_relaxed);
    nextTask.store(0, std::memory_order_relaxed);
    return true;
}

void SliceJobs::work(int worker) {
    RequantEngine& e = *engines[size_t(worker)];
    for (int t; (t = nextTask.fetch_add(1, std::memory_order_relaxed)) < int(jobs.size());) {
        rewrite(e, jobs[size_t(t)]);
        ready[size_t(t)].store(true, std::memory_order_release);
    }
}

void SliceJobs::await(size_t k) {
    while (!ready[k].load(std::memory_order_acquire)) {
        const int t = nextTask.load(std::memory_order_relaxed) < int(jobs.size())
                          ? nextTask.fetch_add(1, std::memory_order_relaxed)
                          : int(jobs.size());
        if (t < int(jobs.size())) {
            rewrite(*engines[0], jobs[size_t(t)]);
            ready[size_t(t)].store(true, std::memory_order_release);
        } else {
            // Taken by another worker and not done yet: a slice takes microseconds.
            host->relax();
        }
    }
}

void SliceJobs::rewrite(RequantEngine& e, SliceJob& job) {
    uint8_t* const area = output.data() + job.outputOffset;
    job.fields.applyTo(e);
    e.ratioPercent.store(ratioPercent, std::memory_order_relaxed);
    e.rateMeasure = rateMeasure;
    e.inputEndsAtStartCode = inputEndsAtStartCode;
    e.dc = job.start;
    e.out = OutputWriter{area, area + job.outputCapacity, 0, 0, 0};
    e.spillLength = 0;
    const uint64_t overflow = e.spillOverflow;
    e.passSlicesUnchanged = 0;
    e.damagedSliceCount = 0;
    e.passThroughKinds = 0;
    e.sliceFlushPending = 0;

    e.rewriteSliceUpTo(job.sliceEnd);

    job.done = e.spillLength == 0 && e.spillOverflow == overflow;
    job.outputBytes = e.out.outputPosition;
    job.pendingBits = e.out.bitAccumulator;
    job.pendingCount = e.out.accumulatedBits;
    job.flushPending = e.sliceFlushPending;
    job.sliceStatus = e.sliceStatus;
    job.damagedSlices = e.damagedSliceCount;
    job.passThroughKinds = e.passThroughKinds;
    job.finish = e.dc;
}

void RequantEngine::setSliceWorkers(SliceWorkers* workers) {
    sliceWorkers = workers;
}

void RequantEngine::prepareSliceJobs(const CarryExit* carry) {
    // Jobs started at a completed carry serve the whole sample.
    if (sliceJobs != nullptr && sliceJobs->started) return;
    if (sliceJobs != nullptr) {
        sliceJobs->jobs.clear();
        sliceJobs->next = 0;
    }
    if (sliceWorkers == nullptr || sliceWorkers->count() < 2 || passSlicesUnchanged) return;
    if (sliceJobs == nullptr && (sliceJobs = new (std::nothrow) SliceJobs) == nullptr) return;
    SliceJobs& s = *sliceJobs;
    try {
        if (!s.ensureEngines(size_t(sliceWorkers->count()))) return;
        if (s.scoutOutput.empty()) s.scoutOutput.resize(kBufferSize);
        s.scout(*this, carry);
        if (s.jobs.size() < SliceJobs::kFewestJobs || !s.layOutOutput()) {
            s.jobs.clear();
            return;
        }
    } catch (const std::bad_alloc&) {
        s.jobs.clear();
        return;
    }
    s.host = sliceWorkers;
    s.ratioPercent = ratioPercent.load(std::memory_order_relaxed);
    s.rateMeasure = rateMeasure;
    s.inputEndsAtStartCode = inputEndsAtStartCode;
    const int workers = int(s.engines.size());
    sliceWorkers->start([&s, workers](int w) {
        if (w > 0 && w < workers) s.work(w);
    });
    s.started = true;
}

void RequantEngine::finishSliceJobs() {
    if (sliceJobs == nullptr || !sliceJobs->started) return;
    // Jobs nobody has taken yet stay undone.
    sliceJobs->nextTask.store(int(sliceJobs->jobs.size()), std::memory_order_relaxed);
    sliceWorkers->wait();
    sliceJobs->started = false;
    sliceJobs->jobs.clear();
}

// At a slice start code, before the walk looks for the slice's end: the
// slice's result, when one was rewritten from where the walk stands.
bool RequantEngine::placeSliceJob(bool checkSpill) {
    if (sliceJobs == nullptr || passSlicesUnchanged) return false;
    SliceJobs& s = *sliceJobs;
    const std::less<const uint8_t*> before;
    while (s.next < s.jobs.size() && before(s.jobs[s.next].start.readPtr, dc.readPtr)) ++s.next;
    if (s.next == s.jobs.size()) return false;
    const size_t k = s.next;
    const SliceJob& job = s.jobs[k];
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
        const uint8_t* area = s.output.data() + job.outputOffset;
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
