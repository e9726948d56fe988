// Engine state and the feeding of media samples: headers are parsed where
// they lie, every unit whose end is in sight is rewritten, and the last,
// incomplete unit of a sample waits in the carry buffer for the next one.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "level_choice.h"
#include "requant_engine.h"
#include "start_codes.h"

RequantEngine::RequantEngine()
    : ratioPercent(100),
      carryBuffer(nullptr),
      spillBuffer(nullptr),
      policy(&policies.ratio),
      m_sliceWorkers(nullptr),
      m_sliceJobs(nullptr),
      m_scoutSink(nullptr) {
    reset();
}

RequantEngine::~RequantEngine() {
    destroySliceJobs(m_sliceJobs);
    releaseBuffers();
}

void RequantEngine::reset() {
    stopSliceJobs();
    releaseBuffers();

    ratioPercent.store(100, std::memory_order_relaxed);
    rateMeasure = 100;
    resetRateMeasureRange();
    totalIn = 0;
    totalOut = 0;
    drainedSinceSample = 0;
    pictureCount = 0;
    sequenceHeaderCount = 0;
    frameRate = 0.0;
    fieldsCoded = 0;
    fieldPeriodsShown = 0;

    inputData = nullptr;
    inputLength = 0;
    carryLength = 0;
    inputEndsAtStartCode = false;
    samplesEndAtPictures = false;
    passSlicesUnchanged = false;
    damagedSliceCount = 0;
    unreadBehind = 0;
    readBufferEnd = nullptr;
    policies.size.start(SizeTarget{});
    useScaleMode(ScaleMode::ratio);
    slice = SliceDecision{};
    sliceJobsPlaced = 0;
    writer = BitWriter{};
    reader = BitReader{};

    headers = StreamHeaders{};
    loadDefaultIntraMatrix();
    loadDefaultNonIntraMatrix();
    passThroughKinds = 0;

    blocksPerMacroblock = 0;
    mbWidth = 0;
    mbHeight = 0;
    parseError = false;
    sliceStatus = kSliceNotRewritten;
    sliceStarted = false;
    deferSliceFlush = false;
    sliceFlushPending = false;
    quantScaleIn = 1;
    quantScaleOut = 1;
    lastQuantScaleOut = 1;
    codedBlockPattern = 0;
    std::memset(savedPMV, 0, sizeof savedPMV);
    vectorCodesCanonical = true;
    std::memset(blockStore, 0, sizeof blockStore);
    std::memset(blockBits, 0, sizeof blockBits);
    sliceData = nullptr;

    spillBuffer = new (std::nothrow) uint8_t[kSpillCapacity];
    carryBuffer = new (std::nothrow) uint8_t[kBufferSize];
    // Without both buffers the engine refuses every sample.
    if (!spillBuffer || !carryBuffer) releaseBuffers();
    writer.spill = spillBuffer;
    writer.spillCapacity = spillBuffer ? kSpillCapacity : 0;
}

void RequantEngine::releaseBuffers() {
    delete[] carryBuffer;
    carryBuffer = nullptr;
    delete[] spillBuffer;
    spillBuffer = nullptr;
    writer.spill = nullptr;
    writer.spillCapacity = 0;
    writer.spillLength = 0;
}

void RequantEngine::setRatio(uint32_t value) {
    ratioPercent.store(value == 0 ? 1 : value, std::memory_order_relaxed);
}

int32_t RequantEngine::rateMeasureAt(uint32_t ratio) const {
    if (!policy->traits.measuresRate || totalOut <= kRateMeasureStart || totalIn == 0) return rateMeasure;
    return int32_t(uint32_t(uint64_t(std::max<uint32_t>(ratio, 100)) * totalOut / totalIn));
}

uint32_t RequantEngine::effectiveRatio() const {
    return std::max<uint32_t>(ratioPercent.load(std::memory_order_relaxed), 100);
}

void RequantEngine::readFrom(const uint8_t* begin, const uint8_t* end) {
    reader.readFrom(begin, end);
    readBufferEnd = end;
}

