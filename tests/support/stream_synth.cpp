/*
 * Builds an MPEG-2 video stream from random syntax choices and counts the features that went into
 * it. synthesizeStream checks the options, then a Synthesizer works down from the sequence headers
 * through pictures, slices and macroblocks to single coefficients, appending to one BitString. A
 * macroblock is planned first and written afterwards; both steps read the same motion predictors,
 * so nothing may change them in between. Predictors, quantiser code and the last macroblock's
 * flags are carried along a slice, so the calls must follow stream order. All choices come from
 * one seeded generator: adding or moving a draw changes everything after it.
 */
#include "stream_synth.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <utility>

#include "bit_string.h"
#include "mpeg2_code_words.h"
#include "mpeg2_headers.h"

namespace {

// macroblock_type flags.
constexpr int kQuant = 0x10;
// The code-word tables are searched with these flags combined, so the bits must agree with the
// values stored there: 0x1A is quant, forward and pattern.
constexpr int kForward = 0x08;
constexpr int kBackward = 0x04;
constexpr int kPattern = 0x02;
constexpr int kIntra = 0x01;

// The values of picture_structure. The two fields add up to 3, which run uses to get from one
// parity to the other.
constexpr int kTopField = 1;
constexpr int kBottomField = 2;
constexpr int kFramePicture = 3;

// Motion types; their values are those of frame_motion_type and field_motion_type.
constexpr int kFieldMotion = 1;  // field-based in both picture structures
constexpr int kFrameMotion = 2;  // frame-based, frame pictures only
// Shares the value 2 with kFrameMotion, so a motion type means nothing until the picture structure
// is known.
constexpr int k16x8Motion = 2;   // 16x8, field pictures only
constexpr int kDualPrime = 3;

// In the order of the SynthFeature enumerators, which index this array.
const char* kFeatureNames[] = {
    "framePicture", "topFieldPicture", "bottomFieldPicture", "linearScalePicture", "nonLinearScalePicture",
    "intraVlcTableZeroBlock", "intraVlcTableOneBlock", "alternateScanPicture", "elevenBitDcPicture",
    "fieldMotionInFramePicture", "dualPrimeInFramePicture", "fieldMotionInFieldPicture", "motion16x8",
    "dualPrimeInFieldPicture", "concealmentVectors", "fieldDct", "interpolatedMacroblock", "noMotionMacroblockInP",
    "intraMacroblockInPOrB", "skippedInP", "skippedInB", "escapeInSkip", "escapeInFirstIncrement", "stuffing",
    "macroblockQuant", "emptyPattern420", "escapeLongRun", "escapeLargeLevel", "level2047", "sliceExtension",
    "intraSliceFlag", "extraInformationSlice",
};
// Catches a missing or surplus name, but not two names in the wrong order.
static_assert(sizeof(kFeatureNames) / sizeof(kFeatureNames[0]) == static_cast<size_t>(SynthFeature::count),
              "one name per feature");

// Finds the bits for a value by linear search. A value without a code word means the plan chose
// something the syntax cannot express, so it throws and no broken stream comes out.
template <size_t N>
const char* codeFor(const CodeWord (&table)[N], int value) {
    for (const CodeWord& c : table)
        if (c.value == value) return c.bits;
    throw std::logic_error("value without a code word");
}

// Unlike codeFor, a miss is normal here: nullptr tells writeCoefficient to use the escape form.
// The level is a magnitude, as the sign is written apart.
template <size_t N>
const char* coefficientCodeFor(const CoefficientCodeWord (&table)[N], int run, int level) {
    for (const CoefficientCodeWord& c : table)
        if (c.run == run && c.level == level) return c.bits;
    return nullptr;
}

// Deterministic on every platform: the standard fixes mt19937's output, not that of its distributions.
class Random {
public:
    explicit Random(uint32_t seed) : m_engine(seed) {}
    // n must be at least 1, since the remainder of a division by zero is undefined.
    int below(int n) { return static_cast<int>(m_engine() % static_cast<uint32_t>(n)); }
    // Both ends are included, and low must not exceed high.
    int range(int low, int high) { return low + below(high - low + 1); }
    bool percent(int p) { return below(100) < p; }
    bool coin() { return below(2) == 1; }
    // A value from `choices`, each of {value, weight}.
    int weighted(std::initializer_list<std::pair<int, int>> choices) {
        // Walks the weights until the pick falls into one. With weights 30, 30 and 40 a pick of 45
        // passes the first, leaves 15 and takes the second. A weight of 0 is never taken, which is
        // how callers switch a choice off.
        int total = 0;
        for (const auto& c : choices) total += c.second;
        int pick = below(total);
        for (const auto& c : choices) {
            if (pick < c.second) return c.first;
            pick -= c.second;
        }
        // Not reached while the weights are non-negative and their sum is positive, because the
        // pick is below the sum.
        return choices.begin()->first;
    }

private:
    std::mt19937 m_engine;
};

// In half samples: x = 3 moves a block one and a half samples to the right.
struct Vector {
    int x = 0;
    int y = 0;
};

// A luma block and the plane it is predicted from, in samples of that plane (a field plane for field
// prediction). A vector keeps the prediction inside when the block, moved and widened by one sample
// for half-sample interpolation, stays in the plane.
struct BlockArea {
    int x, y, width, height, planeWidth, planeHeight;
    // Block at x 16, 16 wide, in a plane 64 wide: x may run from -32 to 64. At 63 the block starts
    // at sample 47 and interpolation reads 17 samples, up to sample 63, the last one in the plane.
    bool holds(Vector v) const {
        return v.x >= -2 * x && v.x <= 2 * (planeWidth - width - x) && v.y >= -2 * y &&
               v.y <= 2 * (planeHeight - height - y);
    }
};

// The motion of one direction of a macroblock, as chosen before it is written.
struct Motion {
    // The parity of the reference field for each vector, 0 for top and 1 for bottom; written for
    // field and 16x8 motion.
    int field_select[2] = {0, 0};
    Vector vector[2];  // in the units of the predicted plane: field lines for field prediction
    // The small horizontal and vertical corrections of dual prime, each from -1 to 1.
    int dmvector[2] = {0, 0};
};

// All choices for one macroblock up to its blocks, made before a bit of it is written. motion[0]
// is forward and also carries dual prime and concealment vectors, motion[1] is backward. The
// pattern has block 0 in its highest bit and stays 0 for intra macroblocks, whose blocks are all
// coded.
struct MacroblockPlan {
    int flags = 0;
    int motionType = 0;
    int dct_type = 0;
    Motion motion[2];
    int pattern = 0;
};

// Makes one stream per object: run appends to m_bits, which is not cleared, so a second call would
// add to the first stream. The options and counts are held by reference and must outlive the
// object.
class Synthesizer {
public:
    Synthesizer(const SynthOptions& options, SynthCounts& counts)
        : m_options(options), m_counts(counts), m_random(options.seed) {
        m_mbWidth = static_cast<int>(options.width / 16);
        m_mbHeight = static_cast<int>(options.height / 16);
        // Four luminance blocks plus two, four or eight chrominance blocks for 4:2:0, 4:2:2 and
        // 4:4:4.
        m_blockCount = options.chroma_format == 1 ? 6 : options.chroma_format == 2 ? 8 : 12;
    }

