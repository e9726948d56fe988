// Pins the exact output bytes of a few fixed streams at several ratios and
// sample sizes. A speed-up must not change a single byte; a deliberate change
// of behaviour re-pins these hashes, with the reason in its commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "streams.h"

namespace {

// Runs md5sum through the shell and keeps the first word it prints, which is the hash; the file
// name after it is left unread. If the pipe can't be opened or nothing is printed, the result is
// an empty string, which matches no pinned hash, so the comparison in the test fails.
std::string md5Of(const std::string& path) {
    const std::string cmd = "md5sum " + shellQuote(path);
    FILE* p = popen(cmd.c_str(), "r");
    // Room for 32 hex digits and the terminating zero that fscanf appends; the width in %32s keeps
    // the read within it.
    char hash[33] = {};
    if (!p || std::fscanf(p, "%32s", hash) != 1) hash[0] = '\0';
    if (p) pclose(p);
    return hash;
}

// One expected result. Ratio and chunk stay text because they are matched by spelling against the
// test's loop values: "1.50" would not find the pin for "1.5".
struct Pin {
    const char* ratio;
    const char* chunk;
    const char* md5;
};

struct PinnedStream {
    // A reference, so the spec must outlive this entry.
    const StreamSpec& spec;
    const char* inputMd5;  // what ffmpeg made when the outputs were pinned
    std::vector<Pin> pins;
};

}  // namespace

// Runs the tool on three streams at four ratios and three chunk sizes, 36 runs in all, and looks
// up the pin for each. The hashes differ between chunk sizes even at the same ratio, so a pin
// holds only for its exact pair.
TEST(OutputPin, OutputBytesStayExactlyAsPinned) {
    const PinnedStream streams[] = {
        {kOracleStreams[0],
         "3f2737fad7abeddbe620e2fbfa47285b",
         {
             {"1", "2048", "51585aad760fe1eeead52685a879d15b"},
             {"1", "65536", "2506a1081459780de0fbd2c0b8262f95"},
             {"1", "67108864", "3ea411aa3b74c6c369d7d14f1eb83c8b"},
             {"1.5", "2048", "d71800136560bc723d38d670735178ff"},
             {"1.5", "65536", "5708b63fcb251d029290dbb03ae66baa"},
             {"1.5", "67108864", "53fbb0bfb883a6476e7617cf093046a2"},
             {"2", "2048", "64a05e5945bd3f0fd551aa194db57b56"},
             {"2", "65536", "79e2717f02421424449f7508af573bf8"},
             {"2", "67108864", "876c22d7912f52a894b17f95ba59ee96"},
             {"3", "2048", "b9f33b3359cb0429c56a890ad9e1d5c0"},
             {"3", "65536", "77455b504f28044fd0d47c47e886c6a3"},
             {"3", "67108864", "d80dde9763afa4d7b5ccb9e58748634a"},
         }},
        {kOracleStreams[2],
         "982c148f47d8b390b33d87ef7dad30b5",
         {
             {"1", "2048", "f87a4e578cd4672377a5565ad80871a1"},
             {"1", "65536", "ee1de2792aefb573c3fc7ef6290cfe4d"},
             {"1", "67108864", "7d54b8837ecd22d6fd5d1e0828d028e7"},
             {"1.5", "2048", "a0eca27bd1efc1661802e72350b3e0e5"},
             {"1.5", "65536", "aa7644a0f2cb97c714fd4b2ade6f3dfb"},
             {"1.5", "67108864", "c6c9974c0224e7280e51108d238fd697"},
             {"2", "2048", "8eee7e423d6a3087dac3a26584768584"},
             {"2", "65536", "8b47a9aa6fdf280216c02ddc2eeb3c9e"},
             {"2", "67108864", "7a877613621eceda6ee99fa8274849b5"},
             {"3", "2048", "665efdc13ffa4574d2b36f5b51c2bd07"},
             {"3", "65536", "feaf333725ec4cfa26ce051bcdf85df6"},
             {"3", "67108864", "0cbbbc775d94bdc073bb3e9f8ba13c83"},
         }},
        {kOracleStreams[4],
         "a891ac6f612bc678266c8e1921f95b8e",
         {
             {"1", "2048", "7a6c4640fa7a1c6dcb5d3f45f473380d"},
             {"1", "65536", "e506216e84fddc6d8c700be2afc2f3b0"},
             {"1", "67108864", "5609e324db44fcce2b4e8099b15307b6"},
             {"1.5", "2048", "22a9858cb425bd20b6bd44aa788b6f5e"},
             {"1.5", "65536", "8f52f9d4881dffee2d202f5bd741d5bd"},
             {"1.5", "67108864", "0ffa4f8e137993fe00d342777fb3bd25"},
             {"2", "2048", "0ecc6ce1c19e6b507d8453a88203e153"},
             {"2", "65536", "7a95653ac10509bb656d676b5f5fdd92"},
             {"2", "67108864", "c2d3cd6096fbcc17ad13b3db14d3aa37"},
             {"3", "2048", "c370742b1267b93ec82bca4a3f339fc5"},
             {"3", "65536", "09db5f38965c26150529ce13709edd0d"},
             {"3", "67108864", "a412cb27ed6fe9395fb8fd6ff9c76747"},
         }},
    };
    for (const PinnedStream& s : streams) {
        const std::string in = testStream(s.spec);
        // Checked before the runs, and without stopping, so that a changed input shows up next to
        // the output mismatches it causes.
        EXPECT_EQ(md5Of(in), s.inputMd5) << s.spec.name << ": ffmpeg made a different stream; pin again";
        for (const char* ratio : {"1", "1.5", "2", "3"}) {
            for (const char* chunk : {"2048", "65536", "67108864"}) {
                // The twelve runs on a stream share this path, so each output must be hashed
                // before the next run.
                const std::string out = scratchPath(s.spec.name + "_pin.m2v");
                const std::string args =
                    std::string("-q -r ") + ratio + " --chunk " + chunk + " " + shellQuote(in) + " " + shellQuote(out);
                // A failed or noisy run ends the whole test here, before its output is hashed.
                ASSERT_TRUE(ranSilently(runTool(args)));
                const std::string md5 = md5Of(out);
                // Converted to std::string because == on two char pointers would compare
                // addresses, not text.
                const auto pin = std::find_if(s.pins.begin(), s.pins.end(), [&](const Pin& p) {
                    return std::string(p.ratio) == ratio && std::string(p.chunk) == chunk;
                });
                // Must stop the test, since the next line dereferences pin. A ratio or chunk added
                // to the loops without a matching row in every stream ends here.
                ASSERT_NE(pin, s.pins.end());
                EXPECT_EQ(md5, pin->md5) << s.spec.name << " at ratio " << ratio << ", chunk " << chunk;
            }
        }
    }
}
