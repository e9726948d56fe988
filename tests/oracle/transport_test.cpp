// Transport streams rewritten packet for packet, judged against their input
// by ffprobe and ffmpeg: every packet of every PID but the MPEG-2 video PIDs'
// leaves byte for byte and in the same order, every other stream keeps each
// packet's times, flags and data, and the video keeps its packets' times and
// flags and decodes without an error into as many pictures. The inputs are
// the awkward ones of broadcast recordings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "made_files.h"
#include "oracle.h"

namespace {

const std::string kPicture = "-f lavfi -t 3 -i testsrc2=size=352x288:rate=25 ";
const std::string kOtherPicture = "-f lavfi -t 3 -i mandelbrot=size=352x288:rate=25 ";
const std::string kTone = "-f lavfi -t 3 -i sine=frequency=440:sample_rate=48000 ";
const std::string kMpeg2 = "-c:v mpeg2video -threads 1 -b:v 3M -bf 2 -g 12 ";
// Where ffmpeg puts a transport stream's first stream and its PMT.
constexpr int kFirstPid = 0x100;
constexpr int kPmtPid = 0x1000;
// The PIDs broadcastLayout() adds.
constexpr int kPcrPid = 0x1F0;
constexpr int kTeletextPid = 0x120;
constexpr int kPrivatePid = 0x130;

// Made once in the build tree.
std::string made(const std::string& name, const std::function<bool(const std::string&)>& write) {
    return madeOnce(scratchPath("transport_" + name), write);
}

// ffmpeg's output for these arguments, named after them so that a file made otherwise is not taken for it.
std::string byFfmpeg(const std::string& name, const std::string& args) {
    const std::string key = std::to_string(std::hash<std::string>()(args) % 100000) + "_" + name;
    return madeByFfmpeg(scratchPath("transport_" + key), args);
}

uint8_t byte(const std::string& s, size_t at) {
    return uint8_t(s[at]);
}

size_t strideOf(const std::string& bytes) {
    return bytes.size() > 196 && bytes[4] == 0x47 && bytes[196] == 0x47 ? 192 : 188;
}

// Every packet in order, time code and all, but those of the PIDs skipped,
// and where each lies among the others: behind how many PES packet starts of
// the PIDs skipped. Bytes that form no packet (a sync byte with none a packet
// on) are left out.
struct Kept {
    std::vector<std::string> packets;
    std::vector<size_t> startsBefore;
};

Kept packetsBesides(const std::string& path, const std::set<int>& skipped) {
    const std::string bytes = readFile(path);
    const size_t stride = strideOf(bytes);
    const size_t prefix = stride - 188;
    Kept kept;
    size_t starts = 0;
    for (size_t at = 0; at + stride <= bytes.size();) {
        const bool packet =
            bytes[at + prefix] == 0x47 && (at + stride + prefix >= bytes.size() || bytes[at + stride + prefix] == 0x47);
        if (!packet) {
            ++at;
            continue;
        }
        const int pid = (byte(bytes, at + prefix + 1) & 0x1F) << 8 | byte(bytes, at + prefix + 2);
        if (skipped.count(pid) == 0) {
            kept.packets.push_back(bytes.substr(at, stride));
            kept.startsBefore.push_back(starts);
        } else {
            starts += (byte(bytes, at + prefix + 1) & 0x40) != 0;
        }
        at += stride;
    }
    return kept;
}

// Each packet's fields that the video's rewrite must keep or renumber: every
// PCR in order (the PID and the 6 bytes), and per PID the continuity breaks,
// counted as a demuxer counts them.
struct Timing {
    std::vector<std::string> pcrs;
    std::map<int, int> breaks;
};

Timing timingOf(const std::string& path) {
    const std::string bytes = readFile(path);
    const size_t stride = strideOf(bytes);
    Timing t;
    std::map<int, int> last;
    for (size_t at = stride - 188; at + 188 <= bytes.size(); at += stride) {
        const std::string p = bytes.substr(at, 188);
        const int pid = (byte(p, 1) & 0x1F) << 8 | byte(p, 2);
        const bool adaptation = (byte(p, 3) & 0x20) != 0 && byte(p, 4) > 0;
        const uint8_t flags = adaptation ? byte(p, 5) : 0;
        if ((flags & 0x10) != 0) t.pcrs.push_back(std::to_string(pid) + ":" + p.substr(6, 6));
        if ((byte(p, 3) & 0x10) == 0 || pid == 0x1FFF) continue;
        const int counter = byte(p, 3) & 0x0F;
        if (last.count(pid) != 0 && (flags & 0x80) == 0 && counter != ((last[pid] + 1) & 0x0F)) ++t.breaks[pid];
        last[pid] = counter;
    }
    return t;
}

// key=value lines, grouped into records that each begin with `first`.
std::vector<std::map<std::string, std::string>> records(const std::string& text, const std::string& first) {
    std::vector<std::map<std::string, std::string>> result;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        if (key == first || result.empty()) result.emplace_back();
        result.back()[key] = line.substr(eq + 1);
    }
    return result;
}

