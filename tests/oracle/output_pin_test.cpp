// Pins the exact output bytes of a few fixed streams at several ratios and
// sample sizes. A speed-up must not change a single byte; a deliberate change
// of behaviour re-pins these hashes, with the reason in its commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "streams.h"

namespace {

std::string md5Of(const std::string& path) {
    const std::string cmd = "md5sum " + shellQuote(path);
    FILE* p = popen(cmd.c_str(), "r");
    char hash[33] = {};
    if (!p || std::fscanf(p, "%32s", hash) != 1) hash[0] = '\0';
    if (p) pclose(p);
    return hash;
}

struct Pin {
    const char* ratio;
    const char* chunk;
    const char* md5;
};

struct PinnedStream {
    const StreamSpec& spec;
    const char* inputMd5;  // what ffmpeg made when the outputs were pinned
    std::vector<Pin> pins;
};

}  // namespace

TEST(OutputPin, OutputBytesStayExactlyAsPinned) {
    const PinnedStream streams[] = {
        {kOracleStreams[0],
         "197b39bef48293b8a39e30a99fafa68a",
         {
             {"1", "2048", "190a6efb4cd3ca1cc15815040d8aa9cb"},
             {"1", "65536", "1c512e4d83b6b50d3b63520a0a86961a"},
             {"1", "67108864", "86a5f01776d131aab56340adadc3120c"},
             {"1.5", "2048", "459933686c9ca9597157545e4c9c39f3"},
             {"1.5", "65536", "6fb0908fc7e938af9739854ed59f9ac3"},
             {"1.5", "67108864", "8f1a8477cf1a4997d131c84997f3a822"},
             {"2", "2048", "3f44a2869f1dcd13bf31c2ed9bd1acbf"},
             {"2", "65536", "bb573360206f7d733c4aac038dc51ce4"},
             {"2", "67108864", "15bbc274a72b553923b58f8205bf1b33"},
             {"3", "2048", "f9d20fe09a25627548a2ade8420e0d1a"},
             {"3", "65536", "f6cab98d3140e5fe6bab2e19f123a6e9"},
             {"3", "67108864", "97f7b0cb380bccf434a66164af9e0fa3"},
         }},
        {kOracleStreams[2],
         "8e45f11ab27980b073cc076ddde818b8",
         {
             {"1", "2048", "a851735c8b2f2695e90697a66cfb1709"},
             {"1", "65536", "129d8a0e754fadcec982c4e041125be2"},
             {"1", "67108864", "d49bfacde8adaffa7973b1121e0a22bc"},
             {"1.5", "2048", "09112efd54cad80892379385c03eb4bc"},
             {"1.5", "65536", "2a5bce41315781b8cc59d81155b853c2"},
             {"1.5", "67108864", "082904c665796d335b34564ed9c8549c"},
             {"2", "2048", "7c194535d4774336354ab3fde8739f83"},
             {"2", "65536", "a5d67bc89d318a8a21334ab5bad59645"},
             {"2", "67108864", "95d3babfebc8da45b0261c1c2bb51a42"},
             {"3", "2048", "0e71bb1b92812e57f0c2cacf2e6fb4a6"},
             {"3", "65536", "e1564b8c8347d5c48140d7e85d986671"},
             {"3", "67108864", "6862f7c13042a97ee816046261620fdc"},
         }},
        {kOracleStreams[4],
         "b951600003c456b823f85da9039da99f",
         {
             {"1", "2048", "7f230713bfbc3d6e00b77e61ace7f81f"},
             {"1", "65536", "2b21b0f4b0aea2aa2876da002010dde7"},
             {"1", "67108864", "f5c7afe124d778120d12a620bbe98f6d"},
             {"1.5", "2048", "703610a12da622cc9de15a171f679603"},
             {"1.5", "65536", "a96e61d4a01574c6c2793d3f9667681a"},
             {"1.5", "67108864", "933645eea88cf2ba5cd8e78a23349dc6"},
             {"2", "2048", "f80fe86e86c5e701fbcda55142d90d99"},
             {"2", "65536", "867972ecc3a7619e0e60f8592d4ce5d6"},
             {"2", "67108864", "a248ce95884c0828a52d4b6a179ddbe9"},
             {"3", "2048", "4a02c3296702e5e04dc5d90276f749c0"},
             {"3", "65536", "27b2d8877502be2e9fe279b77ec32b55"},
             {"3", "67108864", "b00557328381c2c511660ea03ef06dae"},
         }},
    };
    for (const PinnedStream& s : streams) {
        const std::string in = testStream(s.spec);
        EXPECT_EQ(md5Of(in), s.inputMd5) << s.spec.name << ": ffmpeg made a different stream; pin again";
        for (const char* ratio : {"1", "1.5", "2", "3"}) {
            for (const char* chunk : {"2048", "65536", "67108864"}) {
                const std::string out = scratchPath(s.spec.name + "_pin.m2v");
                const ToolRun t = runTool(std::string("-q -r ") + ratio + " --chunk " + chunk + " " + shellQuote(in) + " " +
                                          shellQuote(out));
                ASSERT_EQ(t.exitCode, 0) << t.stderrText;
                const std::string md5 = md5Of(out);
                const auto pin = std::find_if(s.pins.begin(), s.pins.end(), [&](const Pin& p) {
                    return std::string(p.ratio) == ratio && std::string(p.chunk) == chunk;
                });
                ASSERT_NE(pin, s.pins.end());
                EXPECT_EQ(md5, pin->md5) << s.spec.name << " at ratio " << ratio << ", chunk " << chunk;
            }
        }
    }
}
