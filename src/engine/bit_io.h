// The engine's one bit reader and one bit writer: small values with their
// position, window and end. The engine keeps one of each; loops that read
// or write many codes copy them into locals and assign them back, so that
// output stores, which go through byte pointers, cannot make the compiler
// reload them on every code.
#pragma once

#include <cstdint>
#include <functional>

// Four bytes as one word, the first byte most significant.
inline uint32_t loadWord(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A run of input bits: count bits from bit `offset` (0 = most significant)
// of the byte at data on.
struct BitSpan {
    const uint8_t* data;
    int32_t offset;
    int32_t count;
};

// The window is 64 bits wide and, away from the end of the input, tops
// itself up with one eight-byte load on every skip instead of branching on
// how full it is. Code that looks at bytes rather than bits (start codes,
// the carry) settles it first: it then holds what a window of 32 bits
// refilled one byte at a time would, 25 to 32 bits while input remains,
// and ptr() is the first byte behind them.
class BitReader {
public:
    BitReader() = default;
    BitReader(const uint8_t* begin, const uint8_t* end) { readFrom(begin, end); }

    // Reads from begin on, with nothing loaded.
    void readFrom(const uint8_t* begin, const uint8_t* end) {
        m_window = 0;
        m_bits = 0;
        m_ptr = begin;
        limitTo(end);
    }
    // Reads on from ptr behind a word taken from elsewhere (a start code
    // put together from two samples).
    void startWith(uint32_t word, const uint8_t* ptr, const uint8_t* end) {
        m_window = uint64_t(word) << 32;
        m_bits = 32;
        m_ptr = ptr;
        limitTo(end);
    }
    // Reads on from ptr behind the bits the window holds.
    void continueAt(const uint8_t* ptr, const uint8_t* end) {
        settle();
        m_ptr = ptr;
        limitTo(end);
    }
    // Reads from p on, with its first word loaded; four bytes are there.
    void restartAt(const uint8_t* p, const uint8_t* end) { startWith(loadWord(p), p + 4, end); }
    // The input ends at end; bits loaded from beyond it are given back first.
    void setEnd(const uint8_t* end) {
        settle();
        limitTo(end);
    }

    // Gives back the whole bytes that a window of 32 bits would not have
    // loaded yet, and clears the bits behind the valid ones.
    void settle() {
        const int32_t surplus = m_bits > 32 ? (m_bits - 25) >> 3 : 0;
        m_bits -= 8 * surplus;
        m_ptr -= surplus;
        m_window = m_bits > 0 ? m_window >> (64 - m_bits) << (64 - m_bits) : 0;
        limitTo(m_end);
    }
    BitReader settled() const {
        BitReader r = *this;
        r.settle();
        return r;
    }

    // The first byte not loaded, the end of the input and the bits loaded,
    // which go below zero once more bits were consumed than the input held.
    const uint8_t* ptr() const { return m_ptr; }
    const uint8_t* end() const { return m_end; }
    int32_t bitsLoaded() const { return m_bits; }
    // All the input left is in the next 32 bits.
    bool endInView() const { return (m_end - m_ptr) * 8 + m_bits <= 32; }

    // The next 32 bits. At least 25 of them are loaded while input remains,
    // and bits behind the end of the input are 0.
    uint32_t window() const { return uint32_t(m_window >> 32); }
    // The next n bits, n from 1 to 32.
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
            // Bits consumed beyond the end of earlier input were zeros that
            // never existed; new input continues behind what is still valid.
            if (m_bits < 0) m_bits = 0;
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
    void limitTo(const uint8_t* end) {
        m_end = end;
        m_wideLoadsBelow = end - m_ptr >= 8 ? end - 7 : m_ptr;
    }

    void refillNearEnd() {
        if (m_ptr >= m_end) return;
        if (m_bits < 0) m_bits = 0;
        do {
            m_window |= uint64_t(*m_ptr++) << (56 - m_bits);
            m_bits += 8;
        } while (m_bits <= 56 && m_ptr < m_end);
    }

    static uint64_t loadWord64(const uint8_t* p) { return uint64_t(loadWord(p)) << 32 | loadWord(p + 4); }

    uint64_t m_window = 0;  // the next unread bit is bit 63; bits past the input's end are 0
    int32_t m_bits = 0;
    const uint8_t* m_ptr = nullptr;
    const uint8_t* m_end = nullptr;
    const uint8_t* m_wideLoadsBelow = nullptr;  // eight bytes can be loaded from any m_ptr below it
};

// Whole 32-bit words go to the sample's output buffer while it has room for
// one, then to the spill buffer, then nowhere, counted as lost. Up to 31
// bits are pending between operations.
struct BitWriter {
    uint8_t* data = nullptr;  // the sample's output buffer, up to end
    uint8_t* end = nullptr;
    int32_t position = 0;  // bytes written into it during this sample
    uint8_t* spill = nullptr;
    uint32_t spillCapacity = 0;
    uint32_t spillLength = 0;
    uint64_t lost = 0;  // bytes that found no room; non-zero means the caller fell behind
    uint64_t pending = 0;  // the pending bits are the lowest `bits` of it; those above are stale
    int32_t bits = 0;

    // Writes into [out, outEnd) from position on; the spill stays as it is.
    void writeInto(uint8_t* out, uint8_t* outEnd, int32_t at) {
        data = out;
        end = outEnd;
        position = at;
    }

    // The n bits of value, n from 0 to 32; value has no bits above them.
    // While the buffer has room, the word above the pending bits is stored
    // whether it is complete or not; it only counts when it is, so that
    // putting bits does not branch on that.
    void put(uint32_t value, int n) {
        pending = pending << n | value;
        bits += n;
        const int32_t complete = bits >> 5;
        bits &= 31;
        const uint32_t word = uint32_t(pending >> bits);
        if (end - data - position >= 4) [[likely]] {
            storeBigEndian(data + position, word);
            position += 4 * complete;
        } else if (complete != 0) {
            storeBeyond(word);
        }
    }

    // A whole word, with no bits pending.
    void putWord(uint32_t word) {
        if (end - data - position >= 4) {
            storeBigEndian(data + position, word);
            position += 4;
        } else {
            storeBeyond(word);
        }
    }

    uint32_t pendingBits() const { return uint32_t(pending) & ((uint32_t(1) << bits) - 1); }

    void padToWord() {
        if (bits != 0) put(0, 32 - bits);
    }

    // Input bits as they stand.
    void copy(const BitSpan& span) {
        const uint8_t* p = span.data;
        int32_t count = span.count;
        if (span.offset != 0) {
            const int32_t rest = 8 - span.offset;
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
    static void storeBigEndian(uint8_t* p, uint32_t word) {
        p[0] = uint8_t(word >> 24);
        p[1] = uint8_t(word >> 16);
        p[2] = uint8_t(word >> 8);
        p[3] = uint8_t(word);
    }

    void storeBeyond(uint32_t word) {
        if (spillLength + 4 <= spillCapacity) {
            storeBigEndian(spill + spillLength, word);
            spillLength += 4;
        } else {
            lost += 4;
        }
    }
};
