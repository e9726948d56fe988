// The libavformat container path where it stays faithful on its own:
// Matroska's title, tags, chapters and attachments, packets the demuxer
// gives out of order, video that starts late, several video streams sharing
// a target, bare video into a container, and what it refuses. Judged by
// ffprobe and ffmpeg, and by mkvtoolnix where libavformat cannot see
// (chapter languages, a segment's title beside a TITLE tag).
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "oracle.h"

namespace {

const std::string kFfmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
const std::string kVideo = "-c:v mpeg2video -threads 1 -b:v 2M -bf 2 -g 12 ";
const std::string kPicture = "testsrc2=size=352x288:rate=25";

// A file made once under the build tree: made under a name of its own and
// renamed into place whole, since tests running side by side make the same.
std::string fixture(const std::string& name, const std::function<bool(const std::string&)>& make) {
    const std::string path = scratchPath("matroska_" + name);
    if (fileSize(path) > 0) return path;
    const std::string temp = scratchPath("matroska_part" + std::to_string(getpid()) + "_" + name);
    EXPECT_TRUE(make(temp)) << name;
    EXPECT_EQ(std::rename(temp.c_str(), path.c_str()), 0) << name;
    return path;
}

std::string ffmpegFixture(const std::string& name, const std::string& args) {
    return fixture(name, [&](const std::string& temp) {
        return std::system((kFfmpeg + args + " " + shellQuote(temp)).c_str()) == 0;
    });
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) result.push_back(line);
    return result;
}

std::string probe(const std::string& args, const std::string& path) {
    return commandOutput("ffprobe -v error " + args + " " + shellQuote(path));
}

// Every packet of every stream, "pts=…|dts=…|flags=…|data_hash=…", by
// stream index. A packet's side data breaks its line, which goes on behind.
std::map<int, std::vector<std::string>> packets(const std::string& path) {
    std::map<int, std::vector<std::string>> result;
    const std::string prefix = "stream_index=";
    std::string* last = nullptr;
    for (const std::string& line : lines(probe("-show_data_hash MD5 -show_entries packet=stream_index,pts,dts,flags,data_hash "
                                               "-of compact=p=0",
                                               path))) {
        if (line.rfind(prefix, 0) != 0) {
            if (last != nullptr && !line.empty()) *last += line.substr(last->back() == '|' && line[0] == '|' ? 1 : 0);
            continue;
        }
        const size_t bar = line.find('|');
        auto& stream = result[std::stoi(line.substr(prefix.size(), bar - prefix.size()))];
        stream.push_back(line.substr(bar + 1));
        last = &stream.back();
    }
    return result;
}

std::string withoutHash(const std::string& packet) {
    return packet.substr(0, packet.find("|data_hash="));
}

// The pictures ffmpeg decodes from the first video stream, stopping at any error.
size_t pictures(const std::string& path, std::string& errors) {
    const std::string hashes = path + ".framemd5";
    errors = commandOutput(kFfmpeg + "-xerror -i " + shellQuote(path) + " -map 0:v:0 -f framemd5 " + shellQuote(hashes) +
                           " 2>&1");
    size_t n = 0;
    for (const std::string& line : lines(readFile(hashes))) n += !line.empty() && line[0] != '#';
    return n;
}

// Every match of the pattern's groups, joined by '|'.
std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> result;
    const std::regex re(pattern);
    for (auto m = std::sregex_iterator(text.begin(), text.end(), re); m != std::sregex_iterator(); ++m) {
        std::string joined;
        for (size_t g = 1; g < m->size(); ++g) joined += (g > 1 ? "|" : "") + (*m)[g].str();
        result.push_back(joined);
    }
    return result;
}

// The global tags as mkvextract shows them, "NAME=value (language)",
// without ENCODER, which every muxer writes of itself.
std::multiset<std::string> globalTags(const std::string& path) {
    std::multiset<std::string> result;
    const std::string xml = commandOutput("mkvextract " + shellQuote(path) + " tags - 2>/dev/null");
    for (const std::string& tag : matches(xml, R"(<Tag>([^]*?)</Tag>)")) {
        if (tag.find("UID>") != std::string::npos) continue;  // a track's, a chapter's or an attachment's
        for (const std::string& simple : matches(tag, R"(<Simple>([^]*?)</Simple>)")) {
            const auto field = [&](const char* name) {
                const auto m = matches(simple, std::string("<") + name + ">([^<]*)</" + name + ">");
                return m.empty() ? std::string("und") : m[0];
            };
            if (field("Name") != "ENCODER") result.insert(field("Name") + "=" + field("String") + " (" + field("TagLanguage") + ")");
        }
    }
    return result;
}

