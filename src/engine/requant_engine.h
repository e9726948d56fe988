// The MPEG-2 video requantization engine: one object of plain fields that
// rewrites an elementary stream with coarser quantiser scales, one media
// sample at a time, without decoding pictures.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "bit_io.h"
#include "mpeg2requant/requantizer.h"
#include "policies/scale_policies.h"
#include "stream_headers.h"

// One parsed coefficient of a non-intra block: the zeros in front of it and
// its signed quantised level. A level of 0 ends a block.
struct RunLevelPair {
    int32_t run;
    int32_t level;
};

// The coded blocks of a macroblock, from a pattern of n bits whose highest
// stands for block 0: nextCodedBlock takes them in order while any is left.
inline uint32_t codedBlocks(int32_t pattern, int n) {
    return uint32_t(pattern) << (32 - n);
}
inline int nextCodedBlock(uint32_t& left) {
    const int i = __builtin_clz(left);
    left &= ~(0x80000000u >> i);
    return i;
}

// Predictor and mode state carried from macroblock to macroblock in a slice.
struct MacroblockState {
    int32_t macroblock_type;  // flag set, see the kMb* constants
    int32_t motion_type;
    int32_t dct_type;
    int32_t PMV[2][2][2];  // [r][s][t]
    int32_t motion_vertical_field_select[2][2];
    int32_t dmvector[2];
    int32_t dcPredIn[3];
    int32_t dcPredOut[3];
    int32_t motion_vector_count;
    int32_t mv_format;  // 1 frame, 0 field
    bool dmv;
    bool fieldVectorsInFrame;
    // The input bits of the macroblock's vectors when they are the code words
    // the writers would produce for them; empty when they are written again.
    BitSpan vectorBits;
};

// macroblock_type flags.
constexpr int32_t kMbQuant = 0x10;
constexpr int32_t kMbMotionForward = 0x08;
constexpr int32_t kMbMotionBackward = 0x04;
constexpr int32_t kMbPattern = 0x02;
constexpr int32_t kMbIntra = 0x01;

// sliceStatus values.
constexpr int32_t kSliceNotRewritten = 0;  // no slice start code, or a slice passed through unchanged
constexpr int32_t kSliceRewritten = 1;
constexpr int32_t kSliceDamaged = -1;  // an invalid code ended the slice

// picture_structure values.
constexpr int32_t kTopField = 1;
constexpr int32_t kBottomField = 2;
constexpr int32_t kFramePicture = 3;

// motion_type: frame_motion_type in frame pictures, field_motion_type in field pictures.
constexpr int32_t kMotionField = 1;
constexpr int32_t kMotionFrame = 2;  // frame pictures
constexpr int32_t kMotion16x8 = 2;   // field pictures
constexpr int32_t kMotionDualPrime = 3;

// Result of reading one coefficient code.
struct CoeffCode {
    enum Kind { coefficient, endOfBlock, invalid };
    Kind kind;
    int run;         // 0..63
    int magnitude;   // 1..2047
    bool negative;
    int length = 0;  // bits the code took, its sign bit included
};

// The table a coefficient code is read with (coeff::windowFor).
enum class CoeffMode { firstNonIntra, tableB14, tableB15 };

struct VlcEntry;
namespace levels {
struct BlockTerms;
}
struct SliceJobs;

// Kinds of input whose slices pass through unchanged, as bits of passThroughKinds.
using mpeg2requant::kPassChromaFormat0;
using mpeg2requant::kPassDPicture;
using mpeg2requant::kPassMpeg1;
using mpeg2requant::kPassScalable;
using mpeg2requant::kPassUnknownPictureType;
using mpeg2requant::SliceWorkers;