struct Probed {
    std::string codec;
    std::vector<std::map<std::string, std::string>> packets;
};

// ffprobe's streams by PID, with their packets in order.
std::map<int, Probed> probePackets(const std::string& path, const std::string& options = "") {
    std::map<std::string, int> pidOfIndex;
    std::map<int, Probed> streams;
    for (auto& s : records(commandOutput("ffprobe -v error -show_entries stream=index,codec_name,id -of default=nw=1 " +
                                         shellQuote(path)),
                           "index")) {
        const int pid = std::stoi(s["id"], nullptr, 16);
        pidOfIndex[s["index"]] = pid;
        streams[pid].codec = s["codec_name"];
    }
    for (auto& p :
         records(commandOutput("ffprobe -v error " + options +
                               " -show_entries packet=stream_index,pts,dts,flags,data_hash -show_data_hash MD5"
                               " -of default=nw=1 " +
                               shellQuote(path)),
                 "stream_index"))
        streams[pidOfIndex.at(p["stream_index"])].packets.push_back(p);
    return streams;
}

// The PIDs ffprobe takes for MPEG-2 video.
std::set<int> mpeg2VideoPids(const std::map<int, Probed>& streams) {
    std::set<int> pids;
    for (const auto& [pid, s] : streams)
        if (s.codec == "mpeg2video") pids.insert(pid);
    return pids;
}

// The pictures ffmpeg decodes from every video stream, unless told to go on
// through errors stopping at the first.
size_t decodedPictures(const std::string& path, std::string& errors, bool stopAtError = true) {
    return decodedFrames(path, errors, stopAtError ? "-threads 1 -xerror" : "-threads 1", "0:v").size();
}

// The whole judgement of an output against its input.
void expectFaithful(const std::string& in, const std::string& out) {
    const auto before = probePackets(in);
    const auto after = probePackets(out);
    const std::set<int> video = mpeg2VideoPids(before);
    ASSERT_FALSE(video.empty());
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [pid, s] : before) {
        SCOPED_TRACE("PID " + std::to_string(pid) + " " + s.codec);
        ASSERT_EQ(after.count(pid), 1u);
        const auto& packetsIn = s.packets;
        const auto& packetsOut = after.at(pid).packets;
        EXPECT_EQ(after.at(pid).codec, s.codec);
        ASSERT_EQ(packetsOut.size(), packetsIn.size());
        ASSERT_FALSE(packetsIn.empty());
        const bool requantized = video.count(pid) != 0;
        size_t changed = 0;
        for (size_t i = 0; i < packetsIn.size(); ++i) {
            for (const char* field : {"pts", "dts", "flags"})
                EXPECT_EQ(packetsOut[i].at(field), packetsIn[i].at(field)) << field << " of packet " << i;
            changed += packetsOut[i].at("data_hash") != packetsIn[i].at("data_hash");
        }
        if (requantized)
            EXPECT_GT(changed, packetsIn.size() / 2);
        else
            EXPECT_EQ(changed, 0u);
    }
    const Kept kept = packetsBesides(in, video);
    const Kept left = packetsBesides(out, video);
    EXPECT_GT(kept.packets.size(), 100u);
    EXPECT_TRUE(left.packets == kept.packets) << "the packets of the PIDs besides the MPEG-2 video differ";
    EXPECT_TRUE(left.startsBefore == kept.startsBefore)
        << "a packet besides the video moved among the video's PES packets";
    Timing timingIn = timingOf(in);
    Timing timingOut = timingOf(out);
    EXPECT_GT(timingIn.pcrs.size(), 20u);
    EXPECT_TRUE(timingOut.pcrs == timingIn.pcrs) << "the PCRs differ";
    for (const int pid : video) EXPECT_EQ(timingOut.breaks[pid], timingIn.breaks[pid]) << "PID " << pid;
    std::string errors;
    const size_t pictures = decodedPictures(in, errors);
    EXPECT_GT(pictures, 0u);
    EXPECT_EQ(decodedPictures(out, errors), pictures);
    EXPECT_EQ(errors, "");
    EXPECT_LT(fileSize(out), fileSize(in));
}

