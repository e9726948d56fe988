// Macroblock layer: reads every field of a coded macroblock, has its blocks
// requantized and writes it again with the flags, quantiser code and coded
// block pattern that the requantized blocks call for.
#include <cstring>

#include "coefficient_codes.h"
#include "macroblock_reading.h"
#include "macroblock_writing.h"
#include "quantiser_tables.h"
#include "requant_engine.h"

namespace {

// Forward motion with a zero vector from the field of the same parity: what a
// P-picture macroblock without motion vectors predicts.
void useZeroForwardMotion(RequantEngine& e, MacroblockState& mb) {
    mb.macroblock_type = kMbMotionForward;
    const bool framePicture = e.headers.picture_structure == kFramePicture;
    mb.motion_type = framePicture ? kMotionFrame : kMotionField;
    mb.motion_vertical_field_select[0][0] = e.headers.picture_structure == kBottomField ? 1 : 0;
    // The vectors written are zero; the predictors then stand as after a
    // skipped P-picture macroblock, as they do in the input.
    e.resetSkippedMacroblock(mb);
}

// Vectors leave as their input bits where those are the code words the
// writers would produce; otherwise they are coded again from their values.
void writeVectors(RequantEngine& e, BitWriter& out, const MacroblockState& mb, bool forward, bool backward) {
    if (mb.vectorBits.count > 0) {
        out.copy(mb.vectorBits);
        return;
    }
    if (forward) {
        e.writeMotionVectors(out, mb.PMV, e.savedPMV, mb.motion_vertical_field_select, mb.dmvector, 0, mb.motion_type,
                             e.headers.f_code[0], e.headers.f_code[1]);
    }
    if (backward) {
        e.writeMotionVectors(out, mb.PMV, e.savedPMV, mb.motion_vertical_field_select, mb.dmvector, 1, mb.motion_type,
                             e.headers.f_code[2], e.headers.f_code[3]);
    }
}

// The output pattern decides macroblock_pattern, and with the output scale
// macroblock_quant: a quantiser code is written only where blocks follow and
// the scale differs from the one last written. The whole macroblock goes
// through one local writer.
void writeNonIntraMacroblock(RequantEngine& e, MacroblockState& mb, int32_t patternOut) {
    int32_t& type = mb.macroblock_type;
    if (patternOut == 0) type &= ~(kMbPattern | kMbQuant);
    if (e.quantScaleOut == e.lastQuantScaleOut) {
        type &= ~kMbQuant;
    } else if (type & kMbPattern) {
        type |= kMbQuant;
    }
    // A P-picture macroblock without motion whose input pattern was empty has
    // no code of its own; the not-coded forward form predicts the same, as
    // long as the picture's f_code can code its zero vector.
    if (e.headers.picture_coding_type == 2 && type == 0) {
        if (unsigned(e.headers.f_code[0] - 1) > 8u || unsigned(e.headers.f_code[1] - 1) > 8u) {
            e.parseError = true;
            return;
        }
        useZeroForwardMotion(e, mb);
    }

    BitWriter out = e.writer;
    e.writeMacroblockModes(out, mb);
    writeVectors(e, out, mb, type & kMbMotionForward, type & kMbMotionBackward);
    const int n = e.blocksPerMacroblock;
    if (type & kMbPattern) {
        e.writeCodedBlockPattern(out, patternOut >> (n - 6));
        if (e.headers.chroma_format != 1) out.put(uint32_t(patternOut) & ((uint32_t(1) << (n - 6)) - 1), n - 6);
    }
    coeff::writeStoredBlocks(e, out, patternOut, n);
    e.writer = out;
}

}  // namespace