    std::vector<uint8_t> run() {
        writeSequenceHeaders();
        const std::vector<int> temporalReferences = displayOrder();
        for (size_t i = 0; i < m_options.frameTypes.size(); ++i) {
            const int type = m_options.frameTypes[i] == 'I' ? 1 : m_options.frameTypes[i] == 'P' ? 2 : 3;
            if (m_options.fieldPictures) {
                // Both fields of a frame get the same type and temporal_reference; a coin decides
                // which parity comes first.
                const int first = m_random.coin() ? kTopField : kBottomField;
                writePicture(type, temporalReferences[i], first);
                writePicture(type, temporalReferences[i], kTopField + kBottomField - first);
            } else {
                writePicture(type, temporalReferences[i], kFramePicture);
            }
            // Counts frames, so a pair of field pictures adds one.
            ++m_counts.frames;
        }
        sequenceEnd(m_bits);
        return m_bits.bytes();
    }

private:
    void count(SynthFeature f, int n = 1) { m_counts.features[static_cast<size_t>(f)] += n; }

    void writeSequenceHeaders() {
        SequenceParams sp;
        sp.horizontal_size = m_options.width;
        sp.vertical_size = m_options.height;
        sp.bit_rate_value = 20000;
        sp.vbv_buffer_size_value = 112;
        // Interlaced options need progressive_sequence 0, since field pictures and non-progressive
        // frames are not allowed otherwise.
        sp.progressive_sequence = m_options.interlaced ? 0 : 1;
        sp.chroma_format = m_options.chroma_format;
        sp.profile_and_level_indication = m_options.chroma_format == 2 ? 0x85 : 0x48;
        sequenceHeader(m_bits, sp);
        sequenceExtension(m_bits, sp);
        // The one group header of the stream, so temporal references count from 0 through to the
        // end.
        groupOfPictures(m_bits);
    }

    // temporal_reference of each frame: B frames are shown before the reference frame that precedes them
    // in the stream.
    std::vector<int> displayOrder() const {
        // A reference frame is held back until the next reference or the end, because the B frames
        // after it are shown first. "IPBBPBB" gives 0, 3, 1, 2, 6, 4, 5.
        std::vector<int> order(m_options.frameTypes.size());
        int shown = 0;
        int pendingReference = -1;
        for (size_t i = 0; i < order.size(); ++i) {
            if (m_options.frameTypes[i] == 'B') {
                order[i] = shown++;
                continue;
            }
            if (pendingReference >= 0) order[pendingReference] = shown++;
            pendingReference = static_cast<int>(i);
        }
        // The last reference has no successor to release it, so it is shown last.
        if (pendingReference >= 0) order[pendingReference] = shown;
        return order;
    }

    // Code 0 is forbidden and left out. Nearly a third of the draws go to codes 1 to 3, whose fine
    // scales leave room for large levels.
    int randomQuantiserCode() { return m_random.percent(30) ? m_random.range(1, 3) : m_random.range(1, 31); }

    int quantiserScale(int code) const { return m_picture.q_scale_type ? kNonLinearScale[code] : 2 * code; }