// A stream's tags, "TAG:NAME=value" a line, without DURATION, which the
// Matroska muxer writes of itself.
std::vector<std::string> streamTags(const std::string& path, const std::string& stream) {
    std::vector<std::string> result;
    for (const std::string& line : lines(probe("-select_streams " + stream + " -show_entries stream_tags -of default=nw=1", path)))
        if (line.rfind("TAG:DURATION=", 0) != 0) result.push_back(line);
    return result;
}

// Three seconds of video and MPEG audio.
std::string smallMatroska() {
    return ffmpegFixture("small.mkv", "-f lavfi -t 3 -i " + kPicture + " -f lavfi -t 3 -i sine=sample_rate=48000 " + kVideo +
                                          "-c:a mp2 -f matroska");
}

// One field of each stream, a line each, as ffprobe finds them with the
// options given: once each, not again under its program.
std::string streamField(const std::string& path, const std::string& field, const std::string& options = "") {
    std::string result;
    std::set<std::string> seen;
    for (const std::string& line : lines(probe(options + " -show_entries stream=index," + field + " -of csv=p=0", path)))
        if (!line.empty() && seen.insert(line).second) {
            const std::string value = line.substr(line.find(',') + 1);
            result += value.substr(0, value.find(',')) + "\n";
        }
    return result;
}

int streamIndex(const std::string& path, const std::string& stream) {
    return std::stoi(probe("-select_streams " + stream + " -show_entries stream=index -of csv=p=0", path));
}

bool haveMkvtoolnix() {
    return std::system("mkvmerge --version >/dev/null 2>&1") == 0;
}

// What a film's Matroska file may hold besides its video: two audio tracks
// and subtitles with their languages, a segment title and five global tags
// (a TITLE tag and a comment in German among them), chapters in English and
// German, a cover image and a text file attached, and mkvmerge's statistics
// tags on every track.
std::string richMatroska() {
    const std::string subtitles = fixture("subs.srt", [](const std::string& temp) {
        writeFile(temp, "1\n00:00:00,500 --> 00:00:01,500\nHello\n\n2\n00:00:02,000 --> 00:00:02,800\nWorld\n");
        return true;
    });
    const std::string tracks = ffmpegFixture(
        "tracks.mkv", "-f lavfi -t 3 -i " + kPicture + " -f lavfi -t 3 -i sine=frequency=440:sample_rate=48000 " +
                          "-f lavfi -t 3 -i sine=frequency=660:sample_rate=48000 -i " + shellQuote(subtitles) +
                          " -map 0 -map 1 -map 2 -map 3 " + kVideo +
                          "-c:a:0 mp2 -c:a:1 ac3 -c:s srt -metadata:s:a:0 language=ger -metadata:s:a:1 language=eng "
                          "-metadata:s:s:0 language=fre -f matroska");
    const std::string cover = ffmpegFixture("cover.jpg", "-f lavfi -i " + kPicture + " -frames:v 1 -f image2");
    const std::string notes = fixture("notes.txt", [](const std::string& temp) {
        writeFile(temp, "Notes on the film.\n");
        return true;
    });
    const std::string chapters = fixture("chapters.xml", [](const std::string& temp) {
        std::string xml = "<?xml version=\"1.0\"?>\n<Chapters><EditionEntry>\n";
        for (const char* atom : {"11|00:00:00.000|00:00:01.500|Opening|eng", "12|00:00:01.500|00:00:03.000|Ende|ger"}) {
            std::vector<std::string> f;
            std::istringstream s(atom);
            for (std::string part; std::getline(s, part, '|');) f.push_back(part);
            xml += "<ChapterAtom><ChapterUID>" + f[0] + "</ChapterUID><ChapterTimeStart>" + f[1] +
                   "</ChapterTimeStart><ChapterTimeEnd>" + f[2] + "</ChapterTimeEnd><ChapterDisplay><ChapterString>" +
                   f[3] + "</ChapterString><ChapterLanguage>" + f[4] + "</ChapterLanguage></ChapterDisplay></ChapterAtom>\n";
        }
        writeFile(temp, xml + "</EditionEntry></Chapters>\n");
        return true;
    });
    const std::string tags = fixture("tags.xml", [](const std::string& temp) {
        std::string xml = "<?xml version=\"1.0\"?>\n<Tags><Tag><Targets><TargetTypeValue>50</TargetTypeValue></Targets>\n";
        for (const char* simple : {"TITLE|The Tagged Title|", "ARTIST|Someone|", "GENRE|Test|", "DATE_RELEASED|2020|",
                                   "COMMENT|ein Kommentar|ger"}) {
            std::vector<std::string> f;
            std::istringstream s(simple);
            for (std::string part; std::getline(s, part, '|');) f.push_back(part);
            xml += "<Simple><Name>" + f[0] + "</Name><String>" + f[1] + "</String>" +
                   (f.size() > 2 ? "<TagLanguage>" + f[2] + "</TagLanguage>" : "") + "</Simple>\n";
        }
        writeFile(temp, xml + "</Tag></Tags>\n");
        return true;
    });
    return fixture("rich.mkv", [&](const std::string& temp) {
        return std::system(("mkvmerge -q -o " + shellQuote(temp) + " --title 'The Segment Title' --chapters " +
                            shellQuote(chapters) + " --global-tags " + shellQuote(tags) +
                            " --attachment-mime-type image/jpeg --attach-file " + shellQuote(cover) +
                            " --attachment-mime-type text/plain --attach-file " + shellQuote(notes) + " " +
                            shellQuote(tracks))
                               .c_str()) == 0;
    });
}

}  // namespace

