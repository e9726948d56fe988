// Block requantization: intra blocks are rewritten while they are read,
// non-intra blocks go through the block store because their macroblock's
// coded_block_pattern is only known once every block has been read. Each
// routine works on copies of the engine's reader and writer in locals, assigned
// back when it is done.
// A block whose levels all stay and whose code words are the ones the
// writers would produce is copied bit for bit instead of written again.
#include <initializer_list>

#include "coefficient_codes.h"
#include "level_choice.h"
#include "macroblock_writing.h"
#include "requant_engine.h"
#include "rescale.h"
#include "vlc_tables.h"

namespace {

// The rate-distortion levels for one block: the pairs kept, or -1 at an
// invalid code. Non-intra blocks begin with a first word of their own and
// are read in Table B.14.
template <bool Intra, bool TableOne>
int32_t chooseLevels(BitReader& in, const levels::BlockTerms& terms, RunLevelPair* out) {
    const vlc::CoefficientWindow& table = TableOne ? vlc::coefficient1 : vlc::coefficient0;
    return levels::chooseFor<Intra, TableOne>(in, Intra ? table : vlc::coefficientFirst, table, terms, Intra ? 1 : 0,
                                              !Intra, out);
}

// Without a branch: signs are as good as random. sign: -1 for a negative
// level, 0 for a positive one.
int signedLevel(int magnitude, int sign) {
    return (magnitude ^ sign) - sign;
}

// Rescales the levels of one block; coefficients that would become 0 are
// dropped and their positions join the next kept run.
class BlockRescaler {
public:
    BlockRescaler(int32_t scaleIn, int32_t scaleOut) : m_rescaler(scaleIn, scaleOut) {}
    explicit BlockRescaler(const LevelRescaler& rescaler) : m_rescaler(rescaler) {}

    // The output pair of a coefficient; a dropped one comes back with level
    // 0, and its position then counts in the run of the next pair.
    RunLevelPair next(int run, int inputMagnitude, int sign) {
        const int32_t magnitude = m_rescaler.rescale(inputMagnitude);
        const RunLevelPair pair{m_zeros + run, signedLevel(magnitude, sign)};
        // Which coefficients stay follows the data, so this takes no branch either.
        m_zeros = (pair.run + 1) & -int32_t(magnitude == 0);
        return pair;
    }

private:
    LevelRescaler m_rescaler;
    int32_t m_zeros = 0;
};

int colourComponent(int block) {
    return block < 4 ? 0 : 1 + (block & 1);
}

// Code words of up to 10 bits and a sign bit come from the one-lookup window
// of the table being read, which holds the very words its writer produces;
// only longer ones (the shared long windows, the escape) can differ.
constexpr int kLongestOwnWord = 11;

// Whether the word read for a coefficient is the one the writers put for
// it (first: the first coefficient of a non-intra block).
bool writersOwnWord(int run, int magnitude, int sign, int length, bool first, bool tableOne) {
    if (length <= kLongestOwnWord) [[likely]]
        return true;
    const int level = signedLevel(magnitude, sign);
    const coeff::SignedWord word =
        first ? coeff::firstCoefficientWord(run, level) : coeff::runLevelWord(run, level, tableOne);
    return word.length == length;
}

// Reads a block whose levels all stay, storing its pairs and the lengths of
// their code words. Returns the number of pairs, or -1
// at an invalid code; canonical turns false at a code word that the writers
// would not produce for its pair, since the block's input bits then do not
// stand for its output.
int32_t readUnchangedBlock(BitReader& reader, bool nonIntra, bool tableOne, RunLevelPair* store, int8_t* lengths,
                           bool& canonical) {
    // A copy in locals, which the stores into the block cannot alias.
    BitReader in = reader;
    const vlc::CoefficientWindow& table = tableOne ? vlc::coefficient1 : vlc::coefficient0;
    int32_t count = 0;
    bool wordsCanonical = true;
    const bool ended = coeff::readBlockCodes(
        in, nonIntra ? vlc::coefficientFirst : table, table, nonIntra ? 0 : 1,
        [&](int run, int magnitude, int sign, int length) {
            wordsCanonical &= writersOwnWord(run, magnitude, sign, length, nonIntra && count == 0, tableOne);
            store[count] = {run, signedLevel(magnitude, sign)};
            lengths[count] = int8_t(length);
            ++count;
        });
    canonical = canonical && wordsCanonical;
    reader = in;
    return ended ? count : -1;
}

// Where the walk of a block stood before each of its last four lookups: a
// lookup takes at least one coefficient, or ends the block, so the last
// three coefficients begin behind the oldest of them.
class WalkMarks {
public:
    explicit WalkMarks(const BitReader& start) : m_reader{start, start, start, start} {}