class RequantEngine {
public:
    static constexpr uint32_t kBufferSize = mpeg2requant::kMostHeldBytes;
    // One sample's output can exceed its buffer by the carried slice and a
    // little growth, on top of what is held for the next sample's head.
    static constexpr uint32_t kSpillCapacity = 2 * kBufferSize;
    // Spilled output leads the next sample's output. Up to this much may
    // wait for that; more goes out at once (spillDue), so that output a
    // little larger than its input, sample after sample, cannot pile up.
    static constexpr uint32_t kSpillHeld = 65536;
    static constexpr uint64_t kRateMeasureStart = 409600;
    static constexpr int kMaxBlocks = 12;
    static constexpr int kBlockSlots = 65;

    RequantEngine();
    virtual ~RequantEngine();
    RequantEngine(const RequantEngine&) = delete;
    RequantEngine& operator=(const RequantEngine&) = delete;

    // Sample feeding.
    void reset();
    void releaseBuffers();
    void setRatio(uint32_t value);
    int32_t beginSample(const uint8_t* input, uint32_t inputLength, uint8_t* output, uint32_t outputSize);
    int32_t finishSample();
    uint32_t drainAtEnd(uint8_t* buffer, uint32_t size);
    // Delivers pending spill into a further buffer of the host's, beyond the
    // sample's own; hosts call it after finishSample while spillDue().
    uint32_t drainSpill(uint8_t* buffer, uint32_t size);
    bool spillDue() const { return writer.spillLength > kSpillHeld; }
    // The pictures seen, and the sequence's frame rate.
    int32_t getStats(double* frameRateOut) const;
    // The rate at which the pictures seen are displayed, in frames per second
    // (a frame picture or two field pictures make a frame): the sequence's
    // frame rate unless repeat_first_field lengthens the display, as in 3:2
    // pulldown, where it is the rate of the coded frames.
    double displayedFrameRate() const;
    // Lets the engine rewrite slices side by side on the host's threads
    // (parallel_slices.cpp); null, the default, rewrites them one by one on
    // the calling thread. The output is the same either way. Kept by reset.
    void setSliceWorkers(SliceWorkers* workers);
    // With slice workers: the next beginSample will be given exactly these
    // bytes, which stay as they are until its finishSample has returned.
    // Called between beginSample and finishSample, it lets the slices of
    // the next sample be rewritten while this one is finished. Should the
    // next beginSample be given other bytes, side-by-side slices end for
    // the stream; the announced bytes must stay readable until then.
    // In the ratio mode up to four samples may be announced, in order: the
    // next one (ahead 1), then the one after it (ahead 2) and so on. Their
    // slices are found and rewritten at once, and rewritten again where the
    // rate measure of their sample, once known, calls for it. Their bytes,
    // too, stay readable until their own finishSample has returned.
    void expectSample(const uint8_t* input, uint32_t length, int ahead = 1);
    void carryRemainder();
    int32_t findSliceStartCode() const;
    // For hosts whose samples each end where a picture (or the stream) ends,
    // as a container's video packets do, chosen after reset, before the
    // first sample: finishSample then also rewrites the last slice instead
    // of carrying it, and delivers every byte of the sample's output, so
    // that each sample's output is exactly its own pictures. Whatever did
    // not fit the output buffer waits in the spill: the host drains it
    // (drainSpill) into the same sample's output before the next beginSample.
    void setSamplesEndAtPictures(bool value);

    // Operations on the reader and the writer together (bit_io.cpp, and inline below).
    void copyBits(int n);
    uint32_t getCopyBits(int n);
    void nextStartCode();
    int32_t copyExtraInformation();
    void emitWindowBits();
    void alignOutput();
    void endSliceOutput();

    // Start codes and headers.
    int32_t parseHeaders();
    void readSequenceHeader();
    void readPictureHeader();
    void readPictureCodingExtension();
    void readSequenceExtension();
    void readQuantMatrixExtension();
    void readMatrix(uint8_t* matrix);
    void loadDefaultIntraMatrix();
    void loadDefaultNonIntraMatrix();