int32_t RequantEngine::beginSample(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t outputSize) {
    // Nothing may still be working on the last sample.
    retireSliceJobs();
    if (!input || !output || !carryBuffer || !spillBuffer) return -1;
    scoutSample(input, length);

    inputData = input;
    inputLength = length;
    readFrom(input, input + length);
    inputEndsAtStartCode = false;
    passSlicesUnchanged = false;

    // The measure compares the output up to the sample before last with the
    // input up to the last sample. Output counts as it is delivered, in the
    // sample's buffer or in the host's further buffers.
    rateMeasure = rateMeasureAt(ratioPercent.load(std::memory_order_relaxed));
    totalIn += length;
    totalOut += uint64_t(int64_t(writer.position)) + drainedSinceSample;
    drainedSinceSample = 0;

    writer.writeInto(output, output + outputSize, int32_t(takeSpill(output, outputSize)));

    if (carryLength == 0) return 1;

    // A slice start code whose last byte arrives with this sample: look at
    // the last three carried bytes together with the first three new ones.
    const uint32_t tail = std::min<uint32_t>(carryLength, 3);
    const uint32_t head = std::min<uint32_t>(length, 3);
    uint8_t seam[6];
    std::memcpy(seam, carryBuffer + carryLength - tail, tail);
    std::memcpy(seam + tail, input, head);
    for (uint32_t j = 0; j < tail && j + 4 <= tail + head; ++j) {
        if (!isSliceStartCode(seam + j)) continue;
        carryLength -= tail - j;
        readFrom(carryBuffer, carryBuffer + carryLength);
        unreadBehind = tail - j + length;
        inputEndsAtStartCode = true;
        takeCarriedSlice();
        parseHeaders();
        emitWindowBits();
        reader.startWith(loadWord(seam + j), input + (j + 4 - tail), input + length);
        carryLength = 0;
        readBufferEnd = reader.end();
        unreadBehind = 0;
        inputEndsAtStartCode = false;
        return 1;
    }

    const int32_t n = findSliceStartCode();
    if (n < 0) {
        appendToCarry(input, length);
        readFrom(input + length, input + length);
        return 1;
    }
    appendToCarry(input, uint32_t(n));
    inputData += n;
    readFrom(carryBuffer, carryBuffer + carryLength);
    unreadBehind = length - uint32_t(n);
    inputEndsAtStartCode = true;
    takeCarriedSlice();
    parseHeaders();
    // The window keeps the last carried bytes; they lead the new sample's bytes.
    reader.continueAt(input + n, input + length);
    readBufferEnd = reader.end();
    unreadBehind = 0;
    inputEndsAtStartCode = false;
    carryLength = 0;
    return 1;
}

int32_t RequantEngine::finishSample() {
    // A sample that ends with a picture ends in front of a start code.
    if (samplesEndAtPictures) inputEndsAtStartCode = true;
    while (reader.ptr() < reader.end()) {
        const int32_t r = parseHeaders();
        if (r == 0) break;
        if (r > 0 && policy->decideSlice(*this) && placeSliceJob(true)) continue;
        // A header that runs past the sample, or a slice whose end is not in
        // sight, waits for the next sample; the last slice of a sample that
        // ends with its picture ends at the next start code or with the sample.
        const uint8_t* sliceEnd = nullptr;
        if (r < 0 || nextSliceStartCode(&sliceEnd) == nullptr) {
            if (r < 0 || !samplesEndAtPictures) {
                carryRemainder();
                break;
            }
            if (sliceEnd == nullptr) sliceEnd = reader.end();
        }
        if (writer.spillLength > kBufferSize) passSlicesUnchanged = true;
        rewriteSliceUpTo(sliceEnd);
    }
    retireSliceJobs();
    if (samplesEndAtPictures)
        deliverWholeSample();
    else if (carryLength == 0)
        carryRemainder();
    detachSampleBuffers();
    return writer.position;
}

// The sample's buffers go back to the host: nothing the engine keeps points
// into them any more. The reader has taken every byte (into the output or
// the carry); a detached output has no room, so what the writer still
// completes goes to the spill. The output's position stays for the totals.
void RequantEngine::detachSampleBuffers() {
    inputData = nullptr;
    readFrom(nullptr, nullptr);
    writer.writeInto(nullptr, nullptr, writer.position);
}

void RequantEngine::setSizeTarget(const SizeTarget& target) {
    policies.size.start(target);
    useScaleMode(policies.size.active() ? ScaleMode::size : ScaleMode::ratio);
}

void RequantEngine::useScaleMode(ScaleMode mode) {
    scaleMode = mode;
    policy = &policies.of(mode);
}

RequantEngine::StartCodeInView RequantEngine::startCodeInView() const {
    const BitReader r = reader.settled();
    if (startCodeInWindow()) {
        const uint8_t* behind = r.ptr() < r.end() ? r.ptr() : nullptr;
        return {streamOffset(r.ptr()) - 4, int32_t(r.window() & 0xFF), behind};
    }
    const uint8_t* own = findStartCodePrefix(r.ptr(), r.end());
    if (own == nullptr || r.end() - own < 4) return {0, 0, nullptr};
    return {streamOffset(own), own[3], own + 4 < r.end() ? own + 4 : nullptr};
}

