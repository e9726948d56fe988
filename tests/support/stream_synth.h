// A synthesizer of small MPEG-2 video elementary streams with chosen syntax
// features and pseudo-random content, for oracle tests that need syntax no
// encoder at hand produces. Every stream is meant to be valid: the decoders
// judge it before a test uses it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct SynthOptions {
    uint32_t seed = 1;
    uint32_t width = 64;   // a multiple of 16
    uint32_t height = 64;  // a multiple of 16, of 32 when interlaced
    uint32_t chroma_format = 1;  // 1 4:2:0, 2 4:2:2, 3 4:4:4
    bool interlaced = false;     // progressive_sequence 0: field motion and dct_type in frame pictures
    bool fieldPictures = false;  // each frame as two field pictures; needs interlaced
    std::string frameTypes = "IPBB";  // 'I', 'P', 'B' per frame, in stream order; starts with 'I'
    bool dualPrime = false;           // dual-prime motion in P pictures; needs interlaced and no 'B'
    bool concealmentVectors = false;  // concealment motion vectors in I pictures
    bool sliceExtras = false;         // intra_slice_flag with extra_information_slice bytes
    bool stuffing = false;            // macroblock_stuffing in front of some address increments
    int skipPercent = 25;             // chance that a skipped run follows a coded macroblock (P and B)
};

// What a synthesized stream holds, so that a test can make sure that the
// features it is about were really written.
enum class SynthFeature {
    framePicture,
    topFieldPicture,
    bottomFieldPicture,
    linearScalePicture,
    nonLinearScalePicture,
    intraVlcTableZeroBlock,
    intraVlcTableOneBlock,
    alternateScanPicture,
    elevenBitDcPicture,
    fieldMotionInFramePicture,
    dualPrimeInFramePicture,
    fieldMotionInFieldPicture,
    motion16x8,
    dualPrimeInFieldPicture,
    concealmentVectors,
    fieldDct,
    interpolatedMacroblock,
    noMotionMacroblockInP,
    intraMacroblockInPOrB,
    skippedInP,
    skippedInB,
    escapeInSkip,
    escapeInFirstIncrement,
    stuffing,
    macroblockQuant,
    emptyPattern420,
    escapeLongRun,
    escapeLargeLevel,
    level2047,
    sliceExtension,
    intraSliceFlag,
    extraInformationSlice,
    count
};

const char* synthFeatureName(SynthFeature feature);

struct SynthCounts {
    int frames = 0;  // pictures a decoder shows: one per frame, whether coded as a frame or two fields
    std::array<int, static_cast<size_t>(SynthFeature::count)> features{};
    int operator[](SynthFeature f) const { return features[static_cast<size_t>(f)]; }
};

// The stream's bytes, from sequence header to sequence_end_code; counts, when given, receives what it holds.
std::vector<uint8_t> synthesizeStream(const SynthOptions& options, SynthCounts* counts = nullptr);
