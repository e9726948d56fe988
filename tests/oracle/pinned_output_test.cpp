// Pins the exact output bytes of a few fixed streams at several ratios and
// sample sizes. A speed-up must not change a single byte; a deliberate change
// of behaviour re-pins these hashes, with the reason in its commit.
//
// The inputs come from the project's own synthesizer, so that they stay the
// same whatever ffmpeg is installed: progressive frames, field pictures and
// interlaced 4:2:2 frames, all with B pictures. Each is large enough that the
// rate measure comes into play (it waits for 409600 output bytes) and that
// 2048-byte samples put out more than their buffers hold, so both reach the pins.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "oracle.h"
#include "stream_synth.h"

namespace {

std::string md5Of(const std::string& path) {
    const std::string cmd = "md5sum " + shellQuote(path);
    FILE* p = popen(cmd.c_str(), "r");
    char hash[33] = {};
    if (!p || std::fscanf(p, "%32s", hash) != 1) hash[0] = '\0';
    if (p) pclose(p);
    return hash;
}

constexpr const char* kRatios[] = {"1", "1.5", "2", "3"};
constexpr const char* kChunks[] = {"2048", "65536", "67108864"};
constexpr size_t kRatioCount = std::size(kRatios);
constexpr size_t kChunkCount = std::size(kChunks);

struct PinnedStream {
    const char* name;
    SynthOptions options;
    const char* inputMd5;                             // of the synthesized bytes
    const char* outputMd5[kRatioCount][kChunkCount];  // in the order of kRatios, then of kChunks
};

SynthOptions synthOptions(void (*setup)(SynthOptions&)) {
    SynthOptions o;
    setup(o);
    return o;
}

std::string repeated(const std::string& gop, int times) {
    std::string types;
    for (int i = 0; i < times; ++i) types += gop;
    return types;
}

const PinnedStream kStreams[] = {
    {"progressive420", synthOptions([](SynthOptions& o) {
         o.width = 1920;
         o.height = 1088;
         o.frameTypes = repeated("IPBBPBB", 4);
     }),
     "7c57d7902fa5ce5aa487d7a7f0f7f554",
     {{"efd0e33424d1836bfd0502ed59cd1586", "96c78478af9ebb2b7953c471e7e40b1b", "d743eab31fa3883fc55d058bafeca884"},
      {"36d831d55db3dc18a9a4dd42287e1fd2", "57cc00f6860c2609727f9315d142423c", "a8f13a6e80b22000ff8a26c7a1a11835"},
      {"57234de89ec32eaf4f36144c081479ac", "a5b73cefadbe94aa21dd453efb0fb464", "3e10956e55620972e25e7c54916760e4"},
      {"5116e3e7520a802052ce80631be57aec", "8dc6730c39600af37df4d3f0661e6816", "ae32e85fcaf0298c94a43fd04a24e23c"}}},
    {"fieldPictures420", synthOptions([](SynthOptions& o) {
         o.seed = 2;
         o.width = 1920;
         o.height = 1088;
         o.interlaced = true;
         o.fieldPictures = true;
         o.concealmentVectors = true;
         o.frameTypes = repeated("IPBBPBB", 4);
     }),
     "a2981f6ae015d2fcbd6db536ef4056c4",
     {{"e6470c6deebd6701f777abdd9f4f067c", "75947c6621b3b7bf8f7f1c9ed65add2b", "9c4663770bf057a3b3ed5a22c522c3f3"},
      {"ce7caf654640032f9ec45c4d830f30a2", "a36b18434949c9138f795a31ab461b64", "75936a96daa48bc4a75e28d6a7b3921f"},
      {"563ab9292338fb34296d64f36d4d1ca6", "381896d9019ea4715cd60b2044f979d2", "76c7ae5ced3655b66fee02f146dac578"},
      {"5d69e20fd109c2ac6f930c1221d6aa24", "a6a494654c0afb7231738f62adea18c9", "dfbaba43f6b4b6e9b69a6fd515432cdc"}}},
    {"interlacedFrames422", synthOptions([](SynthOptions& o) {
         o.seed = 3;
         o.width = 720;
         o.height = 576;
         o.chroma_format = 2;
         o.interlaced = true;
         o.frameTypes = repeated("IPBBPBBPBB", 8);
     }),
     "ba8bba4beb8a5db946eb45e1f8e90ba4",
     {{"7d8efa2fb8f64e4b7636d2e8b2c16dac", "f27bb703b8a93e289da532af8388a36c", "a5b7c1fc028a329474723f9ea56c630d"},
      {"d53df19457494a3a2222ca0fbd55254f", "e0fc41a43584bf44a497e905fa597445", "98d5b26749f2b627c949aaf84639b33d"},
      {"75bb1ea757bd219fe050764c0883a6bf", "382c19af4c2d5fcdc94f5a5b381a9194", "2ab4cde2531fc0022c0321e6913a1ac2"},
      {"f2ba9ac05408f01cd3c30ad315a6f967", "d565d327fedaf134591e5a9d12617a6c", "8460e711358845b3ba9d25c01396f85e"}}},
};

}  // namespace

TEST(PinnedOutput, OutputBytesStayExactlyAsPinned) {
    for (const PinnedStream& s : kStreams) {
        const std::vector<uint8_t> bytes = synthesizeStream(s.options);
        const std::string in = scratchPath(std::string("pin_") + s.name + ".m2v");
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        const std::string inputMd5 = md5Of(in);
        const bool inputChanged = inputMd5 != s.inputMd5;
        EXPECT_FALSE(inputChanged)
            << s.name << ": the synthesizer now makes another stream (md5 " << inputMd5 << ", pinned " << s.inputMd5
            << "), so the outputs below cannot be judged against their pins. Look at the synthesizer change that did "
               "it first; pin the new input and its outputs together only once that change is meant and the new "
               "stream decodes cleanly with ffmpeg and mpeg2dec.";

        // What the tool writes now, laid out as the table above, for a deliberate re-pin.
        std::string now = "     \"" + inputMd5 + "\",\n     {";
        bool differs = inputChanged;
        for (size_t r = 0; r < kRatioCount; ++r) {
            now += r == 0 ? "{" : "\n      {";
            for (size_t c = 0; c < kChunkCount; ++c) {
                const std::string out = scratchPath(std::string("pin_") + s.name + "_out.m2v");
                ASSERT_TRUE(ranSilently(runTool(std::string("-q -r ") + kRatios[r] + " --chunk " + kChunks[c] + " " +
                                                 shellQuote(in) + " " + shellQuote(out))));
                const std::string md5 = md5Of(out);
                EXPECT_EQ(md5, s.outputMd5[r][c]) << s.name << " at ratio " << kRatios[r] << ", chunk " << kChunks[c];
                differs = differs || md5 != s.outputMd5[r][c];
                now += "\"" + md5 + (c + 1 < kChunkCount ? "\", " : "\"}");
            }
            now += r + 1 < kRatioCount ? "," : "}},";
        }
        if (differs)
            ADD_FAILURE() << s.name << ": the pins as the tool" << (inputChanged ? " and the synthesizer" : "")
                          << " make them now, to paste over its entry only for a change meant to alter these bytes:\n"
                          << now;
    }
}
