// Block requantization: intra blocks are rewritten while they are read,
// non-intra blocks go through the block store because their macroblock's
// coded_block_pattern is only known once every block has been read. Each
// routine works on a local reader and writer, stored back when it is done.
#include <initializer_list>

#include "coefficient_codes.h"
#include "requant_engine.h"
#include "rescale.h"
#include "vlc_tables.h"

namespace {

// Reads the coefficient codes of one block and keeps count of the scan
// positions they cover; a block running past position 63 is invalid, which
// also bounds a stored block to 64 pairs and its terminator.
class BlockReader {
public:
    BlockReader(BitReader& in, const vlc::CoefficientWindow& first, const vlc::CoefficientWindow& rest,
                int firstPosition)
        : in_(in), table_(&first), rest_(&rest), position_(firstPosition) {}

    CoeffCode next() {
        CoeffCode c = coeff::readCode(in_, *table_);
        table_ = rest_;
        if (c.kind != CoeffCode::coefficient) return c;
        position_ += c.run;
        if (position_ > 63) c.kind = CoeffCode::invalid;
        ++position_;
        return c;
    }

private:
    BitReader& in_;
    const vlc::CoefficientWindow* table_;
    const vlc::CoefficientWindow* rest_;
    int position_;
};

int signedLevel(int magnitude, bool negative) {
    return negative ? -magnitude : magnitude;
}

// Rescales the levels of one block; coefficients that would become 0 are
// dropped and their positions join the next kept run.
class BlockRescaler {
public:
    BlockRescaler(int32_t scaleIn, int32_t scaleOut) : rescaler_(scaleIn, scaleOut) {}

    // The output pair of a coefficient; a dropped one comes back with level
    // 0, and its position then counts in the run of the next pair.
    RunLevelPair next(const CoeffCode& c) {
        const int32_t magnitude = rescaler_.rescale(c.magnitude);
        const RunLevelPair pair{zeros_ + c.run, signedLevel(magnitude, c.negative)};
        zeros_ = magnitude != 0 ? 0 : pair.run + 1;
        return pair;
    }

private:
    LevelRescaler rescaler_;
    int32_t zeros_ = 0;
};

int colourComponent(int block) {
    return block < 4 ? 0 : 1 + (block & 1);
}

}  // namespace

void RequantEngine::requantIntraBlock(int i, MacroblockState& mb) {
    BitReader in(dc);
    BitWriter writer(*this);
    const int cc = colourComponent(i);
    mb.dcPredIn[cc] += coeff::readDcDifferential(in, cc != 0);
    coeff::writeDcDifferential(writer, cc == 0 ? vlc::dcSizeLuminanceCode : vlc::dcSizeChrominanceCode,
                               mb.dcPredIn[cc] - mb.dcPredOut[cc]);
    mb.dcPredOut[cc] = mb.dcPredIn[cc];

    const bool tableOne = intra_vlc_format == 1;
    const vlc::CoefficientWindow& table = tableOne ? vlc::coefficient1 : vlc::coefficient0;
    BlockReader reader(in, table, table, 1);
    BlockRescaler rescaler(dc.quantScaleIn, quantScaleOut);
    for (CoeffCode c = reader.next(); c.kind != CoeffCode::endOfBlock; c = reader.next()) {
        if (c.kind == CoeffCode::invalid) {
            parseError = 1;
            break;
        }
        const RunLevelPair pair = rescaler.next(c);
        if (pair.level != 0) coeff::writeRunLevel(writer, pair.run, pair.level, tableOne);
    }
    coeff::writeEndOfBlock(writer, tableOne);
    in.storeTo(dc);
    writer.storeTo(out);
}

int32_t RequantEngine::rescaleNonIntraBlock(int i) {
    BitReader in(dc);
    RunLevelPair* store = blockStore[i];
    BlockReader reader(in, vlc::coefficientFirst, vlc::coefficient0, 0);
    BlockRescaler rescaler(dc.quantScaleIn, quantScaleOut);
    int32_t count = 0;
    for (CoeffCode c = reader.next(); c.kind != CoeffCode::endOfBlock; c = reader.next()) {
        if (c.kind == CoeffCode::invalid) {
            parseError = 1;
            in.storeTo(dc);
            return 0;
        }
        // Every pair goes into the next slot and a kept one moves on, so the
        // loop does not branch on whether a coefficient stays.
        store[count] = rescaler.next(c);
        count += store[count].level != 0;
    }
    in.storeTo(dc);
    store[count] = {0, 0};
    return count;
}

void RequantEngine::copyNonIntraBlock(int i) {
    BitReader in(dc);
    RunLevelPair* store = blockStore[i];
    BlockReader reader(in, vlc::coefficientFirst, vlc::coefficient0, 0);
    int32_t count = 0;
    for (CoeffCode c = reader.next(); c.kind != CoeffCode::endOfBlock; c = reader.next()) {
        if (c.kind == CoeffCode::invalid) {
            parseError = 1;
            in.storeTo(dc);
            return;
        }
        store[count++] = {c.run, signedLevel(c.magnitude, c.negative)};
    }
    in.storeTo(dc);
    // Under rate pressure the last coefficients go, but never the first two.
    for (const int32_t limit : {120, 130, 140}) {
        if (rateMeasure > limit && count > 2) --count;
    }
    store[count] = {0, 0};
}

void RequantEngine::writeStoredBlock(int i) {
    BitWriter writer(*this);
    const RunLevelPair* pair = blockStore[i];
    coeff::writeFirstCoefficient(writer, pair->run, pair->level);
    for (++pair; pair->level != 0; ++pair) coeff::writeRunLevel(writer, pair->run, pair->level, false);
    coeff::writeEndOfBlock(writer, false);
    writer.storeTo(out);
}