TEST(Matroska, KeepsTitleTagsChaptersAndAttachments) {
    ASSERT_TRUE(haveMkvtoolnix()) << "mkvtoolnix (mkvmerge, mkvextract) is not installed";
    const std::string in = richMatroska();
    const std::string out = scratchPath("matroska_rich_out.mkv");
    ASSERT_TRUE(ranSilently(runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(out))));

    // The segment's title stays the segment's, beside the TITLE tag.
    const auto title = [](const std::string& path) {
        return matches(commandOutput("mkvmerge -J " + shellQuote(path)), R"re("title": "([^"]*)")re");
    };
    EXPECT_EQ(title(in), std::vector<std::string>{"The Segment Title"});
    EXPECT_EQ(title(out), title(in));
    const std::multiset<std::string> tagsIn = globalTags(in);
    EXPECT_EQ(tagsIn.size(), 5u);
    EXPECT_EQ(tagsIn.count("TITLE=The Tagged Title (und)"), 1u);
    EXPECT_EQ(globalTags(out), tagsIn);

    // Chapters with their languages.
    const auto chapters = [](const std::string& path) {
        return matches(commandOutput("mkvextract " + shellQuote(path) + " chapters - 2>/dev/null"),
                       "<ChapterString>([^<]*)</ChapterString>\\s*<ChapterLanguage>([^<]*)</ChapterLanguage>");
    };
    EXPECT_EQ(chapters(in), (std::vector<std::string>{"Opening|eng", "Ende|ger"}));
    EXPECT_EQ(chapters(out), chapters(in));
    EXPECT_EQ(probe("-show_entries chapter=start,end:chapter_tags -of compact=p=0", out),
              probe("-show_entries chapter=start,end:chapter_tags -of compact=p=0", in));

    // Attachments stay attachments, byte for byte: no picture becomes a video track.
    const auto attachments = [](const std::string& path) {
        return matches(commandOutput("mkvmerge -J " + shellQuote(path)),
                       R"re("content_type": "([^"]*)",\s*"description": "[^"]*",\s*"file_name": "([^"]*)",\s*"id": (\d+),\s*[^]*?"size": (\d+))re");
    };
    EXPECT_EQ(attachments(in).size(), 2u);
    EXPECT_EQ(attachments(out), attachments(in));
    const std::string tracksSeen = "-show_entries stream=index,codec_type,codec_name:stream_disposition=attached_pic:"
                                   "stream_tags=language,filename,mimetype -of compact=p=0";
    EXPECT_EQ(probe(tracksSeen, out), probe(tracksSeen, in));
    const std::string extracted = scratchPath("matroska_rich_out_cover.jpg");
    ASSERT_EQ(std::system(("mkvextract " + shellQuote(out) + " attachments 1:" + shellQuote(extracted) + " >/dev/null").c_str()), 0);
    EXPECT_TRUE(readFile(extracted) == readFile(scratchPath("matroska_cover.jpg")));

    // The requantized video's statistics of its bytes go; its frame count stays, as do every other track's tags.
    std::vector<std::string> videoTags;
    for (const std::string& t : streamTags(in, "v:0"))
        if (t.rfind("TAG:BPS=", 0) != 0 && t.rfind("TAG:NUMBER_OF_BYTES=", 0) != 0 && t.rfind("TAG:_STATISTICS_", 0) != 0)
            videoTags.push_back(t);
    EXPECT_EQ(streamTags(in, "v:0").size(), videoTags.size() + 5);  // BPS, NUMBER_OF_BYTES, three _STATISTICS_ tags
    EXPECT_EQ(streamTags(out, "v:0"), videoTags);
    EXPECT_NE(std::find(videoTags.begin(), videoTags.end(), "TAG:NUMBER_OF_FRAMES=75"), videoTags.end());
    for (const char* stream : {"a:0", "a:1", "s:0"}) {
        SCOPED_TRACE(stream);
        EXPECT_EQ(streamTags(out, stream), streamTags(in, stream));
        EXPECT_GE(streamTags(in, stream).size(), 6u);
    }

    // Every other stream packet for packet; the video's times and flags.
    const auto before = packets(in);
    const auto after = packets(out);
    ASSERT_EQ(before.size(), 5u);  // four tracks and the cover, which ffprobe shows as a picture
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [stream, packetsIn] : before) {
        SCOPED_TRACE(stream);
        ASSERT_EQ(after.count(stream), 1u);
        const auto& packetsOut = after.at(stream);
        ASSERT_EQ(packetsOut.size(), packetsIn.size());
        for (size_t i = 0; i < packetsIn.size(); ++i) {
            if (stream == 0)
                EXPECT_EQ(withoutHash(packetsOut[i]), withoutHash(packetsIn[i])) << i;
            else
                EXPECT_EQ(packetsOut[i], packetsIn[i]) << i;
        }
    }
    std::string errors;
    EXPECT_EQ(pictures(out, errors), 75u);
    EXPECT_EQ(errors, "");
}

// Packets whose decoding times do not rise: an audio frame sharing its time
// with the one before. Matroska takes equal times and gets them as they are;
// a transport stream needs rising ones and gets the next tick, with a
// warning that names the stream. No packet is lost.
TEST(Matroska, PacketsOutOfOrderAreKept) {
    const std::string in = ffmpegFixture("order.mkv", "-i " + shellQuote(smallMatroska()) +
                                                          " -map 0 -c copy -bsf:a " + shellQuote("setts=ts=if(eq(N\\,5)\\,PREV_INPTS\\,PTS)") + " -f matroska");
    const auto before = packets(in);
    ASSERT_EQ(before.at(1).size(), 125u);
    ASSERT_EQ(withoutHash(before.at(1)[5]), withoutHash(before.at(1)[4]));
    const std::string intoMatroska = scratchPath("matroska_order_out.mkv");
    ASSERT_TRUE(ranSilently(runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(intoMatroska))));
    EXPECT_EQ(packets(intoMatroska).at(1), before.at(1));

    const std::string intoTransport = scratchPath("matroska_order_out.ts");
    const ToolRun t = runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(intoTransport));
    EXPECT_EQ(t.exitCode, 0);
    EXPECT_EQ(t.stderrText,
              "mpeg2requant: warning: stream 1 (mp2 audio): time stamps of 1 packet out of order moved up to the "
              "next the muxer takes\n");
    const auto after = packets(intoTransport);
    ASSERT_EQ(after.size(), 2u);
    const auto& audio = after.at(1);
    ASSERT_EQ(audio.size(), before.at(1).size());
    for (size_t i = 0; i < audio.size(); ++i)
        EXPECT_EQ(audio[i].substr(audio[i].find("data_hash=")), before.at(1)[i].substr(before.at(1)[i].find("data_hash="))) << i;
}

// Video that starts 12 s into a program stream or a transport stream,
// behind audio, written as Matroska: the demuxer's first look finds no
// picture size, and the path looks further. A second audio track that
// starts 70 s in, after all the demuxer looks at, is not carried, and
// said so.
TEST(Matroska, LateVideoIsFoundAndLateStreamsAreNamed) {
    const std::string late = "-f lavfi -t 15 -i sine=sample_rate=48000 -f lavfi -t 2 -i " + kPicture +
                             " -map 0 -map 1 -filter:v setpts=PTS+12/TB " + kVideo + "-c:a mp2 ";
    for (const char* muxer : {"mpeg", "mpegts"}) {
        SCOPED_TRACE(muxer);
        const std::string in = ffmpegFixture(std::string("late_video.") + muxer, late + "-f " + muxer);
        const std::string out = scratchPath(std::string("matroska_late_video_") + muxer + ".mkv");
        ASSERT_TRUE(ranSilently(runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(out))));
        std::string errors;
        EXPECT_EQ(pictures(out, errors), 50u);
        EXPECT_EQ(errors, "");
        const std::string start = "-select_streams v:0 -show_entries stream=start_time -of csv=p=0";
        EXPECT_NEAR(std::stod(probe(start, out)), std::stod(probe(start, in)), 0.001);
        const auto audio = [](const std::string& path) {
            std::vector<std::string> hashes;
            const auto all = packets(path);
            for (const std::string& p : all.at(streamIndex(path, "a:0"))) hashes.push_back(p.substr(p.find("data_hash=")));
            return hashes;
        };
        EXPECT_EQ(audio(out), audio(in));
    }

    const std::string lateAudio = ffmpegFixture(
        "late_audio.mpg", "-f lavfi -t 2 -i " + kPicture + " -f lavfi -t 72 -i sine=sample_rate=48000 -f lavfi -t 2 -i "
                          "sine=frequency=880:sample_rate=48000 -map 0 -map 1 -map 2 -filter:a:1 asetpts=PTS+70/TB " +
                              kVideo + "-c:a mp2 -b:a 64k -f mpeg");
    ASSERT_EQ(streamField(lateAudio, "codec_type", "-analyzeduration 100M"), "video\naudio\naudio\n");
    const std::string out = scratchPath("matroska_late_audio.mkv");
    const ToolRun t = runTool("-q -r 2 " + shellQuote(lateAudio) + " " + shellQuote(out));
    EXPECT_EQ(t.exitCode, 0);
    EXPECT_EQ(t.stderrText, "mpeg2requant: warning: stream 2 (mp2 audio) began after the streams were found and is not carried\n");
    EXPECT_EQ(streamField(out, "codec_type"), "video\naudio\n");
}

