// mpeg2requant: rewrites MPEG-2 video with coarser quantiser scales, so that
// it needs fewer bits, without decoding pictures.
//
// A Requantizer takes a video elementary stream in media samples of any
// size and gives the rewritten stream back through buffers its host lends.
// The whole host loop, for a stream cut into samples s[0] .. s[n-1]:
//
//     mpeg2requant::Requantizer r(settings);
//     for (i = 0; i < n; ++i) {
//         r.announce(s[i + 1]), r.announce(s[i + 2]) ...  // optional, up to 4
//         if (r.feed(s[i], buffers) != Result::done) stop;
//     }
//     r.finish(buffers);  // whatever the requantizer still holds
//     Stats st = r.stats();
//
// feed() asks buffers for the sample's own output buffer first (a host
// that mirrors its input, as a filter does, lends one as large as the
// sample), then, only while too much output waits, for further buffers.
// Output that fits neither waits and leads the next sample's output. With
// Settings::samplesEndAtPictures, every byte of a sample's output leaves
// in the same feed(). finish() asks for one buffer even when nothing is
// left, then for more while output remains.
//
// Every call returns plain values and never throws. The object is used by
// one thread at a time, except setRatio(), which may be called from any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class RequantEngine;

namespace mpeg2requant {

class SliceWorkers;

// What the size mode aims at; exactly one of the two is above 0. A fraction
// of 1 or more leaves the size mode off.
struct SizeTarget {
    double fraction = 0.0;       // output bytes over input bytes
    double bitsPerSecond = 0.0;  // the video's average bit rate
};

// Kinds of input whose slices pass through unchanged, as bits of Stats::passedThrough.
enum PassThroughKind : uint32_t {
    kPassMpeg1 = 1,               // pictures without a picture coding extension
    kPassChromaFormat0 = 2,       // reserved chroma_format
    kPassDPicture = 4,            // MPEG-1 D pictures
    kPassScalable = 8,            // sequences with a scalable extension
    kPassUnknownPictureType = 16  // picture_coding_type 0 or above 4
};

// The most input the requantizer holds back from one sample for the next
// (the last, incomplete slice or header): a sample's output can exceed
// its input by about this much.
constexpr uint32_t kMostHeldBytes = 204800;

// How the scales are chosen, for a whole stream.
struct Settings {
    // The ratio mode: ratio x 100; 100 (or less) leaves every coefficient as
    // it is, 200 aims at half the bit rate.
    uint32_t ratioPercent = 100;
    // The size mode, when its target is set: the ratio is then not used.
    SizeTarget size;
    // Each sample ends where a picture or the stream ends, as a container's
    // video packets do: each sample's output is then exactly its pictures.
    bool samplesEndAtPictures = false;
    // Threads the host lends to rewrite slices side by side; null rewrites
    // them on the calling thread. The output is the same either way.
    SliceWorkers* workers = nullptr;
};

// A buffer the host lends: size bytes at data.
struct Buffer {
    uint8_t* data = nullptr;
    uint32_t size = 0;
};

// Which output a buffer is asked for.
enum class OutputPurpose {
    sample,   // the fed sample's own output: always asked for, once per feed()
    pending,  // output waiting beyond it
    end       // the end of the stream, in finish()
};

// The host's side of the output: buffers, and what to do with them once filled.
class OutputBuffers {
public:
    virtual ~OutputBuffers() = default;
    // A buffer for the next output; waiting is how many bytes wait beyond
    // the sample's own output (a hint: the host may lend any size). A
    // buffer of size 0 lends nothing: for the sample's own output that
    // ends feed() with Result::stopped, elsewhere the output keeps waiting.
    virtual Buffer acquire(OutputPurpose purpose, uint32_t waiting) = 0;
    // The buffer last acquired holds count bytes of output (0 is possible).
    // False stops the call, which returns Result::stopped.
    virtual bool deliver(uint32_t count) = 0;
};

enum class Result {
    done,       // the sample (or the end) went through
    noMemory,   // the requantizer has no working memory: nothing was taken
    stopped,    // the host lent no buffer or refused a delivery
    badSample,  // null data with a size, or 4 GiB or more: nothing was taken
    outputLost  // output found no room and was lost: the host fell too far behind
};

// Figures of the stream so far, as values.
struct Stats {
    int64_t pictures = 0;
    int64_t sequenceHeaders = 0;
    double frameRate = 0.0;           // the sequence's, from its header and extension
    double displayedFrameRate = 0.0;  // the rate the pictures are displayed at (3:2 pulldown counted)
    // Of the pictures with a picture coding extension: the fields they code
    // and the field periods they are displayed for. Pictures but no fields
    // coded: MPEG-1 video, passed through.
    uint64_t fieldsCoded = 0;
    uint64_t fieldPeriodsShown = 0;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;  // delivered to the host's buffers
    uint32_t passedThrough = 0;  // PassThroughKind bits of every kind met
    int64_t damagedSlices = 0;   // slices that left unchanged because they could not be parsed
    uint64_t slicesSideBySide = 0;
    uint64_t outputLost = 0;  // bytes that found no room
    // The size mode.
    bool sizeMode = false;
    bool outOfReach = false;  // at least half the pictures took the coarsest level
    double seconds = 0.0;     // of display, of the pictures seen
    double outputShares[3] = {0.0, 0.0, 0.0};  // each picture type's share of the output: I, P, B
};

// Threads a host lends for side-by-side slices. The requantizer starts no
// thread of its own.
class SliceWorkers {
public:
    virtual ~SliceWorkers() = default;