    // Slice layer (slice.cpp).
    void processSlice();
    bool copySliceUnchanged();
    int32_t startSlice(int32_t& macroblockAddress, int32_t& addressIncrement);
    int32_t readSliceHeader();
    void resetSkippedMacroblock(MacroblockState& mb);

    // Macroblock layer (macroblock.cpp).
    int32_t processMacroblock(MacroblockState& mb);

    // Macroblock-level codes: the address increment on the engine's reader
    // and writer (macroblock_codes.cpp), the rest on a reader or writer of
    // the macroblock layer's own (macroblock_reading.h, macroblock_writing.h).
    int32_t readMacroblockAddressIncrement();
    static void decodeMotionVector(int32_t& predictor, int rSize, int motionCode, int motionResidual);
    void readMacroblockModes(BitReader& in, MacroblockState& mb);
    int32_t readMacroblockType(BitReader& in);
    int32_t readCodedBlockPattern(BitReader& in);
    int32_t readMotionCode(BitReader& in);
    const VlcEntry* motionCodeEntry(BitReader& in);
    int32_t readDmvector(BitReader& in);
    void readMotionVector(BitReader& in, int32_t vector[2], int32_t dmvector[2], int rSizeH, int rSizeV, bool dmv,
                          bool fieldVectorsInFrame);
    void readMotionVectors(BitReader& in, int32_t PMV[2][2][2], int32_t dmvector[2],
                           int32_t motion_vertical_field_select[2][2], int s, int motion_vector_count, int mv_format,
                           int rSizeH, int rSizeV, bool dmv, bool fieldVectorsInFrame);
    void writeMacroblockModes(BitWriter& out, const MacroblockState& mb);
    void writeMotionVectors(BitWriter& out, const int32_t vectors[2][2][2], const int32_t predictors[2][2][2],
                            const int32_t motion_vertical_field_select[2][2], const int32_t dmvector[2], int s,
                            int motion_type, int fCodeH, int fCodeV);
    static void writeMotionVector(BitWriter& out, int32_t delta, int fCode);
    static void writeMotionCode(BitWriter& out, int motionCode);
    static void writeDmvector(BitWriter& out, int value);
    static void writeCodedBlockPattern(BitWriter& out, int codedBlockPattern420);

    // Block requantization (block.cpp).
    // Blocks first to last - 1; with withModes, the macroblock's modes in front of them.
    void requantIntraBlocks(MacroblockState& mb, int first, int last, bool withModes = false);
    template <LevelChoice Levels>
    [[gnu::noinline]] void requantIntraBlocksWith(MacroblockState& mb, int first, int last, bool withModes);
    int32_t rescaleNonIntraBlock(int i);
    // The plain rescaling (LevelChoice::rescale) of every coded block
    // (blocks 0 to n - 1 whose bits, block 0 the highest of n, are set in
    // pattern) of a macroblock whose scale changes: the pattern of the
    // blocks that keep a coefficient.
    int32_t rescaleNonIntraBlocks(int32_t pattern, int n);
    levels::BlockTerms blockTerms(bool intra) const;
    void copyNonIntraBlock(int i);

    // Scale policies (policies/). The size mode is chosen after reset,
    // before the first sample: the output aims at a size or a bit rate
    // instead of a ratio.
    void setSizeTarget(const SizeTarget& target);
    void useScaleMode(ScaleMode mode);
    // The start code in front of the reader, in the window or at the front
    // of an unread carry: its stream offset, its value (0 when there is
    // none) and the first byte behind it, or null when that is not at hand.
    struct StartCodeInView {
        uint64_t offset;
        int32_t value;
        const uint8_t* behind;
    };
    StartCodeInView startCodeInView() const;
    // A scout notes slices for workers instead of writing output.
    bool isScout() const { return m_scoutSink != nullptr; }
    // Bytes of the stream in front of p, a position in the input being read.
    uint64_t streamOffset(const uint8_t* p) const;
    // Output bytes in front of what the engine writes next.
    int64_t outputBytesSoFar() const;

