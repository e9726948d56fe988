// A plain reference for the block layer's coefficient codes, to check and
// time the engine's lookup windows and block loops against: it reads one bit
// and one code at a time, matching the words of the printed tables one by
// one, rescales one level at a time and writes one code at a time.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "level_choice.h"
#include "requant_engine.h"
#include "vlc_tables.h"

namespace ref {

using Pairs = std::vector<RunLevelPair>;

// Bits in order, the first in the top bit of the first byte.
class Bits {
public:
    void put(uint32_t value, int n) {
        for (int k = n - 1; k >= 0; --k) putBit(int(value >> k & 1));
    }
    void putBit(int bit) {
        if (m_count % 8 == 0) m_bytes.push_back(0);
        if (bit) m_bytes.back() = uint8_t(m_bytes.back() | 0x80 >> (m_count % 8));
        ++m_count;
    }
    void append(const Bits& other) {
        for (size_t k = 0; k < other.m_count; ++k) putBit(other.bit(k));
    }
    int bit(size_t k) const { return m_bytes[k / 8] >> (7 - k % 8) & 1; }
    size_t count() const { return m_count; }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }
    std::string text() const {
        std::string s;
        for (size_t k = 0; k < m_count; ++k) s += char('0' + bit(k));
        return s;
    }

private:
    std::vector<uint8_t> m_bytes;
    size_t m_count = 0;
};

// Reads bits one at a time; behind the end they are zeros.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& bytes, size_t position = 0) : m_bytes(bytes), m_position(position) {}
    int bit() {
        const size_t k = m_position++;
        return k / 8 < m_bytes.size() ? m_bytes[k / 8] >> (7 - k % 8) & 1 : 0;
    }
    uint32_t get(int n) {
        uint32_t v = 0;
        for (int k = 0; k < n; ++k) v = v << 1 | uint32_t(bit());
        return v;
    }
    size_t position() const { return m_position; }

private:
    const std::vector<uint8_t>& m_bytes;
    size_t m_position;
};

// One printed row: the word without its sign bit, and what it stands for.
struct Row {
    uint32_t bits;
    int length;
    int run;    // vlc::kEndOfBlockRun or vlc::kEscapeRun for those words
    int level;  // magnitude
};

// The first coefficient of a non-intra block (Table B.14 with its own first
// word), Table B.14, Table B.15.
enum class Table { first, zero, one };

inline Row rowOf(const vlc::Code& c) {
    Row r{0, 0, c.value, c.level};
    for (const char* p = c.word; *p != '\0'; ++p) {
        if (*p == '0' || *p == '1') {
            r.bits = r.bits << 1 | uint32_t(*p - '0');
            ++r.length;
        }
    }
    return r;
}

template <size_t N>
std::vector<Row> rowsOf(const vlc::Code (&listing)[N]) {
    std::vector<Row> rows;
    for (const vlc::Code& c : listing) rows.push_back(rowOf(c));
    return rows;
}

// The rows each table prints.
inline const std::vector<Row>& printedRows(Table t) {
    static const std::vector<Row> zero = rowsOf(vlc::dctCoefficients0);
    static const std::vector<Row> first = [] {
        std::vector<Row> r{rowOf(vlc::dctCoeffFirst)};
        for (const Row& z : zero)
            if (z.bits >> (z.length - 1) == 0) r.push_back(z);
        return r;
    }();
    static const std::vector<Row> one = rowsOf(vlc::dctCoefficients1);
    return t == Table::first ? first : t == Table::zero ? zero : one;
}

// The words a table's reader accepts. Table B.15 is read with Table B.14's
// words of seven leading zeros too, where it prints none of the same bits:
// the engine reads those the same in both modes.
inline const std::vector<Row>& rows(Table t) {
    static const std::vector<Row> one = [] {
        std::vector<Row> r = printedRows(Table::one);
        for (const Row& z : printedRows(Table::zero)) {
            if (z.length < 8 || z.bits >> (z.length - 7) != 0) continue;
            bool held = false;
            for (const Row& own : printedRows(Table::one))
                held = held || (own.bits == z.bits && own.length == z.length);
            if (!held) r.push_back(z);
        }
        return r;
    }();
    return t == Table::one ? one : printedRows(t);
}

// The table's own row for a pair, as its writer chooses it; null where the
// pair has none.
inline const Row* ownRow(int run, int magnitude, Table t) {
    for (const Row& r : printedRows(t))
        if (r.run == run && r.level == magnitude) return &r;
    return nullptr;
}

