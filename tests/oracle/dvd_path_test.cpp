// The DVD-Video path: the test discs (tests/dvd/author_test_disc.cpp) in,
// each written again with its video requantized, and the output judged by
// programs nobody on the team wrote the readers of: libdvdread and libdvdnav
// (tests/dvd/dvd_judge.cpp) follow every VOBU chain, map and table, play
// every chapter to its end and press every menu button; ffmpeg and libmpeg2
// decode each title's video.
//
// Built where libdvdread and libdvdnav are (REQUANT_DVD_TESTS), which the judge needs.
#ifdef REQUANT_DVD_TESTS
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "dvd_discs.h"
#include "made_files.h"

namespace {

// Every file under a folder, by its path inside it.
std::map<std::string, std::string> filesUnder(const std::string& root) {
    std::map<std::string, std::string> files;
    std::istringstream list(commandOutput("cd " + shellQuote(root) + " && find . -type f | sort"));
    for (std::string path; std::getline(list, path);) files[path] = readFile(root + "/" + path);
    return files;
}

long long bytesUnder(const std::string& root) {
    long long bytes = 0;
    for (const auto& [path, content] : filesUnder(root)) bytes += static_cast<long long>(content.size());
    return bytes;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Whether a temporary folder of the output's is left beside it.
bool partBeside(const std::string& out) {
    const std::string folder = out.substr(0, out.rfind('/'));
    const std::string part = "." + out.substr(out.rfind('/') + 1) + ".part";
    return std::system(("ls -a " + shellQuote(folder) + " | grep -qF " + shellQuote(part)).c_str()) == 0;
}

std::string freshFolder(const std::string& name) {
    const std::string path = scratchPath(name);
    EXPECT_EQ(std::system(("rm -rf " + shellQuote(path)).c_str()), 0);
    return path;
}

// What the judge says of a disc, and the payloads of each title's streams.
struct Judged {
    DiscVerdict verdict;
    std::string vobus;  // the --vobus file
    std::vector<std::map<std::string, std::string>> titles;  // per title: stream file name -> path
};

Judged judged(const std::string& disc, const std::string& name) {
    Judged j;
    const std::string dir = freshFolder("dvd_path_judged_" + name);
    mkdir(dir.c_str(), 0777);
    j.verdict = judgeDisc(disc, "--vobus " + shellQuote(dir + "/vobus"));
    j.vobus = readFile(dir + "/vobus");
    for (long long t = 1; t <= j.verdict.number("titles"); ++t) {
        const std::string dump = dir + "/title" + std::to_string(t);
        mkdir(dump.c_str(), 0777);
        const DiscVerdict d = judgeDisc(disc, "--dump-title " + std::to_string(t) + " --dump-dir " + shellQuote(dump));
        EXPECT_EQ(d.exitCode, 0) << d.failures;
        std::map<std::string, std::string> streams;
        for (const auto& [key, value] : d.summary)
            if (key.rfind("dump.", 0) == 0) streams[key.substr(5)] = dump + "/" + key.substr(5);
        j.titles.push_back(streams);
    }
    return j;
}

// The judge's figures that a shrunk disc keeps: all but sizes in sectors,
// blocks played and the number of title VOB files.
std::map<std::string, std::string> structure(const DiscVerdict& v) {
    std::map<std::string, std::string> kept;
    for (const auto& [key, value] : v.summary) {
        const auto endsWith = [&](const std::string& end) {
            return key.size() >= end.size() && key.compare(key.size() - end.size(), end.size(), end) == 0;
        };
        if (!endsWith(".sectors") && !endsWith(".blocks") && !endsWith(".files")) kept[key] = value;
    }
    return kept;
}

struct DvdCase {
    std::string name;
    std::string disc;
    std::string options;
    // The size mode: --size this share of the input folder, in bytes or as a percentage.
    double targetShare = 0.0;
    bool percent = false;
    bool videoTsGiven = false;  // the VIDEO_TS folder in, not the disc root
};

void PrintTo(const DvdCase& c, std::ostream* os) { *os << c.name; }

class DvdPath : public ::testing::TestWithParam<DvdCase> {};

TEST_P(DvdPath, KeepsTheDiscAndItsStreams) {
    const DvdCase& c = GetParam();
    const std::string root = testDisc(c.disc);
    const std::string in = c.videoTsGiven ? root + "/VIDEO_TS" : root;
    const std::string out = freshFolder("dvd_path_" + c.name);
    std::string options = c.options;
    const long long inputBytes = bytesUnder(root);
    const double target = c.targetShare * double(inputBytes);
    if (c.targetShare > 0.0)
        options += "--size " + (c.percent ? std::to_string(std::lround(100 * c.targetShare)) + "%"
                                          : std::to_string(std::llround(target)));
    ASSERT_TRUE(ranSilently(runTool("-q " + options + " " + shellQuote(in) + " " + shellQuote(out))));
    // The output has the input's form.
    EXPECT_TRUE(exists(out + (c.videoTsGiven ? "/VIDEO_TS.IFO" : "/VIDEO_TS/VIDEO_TS.IFO")));

    const Judged before = judged(root, c.name + "_in");
    const Judged after = judged(out, c.name + "_out");
    EXPECT_EQ(after.verdict.exitCode, 0) << after.verdict.failures;
    EXPECT_EQ(after.verdict.number("failures"), 0) << after.verdict.failures;
    // The same VOBUs in the same cells, every address landing on the same VOBU or pack, the same packs but video.
    EXPECT_GT(std::count(before.vobus.begin(), before.vobus.end(), '\n'), 20);
    EXPECT_TRUE(after.vobus == before.vobus);
    EXPECT_EQ(structure(after.verdict), structure(before.verdict));
    for (long long n = 1; n <= before.verdict.number("title_sets"); ++n) {
        const std::string sectors = "vts" + std::to_string(n) + ".title.sectors";
        EXPECT_LT(after.verdict.number(sectors), before.verdict.number(sectors)) << sectors;
    }

    ASSERT_EQ(after.titles.size(), before.titles.size());
    for (size_t t = 0; t < before.titles.size(); ++t) {
        SCOPED_TRACE("title " + std::to_string(t + 1));
        ASSERT_EQ(after.titles[t].size(), before.titles[t].size());
        for (const auto& [stream, path] : before.titles[t]) {
            const std::string outPath = after.titles[t].at(stream);
            if (stream != "stream-e0") {
                EXPECT_TRUE(readFile(outPath) == readFile(path)) << stream;
                continue;
            }
            const Decodings inPictures = decodeWithBoth(path);
            const Decodings outPictures = decodeWithBoth(outPath);
            EXPECT_TRUE(decodedCleanly(outPictures));
            EXPECT_GT(inPictures.ffmpeg.frames.size(), 100u);
            EXPECT_EQ(outPictures.ffmpeg.frames.size(), inPictures.ffmpeg.frames.size());
            EXPECT_EQ(outPictures.libmpeg2.frames.size(), inPictures.libmpeg2.frames.size());
            EXPECT_LT(fileSize(outPath), fileSize(path));
        }
    }
    const long long outputBytes = bytesUnder(out);
    if (c.targetShare > 0.0) {
        EXPECT_LE(std::fabs(double(outputBytes) - target), 0.01 * target) << outputBytes << " for " << target;
    }
    EXPECT_LT(outputBytes, inputBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Discs, DvdPath,
    ::testing::Values(DvdCase{"pal_ratio2", "pal", "-r 2"},
                      DvdCase{"ntsc_ratio2_video_ts", "ntsc", "-r 2", 0.0, false, true},
                      DvdCase{"split_ratio2", "split", "-r 2"},
                      DvdCase{"menus_ratio2", "menus", "-r 2"},
                      DvdCase{"pal_size_percent", "pal", "", 0.6, true},
                      DvdCase{"menus_size_percent", "menus", "", 0.7, true},
                      DvdCase{"pal_size_bytes", "pal", "", 0.45},
                      DvdCase{"split_size_bytes", "split", "", 0.58},
                      DvdCase{"ntsc_size_bytes", "ntsc", "", 0.7, false, true},
                      DvdCase{"menus_size_bytes", "menus", "", 0.8}),
    [](const ::testing::TestParamInfo<DvdCase>& p) { return p.param.name; });

// The slices' threads change nothing, in either mode.
TEST(DvdPathThreads, OneThreadWritesWhatEightWrite) {
    const std::string root = testDisc("menus");
    for (const std::string mode : {"-r 2", "--size 60%"}) {
        SCOPED_TRACE(mode);
        const std::string one = freshFolder("dvd_path_threads1");
        const std::string eight = freshFolder("dvd_path_threads8");
        ASSERT_TRUE(ranSilently(runTool("-q --threads 1 " + mode + " " + shellQuote(root) + " " + shellQuote(one))));
        ASSERT_TRUE(ranSilently(runTool("-q --threads 8 " + mode + " " + shellQuote(root) + " " + shellQuote(eight))));
        const auto a = filesUnder(one);
        const auto b = filesUnder(eight);
        EXPECT_GT(a.size(), 8u);
        EXPECT_TRUE(a == b);
    }
}

// A disc whose target it already fits is copied as it is.
TEST(DvdPathSize, ADiscThatFitsIsCopiedAsItIs) {
    const std::string root = testDisc("menus");
    const std::string out = freshFolder("dvd_path_fits");
    const ToolRun t = runTool("--size dvd5 " + shellQuote(root) + " " + shellQuote(out));
    EXPECT_EQ(t.exitCode, 0) << t.stderrText;
    EXPECT_NE(t.stderrText.find("copied as they are"), std::string::npos) << t.stderrText;
    EXPECT_TRUE(filesUnder(out) == filesUnder(root));
}

// ---------------------------------------------------------------- images

// Test disc `name` as an image, made once by genisoimage beside the disc.
std::string testImage(const std::string& name) {
    const std::string root = testDisc(name);
    const std::string image = root + ".iso";
    if (!exists(image)) {
        const std::string part = image + ".part" + std::to_string(getpid());
        EXPECT_EQ(std::system(("genisoimage -dvd-video -quiet -o " + shellQuote(part) + " " + shellQuote(root) +
                               " && mv " + shellQuote(part) + " " + shellQuote(image))
                                  .c_str()),
                  0);
    }
    return image;
}

// Every file in an image by its path, as isoinfo (no reader of ours) reads its ISO 9660 tree.
std::map<std::string, std::string> filesInImage(const std::string& image) {
    std::map<std::string, std::string> files;
    std::istringstream list(commandOutput("isoinfo -f -i " + shellQuote(image)));
    for (std::string path; std::getline(list, path);) {
        const size_t version = path.rfind(";1");
        if (version == std::string::npos) continue;  // a folder
        files["." + path.substr(0, version)] =
            commandOutput("isoinfo -i " + shellQuote(image) + " -x " + shellQuote(path));
    }
    return files;
}

struct ImageCase {
    std::string name;
    bool imageIn = false;
    std::string in;  // under the disc root: "" or "/VIDEO_TS"
    bool imageOut = false;
    std::string options;
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class DvdPathImages : public ::testing::TestWithParam<ImageCase> {};

// An image in or out holds what the folder holds: the same files, byte for byte, as the folder the tool writes of
// the folder, and the judge passes it.
TEST_P(DvdPathImages, HoldWhatTheFolderHolds) {
    const ImageCase& c = GetParam();
    const std::string root = testDisc("pal");
    const std::string folderOut = freshFolder("dvd_path_image_folder_" + c.name);
    ASSERT_TRUE(ranSilently(runTool("-q " + c.options + " " + shellQuote(root) + " " + shellQuote(folderOut))));
    const auto folderFiles = filesUnder(folderOut);

    const std::string in = c.imageIn ? testImage("pal") : root + c.in;
    const std::string out = freshFolder("dvd_path_image_" + c.name + (c.imageOut ? ".iso" : ""));
    ASSERT_TRUE(ranSilently(runTool("-q " + c.options + " " + shellQuote(in) + " " + shellQuote(out))));
    const DiscVerdict verdict = judgeDisc(out);
    EXPECT_EQ(verdict.exitCode, 0) << verdict.failures;
    EXPECT_EQ(verdict.number("failures"), 0) << verdict.failures;
    EXPECT_EQ(verdict.number("titles"), 1);
    EXPECT_FALSE(partBeside(out));

    // The folder's empty AUDIO_TS is no file, and an image read through libdvdread has only its VIDEO_TS.
    ASSERT_GE(folderFiles.size(), 5u);
    EXPECT_TRUE((c.imageOut ? filesInImage(out) : filesUnder(out)) == folderFiles);
}

INSTANTIATE_TEST_SUITE_P(
    Pal, DvdPathImages,
    ::testing::Values(ImageCase{"image_in_folder_out", true, "", false, "-r 2"},
                      ImageCase{"folder_in_image_out", false, "", true, "-r 2"},
                      ImageCase{"video_ts_in_image_out", false, "/VIDEO_TS", true, "-r 2"},
                      ImageCase{"image_in_image_out", true, "", true, "-r 1.5"}),
    [](const ::testing::TestParamInfo<ImageCase>& p) { return p.param.name; });

// The size mode's target is the image's size, its file systems counted.
TEST(DvdPathImageSize, AnImageLandsOnItsTarget) {
    const std::string image = testImage("pal");
    const std::string out = freshFolder("dvd_path_image_size.iso");
    ASSERT_TRUE(ranSilently(runTool("-q --size 60% " + shellQuote(image) + " " + shellQuote(out))));
    const double target = 0.6 * double(fileSize(image));
    EXPECT_LE(std::fabs(double(fileSize(out)) - target), 0.01 * target) << fileSize(out) << " for " << target;
    const DiscVerdict verdict = judgeDisc(out);
    EXPECT_EQ(verdict.number("failures"), 0) << verdict.failures;
}

// Without a program to make the image, the tool says which it needs and writes nothing.
TEST(DvdPathImageRefused, WithoutAnImageMaker) {
    const std::string out = freshFolder("dvd_path_image_no_maker.iso");
    // Authored first: the authoring tools are not on the emptied PATH either.
    const std::string disc = testDisc("pal");
    const char* path = std::getenv("PATH");
    const std::string kept = path != nullptr ? path : "";
    setenv("PATH", "/nonexistent", 1);
    const ToolRun t = runTool("-q -r 2 " + shellQuote(disc) + " " + shellQuote(out));
    setenv("PATH", kept.c_str(), 1);
    EXPECT_EQ(t.exitCode, 2) << t.stderrText;
    EXPECT_NE(t.stderrText.find("needs genisoimage or xorriso"), std::string::npos) << t.stderrText;
    EXPECT_FALSE(exists(out));
    EXPECT_FALSE(partBeside(out));
}

// ---------------------------------------------------------------- refusals

struct RefusalCase {
    std::string name;
    // Makes the input from a copy of the pal disc at `root` and answers the tool's arguments.
    std::string (*arguments)(const std::string& root, const std::string& out);
    int exitCode;
    std::string message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

std::string asArguments(const std::string& in, const std::string& out) { return shellQuote(in) + " " + shellQuote(out); }

std::string noVmgIfo(const std::string& root, const std::string& out) {
    std::remove((root + "/VIDEO_TS/VIDEO_TS.IFO").c_str());
    return asArguments(root, out);
}

std::string unreadableIfo(const std::string& root, const std::string& out) {
    std::string ifo = readFile(root + "/VIDEO_TS/VTS_01_0.IFO");
    ifo.replace(0, 12, "DVDVIDEO-XYZ");
    writeFile(root + "/VIDEO_TS/VTS_01_0.IFO", ifo);
    return asArguments(root, out);
}

std::string shortVob(const std::string& root, const std::string& out) {
    const std::string vob = root + "/VIDEO_TS/VTS_01_1.VOB";
    const std::string bytes = readFile(vob);
    writeFile(vob, bytes.substr(0, bytes.size() - 1000 * 2048));
    return asArguments(root, out);
}

std::string outputInside(const std::string& root, const std::string&) {
    return asArguments(root, root + "/VIDEO_TS/small");
}

std::string outputNotEmpty(const std::string& root, const std::string& out) {
    mkdir(out.c_str(), 0777);
    writeFile(out + "/keep", "x");
    return asArguments(root, out);
}

std::string fileOut(const std::string& root, const std::string& out) {
    writeFile(out, "x");
    return asArguments(root, out);
}

std::string folderOut(const std::string& root, const std::string& out) {
    mkdir(out.c_str(), 0777);
    return asArguments(root + "/VIDEO_TS/VTS_01_1.VOB", out);
}

class DvdPathRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DvdPathRefuses, WithAReasonAndNothingLeftBehind) {
    const RefusalCase& c = GetParam();
    const std::string root = freshFolder("dvd_path_refused_" + c.name);
    ASSERT_EQ(std::system(("cp -r " + shellQuote(testDisc("pal")) + " " + shellQuote(root)).c_str()), 0);
    const std::string out = freshFolder("dvd_path_refused_" + c.name + "_out");
    const std::string arguments = c.arguments(root, out);
    const auto before = filesUnder(root);
    const bool outExisted = exists(out);
    const ToolRun t = runTool("-q -r 2 " + arguments);
    EXPECT_EQ(t.exitCode, c.exitCode) << t.stderrText;
    EXPECT_NE(t.stderrText.find(c.message), std::string::npos) << t.stderrText;
    EXPECT_EQ(exists(out), outExisted);
    EXPECT_FALSE(partBeside(out));
    EXPECT_FALSE(exists(root + "/VIDEO_TS/small"));
    EXPECT_FALSE(partBeside(root + "/VIDEO_TS/small"));
    EXPECT_TRUE(filesUnder(root) == before);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DvdPathRefuses,
    ::testing::Values(RefusalCase{"no_vmg_ifo", noVmgIfo, 1, "no VIDEO_TS.IFO in"},
                      RefusalCase{"unreadable_ifo", unreadableIfo, 1,
                                  "VTS_01_0.IFO: not a DVD-Video IFO (no DVDVIDEO-VTS or DVDVIDEO-VMG at its start)"},
                      RefusalCase{"short_vob", shortVob, 1,
                                  "VTS_01_0.IFO addresses sector 10071 of the title VOBs VTS_01_1.VOB on, which hold "
                                  "only 9072 sectors"},
                      RefusalCase{"output_inside", outputInside, 2, "lies inside the input"},
                      RefusalCase{"output_not_empty", outputNotEmpty, 2, "exists and is not empty"},
                      RefusalCase{"file_out", fileOut, 2, "is neither a folder nor an image (.iso)"},
                      RefusalCase{"folder_out", folderOut, 2, "is a folder, which only a DVD-Video folder is written as"}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return p.param.name; });

}  // namespace
#endif
