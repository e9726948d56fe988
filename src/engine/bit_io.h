// Bit reader and bit writer of RequantEngine. Included by requant_engine.h:
// every layer of the engine reads and writes through these, so they are inline.
#pragma once

#include <functional>

// Four bytes as one word, the first byte most significant.
inline uint32_t loadWord(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Loads whole bytes behind the valid bits of a window until it holds more
// than 24 of them or the input ends.
inline void refillWindow(uint32_t& window, int32_t& bits, const uint8_t*& ptr, const uint8_t* end) {
    if (bits > 24 || ptr >= end) return;
    // Bits consumed beyond the end of earlier input were zeros that never
    // existed; new input continues behind what is still valid.
    if (bits < 0) bits = 0;
    if (end - ptr >= 4) {
        // The bytes a byte-at-a-time refill would load, in one load; the
        // bits behind them stay 0.
        const int bytes = (32 - bits) >> 3;
        const int unused = 32 - 8 * bytes;
        window |= loadWord(ptr) >> unused << unused >> bits;
        ptr += bytes;
        bits += 8 * bytes;
        return;
    }
    do {
        window |= uint32_t(*ptr++) << (24 - bits);
        bits += 8;
    } while (bits <= 24 && ptr < end);
}

// The reader's state in locals, for loops that read many codes. Output
// stores go through byte pointers, which may alias any engine field, so a
// window read from the engine would go through memory on every code. The
// local window is 64 bits wide and, away from the end of the input, tops
// itself up with one eight-byte load on every skip instead of branching on
// how full it is; storeTo gives back the bytes that a window of 32 bits
// would not have loaded yet, which leaves the DecodeContext exactly as the
// engine's own skipBits would have.
class BitReader {
public:
    explicit BitReader(const DecodeContext& d)
        : m_window(uint64_t(d.window) << 32),
          m_bits(d.windowBits),
          m_ptr(d.readPtr),
          m_end(d.readEnd),
          m_wideLoadsBelow(d.readEnd - d.readPtr >= 8 ? d.readEnd - 7 : d.readPtr) {}

    void storeTo(DecodeContext& d) const {
        const int32_t surplus = m_bits > 32 ? (m_bits - 25) >> 3 : 0;
        const int32_t bits = m_bits - 8 * surplus;
        d.window = bits > 0 ? uint32_t(m_window >> (64 - bits) << (32 - bits)) : 0;
        d.windowBits = bits;
        d.readPtr = m_ptr - surplus;
    }

    // The next 32 bits. As in the engine's window, at least 25 of them are
    // loaded while input remains, and bits behind the end of the input are 0.
    uint32_t window() const { return uint32_t(m_window >> 32); }
    uint32_t peek(int n) const { return uint32_t(m_window >> (64 - n)); }
    void skip(int n) {
        consume(n);
        refill();
    }
    // For loops that read two codes of at most 24 bits between refills:
    // consume takes bits from the window alone, and refill leaves at least
    // 56 in it, or what the input still holds.
    void consume(int n) {
        m_window <<= n;
        m_bits -= n;
    }
    void refill() {
        if (m_ptr < m_wideLoadsBelow) {
            if (m_bits < 0) m_bits = 0;  // as in refillWindow
            // Whole bytes are counted; the bits of the next byte that the
            // load also brings in are that byte's own, so a later load over
            // them changes nothing.
            m_window |= loadWord64(m_ptr) >> m_bits;
            m_ptr += (63 - m_bits) >> 3;
            m_bits |= 56;
        } else if (m_bits <= 56) {
            refillNearEnd();
        }
    }
    uint32_t get(int n) {
        const uint32_t bits = peek(n);
        skip(n);
        return bits;
    }

    // The input bits from where `start` stood to where this reader stands,
    // for a reader whose window holds bits loaded from memory in front of
    // its read pointer wherever that lies at or behind `from`. Empty when
    // they do not all lie in memory there, from `from` up to the end of
    // the input.
    BitSpan bitsSince(const BitReader& start, const uint8_t* from) const {
        if (from == nullptr || start.m_bits < 0 || m_bits < 0) return {nullptr, 0, 0};
        const uint8_t* data = start.m_ptr - ((start.m_bits + 7) >> 3);
        if (std::less<const uint8_t*>()(data, from)) return {nullptr, 0, 0};
        return {data, -start.m_bits & 7, int32_t(m_ptr - start.m_ptr) * 8 - m_bits + start.m_bits};
    }

private:
    void refillNearEnd() {
        if (m_ptr >= m_end) return;
        if (m_bits < 0) m_bits = 0;
        do {
            m_window |= uint64_t(*m_ptr++) << (56 - m_bits);
            m_bits += 8;
        } while (m_bits <= 56 && m_ptr < m_end);
    }

    static uint64_t loadWord64(const uint8_t* p) { return uint64_t(loadWord(p)) << 32 | loadWord(p + 4); }

    uint64_t m_window;  // the next unread bit is bit 63; bits past the input's end are 0
    int32_t m_bits;
    const uint8_t* m_ptr;
    const uint8_t* m_end;
    const uint8_t* m_wideLoadsBelow;  // eight bytes can be loaded from any m_ptr below it
};

// The writer's accumulator in locals, for the same reason. Up to 31 bits are
// pending between operations, as in the engine's OutputWriter. Finished
// words collect in a small buffer and go to the engine's storeWord in
// storeTo (or when the buffer is full), so that putting bits does not branch
// on whether a word is complete.
class BitWriter {
public:
    explicit BitWriter(RequantEngine& e)
        : m_engine(e), m_pending(e.out.bitAccumulator), m_bits(e.out.accumulatedBits) {}

    void storeTo(OutputWriter& out) {
        storeWords();
        out.bitAccumulator = uint32_t(m_pending) & ((uint32_t(1) << m_bits) - 1);
        out.accumulatedBits = m_bits;
    }

    // The n bits of value, n from 0 to 32; value has no bits above them.
    void put(uint32_t value, int n) {
        m_pending = m_pending << n | value;
        m_bits += n;
        // A complete word is written to the next slot either way; it only
        // counts, and leaves the pending bits, when 32 or more were pending.
        const int32_t complete = m_bits >> 5;
        m_bits &= 31;
        m_words[m_count] = uint32_t(m_pending >> m_bits);
        m_count += complete;
        if (m_count == kWords) storeWords();
    }

    // Input bits as they stand.
    void copy(const BitSpan& bits) {
        const uint8_t* p = bits.data;
        int32_t count = bits.count;
        if (bits.offset != 0) {
            const int32_t rest = 8 - bits.offset;
            const int32_t head = count < rest ? count : rest;
            put(uint32_t(*p++ >> (rest - head)) & ((uint32_t(1) << head) - 1), head);
            count -= head;
        }
        for (; count >= 32; p += 4, count -= 32) put(loadWord(p), 32);
        // Fewer than 32 bits are left: they go in one piece, from the bytes
        // that hold them.
        if (count > 0) {
            const int bytes = (count + 7) >> 3;
            uint32_t last = 0;
            for (int k = 0; k < bytes; ++k) last = last << 8 | p[k];
            put(last >> (8 * bytes - count), count);
        }
    }

    void copyBytes(const uint8_t* from, const uint8_t* to) {
        for (; to - from >= 4; from += 4) put(loadWord(from), 32);
        for (; from < to; ++from) put(*from, 8);
    }

private:
    static constexpr int kWords = 32;

    void storeWords() {
        for (int k = 0; k < m_count; ++k) m_engine.storeWord(m_words[k]);
        m_count = 0;
    }

    RequantEngine& m_engine;
    uint64_t m_pending;  // the pending bits are the lowest m_bits of it
    int32_t m_bits;
    int32_t m_count = 0;
    uint32_t m_words[kWords];
};

inline uint32_t RequantEngine::peekBits(int n) const {
    return dc.window >> (32 - n);
}

inline void RequantEngine::skipBits(int n) {
    dc.window <<= n;
    dc.windowBits -= n;
    refillWindow(dc.window, dc.windowBits, dc.readPtr, dc.readEnd);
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

// The header and macroblock fields come one by one: the pending bits and
// the new ones make at most 62 bits, and a word they complete goes out at once.
inline void RequantEngine::putBits(uint32_t value, int n) {
    uint64_t bits = uint64_t(out.bitAccumulator) << n | (value & ((uint32_t(1) << n) - 1));
    int32_t total = out.accumulatedBits + n;
    if (total >= 32) {
        total -= 32;
        storeWord(uint32_t(bits >> total));
        bits &= (uint64_t(1) << total) - 1;
    }
    out.bitAccumulator = uint32_t(bits);
    out.accumulatedBits = total;
}

inline void RequantEngine::putTopBits(uint32_t value, int n) {
    if (n == 32) {
        putBits(value >> 16, 16);
        putBits(value, 16);
    } else if (n > 0) {
        putBits(value >> (32 - n), n);
    }
}

inline void RequantEngine::copyInputBits(const BitSpan& bits) {
    BitWriter writer(*this);
    writer.copy(bits);
    writer.storeTo(out);
}

inline void RequantEngine::emitWindowBits() {
    if (dc.windowBits > 0) putTopBits(dc.window, dc.windowBits);
    dc.window = 0;
    dc.windowBits = 0;
}

inline void RequantEngine::flushOutputWord() {
    if (out.accumulatedBits != 0) putBits(0, 32 - out.accumulatedBits);
}

// The filter's padding adds a whole zero byte where the bits already end on
// one; otherwise only up to the byte.
inline void RequantEngine::alignOutput() {
    if (out.accumulatedBits != 0 && (policy->traits.filterPadding || (out.accumulatedBits & 7) != 0))
        putBits(0, 8 - (out.accumulatedBits & 7));
}

// The end of a rewritten slice: the filter's padding goes to the word,
// otherwise only to the byte, which saves up to three bytes a slice (3% of
// a 150 kbit/s CIF stream).
inline void RequantEngine::endSliceOutput() {
    if (policy->traits.filterPadding)
        flushOutputWord();
    else
        alignOutput();
}
