// Syntax that no encoder here produces, from the test stream synthesizer:
// each stream must first prove valid with both decoders; then the requantizer
// must keep it identical at ratio 1, and at ratio 2 shrink it to pictures that
// decode alike in both decoders and stay close to the input's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "oracle.h"
#include "stream_synth.h"

namespace {

using F = SynthFeature;

struct SynthCase {
    std::string name;
    SynthOptions options;
    std::vector<SynthFeature> features;  // what the stream must hold for the case to mean anything
};

void PrintTo(const SynthCase& c, std::ostream* os) {
    *os << c.name;
}

SynthCase synthCase(std::string name, std::vector<SynthFeature> features, void (*setup)(SynthOptions&)) {
    SynthCase c{std::move(name), SynthOptions{}, std::move(features)};
    setup(c.options);
    return c;
}

const SynthCase kCases[] = {
    synthCase("progressive420",
              {F::skippedInP, F::skippedInB, F::macroblockQuant, F::linearScalePicture, F::nonLinearScalePicture,
               F::intraVlcTableZeroBlock, F::intraVlcTableOneBlock, F::alternateScanPicture, F::escapeLongRun,
               F::escapeLargeLevel, F::noMotionMacroblockInP, F::intraMacroblockInPOrB, F::elevenBitDcPicture},
              [](SynthOptions& o) { o.frameTypes = "IPBBPBB"; }),
    synthCase("interlacedFrames",
              {F::fieldMotionInFramePicture, F::fieldDct, F::concealmentVectors, F::skippedInP, F::skippedInB},
              [](SynthOptions& o) {
                  o.interlaced = true;
                  o.frameTypes = "IPBBPBB";
                  o.concealmentVectors = true;
              }),
    synthCase("fieldPictures",
              {F::topFieldPicture, F::bottomFieldPicture, F::fieldMotionInFieldPicture, F::motion16x8,
               F::concealmentVectors, F::skippedInP, F::skippedInB},
              [](SynthOptions& o) {
                  o.interlaced = true;
                  o.fieldPictures = true;
                  o.frameTypes = "IPBBPBB";
                  o.concealmentVectors = true;
              }),
    synthCase("dualPrimeFrames", {F::dualPrimeInFramePicture, F::fieldMotionInFramePicture, F::skippedInP},
              [](SynthOptions& o) {
                  o.interlaced = true;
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
        o.height = 2816;
        o.frameTypes = "IPB";
    }),
    synthCase("wideWithEscapesAndStuffing",
              {F::escapeInSkip, F::escapeInFirstIncrement, F::stuffing, F::intraSliceFlag, F::extraInformationSlice,
               F::skippedInP, F::skippedInB},
              [](SynthOptions& o) {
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
                  o.height = 64;
                  o.interlaced = true;
                  o.fieldPictures = true;
                  o.frameTypes = "IPBB";
                  o.stuffing = true;
                  o.sliceExtras = true;
              }),
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void shell(const std::string& command) {
    std::system((command + " >/dev/null 2>&1").c_str());
}

// Luma planes of the decoded pictures in display order, width × height bytes each.
std::vector<std::string> ffmpegLuma(const std::string& path, const SynthOptions& o) {
    const char* format = o.chroma_format == 1 ? "yuv420p" : o.chroma_format == 2 ? "yuv422p" : "yuv444p";
    const size_t luma = size_t{o.width} * o.height;
    const size_t frame = o.chroma_format == 1 ? luma * 3 / 2 : luma * (o.chroma_format == 2 ? 2 : 3);
    const std::string raw = path + ".yuv";
    shell("ffmpeg -nostdin -y -loglevel error -i " + shellQuote(path) + " -f rawvideo -pix_fmt " + format + " " +
          shellQuote(raw));
    const std::string bytes = slurp(raw);
    std::remove(raw.c_str());
    std::vector<std::string> planes;
    for (size_t at = 0; at + frame <= bytes.size(); at += frame) planes.push_back(bytes.substr(at, luma));
    return planes;
}

// mpeg2dec writes one PGM per picture: the luma plane on top, the chroma planes below it.
std::vector<std::string> libmpeg2Luma(const std::string& path, const SynthOptions& o) {
    const std::string dir = path + ".pgm";
    shell("rm -rf " + shellQuote(dir) + " && mkdir " + shellQuote(dir) + " && cd " + shellQuote(dir) +
          " && mpeg2dec -o pgm " + shellQuote(path));
    std::vector<std::string> planes;
    for (int n = 0;; ++n) {
        std::istringstream pgm(slurp(dir + "/" + std::to_string(n) + ".pgm"));
        std::string magic;
        size_t width = 0, height = 0, maximum = 0;
        if (!(pgm >> magic >> width >> height >> maximum) || magic != "P5" || width < o.width) break;
        pgm.get();
        std::string plane;
        std::string line(width, '\0');
        for (uint32_t y = 0; y < o.height && pgm.read(&line[0], static_cast<std::streamsize>(width)); ++y)
            plane += line.substr(0, o.width);
        planes.push_back(plane);
    }
    shell("rm -rf " + shellQuote(dir));
    return planes;
}

// ffmpeg and libmpeg2 reconstruct with different inverse DCTs, so their pictures differ by rounding, on
// average less than one step per sample in every macroblock; one that a decoder parsed differently
// differs by far more.
void expectDecodersAgree(const std::string& path, const SynthOptions& o) {
    const std::vector<std::string> ff = ffmpegLuma(path, o);
    const std::vector<std::string> mp = libmpeg2Luma(path, o);
    ASSERT_EQ(ff.size(), o.frameTypes.size());
    ASSERT_EQ(mp.size(), o.frameTypes.size());
    int worst = 0;
    std::string where;
    for (size_t picture = 0; picture < ff.size(); ++picture) {
        ASSERT_EQ(ff[picture].size(), size_t{o.width} * o.height);
        ASSERT_EQ(mp[picture].size(), ff[picture].size());
        for (uint32_t mby = 0; mby < o.height / 16; ++mby)
            for (uint32_t mbx = 0; mbx < o.width / 16; ++mbx) {
                int difference = 0;
                for (uint32_t y = 16 * mby; y < 16 * mby + 16; ++y)
                    for (uint32_t x = 16 * mbx; x < 16 * mbx + 16; ++x) {
                        const size_t at = size_t{y} * o.width + x;
                        difference += std::abs(static_cast<uint8_t>(ff[picture][at]) -
                                               static_cast<uint8_t>(mp[picture][at]));
                    }
                if (difference <= worst) continue;
                worst = difference;
                where = "picture " + std::to_string(picture) + ", macroblock " + std::to_string(mbx) + "," +
                        std::to_string(mby);
            }
    }
    EXPECT_LT(worst, 256) << "summed absolute luma difference between ffmpeg and libmpeg2 at " << where;
}

// The tool's output at `ratio`, decoded by both decoders, which must take it without error.
Decodings requantizeAndDecode(const std::string& in, const std::string& ratio, const std::string& out) {
    EXPECT_TRUE(ranSilently(runTool("-q -r " + ratio + " " + shellQuote(in) + " " + shellQuote(out))));
    const Decodings d = decodeWithBoth(out);
    EXPECT_TRUE(decodedCleanly(d));
    return d;
}

class SynthOracle : public ::testing::TestWithParam<SynthCase> {};

TEST_P(SynthOracle, ValidStreamKeepsItsPicturesAtRatio1AndDecodesAtRatio2) {
    const SynthCase& c = GetParam();
    SynthCounts counts;
    const std::vector<uint8_t> bytes = synthesizeStream(c.options, &counts);
    for (SynthFeature f : c.features) EXPECT_GT(counts[f], 0) << synthFeatureName(f);
    const std::string in = scratchPath("synth_" + c.name + ".m2v");
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    const size_t frames = c.options.frameTypes.size();

    const Decodings input = decodeWithBoth(in);
    ASSERT_TRUE(decodedCleanly(input)) << "synthesized stream";
    ASSERT_EQ(input.ffmpeg.frames.size(), frames);
    {
        SCOPED_TRACE("synthesized stream");
        expectDecodersAgree(in, c.options);
    }
    if (HasFailure()) return;

    {
        SCOPED_TRACE("ratio 1");
        const Decodings same = requantizeAndDecode(in, "1", scratchPath("synth_" + c.name + "_r1.m2v"));
        EXPECT_TRUE(samePictures(same, input));
    }
    // Every case holds intra blocks whose coefficients a coarser scale shortens.
    SCOPED_TRACE("ratio 2");
    const std::string half = scratchPath("synth_" + c.name + "_r2.m2v");
    const Decodings halved = requantizeAndDecode(in, "2", half);
    EXPECT_EQ(halved.ffmpeg.frames.size(), frames);
    EXPECT_LT(fileSize(half), fileSize(in));
    EXPECT_TRUE(closeToInput(half, in));
    expectDecodersAgree(half, c.options);
}

INSTANTIATE_TEST_SUITE_P(Streams, SynthOracle, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SynthCase>& p) { return p.param.name; });

}  // namespace