// The word the writers put for a pair: its row with the sign bit, or the
// escape form, whose run and level are clamped to what it carries.
inline void putPair(Bits& out, int run, int level, Table t) {
    const int magnitude = std::abs(level);
    if (const Row* r = ownRow(run, magnitude, t)) {
        out.put(r->bits, r->length);
        out.putBit(level < 0);
        return;
    }
    out.put(1, 6);
    out.put(uint32_t(run > 63 ? 63 : run), 6);
    const int clamped = level > 2047 ? 2047 : level < -2047 ? -2047 : level;
    out.put(uint32_t(clamped) & 0xFFF, 12);
}

// The escape form of a pair, which the writers use only for pairs without a row.
inline void putEscape(Bits& out, int run, int level) {
    out.put(1, 6);
    out.put(uint32_t(run), 6);
    out.put(uint32_t(level) & 0xFFF, 12);
}

inline int wordLength(int run, int level, Table t) {
    Bits b;
    putPair(b, run, level, t);
    return int(b.count());
}

inline void putEndOfBlock(Bits& out, bool tableOne) {
    const Row r = rowOf(tableOne ? vlc::dctCoefficients1[0] : vlc::dctCoefficients0[0]);
    out.put(r.bits, r.length);
}

// A block's coefficient codes as the writers put them, and its end of block
// (intra: the AC coefficients only).
inline void putBlock(Bits& out, const Pairs& pairs, bool intra, bool tableOne) {
    for (size_t k = 0; k < pairs.size(); ++k)
        putPair(out, pairs[k].run, pairs[k].level,
                !intra && k == 0 ? Table::first
                : tableOne       ? Table::one
                                 : Table::zero);
    putEndOfBlock(out, tableOne);
}

// A DC differential: its size word from Table B.12 or B.13, then its bits.
inline void putDcDifferential(Bits& out, int differential, bool chrominance) {
    const int magnitude = std::abs(differential);
    int size = 0;
    while (magnitude >> size) ++size;
    for (const vlc::Code& c : chrominance ? vlc::dctDcSizeChrominance : vlc::dctDcSizeLuminance) {
        if (c.value != size) continue;
        const Row r = rowOf(c);
        out.put(r.bits, r.length);
    }
    const int bits = differential < 0 ? differential + (1 << size) - 1 : differential;
    out.put(uint32_t(bits), size);
}

// A DC differential, its size word matched a bit at a time.
inline int readDcDifferential(Reader& in, bool chrominance) {
    uint32_t word = 0;
    for (int length = 1; length <= 10; ++length) {
        word = word << 1 | uint32_t(in.bit());
        for (const vlc::Code& c : chrominance ? vlc::dctDcSizeChrominance : vlc::dctDcSizeLuminance) {
            const Row r = rowOf(c);
            if (r.length != length || r.bits != word) continue;
            const int size = c.value;
            if (size == 0) return 0;
            const int v = int(in.get(size));
            return v >> (size - 1) ? v : v + 1 - (1 << size);
        }
    }
    return 0;
}

struct Code {
    enum Kind { coefficient, endOfBlock, invalid };
    Kind kind;
    int run;
    int level;   // signed
    int length;  // bits taken, the sign bit included
};

// One code, matched a bit at a time against every row of the table.
inline Code readCode(Reader& in, Table t) {
    const size_t start = in.position();
    uint32_t word = 0;
    for (int length = 1; length <= 17; ++length) {
        word = word << 1 | uint32_t(in.bit());
        for (const Row& r : rows(t)) {
            if (r.length != length || r.bits != word) continue;
            if (r.run == vlc::kEndOfBlockRun) return {Code::endOfBlock, 0, 0, length};
            if (r.run == vlc::kEscapeRun) {
                const int run = int(in.get(6));
                const int v = int(in.get(12));
                const int level = v >= 2048 ? v - 4096 : v;
                if (level == 0 || level == -2048) return {Code::invalid, 0, 0, int(in.position() - start)};
                return {Code::coefficient, run, level, int(in.position() - start)};
            }
            const int negative = in.bit();
            return {Code::coefficient, r.run, negative ? -r.level : r.level, length + 1};
        }
    }
    return {Code::invalid, 0, 0, 0};
}

// A block read code by code up to its end of block.
struct Block {
    Pairs pairs;
    std::vector<int> lengths;    // of each coefficient's word
    std::vector<size_t> starts;  // where each coefficient's word begins
    bool ended = false;          // false at an invalid code or past the last scan position
    size_t end = 0;              // behind the end of block code
};

inline Block readBlock(Reader& in, bool intra, bool tableOne) {
    Block b;
    int index = intra ? 0 : -1;  // the scan position of the last coefficient
    for (;;) {
        const Table t = !intra && b.pairs.empty() ? Table::first : tableOne ? Table::one : Table::zero;
        const size_t start = in.position();
        const Code c = readCode(in, t);
        if (c.kind == Code::endOfBlock) {
            b.ended = true;
            b.end = in.position();
            return b;
        }
        if (c.kind == Code::invalid) return b;
        index += c.run + 1;
        if (index > 63) return b;
        b.pairs.push_back({c.run, c.level});
        b.lengths.push_back(c.length);
        b.starts.push_back(start);
    }
}

