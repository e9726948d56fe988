// The GStreamer element mpeg2requant, loaded from the build tree: the CLI's
// bytes for the same buffers, a transport stream through demuxer, parser and
// muxer, buffer times and flags, a ratio changed while playing, a flushing
// seek, caps it refuses and the size mode's bit rate. Judged by ffmpeg and
// libmpeg2 where the bytes cannot be compared with the CLI's.
#include <gst/app/gstappsink.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <sstream>

#include "streams.h"

namespace {

constexpr const char* kCaps = "video/mpeg,mpegversion=2,systemstream=false";
// As mpegvideoparse gives them: the output's caps must be these, every field.
constexpr const char* kParsedCaps =
    "video/mpeg, mpegversion=(int)2, systemstream=(boolean)false, parsed=(boolean)true, width=(int)352, "
    "height=(int)288, framerate=(fraction)25/1, profile=(string)main";

struct PipelineResult {
    bool ended = false;  // reached the end of stream without an error
    std::string error;   // the first error's message and debug text
};

// Runs a pipeline to its end, or to its first error; atEnd may look at the
// pipeline once it has ended.
PipelineResult runPipeline(const std::string& description, const std::function<void(GstElement*)>& atEnd = nullptr) {
    PipelineResult result;
    GError* parseError = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &parseError);
    if (!pipeline || parseError) {
        result.error = parseError ? parseError->message : "no pipeline";
        g_clear_error(&parseError);
        if (pipeline) gst_object_unref(pipeline);
        return result;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!message) {
        result.error = "timed out";
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        result.error = std::string(error->message) + " (" + (debug ? debug : "") + ")";
        g_clear_error(&error);
        g_free(debug);
    } else {
        result.ended = true;
        if (atEnd) atEnd(pipeline);
    }
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return result;
}

::testing::AssertionResult ranToTheEnd(const PipelineResult& r) {
    if (r.ended) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.error;
}

// A file's path in a pipeline description, which takes double quotes.
std::string located(const std::string& path) {
    return "location=\"" + path + "\"";
}

// A bare stream through the element as `filesrc blocksize` cuts it; the
// element's frame-rate at the end goes to frameRate when it is given.
std::string elementOutput(const std::string& in, uint32_t blocksize, const std::string& properties,
                          const std::string& out, double* frameRate = nullptr) {
    EXPECT_TRUE(ranToTheEnd(runPipeline("filesrc " + located(in) + " blocksize=" + std::to_string(blocksize) +
                                            " ! capsfilter caps=" + kCaps + " ! mpeg2requant name=requant " +
                                            properties + " ! filesink " + located(out),
                                        [frameRate](GstElement* pipeline) {
                                            if (!frameRate) return;
                                            GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), "requant");
                                            g_object_get(e, "frame-rate", frameRate, nullptr);
                                            gst_object_unref(e);
                                        })));
    return readFile(out);
}

// A file made once under the build tree by make(path); empty when it could not be made.
std::string madeFile(const std::string& name, const std::function<bool(const std::string&)>& make) {
    const std::string dir = std::string(REQUANT_BUILD_DIR) + "/test-streams";
    const std::string path = dir + "/" + name;
    if (fileSize(path) > 0) return path;
    mkdir(dir.c_str(), 0777);
    const std::string temp = path + ".tmp" + std::to_string(getpid());
    if (!make(temp) || std::rename(temp.c_str(), path.c_str()) != 0) return "";
    return path;
}

// Made with ffmpeg, from its options in front of the output.
std::string madeFile(const std::string& name, const std::string& ffmpegOptions) {
    return madeFile(name, [&ffmpegOptions](const std::string& path) {
        const std::string command =
            "ffmpeg -nostdin -hide_banner -loglevel error -y " + ffmpegOptions + " " + shellQuote(path);
        return std::system(command.c_str()) == 0;
    });
}

