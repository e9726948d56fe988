// One MPEG-2 video stream of a container, carried in PES packets, through
// the engine: the payloads go in one after another, and the relay tells each
// payload which output bytes take its place, so that a container can be
// written again packet for packet around the smaller video.
//
// Where the output lands: a PES packet's PTS belongs to the first picture
// whose start code begins in its payload. The relay keeps that true: each
// payload whose PES header has a PTS and that holds the start of a picture
// (an anchor) takes the output from that picture's first header on (the
// sequence or GOP header in front of it, else the picture header), and the
// payloads between two anchors share the output between their pictures, each
// filled up to its own input size in order: the last of them takes whatever
// is left, beyond its input size if it has to be. Payloads that are left
// without output are for the container to drop. Output a little larger than
// its input (ratio 1 and a damaged slice's padding) thus stays next to where
// it came from, and smaller output comes earlier than the input did, never
// later, so a decoder's buffer holds no more than it did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "size_control.h"

class RequantEngine;
class SliceWorkers;

struct RelaySettings {
    uint32_t ratioPercent = 100;
    SizeTarget target;                 // the size mode's, when one of its values is set
    SliceWorkers* workers = nullptr;   // slices side by side on these threads; null: one by one
};

class VideoRelay {
public:
    explicit VideoRelay(const RelaySettings& settings);
    ~VideoRelay();
    VideoRelay(const VideoRelay&) = delete;
    VideoRelay& operator=(const VideoRelay&) = delete;

    // The next payload of the stream's PES packets; timestamped when its PES
    // header carries a PTS. The bytes are read before push returns. The
    // payload's number: 0 for the first, then one more each time. False from
    // ok() once the engine could not take it (out of memory).
    size_t push(const uint8_t* data, size_t size, bool timestamped);
    // The end of the stream: the engine gives up what it still holds, and
    // every payload's output is settled.
    void finish();

    // Payloads 0 to settled() - 1 have their output settled.
    size_t settled() const { return m_settled; }
    // The output of payload n, which must be settled and not yet taken;
    // payloads are taken in order, and each only once. Empty: the payload
    // goes.
    std::vector<uint8_t> take(size_t n);

    bool ok() const { return m_ok; }
    const RequantEngine& engine() const { return *m_engine; }
    uint64_t bytesIn() const { return m_bytesIn; }
    uint64_t bytesOut() const { return m_outEnd; }

private:
    struct Unit {
        uint64_t inStart = 0;  // stream offset of the payload's first byte
        uint64_t size = 0;
        bool timestamped = false;
        int64_t anchor = -1;   // the number of the picture it is the anchor of, or -1
        uint64_t outStart = 0;
        uint64_t outSize = 0;
    };
    // Where a picture of the output begins: its first header, and its picture start code.
    struct PictureStart {
        uint64_t group = 0;
        uint64_t picture = 0;
    };
    // Finds start codes in bytes that arrive piece by piece.
    struct StartCodeScanner {
        uint64_t position = 0;  // stream offset of the next byte
        uint32_t zeros = 0;     // zero bytes right in front of it (at most 2 counted)
        bool prefixSeen = false;
        // Calls found(offset of the start code's first byte, its value) for each start code.
        template <class Found>
        void scan(const uint8_t* data, size_t size, Found&& found);
    };

    void feedPending();
    void append(const uint8_t* data, size_t size);
    void noteInputPicture(uint64_t at);
    bool anchorSettled(const Unit& u) const;
    const PictureStart* outputPicture(int64_t number) const;
    void settle();
    void assign(size_t first, size_t end, uint64_t from, uint64_t to, uint64_t headAtLeast);

    std::unique_ptr<RequantEngine> m_engine;
    bool m_ok = true;
    bool m_finished = false;
    uint64_t m_bytesIn = 0;
    std::vector<uint8_t> m_pending;  // payload bytes not yet given to the engine
    std::vector<uint8_t> m_scratch;  // the engine's output buffer for one sample

    std::deque<Unit> m_units;  // from payload m_unitBase on
    size_t m_unitBase = 0;
    size_t m_settled = 0;
    size_t m_taken = 0;

    StartCodeScanner m_inScan;
    int64_t m_inPictures = 0;

    std::vector<uint8_t> m_out;  // output bytes from offset m_outBase on
    uint64_t m_outBase = 0;
    uint64_t m_outEnd = 0;
    uint64_t m_cursor = 0;       // output offset where the next unsettled payload's output begins
    StartCodeScanner m_outScan;
    bool m_outInSlices = false;  // a slice came since the last picture start code
    bool m_outPictureSeen = false;
    int64_t m_groupStart = -1;   // the first header of the next picture, or -1
    std::deque<PictureStart> m_outPictures;  // from picture m_outPictureBase on
    int64_t m_outPictureBase = 0;
};