int32_t RequantEngine::processMacroblock(MacroblockState& mb) {
    // The fields in front of the blocks are read in locals; the reader goes
    // back to the engine before the blocks, and at any damage.
    BitReader in = reader;
    const auto damaged = [&] {
        reader = in;
        return 0;
    };
    readMacroblockModes(in, mb);
    if (parseError) return damaged();
    const bool intra = mb.macroblock_type & kMbIntra;
    const bool concealment = intra && headers.concealment_motion_vectors;

    if (mb.macroblock_type & kMbQuant) {
        const uint32_t code = in.get(5);
        const int32_t scale = headers.q_scale_type ? nonLinearScale[code] : int32_t(2 * code);
        quantScaleIn = scale == 0 ? 1 : scale;
    }

    // The vectors are written again against the predictors they were read with.
    static_assert(sizeof savedPMV == sizeof mb.PMV, "savedPMV mirrors PMV");
    std::memcpy(savedPMV, mb.PMV, sizeof savedPMV);

    const BitReader vectorsStart = in;
    vectorCodesCanonical = true;
    if ((mb.macroblock_type & kMbMotionForward) || concealment) {
        readMotionVectors(in, mb.PMV, mb.dmvector, mb.motion_vertical_field_select, 0, mb.motion_vector_count,
                          mb.mv_format, headers.f_code[0] - 1, headers.f_code[1] - 1, mb.dmv, mb.fieldVectorsInFrame);
        if (parseError) return damaged();
    }
    if (mb.macroblock_type & kMbMotionBackward) {
        readMotionVectors(in, mb.PMV, mb.dmvector, mb.motion_vertical_field_select, 1, mb.motion_vector_count,
                          mb.mv_format, headers.f_code[2] - 1, headers.f_code[3] - 1, false, mb.fieldVectorsInFrame);
        if (parseError) return damaged();
        // Dual prime, which has no backward vectors, only comes from damaged
        // input: the writers code them in its form, not in the form read.
        if (mb.dmv) vectorCodesCanonical = false;
    }
    mb.vectorBits = vectorCodesCanonical ? in.bitsSince(vectorsStart, sliceData) : BitSpan{nullptr, 0, 0};
    if (concealment) in.skip(1);

    const int n = blocksPerMacroblock;
    if (mb.macroblock_type & kMbPattern) {
        codedBlockPattern = readCodedBlockPattern(in);
        if (headers.chroma_format == 2) codedBlockPattern = (codedBlockPattern << 2) | int32_t(in.get(2));
        if (headers.chroma_format == 3) codedBlockPattern = (codedBlockPattern << 6) | int32_t(in.get(6));
    } else {
        codedBlockPattern = intra ? (1 << n) - 1 : 0;
    }
    reader = in;
    if (parseError) return 0;

    policy->macroblockScale(*this, intra);

    if (intra) {
        if (quantScaleOut != lastQuantScaleOut) {
            mb.macroblock_type |= kMbQuant;
        } else {
            mb.macroblock_type &= ~kMbQuant;
        }
        // Intra blocks are written as they are read: no pattern depends on them.
        if (concealment) {
            BitWriter out = writer;
            writeMacroblockModes(out, mb);
            writeVectors(*this, out, mb, true, false);
            out.put(1, 1);
            writer = out;
            requantIntraBlocks(mb, 0, n);
        } else {
            requantIntraBlocks(mb, 0, n, true);
        }
        if (parseError) return 0;
        if (!concealment) std::memset(mb.PMV, 0, sizeof mb.PMV);
        return 1;
    }

    // Non-intra blocks are read whole first: B-picture blocks may vanish,
    // and the header in front of them carries the pattern that results.
    int32_t patternOut = codedBlockPattern;
    if (policy->traits.levels == LevelChoice::rescale && quantScaleOut != quantScaleIn) {
        // A new scale by plain rescaling: the blocks go in one go.
        patternOut = rescaleNonIntraBlocks(codedBlockPattern, n);
        if (parseError) return 0;
    } else {
        for (uint32_t left = codedBlocks(codedBlockPattern, n); left != 0;) {
            const int i = nextCodedBlock(left);
            // P-picture blocks whose scale stays are copied, losing their last
            // coefficients under rate pressure; the others take the level choice.
            if (headers.picture_coding_type == 3 || quantScaleOut != quantScaleIn) {
                if (rescaleNonIntraBlock(i) == 0) patternOut &= ~(1 << (n - 1 - i));
            } else {
                copyNonIntraBlock(i);
            }
            if (parseError) return 0;
        }
    }
    writeNonIntraMacroblock(*this, mb, patternOut);
    if (parseError) return 0;

    // DC prediction ends at a non-intra macroblock; vector prediction too,
    // as at a skipped macroblock, unless this one has P-picture forward vectors.
    if (headers.picture_coding_type == 2 && (mb.macroblock_type & kMbMotionForward)) {
        for (int cc = 0; cc < 3; ++cc) {
            mb.dcPredIn[cc] = 0;
            mb.dcPredOut[cc] = 0;
        }
    } else {
        resetSkippedMacroblock(mb);
    }
    return 1;
}