// 10.01 s of 24000/1001 film as GStreamer's mpeg2enc flags it for 3:2
// pulldown: a 30000/1001 sequence whose frames show for 3 and 2 fields in turn.
std::string pulldownFilm() {
    return madeFile("gst_film_pulldown.m2v", [](const std::string& path) {
        return runPipeline("videotestsrc num-buffers=240 pattern=smpte horizontal-speed=3 ! "
                           "video/x-raw,format=I420,width=352,height=224,framerate=24000/1001 ! "
                           "mpeg2enc format=3 pulldown-3-2=true bitrate=1500 b-per-refframe=2 ! filesink " +
                           located(path))
            .ended;
    });
}

// How long ffmpeg displays a stream: the sum of its frames' durations, which
// follow their repeated fields.
double displayedSeconds(const std::string& path) {
    std::istringstream lines(commandOutput("ffprobe -v error -select_streams v:0 -show_entries "
                                           "frame=pkt_duration_time -of default=nw=1 " + shellQuote(path)));
    const std::string key = "pkt_duration_time=";
    double seconds = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key, 0) == 0) seconds += std::strtod(line.c_str() + key.size(), nullptr);
    return seconds;
}

// 4 s of 720x576 interlaced video at 8 Mbit/s with MP2 audio, in a container
// of libavformat's `format`.
std::string audioVideo(const std::string& format, const std::string& extension) {
    return madeFile("gst_av." + extension,
                    "-f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 4 "
                    "-map 0:v -map 1:a -c:v mpeg2video -threads 1 -flags +ildct+ilme -b:v 8M -maxrate 9M "
                    "-bufsize 1835k -g 12 -bf 2 -c:a mp2 -b:a 192k -f " + format);
}

// One buffer as it went into the element or came out of it.
struct Buffer {
    std::string bytes;
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    GstClockTime dts = GST_CLOCK_TIME_NONE;
    GstClockTime duration = GST_CLOCK_TIME_NONE;
    guint flags = 0;
};

bool operator==(const Buffer& a, const Buffer& b) {
    return a.bytes == b.bytes && a.pts == b.pts && a.dts == b.dts && a.duration == b.duration && a.flags == b.flags;
}

Buffer recorded(GstBuffer* b) {
    Buffer r;
    GstMapInfo map;
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
        r.bytes.assign(reinterpret_cast<const char*>(map.data), map.size);
        gst_buffer_unmap(b, &map);
    }
    r.pts = GST_BUFFER_PTS(b);
    r.dts = GST_BUFFER_DTS(b);
    r.duration = GST_BUFFER_DURATION(b);
    r.flags = GST_BUFFER_FLAGS(b);
    return r;
}

GstBuffer* made(const Buffer& b) {
    // A copy of no bytes would be no memory at all.
    GstBuffer* buffer = b.bytes.empty() ? gst_buffer_new() : gst_buffer_new_memdup(b.bytes.data(), b.bytes.size());
    GST_BUFFER_PTS(buffer) = b.pts;
    GST_BUFFER_DTS(buffer) = b.dts;
    GST_BUFFER_DURATION(buffer) = b.duration;
    GST_BUFFER_FLAGS(buffer) = b.flags;
    return buffer;
}

std::string joined(const std::vector<Buffer>& buffers) {
    std::string all;
    for (const Buffer& b : buffers) all += b.bytes;
    return all;
}

// The stream cut into buffers of `size` bytes, each with times and flags of
// its own: every third one a key unit, the first a discontinuity.
std::vector<Buffer> cut(const std::string& stream, size_t size) {
    std::vector<Buffer> buffers;
    for (size_t at = 0; at < stream.size(); at += size) {
        Buffer b;
        b.bytes = stream.substr(at, size);
        const GstClockTime n = buffers.size();
        b.pts = n * 40 * GST_MSECOND + 80 * GST_MSECOND;
        b.dts = n * 40 * GST_MSECOND;
        b.duration = 40 * GST_MSECOND;
        b.flags = (n % 3 ? GST_BUFFER_FLAG_DELTA_UNIT : 0) | (n == 0 ? GST_BUFFER_FLAG_DISCONT : 0);
        buffers.push_back(b);
    }
    return buffers;
}