    void operator()(const BitReader& in, int32_t coefficients, int32_t position) {
        const int k = m_next++ & 3;
        m_reader[k] = in;
        m_coefficients[k] = coefficients;
        m_position[k] = position;
    }

    // The reader in front of the word of coefficient `kept` (counted from 0)
    // of a block walked whole.
    BitReader before(int32_t kept, const vlc::CoefficientWindow& firstTable, const vlc::CoefficientWindow& table) const {
        int k = (m_next - 1) & 3;
        for (int back = 0; back < 3 && m_coefficients[k] > kept; ++back) k = (k - 1) & 3;
        BitReader in = m_reader[k];
        int32_t position = m_position[k];
        const auto nothing = [](int, int, int, int) {};
        for (int32_t c = m_coefficients[k]; c < kept; ++c) {
            in.refill();
            coeff::readOneCode(in, c == 0 ? firstTable : table, position, nothing);
        }
        return in;
    }

private:
    BitReader m_reader[4];
    int32_t m_coefficients[4] = {};
    int32_t m_position[4] = {};
    int m_next = 0;
};

// Walks a block whose levels all stay and whose pairs are not needed: the
// number of pairs, or -1 at an invalid code, and canonical as
// readUnchangedBlock gives it; mark as walkBlockCodes takes it. The words
// the run windows take are all the writers' own.
template <class Mark>
int32_t walkUnchangedBlock(BitReader& reader, bool nonIntra, bool tableOne, bool& canonical, Mark&& mark) {
    BitReader in = reader;
    const vlc::CoefficientWindow& table = tableOne ? vlc::coefficient1 : vlc::coefficient0;
    int32_t count = 0;
    bool first = nonIntra;
    bool wordsCanonical = true;
    const bool ended = coeff::walkBlockCodes(
        in, nonIntra ? vlc::coefficientFirst : table, table, tableOne ? vlc::coefficientRuns1 : vlc::coefficientRuns0,
        tableOne ? coeff::longRuns1 : coeff::longRuns0, nonIntra ? 0 : 1, count,
        [&](int run, int magnitude, int sign, int length) {
            wordsCanonical &= writersOwnWord(run, magnitude, sign, length, first, tableOne);
            first = false;
        },
        mark);
    canonical = canonical && wordsCanonical;
    reader = in;
    return ended ? count : -1;
}

void noMark(const BitReader&, int32_t, int32_t) {}

// The input bits of a block read from `start` up to `in`, without its end of
// block code; empty when they are not all in memory.
BitSpan bitsBeforeEndOfBlock(const RequantEngine& e, const BitReader& start, const BitReader& in, bool tableOne) {
    BitSpan bits = in.bitsSince(start, e.sliceData);
    if (bits.count > 0) bits.count -= (tableOne ? vlc::coefficient1Codes : vlc::coefficient0Codes).endOfBlock.length;
    return bits;
}

// How many of a block's pairs stay under rate pressure: the last go, but
// never the first two.
int32_t trimmedCount(RequantEngine& e, int32_t count) {
    for (const int32_t limit : {120, 130, 140}) {
        if (count > 2 && e.rateAbove(limit)) --count;
    }
    return count;
}

// A non-intra block whose levels stay: P-picture blocks, and B-picture
// blocks whose scale stays. Under rate pressure (trim) the last
// coefficients go, but never the first two; the bits of those that stay
// can still be copied.
int32_t storeUnchangedBlock(RequantEngine& e, int i, bool trim) {
    BitReader in = e.reader;
    const BitReader blockStart = in;
    // Mostly the block leaves as its input bits, or the front of them, and
    // its pairs are not needed: only where its bits cannot stand for it is
    // it read again with them.
    {
        bool canonical = true;
        WalkMarks marks(blockStart);
        const int32_t read = trim ? walkUnchangedBlock(in, true, false, canonical, marks)
                                  : walkUnchangedBlock(in, true, false, canonical, noMark);
        const BitSpan bits = canonical && read > 0 ? bitsBeforeEndOfBlock(e, blockStart, in, false) : BitSpan{nullptr, 0, 0};
        if (bits.count > 0) {
            const int32_t kept = trim ? trimmedCount(e, read) : read;
            e.reader = in;
            e.blockBits[i] = kept == read ? bits
                                          : marks.before(kept, vlc::coefficientFirst, vlc::coefficient0)
                                                .bitsSince(blockStart, e.sliceData);
            return kept;
        }
        in = blockStart;
    }
    RunLevelPair* store = e.blockStore[i];
    int8_t lengths[RequantEngine::kBlockSlots];
    bool canonical = true;
    const int32_t read = readUnchangedBlock(in, true, false, store, lengths, canonical);
    e.reader = in;
    e.blockBits[i] = {nullptr, 0, 0};
    if (read < 0) {
        e.parseError = true;
        return 0;
    }
    const int32_t count = trim ? trimmedCount(e, read) : read;
    store[count] = {0, 0};
    if (canonical) {
        BitSpan bits = bitsBeforeEndOfBlock(e, blockStart, in, false);
        for (int32_t k = count; k < read && bits.count > 0; ++k) bits.count -= lengths[k];
        e.blockBits[i] = bits;
    }
    return count;
}

// An intra block whose scale stays, copied when its bits can stand for its
// output (with the DC sums in step the differential written is the one
// read); false, with nothing changed, when it has to be rewritten.
bool copyUnchangedIntraBlock(const RequantEngine& e, MacroblockState& mb, int cc, bool tableOne, BitReader& reader,
                             BitWriter& writer) {
    BitReader in = reader;
    const int32_t differential = coeff::readDcDifferential(in, cc != 0);
    bool canonical = true;
    if (walkUnchangedBlock(in, false, tableOne, canonical, noMark) < 0 || !canonical) return false;
    const BitSpan bits = bitsBeforeEndOfBlock(e, reader, in, tableOne);
    if (bits.count <= 0) return false;
    writer.copy(bits);
    coeff::writeEndOfBlock(writer, tableOne);
    reader = in;
    mb.dcPredIn[cc] += differential;
    mb.dcPredOut[cc] = mb.dcPredIn[cc];
    return true;
}

}  // namespace

