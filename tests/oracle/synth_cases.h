// The synthesizer's cases: each names the syntax its stream must hold, which
// no encoder at hand produces.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "oracle.h"
#include "stream_synth.h"

struct SynthCase {
    std::string name;
    SynthOptions options;
    // The test expects a count above zero for each of these, so a stream that lacks one fails
    // before its other results can mislead.
    std::vector<SynthFeature> features;  // what the stream must hold for the case to mean anything
};

// googletest finds this overload through the argument's type and shows the case's name when it
// prints the parameter.
inline void PrintTo(const SynthCase& c, std::ostream* os) {
    *os << c.name;
}

// Options that setup does not touch keep the defaults of SynthOptions. It is a plain function
// pointer, so a lambda given here cannot capture anything.
inline SynthCase synthCase(std::string name, std::vector<SynthFeature> features, void (*setup)(SynthOptions&)) {
    SynthCase c{std::move(name), SynthOptions{}, std::move(features)};
    setup(c.options);
    return c;
}

inline const std::vector<SynthCase> kSynthCases = [] {
    using F = SynthFeature;
    return std::vector<SynthCase>{
        synthCase("progressive420",
                  {F::skippedInP, F::skippedInB, F::macroblockQuant, F::linearScalePicture, F::nonLinearScalePicture,
                   F::intraVlcTableZeroBlock, F::intraVlcTableOneBlock, F::alternateScanPicture, F::escapeLongRun,
                   F::escapeLargeLevel, F::noMotionMacroblockInP, F::intraMacroblockInPOrB, F::elevenBitDcPicture},
                  [](SynthOptions& o) { o.frameTypes = "IPBBPBB"; }),
        synthCase("interlacedFrames",
                  {F::fieldMotionInFramePicture, F::fieldDct, F::concealmentVectors, F::skippedInP, F::skippedInB},
                  [](SynthOptions& o) {
                      // Without interlaced, frame pictures get frame_pred_frame_dct 1, which rules
                      // out both field motion and field DCT.
                      o.interlaced = true;
                      o.frameTypes = "IPBBPBB";
                      o.concealmentVectors = true;
                  }),
        synthCase("fieldPictures",
                  {F::topFieldPicture, F::bottomFieldPicture, F::fieldMotionInFieldPicture, F::motion16x8,
                   F::concealmentVectors, F::skippedInP, F::skippedInB},
                  [](SynthOptions& o) {
                      o.interlaced = true;
                      // The options check rejects fieldPictures without interlaced. Each letter of
                      // frameTypes then gives two pictures, one for each field.
                      o.fieldPictures = true;
                      o.frameTypes = "IPBBPBB";
                      o.concealmentVectors = true;
                  }),
        synthCase("dualPrimeFrames", {F::dualPrimeInFramePicture, F::fieldMotionInFramePicture, F::skippedInP},
                  [](SynthOptions& o) {
                      o.interlaced = true;
                      // Dual prime is chosen in P pictures alone, and the options check rejects it
                      // together with B frames.
                      o.frameTypes = "IPPPP";
                      o.dualPrime = true;
                  }),
        synthCase("dualPrimeFields", {F::dualPrimeInFieldPicture, F::motion16x8, F::skippedInP},
                  [](SynthOptions& o) {
                      o.interlaced = true;
                      o.fieldPictures = true;
                      o.frameTypes = "IPPPP";
                      o.dualPrime = true;
                  }),
        synthCase("chroma422Frames", {F::emptyPattern420, F::fieldDct, F::skippedInB}, [](SynthOptions& o) {
            // 4:2:2 has eight blocks in a macroblock, so its pattern has two bits besides the six
            // of coded_block_pattern_420. emptyPattern420 needs those six at zero and one of the
            // two set.
            o.chroma_format = 2;
            o.interlaced = true;
            o.frameTypes = "IPBBPBB";
        }),
        synthCase("chroma422FieldsDualPrime", {F::emptyPattern420, F::dualPrimeInFieldPicture}, [](SynthOptions& o) {
            o.chroma_format = 2;
            o.interlaced = true;
            o.fieldPictures = true;
            o.frameTypes = "IPPP";
            o.dualPrime = true;
        }),
        synthCase("chroma444", {F::emptyPattern420, F::skippedInP, F::skippedInB, F::level2047},
                  [](SynthOptions& o) {
                      // Level 2047 needs a non-intra block at quantiser scale 1, where the limit
                      // is (4095 / 1 - 1) / 2 = 2047; at scale 2 it is 1023. Few draws lead there,
                      // so another seed or order of draws can lose the feature.
                      o.seed = 4;
                      o.chroma_format = 3;
                      o.frameTypes = "IPBBPBB";
                  }),
        synthCase("chroma444FramesDualPrime", {F::emptyPattern420, F::dualPrimeInFramePicture}, [](SynthOptions& o) {
            o.seed = 2;
            o.chroma_format = 3;
            o.interlaced = true;
            o.frameTypes = "IPPP";
            o.dualPrime = true;
        }),
        synthCase("tallWithSliceExtension", {F::sliceExtension}, [](SynthOptions& o) {
            o.width = 32;
            // 2816 lines are 176 macroblock rows. Above 2800 lines each slice carries the position
            // extension, and it is counted from row 128 on, where it is no longer zero.
            o.height = 2816;
            o.frameTypes = "IPB";
        }),
        synthCase("wideWithEscapesAndStuffing",
                  {F::escapeInSkip, F::escapeInFirstIncrement, F::stuffing, F::intraSliceFlag, F::extraInformationSlice,
                   F::skippedInP, F::skippedInB},
                  [](SynthOptions& o) {
                      // 48 macroblocks to a row: an address increment needs an escape above 33, so
                      // narrower rows could hold neither escape feature.
                      o.width = 768;
                      o.height = 32;
                      o.frameTypes = "IPBBPBB";
                      o.stuffing = true;
                      o.sliceExtras = true;
                      o.skipPercent = 40;
                  }),
        synthCase("wideFieldPictures", {F::escapeInFirstIncrement, F::stuffing, F::intraSliceFlag, F::motion16x8},
                  [](SynthOptions& o) {
                      o.width = 768;
                      // Two macroblock rows for each field; with interlaced set the height must be
                      // a multiple of 32.
                      o.height = 64;
                      o.interlaced = true;
                      o.fieldPictures = true;
                      o.frameTypes = "IPBB";
                      o.stuffing = true;
                      o.sliceExtras = true;
                  }),
    };
}();