struct Fed {
    std::vector<Buffer> out;  // every buffer the element pushed, in order
    size_t beforeEos = 0;     // of them, those pushed before the end of stream reached it
    int pictures = 0;
    double frameRate = 0;
    bool sameCaps = false;  // the output's caps were the input's
};

// The buffers through the element in a harness, playing, with `ratio`;
// before each buffer `before(index, element)` may change the element.
Fed feed(const std::vector<Buffer>& in, double ratio,
         const std::function<void(size_t, GstElement*)>& before = nullptr) {
    Fed fed;
    GstHarness* h = gst_harness_new("mpeg2requant");
    g_object_set(h->element, "ratio", ratio, nullptr);
    gst_harness_set_src_caps_str(h, kParsedCaps);
    const auto pullAll = [&] {
        while (GstBuffer* b = gst_harness_try_pull(h)) {
            fed.out.push_back(recorded(b));
            gst_buffer_unref(b);
        }
    };
    for (size_t i = 0; i < in.size(); ++i) {
        if (before) before(i, h->element);
        EXPECT_EQ(gst_harness_push(h, made(in[i])), GST_FLOW_OK);
        pullAll();
    }
    fed.beforeEos = fed.out.size();
    EXPECT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));
    pullAll();
    g_object_get(h->element, "pictures", &fed.pictures, "frame-rate", &fed.frameRate, nullptr);
    GstCaps* given = gst_caps_from_string(kParsedCaps);
    GstCaps* received = gst_pad_get_current_caps(h->sinkpad);
    fed.sameCaps = received && gst_caps_is_equal(received, given);
    if (received) gst_caps_unref(received);
    gst_caps_unref(given);
    gst_harness_teardown(h);
    return fed;
}

bool timed(const Buffer& b) {
    return GST_CLOCK_TIME_IS_VALID(b.pts) || GST_CLOCK_TIME_IS_VALID(b.dts) || GST_CLOCK_TIME_IS_VALID(b.duration) ||
           b.flags != 0;
}

// Every input buffer's output buffer carries its times and flags, in order;
// the buffers between them and behind them carry none.
::testing::AssertionResult carriesTheInputsTimes(const std::vector<Buffer>& in, const std::vector<Buffer>& out) {
    size_t next = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (!timed(out[i])) continue;
        if (next == in.size())
            return ::testing::AssertionFailure() << "output buffer " << i << " has times, with no input left";
        const Buffer& b = in[next++];
        if (out[i].pts != b.pts || out[i].dts != b.dts || out[i].duration != b.duration || out[i].flags != b.flags)
            return ::testing::AssertionFailure() << "output buffer " << i << " does not carry the times and flags of "
                                                 << "input buffer " << next - 1;
    }
    if (next != in.size())
        return ::testing::AssertionFailure() << next << " output buffers with times for " << in.size() << " inputs";
    return ::testing::AssertionSuccess();
}

// The decoders' view of bytes written to a scratch file.
Decodings decodedBytes(const std::string& bytes, const std::string& name) {
    const std::string path = scratchPath(name);
    writeFile(path, bytes);
    return decodeWithBoth(path);
}

struct Cutting {
    const StreamSpec* spec;
    uint32_t blocksize;
    double ratio;
};

void PrintTo(const Cutting& c, std::ostream* os) {
    *os << c.spec->name << " " << c.blocksize << " " << c.ratio;
}

class GstCliBytes : public ::testing::TestWithParam<Cutting> {};

// Fed the CLI's samples, the element writes the CLI's bytes.
TEST_P(GstCliBytes, SameAsTheCliOnOneThread) {
    const Cutting& c = GetParam();
    const std::string in = testStream(*c.spec);
    std::ostringstream ratio;
    ratio << c.ratio;
    const std::string tag = c.spec->name + "_" + std::to_string(c.blocksize) + "_" + ratio.str();
    const std::string cli = scratchPath("gst_cli_" + tag + ".m2v");
    ASSERT_TRUE(ranSilently(runTool("-q --threads 1 --ratio " + ratio.str() + " --chunk " +
                                    std::to_string(c.blocksize) + " " + shellQuote(in) + " " + shellQuote(cli))));
    const std::string out = elementOutput(in, c.blocksize, "ratio=" + ratio.str(),
                                          scratchPath("gst_element_" + tag + ".m2v"));
    EXPECT_EQ(out.size(), size_t(fileSize(cli)));
    EXPECT_TRUE(out == readFile(cli));
}