    void writePicture(int type, int temporalReference, int structure) {
        PictureParams& p = m_picture;
        // Starts from the defaults so that nothing is left over from the picture before.
        p = PictureParams{};
        p.temporal_reference = static_cast<uint32_t>(temporalReference);
        p.picture_coding_type = static_cast<uint32_t>(type);
        p.picture_structure = static_cast<uint32_t>(structure);
        for (int i = 0; i < 4; ++i) {
            // Entries 0 and 1 are forward, used in P and B pictures and for concealment vectors; 2
            // and 3 are backward, used in B pictures. An f_code of 4 reaches from -128 to 127 half
            // samples.
            const bool used = i < 2 ? type != 1 || m_options.concealmentVectors : type == 3;
            p.f_code[i] = used ? static_cast<uint32_t>(m_random.range(1, 4)) : 15;
        }
        // Must be 0 in field pictures. In interlaced frame pictures it also sets the field
        // distances that planDualPrime works with.
        p.top_field_first = structure == kFramePicture && m_options.interlaced ? m_random.below(2) : 0;
        p.intra_dc_precision = m_random.below(4);
        // Field pictures need 0 and progressive frames need 1, so the coin is tossed for
        // interlaced frame pictures alone.
        p.frame_pred_frame_dct = structure == kFramePicture && (!m_options.interlaced || m_random.coin()) ? 1 : 0;
        p.concealment_motion_vectors = type == 1 && m_options.concealmentVectors ? 1 : 0;
        p.q_scale_type = m_random.below(2);
        p.intra_vlc_format = m_random.below(2);
        p.alternate_scan = m_random.below(2);
        p.progressive_frame = m_options.interlaced ? 0 : 1;
        // For 4:2:0 it must equal progressive_frame, and it must be 0 for the other chroma
        // formats.
        p.chroma_420_type = m_options.chroma_format == 1 ? p.progressive_frame : 0;
        pictureHeader(m_bits, p);
        pictureCodingExtension(m_bits, p);

        count(structure == kFramePicture ? SynthFeature::framePicture
              : structure == kTopField   ? SynthFeature::topFieldPicture
                                         : SynthFeature::bottomFieldPicture);
        count(p.q_scale_type ? SynthFeature::nonLinearScalePicture : SynthFeature::linearScalePicture);
        if (p.alternate_scan) count(SynthFeature::alternateScanPicture);
        if (p.intra_dc_precision == 3) count(SynthFeature::elevenBitDcPicture);

        // A field picture has half the rows of the frame. The check for a height divisible by 32
        // makes this division exact.
        const int rows = structure == kFramePicture ? m_mbHeight : m_mbHeight / 2;
        for (int row = 0; row < rows; ++row) {
            // Column 0 is in the list from the start, so the slices of a row leave no gap at its
            // left end.
            std::vector<int> starts{0};
            // In rows wider than 34 macroblocks, a slice that starts past column 32 needs an escape in its
            // first address increment, and one that spans the row leaves room for skips of more than 33.
            const int layout = m_mbWidth > 34 ? m_random.below(3) : 0;
            // A start at column 33 has a first increment of 34, the smallest that needs an escape.
            // Layout 2 adds no start and leaves one slice across the row.
            if (layout == 1) starts.push_back(m_random.range(33, m_mbWidth - 1));
            for (int extra = layout == 0 ? m_random.below(3) : 0; extra > 0 && m_mbWidth > 1; --extra)
                starts.push_back(m_random.range(1, m_mbWidth - 1));
            // The random starts may come unordered or twice. Sorting and removing repeats gives
            // each slice at least one macroblock and an end where the next begins.
            std::sort(starts.begin(), starts.end());
            starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
            for (size_t s = 0; s < starts.size(); ++s)
                writeSlice(row, starts[s], s + 1 < starts.size() ? starts[s + 1] : m_mbWidth);
        }
    }

    // Reference planes in luma samples: the frame, or one field of it.
    int planeHeight(bool field) const { return field ? 8 * m_mbHeight : 16 * m_mbHeight; }

    // The middle of the DC range: 128 at 8 bits, 1024 at 11 bits.
    void resetDcPredictors() {
        for (int& p : m_dcPredictor) p = 1 << (7 + m_picture.intra_dc_precision);
    }

    void resetMotionPredictors() { m_pmv = {}; }

    // s is 0 for forward and 1 for backward, t is 0 for horizontal and 1 for vertical.
    int fCode(int s, int t) const { return static_cast<int>(m_picture.f_code[2 * s + t]); }

    // Writes the slice header, resets what a slice must not inherit, then alternates coded
    // macroblocks with skipped runs.
    void writeSlice(int row, int firstColumn, int endColumn) {
        const bool tall = m_options.height > 2800;
        // The start code holds 1 to 175 for pictures up to 2800 lines. In taller ones it holds the
        // low seven bits of the row plus 1 and the extension holds the rest: row 130 gives start
        // code 3 and extension 1.
        startCode(m_bits, static_cast<uint32_t>(tall ? (row & 127) + 1 : row + 1));
        if (tall) {
            m_bits.put(static_cast<uint32_t>(row >> 7), 3);
            if (row >> 7) count(SynthFeature::sliceExtension);
        }
        m_quantiserCode = randomQuantiserCode();
        m_bits.put(static_cast<uint32_t>(m_quantiserCode), 5);
        bool intraSlice = m_picture.picture_coding_type == 1;
        if (m_options.sliceExtras && m_random.coin()) {
            // In P and B pictures a slice marked intra may hold intra macroblocks alone, so the
            // choice is passed on to the macroblock and skip decisions.
            if (m_picture.picture_coding_type != 1) intraSlice = m_random.percent(30);
            const bool pictureIdEnable = m_random.coin();
            // The leading 1 announces these fields. Without them the slice goes straight to the
            // closing 0 bit, which says that neither they nor extra information follow.
            m_bits.put(1, 1).put(intraSlice ? 1 : 0, 1).put(pictureIdEnable ? 1 : 0, 1);
            m_bits.put(pictureIdEnable ? static_cast<uint32_t>(m_random.below(64)) : 0, 6);
            count(SynthFeature::intraSliceFlag);
            // Each extra byte has a 1 in front of it; the 0 after the loop ends the list.
            for (int n = m_random.below(4); n > 0; --n) {
                m_bits.put(1, 1).put(static_cast<uint32_t>(m_random.below(256)), 8);
                count(SynthFeature::extraInformationSlice);
            }
        }
        m_bits.put(0, 1);  // extra_bit_slice

        // Slices must decode independently, so no predictor may cross into this one.
        resetDcPredictors();
        resetMotionPredictors();
        m_previousFlags = 0;
        // The first increment counts from the start of the row.
        int previousColumn = -1;
        // A slice that begins at column 5 gets a first increment of 6. The macroblock is written
        // before skippedRun is asked, because that reads the vectors and flags it leaves behind.
        for (int column = firstColumn; column < endColumn;) {
            writeMacroblock(row, column, column - previousColumn, column == firstColumn, intraSlice);
            previousColumn = column;
            column += 1 + skippedRun(row, column, endColumn, intraSlice);
        }
    }