// The CRC-32 of PSI sections.
uint32_t sectionCrc(const std::string& s) {
    uint32_t c = 0xFFFFFFFFu;
    for (const char ch : s) {
        c ^= uint32_t(uint8_t(ch)) << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
    }
    return c;
}

std::string bigEndian(uint64_t value, int bytes) {
    std::string s;
    for (int k = bytes - 1; k >= 0; --k) s += char(value >> (8 * k));
    return s;
}

// A PES packet's 5 PTS bytes, with '0010' in front.
std::string ptsBytes(uint64_t pts) {
    std::string s(5, '\0');
    s[0] = char(0x21 | ((pts >> 29) & 0x0E));
    s[1] = char(pts >> 22);
    s[2] = char(0x01 | ((pts >> 14) & 0xFE));
    s[3] = char(pts >> 7);
    s[4] = char(0x01 | ((pts << 1) & 0xFE));
    return s;
}

// A PMT's entry for an elementary stream.
std::string esEntry(int streamType, int pid, const std::string& descriptors) {
    return std::string(1, char(streamType)) + char(0xE0 | pid >> 8) + char(pid) + char(0xF0 | descriptors.size() >> 8) +
           char(descriptors.size()) + descriptors;
}

// A packet of one PES packet of private_stream_1 with a PTS; the adaptation
// field stuffs what the PES packet leaves.
std::string privatePes(int pid, int& counter, uint64_t pts, size_t headerStuffing, const std::string& data) {
    const size_t headerLength = 5 + headerStuffing;
    const std::string pes = std::string("\0\0\1\xBD", 4) + bigEndian(3 + headerLength + data.size(), 2) + "\x84\x80" +
                            char(headerLength) + ptsBytes(pts) + std::string(headerStuffing, '\xFF') + data;
    const size_t stuffing = 184 - pes.size();
    std::string p =
        std::string("\x47", 1) + char(0x40 | pid >> 8) + char(pid) + char((stuffing > 0 ? 0x30 : 0x10) | counter);
    counter = (counter + 1) & 0x0F;
    if (stuffing > 0)
        p += char(stuffing - 1) + (stuffing > 1 ? std::string(1, '\0') + std::string(stuffing - 2, '\xFF') : "");
    return p + pes;
}

// Turns ffmpeg's transport stream (video at 0x100 with the PCR every 40 ms,
// audio at 0x101, the PMT at 0x1000) into a broadcaster's: the PCR in
// adaptation-field-only packets of a PID of its own, and beside the audio a
// teletext PID and a private data PID (stream_type 0x06 with a
// teletext_descriptor, with a registration_descriptor "KLVA"), each with a
// PES packet with a PTS every 200 ms.
std::string broadcastLayout(const std::string& ts) {
    std::string out;
    int teletextCounter = 0, privateCounter = 0;
    int64_t lastPcr = -1;
    int pcrPackets = 0;
    for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
        std::string p = ts.substr(at, 188);
        const int pid = (byte(p, 1) & 0x1F) << 8 | byte(p, 2);
        if (pid == kPmtPid && (byte(p, 1) & 0x40) != 0) {
            const size_t k = 5 + byte(p, 4);  // no adaptation field: the pointer field, then the section
            const size_t length = 3 + ((byte(p, k + 1) & 0x0F) << 8 | byte(p, k + 2));
            std::string section = p.substr(k, length - 4);
            section[8] = char(0xE0 | kPcrPid >> 8);
            section[9] = char(kPcrPid);
            section += esEntry(0x06, kTeletextPid, std::string("\x56\x05", 2) + "eng" + std::string("\x09\x00", 2));
            section += esEntry(0x06, kPrivatePid, std::string("\x05\x04", 2) + "KLVA");
            const size_t sectionLength = section.size() + 4 - 3;
            section[1] = char((byte(section, 1) & 0xF0) | sectionLength >> 8);
            section[2] = char(sectionLength);
            section += bigEndian(sectionCrc(section), 4);
            p = p.substr(0, k) + section;
            p += std::string(188 - p.size(), '\xFF');
        }
        const bool pcr = pid == kFirstPid && (byte(p, 3) & 0x20) != 0 && byte(p, 4) >= 7 && (byte(p, 5) & 0x10) != 0;
        if (pcr) {
            const std::string value = p.substr(6, 6);
            const int64_t base = int64_t(byte(value, 0)) << 25 | byte(value, 1) << 17 | byte(value, 2) << 9 |
                                 byte(value, 3) << 1 | byte(value, 4) >> 7;
            // The video's PCR goes: its flag off, its bytes stuffing.
            p[5] = char(byte(p, 5) & ~0x10);
            p.replace(6, 6, 6, '\xFF');
            if (lastPcr < 0 || base - lastPcr >= 3600) {
                lastPcr = base;
                out += std::string("\x47", 1) + char(kPcrPid >> 8) + char(kPcrPid) + "\x20" + "\xB7\x10" + value +
                       std::string(176, '\xFF');
                if (pcrPackets++ % 5 == 0) {
                    const uint64_t pts = uint64_t(base) + 9000;
                    std::string units;
                    for (int k = 0; k < 3; ++k) units += "\xFF\x2C" + std::string(44, '\xFF');
                    out += privatePes(kTeletextPid, teletextCounter, pts, 31, "\x10" + units);
                    const std::string klv =
                        std::string("\x06\x0E\x2B\x34\x02\x0B\x01\x01\x0E\x01\x03\x01\x01\0\0\0", 16) + "\x08" +
                        bigEndian(uint64_t(pcrPackets), 8);
                    out += privatePes(kPrivatePid, privateCounter, pts, 0, klv);
                }
            }
        }
        out += p;
    }
    return out;
}

