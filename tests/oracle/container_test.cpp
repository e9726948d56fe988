// The container path, judged by ffprobe and ffmpeg: only the video changes,
// every other packet is byte for byte what it was at the same times, the
// video packets keep their times and flags, and what identifies the streams
// (PIDs, the service id, languages, titles) stays.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "made_files.h"
#include "oracle.h"
#include "packets.h"

namespace {

// Three seconds of SD video with two sine tones as audio.
const std::string kSources =
    "-f lavfi -t 3 -i testsrc2=size=720x576:rate=25 -f lavfi -t 3 -i sine=frequency=440:sample_rate=48000 "
    "-f lavfi -t 3 -i sine=frequency=660:sample_rate=48000 ";
const std::string kVideo = "-c:v mpeg2video -threads 1 -b:v 6M -bf 2 -g 12 ";

struct Case {
    const char* name;
    const char* file;
    std::string make;    // ffmpeg's arguments behind the sources, up to the output file
    const char* format;  // ffprobe's format_name of input and output
    const char* kept;    // what must still identify a stream in the output: a PID, a language
};

std::vector<Case> cases() {
    const std::string twoAudio = "-map 0 -map 1 -map 2 " + kVideo + "-c:a:0 ac3 -c:a:1 mp2 ";
    const std::string ts = twoAudio + "-mpegts_start_pid 0x200 -streamid 0:0x300 -streamid 1:0x310 -streamid 2:0x311 "
                           "-mpegts_service_id 77 -mpegts_pmt_start_pid 0x1100 -mpegts_transport_stream_id 4660 "
                           "-mpegts_original_network_id 9029 "
                           "-metadata:s:a:1 language=fre ";
    return {
        {"dvd", "movie.vob", twoAudio + "-f dvd", "mpeg", "ac3"},
        {"transport", "recording.ts", ts + "-f mpegts", "mpegts", "0x311"},
        {"m2ts", "clip.m2ts", ts + "-mpegts_m2ts_mode 1 -f mpegts", "mpegts", "fre"},
        {"matroska", "movie.mkv",
         "-i " + shellQuote(scratchPath("container_subs.srt")) + " -map 0 -map 1 -map 3 " + kVideo +
             "-c:a mp2 -c:s srt -metadata:s:a:0 language=ger -metadata title=Demo -f matroska",
         "matroska,webm", "ger"},
    };
}

std::string make(const Case& c) {
    const std::string subs = scratchPath("container_subs.srt");
    madeOnce(subs, [](const std::string& temp) {
        writeFile(temp, "1\n00:00:00,500 --> 00:00:01,500\nHello\n\n2\n00:00:02,000 --> 00:00:02,800\nWorld\n");
        return true;
    });
    // Named after how it is made, so that a file made otherwise before is not taken for it.
    return madeByFfmpeg(
        scratchPath("container_in_" + std::to_string(std::hash<std::string>()(c.make) % 100000) + "_" + c.file),
        kSources + c.make);
}

// The transport stream id of the first PAT and the original network id of
// the first SDT, which ffprobe does not show: "PAT 4660 SDT 9029".
std::string transportIds(const std::string& path) {
    const std::string bytes = readFile(path);
    const size_t stride = bytes.size() > 4 && bytes[4] == 0x47 ? 192 : 188;
    std::string pat, sdt;
    for (size_t at = stride - 188; at + 188 <= bytes.size() && (pat.empty() || sdt.empty()); at += stride) {
        const auto byte = [&](size_t k) { return int(uint8_t(bytes[at + k])); };
        const int pid = (byte(1) & 0x1F) << 8 | byte(2);
        if ((byte(1) & 0x40) == 0 || (pid != 0 && pid != 0x11)) continue;
        size_t k = 4 + ((byte(3) & 0x20) != 0 ? 1 + size_t(byte(4)) : 0);
        k += 1 + size_t(byte(k));
        if (pid == 0 && pat.empty()) pat = std::to_string(byte(k + 3) << 8 | byte(k + 4));
        if (pid == 0x11 && sdt.empty()) sdt = std::to_string(byte(k + 8) << 8 | byte(k + 9));
    }
    return "PAT " + pat + " SDT " + sdt;
}

// Values only, one a line.
std::string probe(const std::string& entries, const std::string& path) {
    return commandOutput("ffprobe -v error -show_entries " + entries + " -of default=nw=1:nk=1 " + shellQuote(path));
}

}  // namespace