    // How many positions after the coded macroblock at `column` to skip: never the last one of the slice,
    // never in I pictures or intra slices, in B pictures only behind a non-intra macroblock whose
    // prediction stays inside the picture at every skipped position.
    int skippedRun(int row, int column, int endColumn, bool intraSlice) {
        // With column 3 and end 10, at most 5 are skipped: columns 4 to 8, leaving 9 to be coded.
        const int longest = endColumn - column - 2;
        const int type = m_picture.picture_coding_type;
        if (type == 1 || intraSlice || longest < 1 || !m_random.percent(m_options.skipPercent)) return 0;
        if (type == 3 && (m_previousFlags & kIntra)) return 0;
        // Kept when the draw below gives 2. Such runs are the likeliest to exceed 32 skipped
        // macroblocks, the point where the next increment needs an escape.
        int run = longest;  // up to the slice's last macroblock: long runs in wide slices
        switch (m_random.weighted({{0, 50}, {1, 25}, {2, 25}})) {
        case 0:
            run = m_random.range(1, std::min(3, longest));
            break;
        case 1:
            run = m_random.range(1, longest);
        }
        if (type == 3) {
            // Cuts the run at the first position whose prediction would leave the picture, which
            // may leave no run at all.
            int valid = 0;
            while (valid < run && skipPredictionInside(row, column + 1 + valid)) ++valid;
            run = valid;
        }
        if (run == 0) return 0;
        // A decoder resets the DC predictors at a skipped macroblock, and in P pictures the motion
        // predictors too. In B pictures the vectors must stay, as the skipped macroblocks reuse
        // them.
        resetDcPredictors();
        if (type == 2) resetMotionPredictors();
        // Counts the macroblocks skipped, not the runs.
        count(type == 2 ? SynthFeature::skippedInP : SynthFeature::skippedInB, run);
        return run;
    }

    // A skipped macroblock of a B picture repeats the previous macroblock's directions and vectors as
    // frame prediction (frame pictures) or as prediction from the field of the same parity.
    bool skipPredictionInside(int row, int column) const {
        const bool field = m_picture.picture_structure != kFramePicture;
        // The predictors of a frame picture are at frame scale even after field motion, so they
        // can be tested against the frame plane as they are.
        const BlockArea area{16 * column, 16 * row, 16, 16, 16 * m_mbWidth, planeHeight(field)};
        for (int s = 0; s < 2; ++s) {
            // A direction the previous macroblock did not use is not repeated, so its old vector
            // does not matter.
            if (!(m_previousFlags & (s == 0 ? kForward : kBackward))) continue;
            if (!area.holds({m_pmv[0][s][0], m_pmv[0][s][1]})) return false;
        }
        return true;
    }

    void writeAddressIncrement(int increment, bool first) {
        if (m_options.stuffing && m_random.percent(20)) {
            // Stuffing stands in front of the escapes and the increment and adds nothing to the
            // address.
            for (int n = m_random.range(1, 3); n > 0; --n) m_bits.put(kMacroblockStuffing);
            count(SynthFeature::stuffing);
        }
        // An escape stands for 33. An increment of 70 becomes two escapes and the code for 4,
        // while 33 itself still has a code of its own, so the loop must stop there.
        for (; increment > 33; increment -= 33) {
            m_bits.put(kMacroblockEscape);
            count(first ? SynthFeature::escapeInFirstIncrement : SynthFeature::escapeInSkip);
        }
        m_bits.put(codeFor(kMacroblockAddressIncrement, increment));
    }

    // Draws from the flag combinations that have a code in the picture type's table; intra slices
    // are held to 0x01 and 0x11, the intra types without and with a new quantiser code.
    int randomMacroblockType(bool intraSlice) {
        switch (m_picture.picture_coding_type) {
        case 1:
            return m_random.weighted({{0x01, 3}, {0x11, 1}});
        case 2:
            if (intraSlice) return m_random.weighted({{0x01, 3}, {0x11, 1}});
            // 0x02 and 0x12 have neither forward nor intra: a P macroblock predicted with a zero
            // vector, for which no vector is written.
            return m_random.weighted({{0x0A, 30}, {0x02, 10}, {0x08, 15}, {0x01, 8}, {0x1A, 15}, {0x12, 8}, {0x11, 6}});
        default:
            if (intraSlice) return m_random.weighted({{0x01, 3}, {0x11, 1}});
            return m_random.weighted({{0x0C, 10}, {0x0E, 15}, {0x04, 8}, {0x06, 12}, {0x08, 8}, {0x0A, 12},
                                      {0x01, 5}, {0x1E, 10}, {0x1A, 7}, {0x16, 7}, {0x11, 4}});
        }
    }

    // A vector component for a block at `position` of `size` in a plane of `plane` samples, within the
    // f_code range; now and then equal to the predictor, so that motion_code 0 occurs. With `unwrapped`,
    // the difference to the predictor needs no wrap-around. ffmpeg does not wrap a vector whose
    // motion_code is 0, which matters for a predictor outside the range (a field vector of a frame picture
    // at frame scale): no difference wraps around to 0.
    int randomComponent(int position, int size, int plane, int fCode, int predictor, bool unwrapped) {
        const int f = 1 << (fCode - 1);
        // The tighter of the block's room in the plane and the f_code range. A block inside the
        // plane can stay where it is, so 0 lies within both limits.
        int low = std::max(-2 * position, -16 * f);
        int high = std::min(2 * (plane - size - position), 16 * f - 1);
        // Keeps the difference itself within the f_code range, from -16f to 16f - 1, so
        // writeComponent has nothing to wrap.
        if (unwrapped) {
            low = std::max(low, predictor - 16 * f);
            high = std::min(high, predictor + 16 * f - 1);
        }
        if (predictor >= low && predictor <= high && m_random.percent(20)) return predictor;
        int v = m_random.range(low, high);
        // Steps on, from high round to low, past values whose difference would wrap to 0. With f =
        // 1 and a predictor of 20, v = -12 differs by -32 and moves to -11.
        for (int tries = high - low; tries > 0 && v != predictor && (v - predictor) % (32 * f) == 0; --tries)
            v = v == high ? low : v + 1;
        return v;
    }

    // libmpeg2 does not wrap the vertical component of field vectors in frame pictures around the f_code
    // range, as the standard does; those components stay within reach of their predictor.
    Vector randomVector(const BlockArea& a, int s, int r, bool fieldVectorInFrame) {
        // Must be the predictor that writeVector will use, or the limits set for the difference
        // would not hold when it is written.
        const int predictorY = fieldVectorInFrame ? m_pmv[r][s][1] >> 1 : m_pmv[r][s][1];
        // Braces fix the evaluation order, horizontal first. As call arguments the two draws could
        // swap between compilers and change the stream.
        return {randomComponent(a.x, a.width, a.planeWidth, fCode(s, 0), m_pmv[r][s][0], false),
                randomComponent(a.y, a.height, a.planeHeight, fCode(s, 1), predictorY, fieldVectorInFrame)};
    }