std::vector<Cutting> cuttings() {
    std::vector<Cutting> all;
    for (const uint32_t blocksize : {2048u, 65536u, 1001u})
        for (const double ratio : {1.0, 2.0, 3.5}) all.push_back({&kOracleStreams[1], blocksize, ratio});
    all.push_back({&kTallNarrow, 2048, 1.0});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Cuttings, GstCliBytes, ::testing::ValuesIn(cuttings()),
                         [](const ::testing::TestParamInfo<Cutting>& p) {
                             std::string name = p.param.spec->name + "_" + std::to_string(p.param.blocksize) + "_r" +
                                                std::to_string(int(p.param.ratio * 10));
                             return name;
                         });

// Each buffer's output carries its times and flags, and what did not fit
// follows untimed; the output's caps are the input's; the statistics count
// the pictures and give the frame rate.
TEST(GstElement, BuffersKeepTheirTimesAndFlags) {
    const std::string stream = readFile(testStream(kOracleStreams[1]));
    const Decodings input = decodeWithBoth(testStream(kOracleStreams[1]));
    ASSERT_TRUE(decodedCleanly(input));
    const std::vector<Buffer> in = cut(stream, 16384);
    const Fed fed = feed(in, 2.0);
    EXPECT_TRUE(carriesTheInputsTimes(in, fed.out));
    // The end of stream gave what the engine held: the last slice at least.
    EXPECT_GT(fed.out.size(), fed.beforeEos);
    EXPECT_TRUE(fed.sameCaps);
    EXPECT_EQ(fed.pictures, int(input.ffmpeg.frames.size()));
    EXPECT_DOUBLE_EQ(fed.frameRate, 25.0);
    const Decodings out = decodedBytes(joined(fed.out), "gst_times.m2v");
    EXPECT_TRUE(decodedCleanly(out));
    EXPECT_EQ(out.ffmpeg.frames.size(), input.ffmpeg.frames.size());
}

// Where too much output waits, further untimed buffers follow a buffer's own
// before the next input buffer, and every input buffer still gets one.
TEST(GstElement, ExcessOutputFollowsInBuffersOfItsOwn) {
    const std::vector<Buffer> in = cut(readFile(testStream(kTallNarrow)), 2048);
    const Fed fed = feed(in, 1.0);
    EXPECT_TRUE(carriesTheInputsTimes(in, fed.out));
    size_t further = 0;
    for (size_t i = 0; i < fed.beforeEos; ++i) further += !timed(fed.out[i]);
    EXPECT_GT(further, 0u);
    for (size_t i = 0; i < fed.out.size(); ++i) EXPECT_LE(fed.out[i].bytes.size(), 2048u) << "output buffer " << i;
}

// An empty buffer gives an empty buffer with its times and flags and leaves
// the stream as it was, even while output waits: the bytes are those the
// buffers without it give.
TEST(GstElement, EmptyBuffersGiveEmptyBuffers) {
    const std::vector<Buffer> plain = cut(readFile(testStream(kTallNarrow)), 2048);
    std::vector<Buffer> in;
    for (size_t i = 0; i < plain.size(); ++i) {
        in.push_back(plain[i]);
        if (i % 5 != 2) continue;
        Buffer empty;
        empty.pts = plain[i].pts + 20 * GST_MSECOND;
        empty.dts = plain[i].dts + 20 * GST_MSECOND;
        empty.duration = GST_MSECOND;
        empty.flags = GST_BUFFER_FLAG_DELTA_UNIT;
        in.push_back(empty);
    }
    const Fed with = feed(in, 1.0);
    EXPECT_TRUE(carriesTheInputsTimes(in, with.out));
    size_t next = 0;
    size_t empties = 0;
    for (const Buffer& b : with.out) {
        if (!timed(b)) continue;
        if (next < in.size() && in[next].bytes.empty()) {
            EXPECT_TRUE(b.bytes.empty()) << "the output buffer of input buffer " << next;
            ++empties;
        }
        ++next;
    }
    EXPECT_EQ(empties, in.size() - plain.size());
    EXPECT_TRUE(joined(with.out) == joined(feed(plain, 1.0).out));
}

