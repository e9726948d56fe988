// Block requantization: intra blocks are rewritten while they are read,
// non-intra blocks go through the block store because their macroblock's
// coded_block_pattern is only known once every block has been read.
#include <initializer_list>

#include "requant_engine.h"
#include "vlc_tables.h"

namespace {

// Reads the coefficient codes of one block and keeps count of the scan
// positions they cover; a block running past position 63 is invalid, which
// also bounds a stored block to 64 pairs and its terminator.
class BlockReader {
public:
    BlockReader(RequantEngine& engine, CoeffMode mode, int firstPosition)
        : engine_(engine), mode_(mode), position_(firstPosition) {}

    CoeffCode next() {
        CoeffCode c = engine_.readCoefficientCode(mode_);
        if (mode_ == CoeffMode::firstNonIntra) mode_ = CoeffMode::tableB14;
        if (c.kind != CoeffCode::coefficient) return c;
        position_ += c.run;
        if (position_ > 63) c.kind = CoeffCode::invalid;
        ++position_;
        return c;
    }

private:
    RequantEngine& engine_;
    CoeffMode mode_;
    int position_;
};

int signedLevel(int magnitude, bool negative) {
    return negative ? -magnitude : magnitude;
}

// Rescales levels from the input scale to the output scale; coefficients that
// would become 0 are dropped and their positions join the next kept run.
class LevelRescaler {
public:
    LevelRescaler(int32_t scaleIn, int32_t scaleOut)
        : scaleIn_(scaleIn),
          scaleOut_(scaleOut),
          dropThreshold_(uint32_t(scaleOut) / uint32_t(scaleIn) + (uint32_t(scaleOut) % uint32_t(scaleIn) != 0)) {}

    // True, with the output pair in run and level, when the coefficient stays.
    bool keep(const CoeffCode& c, int& run, int& level) {
        zeros_ += c.run;
        if (uint32_t(c.magnitude) < dropThreshold_) {
            ++zeros_;
            return false;
        }
        run = zeros_;
        zeros_ = 0;
        level = signedLevel(c.magnitude * scaleIn_ / scaleOut_, c.negative);
        return true;
    }

private:
    int32_t scaleIn_;
    int32_t scaleOut_;
    uint32_t dropThreshold_;
    int zeros_ = 0;
};

int colourComponent(int block) {
    return block < 4 ? 0 : 1 + (block & 1);
}

}  // namespace

void RequantEngine::requantIntraBlock(int i, MacroblockState& mb) {
    const int cc = colourComponent(i);
    mb.dcPredIn[cc] += readDcDifferential(cc != 0);
    writeDcDifferential(cc == 0 ? vlc::dcSizeLuminanceCode : vlc::dcSizeChrominanceCode,
                        mb.dcPredIn[cc] - mb.dcPredOut[cc]);
    mb.dcPredOut[cc] = mb.dcPredIn[cc];

    const bool tableOne = intra_vlc_format == 1;
    BlockReader reader(*this, tableOne ? CoeffMode::tableB15 : CoeffMode::tableB14, 1);
    LevelRescaler rescaler(dc.quantScaleIn, quantScaleOut);
    for (CoeffCode c = reader.next(); c.kind != CoeffCode::endOfBlock; c = reader.next()) {
        if (c.kind == CoeffCode::invalid) {
            parseError = 1;
            break;
        }
        int run = 0;
        int level = 0;
        if (rescaler.keep(c, run, level)) writeRunLevel(run, level, tableOne);
    }
    writeEndOfBlock(tableOne);
}

int32_t RequantEngine::rescaleNonIntraBlock(int i) {
    RunLevelPair* store = blockStore[i];
    BlockReader reader(*this, CoeffMode::firstNonIntra, 0);
    LevelRescaler rescaler(dc.quantScaleIn, quantScaleOut);
    int32_t count = 0;
    for (CoeffCode c = reader.next(); c.kind != CoeffCode::endOfBlock; c = reader.next()) {
        if (c.kind == CoeffCode::invalid) {
            parseError = 1;
            return 0;
        }
        RunLevelPair& pair = store[count];
        if (rescaler.keep(c, pair.run, pair.level)) ++count;
    }
    store[count] = {0, 0};
    return count;
}

void RequantEngine::copyNonIntraBlock(int i) {
    RunLevelPair* store = blockStore[i];
    BlockReader reader(*this, CoeffMode::firstNonIntra, 0);
    int32_t count = 0;
    for (CoeffCode c = reader.next(); c.kind != CoeffCode::endOfBlock; c = reader.next()) {
        if (c.kind == CoeffCode::invalid) {
            parseError = 1;
            return;
        }
        store[count++] = {c.run, signedLevel(c.magnitude, c.negative)};
    }
    // Under rate pressure the last coefficients go, but never the first two.
    for (const int32_t limit : {120, 130, 140}) {
        if (rateMeasure > limit && count > 2) --count;
    }
    store[count] = {0, 0};
}

void RequantEngine::writeStoredBlock(int i) {
    const RunLevelPair* pair = blockStore[i];
    writeFirstCoefficient(pair->run, pair->level);
    for (++pair; pair->level != 0; ++pair) writeRunLevel(pair->run, pair->level, false);
    writeEndOfBlock(false);
}