    // The vector of the opposite-parity prediction that dual prime derives from `v`: scaled by the
    // field distance m, shifted by e for the vertical offset between the fields.
    static Vector dualPrimeVector(Vector v, const int dmvector[2], int m, int e) {
        // Halves round away from zero: with m = 1, 3 becomes 2 and -3 becomes -2, since the shift
        // already rounds negative values down.
        auto scale = [m](int c) { return (c * m + (c > 0 ? 1 : 0)) >> 1; };
        return {scale(v.x) + dmvector[0], scale(v.y) + e + dmvector[1]};
    }

    // Chooses a dual-prime vector whose every derived prediction stays inside; false when none is found.
    bool planDualPrime(Motion& m, int row, int column) {
        // Frame pictures predict each field separately, so the block is 8 lines high in a field
        // plane. In field pictures it is the whole 16 lines.
        const bool framePicture = m_picture.picture_structure == kFramePicture;
        const BlockArea area = framePicture
                                   ? BlockArea{16 * column, 8 * row, 16, 8, 16 * m_mbWidth, planeHeight(true)}
                                   : BlockArea{16 * column, 16 * row, 16, 16, 16 * m_mbWidth, planeHeight(true)};
        // Near an edge a suitable vector may be rare, so the search gives up after 50 draws and
        // the caller falls back to field motion.
        for (int attempt = 0; attempt < 50; ++attempt) {
            const Vector v = randomVector(area, 0, 0, framePicture);
            m.vector[0] = v;
            m.dmvector[0] = m_random.range(-1, 1);
            m.dmvector[1] = m_random.range(-1, 1);
            bool inside = area.holds(v);
            if (framePicture) {
                // The first test is the top field predicted from the bottom one, the second the
                // reverse. With the top field first, the opposite field is one field period away
                // for the top and three for the bottom; otherwise the distances swap.
                const int tff = m_picture.top_field_first;
                inside = inside && area.holds(dualPrimeVector(v, m.dmvector, tff ? 1 : 3, -1)) &&
                         area.holds(dualPrimeVector(v, m.dmvector, tff ? 3 : 1, 1));
            } else {
                // In a field picture the opposite-parity reference is the field just before, so
                // the distance is 1 and the parity of the picture sets the vertical shift.
                const int e = m_picture.picture_structure == kTopField ? -1 : 1;
                inside = inside && area.holds(dualPrimeVector(v, m.dmvector, 1, e));
            }
            if (inside) return true;
        }
        return false;
    }

    // Plans all vectors of one direction before any is written. That works because writing vector
    // 0 leaves the predictors of vector 1 alone whenever there are two.
    void planMotion(Motion& m, int motionType, int s, int row, int column) {
        const int x = 16 * column;
        const int width = 16 * m_mbWidth;
        if (m_picture.picture_structure == kFramePicture) {
            if (motionType == kFrameMotion) {
                m.vector[0] = randomVector({x, 16 * row, 16, 16, width, planeHeight(false)}, s, 0, false);
                return;
            }
            for (int r = 0; r < 2; ++r) {
                m.field_select[r] = m_random.below(2);
                m.vector[r] = randomVector({x, 8 * row, 16, 8, width, planeHeight(true)}, s, r, true);
            }
            return;
        }
        // 16x8 motion splits the macroblock into an upper and a lower half, the second 8 lines
        // further down; field motion covers it with one vector.
        const int vectors = motionType == k16x8Motion ? 2 : 1;
        const int height = 16 / vectors;
        for (int r = 0; r < vectors; ++r) {
            m.field_select[r] = m_random.below(2);
            m.vector[r] = randomVector({x, 16 * row + height * r, 16, height, width, planeHeight(true)}, s, r, false);
        }
    }

    int randomMotionType() {
        const bool dualPrime = m_options.dualPrime && m_picture.picture_coding_type == 2;
        if (m_picture.picture_structure == kFramePicture) {
            // With frame_pred_frame_dct the motion type is not in the stream and is taken to be
            // frame motion, so nothing else may be planned.
            if (m_picture.frame_pred_frame_dct) return kFrameMotion;
            return m_random.weighted({{kFieldMotion, 30}, {kFrameMotion, 30}, {kDualPrime, dualPrime ? 40 : 0}});
        }
        return m_random.weighted({{kFieldMotion, 35}, {k16x8Motion, 30}, {kDualPrime, dualPrime ? 35 : 0}});
    }

    MacroblockPlan planMacroblock(int row, int column, bool intraSlice) {
        MacroblockPlan p;
        p.flags = randomMacroblockType(intraSlice);
        const bool framePicture = m_picture.picture_structure == kFramePicture;
        if (p.flags & (kForward | kBackward)) {
            p.motionType = randomMotionType();
            // The fallback to field motion is valid wherever dual prime was on offer, and
            // planMotion below then overwrites the failed vector.
            if (p.motionType == kDualPrime && !planDualPrime(p.motion[0], row, column)) p.motionType = kFieldMotion;
            for (int s = 0; s < 2; ++s)
                if ((p.flags & (s == 0 ? kForward : kBackward)) && p.motionType != kDualPrime)
                    planMotion(p.motion[s], p.motionType, s, row, column);
        } else if ((p.flags & kIntra) && m_picture.concealment_motion_vectors) {
            // The stream holds no motion type for an intra macroblock; its concealment vector is
            // read as frame motion in frame pictures and as field motion in field pictures.
            p.motionType = framePicture ? kFrameMotion : kFieldMotion;
            planMotion(p.motion[0], p.motionType, 0, row, column);
        }
        // Drawn under the same condition as it is written, so a dct_type of 1 does reach the
        // stream and may be counted.
        if (framePicture && !m_picture.frame_pred_frame_dct && (p.flags & (kIntra | kPattern)))
            p.dct_type = m_random.below(2);
        if (p.flags & kPattern) p.pattern = randomPattern();
        return p;
    }