// The ratio set while playing takes effect from the next buffer on: the
// output up to it is the constant ratio's, the whole of it smaller.
TEST(GstElement, RatioChangedWhilePlaying) {
    const std::string stream = readFile(testStream(kOracleStreams[1]));
    const std::vector<Buffer> in = cut(stream, 16384);
    const size_t changeAt = in.size() / 3;
    const Fed constant = feed(in, 1.5);
    size_t bytesBeforeChange = 0;
    const Fed changed = feed(in, 1.5, [&](size_t i, GstElement* element) {
        if (i != changeAt) return;
        GstState state = GST_STATE_NULL;
        gst_element_get_state(element, &state, nullptr, 0);
        EXPECT_EQ(state, GST_STATE_PLAYING);
        g_object_set(element, "ratio", 4.0, nullptr);
    });
    for (size_t i = 0, timedSeen = 0; i < changed.out.size() && timedSeen < changeAt; ++i) {
        timedSeen += timed(changed.out[i]);
        bytesBeforeChange += changed.out[i].bytes.size();
    }
    const std::string all = joined(changed.out);
    const std::string reference = joined(constant.out);
    ASSERT_GT(bytesBeforeChange, 0u);
    EXPECT_TRUE(all.compare(0, bytesBeforeChange, reference, 0, bytesBeforeChange) == 0);
    EXPECT_LT(all.size(), reference.size() * 9 / 10);
    const Decodings out = decodedBytes(all, "gst_ratio_change.m2v");
    EXPECT_TRUE(decodedCleanly(out));
    EXPECT_EQ(out.ffmpeg.frames.size(), decodeWithBoth(testStream(kOracleStreams[1])).ffmpeg.frames.size());
}

// Recorded on the element's pads: the buffers on each side of every flush.
struct SeekRecord {
    std::vector<std::vector<Buffer>> in{1};
    std::vector<std::vector<Buffer>> out{1};
};

GstPadProbeReturn recordPad(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* side = static_cast<std::vector<std::vector<Buffer>>*>(data);
    if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info); b && (info->type & GST_PAD_PROBE_TYPE_BUFFER))
        side->back().push_back(recorded(b));
    else if (GstEvent* e = GST_PAD_PROBE_INFO_EVENT(info); e && GST_EVENT_TYPE(e) == GST_EVENT_FLUSH_STOP)
        side->emplace_back();
    return GST_PAD_PROBE_OK;
}