levels::BlockTerms RequantEngine::blockTerms(bool intra) const {
    // The distortion is counted in units of 1/32 of a reconstructed coefficient, hence the 32².
    return {intra ? headers.intraMatrix.data() : headers.nonIntraMatrix.data(), levels::kScan[headers.alternate_scan],
            quantScaleIn, quantScaleOut, intra, intra && headers.intra_vlc_format,
            int64_t(1024.0 * levels::lambda(quantScaleIn, quantScaleOut, slice.nothingPredicted) + 0.5)};
}

// Each level choice goes through a loop of its own, so that neither crowds
// the other's code; blocks whose scale stays keep their levels either way.
void RequantEngine::requantIntraBlocks(MacroblockState& mb, int first, int last, bool withModes) {
    if (policy->traits.levels == LevelChoice::rateDistortion && quantScaleIn != quantScaleOut)
        requantIntraBlocksWith<LevelChoice::rateDistortion>(mb, first, last, withModes);
    else
        requantIntraBlocksWith<LevelChoice::rescale>(mb, first, last, withModes);
}

// The blocks share one local reader and writer, stored back once.
template <LevelChoice Levels>
void RequantEngine::requantIntraBlocksWith(MacroblockState& mb, int first, int last, bool withModes) {
    const bool tableOne = headers.intra_vlc_format;
    const vlc::CoefficientWindow& table = tableOne ? vlc::coefficient1 : vlc::coefficient0;
    BitReader in = reader;
    BitWriter out = writer;
    if (withModes) writeMacroblockModes(out, mb);
    // The macroblock's blocks share one scale.
    const LevelRescaler levels(quantScaleIn, quantScaleOut);
    const vlc::CoefficientWindow& codes = quantScaleOut <= quantScaleIn ? table
                                          : tableOne                    ? vlc::coefficient1DroppingOnes
                                                                        : vlc::coefficient0DroppingOnes;
    for (int i = first; i < last && !parseError; ++i) {
        const int cc = colourComponent(i);
        // The rate-distortion loop only sees scales that change.
        if (Levels == LevelChoice::rescale && quantScaleIn == quantScaleOut && mb.dcPredIn[cc] == mb.dcPredOut[cc] &&
            copyUnchangedIntraBlock(*this, mb, cc, tableOne, in, out))
            continue;

        // Every DC value stays, so the differential written is the one read
        // where the predictors are in step, and it leaves as its input bits.
        if (mb.dcPredIn[cc] == mb.dcPredOut[cc]) {
            mb.dcPredIn[cc] += coeff::copyDcDifferential(in, out, cc != 0);
        } else {
            mb.dcPredIn[cc] += coeff::readDcDifferential(in, cc != 0);
            coeff::writeDcDifferential(out, cc == 0 ? vlc::dcSizeLuminanceCode : vlc::dcSizeChrominanceCode,
                                       mb.dcPredIn[cc] - mb.dcPredOut[cc]);
        }
        mb.dcPredOut[cc] = mb.dcPredIn[cc];
        if constexpr (Levels == LevelChoice::rateDistortion) {
            // Each level is weighed by rate and distortion, looking one
            // coefficient ahead; the words are written once the block is read.
            RunLevelPair pairs[kBlockSlots];
            const int32_t count = tableOne ? chooseLevels<true, true>(in, blockTerms(true), pairs)
                                           : chooseLevels<true, false>(in, blockTerms(true), pairs);
            if (count < 0) {
                parseError = true;
            } else {
                for (const RunLevelPair* p = pairs; p->level != 0; ++p)
                    coeff::writeRunLevel(out, p->run, p->level, tableOne);
            }
            coeff::writeEndOfBlock(out, tableOne);
        } else {
            BlockRescaler rescaler(levels);
            // The kept pairs are gathered first and then written: every pair goes
            // into the next slot and a kept one moves on, so neither loop
            // branches on whether a coefficient stays, and dropped ones cost no
            // code word.
            RunLevelPair pairs[kBlockSlots];
            int32_t count = 0;
            const bool ended = coeff::readBlockCodes(in, codes, codes, 1, [&](int run, int magnitude, int sign, int) {
                pairs[count] = rescaler.next(run, magnitude, sign);
                count += pairs[count].level != 0;
            });
            for (int32_t k = 0; k < count; ++k) coeff::writeRunLevel(out, pairs[k].run, pairs[k].level, tableOne);
            if (!ended) parseError = true;
            coeff::writeEndOfBlock(out, tableOne);
        }
    }
    reader = in;
    writer = out;
}

