// Program streams rewritten pack for pack, judged against their input by
// ffprobe (every stream packet by packet), by ffmpeg (the pictures) and at
// byte level: every pack without MPEG-2 video leaves as it came and in its
// place, every pack header that leaves is one of the input's (SCR and
// program_mux_rate as they were) or follows the one before it as a pack the
// video needed in addition, and a DVD's packs stay 2048 bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>

#include "made_files.h"
#include "oracle.h"
#include "packets.h"

namespace {

std::string sources(int seconds) {
    const std::string t = "-f lavfi -t " + std::to_string(seconds) + " -i ";
    return t + "testsrc2=size=720x576:rate=25 " + t + "sine=frequency=440:sample_rate=48000 " + t +
           "sine=frequency=660:sample_rate=48000 ";
}

const std::string kVideo = "-c:v mpeg2video -threads 1 -b:v 6M -bf 2 -g 12 ";

// A program stream of three DVD subpictures (private stream 1, sub-stream
// 0x20), each a 16 × 2 bar shown for a second, for ffmpeg to mux beside
// the video: its encoder makes subpictures only from other bitmaps.
std::string subpictures() {
    return madeOnce(scratchPath("ps_subpictures.mpg"), [](const std::string& temp) {
        std::string bytes;
        const auto put = [&](std::initializer_list<int> values) {
            for (const int v : values) bytes += char(v);
        };
        const auto timestamp = [&](uint64_t t, int prefix) {
            put({prefix << 4 | int(t >> 30 & 7) << 1 | 1, int(t >> 22 & 0xFF), int(t >> 15 & 0x7F) << 1 | 1,
                 int(t >> 7 & 0xFF), int(t & 0x7F) << 1 | 1});
        };
        for (const uint64_t pts : {45000, 135000, 198000}) {
            const uint64_t scr = pts - 9000;
            put({0, 0, 1, 0xBA, 0x44 | int(scr >> 30 & 7) << 3 | int(scr >> 28 & 3), int(scr >> 20 & 0xFF),
                 int(scr >> 15 & 0x1F) << 3 | 4 | int(scr >> 13 & 3), int(scr >> 5 & 0xFF), int(scr & 0x1F) << 3 | 4, 1,
                 0x01, 0x89, 0xC3, 0xF8});
            // The unit: its size, where its control sequences begin, two lines
            // of pixels (each "colour 1 to the end of the line"), then the
            // sequence that shows it (palette, contrast, area, line offsets)
            // and the one that ends it 100 ticks later.
            const int control = 8;
            const int stop = control + 24;
            const int size = stop + 6;
            put({0, 0, 1, 0xBD, 0, 3 + 5 + 1 + size, 0x81, 0x80, 0x05});
            timestamp(pts, 2);
            put({0x20, size >> 8, size & 0xFF, 0, control, 0, 1, 0, 1});
            put({0, 0, 0, stop, 0x01, 0x03, 0x32, 0x10, 0x04, 0xFF, 0xF0, 0x05, 100 >> 4, (100 & 15) << 4, 115, 100 >> 4,
                 (100 & 15) << 4, 101, 0x06, 0, 4, 0, 6, 0xFF});
            put({0, 100, 0, stop, 0x02, 0xFF});
        }
        put({0, 0, 1, 0xB9});
        writeFile(temp, bytes);
        return true;
    });
}

struct Case {
    const char* name;
    std::string make;  // ffmpeg's arguments up to the output file
    bool sectors;      // every pack 2048 bytes
};

std::vector<Case> cases() {
    return {
        // A DVD's streams at a DVD's mux rate: LPCM, AC-3 and MP2 beside the video.
        {"dvd.vob",
         sources(30) + "-map 0 -map 1 -map 2 -map 1 " + kVideo +
             "-c:a:0 pcm_dvd -c:a:1 ac3 -c:a:2 mp2 -muxrate 10080000 -f dvd",
         true},
        {"subpictures.vob",
         sources(5) + "-i " + shellQuote(subpictures()) + " -map 0 -map 3 -map 1 " + kVideo + "-c:s copy -c:a ac3 -f dvd",
         true},
        // The video's first picture 12 seconds after the audio's first frame.
        {"late.vob",
         "-f lavfi -t 15 -i sine=frequency=440:sample_rate=48000 -itsoffset 12 -f lavfi -t 3 -i "
         "testsrc2=size=720x576:rate=25 -map 1 -map 0 " + kVideo + "-c:a ac3 -fps_mode passthrough -f dvd",
         true},
        {"two_videos.vob",
         sources(3) + "-map 0 -map 0 -map 1 -c:v:0 mpeg2video -c:v:1 mpeg1video -threads 1 -b:v 4M -c:a mp2 -f vob", true},
        {"packs.vob", sources(3) + "-map 0 -map 1 " + kVideo + "-c:a mp2 -f vob", true},
        // MPEG-1 system packs, whose sizes vary, around MPEG-2 video.
        {"system.mpg", sources(3) + "-map 0 -map 1 " + kVideo + "-c:a mp2 -f mpeg", false},
    };
}

std::string makeInput(const Case& c) {
    return madeByFfmpeg(scratchPath("ps_" + std::to_string(std::hash<std::string>()(c.make) % 100000) + "_" + c.name),
                        c.make);
}

uint8_t at(const std::string& bytes, size_t k) {
    return uint8_t(bytes[k]);
}

struct Pack {
    size_t offset;
    std::string bytes;
    size_t headerSize;
    std::set<int> streams;  // the stream ids of its packets
};

struct Unit {
    int streamId;
    std::string bytes;
};

// The packs of a program stream, walked by their lengths, and its packets;
// the bytes in front of the first pack header, if any, are a pack of their
// own.
std::vector<Pack> packsOf(const std::string& bytes, std::vector<Unit>* units = nullptr) {
    std::vector<Pack> packs;
    for (size_t i = 0; i + 4 <= bytes.size();) {
        if (at(bytes, i) != 0 || at(bytes, i + 1) != 0 || at(bytes, i + 2) != 1) {
            ADD_FAILURE() << "no start code at " << i;
            break;
        }
        const uint8_t code = at(bytes, i + 3);
        size_t size = 4;
        if (code == 0xBA) {
            size = (at(bytes, i + 4) >> 6) == 1 ? 14 + (at(bytes, i + 13) & 7) : 12;
            packs.push_back({i, "", size, {}});
        } else if (code != 0xB9) {
            size = 6 + (size_t(at(bytes, i + 4)) << 8 | at(bytes, i + 5));
            if (packs.empty()) packs.push_back({i, "", 0, {}});
            packs.back().streams.insert(code);
            if (units != nullptr) units->push_back({code, bytes.substr(i, size)});
        }
        i += size;
        if (!packs.empty()) packs.back().bytes = bytes.substr(packs.back().offset, i - packs.back().offset);
    }
    return packs;
}

bool mpeg2Pack(const std::string& header) {
    return (at(header, 4) >> 6) == 1;
}

// The SCR in 27 MHz ticks.
uint64_t scr(const std::string& h) {
    const auto b = [&](size_t k) { return uint64_t(at(h, k)); };
    if (mpeg2Pack(h))
        return ((b(4) >> 3 & 7) << 30 | (b(4) & 3) << 28 | b(5) << 20 | (b(6) >> 3) << 15 | (b(6) & 3) << 13 | b(7) << 5 |
                b(8) >> 3) * 300 + ((b(8) & 3) << 7 | b(9) >> 1);
    return ((b(4) >> 1 & 7) << 30 | b(5) << 22 | (b(6) >> 1) << 15 | b(7) << 7 | b(8) >> 1) * 300;
}

uint32_t muxRate(const std::string& h) {
    if (mpeg2Pack(h)) return uint32_t(at(h, 10)) << 14 | uint32_t(at(h, 11)) << 6 | at(h, 12) >> 2;
    return uint32_t(at(h, 9) & 0x7F) << 15 | uint32_t(at(h, 10)) << 7 | at(h, 11) >> 1;
}

bool holdsAny(const Pack& p, const std::set<int>& ids) {
    for (const int id : p.streams)
        if (ids.count(id)) return true;
    return false;
}

// The byte-level judgement, with `requantized` the stream ids of the MPEG-2
// video: every other packet but padding (which the rewrite adds where video
// shrank, and drops with a pack it alone is left in), and every pack without
// one of those, leaves as it came and in the same order.
::testing::AssertionResult packsKept(const std::string& inPath, const std::string& outPath, bool sectors,
                                     const std::set<int>& requantized = {0xE0}) {
    std::vector<Unit> unitsIn, unitsOut;
    const std::vector<Pack> in = packsOf(readFile(inPath), &unitsIn);
    const std::vector<Pack> out = packsOf(readFile(outPath), &unitsOut);
    std::vector<std::string> kept, left;
    for (const Unit& u : unitsIn)
        if (!requantized.count(u.streamId) && u.streamId != 0xBE) kept.push_back(u.bytes);
    for (const Unit& u : unitsOut)
        if (!requantized.count(u.streamId) && u.streamId != 0xBE) left.push_back(u.bytes);
    if (kept.size() < 10) return ::testing::AssertionFailure() << "only " << kept.size() << " packets besides the video";
    if (left != kept)
        return ::testing::AssertionFailure() << kept.size() << " packets besides the video in, " << left.size()
                                             << " out, not the same bytes in the same order";
    // Every input pack without that video leaves whole, in order; the
    // others keep their headers, and packs the video needed in addition
    // follow them.
    size_t next = 0;  // the input pack the next output pack header may be
    size_t whole = 0;
    size_t since = 0;  // packs since the last one with an input pack's header
    for (size_t k = 0; k < out.size(); ++k) {
        const std::string header = out[k].bytes.substr(0, out[k].headerSize);
        if (sectors && out[k].bytes.size() != 2048)
            return ::testing::AssertionFailure() << "pack " << k << " has " << out[k].bytes.size() << " bytes";
        size_t j = next;
        while (j < in.size() && in[j].bytes.compare(0, in[j].headerSize, header) != 0) ++j;
        if (j < in.size()) {
            if (!holdsAny(in[j], requantized)) {
                if (out[k].bytes != in[j].bytes)
                    return ::testing::AssertionFailure() << "input pack " << j << " without video left as pack " << k
                                                         << " with other bytes";
                ++whole;
            }
            next = j + 1;
            since = 0;
            continue;
        }
        // The SCR moved on by the time the packs since the last input pack
        // header take at the mux rate; the rest of the header as it was.
        ++since;
        if (k < since || header.size() < 12 || out[k - since].headerSize != header.size() || !holdsAny(out[k], requantized))
            return ::testing::AssertionFailure() << "pack " << k << " has a header the input does not have";
        const std::string base = out[k - since].bytes.substr(0, header.size());
        const uint64_t rate = uint64_t(muxRate(base)) * 50;
        const uint64_t bytes = since * 2048;
        const uint64_t expected = mpeg2Pack(header) ? scr(base) + (bytes * 27000000 + rate - 1) / rate
                                                    : (scr(base) / 300 + (bytes * 90000 + rate - 1) / rate) * 300;
        const size_t rateAt = mpeg2Pack(header) ? 10 : 9;
        if (header.compare(rateAt, std::string::npos, base, rateAt, std::string::npos) != 0 || scr(header) != expected)
            return ::testing::AssertionFailure() << "pack " << k << " neither is an input pack nor follows pack " << k - since
                                                 << " (SCR " << scr(header) << ", expected " << expected << ")";
    }
    size_t withoutVideo = 0;
    for (const Pack& p : in) withoutVideo += !holdsAny(p, requantized);
    if (whole != withoutVideo)
        return ::testing::AssertionFailure() << whole << " of " << withoutVideo << " input packs without video left whole";
    return ::testing::AssertionSuccess();
}

// The stream names of packets() whose codec is MPEG-2 video.
std::set<std::string> mpeg2Streams(const std::string& path) {
    std::set<std::string> names;
    std::map<std::string, int> perType;
    std::istringstream lines(
        commandOutput("ffprobe -v error -show_entries stream=codec_name,codec_type -of csv=p=0 " + shellQuote(path)));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string codec, type;
        std::getline(fields, codec, ',');
        std::getline(fields, type, ',');
        if (codec == "dvd_nav_packet" || type.empty()) continue;
        const std::string name = type + std::to_string(perType[type]++);
        if (codec == "mpeg2video") names.insert(name);
    }
    return names;
}

