// One MPEG-2 video stream of a container, carried in PES packets, through
// the engine: the payloads go in one after another, and the relay tells each
// payload which output bytes take its place, so that a container can be
// written again packet for packet around the smaller video.
//
// Where the output lands: a PES packet's PTS belongs to the first picture
// that begins in its payload, by its picture start code, or, as demuxers
// that cut pictures at their headers see it, by the sequence or GOP header
// in front of it. The relay keeps both true: a payload whose PES header has
// a PTS and that holds the beginning of a picture (an anchor) holds, in the
// output, that picture's first header and its picture start code, and no
// picture begins in front of them. The payloads from one anchor to the next
// take the output in between in order, each up to its own input size; what
// they cannot hold goes into the next anchor's payload, in front of its
// picture, or where another picture begins on the way, into the last of
// them. Payloads left without output are for the container to drop. Output
// no larger than its input thus comes no later than the input did, and a
// decoder's buffer holds no more than it did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "mpeg2requant/requantizer.h"

struct RelaySettings {
    uint32_t ratioPercent = 100;
    mpeg2requant::SizeTarget target;   // the size mode's, when one of its values is set
    mpeg2requant::SliceWorkers* workers = nullptr;   // slices side by side on these threads; null: one by one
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
    // ok() once the engine could not take it (out of memory) or lost output.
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
    mpeg2requant::Stats stats() const { return m_requantizer.stats(); }
    // The size mode's target for the input so far; 0 outside the size mode.
    double targetBytes() const { return m_requantizer.targetBytes(m_bytesIn); }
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
    // Where a picture begins: its first header, and its picture start code.
    struct PictureStart {
        uint64_t group = 0;
        uint64_t picture = 0;
    };
    // Finds the pictures of a stream that arrives piece by piece: a
    // picture's headers begin at the first start code behind the slices of
    // the picture in front of it (or at the stream's first), but for a
    // sequence end code, which belongs to that picture.
    struct PictureFinder {
        uint64_t position = 0;  // stream offset of the next byte
        uint8_t last = 0xFF;    // the two bytes in front of it
        uint8_t beforeLast = 0xFF;
        bool prefixSeen = false;  // the last bytes were a start code prefix
        bool inSlices = false;
        bool pictureSeen = false;
        int64_t groupStart = -1;  // the headers of the next picture, once they have begun
        // Calls found(start) for each picture, in order.
        template <class Found>
        void scan(const uint8_t* data, size_t size, Found&& found);
        template <class Found>
        void startCode(uint64_t at, uint8_t value, Found& found);
    };

    class ScratchOutput;

    void feedSample();
    void append(const uint8_t* data, size_t size);
    void noteInputPicture(const PictureStart& p);
    Unit* unitAt(uint64_t inputOffset);
    bool anchorSettled(const Unit& u) const;
    const PictureStart* outputPicture(int64_t number) const;
    void settle();

    mpeg2requant::Requantizer m_requantizer;
    bool m_ok = true;
    bool m_finished = false;
    size_t m_samplesAhead = 0;  // samples announced to the engine ahead of the one it is given
    uint64_t m_bytesIn = 0;
    std::vector<uint8_t> m_pending;               // payload bytes not yet in a sample
    std::deque<std::vector<uint8_t>> m_samples;   // samples waiting for the engine
    std::vector<uint8_t> m_scratch;               // the engine's output buffer, for one sample and its spill

    std::deque<Unit> m_units;  // from payload m_unitBase on
    size_t m_unitBase = 0;
    size_t m_settled = 0;
    size_t m_taken = 0;

    PictureFinder m_inFinder;
    int64_t m_inPictures = 0;

    std::vector<uint8_t> m_out;  // output bytes from offset m_outBase on
    uint64_t m_outBase = 0;
    uint64_t m_outEnd = 0;
    uint64_t m_cursor = 0;       // output offset where the next unsettled payload's output begins
    PictureFinder m_outFinder;
    std::deque<PictureStart> m_outPictures;  // from picture m_outPictureBase on
    int64_t m_outPictureBase = 0;
};