TEST(Container, OnlyTheVideoChangesAndTheStreamsKeepWhoTheyAre) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string in = make(c);
        const std::string out = scratchPath(std::string("container_out_") + c.file);
        ASSERT_TRUE(ranSilently(runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(out))));
        EXPECT_EQ(probe("format=format_name", out), probe("format=format_name", in));
        EXPECT_EQ(probe("format=format_name", out), std::string(c.format) + "\n");
        EXPECT_LT(fileSize(out), fileSize(in) * 9 / 10);

        const auto before = packets(in);
        const auto after = packets(out);
        ASSERT_EQ(before.size(), after.size());
        ASSERT_GE(before.size(), 2u);
        for (const auto& [stream, packetsIn] : before) {
            SCOPED_TRACE(stream);
            ASSERT_EQ(after.count(stream), 1u);
            const auto& packetsOut = after.at(stream);
            ASSERT_EQ(packetsOut.size(), packetsIn.size());
            ASSERT_FALSE(packetsIn.empty());
            const bool video = stream.rfind("video", 0) == 0;
            size_t changed = 0;
            for (size_t i = 0; i < packetsIn.size(); ++i) {
                EXPECT_EQ(packetsOut[i].pts, packetsIn[i].pts) << i;
                EXPECT_EQ(packetsOut[i].dts, packetsIn[i].dts) << i;
                EXPECT_EQ(packetsOut[i].flags, packetsIn[i].flags) << i;
                if (!video) {
                    EXPECT_EQ(packetsOut[i].hash, packetsIn[i].hash) << i;
                }
                changed += packetsOut[i].hash != packetsIn[i].hash;
            }
            if (video) {
                EXPECT_GT(changed, packetsIn.size() / 2);
            }
        }

        // PIDs, the service id, languages and titles.
        const std::string identity = "stream=codec_name,id:stream_tags=language:program=program_id:format_tags=title";
        EXPECT_EQ(probe(identity, out), probe(identity, in));
        EXPECT_NE(probe(identity, out).find(c.kept), std::string::npos);
        if (std::string(c.format) == "mpegts") {
            EXPECT_EQ(probe("program=program_id", out), "77\n");
            // ffmpeg's .m2ts keeps its PMT at 0x100 whatever it is asked; the .ts has it at 0x1100.
            EXPECT_EQ(probe("program=pmt_pid", out), probe("program=pmt_pid", in));
            EXPECT_EQ(transportIds(in), "PAT 4660 SDT 9029");
            EXPECT_EQ(transportIds(out), transportIds(in));
            // 192-byte packets stay 192-byte packets.
            EXPECT_EQ(readFile(out).substr(0, 5)[4] == 0x47, std::string(c.file).find(".m2ts") != std::string::npos);
        }

        std::string errors;
        const size_t framesIn = decodedFrames(in, errors).size();
        EXPECT_EQ(framesIn, 75u);
        EXPECT_EQ(decodedFrames(out, errors).size(), framesIn);
        EXPECT_EQ(errors, "");
    }
}

// Moves a program stream's MPEG audio from 0xC0 to 0xC1 and the sub-streams
// of its private stream 1, AC-3 from 0x80 to 0x81 and LPCM from 0xA0 to 0xA2,
// walking its packs and packets (MPEG-1 or MPEG-2 headers).
std::string moveStreamIds(std::string bytes) {
    const auto at = [&](size_t k) { return uint8_t(bytes[k]); };
    for (size_t i = 0; i + 6 <= bytes.size();) {
        const uint8_t code = at(i + 3);
        const size_t size = code == 0xBA   ? ((at(i + 4) >> 6) == 1 ? 14 + (at(i + 13) & 7) : 12)
                            : code == 0xB9 ? 4
                                           : 6 + (size_t(at(i + 4)) << 8 | at(i + 5));
        if (code == 0xC0) bytes[i + 3] = char(0xC1);
        if (code == 0xBD) {
            size_t k = i + 6;
            if ((at(k) >> 6) == 2) {
                k = i + 9 + at(i + 8);
            } else {
                while (at(k) == 0xFF) ++k;
                if ((at(k) >> 6) == 1) k += 2;
                k += (at(k) >> 4) == 2 ? 5 : (at(k) >> 4) == 3 ? 10 : 1;
            }
            bytes[k] = at(k) == 0x80 ? char(0x81) : at(k) == 0xA0 ? char(0xA2) : bytes[k];
        }
        i += size;
    }
    return bytes;
}