// Every stream has the input's packets: the same number, times and flags,
// and but for MPEG-2 video the same bytes.
::testing::AssertionResult samePackets(const std::string& inPath, const std::string& outPath) {
    const auto in = packets(inPath);
    const auto out = packets(outPath);
    const std::set<std::string> video = mpeg2Streams(inPath);
    if (video.empty()) return ::testing::AssertionFailure() << "no MPEG-2 video in " << inPath;
    if (out.size() != in.size()) return ::testing::AssertionFailure() << out.size() << " streams, not " << in.size();
    for (const auto& [stream, before] : in) {
        const auto found = out.find(stream);
        if (found == out.end()) return ::testing::AssertionFailure() << stream << " is missing";
        const auto& after = found->second;
        if (after.size() != before.size())
            return ::testing::AssertionFailure() << stream << ": " << after.size() << " packets, not " << before.size();
        for (size_t i = 0; i < before.size(); ++i) {
            const bool same = after[i].pts == before[i].pts && after[i].dts == before[i].dts &&
                              after[i].flags == before[i].flags && (video.count(stream) || after[i].hash == before[i].hash);
            if (!same)
                return ::testing::AssertionFailure() << stream << " packet " << i << ": pts " << after[i].pts << " dts "
                                                     << after[i].dts << " flags " << after[i].flags << " hash "
                                                     << after[i].hash << ", not " << before[i].pts << " " << before[i].dts
                                                     << " " << before[i].flags << " " << before[i].hash;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// At ratio 1 and 2 every stream keeps its packets, times and (but for the
// MPEG-2 video) bytes, the packs stay where they were with their SCR and
// mux rate, and the video decodes, at ratio 1 to the input's pictures.
TEST(ProgramStream, EveryStreamAndPackStaysAroundTheVideo) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string in = makeInput(c);
        std::string errors;
        const std::vector<std::string> framesIn = decodedFrames(in, errors, "-threads 1 -xerror");
        ASSERT_GE(framesIn.size(), 75u);
        ASSERT_EQ(errors, "");
        for (const char* ratio : {"1", "2"}) {
            SCOPED_TRACE(std::string("ratio ") + ratio);
            const std::string out = scratchPath(std::string("ps_out_r") + ratio + "_" + c.name);
            const ToolRun t = runTool(std::string("-q -r ") + ratio + " " + shellQuote(in) + " " + shellQuote(out));
            // The MPEG-1 video beside the MPEG-2 video passes as it came, and the tool says so.
            if (std::string(c.name) == "two_videos.vob") {
                EXPECT_EQ(t.stderrText, "mpeg2requant: warning: stream 0xE1 (MPEG-1 video) is not requantized: copied as it is\n");
            } else {
                EXPECT_TRUE(ranSilently(t));
            }
            ASSERT_EQ(t.exitCode, 0);
            EXPECT_TRUE(samePackets(in, out));
            EXPECT_TRUE(packsKept(in, out, c.sectors));
            const std::vector<std::string> framesOut = decodedFrames(out, errors, "-threads 1 -xerror");
            EXPECT_EQ(errors, "");
            if (ratio == std::string("1")) {
                EXPECT_TRUE(framesOut == framesIn);
            } else {
                EXPECT_EQ(framesOut.size(), framesIn.size());
                EXPECT_LT(fileSize(out), fileSize(in));
            }
        }
    }
}

// What makes the cases what they are, seen in the inputs by ffprobe and at
// byte level: libavformat's demuxer gives two AC-3 packets with the same DTS
// in the DVD stream, whose packs all say a mux rate of 10.08 Mbit/s; the
// subpictures are there; the late video begins 12 seconds in.
TEST(ProgramStream, TheCasesHoldWhatTheyAreFor) {
    const std::vector<Case> all = cases();
    const auto dvd = packets(makeInput(all[0]));
    size_t equalDts = 0;
    const auto& ac3 = dvd.at("audio1");
    for (size_t i = 1; i < ac3.size(); ++i) equalDts += ac3[i].dts == ac3[i - 1].dts;
    EXPECT_GE(equalDts, 1u);
    EXPECT_GT(ac3.size(), 900u);
    for (const Pack& p : packsOf(readFile(makeInput(all[0])))) {
        ASSERT_EQ(muxRate(p.bytes), 25200u);
        ASSERT_EQ(p.bytes.size(), 2048u);
    }
    EXPECT_EQ(packets(makeInput(all[1])).at("subtitle0").size(), 3u);
    EXPECT_GE(std::stoll(packets(makeInput(all[2])).at("video0").front().pts), 12 * 90000);
}

// A DVD stream's bytes through pipes are the bytes through files.
TEST(ProgramStream, PipesGiveTheFilesBytes) {
    const std::string in = makeInput(cases()[4]);
    const std::string viaFiles = scratchPath("ps_files.vob");
    const std::string viaPipes = scratchPath("ps_pipes.vob");
    ASSERT_TRUE(ranSilently(runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(viaFiles))));
    ASSERT_TRUE(ranSilently(runTool("-q -r 2 - - <" + shellQuote(in) + " >" + shellQuote(viaPipes))));
    EXPECT_LT(fileSize(viaFiles), fileSize(in) * 95 / 100);
    EXPECT_TRUE(readFile(viaFiles) == readFile(viaPipes));
}