// Video and a tone as ffmpeg muxes them.
std::string plainRecording() {
    return byFfmpeg("plain.ts", kPicture + kTone + "-map 0 -map 1 " + kMpeg2 + "-c:a mp2 -f mpegts");
}

std::string broadcastRecording() {
    const std::string base = byFfmpeg(
        "broadcast_base.ts", kPicture + kTone + "-map 0 -map 1 " + kMpeg2 + "-c:a mp2 -pcr_period 40 -f mpegts");
    return made("broadcast_v2_" + base.substr(base.rfind('/') + 1), [&](const std::string& temp) {
        writeFile(temp, broadcastLayout(readFile(base)));
        return fileSize(temp) > 0;
    });
}

// 2^33 ticks of 90 kHz come 95443.7 s after 0: this recording wraps after 1.7 s.
std::string wrappingRecording() {
    return byFfmpeg("wrap.ts",
                    kPicture + kTone + "-map 0 -map 1 " + kMpeg2 + "-c:a mp2 -output_ts_offset 95442 -f mpegts");
}

// Two recordings joined end to end: other PIDs, another PMT PID and service id from the join on.
std::string joinedRecording() {
    const std::string first = plainRecording();
    const std::string second =
        byFfmpeg("join_2.ts",
                 kOtherPicture + kTone + "-map 0 -map 1 " + kMpeg2 +
                     "-c:a mp2 -mpegts_start_pid 0x300 -mpegts_pmt_start_pid 0x1200 -mpegts_service_id 9 -f mpegts");
    return made("joined_" + first.substr(first.rfind('/') + 1) + "_" + second.substr(second.rfind('/') + 1),
                [&](const std::string& temp) {
                    writeFile(temp, readFile(first) + readFile(second));
                    return fileSize(temp) > 0;
                });
}

std::string twoVideoStreams() {
    return byFfmpeg("two_video.ts",
                    kPicture + kOtherPicture + kTone + "-map 0 -map 1 -map 2 " + kMpeg2 + "-c:a mp2 -f mpegts");
}

// 192-byte packets at a constant rate, as a broadcast is: null packets fill
// it, and the PCR comes every 20 ms, inside PES packets and in packets of
// its own on the video PID.
std::string m2ts() {
    return byFfmpeg("clip.m2ts", kPicture + kTone + "-map 0 -map 1 " + kMpeg2 +
                                     "-maxrate 3M -bufsize 1M -c:a ac3 -muxrate 4500k -pcr_period 20 "
                                     "-mpegts_m2ts_mode 1 -f mpegts");
}

std::string mpeg1BesideMpeg2() {
    return byFfmpeg("mpeg1_beside.ts", kPicture + kOtherPicture + kTone + "-map 0 -map 1 -map 2 " + kMpeg2 +
                                           "-c:v:1 mpeg1video -c:a mp2 -f mpegts");
}

struct Case {
    const char* name;
    std::function<std::string()> input;
};