void RequantEngine::setSamplesEndAtPictures(bool value) {
    samplesEndAtPictures = value;
}

// The end of a sample that ends with its picture: the bytes the reader still
// holds (a start code with nothing behind it, bytes behind the last start
// code) leave as they came, and the bits pending in the writer go out to the
// byte, behind what the spill already holds. No padding to a word is added,
// so the samples' outputs joined are the output of the stream in one sample.
void RequantEngine::deliverWholeSample() {
    reader.settle();
    if (reader.bitsLoaded() > 0) copyBits(reader.bitsLoaded() & 7);
    alignOutput();
    emitWindowBits();
    writer.copyBytes(reader.ptr(), reader.end());
    reader.readFrom(reader.end(), reader.end());
    releasePendingBytes();
}

void RequantEngine::carryRemainder() {
    reader.settle();
    if (reader.bitsLoaded() > 0) copyBits(reader.bitsLoaded() & 7);
    // Without the filter's padding the output runs on across samples, so
    // that where they are cut adds no stuffing and changes no byte.
    if (policy->traits.filterPadding) writer.padToWord();
    reader.settle();
    uint8_t held[4];
    const uint32_t heldBytes = reader.bitsLoaded() > 0 ? uint32_t(reader.bitsLoaded()) / 8 : 0;
    for (uint32_t i = 0; i < heldBytes; ++i) held[i] = uint8_t(reader.window() >> (24 - 8 * i));
    carryLength = 0;
    appendToCarry(held, heldBytes);
    appendToCarry(reader.ptr(), uint32_t(reader.end() - reader.ptr()));
    reader.readFrom(reader.end(), reader.end());
}

void RequantEngine::appendToCarry(const uint8_t* bytes, uint32_t count) {
    while (carryLength + count > kBufferSize) {
        const uint32_t room = kBufferSize - carryLength;
        std::memcpy(carryBuffer + carryLength, bytes, room);
        carryLength += room;
        bytes += room;
        count -= room;
        passCarryThrough();
    }
    std::memcpy(carryBuffer + carryLength, bytes, count);
    carryLength += count;
}

// A unit larger than the carry buffer leaves unchanged. Only whole words are
// passed on, so that the output stays on a word boundary and no padding can
// land inside the unit; the last bytes stay at the front of the carry.
void RequantEngine::passCarryThrough() {
    writer.padToWord();
    const uint32_t whole = carryLength & ~3u;
    for (uint32_t i = 0; i < whole; i += 4) writer.putWord(loadWord(carryBuffer + i));
    std::memmove(carryBuffer, carryBuffer + whole, carryLength - whole);
    carryLength -= whole;
}

// A slice completed from the carry: its result from a worker, or rewritten here.
void RequantEngine::takeCarriedSlice() {
    policy->decideSlice(*this);
    if (!placeSliceJob(false)) rewriteSlice();
}

// The slice at the reader's position is rewritten with the reader bounded to
// the start code behind it: a damaged slice is never parsed into what
// follows, and parsing resumes exactly there.
void RequantEngine::rewriteSlice() {
    reader.settle();
    const uint8_t* const end = reader.end();
    // The slice's own start code is either in the window, as the dispatcher
    // leaves it, or at the front of an unread carry.
    const uint8_t* from = reader.ptr();
    if (!startCodeInWindow()) {
        const uint8_t* own = findStartCodePrefix(reader.ptr(), end);
        from = own ? own + 3 : end;
    }
    const uint8_t* next = findStartCodePrefix(from, end);
    rewriteSliceUpTo(next != nullptr ? next : end);
}

void RequantEngine::rewriteSliceUpTo(const uint8_t* sliceEnd) {
    const uint8_t* const end = reader.end();
    if (m_scoutSink != nullptr) {
        if (slice.decided()) noteScoutedSlice(sliceEnd);
        readFrom(sliceEnd, end);
        return;
    }
    reader.setEnd(sliceEnd);
    const Checkpoint start = checkpoint();
    processSlice();
    // A damaged slice, or one that leaves anything but zero bits in front of
    // the next start code, leaves exactly as it came instead: behind the
    // rewritten part and its padding, the rest would stand misaligned, where
    // it can pose as a start code.
    const bool damaged = sliceStatus == kSliceDamaged;
    if (damaged || (sliceStatus == kSliceRewritten && !onlyZeroBitsLeft())) {
        rollBack(start);
        sliceFlushPending = false;
        copySliceUnchanged();
        damagedSliceCount += 1;
    }
    reader.setEnd(end);
}

