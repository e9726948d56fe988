// The reader operations that walk more than one code: start-code scanning and
// the extra_information loops.
#include "requant_engine.h"

void RequantEngine::nextStartCode() {
    copyBits(dc.windowBits > 0 ? dc.windowBits & 7 : 0);
    // A zero byte is dropped when the two bytes before it and the two after it
    // are zero as well: long zero stuffing shrinks, short runs stay whole.
    uint32_t older = 1;
    uint32_t newer = 1;
    for (;;) {
        const uint32_t v = peekBits(24);
        if (v == 1 || dc.readPtr == dc.readEnd) return;
        if (older == 0 && newer == 0 && v == 0)
            skipBits(8);
        else
            copyBits(8);
        older = newer;
        newer = v;
    }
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
    return dc.windowBits >= 32 && (dc.window >> 8) == 1;
}