const Case kCases[] = {
    {"pts_wrap", wrappingRecording},
    {"broadcast", broadcastRecording},
    {"joined", joinedRecording},
    {"two_video", twoVideoStreams},
    {"m2ts", m2ts},
    {"mpeg1_beside", mpeg1BesideMpeg2},
};

std::string outputOf(const Case& c, const char* how) {
    const std::string in = c.input();
    return scratchPath(std::string("transport_out_") + how + "_" + c.name + in.substr(in.rfind('.')));
}

}  // namespace

// Every case the same way; through a pipe the output is the file's.
TEST(Transport, EveryOtherPacketStaysAndTheVideoKeepsItsTimes) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string in = c.input();
        const std::string out = outputOf(c, "file");
        const ToolRun t = runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(out));
        ASSERT_EQ(t.exitCode, 0) << t.stderrText;
        expectFaithful(in, out);
        const std::string piped = outputOf(c, "pipe");
        ASSERT_EQ(runTool("-q -r 2 - - <" + shellQuote(in) + " >" + shellQuote(piped)).exitCode, 0);
        EXPECT_TRUE(readFile(piped) == readFile(out));
    }
}

// The times stay the input's: near 2^33 up to the wrap, small after it.
TEST(Transport, PtsWrapKeepsTheInputsTimes) {
    const std::string in = wrappingRecording();
    const std::string out = scratchPath("transport_wrap_out.ts");
    ASSERT_TRUE(ranSilently(runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(out))));
    const auto raw = [](const std::string& path) {
        const auto streams = probePackets(path, "-correct_ts_overflow 0");
        std::vector<int64_t> pts;
        for (const auto& p : streams.at(kFirstPid).packets) pts.push_back(std::stoll(p.at("pts")));
        return pts;
    };
    const std::vector<int64_t> before = raw(in);
    ASSERT_FALSE(before.empty());
    constexpr int64_t kWrap = int64_t(1) << 33;
    EXPECT_GT(before.front(), kWrap - 3 * 90000);
    EXPECT_LT(*std::min_element(before.begin(), before.end()), 3 * 90000);
    EXPECT_EQ(raw(out), before);
}

// The PMT's PCR_PID, the PIDs and their descriptors stay, and so does every
// packet of the PIDs the muxers would not make.
TEST(Transport, BroadcastPidsKeepTheirTablesAndPackets) {
    const std::string in = broadcastRecording();
    const std::string out = scratchPath("transport_broadcast_out.ts");
    ASSERT_TRUE(ranSilently(runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(out))));
    const std::string entries = "program=pcr_pid,pmt_pid:stream=id,codec_type,codec_name";
    const auto probe = [&](const std::string& path) {
        return commandOutput("ffprobe -v error -show_entries " + entries + " -of default=nw=1 " + shellQuote(path));
    };
    EXPECT_NE(probe(in).find("pcr_pid=" + std::to_string(kPcrPid)), std::string::npos) << probe(in);
    EXPECT_NE(probe(in).find("codec_name=dvb_teletext"), std::string::npos) << probe(in);
    EXPECT_NE(probe(in).find("id=0x130"), std::string::npos) << probe(in);
    EXPECT_EQ(probe(out), probe(in));
    for (const int pid : {kPcrPid, kTeletextPid, kPrivatePid}) {
        SCOPED_TRACE(pid);
        std::set<int> others;
        for (int k = 0; k < 8192; ++k)
            if (k != pid) others.insert(k);
        const std::vector<std::string> packets = packetsBesides(in, others).packets;
        EXPECT_GE(packets.size(), pid == kPcrPid ? 70u : 14u);
        EXPECT_TRUE(packetsBesides(out, others).packets == packets);
    }
}

// Both streams are requantized and counted, and a bit rate is shared
// between them: the video as a whole comes to it.
TEST(Transport, TwoVideoStreamsShareTheBitRate) {
    const std::string in = twoVideoStreams();
    const std::string out = scratchPath("transport_two_out.ts");
    const ToolRun t = runTool("-r 2 " + shellQuote(in) + " " + shellQuote(out));
    ASSERT_EQ(t.exitCode, 0);
    EXPECT_NE(t.stderrText.find(", 150 pictures in 2 video streams"), std::string::npos) << t.stderrText;
    const std::string stats = scratchPath("transport_two_stats.json");
    ASSERT_TRUE(ranSilently(
        runTool("-q --bitrate 1M --stats " + shellQuote(stats) + " " + shellQuote(in) + " " + shellQuote(out))));
    const std::string json = readFile(stats);
    const size_t at = json.find("\"video_bytes_out\": ");
    ASSERT_NE(at, std::string::npos) << json;
    const double videoOut = std::stod(json.substr(at + 19));
    const double wanted = 1e6 * 3.0 / 8.0;
    EXPECT_NEAR(videoOut, wanted, 0.03 * wanted);
    expectFaithful(in, out);
}