    // Settings and statistics.
    std::atomic<uint32_t> ratioPercent;  // ratio x 100, never 0; written by the settings thread
    int32_t rateMeasure;
    // The measures that answer every question rateAbove and rateRaise were
    // asked since they were last reset as the rate measure did: a slice
    // rewritten under one of them is the same bytes under any other.
    int32_t rateMeasureFloor;
    int32_t rateMeasureCeiling;
    uint64_t totalIn;
    uint64_t totalOut;  // every byte delivered up to the sample before last
    uint64_t drainedSinceSample;  // delivered by drainSpill and drainAtEnd since the last beginSample
    int32_t pictureCount;
    int32_t sequenceHeaderCount;
    double frameRate;  // the sequence's, from its header and extension
    // Of the pictures seen with a picture coding extension: the fields they
    // code (two for a frame picture) and the field periods they are displayed for.
    uint64_t fieldsCoded;
    uint64_t fieldPeriodsShown;

    // Sample feeding.
    const uint8_t* inputData;
    uint32_t inputLength;
    uint8_t* carryBuffer;
    uint32_t carryLength;
    uint8_t* spillBuffer;  // the writer's spill
    // Set while the reader works on input that is known to end in front of a
    // start code, so that a header reaching the end of it is whole.
    bool inputEndsAtStartCode;
    bool samplesEndAtPictures;  // see setSamplesEndAtPictures
    // Set for the rest of a sample whose output has run far beyond its
    // buffer: slices then leave unchanged, which adds nothing to the excess.
    bool passSlicesUnchanged;
    int32_t damagedSliceCount;  // slices that left unchanged because they could not be parsed
    // Input that beginSample counted in totalIn but that lies behind the
    // buffer being read (the sample's bytes behind a carried slice), and
    // the end of that buffer: where each read byte stands in the stream.
    uint32_t unreadBehind;
    const uint8_t* readBufferEnd;
    uint64_t sliceJobsPlaced;   // slices that were rewritten side by side

    // Every layer reads and writes through these (bit_io.h); loops that read
    // many codes take copies in locals and assign them back.
    BitReader reader;
    BitWriter writer;

    StreamHeaders headers;  // what the headers read so far set
    int32_t passThroughKinds;  // PassThroughKind bits of every kind met so far

    // Slice and macroblock working state.
    int32_t blocksPerMacroblock;
    int32_t mbWidth;
    int32_t mbHeight;
    bool parseError;
    int32_t sliceStatus;  // how the last processSlice ended: kSliceNotRewritten, kSliceRewritten or kSliceDamaged
    bool sliceStarted;  // the last processSlice met a slice start code, and aligned the output in front of it
    // Set on an engine that rewrites one slice away from the output it joins:
    // the padding to the next output word, which depends on where the slice
    // lands, is then left to the engine that places it (sliceFlushPending).
    bool deferSliceFlush;
    bool sliceFlushPending;
    int32_t quantScaleIn;  // of the slice header or macroblock being read
    int32_t quantScaleOut;
    int32_t lastQuantScaleOut;
    int32_t codedBlockPattern;
    int32_t savedPMV[2][2][2];
    // Cleared by readMotionVector at a code word the writers would not produce.
    bool vectorCodesCanonical;
    RunLevelPair blockStore[kMaxBlocks][kBlockSlots];
    // Where each stored block lies in the input when its code words are the
    // ones the writers would produce and its levels stay: it is then copied
    // rather than written again. A count of 0: written from its pairs.
    BitSpan blockBits[kMaxBlocks];
    // The first byte behind the current slice's start code. The reader takes
    // every later bit of the slice from memory, so the bits of unchanged
    // blocks can be copied from there; null outside a slice.
    const uint8_t* sliceData;

    // How scales are chosen: the policy of the stream's mode, and what it
    // decided for the current slice.
    ScalePolicies policies;
    ScaleMode scaleMode;
    ScalePolicy* policy;
    SliceDecision slice;