// Two video streams and a bit rate: the streams share it, each by its share
// of the video's bytes, and the video as a whole comes to the rate. A size
// gives every stream the same share, and the file comes to the size.
TEST(Matroska, VideoStreamsShareTheTarget) {
    const std::string in = ffmpegFixture(
        "two_video.mkv", "-f lavfi -t 4 -i testsrc2=size=720x576:rate=25 -f lavfi -t 4 -i " + kPicture +
                             " -f lavfi -t 4 -i sine=sample_rate=48000 -map 0 -map 1 -map 2 -c:v mpeg2video -threads 1 "
                             "-b:v:0 6M -b:v:1 3M -bf 2 -g 12 -c:a mp2 -f matroska");
    const auto videoBytes = [](const std::string& path) {
        long long sum = 0;
        for (const std::string& line : lines(probe("-select_streams v -show_entries packet=size -of csv=p=0", path)))
            if (!line.empty()) sum += std::stoll(line);
        return double(sum);
    };
    ASSERT_GT(videoBytes(in), 3e6);
    const std::string out = scratchPath("matroska_two_video_out.mkv");
    ASSERT_EQ(runTool("-q --bitrate 2M " + shellQuote(in) + " " + shellQuote(out)).exitCode, 0);
    EXPECT_NEAR(videoBytes(out), 2e6 * 4 / 8, 0.02 * 2e6 * 4 / 8);
    ASSERT_EQ(runTool("-q --size 60% " + shellQuote(in) + " " + shellQuote(out)).exitCode, 0);
    EXPECT_NEAR(double(fileSize(out)), 0.6 * double(fileSize(in)), 0.01 * 0.6 * double(fileSize(in)));
}