// The program stream muxers number each kind of stream from its first id
// on; a disc's ids may be others (a second audio track's alone, LPCM at
// 0xA2): the output keeps the input's, in a DVD's MPEG-2 packs as in MPEG-1
// system packs. The fixtures are ffmpeg's with their ids moved.
TEST(Container, ProgramStreamIdsStayTheInputs) {
    struct Layout {
        const char* muxer;
        const char* file;
        const char* navigation;  // ffprobe's line for the DVD navigation packets, if any
    };
    for (const Layout& l : {Layout{"dvd", "movie.vob", "dvd_nav_packet\n0x1bf\n"}, Layout{"mpeg", "system.mpg", ""}}) {
        SCOPED_TRACE(l.muxer);
        const std::string made = scratchPath(std::string("container_ids_made_") + l.file);
        ASSERT_EQ(std::system((kFfmpeg + kSources + "-map 0 -map 1 -map 2 -map 1 " + kVideo +
                               "-c:a:0 ac3 -c:a:1 mp2 -c:a:2 pcm_dvd -f " + l.muxer + " " + shellQuote(made)).c_str()),
                  0);
        const std::string in = scratchPath(std::string("container_ids_in_") + l.file);
        writeFile(in, moveStreamIds(readFile(made)));
        const std::string ids = "stream=codec_name,id";
        ASSERT_EQ(probe(ids, in), std::string(l.navigation) + "mpeg2video\n0x1e0\nac3\n0x81\nmp2\n0x1c1\npcm_dvd\n0xa2\n");
        const std::string out = scratchPath(std::string("container_ids_out_") + l.file);
        ASSERT_TRUE(ranSilently(runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(out))));
        EXPECT_EQ(probe(ids, out), probe(ids, in));
        const auto before = packets(in);
        const auto after = packets(out);
        ASSERT_EQ(after.size(), 4u);
        for (const char* audio : {"audio0", "audio1"}) {
            SCOPED_TRACE(audio);
            ASSERT_EQ(after.at(audio).size(), before.at(audio).size());
            for (size_t i = 0; i < before.at(audio).size(); ++i)
                EXPECT_EQ(after.at(audio)[i].hash, before.at(audio)[i].hash) << i;
        }
        // LPCM has no frames: its packets are the input's PES packets, which
        // the muxer cuts anew around the smaller video. The samples stay.
        const auto samples = [](const std::string& path) {
            return commandOutput(std::string(kFfmpeg) + "-i " + shellQuote(path) + " -map 0:a:2 -f hash -hash md5 -");
        };
        EXPECT_EQ(samples(out), samples(in));
        EXPECT_NE(samples(in).find("MD5="), std::string::npos);
        std::string errors;
        EXPECT_EQ(decodedFrames(out, errors).size(), 75u);
        EXPECT_EQ(errors, "");
    }
}

// Through pipes the container is probed, and --format names the output's.
TEST(Container, PipesWithTheOutputFormatNamed) {
    const Case ts = cases()[1];
    const std::string in = make(ts);
    const std::string viaFiles = scratchPath("container_files.ts");
    const std::string viaPipes = scratchPath("container_pipes.ts");
    ASSERT_TRUE(ranSilently(runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(viaFiles))));
    ASSERT_TRUE(ranSilently(runTool("-q -r 2 --format mpegts - - <" + shellQuote(in) + " >" + shellQuote(viaPipes))));
    EXPECT_GT(fileSize(viaFiles), 100000);
    EXPECT_TRUE(readFile(viaFiles) == readFile(viaPipes));
    // A name the muxers do not know is a usage error.
    const ToolRun t = runTool("-q --format no-such-muxer " + shellQuote(in) + " " + shellQuote(scratchPath("container_bad.ts")));
    EXPECT_EQ(t.exitCode, 2);
    EXPECT_NE(t.stderrText.find("no-such-muxer"), std::string::npos) << t.stderrText;
}

