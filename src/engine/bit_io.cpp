// The engine's reader operations that walk more than one code: start-code
// scanning and the extra_information loops.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "requant_engine.h"
#include "start_codes.h"

namespace {

// Byte steps after which the window and both look-back values hold bytes of
// the input being read: four window bytes and two behind them.
constexpr int kStepsBeforeScan = 6;

// A zero byte is dropped from a run of five or more zeros, unless it is
// among the two at either end of the run.
constexpr std::ptrdiff_t kDroppingRun = 5;

}  // namespace

void RequantEngine::nextStartCode() {
    reader.settle();
    copyBits(reader.bitsLoaded() > 0 ? reader.bitsLoaded() & 7 : 0);
    // A zero byte is dropped when the two bytes before it and the two after it
    // are zero as well: long zero stuffing shrinks, short runs stay whole.
    uint32_t older = 1;
    uint32_t newer = 1;
    for (int step = 0; step < kStepsBeforeScan; ++step) {
        const uint32_t v = reader.peek(24);
        if (v == 1 || reader.endInView()) {
            reader.settle();
            return;
        }
        if (older == 0 && newer == 0 && v == 0)
            reader.skip(8);
        else
            copyBits(8);
        older = newer;
        newer = v;
    }
    reader.settle();
    if (reader.peek(24) == 1 || reader.ptr() == reader.end()) return;

    // The rest is scanned where it lies. The byte at the front of the window
    // is at ptr() - 4, and what the steps above would do to each byte
    // depends on the input bytes around it alone. They would stop at the
    // next prefix, or where the window holds the input's last four bytes.
    const uint8_t* const end = reader.end();
    const uint8_t* const front = reader.ptr() - 4;
    const uint8_t* const prefix = findStartCodePrefix(front, end);
    const uint8_t* const stop = prefix != nullptr && prefix < end - 4 ? prefix : end - 4;
    BitWriter out = writer;
    const uint8_t* copyFrom = front;
    for (const uint8_t* scan = front - 2; copyFrom < stop;) {
        const void* zero = std::memchr(scan, 0, size_t(end - scan));
        const uint8_t* runBegin = zero != nullptr ? static_cast<const uint8_t*>(zero) : end;
        if (stop - runBegin <= 2) break;
        const uint8_t* runEnd = runBegin;
        while (runEnd < end && *runEnd == 0) ++runEnd;
        scan = runEnd;
        if (runEnd - runBegin < kDroppingRun) continue;
        const uint8_t* const dropBegin = std::max(runBegin + 2, copyFrom);
        const uint8_t* const dropEnd = std::min(runEnd - 2, stop);
        if (dropBegin >= dropEnd) continue;
        out.copyBytes(copyFrom, dropBegin);
        copyFrom = dropEnd;
    }
    out.copyBytes(copyFrom, stop);
    writer = out;
    reader.restartAt(stop, end);
}

int32_t RequantEngine::copyExtraInformation() {
    int32_t bytes = 0;
    while (getCopyBits(1) == 1) {
        copyBits(8);
        ++bytes;
    }
    return bytes;
}

bool RequantEngine::startCodeInWindow() const {
    return reader.bitsLoaded() >= 32 && (reader.window() >> 8) == 1;
}

// The bits the window holds go out as they are; the reader goes on behind them.
void RequantEngine::emitWindowBits() {
    reader.settle();
    const int32_t held = reader.bitsLoaded();
    if (held > 0) writer.put(reader.peek(held), held);
    reader.readFrom(reader.ptr(), reader.end());
}