// A bare video stream into the container its output's name or --format
// asks for: every picture decodes, and the muxer got rising decoding times
// and a presentation time at or after each.
TEST(Matroska, BareVideoIntoAContainer) {
    const std::string in = ffmpegFixture("bare.m2v", "-f lavfi -t 2 -i " + kPicture + " " + kVideo + "-f mpeg2video");
    struct Case {
        const char* options;
        const char* output;
        const char* streams;  // ffprobe's codec names
        bool everyPts;        // a program stream's demuxer reads a picture's time only from the packet it starts in
    };
    const Case cases[] = {
        {"", "bare_out.ts", "mpeg2video\n", true},
        {"", "bare_out.mkv", "mpeg2video\n", true},
        {"", "BARE_OUT.VOB", "dvd_nav_packet\nmpeg2video\n", false},
        {"--format mpegts", "-", "mpeg2video\n", true},
    };
    std::string errors;
    const size_t picturesIn = pictures(in, errors);
    ASSERT_EQ(picturesIn, 50u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const std::string out = scratchPath(std::string("matroska_") + (c.output[0] == '-' ? "bare_pipe.ts" : c.output));
        const std::string args = std::string(c.output[0] == '-' ? " - - <" : " ") + shellQuote(in) +
                                 (c.output[0] == '-' ? " >" : " ") + shellQuote(out);
        ASSERT_TRUE(ranSilently(runTool(std::string("-q -r 2 ") + c.options + args)));
        EXPECT_EQ(streamField(out, "codec_name"), c.streams);
        EXPECT_EQ(pictures(out, errors), picturesIn);
        EXPECT_EQ(errors, "");
        const std::vector<std::string> times = lines(probe("-select_streams v:0 -show_entries packet=dts,pts -of csv=p=0", out));
        size_t timed = 0;
        long long lastDts = -1;
        for (const std::string& line : times) {
            if (line.empty()) continue;
            const long long dts = std::stoll(line.substr(line.find(',') + 1));
            EXPECT_GT(dts, lastDts) << timed;
            if (c.everyPts || line.rfind("N/A", 0) != 0) {
                EXPECT_GE(std::stoll(line), dts) << timed;
            }
            lastDts = dts;
            ++timed;
        }
        EXPECT_EQ(timed, picturesIn);
    }
}