TEST(Container, RefusesFilesWithoutMpeg2VideoAndLeavesNothing) {
    struct Refused {
        const char* file;
        std::string make;
    };
    const Refused refused[] = {
        {"mpeg4.mkv", "-map 0 -map 1 -c:v mpeg4 -c:a mp2 -f matroska"},
        {"audio.mka", "-map 1 -c:a mp2 -f matroska"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.file);
        const std::string in = scratchPath(std::string("container_in_") + r.file);
        ASSERT_EQ(std::system((kFfmpeg + kSources + r.make + " " + shellQuote(in)).c_str()), 0);
        expectRefused(in, scratchPath(std::string("container_refused_") + r.file), "no MPEG-2 video", "");
    }
}

// A program stream whose video is MPEG-1 video alone has nothing to
// requantize: it is refused, with the reason, and leaves no file.
TEST(Container, MpegOneVideoOnlyProgramStreamIsRefused) {
    const std::string in = scratchPath("container_in_mpeg1.mpg");
    ASSERT_EQ(std::system((kFfmpeg + kSources + "-map 0 -map 1 -c:v mpeg1video -b:v 2M -c:a mp2 -f mpeg " + shellQuote(in)).c_str()), 0);
    expectRefused(in, scratchPath("container_out_mpeg1.mpg"),
                  "no MPEG-2 video stream in '" + in + "' (its video is MPEG-1 video");
}

// Stretches of zeros in a transport stream, and its end cut off: the tool goes
// to the end, passes the bytes that form no packet as they are and names the
// PIDs that lost packets.
TEST(Container, DamagedTransportStreamAsFarAsTheDemuxerGets) {
    std::string bytes = readFile(make(cases()[1]));
    for (size_t k = 300000; k + 400 < bytes.size(); k += 50000) bytes.replace(k, 400, 400, '\0');
    bytes.resize(bytes.size() * 2 / 3);
    const std::string in = scratchPath("container_damaged.ts");
    writeFile(in, bytes);
    const std::string out = scratchPath("container_damaged_out.ts");
    const ToolRun t = runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(out));
    EXPECT_EQ(t.exitCode, 0) << t.stderrText;
    EXPECT_NE(t.stderrText.find("warning: PID 0x300 (MPEG-2 video): "), std::string::npos) << t.stderrText;
    EXPECT_NE(t.stderrText.find(" continuity breaks"), std::string::npos) << t.stderrText;
    const auto before = packets(in);
    const auto after = packets(out);
    ASSERT_EQ(after.count("video0"), 1u);
    EXPECT_GT(after.at("video0").size(), 30u);
    EXPECT_EQ(after.at("video0").size(), before.at("video0").size());
}

// The size mode's target is the whole file. On these 3-second files the
// container's own bytes are a larger share than on a film, and the muxer
// spends them by rules of its own (a transport stream's tables and padding
// do not shrink with the video): the output lands within 1% all the same.
// A target out of reach gives the smallest file, with a warning.
TEST(Container, SizeModeAimsAtTheWholeFile) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string in = make(c);
        const std::string out = scratchPath(std::string("container_size_") + c.file);
        for (const int percent : {70, 40, 25}) {
            ASSERT_TRUE(ranSilently(runTool("-q --size " + std::to_string(percent) + "% " + shellQuote(in) + " " +
                                            shellQuote(out))));
            const double target = double(fileSize(in)) * percent / 100.0;
            EXPECT_NEAR(double(fileSize(out)), target, 0.01 * target) << percent << "%";
        }
        // Below what the coarsest video and the other streams come to: the
        // smallest file, and a warning that names its size.
        const ToolRun t = runTool("-q --size 1% " + shellQuote(in) + " " + shellQuote(out));
        EXPECT_EQ(t.exitCode, 0);
        EXPECT_NE(t.stderrText.find("out of reach; the smallest output reached is " + std::to_string(fileSize(out)) +
                                    " bytes"),
                  std::string::npos)
            << t.stderrText;
    }
}