RequantEngine::Checkpoint RequantEngine::checkpoint() const {
    return {reader, writer};
}

// Words stored since the checkpoint are simply written over later; words
// lost stay counted.
void RequantEngine::rollBack(const Checkpoint& c) {
    const uint64_t lost = writer.lost;
    reader = c.reader;
    writer = c.writer;
    writer.lost = lost;
}

bool RequantEngine::onlyZeroBitsLeft() const {
    const BitReader r = reader.settled();
    if (r.bitsLoaded() > 0 && r.window() != 0) return false;
    for (const uint8_t* p = r.ptr(); p < r.end(); ++p)
        if (*p != 0) return false;
    return true;
}

int32_t RequantEngine::findSliceStartCode() const {
    const uint8_t* p = nextSliceStartCode(nullptr);
    return p != nullptr ? int32_t(p - reader.settled().ptr()) : -1;
}

// One scan finds both: the first prefix bounds a slice whose start code is
// in the window, and the first slice start code shows that it is complete.
const uint8_t* RequantEngine::nextSliceStartCode(const uint8_t** firstPrefix) const {
    const BitReader r = reader.settled();
    const uint8_t* p = r.ptr();
    const uint8_t* const end = r.end();
    while (end - p >= 4) {
        p = findStartCodePrefix(p, end);
        if (!p || end - p < 4) return nullptr;
        if (firstPrefix != nullptr && *firstPrefix == nullptr) *firstPrefix = p;
        if (isSliceStartCode(p)) return p;
        p += 3;
    }
    return nullptr;
}

uint32_t RequantEngine::takeSpill(uint8_t* buffer, uint32_t size) {
    const uint32_t s = std::min(writer.spillLength, size);
    std::memcpy(buffer, spillBuffer, s);
    std::memmove(spillBuffer, spillBuffer + s, writer.spillLength - s);
    writer.spillLength -= s;
    return s;
}

uint32_t RequantEngine::drainSpill(uint8_t* buffer, uint32_t size) {
    if (!buffer) return 0;
    const uint32_t s = takeSpill(buffer, size);
    drainedSinceSample += s;
    return s;
}

uint32_t RequantEngine::drainAtEnd(uint8_t* buffer, uint32_t size) {
    if (!buffer) return 0;
    // The last sample's buffer went back to its host with finishSample: a
    // word the padding completes, and the pending bytes, go to the spill.
    if (writer.bits != 0 && spillBuffer) alignOutput();
    releasePendingBytes();
    const uint32_t s = takeSpill(buffer, size);
    const uint32_t t = std::min(carryLength, size - s);
    std::memcpy(buffer + s, carryBuffer, t);
    std::memmove(carryBuffer, carryBuffer + t, carryLength - t);
    carryLength -= t;
    drainedSinceSample += s + t;
    return s + t;
}

// The whole bytes pending in the writer go out behind what the spill holds:
// into the sample's own buffer while nothing is spilled and room is left
// (none is once finishSample has detached it), else into the spill.
// Without the filter's padding they wait from one sample to the next and
// go out at the end.
void RequantEngine::releasePendingBytes() {
    if (writer.bits == 0 || !spillBuffer) return;
    const uint32_t room = uint32_t(writer.end - writer.data);
    const uint32_t pending = writer.pendingBits();
    for (int32_t bits = writer.bits; bits > 0; bits -= 8) {
        const uint8_t byte = uint8_t(pending >> (bits - 8));
        if (writer.spillLength == 0 && uint32_t(writer.position) < room)
            writer.data[writer.position++] = byte;
        else if (writer.spillLength < kSpillCapacity)
            spillBuffer[writer.spillLength++] = byte;
        else
            writer.lost += 1;
    }
    writer.pending = 0;
    writer.bits = 0;
}

uint64_t RequantEngine::streamOffset(const uint8_t* p) const {
    return totalIn - unreadBehind - uint64_t(readBufferEnd - p);
}

int64_t RequantEngine::outputBytesSoFar() const {
    return int64_t(totalOut + drainedSinceSample) + writer.position + int64_t(writer.spillLength) + writer.bits / 8;
}

int32_t RequantEngine::getStats(double* frameRateOut) const {
    if (frameRateOut) *frameRateOut = frameRate;
    return pictureCount;
}

double RequantEngine::displayedFrameRate() const {
    // Without repeated fields the ratio is exactly 1: the sequence's own rate.
    return fieldPeriodsShown > 0 ? frameRate * (double(fieldsCoded) / double(fieldPeriodsShown)) : frameRate;
}