// The size mode's target is the whole file, packs of 2048 bytes and all.
TEST(ProgramStream, SizeModeAimsAtTheWholeFile) {
    for (const size_t k : {4, 5}) {
        const Case c = cases()[k];
        SCOPED_TRACE(c.name);
        const std::string in = makeInput(c);
        const std::string out = scratchPath(std::string("ps_size_") + c.name);
        for (const int percent : {70, 40, 25}) {
            ASSERT_TRUE(ranSilently(
                runTool("-q --size " + std::to_string(percent) + "% " + shellQuote(in) + " " + shellQuote(out))));
            const double target = double(fileSize(in)) * percent / 100.0;
            EXPECT_NEAR(double(fileSize(out)), target, 0.01 * target) << percent << "%";
            EXPECT_TRUE(packsKept(in, out, c.sectors));
        }
    }
}

// A program stream with no MPEG-2 video is refused and leaves nothing.
TEST(ProgramStream, VideoCdIsRefused) {
    const std::string in = madeByFfmpeg(scratchPath("ps_vcd.mpg"),
                                        "-f lavfi -t 3 -i testsrc2=size=352x288:rate=25 -f lavfi -t 3 -i sine -target pal-vcd");
    expectRefused(in, scratchPath("ps_refused.mpg"),
                  "no MPEG-2 video stream in '" + in + "' (its video is MPEG-1 video, which is not requantized)");
}