// MPEG-1 video is not requantized: beside MPEG-2 video its packets leave as
// they came; alone it is refused, and no file is left.
TEST(Matroska, MpegOneVideo) {
    const std::string sources = "-f lavfi -t 2 -i " + kPicture + " -f lavfi -t 2 -i " + kPicture + " ";
    const std::string both = ffmpegFixture("mpeg1_beside.mkv", sources + "-map 0 -map 1 -c:v:0 mpeg2video -c:v:1 mpeg1video "
                                                               "-threads 1 -b:v 2M -f matroska");
    const std::string out = scratchPath("matroska_mpeg1_beside_out.mkv");
    ASSERT_TRUE(ranSilently(runTool("-q -r 2 " + shellQuote(both) + " " + shellQuote(out))));
    const auto before = packets(both);
    const auto after = packets(out);
    ASSERT_EQ(before.at(1).size(), 50u);
    EXPECT_EQ(after.at(1), before.at(1));
    EXPECT_NE(after.at(0), before.at(0));

    const std::string alone = ffmpegFixture("mpeg1_alone.mkv", sources + "-map 0 -c:v mpeg1video -b:v 2M -f matroska");
    const std::string refused = scratchPath("matroska_mpeg1_refused.mkv");
    std::remove(refused.c_str());
    const ToolRun t = runTool("-q -r 2 " + shellQuote(alone) + " " + shellQuote(refused));
    EXPECT_EQ(t.exitCode, 1);
    EXPECT_EQ(t.stderrText, "mpeg2requant: no MPEG-2 video stream in '" + alone +
                                "' (its video is MPEG-1 video, which is not requantized)\n");
    EXPECT_EQ(fileSize(refused), -1);
    EXPECT_NE(std::system(("ls -a " + shellQuote(scratchPath("")) + " | grep -q 'matroska_mpeg1_refused.*part'").c_str()), 0);
}

// An output format libavformat does not know is a usage error.
TEST(Matroska, UnknownFormatIsAUsageError) {
    const std::string in = smallMatroska();
    const ToolRun t = runTool("-q --format bogus " + shellQuote(in) + " " + shellQuote(scratchPath("matroska_bogus.mkv")));
    EXPECT_EQ(t.exitCode, 2);
    EXPECT_EQ(t.stderrText,
              "mpeg2requant: unknown output format 'bogus' (libavformat's names: mpegts, dvd, matroska)\n"
              "Try 'mpeg2requant --help'.\n");
}