// Whether the word of coefficient k of a block read is the one the writers
// put for its pair.
inline bool writersOwnWord(const std::vector<uint8_t>& bytes, const Block& b, size_t k, bool intra, bool tableOne) {
    Bits own;
    putPair(own, b.pairs[k].run, b.pairs[k].level,
            !intra && k == 0 ? Table::first
            : tableOne       ? Table::one
                             : Table::zero);
    if (int(own.count()) != b.lengths[k]) return false;
    Reader in(bytes, b.starts[k]);
    for (size_t bit = 0; bit < own.count(); ++bit)
        if (in.bit() != own.bit(bit)) return false;
    return true;
}

inline bool writersOwnWords(const std::vector<uint8_t>& bytes, const Block& b, bool intra, bool tableOne) {
    for (size_t k = 0; k < b.pairs.size(); ++k)
        if (!writersOwnWord(bytes, b, k, intra, tableOne)) return false;
    return true;
}

// New level = old level × scaleIn ÷ scaleOut, truncated; a level that
// becomes 0 is dropped and its position joins the next kept run.
inline Pairs rescale(const Pairs& in, int scaleIn, int scaleOut) {
    Pairs out;
    int zeros = 0;
    for (const RunLevelPair& p : in) {
        const int magnitude = std::abs(p.level) * scaleIn / scaleOut;
        if (magnitude == 0) {
            zeros += p.run + 1;
            continue;
        }
        out.push_back({zeros + p.run, p.level < 0 ? -magnitude : magnitude});
        zeros = 0;
    }
    return out;
}

// Every level of 1 dropped, its position joining the next kept run.
inline Pairs withoutOnes(const Pairs& in) {
    Pairs out;
    int zeros = 0;
    for (const RunLevelPair& p : in) {
        if (std::abs(p.level) <= 1) {
            zeros += p.run + 1;
            continue;
        }
        out.push_back({zeros + p.run, p.level});
        zeros = 0;
    }
    return out;
}

// How many coefficients of a copied block stay at a rate measure: one fewer
// above each of 120, 130 and 140, never fewer than two.
inline size_t keptAtRate(size_t count, int rateMeasure) {
    for (const int limit : {120, 130, 140})
        if (count > 2 && rateMeasure > limit) --count;
    return count;
}

// The size mode's choice, one coefficient at a time: the nearest level at
// the new scale, or the one below it where the distortion that adds is at
// most lambda times the bits it saves, counting the bits of the next
// coefficient's word whose run a dropped one lengthens.
inline Pairs chooseLevels(const Pairs& in, const levels::BlockTerms& t) {
    const auto reconstruction = [&](int64_t level, int64_t scale) -> int64_t {
        return level == 0 ? 0 : (t.intra ? 2 * level : 2 * level + 1) * scale;
    };
    const auto nearestOf = [&](int magnitude) {
        return t.intra ? (magnitude * t.scaleIn + t.scaleOut / 2) / t.scaleOut
                       : (2 * magnitude + 1) * t.scaleIn / (2 * t.scaleOut);
    };
    const Table own = t.tableOne ? Table::one : Table::zero;
    Pairs out;
    int zeros = 0;
    int index = t.intra ? 0 : -1;
    for (size_t k = 0; k < in.size(); ++k) {
        index += in[k].run + 1;
        const int run = zeros + in[k].run;
        const int magnitude = std::abs(in[k].level);
        int level = nearestOf(magnitude);
        const Table here = !t.intra && out.empty() ? Table::first : own;
        if (level > 0) {
            const int64_t weight = t.matrix[t.scan[index]];
            const int64_t target = reconstruction(magnitude, t.scaleIn);
            const int64_t near = target - reconstruction(level, t.scaleOut);
            const int64_t below = target - reconstruction(level - 1, t.scaleOut);
            const int64_t added = weight * weight * (below * below - near * near);
            int belowBits = 0;
            if (level > 1) {
                belowBits = wordLength(run, level - 1, here);
            } else if (k + 1 < in.size() && nearestOf(std::abs(in[k + 1].level)) > 0) {
                const int next = nearestOf(std::abs(in[k + 1].level));
                belowBits = wordLength(run + 1 + in[k + 1].run, next, here) - wordLength(in[k + 1].run, next, own);
            }
            if (added <= t.lambda * (wordLength(run, level, here) - belowBits)) --level;
        }
        if (level == 0) {
            zeros = run + 1;
        } else {
            out.push_back({run, in[k].level < 0 ? -level : level});
            zeros = 0;
        }
    }
    return out;
}

}  // namespace ref