// A flushing seek in a playing pipeline: what the element gives after it is
// what a fresh element gives for the buffers after it, and decodes cleanly.
TEST(GstElement, FlushingSeekStartsAfresh) {
    // Matroska's cues take the seek to a key unit, which the decoders can start from.
    const std::string mkv = audioVideo("matroska", "mkv");
    ASSERT_FALSE(mkv.empty());
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(("filesrc " + located(mkv) +
                                             " ! matroskademux ! mpegvideoparse ! mpeg2requant name=requant ratio=2"
                                             " ! appsink name=sink sync=false max-buffers=1")
                                                .c_str(),
                                            &error);
    ASSERT_TRUE(pipeline && !error) << (error ? error->message : "");
    SeekRecord record;
    GstElement* requant = gst_bin_get_by_name(GST_BIN(pipeline), "requant");
    const auto probe = [](GstElement* element, const char* pad, std::vector<std::vector<Buffer>>* side) {
        GstPad* p = gst_element_get_static_pad(element, pad);
        gst_pad_add_probe(p, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH), recordPad,
                          side, nullptr);
        gst_object_unref(p);
    };
    probe(requant, "sink", &record.in);
    probe(requant, "src", &record.out);
    GstAppSink* sink = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline), "sink"));
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    ASSERT_EQ(gst_element_get_state(pipeline, nullptr, nullptr, 30 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
    const auto pull = [sink](int most) {
        int pulled = 0;
        for (; pulled < most; ++pulled) {
            GstSample* s = gst_app_sink_pull_sample(sink);
            if (!s) break;
            gst_sample_unref(s);
        }
        return pulled;
    };
    ASSERT_EQ(pull(30), 30);
    const auto flags = GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT);
    EXPECT_TRUE(gst_element_seek_simple(pipeline, GST_FORMAT_TIME, flags, 2500 * GST_MSECOND));
    pull(1 << 20);
    EXPECT_TRUE(gst_app_sink_is_eos(sink));
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(requant);
    gst_object_unref(pipeline);

    ASSERT_GE(record.in.size(), 2u);
    ASSERT_EQ(record.out.size(), record.in.size());
    const std::vector<Buffer>& inAfter = record.in.back();
    const std::vector<Buffer>& outAfter = record.out.back();
    ASSERT_FALSE(inAfter.empty());
    const Fed fed = feed(inAfter, 2.0);
    EXPECT_TRUE(fed.out == outAfter) << "a fresh element's output differs";
    // As many pictures as the input after the seek gives each decoder, the
    // leading B pictures of its open group of pictures included, and without
    // an error; well into the stream and on to its end.
    const Decodings input = decodedBytes(joined(inAfter), "gst_after_seek_input.m2v");
    const Decodings after = decodedBytes(joined(outAfter), "gst_after_seek.m2v");
    EXPECT_TRUE(after.ffmpeg.clean) << after.ffmpeg.errors;
    EXPECT_EQ(after.ffmpeg.frames.size(), input.ffmpeg.frames.size());
    EXPECT_EQ(after.libmpeg2.frames.size(), input.libmpeg2.frames.size());
    EXPECT_GT(after.ffmpeg.frames.size(), 20u);
    EXPECT_LT(after.ffmpeg.frames.size(), 60u);
}

