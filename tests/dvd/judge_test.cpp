// The judge itself: it passes the discs dvdauthor makes, with the figures they
// were made with, and fails discs damaged the ways a careless rewrite damages
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "dvd_discs.h"
#include "made_files.h"

namespace {

constexpr size_t kSector = 2048;

struct AuthoredCase {
    std::string disc;
    std::map<std::string, long long> figures;  // summary lines the judge must give
};

void PrintTo(const AuthoredCase& c, std::ostream* os) { *os << c.disc; }

class AuthoredDisc : public ::testing::TestWithParam<AuthoredCase> {};

TEST_P(AuthoredDisc, PassesEveryCheck) {
    const AuthoredCase& c = GetParam();
    const DiscVerdict v = judgeDisc(testDisc(c.disc));
    EXPECT_EQ(v.exitCode, 0) << v.failures;
    EXPECT_EQ(v.number("failures"), 0) << v.failures;
    for (const auto& [key, value] : c.figures) EXPECT_EQ(v.number(key), value) << key;
    // Each title is a PGC of cells of its own, which together fill the title VOBs: played from their first
    // chapters, the titles give every sector of them.
    long long played = 0, sectors = 0;
    for (int t = 1; t <= v.number("titles"); ++t) played += v.number("title" + std::to_string(t) + ".part1.blocks");
    for (int n = 1; n <= v.number("title_sets"); ++n) sectors += v.number("vts" + std::to_string(n) + ".title.sectors");
    EXPECT_GT(sectors, 0);
    EXPECT_EQ(played, sectors);
}

INSTANTIATE_TEST_SUITE_P(
    DvdJudge, AuthoredDisc,
    ::testing::Values(
        // 30 s in GOPs of 12 pictures at 25 per second: 63 VOBUs; a cell per chapter.
        AuthoredCase{"pal",
                     {{"titles", 1}, {"vts1.title.cells", 3}, {"vts1.title.vobus", 63}, {"vts1.title.files", 1}}},
        AuthoredCase{"ntsc", {{"titles", 1}, {"vts1.title.cells", 2}}},
        AuthoredCase{"split", {{"titles", 1}, {"vts1.title.vobus", 63}, {"vts1.title.files", 2}}},
        AuthoredCase{"menus",
                     {{"titles", 3},
                      {"title_sets", 2},
                      {"vmg.menu.cells", 1},
                      {"vts1.menu.cells", 1},
                      {"vmg.title_menu.buttons", 2},
                      {"vmg.title_menu.button1.title", 1},
                      {"vmg.title_menu.button2.title", 3},
                      {"vts1.root_menu.buttons", 2},
                      {"vts1.root_menu.button1.title", 1},
                      {"vts1.root_menu.button2.title", 2}}}),
    [](const ::testing::TestParamInfo<AuthoredCase>& p) { return p.param.disc; });

// The sectors at which the VOBUs of a VOB start: a navigation pack has its PCI packet at byte 38.
std::vector<size_t> vobuStarts(const std::string& vob) {
    std::vector<size_t> starts;
    for (size_t s = 0; s < vob.size() / kSector; ++s)
        if (vob.compare(s * kSector + 38, 4, std::string("\0\0\1\xbf", 4)) == 0) starts.push_back(s);
    return starts;
}

// The IFO still holding the VOB's old size: cells, maps and playback run past its end.
void cutShort(std::string& vob) { vob.resize(vob.size() - 1000 * kSector); }

// A VOBU taken out of the middle: what follows moves up, the addresses stay.
void dropVobu(std::string& vob) {
    const std::vector<size_t> starts = vobuStarts(vob);
    vob.erase(starts[30] * kSector, (starts[31] - starts[30]) * kSector);
}

// One next_vobu a sector off: libdvdnav expects a navigation pack where there is none. The DSI starts at byte
// 1031 of the pack, its next_vobu (big-endian) 314 bytes in.
void moveNextVobu(std::string& vob) {
    auto* next = reinterpret_cast<unsigned char*>(&vob[vobuStarts(vob)[10] * kSector + 1031 + 314]);
    const uint32_t value = (static_cast<uint32_t>(next[0]) << 24 | next[1] << 16 | next[2] << 8 | next[3]) + 1;
    for (int i = 0; i < 4; ++i) next[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

struct DamageCase {
    std::string name;
    void (*damage)(std::string& vob);  // done to the pal disc's title VOB
    std::vector<std::string> kinds;    // failures the judge must report
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedDisc : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedDisc, FailsWhereTheDamageIs) {
    const DamageCase& c = GetParam();
    const std::string root = scratchPath("damaged-" + c.name);
    const std::string copy =
        "rm -rf " + shellQuote(root) + " && cp -r " + shellQuote(testDisc("pal")) + " " + shellQuote(root);
    ASSERT_EQ(std::system(copy.c_str()), 0);
    const std::string path = root + "/VIDEO_TS/VTS_01_1.VOB";
    std::string vob = readFile(path);
    ASSERT_EQ(vobuStarts(vob).size(), 63u);
    c.damage(vob);
    writeFile(path, vob);

    const DiscVerdict v = judgeDisc(root);
    EXPECT_EQ(v.exitCode, 1);
    for (const std::string& kind : c.kinds) EXPECT_GT(v.number("failures." + kind), 0) << kind << "\n" << v.failures;
}

INSTANTIATE_TEST_SUITE_P(
    DvdJudge, DamagedDisc,
    ::testing::Values(
        DamageCase{"cut_short", cutShort, {"layout", "c_adt", "cell", "vobu_chain", "admap", "tmap", "play"}},
        DamageCase{"vobu_dropped", dropVobu, {"layout", "nav_pack", "admap", "tmap", "play"}},
        DamageCase{"next_vobu_off", moveNextVobu, {"vobu_chain", "play"}}),
    [](const ::testing::TestParamInfo<DamageCase>& p) { return p.param.name; });

// The split disc reads as the disc it was cut from: the same VOBUs landing on
// the same VOBUs and packs, the same stream payloads, and a video stream ffmpeg
// decodes without an error.
TEST(DvdJudge, SplitTitleReadsAsOne) {
    std::map<std::string, std::string> vobus, payloads;
    for (const std::string disc : {"pal", "split"}) {
        const std::string dump = scratchPath("dump-" + disc);
        ASSERT_EQ(std::system(("rm -rf " + shellQuote(dump) + " && mkdir " + shellQuote(dump)).c_str()), 0);
        const DiscVerdict v = judgeDisc(testDisc(disc), "--vobus " + shellQuote(dump + "/vobus") +
                                                            " --dump-title 1 --dump-dir " + shellQuote(dump));
        EXPECT_EQ(v.exitCode, 0) << v.failures;
        vobus[disc] = readFile(dump + "/vobus");
        for (const char* stream : {"e0", "80", "c1", "20"}) {
            EXPECT_EQ(v.summary.count(std::string("dump.stream-") + stream), 1u) << stream;
            payloads[disc + stream] = readFile(dump + "/stream-" + stream);
        }
        std::string errors;
        EXPECT_EQ(decodedFrames(dump + "/stream-e0", errors, "-xerror -f mpegvideo").size(), 750u) << errors;
        EXPECT_EQ(errors, "");
    }
    EXPECT_EQ(std::count(vobus["pal"].begin(), vobus["pal"].end(), '\n'), 63);
    EXPECT_EQ(vobus["split"], vobus["pal"]);
    for (const char* stream : {"e0", "80", "c1", "20"}) {
        EXPECT_FALSE(payloads[std::string("pal") + stream].empty()) << stream;
        EXPECT_EQ(payloads[std::string("split") + stream], payloads[std::string("pal") + stream]) << stream;
    }
}

}  // namespace
