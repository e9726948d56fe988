// The packet-level core of the transport stream rewrite, apart from files
// and pipes: input bytes go in, in pieces of any size, and the output comes
// out through a callback.
//
// Only the PAT and the PMTs are parsed, to know the PIDs whose stream_type
// says MPEG video; such a PID is requantized once its elementary stream
// shows a sequence header followed by a sequence extension. Every other
// packet, and every byte that forms no packet, leaves as it came, in its
// place. A video PID's PES packets go through a VideoRelay each; the output
// waits in a queue, in input order, until the relay has settled the PES
// packet each video packet belongs to. That PES packet then comes out in the
// packet positions the input gave it: each keeps its header fields and its
// adaptation field, and carries the next bytes of the new PES packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "video_relay.h"

class TransportCore;
struct SurveyData;

// A first pass over a whole file for the size mode, with no engine: what the
// output's size depends on, the bytes of everything that is not MPEG-2 video
// and, for each video PES packet, its header, its payload and the packet
// positions it has to fill.
class TransportSurvey {
public:
    // packetSize: 188, or 192 for packets with a time code in front.
    explicit TransportSurvey(size_t packetSize);
    ~TransportSurvey();
    TransportSurvey(const TransportSurvey&) = delete;
    TransportSurvey& operator=(const TransportSurvey&) = delete;

    void feed(const uint8_t* data, size_t size);
    void finish();

    // The output's size when every MPEG-2 video payload comes out at this
    // fraction of its input size, packed as the rewrite packs it.
    uint64_t outputBytes(double fraction) const;
    // The fraction whose output comes nearest the target from below: 1 when
    // the whole input fits, 1e-6 when nothing does.
    double fractionFor(double targetBytes) const;
    // The payload bytes of each MPEG-2 video PID.
    const std::map<uint16_t, uint64_t>& videoBytes() const;

private:
    std::unique_ptr<SurveyData> m_data;
    std::unique_ptr<TransportCore> m_core;
};

class TransportRewriter {
public:
    // Output bytes in order, in pieces of any size.
    using Sink = std::function<void(const uint8_t* data, size_t size)>;
    // The settings of the relay for a new MPEG-2 video stream on `pid`;
    // videoPids: how many MPEG video PIDs the PMTs list at that moment.
    using RelayChoice = std::function<RelaySettings(uint16_t pid, size_t videoPids)>;

    TransportRewriter(size_t packetSize, RelayChoice choose, Sink sink);
    ~TransportRewriter();
    TransportRewriter(const TransportRewriter&) = delete;
    TransportRewriter& operator=(const TransportRewriter&) = delete;

    void feed(const uint8_t* data, size_t size);
    // The end of the input: every stream's last PES packet is settled, and
    // all the output is given to the sink.
    void finish();

    // A relay could not take a payload (out of memory); the output is not to be used.
    bool failed() const;
    // The relays of the requantized streams, in the order they began.
    std::vector<const VideoRelay*> relays() const;
    // Whether a PID listed as MPEG video held MPEG-1 video, which passed through.
    bool sawMpeg1Video() const;
    // What the input's damage and the streams passed through call for, one
    // line each ("PID 0x100 (MPEG-2 video): 3 continuity breaks").
    std::vector<std::string> warnings() const;
    uint64_t bytesOut() const;

private:
    std::unique_ptr<TransportCore> m_core;
};