    // Field periods the current picture is displayed for: one for a field
    // picture, two for a frame picture, three with repeat_first_field, which
    // only a progressive frame may set; in a progressive sequence a frame is
    // displayed for one frame period, two with repeat_first_field, three
    // with top_field_first as well.
    int32_t displayedFieldPeriods() const;
    // Seconds the current picture is displayed for; 0 without a frame rate.
    double pictureDuration() const;
    // The ratio the engine works with: ratios below 1 mean no recompression.
    uint32_t effectiveRatio() const;
    // The rate measure beginSample takes, at this ratio, from the totals so
    // far: the one before it under a policy that does not measure the rate,
    // or while there is too little output to measure.
    int32_t rateMeasureAt(uint32_t ratio) const;
    // Whether the rate measure is above limit.
    bool rateAbove(int32_t limit) {
        if (rateMeasure > limit) {
            rateMeasureFloor = std::max(rateMeasureFloor, limit + 1);
            return true;
        }
        rateMeasureCeiling = std::min(rateMeasureCeiling, limit);
        return false;
    }
    void resetRateMeasureRange() {
        rateMeasureFloor = INT32_MIN;
        rateMeasureCeiling = INT32_MAX;
    }

private:
    void readFrom(const uint8_t* begin, const uint8_t* end);
    uint32_t takeSpill(uint8_t* buffer, uint32_t size);
    void releasePendingBytes();
    void takeCarriedSlice();
    void appendToCarry(const uint8_t* bytes, uint32_t count);
    void passCarryThrough();
    void deliverWholeSample();
    void detachSampleBuffers();
    void rewriteSlice();
    // Reader and writer as they stood at the start of a unit, to emit the
    // unit unchanged when rewriting it fails.
    struct Checkpoint {
        BitReader reader;
        BitWriter writer;
    };
    Checkpoint checkpoint() const;
    void rollBack(const Checkpoint& c);
    bool onlyZeroBitsLeft() const;
    void readHeaderUpTo(void (RequantEngine::*readHeader)(), const uint8_t* headerEnd);
    void rewriteSliceUpTo(const uint8_t* sliceEnd);
    const uint8_t* nextSliceStartCode(const uint8_t** firstPrefix) const;
    bool startCodeInWindow() const;

    // Side-by-side slices (parallel_slices.cpp).
    friend struct SliceJobs;
    void scoutSample(const uint8_t* input, uint32_t length);
    void retireSliceJobs();
    void stopSliceJobs();
    bool placeSliceJob(bool checkSpill);
    void noteScoutedSlice(const uint8_t* sliceEnd);

    SliceWorkers* m_sliceWorkers;
    SliceJobs* m_sliceJobs;
    SliceJobs* m_scoutSink;  // set on a scout: slices are noted there instead of rewritten
};

void destroySliceJobs(SliceJobs* jobs);

inline void RequantEngine::copyBits(int n) {
    if (n > 0) writer.put(reader.peek(n), n);
    reader.skip(n);
}

inline uint32_t RequantEngine::getCopyBits(int n) {
    const uint32_t bits = reader.peek(n);
    writer.put(bits, n);
    reader.skip(n);
    return bits;
}

// The filter's padding adds a whole zero byte where the bits already end on
// one; otherwise only up to the byte.
inline void RequantEngine::alignOutput() {
    if (writer.bits != 0 && (policy->traits.filterPadding || (writer.bits & 7) != 0))
        writer.put(0, 8 - (writer.bits & 7));
}

// The end of a rewritten slice: the filter's padding goes to the word,
// otherwise only to the byte, which saves up to three bytes a slice (3% of
// a 150 kbit/s CIF stream).
inline void RequantEngine::endSliceOutput() {
    if (policy->traits.filterPadding)
        writer.padToWord();
    else
        alignOutput();
}