    // A macroblock with the pattern flag must code a block, so 0 is left out. For 4:2:2 the rarer
    // branch gives 1 to 3, which leaves the six 4:2:0 bits at zero while a further chrominance
    // block is coded.
    int randomPattern() {
        const int extraBits = m_blockCount - 6;
        if (extraBits > 0 && m_random.percent(15)) {
            count(SynthFeature::emptyPattern420);
            return m_random.range(1, (1 << extraBits) - 1);
        }
        return m_random.range(1, (1 << m_blockCount) - 1);
    }

    // Works from the plan alone. Field motion and 16x8 need the picture structure to be told apart
    // from the frame picture types.
    void countMacroblock(const MacroblockPlan& p) {
        const bool framePicture = m_picture.picture_structure == kFramePicture;
        if (p.flags & (kForward | kBackward)) {
            if (p.motionType == kDualPrime)
                count(framePicture ? SynthFeature::dualPrimeInFramePicture : SynthFeature::dualPrimeInFieldPicture);
            else if (framePicture && p.motionType == kFieldMotion)
                count(SynthFeature::fieldMotionInFramePicture);
            else if (!framePicture && p.motionType == kFieldMotion)
                count(SynthFeature::fieldMotionInFieldPicture);
            else if (!framePicture)
                count(SynthFeature::motion16x8);
        }
        if ((p.flags & kIntra) && m_picture.concealment_motion_vectors) count(SynthFeature::concealmentVectors);
        if (p.dct_type) count(SynthFeature::fieldDct);
        if ((p.flags & (kForward | kBackward)) == (kForward | kBackward)) count(SynthFeature::interpolatedMacroblock);
        if (m_picture.picture_coding_type == 2 && !(p.flags & (kForward | kIntra)))
            count(SynthFeature::noMotionMacroblockInP);
        if (m_picture.picture_coding_type != 1 && (p.flags & kIntra)) count(SynthFeature::intraMacroblockInPOrB);
        if (p.flags & kQuant) count(SynthFeature::macroblockQuant);
    }

    // Plans the macroblock, then writes its parts in the order the syntax demands. The predictor
    // resets at the end must wait until the vectors have been written against the old values.
    void writeMacroblock(int row, int column, int increment, bool first, bool intraSlice) {
        const MacroblockPlan p = planMacroblock(row, column, intraSlice);
        countMacroblock(p);
        const PictureParams& c = m_picture;
        const bool framePicture = c.picture_structure == kFramePicture;
        writeAddressIncrement(increment, first);
        switch (c.picture_coding_type) {
        case 1:
            m_bits.put(codeFor(kMacroblockTypeI, p.flags));
            break;
        case 2:
            m_bits.put(codeFor(kMacroblockTypeP, p.flags));
            break;
        default:
            m_bits.put(codeFor(kMacroblockTypeB, p.flags));
        }
        // Left out where only one motion type is possible, which is what randomMotionType returns
        // in that case.
        if ((p.flags & (kForward | kBackward)) && (!framePicture || !c.frame_pred_frame_dct))
            m_bits.put(static_cast<uint32_t>(p.motionType), 2);
        if (framePicture && !c.frame_pred_frame_dct && (p.flags & (kIntra | kPattern)))
            m_bits.put(static_cast<uint32_t>(p.dct_type), 1);
        if (p.flags & kQuant) {
            // Stays in force for the rest of the slice. It must be set before the blocks are
            // written, since their largest level depends on it.
            m_quantiserCode = randomQuantiserCode();
            m_bits.put(static_cast<uint32_t>(m_quantiserCode), 5);
        }
        const bool concealment = (p.flags & kIntra) && c.concealment_motion_vectors;
        if ((p.flags & kForward) || concealment) writeMotionVectors(p.motion[0], p.motionType, 0);
        if (p.flags & kBackward) writeMotionVectors(p.motion[1], p.motionType, 1);
        if (concealment) m_bits.put(1, 1);  // marker_bit
        if (p.flags & kPattern) {
            const int extraBits = m_blockCount - 6;
            // The upper six bits have a variable-length code; the chrominance blocks beyond 4:2:0
            // follow as plain bits. For 4:2:0 that is zero bits and nothing is written.
            m_bits.put(codeFor(kCodedBlockPattern420, p.pattern >> extraBits));
            m_bits.put(static_cast<uint32_t>(p.pattern), extraBits);
        }
        const int pattern = (p.flags & kIntra) ? (1 << m_blockCount) - 1 : p.pattern;
        // After a non-intra macroblock the next intra one predicts its DC values from the middle
        // of the range again.
        if (!(p.flags & kIntra)) resetDcPredictors();
        for (int i = 0; i < m_blockCount; ++i)
            if (pattern & (1 << (m_blockCount - 1 - i))) writeBlock(i, p.flags & kIntra);

        // An intra macroblock without concealment vectors clears the predictors; with them, its
        // vector remains as the predictor.
        if ((p.flags & kIntra) && !concealment) resetMotionPredictors();
        // A P macroblock without a vector counts as zero motion, and the decoder clears its
        // predictors too.
        if (c.picture_coding_type == 2 && !(p.flags & (kForward | kIntra))) resetMotionPredictors();
        m_previousFlags = p.flags;
    }

    // Writes one direction in the form its motion type calls for: a bare vector, a vector with
    // dual-prime corrections, or one or two with a field select bit in front.
    void writeMotionVectors(const Motion& m, int motionType, int s) {
        const bool framePicture = m_picture.picture_structure == kFramePicture;
        if (motionType == kDualPrime) {
            writeVector(m.vector[0], 0, s, framePicture, m.dmvector);
        } else if (framePicture && motionType == kFrameMotion) {
            writeVector(m.vector[0], 0, s, false, nullptr);
        } else {
            const int vectors = framePicture || motionType == k16x8Motion ? 2 : 1;
            for (int r = 0; r < vectors; ++r) {
                m_bits.put(static_cast<uint32_t>(m.field_select[r]), 1);
                writeVector(m.vector[r], r, s, framePicture, nullptr);
            }
            if (vectors == 2) return;
        }
        // A single vector serves as predictor for both entries, so a later macroblock with two
        // vectors starts from the same values.
        for (int t = 0; t < 2; ++t) m_pmv[1][s][t] = m_pmv[0][s][t];
    }

