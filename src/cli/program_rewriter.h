// The core of the program stream rewrite, apart from files and pipes: input
// bytes go in pieces of any size, output comes out through a callback.
//
//     ProgramRewriter rewriter(relayFor, write);
//     while (more input) rewriter.feed(data, size);
//     rewriter.finish();   // the last bytes reach write()
//
// The stream is walked unit by unit (pack headers, system headers, program
// stream maps, PES packets of every stream id, padding, DVD navigation
// packets, program end codes). Everything leaves byte for byte where it was,
// pack headers with their SCR and program_mux_rate included, but for the PES
// packets of MPEG-2 video streams (0xE0 to 0xEF, with a sequence extension
// behind their first sequence header), whose payloads go through a
// VideoRelay each and whose headers keep every byte but PES_packet_length.
// A PES left without output goes, and so does a pack left with nothing but
// its header and padding. A pack of exactly 2048 bytes (a DVD sector) stays
// 2048 bytes: what it lost is made up with a padding packet or with
// stuffing in a video PES header, and what it can no longer hold goes into
// packs of 2048 bytes right behind it, with its pack header and the SCR
// advanced by the time 2048 bytes take at its program_mux_rate. Bytes that
// are no unit pass through where they are, and the walk picks up again at
// the next start code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "video_relay.h"

// What a video stream id carries, as far as the walk could tell.
enum class VideoKind : uint8_t {
    undecided,  // no sequence header seen yet
    mpeg2,      // a sequence header with a sequence extension behind it: requantized
    mpeg1,      // a sequence header without one
    other,      // an extension behind the sequence header, but no sequence extension
    unknown,    // no sequence header in the first bytes the walk holds back for it
};

// One pack as it went out, and the input pack it came from: what a later
// step needs to rewrite addresses that point at packs.
struct WrittenPack {
    uint64_t inputOffset = 0;  // the input pack's first byte
    uint64_t outputOffset = 0;
    uint32_t outputSize = 0;
    bool continuation = false;  // a pack made for video its input pack could no longer hold
};

class ProgramRewriter {
public:
    using Write = std::function<void(const uint8_t* data, size_t size)>;
    using PackWritten = std::function<void(const WrittenPack&)>;
    // The relay settings for an MPEG-2 video stream, asked for once the
    // stream has shown what it is.
    using RelayFor = std::function<RelaySettings(uint8_t streamId)>;

    struct VideoStream {
        uint8_t streamId = 0;
        VideoKind kind = VideoKind::undecided;
        const VideoRelay* relay = nullptr;  // MPEG-2 video only
    };

    // packWritten, if set, hears of every pack written (every unit group
    // with a pack header), in order.
    ProgramRewriter(RelayFor relayFor, Write write, PackWritten packWritten = nullptr);
    ~ProgramRewriter();
    ProgramRewriter(const ProgramRewriter&) = delete;
    ProgramRewriter& operator=(const ProgramRewriter&) = delete;

    // The next bytes of the input; they are copied before feed returns.
    void feed(const uint8_t* data, size_t size);
    // The end of the input: every relay is finished and everything written.
    void finish();

    // False once a relay could not take a payload (out of memory).
    bool ok() const;
    uint64_t bytesIn() const;
    uint64_t bytesOut() const;
    // The video stream ids, in the order they first appear.
    std::vector<VideoStream> videoStreams() const;
    // Packs made for video that its input pack could no longer hold (a
    // group of pictures that came out larger than its packs).
    uint64_t packsAdded() const;
    // What could not be read, one line each ("stream 0xE0 (MPEG-2 video): ..."),
    // and which video streams were not requantized.
    std::vector<std::string> warnings() const;

    struct State;

private:
    std::unique_ptr<State> m;
};

// The size mode's walk over a whole file: without the engine it notes the
// bytes that stay and, for each MPEG-2 video PES, its sizes, its pack and
// its place among the stream's pictures, which with each group's output is
// all the output's size depends on; a calibration learns those outputs.
class ProgramSurvey {
public:
    // groupsHeld: no group is taken to come out larger than its payloads,
    // or than the calibration saw it come out where that was more: the
    // engine leaves a picture it does not shrink as it is, and on a DVD's
    // title VOBs a group that outgrows its packs costs a sector more.
    explicit ProgramSurvey(bool groupsHeld = false);
    ~ProgramSurvey();
    ProgramSurvey(const ProgramSurvey&) = delete;
    ProgramSurvey& operator=(const ProgramSurvey&) = delete;

    void feed(const uint8_t* data, size_t size);
    void finish();

    // The rewrite's output size in bytes were every MPEG-2 video stream to
    // come out at `fraction` of its bytes. The payloads from one PES packet
    // with a PTS in which a picture's access unit begins up to the next
    // (a group) share their pictures' output, filled in order: the earlier
    // packs first, and packs left empty go. Each group comes out at the
    // fraction, or, once calibrated, at the fraction times what the
    // calibration saw of it.
    uint64_t outputBytes(double fraction) const;

    // The engine does not shrink every picture alike, and where packs stay
    // 2048 bytes, what a group leaves of its last pack goes to padding: the
    // output's size depends on each group's own output. After finish(),
    // calibrate() makes the survey run the input, fed again from its first
    // byte, through a relay per MPEG-2 video stream (with these settings,
    // the fraction among them), and finishCalibration(), given that
    // fraction, takes each group's output from them: outputBytes() is then
    // the rewrite's size at that fraction, and near it. False when a relay
    // ran out of memory. Calibrating again starts afresh.
    using RelayFor = ProgramRewriter::RelayFor;
    void calibrate(const RelayFor& relayFor);
    bool finishCalibration(double fraction);

    // The payload bytes of each MPEG-2 video stream, by stream id - 0xE0.
    uint64_t videoBytes(uint8_t streamId) const;
    std::vector<ProgramRewriter::VideoStream> videoStreams() const;

    struct State;

private:
    std::unique_ptr<State> m;
};

// One of the program streams whose video the size mode shrinks by one
// fraction together (a file, or a DVD's title sets): its survey, walked and
// finished, and how to walk it again, feeding it its input from the first byte.
struct SurveyedStream {
    ProgramSurvey* survey = nullptr;
    std::function<void(ProgramSurvey&)> walk;
};

// The fraction whose output, `fixedBytes` that do not shrink and every
// stream's, comes nearest the target from below; 1 when the input is no
// larger, and the smallest that can be asked for when even the smallest
// output is larger.
double fractionFor(const std::vector<SurveyedStream>& streams, uint64_t fixedBytes, double targetBytes);
struct Calibrations {
    int most = 4;
    // The target is a limit (a disc): only a fraction a calibration saw the
    // target hold is taken, the largest of them, and no other. Otherwise a
    // size close to the target on either side will do, and on long video a
    // fraction the sizes learnt put close to the last calibration's is
    // taken without running the engine again to see.
    bool limit = false;
};
// That fraction, calibrated (ProgramSurvey::calibrate) on every stream's
// video through relays of this ratio, with the workers for each walk's
// first stream, until the output comes close to the target; fails when a
// relay runs out of memory.
double calibratedFraction(const std::vector<SurveyedStream>& streams, uint64_t fixedBytes, double targetBytes,
                          uint32_t ratioPercent, mpeg2requant::SliceWorkers* workers, const Calibrations& calibrations);

// The video stream ids among a program stream's first bytes, in its system
// header and its packets.
std::vector<uint8_t> videoStreamIds(const uint8_t* data, size_t size);

// "stream 0xE0 (MPEG-2 video)" and the like.
std::string streamName(uint8_t streamId, VideoKind kind = VideoKind::undecided);