namespace {

// The plain rescaling of one non-intra block into its store: the
// pairs kept, or -1 at an invalid code. A growing scale drops every level
// of 1 (dropsOnes): their words are then taken several at a lookup.
[[gnu::always_inline]] inline int32_t rescaleBlock(BitReader& in, const LevelRescaler& levels, bool dropsOnes,
                                                  RunLevelPair* store) {
    BlockRescaler rescaler(levels);
    int32_t count = 0;
    const bool ended = coeff::readBlockCodes(
        in, dropsOnes ? vlc::coefficientFirstDroppingOnes : vlc::coefficientFirst,
        dropsOnes ? vlc::coefficient0DroppingOnes : vlc::coefficient0, 0, [&](int run, int magnitude, int sign, int) {
            // Every pair goes into the next slot and a kept one moves on, so the
            // loop does not branch on whether a coefficient stays.
            store[count] = rescaler.next(run, magnitude, sign);
            count += store[count].level != 0;
        });
    if (!ended) return -1;
    store[count] = {0, 0};
    return count;
}

}  // namespace

int32_t RequantEngine::rescaleNonIntraBlock(int i) {
    if (quantScaleIn == quantScaleOut) return storeUnchangedBlock(*this, i, false);
    blockBits[i] = {nullptr, 0, 0};
    BitReader in = reader;
    RunLevelPair* store = blockStore[i];
    const int32_t count =
        policy->traits.levels == LevelChoice::rateDistortion
            ? chooseLevels<false, false>(in, blockTerms(false), store)
            : rescaleBlock(in, LevelRescaler(quantScaleIn, quantScaleOut), quantScaleOut > quantScaleIn, store);
    reader = in;
    if (count < 0) {
        parseError = true;
        return 0;
    }
    return count;
}

int32_t RequantEngine::rescaleNonIntraBlocks(int32_t pattern, int n) {
    // One reader and one rescaler for all the blocks: in sparse pictures a
    // block is a word or two, and setting them up would cost as much.
    BitReader in = reader;
    const LevelRescaler levels(quantScaleIn, quantScaleOut);
    const bool dropsOnes = quantScaleOut > quantScaleIn;
    int32_t patternOut = pattern;
    for (uint32_t left = codedBlocks(pattern, n); left != 0;) {
        const int i = nextCodedBlock(left);
        blockBits[i] = {nullptr, 0, 0};
        const int32_t count = rescaleBlock(in, levels, dropsOnes, blockStore[i]);
        if (count < 0) {
            parseError = true;
            break;
        }
        if (count == 0) patternOut &= ~(1 << (n - 1 - i));
    }
    reader = in;
    return patternOut;
}

void RequantEngine::copyNonIntraBlock(int i) {
    storeUnchangedBlock(*this, i, true);
}