    // Field vectors of frame pictures are predicted from, and kept in, the predictors at frame scale.
    void writeVector(Vector v, int r, int s, bool frameScalePredictor, const int* dmvector) {
        // The horizontal part and its dual-prime correction come first, then the vertical pair.
        // With a stored vertical predictor of 12 at frame scale and v.y = 5, the difference is 5 -
        // 6 = -1 and 10 is stored.
        writeComponent(v.x - m_pmv[r][s][0], fCode(s, 0));
        m_pmv[r][s][0] = v.x;
        if (dmvector) m_bits.put(codeFor(kDmvector, dmvector[0]));
        const int predictorY = frameScalePredictor ? m_pmv[r][s][1] >> 1 : m_pmv[r][s][1];
        writeComponent(v.y - predictorY, fCode(s, 1));
        m_pmv[r][s][1] = frameScalePredictor ? v.y * 2 : v.y;
        if (dmvector) m_bits.put(codeFor(kDmvector, dmvector[1]));
    }

    // With fCode 2, f is 2 and a difference of 5 gives motion code (5 + 1) >> 1 = 3 and residual
    // 0; a decoder gets back (3 - 1) * 2 + 0 + 1 = 5.
    void writeComponent(int delta, int fCode) {
        const int rSize = fCode - 1;
        const int f = 1 << rSize;
        // The decoder wraps its sum, so a difference may be sent 32f away from its true value:
        // with f = 2, 40 is sent as -24. The planned vectors need at most one such step.
        if (delta > 16 * f - 1) delta -= 32 * f;
        if (delta < -16 * f) delta += 32 * f;
        const int magnitude = (std::abs(delta) + f - 1) >> rSize;
        m_bits.put(codeFor(kMotionCode, delta < 0 ? -magnitude : magnitude));
        // Motion code 0 means no difference and takes no residual, and with f = 1 there is none to
        // send.
        if (rSize > 0 && magnitude != 0)
            m_bits.put(static_cast<uint32_t>((std::abs(delta) + f - 1) & (f - 1)), rSize);
    }

    // The largest level whose reconstruction, level × weight × scale ÷ 16 for intra and
    // (2 × level + 1) × weight × scale ÷ 32 for non-intra blocks, stays within 2047 for the weights of the
    // default matrices (at most 83 for intra AC, 16 for non-intra). ffmpeg does not saturate beyond.
    int levelLimit(bool intra) const {
        // At scale 2 the limits are 197 for intra and 1023 for non-intra blocks; at scale 62 they
        // are 6 and 32. They depend on the default matrices, which the sequence header leaves in
        // place.
        const int scale = quantiserScale(m_quantiserCode);
        return intra ? 32767 / (83 * scale) : (4095 / scale - 1) / 2;
    }

    // An upper bound of the reconstructed coefficient of `level`.
    int reconstructionBound(int level, bool intra) const {
        // Uses the largest weight for each kind: level 3 at scale 2 gives 31 for intra, and level
        // 1 at scale 10 gives 15 for non-intra.
        const int scale = quantiserScale(m_quantiserCode);
        return intra ? std::abs(level) * scale * 83 / 16 : (2 * std::abs(level) + 1) * scale / 2;
    }

    int randomLevel(int limit) {
        int magnitude;
        switch (m_random.weighted({{0, 60}, {1, 20}, {2, 12}, {3, 5}, {4, 3}})) {
        case 0:
            magnitude = 1;
            break;
        case 1:
            magnitude = m_random.range(2, 3);
            break;
        case 2:
            magnitude = m_random.range(4, 15);
            break;
        case 3:
            magnitude = m_random.range(16, 40);
            break;
        default:
            // Above 40 no table has a code. Returning the limit itself part of the time is what
            // makes the very largest levels, such as 2047, turn up.
            magnitude = limit > 40 && m_random.percent(70) ? m_random.range(41, limit) : limit;
        }
        // The ranges above ignore the limit, which can be as low as a single digit at coarse
        // scales.
        magnitude = std::min(magnitude, limit);
        return m_random.coin() ? -magnitude : magnitude;
    }

    int randomRun(int longest) {
        switch (m_random.weighted({{0, 75}, {1, 20}, {2, 5}})) {
        case 0:
            return m_random.range(0, std::min(3, longest));
        case 1:
            return m_random.range(0, std::min(20, longest));
        default:
            // Aims at runs of 32 and more, which need an escape. Near the end of the block it
            // settles for the longest run that fits.
            return m_random.range(std::min(32, longest), longest);
        }
    }

    void writeDcDifferential(int block) {
        // Blocks 0 to 3 share the luminance predictor; after them even blocks use the first
        // chrominance predictor and odd ones the second, in each chroma format.
        const int component = block < 4 ? 0 : 1 + (block & 1);
        // The largest DC value at the picture's precision: 255 at 8 bits, 2047 at 11.
        const int top = (1 << (8 + m_picture.intra_dc_precision)) - 1;
        int& predictor = m_dcPredictor[component];
        int dc;
        switch (m_random.weighted({{0, 70}, {1, 20}, {2, 10}})) {
        case 0:
            // Mostly small steps, as in real pictures; the other cases jump anywhere or to an end
            // of the range, which gives the long size codes.
            dc = std::clamp(predictor + m_random.range(-8, 8), 0, top);
            break;
        case 1:
            dc = m_random.range(0, top);
            break;
        default:
            dc = m_random.coin() ? 0 : top;
        }
        const int differential = dc - predictor;
        predictor = dc;
        // The number of bits in the magnitude: 0 for 0, 3 for 5.
        int size = 0;
        while ((std::abs(differential) >> size) != 0) ++size;
        m_bits.put(component == 0 ? codeFor(kDcSizeLuminance, size) : codeFor(kDcSizeChrominance, size));
        // Negative values are stored so that their first bit is 0: -5 has size 3 and is written as
        // -5 + 8 - 1 = 2, or 010. Size 0 has no bits to follow.
        if (size > 0)
            m_bits.put(static_cast<uint32_t>(differential >= 0 ? differential : differential + (1 << size) - 1), size);
    }