// Caps of any other kind of stream are refused when the pipeline
// negotiates them: MPEG-1 video as the parser finds it, a program stream and
// a transport stream as typefind finds them; MPEG-2 video goes through.
TEST(GstElement, OtherFormatsAreNotNegotiated) {
    struct Case {
        std::string file;
        const char* finder;
        bool accepted;
    };
    const Case cases[] = {
        {testStream(kOracleStreams[1]), "mpegvideoparse", true},
        {madeFile("gst_mpeg1.m1v", "-f lavfi -i testsrc2=size=352x288:rate=25 -t 1 -c:v mpeg1video -f mpeg1video"),
         "mpegvideoparse", false},
        {audioVideo("vob", "mpg"), "typefind", false},
        {audioVideo("mpegts", "ts"), "typefind", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_FALSE(c.file.empty());
        const PipelineResult r =
            runPipeline("filesrc " + located(c.file) + " ! " + c.finder + " ! mpeg2requant ! fakesink");
        EXPECT_EQ(r.ended, c.accepted) << r.error;
        if (!c.accepted) {
            EXPECT_NE(r.error.find("not-negotiated"), std::string::npos) << r.error;
        }
    }
}

// A transport stream through demuxer, parser, element and muxer, its audio
// through its parser beside it: against the same pipeline with identity in
// the element's place every picture is there and decodes, each at its time,
// the video is smaller and the audio decodes to the same samples.
TEST(GstElement, TransportStreamKeepsPicturesAndAudio) {
    const std::string ts = audioVideo("mpegts", "ts");
    ASSERT_FALSE(ts.empty());
    struct Output {
        std::string ts;
        std::string video;
        Decodings decoded;
        std::string audio;
        std::string times;
    };
    const auto through = [&](const std::string& element, const std::string& name) {
        Output o{scratchPath(name + ".ts"), scratchPath(name + ".m2v"), {}, {}, {}};
        EXPECT_TRUE(ranToTheEnd(runPipeline("filesrc " + located(ts) + " ! tsdemux name=demux demux. ! queue ! "
                                            "mpegvideoparse ! " + element + " ! queue ! mux. demux. ! queue ! "
                                            "mpegaudioparse ! queue ! mux. mpegtsmux name=mux ! filesink " +
                                            located(o.ts))));
        commandOutput("ffmpeg -nostdin -v error -y -i " + shellQuote(o.ts) + " -map 0:v -c copy -f mpeg2video " +
                      shellQuote(o.video));
        o.decoded = decodeWithBoth(o.video);
        o.audio = commandOutput("ffmpeg -nostdin -v error -i " + shellQuote(o.ts) + " -map 0:a -f md5 -");
        o.times = commandOutput("ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 " +
                                shellQuote(o.ts));
        return o;
    };
    const Output identity = through("identity", "gst_ts_identity");
    const Output requant = through("mpeg2requant ratio=2", "gst_ts_requant");
    ASSERT_TRUE(decodedCleanly(identity.decoded));
    EXPECT_EQ(identity.decoded.ffmpeg.frames.size(), 100u);
    EXPECT_TRUE(decodedCleanly(requant.decoded));
    EXPECT_EQ(requant.decoded.ffmpeg.frames.size(), identity.decoded.ffmpeg.frames.size());
    EXPECT_FALSE(identity.times.empty());
    EXPECT_EQ(requant.times, identity.times);
    EXPECT_LT(fileSize(requant.video), fileSize(identity.video) * 8 / 10);
    EXPECT_LT(fileSize(requant.ts), fileSize(identity.ts));
    EXPECT_TRUE(closeToInput(requant.video, identity.video));
    EXPECT_EQ(identity.audio.rfind("MD5=", 0), 0u) << identity.audio;
    EXPECT_EQ(requant.audio, identity.audio);
}

// The size mode's bit rate, which needs no length: the output comes near the
// rate times the pictures' duration of display, with the CLI's bytes, and
// the frame rate is that of the pictures as displayed, for film with 3:2
// pulldown flags 23.976.
TEST(GstElement, BitrateLandsNearItsTarget) {
    struct Case {
        std::string name;
        std::string in;
        double frameRate;
    };
    const Case cases[] = {
        {"progressive", testStream(longer(kOracleStreams[0])), 25.0},
        {"interlaced", testStream(longer(kOracleStreams[1])), 25.0},
        {"film_pulldown", pulldownFilm(), 24000.0 / 1001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.in.empty());
        const Decodings input = decodeWithBoth(c.in);
        ASSERT_TRUE(decodedCleanly(input));
        const double seconds = displayedSeconds(c.in);
        ASSERT_GT(seconds, 0);
        EXPECT_NEAR(double(input.ffmpeg.frames.size()) / seconds, c.frameRate, 1e-4 * c.frameRate);
        // 60% of the input's own rate.
        const auto bitrate = uint64_t(0.6 * double(fileSize(c.in)) * 8 / seconds);
        const std::string path = scratchPath("gst_bitrate_" + c.name + ".m2v");
        double frameRate = 0;
        const std::string out = elementOutput(c.in, 65536, "bitrate=" + std::to_string(bitrate), path, &frameRate);
        const double target = double(bitrate) / 8 * seconds;
        EXPECT_NEAR(double(out.size()), target, 0.02 * target);
        EXPECT_NEAR(frameRate, c.frameRate, 1e-9 * c.frameRate);
        const std::string cli = scratchPath("gst_bitrate_cli_" + c.name + ".m2v");
        ASSERT_TRUE(ranSilently(runTool("-q --threads 1 --bitrate " + std::to_string(bitrate) + " " + shellQuote(c.in) +
                                        " " + shellQuote(cli))));
        EXPECT_TRUE(out == readFile(cli));
        const Decodings d = decodeWithBoth(path);
        EXPECT_TRUE(decodedCleanly(d));
        EXPECT_EQ(d.ffmpeg.frames.size(), input.ffmpeg.frames.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The plugin from this build tree, with a registry of its own beside it.
    setenv("GST_PLUGIN_PATH", REQUANT_GST_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY", REQUANT_BUILD_DIR "/gst-registry.bin", 1);
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests, as the build does, needs no plugins.
    if (!GTEST_FLAG_GET(list_tests)) gst_init(&argc, &argv);
    return RUN_ALL_TESTS();
}
