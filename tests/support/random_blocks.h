// Random blocks for checking and timing the engine's block fast paths
// against the reference (reference_blocks.h), and a rig that points an
// engine's reader and writer at them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "engine_io.h"
#include "reference_blocks.h"
#include "requant_engine.h"
#include "vlc_tables.h"

namespace ref {

enum class Kind { nonIntra, intraB14, intraB15 };

inline bool isIntra(Kind k) {
    return k != Kind::nonIntra;
}
inline bool usesTableOne(Kind k) {
    return k == Kind::intraB15;
}

// The engine's reading windows for a kind of block, and where its first
// coefficient may stand.
inline const vlc::CoefficientWindow& tableOf(Kind k) {
    return usesTableOne(k) ? vlc::coefficient1 : vlc::coefficient0;
}
inline const vlc::CoefficientWindow& firstTableOf(Kind k) {
    return k == Kind::nonIntra ? vlc::coefficientFirst : tableOf(k);
}
inline int firstPositionOf(Kind k) {
    return isIntra(k) ? 1 : 0;
}

inline int uniform(std::mt19937& rng, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng);
}

// A block's coefficients: its last one at any scan position, from one
// coefficient there to every position filled, with levels from runs of ones
// to escapes and the largest level; intra blocks may have none.
inline Pairs randomPairs(std::mt19937& rng, bool intra) {
    const int first = intra ? 1 : 0;
    if (intra && uniform(rng, 0, 7) == 0) return {};
    const int last = uniform(rng, first, 63);
    const int count = uniform(rng, 1, last - first + 1);
    std::vector<int> positions;
    for (int p = first; p < last; ++p) positions.push_back(p);
    std::shuffle(positions.begin(), positions.end(), rng);
    positions.resize(size_t(count - 1));
    positions.push_back(last);
    std::sort(positions.begin(), positions.end());
    constexpr int kOnesShares[] = {10, 50, 90};
    const int onesShare = kOnesShares[uniform(rng, 0, 2)];
    Pairs pairs;
    int previous = first - 1;
    for (const int p : positions) {
        int magnitude = 1;
        if (uniform(rng, 0, 99) >= onesShare) {
            const int band = uniform(rng, 0, 99);
            magnitude = band < 40   ? uniform(rng, 2, 5)
                        : band < 70 ? uniform(rng, 6, 40)
                        : band < 90 ? uniform(rng, 41, 2046)
                                    : 2047;
        }
        pairs.push_back({p - previous - 1, uniform(rng, 0, 1) ? -magnitude : magnitude});
        previous = p;
    }
    return pairs;
}

// Puts a block's codes, some of them (a share of `otherShare` percent) in a
// form the writers would not choose: the escape form of a pair that has a
// word, or in Table B.15 blocks Table B.14's long word where B.15 has its own.
inline void putBlockWithOtherWords(Bits& out, const Pairs& pairs, Kind kind, int otherShare, std::mt19937& rng) {
    const bool intra = isIntra(kind);
    const bool tableOne = usesTableOne(kind);
    for (size_t k = 0; k < pairs.size(); ++k) {
        const Table t = !intra && k == 0 ? Table::first : tableOne ? Table::one : Table::zero;
        const int magnitude = std::abs(pairs[k].level);
        if (ownRow(pairs[k].run, magnitude, t) == nullptr || uniform(rng, 0, 99) >= otherShare) {
            putPair(out, pairs[k].run, pairs[k].level, t);
            continue;
        }
        const Row* shared = nullptr;
        if (tableOne) {
            const std::vector<Row>& accepted = rows(Table::one);
            for (size_t r = printedRows(Table::one).size(); r < accepted.size(); ++r)
                if (accepted[r].run == pairs[k].run && accepted[r].level == magnitude) shared = &accepted[r];
        }
        if (shared != nullptr && uniform(rng, 0, 1) == 0) {
            out.put(shared->bits, shared->length);
            out.putBit(pairs[k].level < 0);
        } else {
            putEscape(out, pairs[k].run, pairs[k].level);
        }
    }
    putEndOfBlock(out, tableOne);
}

// A random block of a kind, its input bits, and what the reference reads of them.
struct Sample {
    Kind kind;
    Bits bits;
    Block read;
    bool ownWords;  // every word is the writers' own
};

inline Sample randomSample(std::mt19937& rng, Kind kind) {
    Sample s{kind, {}, {}, true};
    const Pairs pairs = randomPairs(rng, isIntra(kind));
    // Most blocks hold only the writers' words, as encoders write them.
    const int otherShare = uniform(rng, 0, 9) < 6 ? 0 : 15;
    putBlockWithOtherWords(s.bits, pairs, kind, otherShare, rng);
    Reader in(s.bits.bytes());
    s.read = readBlock(in, isIntra(kind), usesTableOne(kind));
    s.ownWords = writersOwnWords(s.bits.bytes(), s.read, isIntra(kind), usesTableOne(kind));
    return s;
}

// An engine reading `input` as a slice's data (so that unchanged blocks can be
// copied) and writing into a buffer of its own.
class BlockRig {
public:
    explicit BlockRig(size_t outputBytes = 16384) : m_output(outputBytes) {}

    RequantEngine e;

    void load(const Bits& bits) {
        m_input = bits.bytes();
        readFromBytes(e, m_input);
        e.sliceData = m_input.data();
        writeTo(e, m_output);
        e.parseError = false;
    }

    // Bits the reader has consumed since load.
    size_t consumed() const { return consumedBy(e.reader); }

    // Bits a reader has consumed of the loaded input.
    size_t consumedBy(const BitReader& in) const {
        return size_t(in.ptr() - m_input.data()) * 8 - size_t(in.bitsLoaded());
    }

    Bits written() const {
        Bits bits;
        for (int32_t k = 0; k < e.writer.position; ++k) bits.put(m_output[size_t(k)], 8);
        bits.put(e.writer.pendingBits(), e.writer.bits);
        return bits;
    }

    // Points the reader at the start of the loaded input again and empties the output.
    void restart() {
        readFromBytes(e, m_input);
        rewind();
        e.parseError = false;
    }

    // Empties the output.
    void rewind() {
        writeTo(e, m_output);
    }

private:
    std::vector<uint8_t> m_input;
    std::vector<uint8_t> m_output;
};

}  // namespace ref