// A video stream id that shows no sequence header (here the MP2 audio's
// packets moved to 0xE1) holds the packs behind it back only so far, then
// passes as it came, with a warning; the MPEG-2 video beside it is
// requantized and every other pack stays in its place.
TEST(ProgramStream, VideoWithoutSequenceHeaderPassesOnceHeldLongEnough) {
    std::string bytes = readFile(makeInput(cases()[0]));
    for (size_t i = 0; i + 4 <= bytes.size(); i += 2048)
        if (at(bytes, i + 14 + 3) == 0xC0) bytes[i + 14 + 3] = char(0xE1);
    const std::string in = scratchPath("ps_unknown_video.vob");
    writeFile(in, bytes);
    const std::string out = scratchPath("ps_unknown_video_out.vob");
    const ToolRun t = runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(out));
    EXPECT_EQ(t.exitCode, 0);
    EXPECT_EQ(t.stderrText,
              "mpeg2requant: warning: stream 0xE1 (video) showed no sequence header in its first 4 MiB and was copied as it is\n");
    EXPECT_TRUE(packsKept(in, out, true));
    EXPECT_LT(fileSize(out), fileSize(in) * 85 / 100);
}

// Stretches of zeros, a PES packet cut off by the next pack, and the end cut
// off: what forms no unit passes as it is where it was, the damage is named
// by stream, and every audio packet the demuxer finds in the input it finds
// in the output.
TEST(ProgramStream, DamageIsCopiedAndNamed) {
    std::string bytes = readFile(makeInput(cases()[4]));
    for (size_t k = 2048 * 150; k + 400 < bytes.size(); k += 2048 * 150) bytes.replace(k, 400, 400, '\0');
    // A video packet's second half gone: the next pack header follows its first.
    size_t cut = 0;
    for (size_t i = 2048 * 40; cut == 0 && i + 2048 <= bytes.size(); i += 2048)
        if (at(bytes, i + 17) == 0xE0 && at(bytes, i + 2048 + 3) == 0xBA) cut = i;
    ASSERT_GT(cut, 0u);
    bytes.erase(cut + 1024, 1024);
    bytes.resize(bytes.size() * 2 / 3);
    const std::string in = scratchPath("ps_damaged.vob");
    writeFile(in, bytes);
    const std::string out = scratchPath("ps_damaged_out.vob");
    const ToolRun t = runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(out));
    EXPECT_EQ(t.exitCode, 0) << t.stderrText;
    // The one inside, and the last, which the end cut.
    EXPECT_NE(t.stderrText.find("warning: stream 0xE0 (MPEG-2 video): 2 packets cut short were copied as they are"),
              std::string::npos)
        << t.stderrText;
    EXPECT_NE(t.stderrText.find(" bytes that belong to no pack or packet were copied as they are"), std::string::npos)
        << t.stderrText;
    const auto before = packets(in);
    const auto after = packets(out);
    ASSERT_EQ(after.count("audio0"), 1u);
    ASSERT_GT(before.at("audio0").size(), 40u);
    ASSERT_EQ(after.at("audio0").size(), before.at("audio0").size());
    for (size_t i = 0; i < before.at("audio0").size(); ++i) EXPECT_EQ(after.at("audio0")[i].hash, before.at("audio0")[i].hash);
    EXPECT_LT(fileSize(out), fileSize(in));
}