    void writeBlock(int block, bool intra) {
        // intra_vlc_format applies to intra blocks alone; non-intra blocks use table zero in every
        // picture.
        const bool tableOne = intra && m_picture.intra_vlc_format;
        if (intra) {
            writeDcDifferential(block);
            count(tableOne ? SynthFeature::intraVlcTableOneBlock : SynthFeature::intraVlcTableZeroBlock);
        }
        const int limit = levelLimit(intra);
        int coefficients;
        switch (m_random.weighted({{0, 40}, {1, 40}, {2, 20}})) {
        case 0:
            // An intra block may consist of its DC value, but a non-intra block that is coded
            // needs a coefficient, since end of block cannot come first.
            coefficients = m_random.range(intra ? 0 : 1, 3);
            break;
        case 1:
            coefficients = m_random.range(4, 10);
            break;
        default:
            coefficients = m_random.range(11, 40);
        }
        // Blocks whose coefficients add up beyond what the inverse DCT of the decoders handles alike make
        // ffmpeg and libmpeg2 disagree; a block ends before its reconstructed magnitudes exceed the budget.
        // A non-intra block's first coefficient always fits.
        int budget = 2048;
        // Position 0 of an intra block is taken by the DC value.
        int position = intra ? 1 : 0;
        for (int n = 0; n < coefficients && position <= 63; ++n) {
            // Bounded so that the coefficient after the run lands on position 63 at the latest.
            const int run = randomRun(63 - position);
            const int level = randomLevel(limit);
            budget -= reconstructionBound(level, intra);
            // Stops before the coefficient is written, so the block stays within the budget. At
            // scale 1, level 2047 costs 2047 and leaves 1.
            if (budget < 0) break;
            writeCoefficient(run, level, !intra && n == 0, tableOne);
            position += run + 1;
        }
        m_bits.put(tableOne ? kEndOfBlockTableOne : kEndOfBlockTableZero);
    }

    void writeCoefficient(int run, int level, bool firstOfNonIntra, bool tableOne) {
        const int magnitude = std::abs(level);
        const uint32_t sign = level < 0 ? 1 : 0;
        // End of block cannot stand first in a non-intra block, so the syntax has a shorter code
        // there for run 0 and level 1. Any other place must use the table's code.
        if (firstOfNonIntra && run == 0 && magnitude == 1) {
            m_bits.put(kFirstCoefficientRun0Level1).put(sign, 1);
            return;
        }
        const char* code = tableOne ? coefficientCodeFor(kCoefficientTableOne, run, magnitude)
                                    : coefficientCodeFor(kCoefficientTableZero, run, magnitude);
        if (code) {
            m_bits.put(code).put(sign, 1);
            return;
        }
        // put keeps the low 12 bits, which makes a negative level two's complement: -41 becomes
        // 0xFD7.
        m_bits.put(kCoefficientEscape).put(static_cast<uint32_t>(run), 6).put(static_cast<uint32_t>(level), 12);
        // The three features are counted here because such runs and levels have no table code and
        // reach the stream through the escape.
        if (run > 31) count(SynthFeature::escapeLongRun);
        if (magnitude > 40) count(SynthFeature::escapeLargeLevel);
        if (magnitude == 2047) count(SynthFeature::level2047);
    }

    const SynthOptions& m_options;
    SynthCounts& m_counts;
    Random m_random;
    BitString m_bits;
    int m_mbWidth = 0;
    int m_mbHeight = 0;
    int m_blockCount = 6;
    PictureParams m_picture;
    // Per slice: predictors, the current quantiser_scale_code and the type of the last coded macroblock.
    std::array<std::array<std::array<int, 2>, 2>, 2> m_pmv{};  // [r][s][t]
    // One predictor for luminance and one for each chrominance component.
    int m_dcPredictor[3] = {0, 0, 0};
    int m_quantiserCode = 1;
    int m_previousFlags = 0;
};

// Runs before the Synthesizer is built, which relies on these conditions without testing them
// again.
void checkOptions(const SynthOptions& o) {
    const bool noB = o.frameTypes.find('B') == std::string::npos;
    // Interlaced heights are multiples of 32 so that each field has whole macroblock rows. Sizes
    // stay below 1 << 14 because header and extension hold 14 bits of each. Dual prime is barred
    // with B frames, as the standard does not allow it there.
    if (o.width == 0 || o.width % 16 || o.height == 0 || o.height % (o.interlaced ? 32 : 16) ||
        o.chroma_format < 1 || o.chroma_format > 3 || o.frameTypes.empty() || o.frameTypes[0] != 'I' ||
        o.frameTypes.find_first_not_of("IPB") != std::string::npos || (o.fieldPictures && !o.interlaced) ||
        (o.dualPrime && (!o.interlaced || !noB)) || o.width >= 1 << 14 || o.height >= 1 << 14)
        throw std::invalid_argument("SynthOptions describe no valid stream");
}

}  // namespace

// The feature must be a real one: SynthFeature::count would index past the end of the array.
const char* synthFeatureName(SynthFeature feature) {
    return kFeatureNames[static_cast<size_t>(feature)];
}

// counts may be null when the caller has no use for them. Otherwise its old contents are cleared,
// so the result describes this stream alone; if the options are rejected it is left as it was.
std::vector<uint8_t> synthesizeStream(const SynthOptions& options, SynthCounts* counts) {
    checkOptions(options);
    SynthCounts local;
    SynthCounts& target = counts ? *counts : local;
    target = SynthCounts{};
    return Synthesizer(options, target).run();
}
