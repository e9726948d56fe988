// Bit reader and bit writer of RequantEngine. Included by requant_engine.h:
// every layer of the engine reads and writes through these, so they are inline.
#pragma once

inline uint32_t RequantEngine::peekBits(int n) const {
    return dc.window >> (32 - n);
}

inline void RequantEngine::skipBits(int n) {
    dc.window <<= n;
    dc.windowBits -= n;
    if (dc.windowBits > 24 || dc.readPtr >= dc.readEnd) return;
    // Bits consumed beyond the end of earlier input were zeros that never
    // existed; new input continues behind what is still valid.
    if (dc.windowBits < 0) dc.windowBits = 0;
    do {
        dc.window |= uint32_t(*dc.readPtr++) << (24 - dc.windowBits);
        dc.windowBits += 8;
    } while (dc.windowBits <= 24 && dc.readPtr < dc.readEnd);
}

inline uint32_t RequantEngine::getBits(int n) {
    uint32_t bits = peekBits(n);
    skipBits(n);
    return bits;
}

inline void RequantEngine::copyBits(int n) {
    putTopBits(dc.window, n);
    if (n == 32) {
        skipBits(16);
        skipBits(16);
    } else {
        skipBits(n);
    }
}

inline uint32_t RequantEngine::getCopyBits(int n) {
    uint32_t bits = peekBits(n);
    copyBits(n);
    return bits;
}

inline void RequantEngine::storeWord(uint32_t word) {
    uint8_t* target;
    if (out.outputPosition + 4 <= out.outputEnd - out.outputData) {
        target = out.outputData + out.outputPosition;
        out.outputPosition += 4;
    } else if (spillLength + 4 <= kSpillCapacity) {
        target = spillBuffer + spillLength;
        spillLength += 4;
    } else {
        spillOverflow += 4;
        return;
    }
    target[0] = uint8_t(word >> 24);
    target[1] = uint8_t(word >> 16);
    target[2] = uint8_t(word >> 8);
    target[3] = uint8_t(word);
}

inline void RequantEngine::putBits(uint32_t value, int n) {
    if (n == 0) return;
    value &= (1u << n) - 1;
    const int total = out.accumulatedBits + n;
    if (total < 32) {
        out.bitAccumulator = (out.bitAccumulator << n) | value;
        out.accumulatedBits = total;
        return;
    }
    // total >= 32 with n <= 31 means the accumulator holds at least one bit.
    const int rest = total - 32;
    storeWord((out.bitAccumulator << (32 - out.accumulatedBits)) | (value >> rest));
    out.bitAccumulator = value & ((1u << rest) - 1);
    out.accumulatedBits = rest;
}

inline void RequantEngine::putTopBits(uint32_t value, int n) {
    if (n == 32) {
        putBits(value >> 16, 16);
        putBits(value, 16);
    } else if (n > 0) {
        putBits(value >> (32 - n), n);
    }
}

inline void RequantEngine::emitWindowBits() {
    if (dc.windowBits > 0) putTopBits(dc.window, dc.windowBits);
    dc.window = 0;
    dc.windowBits = 0;
}

inline void RequantEngine::flushOutputWord() {
    if (out.accumulatedBits != 0) putBits(0, 32 - out.accumulatedBits);
}

inline void RequantEngine::alignOutput() {
    if (out.accumulatedBits != 0) putBits(0, 8 - (out.accumulatedBits & 7));
}