// MPEG-1 video alone is no MPEG-2 video: refused, and nothing is left.
TEST(Transport, MpegOneVideoAloneIsRefused) {
    const std::string in =
        byFfmpeg("mpeg1.ts", kPicture + kTone + "-map 0 -map 1 -c:v mpeg1video -b:v 2M -c:a mp2 -f mpegts");
    const std::string out = scratchPath("transport_refused_mpeg1.ts");
    expectRefused(in, out, "no MPEG-2 video stream in '" + in + "' (its video is MPEG-1 video, which is not requantized)");
    // Beside MPEG-2 video it passes with a word.
    const ToolRun beside = runTool("-q -r 2 " + shellQuote(mpeg1BesideMpeg2()) + " " + shellQuote(out));
    EXPECT_EQ(beside.exitCode, 0);
    EXPECT_EQ(
        beside.stderrText,
        "mpeg2requant: warning: PID 0x101 (MPEG-1 video): passed through unchanged; MPEG-1 video is not requantized\n");
}

// Lost video packets and packets marked damaged are counted by PID; bytes
// that form no packet stay where they are, and everything else as it was.
TEST(Transport, DamageIsNamedByPidAndStrayBytesStay) {
    const std::string clean = readFile(plainRecording());
    const std::string garbage(57, '\x5A');
    std::string damaged;
    int videoSeen = 0, audioSeen = 0, patSeen = 0;
    for (size_t at = 0; at + 188 <= clean.size(); at += 188) {
        std::string p = clean.substr(at, 188);
        const int pid = (byte(p, 1) & 0x1F) << 8 | byte(p, 2);
        const bool start = (byte(p, 1) & 0x40) != 0;
        if (pid == kFirstPid && !start && ++videoSeen % 400 == 0 && videoSeen <= 1200) continue;
        if (pid == kFirstPid + 1 && ++audioSeen % 40 == 0 && audioSeen <= 80) p[1] = char(byte(p, 1) | 0x80);
        if (pid == 0 && ++patSeen == 10) damaged += garbage;
        damaged += p;
    }
    const std::string in = scratchPath("transport_damaged.ts");
    writeFile(in, damaged);
    const std::string out = scratchPath("transport_damaged_out.ts");
    const ToolRun t = runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(out));
    ASSERT_EQ(t.exitCode, 0) << t.stderrText;
    EXPECT_NE(t.stderrText.find("mpeg2requant: warning: PID 0x100 (MPEG-2 video): 3 continuity breaks\n"),
              std::string::npos)
        << t.stderrText;
    EXPECT_NE(t.stderrText.find("mpeg2requant: warning: PID 0x101 (MPEG-1 audio): 2 packets marked damaged\n"),
              std::string::npos)
        << t.stderrText;
    const size_t pat = damaged.find(garbage) + garbage.size();
    EXPECT_NE(readFile(out).find(garbage + damaged.substr(pat, 188)), std::string::npos);
    const std::set<int> video = {kFirstPid};
    EXPECT_TRUE(packetsBesides(out, video).packets == packetsBesides(in, video).packets);
    std::string errors;
    EXPECT_EQ(decodedPictures(out, errors, false), decodedPictures(in, errors, false));
    EXPECT_GT(decodedPictures(out, errors, false), 60u);
}

// A recording that begins inside a packet: the cut packet's bytes come out first, as they were.
TEST(Transport, ARecordingCutInsideAPacketKeepsItsFirstBytes) {
    const std::string clean = readFile(plainRecording());
    const std::string in = scratchPath("transport_cut.ts");
    writeFile(in, clean.substr(188 * 40 + 88));
    const std::string out = scratchPath("transport_cut_out.ts");
    ASSERT_TRUE(ranSilently(runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(out))));
    EXPECT_EQ(readFile(out).substr(0, 100), clean.substr(188 * 40 + 88, 100));
    const std::set<int> video = {kFirstPid};
    EXPECT_TRUE(packetsBesides(out, video).packets == packetsBesides(in, video).packets);
    EXPECT_LT(fileSize(out), fileSize(in));
}