    // Workers there are, the thread that feeds the requantizer counted: at least 1.
    virtual int count() const = 0;

    // Calls work(w) once for every w from 1 to count() - 1, each on a thread
    // of its own, and returns without waiting for them; the feeding thread
    // goes on as worker 0. The calls return when the requantizer stops them.
    virtual void start(const std::function<void(int worker)>& work) = 0;

    // Returns when every call of the last start has returned.
    virtual void wait() = 0;

    // Called by a worker that has found nothing to do idleRounds times in a
    // row, or waits for another one to finish something: lets other threads
    // run, and after a while (work stops coming when the input does) sleeps
    // a little.
    virtual void relax(int idleRounds) = 0;
};

class Requantizer {
public:
    // Without working memory every feed() returns Result::noMemory.
    explicit Requantizer(const Settings& settings = Settings());
    ~Requantizer();
    Requantizer(const Requantizer&) = delete;
    Requantizer& operator=(const Requantizer&) = delete;

    // A new stream with these settings; what was held for the last one is dropped.
    void reset(const Settings& settings);
    // Gives the working memory back until the next reset().
    void release();
    // The ratio mode's ratio x 100, from now on; safe from any thread.
    void setRatio(uint32_t ratioPercent);

    // The sample to be fed after the next one (then the one after it, up to
    // four), so that its slices can be rewritten while the next is finished.
    // Its bytes must stay as they are until its own feed() has returned;
    // should that feed() get other bytes, it is only slower. Announcements
    // hold for the next feed() only.
    void announce(const uint8_t* data, size_t size);
    // The next sample (size below 4 GiB): its output goes to buffers.
    Result feed(const uint8_t* data, size_t size, OutputBuffers& buffers);
    // The end of the stream: everything still held goes to buffers.
    Result finish(OutputBuffers& buffers);

    Stats stats() const;
    // The size mode's target for this much input; 0 outside the size mode.
    double targetBytes(uint64_t inputBytes) const;

private:
    std::unique_ptr<RequantEngine> m_engine;
    static constexpr int kAhead = 4;
    const uint8_t* m_aheadData[kAhead] = {};
    uint32_t m_aheadSize[kAhead] = {};
    int m_aheadCount = 0;
};

}  // namespace mpeg2requant
