#include "program_rewrite.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "output_file.h"
#include "program_rewriter.h"
#include "rewrite_run.h"
#include "sequence_probe.h"

using mpeg2requant::SizeTarget;

namespace {

constexpr size_t kSector = 2048;
constexpr size_t kMaxPesLength = 65535;
// A video stream's packs wait for it to show what it is; one that shows no
// sequence header in this much input is passed on as it is.
constexpr uint64_t kDecideWithin = uint64_t(4) << 20;
// The most stuffing bytes a PES header may hold, in each form.
constexpr size_t kMpeg2Stuffing = 32;
constexpr size_t kMpeg1Stuffing = 16;
// Output goes to the callback in blocks of about this size.
constexpr size_t kFlushAt = size_t(1) << 20;
// The smallest fraction the size mode asks for: a target below what the
// coarsest video comes to.
constexpr double kSmallestFraction = 1e-6;
// The size mode's calibrations: at most this many; a size this close to
// the target is taken; beyond this much video, a fraction this close to
// the last calibration's is taken as the sizes learnt there give it. A
// group's output follows the fraction in proportion only near where it was
// measured, and a short stream's few groups fill their last packs by
// chance: on a 3-second DVD stream at 25%, a fraction 12% from the first
// calibration's left the file 1.1% off, and one 2.5% from the second 1.1%
// the other way. On 150 seconds the first calibration's was within 0.2%.
constexpr int kCalibrations = 4;
constexpr double kCloseEnough = 0.004;
constexpr uint64_t kLongVideo = uint64_t(64) << 20;
constexpr double kCalibratedWithin = 0.03;

bool isVideoId(uint8_t id) {
    return (id & 0xF0) == 0xE0;
}

uint32_t be16(const uint8_t* p) {
    return uint32_t(p[0]) << 8 | p[1];
}

void putBe16(uint8_t* p, size_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

bool startCodePrefix(const uint8_t* p) {
    return p[0] == 0 && p[1] == 0 && p[2] == 1;
}

bool mpeg2Pack(const uint8_t* p) {
    return (p[4] >> 6) == 1;
}

// A pack header whose marker bits are all where they belong, in either
// form; `p` holds at least the header's fixed bytes.
bool packMarkersValid(const uint8_t* p) {
    if (mpeg2Pack(p))
        return (p[4] & 0x04) && (p[6] & 0x04) && (p[8] & 0x04) && (p[9] & 0x01) && (p[12] & 0x03) == 0x03;
    return (p[4] & 0xF1) == 0x21 && (p[6] & 0x01) && (p[8] & 0x01) && (p[9] & 0x80) && (p[11] & 0x01);
}

uint32_t programMuxRate(const uint8_t* p) {
    if (mpeg2Pack(p)) return uint32_t(p[10]) << 14 | uint32_t(p[11]) << 6 | p[12] >> 2;
    return uint32_t(p[9] & 0x7F) << 15 | uint32_t(p[10]) << 7 | p[11] >> 1;
}

// Moves a pack header's SCR on by the time `bytes` take at its
// program_mux_rate (in units of 50 bytes per second), rounded up.
void advanceScr(uint8_t* p, uint64_t bytes) {
    const uint64_t rate = uint64_t(programMuxRate(p)) * 50;
    if (rate == 0) return;
    if (mpeg2Pack(p)) {
        const uint64_t base = uint64_t(p[4] >> 3 & 7) << 30 | uint64_t(p[4] & 3) << 28 | uint64_t(p[5]) << 20 |
                              uint64_t(p[6] >> 3) << 15 | uint64_t(p[6] & 3) << 13 | uint64_t(p[7]) << 5 | p[8] >> 3;
        const uint64_t ext = uint64_t(p[8] & 3) << 7 | p[9] >> 1;
        const uint64_t scr = base * 300 + ext + (bytes * 27000000 + rate - 1) / rate;
        const uint64_t b = scr / 300 & ((uint64_t(1) << 33) - 1);
        const uint64_t e = scr % 300;
        p[4] = uint8_t(0x44 | (b >> 30 & 7) << 3 | (b >> 28 & 3));
        p[5] = uint8_t(b >> 20);
        p[6] = uint8_t((b >> 15 & 0x1F) << 3 | 0x04 | (b >> 13 & 3));
        p[7] = uint8_t(b >> 5);
        p[8] = uint8_t((b & 0x1F) << 3 | 0x04 | (e >> 7 & 3));
        p[9] = uint8_t((e & 0x7F) << 1 | 1);
        return;
    }
    const uint64_t base = uint64_t(p[4] >> 1 & 7) << 30 | uint64_t(p[5]) << 22 | uint64_t(p[6] >> 1) << 15 |
                          uint64_t(p[7]) << 7 | p[8] >> 1;
    const uint64_t b = (base + (bytes * 90000 + rate - 1) / rate) & ((uint64_t(1) << 33) - 1);
    p[4] = uint8_t(0x21 | (b >> 30 & 7) << 1);
    p[5] = uint8_t(b >> 22);
    p[6] = uint8_t((b >> 15 & 0x7F) << 1 | 1);
    p[7] = uint8_t(b >> 7);
    p[8] = uint8_t((b & 0x7F) << 1 | 1);
}

// What stands in front of a PES packet's payload.
struct PesHeader {
    size_t size = 0;      // the header's bytes, from the start code on
    size_t stuffing = 0;  // stuffing bytes among them
    bool mpeg2 = false;   // the form with PES_header_data_length, else an MPEG-1 system stream's
    bool timestamped = false;
};

// False when the packet's bytes hold no PES header of either form.
bool readPesHeader(const uint8_t* p, size_t size, PesHeader& h) {
    if (size < 7) return false;
    if ((p[6] >> 6) == 2) {
        if (size < 9 || 9 + size_t(p[8]) > size) return false;
        const size_t length = p[8];
        const uint8_t flags = p[7];
        const uint8_t PTS_DTS_flags = flags >> 6;
        size_t fields = PTS_DTS_flags == 2 ? 5 : PTS_DTS_flags == 3 ? 10 : 0;
        fields += (flags & 0x20 ? 6 : 0) + (flags & 0x10 ? 3 : 0) + (flags & 0x08 ? 1 : 0) + (flags & 0x04 ? 1 : 0) +
                  (flags & 0x02 ? 2 : 0);
        if ((flags & 0x01) && fields < length) {
            const uint8_t extension = p[9 + fields++];
            fields += extension & 0x80 ? 16 : 0;
            if ((extension & 0x40) && fields < length) fields += 1 + size_t(p[9 + fields]);
            fields += (extension & 0x20 ? 2 : 0) + (extension & 0x10 ? 2 : 0);
            if ((extension & 0x01) && fields < length) fields += 1 + size_t(p[9 + fields] & 0x7F);
        }
        h.size = 9 + length;
        h.stuffing = fields <= length ? length - fields : 0;
        h.mpeg2 = true;
        h.timestamped = (PTS_DTS_flags & 2) != 0;
        return true;
    }
    size_t k = 6;
    while (k < size && p[k] == 0xFF) ++k;
    const size_t stuffing = k - 6;
    if (stuffing > kMpeg1Stuffing) return false;
    if (k < size && (p[k] >> 6) == 1) k += 2;  // STD_buffer_scale and STD_buffer_size
    if (k >= size) return false;
    const uint8_t form = p[k] >> 4;
    const size_t timeBytes = form == 2 ? 5 : form == 3 ? 10 : p[k] == 0x0F ? 1 : 0;
    if (timeBytes == 0 || k + timeBytes > size) return false;
    h.size = k + timeBytes;
    h.stuffing = stuffing;
    h.mpeg2 = false;
    h.timestamped = form >= 2;
    return true;
}

// A queue in a vector, taken from the front; items keep absolute numbers,
// counted from the first ever pushed.
template <class T>
class Fifo {
public:
    bool empty() const { return m_head == m_items.size(); }
    size_t size() const { return m_items.size() - m_head; }
    T& front() { return m_items[m_head]; }
    T& back() { return m_items.back(); }
    T& operator[](size_t k) { return m_items[m_head + k]; }
    uint64_t nextNumber() const { return m_popped + size(); }
    T& at(uint64_t number) { return m_items[m_head + size_t(number - m_popped)]; }
    void push(T item) { m_items.push_back(std::move(item)); }
    void pop() {
        ++m_head;
        ++m_popped;
        // Taken items go once they are half the vector: each moves once on average.
        if (m_head >= 64 && 2 * m_head >= m_items.size()) {
            m_items.erase(m_items.begin(), m_items.begin() + std::ptrdiff_t(m_head));
            m_head = 0;
        }
    }

private:
    std::vector<T> m_items;
    size_t m_head = 0;
    uint64_t m_popped = 0;
};

enum class UnitType : uint8_t { packHeader, programEnd, packet, raw };

struct ParsedUnit {
    UnitType type = UnitType::raw;
    uint8_t streamId = 0;  // packets: the stream id; raw: that of a unit cut short
    bool cut = false;      // raw: a unit cut short by the input's end or by a pack header
    uint64_t offset = 0;
    size_t size = 0;
};

// Cuts the input into units. Bytes arrive in pieces and stay until released.
class PackParser {
public:
    void append(const uint8_t* data, size_t size) { m_bytes.insert(m_bytes.end(), data, data + size); }
    const uint8_t* at(uint64_t offset) const { return m_bytes.data() + size_t(offset - m_base); }
    uint64_t parsed() const { return m_next; }
    uint64_t end() const { return m_base + m_bytes.size(); }
    // Bytes in front of `offset` are no longer needed.
    void release(uint64_t offset) {
        const size_t drop = size_t(offset - m_base);
        if (drop < (size_t(1) << 16) || 2 * drop < m_bytes.size()) return;
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + std::ptrdiff_t(drop));
        m_base = offset;
    }

    // The next unit; false when it needs more bytes, or at the end when none are left.
    bool next(ParsedUnit& u, bool atEnd) {
        for (;;) {
            const size_t avail = size_t(end() - m_next);
            if (avail == 0) return false;
            if (!m_synced) {
                switch (resync(u, atEnd)) {
                    case Resync::unit: return true;
                    case Resync::wait: return false;
                    case Resync::synced: break;
                }
            }
            const uint8_t* p = at(m_next);
            size_t size = 0;
            const Start s = unitAt(p, avail, atEnd, size);
            if (s == Start::wait) return false;
            if (s == Start::none) {
                m_synced = false;
                m_searchFrom = m_next + 1;
                continue;
            }
            if (s == Start::cut) return raw(u, avail, p[3], true);
            // Whether a start code follows, and if not, where a pack header
            // inside the unit would end, is told only with its bytes here.
            if (avail < size + kLookBeyond && !atEnd) return false;
            if (avail >= size + 3 && !startCodePrefix(p + size)) {
                // The unit's length runs past the next unit: a pack header
                // inside it tells where it was cut off.
                const size_t inside = packHeaderWithin(p, size, avail);
                if (inside > 0) return raw(u, inside, p[3], true);
                m_synced = false;
                m_searchFrom = m_next + size;
            }
            u.type = p[3] == 0xBA ? UnitType::packHeader : p[3] == 0xB9 ? UnitType::programEnd : UnitType::packet;
            u.streamId = p[3];
            u.cut = false;
            u.offset = m_next;
            u.size = size;
            m_next += size;
            return true;
        }
    }

private:
    static constexpr size_t kLookBeyond = 14;  // an MPEG-2 pack header's fixed bytes
    enum class Start { unit, none, wait, cut };
    enum class Resync { unit, wait, synced };

    // Whether a unit begins at p, and its size.
    static Start unitAt(const uint8_t* p, size_t avail, bool atEnd, size_t& size) {
        const Start short_ = atEnd ? Start::cut : Start::wait;
        if (avail < 4) return atEnd ? Start::none : Start::wait;
        if (!startCodePrefix(p) || p[3] < 0xB9) return Start::none;
        if (p[3] == 0xB9) {
            size = 4;
        } else if (p[3] == 0xBA) {
            if (avail < 5) return short_;
            if (mpeg2Pack(p)) {
                if (avail < 14) return short_;
                size = 14 + (p[13] & 7);
            } else if ((p[4] >> 4) == 2) {
                size = 12;
            } else {
                return Start::none;
            }
        } else {
            if (avail < 6) return short_;
            size = 6 + be16(p + 4);
        }
        return avail < size ? short_ : Start::unit;
    }

    // Where a pack header with valid markers begins inside the unit at p, or 0.
    static size_t packHeaderWithin(const uint8_t* p, size_t size, size_t avail) {
        for (size_t k = 4; k + 3 < size; ++k) {
            const uint8_t* q = static_cast<const uint8_t*>(std::memchr(p + k, 0xBA, size - k));
            if (q == nullptr) return 0;
            k = size_t(q - p);
            if (k < 3 || k + 11 > avail || !startCodePrefix(q - 3)) continue;
            if (packMarkersValid(q - 3)) return k - 3;
        }
        return 0;
    }

    bool raw(ParsedUnit& u, size_t size, uint8_t streamId, bool cut) {
        u.type = UnitType::raw;
        u.streamId = cut ? streamId : 0;
        u.cut = cut;
        u.offset = m_next;
        u.size = size;
        m_next += size;
        return true;
    }

    // Out of step: the bytes up to the next place a unit really begins (a
    // pack header with valid markers, or a unit followed by a start code)
    // are a raw unit of their own.
    Resync resync(ParsedUnit& u, bool atEnd) {
        const uint64_t stop = end();
        uint64_t at = std::max(m_searchFrom, m_next);
        while (at + 3 <= stop) {
            const uint8_t* p = this->at(at);
            const uint8_t* one = static_cast<const uint8_t*>(std::memchr(p + 2, 0x01, size_t(stop - at) - 2));
            if (one == nullptr) break;
            const uint64_t candidate = at + uint64_t(one - p) - 2;
            if (one[-1] != 0 || one[-2] != 0) {
                at = candidate + 1;
                continue;
            }
            const size_t avail = size_t(stop - candidate);
            const uint8_t* c = this->at(candidate);
            size_t size = 0;
            const Start s = unitAt(c, avail, atEnd, size);
            bool accepted = false;
            bool wait = s == Start::wait;
            if (s == Start::unit) {
                if (c[3] == 0xBA)
                    accepted = packMarkersValid(c);
                else if (avail >= size + 3)
                    accepted = startCodePrefix(c + size);
                else if (atEnd)
                    accepted = true;
                else
                    wait = true;
            }
            if (accepted || wait) {
                m_searchFrom = candidate;
                if (candidate > m_next) {
                    raw(u, size_t(candidate - m_next), 0, false);
                    return Resync::unit;
                }
                if (wait) return Resync::wait;
                m_synced = true;
                return Resync::synced;
            }
            at = candidate + 1;
        }
        // No unit begins in what is here: all but the last bytes, which may
        // begin a start code, are raw.
        const uint64_t upTo = atEnd ? stop : std::max(m_next, stop - std::min<uint64_t>(stop, 3));
        m_searchFrom = upTo;
        if (upTo <= m_next) return Resync::wait;
        raw(u, size_t(upTo - m_next), 0, false);
        return Resync::unit;
    }

    std::vector<uint8_t> m_bytes;
    uint64_t m_base = 0;  // the input offset of m_bytes[0]
    uint64_t m_next = 0;  // where the next unit begins
    bool m_synced = true;
    uint64_t m_searchFrom = 0;
};

VideoKind kindOf(SequenceProbe::Verdict v) {
    switch (v) {
    case SequenceProbe::kMpeg2: return VideoKind::mpeg2;
    case SequenceProbe::kMpeg1: return VideoKind::mpeg1;
    case SequenceProbe::kOther: return VideoKind::other;
    case SequenceProbe::kUndecided: break;
    }
    return VideoKind::undecided;
}

// What each video stream id is, decided in the same way by the rewrite and
// by the survey.
class VideoStreams {
public:
    VideoKind kind(uint8_t id) const { return m_streams[id & 15].kind; }
    void see(uint8_t id, uint64_t offset) {
        Stream& s = m_streams[id & 15];
        if (s.seen) return;
        s.seen = true;
        s.firstOffset = offset;
        m_order.push_back(id);
        ++m_undecided;
    }
    // The kind once this payload has been read.
    VideoKind payload(uint8_t id, const uint8_t* p, size_t n) {
        Stream& s = m_streams[id & 15];
        s.kind = kindOf(s.probe.scan(p, n));
        if (s.kind != VideoKind::undecided) --m_undecided;
        return s.kind;
    }
    // Streams still undecided this far into the input, or at its end
    // (`end`), give up; gaveUp(id) hears of each.
    template <class GaveUp>
    void expire(uint64_t position, bool end, GaveUp&& gaveUp) {
        if (m_undecided == 0) return;
        for (const uint8_t id : m_order) {
            Stream& s = m_streams[id & 15];
            if (s.kind != VideoKind::undecided || (!end && position - s.firstOffset <= kDecideWithin)) continue;
            s.kind = VideoKind::unknown;
            --m_undecided;
            gaveUp(id);
        }
    }
    const std::vector<uint8_t>& order() const { return m_order; }

private:
    struct Stream {
        bool seen = false;
        uint64_t firstOffset = 0;
        VideoKind kind = VideoKind::undecided;
        SequenceProbe probe;
    };
    std::array<Stream, 16> m_streams;
    std::vector<uint8_t> m_order;
    int m_undecided = 0;
};

// The header of a PES packet that goes on with a payload begun in another:
// no timestamps, no alignment.
size_t continuationHeaderSize(bool mpeg2) {
    return mpeg2 ? 9 : 7;
}

void appendContinuationHeader(std::vector<uint8_t>& to, const uint8_t* original, bool mpeg2) {
    const uint8_t head[] = {0, 0, 1, original[3], 0, 0};
    to.insert(to.end(), head, head + 6);
    if (mpeg2) {
        const uint8_t rest[] = {uint8_t(original[6] & 0xFB), 0, 0};
        to.insert(to.end(), rest, rest + 3);
    } else {
        to.push_back(0x0F);
    }
}

void appendPadding(std::vector<uint8_t>& to, size_t at, size_t size) {
    const uint8_t head[] = {0, 0, 1, 0xBE, uint8_t((size - 6) >> 8), uint8_t(size - 6)};
    to.insert(to.begin() + std::ptrdiff_t(at), size - 6, uint8_t(0xFF));
    to.insert(to.begin() + std::ptrdiff_t(at), head, head + 6);
}

}  // namespace

std::string streamName(uint8_t id, VideoKind kind) {
    const char* what = "stream";
    if (isVideoId(id))
        what = kind == VideoKind::mpeg2 ? "MPEG-2 video" : kind == VideoKind::mpeg1 ? "MPEG-1 video" : "video";
    else if (id >= 0xC0)
        what = "MPEG audio";
    else if (id == 0xBD)
        what = "private stream 1";
    else if (id == 0xBF)
        what = "private stream 2, DVD navigation";
    else if (id == 0xBE)
        what = "padding";
    else if (id == 0xBC)
        what = "program stream map";
    else if (id == 0xBB)
        what = "system header";
    else if (id == 0xBA)
        what = "pack header";
    char text[64];
    std::snprintf(text, sizeof text, "stream 0x%02X (%s)", unsigned(id), what);
    return text;
}

std::vector<uint8_t> videoStreamIds(const uint8_t* data, size_t size) {
    PackParser parser;
    parser.append(data, size);
    std::vector<uint8_t> ids;
    const auto note = [&](uint8_t id) {
        if (isVideoId(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    ParsedUnit u;
    while (parser.next(u, false)) {
        if (u.type != UnitType::packet) continue;
        const uint8_t* p = parser.at(u.offset);
        note(u.streamId);
        // The system header's stream entries, three bytes each behind its first twelve.
        if (u.streamId == 0xBB)
            for (size_t k = 12; k + 3 <= u.size && (p[k] & 0x80); k += 3) note(p[k]);
    }
    return ids;
}

// The rewrite. Units wait in order, each pack with its units, until every
// video payload in the pack has its output settled; then the pack is
// written and its input bytes released.
struct ProgramRewriter::State {
    enum class UnitState : uint8_t { plain, held, pushed, settled };
    struct Unit {
        uint64_t offset = 0;
        size_t size = 0;
        uint16_t headerSize = 0;  // video: the PES header's bytes (at most 264)
        uint8_t headerStuffing = 0;
        uint8_t streamId = 0;
        UnitState state = UnitState::plain;
        bool padding = false;
        bool mpeg2Header = false;
        bool timestamped = false;
        uint64_t pack = 0;
        std::vector<uint8_t> output;
    };
    struct Pack {
        uint64_t offset = 0;
        size_t size = 0;
        size_t headerSize = 0;  // 0: units outside any pack, or bytes that are no unit
        uint64_t firstUnit = 0;
        uint64_t endUnit = 0;
        uint32_t waiting = 0;  // video units whose output is not settled yet
        bool closed = false;
        bool video = false;  // holds MPEG-2 video units
    };
    struct Stream {
        std::unique_ptr<VideoRelay> relay;
        Fifo<uint64_t> awaiting;  // units held or pushed, not yet settled
        size_t taken = 0;
    };
    // A video PES written into the pack being built.
    struct Placed {
        size_t offset;
        size_t header;
        size_t payload;
        uint64_t unit;
        size_t from;  // where its payload begins in the unit's output
        bool whole;   // with the unit's own header, not a continuation's
        size_t stuffing;
        bool mpeg2;
    };
    // Video a sector pack could not hold.
    struct Carried {
        uint64_t unit;
        size_t from;
        size_t size;
        bool whole;
    };
    struct Damage {
        uint64_t unreadable = 0;
        uint64_t cut = 0;
    };

    State(RelayFor relayFor, Write write, PackWritten packWritten)
        : m_relayFor(std::move(relayFor)), m_write(std::move(write)), m_packWritten(std::move(packWritten)) {}

    void pump(bool atEnd) {
        ParsedUnit u;
        while (m_parser.next(u, atEnd)) {
            m_bytesIn += u.size;
            take(u);
            m_videos.expire(m_parser.parsed(), false, [this](uint8_t id) { decided(id, VideoKind::unknown); });
        }
        emitReady();
    }

    void take(const ParsedUnit& u) {
        switch (u.type) {
            case UnitType::packHeader:
                closePack();
                openPack(u.offset, u.size);
                return;
            case UnitType::raw:
            case UnitType::programEnd:
                if (u.type == UnitType::raw) {
                    if (u.cut)
                        ++m_damage[u.streamId].cut;
                    else
                        m_garbageBytes += u.size;
                }
                closePack();
                openPack(u.offset, 0);
                addUnit(u, UnitState::plain);
                closePack();
                return;
            case UnitType::packet:
                break;
        }
        if (!m_packOpen) openPack(u.offset, 0);
        if (!isVideoId(u.streamId)) {
            addUnit(u, UnitState::plain);
            return;
        }
        m_videos.see(u.streamId, u.offset);
        VideoKind kind = m_videos.kind(u.streamId);
        const uint8_t* p = m_parser.at(u.offset);
        PesHeader h;
        if (kind != VideoKind::undecided && kind != VideoKind::mpeg2) {
            addUnit(u, UnitState::plain);
            return;
        }
        if (!readPesHeader(p, u.size, h)) {
            ++m_damage[u.streamId].unreadable;
            addUnit(u, UnitState::plain);
            return;
        }
        if (h.size == u.size) {
            addUnit(u, UnitState::plain);
            return;
        }
        Unit& unit = addUnit(u, UnitState::held);
        unit.headerSize = uint16_t(h.size);
        unit.headerStuffing = uint8_t(std::min<size_t>(h.stuffing, 255));
        unit.mpeg2Header = h.mpeg2;
        unit.timestamped = h.timestamped;
        Pack& pack = m_packs.back();
        pack.video = true;
        ++pack.waiting;
        Stream& s = m_streams[u.streamId & 15];
        const uint64_t number = m_units.nextNumber() - 1;
        s.awaiting.push(number);
        if (kind == VideoKind::mpeg2) {
            push(s, number);
            settle(s);
            return;
        }
        kind = m_videos.payload(u.streamId, p + h.size, u.size - h.size);
        if (kind != VideoKind::undecided) decided(u.streamId, kind);
    }

    void openPack(uint64_t offset, size_t headerSize) {
        Pack p;
        p.offset = offset;
        p.size = headerSize;
        p.headerSize = headerSize;
        p.firstUnit = p.endUnit = m_units.nextNumber();
        m_packs.push(p);
        m_packOpen = true;
    }

    void closePack() {
        if (!m_packOpen) return;
        m_packs.back().closed = true;
        m_packOpen = false;
    }

    Unit& addUnit(const ParsedUnit& u, UnitState state) {
        Unit unit;
        unit.offset = u.offset;
        unit.size = u.size;
        unit.streamId = u.streamId;
        unit.state = state;
        unit.padding = u.type == UnitType::packet && u.streamId == 0xBE;
        unit.pack = m_packs.nextNumber() - 1;
        m_units.push(std::move(unit));
        Pack& p = m_packs.back();
        p.size += u.size;
        ++p.endUnit;
        return m_units.back();
    }

    void push(Stream& s, uint64_t number) {
        Unit& u = m_units.at(number);
        s.relay->push(m_parser.at(u.offset) + u.headerSize, u.size - u.headerSize, u.timestamped);
        if (!s.relay->ok()) m_ok = false;
        u.state = UnitState::pushed;
    }

    // The units whose payloads the relay has settled take their output.
    void settle(Stream& s) {
        while (s.taken < s.relay->settled()) {
            Unit& u = m_units.at(s.awaiting.front());
            s.awaiting.pop();
            u.output = s.relay->take(s.taken++);
            u.state = UnitState::settled;
            --m_packs.at(u.pack).waiting;
        }
    }

    // A held stream has shown what it is: MPEG-2 video goes through a relay
    // from its first payload on, anything else leaves as it came.
    void decided(uint8_t id, VideoKind kind) {
        Stream& s = m_streams[id & 15];
        if (kind == VideoKind::mpeg2) {
            s.relay = std::make_unique<VideoRelay>(m_relayFor(id));
            for (size_t k = 0; k < s.awaiting.size(); ++k) push(s, s.awaiting[k]);
            settle(s);
            return;
        }
        while (!s.awaiting.empty()) {
            Unit& u = m_units.at(s.awaiting.front());
            s.awaiting.pop();
            u.state = UnitState::plain;
            --m_packs.at(u.pack).waiting;
        }
    }

    void finish() {
        pump(true);
        closePack();
        m_videos.expire(m_parser.parsed(), true, [this](uint8_t id) { decided(id, VideoKind::unknown); });
        for (Stream& s : m_streams) {
            if (!s.relay) continue;
            s.relay->finish();
            settle(s);
        }
        emitReady();
        flush();
    }

    void emitReady() {
        while (!m_packs.empty()) {
            Pack& p = m_packs.front();
            if (!p.closed || p.waiting > 0) break;
            emit(p);
            for (uint64_t k = p.firstUnit; k < p.endUnit; ++k) m_units.pop();
            m_packs.pop();
        }
        m_parser.release(m_packs.empty() ? m_parser.parsed() : m_packs.front().offset);
        if (m_out.size() >= kFlushAt) flush();
    }

    void put(const uint8_t* data, size_t size, const Pack& from, bool continuation) {
        if (from.headerSize > 0 && m_packWritten) {
            WrittenPack w;
            w.inputOffset = from.offset;
            w.outputOffset = m_bytesOut;
            w.outputSize = uint32_t(size);
            w.continuation = continuation;
            m_packWritten(w);
        }
        m_out.insert(m_out.end(), data, data + size);
        m_bytesOut += size;
    }

    void flush() {
        if (m_out.empty()) return;
        m_write(m_out.data(), m_out.size());
        m_out.clear();
    }

    void emit(const Pack& p) {
        const uint8_t* bytes = m_parser.at(p.offset);
        if (!p.video) {
            put(bytes, p.size, p, false);
            return;
        }
        m_build.assign(bytes, bytes + p.headerSize);
        m_placed.clear();
        size_t videoEnd = m_build.size();
        bool content = false;
        for (uint64_t k = p.firstUnit; k < p.endUnit; ++k) {
            Unit& u = m_units.at(k);
            if (u.state == UnitState::plain) {
                const uint8_t* b = m_parser.at(u.offset);
                m_build.insert(m_build.end(), b, b + u.size);
                content = content || !u.padding;
                continue;
            }
            if (!u.output.empty()) {
                placePes(k, u);
                content = true;
            }
            videoEnd = m_build.size();
        }
        if (!content) return;
        if (p.headerSize == 0 || p.size != kSector) {
            put(m_build.data(), m_build.size(), p, false);
            return;
        }
        fitSector(p, videoEnd);
    }

    // The unit's output as PES packets of at most 65535 bytes each.
    void placePes(uint64_t number, const Unit& u) {
        const uint8_t* header = m_parser.at(u.offset);
        const size_t total = u.output.size();
        for (size_t done = 0; done < total;) {
            const bool first = done == 0;
            const size_t h = first ? u.headerSize : continuationHeaderSize(u.mpeg2Header);
            const size_t n = std::min(total - done, kMaxPesLength + 6 - h);
            const size_t offset = m_build.size();
            if (first)
                m_build.insert(m_build.end(), header, header + h);
            else
                appendContinuationHeader(m_build, header, u.mpeg2Header);
            putBe16(&m_build[offset + 4], h - 6 + n);
            m_build.insert(m_build.end(), u.output.begin() + std::ptrdiff_t(done), u.output.begin() + std::ptrdiff_t(done + n));
            m_placed.push_back({offset, h, n, number, done, first, first ? u.headerStuffing : size_t(0), u.mpeg2Header});
            done += n;
        }
    }

    // Fills the pack being built up by `missing` bytes: a padding packet at
    // `at` where there is room for one, else stuffing in the last video
    // PES header. False when neither fits.
    bool makeUp(size_t missing, size_t at) {
        if (missing >= 6) {
            appendPadding(m_build, at, missing);
            return true;
        }
        if (m_placed.empty()) return false;
        Placed& v = m_placed.back();
        if (v.stuffing + missing > (v.mpeg2 ? kMpeg2Stuffing : kMpeg1Stuffing)) return false;
        if (v.mpeg2 && m_build[v.offset + 8] + missing > 255) return false;
        m_build.insert(m_build.begin() + std::ptrdiff_t(v.mpeg2 ? v.offset + v.header : v.offset + 6), missing, uint8_t(0xFF));
        if (v.mpeg2) m_build[v.offset + 8] = uint8_t(m_build[v.offset + 8] + missing);
        putBe16(&m_build[v.offset + 4], be16(&m_build[v.offset + 4]) + missing);
        v.header += missing;
        v.stuffing += missing;
        return true;
    }

    // A 2048-byte pack stays 2048 bytes; what it cannot hold goes on in
    // packs of its own right behind it.
    void fitSector(const Pack& p, size_t videoEnd) {
        if (m_build.size() < kSector && !makeUp(kSector - m_build.size(), videoEnd)) ++m_unevenPacks;
        m_carried.clear();
        while (m_build.size() > kSector && !m_placed.empty()) {
            Placed& v = m_placed.back();
            const size_t over = m_build.size() - kSector;
            const size_t end = v.offset + v.header + v.payload;
            if (over < v.payload) {
                m_carried.push_back({v.unit, v.from + v.payload - over, over, false});
                m_build.erase(m_build.begin() + std::ptrdiff_t(end - over), m_build.begin() + std::ptrdiff_t(end));
                v.payload -= over;
                putBe16(&m_build[v.offset + 4], be16(&m_build[v.offset + 4]) - over);
            } else {
                // The whole PES moves on; what it leaves is at least its header, room for padding.
                m_carried.push_back({v.unit, v.from, v.payload, v.whole});
                const size_t at = v.offset;
                m_build.erase(m_build.begin() + std::ptrdiff_t(at), m_build.begin() + std::ptrdiff_t(end));
                m_placed.pop_back();
                if (m_build.size() < kSector && !makeUp(kSector - m_build.size(), at)) ++m_unevenPacks;
            }
        }
        put(m_build.data(), m_build.size(), p, false);
        std::reverse(m_carried.begin(), m_carried.end());
        const uint8_t* packHeader = m_parser.at(p.offset);
        for (size_t next = 0, count = 1; next < m_carried.size(); ++count) {
            m_build.assign(packHeader, packHeader + p.headerSize);
            advanceScr(m_build.data(), count * kSector);
            m_placed.clear();
            size_t room = kSector - p.headerSize;
            while (next < m_carried.size()) {
                Carried& c = m_carried[next];
                const Unit& u = m_units.at(c.unit);
                const uint8_t* header = m_parser.at(u.offset);
                const size_t h = c.whole ? u.headerSize : continuationHeaderSize(u.mpeg2Header);
                if (room <= h) break;
                const size_t n = std::min(c.size, room - h);
                const size_t offset = m_build.size();
                if (c.whole)
                    m_build.insert(m_build.end(), header, header + h);
                else
                    appendContinuationHeader(m_build, header, u.mpeg2Header);
                putBe16(&m_build[offset + 4], h - 6 + n);
                m_build.insert(m_build.end(), u.output.begin() + std::ptrdiff_t(c.from),
                             u.output.begin() + std::ptrdiff_t(c.from + n));
                m_placed.push_back({offset, h, n, c.unit, c.from, c.whole, c.whole ? u.headerStuffing : size_t(0),
                                  u.mpeg2Header});
                room -= h + n;
                c.from += n;
                c.size -= n;
                c.whole = false;
                if (c.size == 0) ++next;
            }
            if (room > 0 && !makeUp(room, m_build.size())) ++m_unevenPacks;
            put(m_build.data(), m_build.size(), p, true);
            ++m_packsAdded;
        }
    }

    std::vector<std::string> warnings() const {
        std::vector<std::string> lines;
        char text[256];
        for (size_t id = 0; id < m_damage.size(); ++id) {
            const std::string name = streamName(uint8_t(id), isVideoId(uint8_t(id)) ? m_videos.kind(uint8_t(id)) : VideoKind::undecided);
            const auto count = [&](uint64_t n, const char* what) {
                std::snprintf(text, sizeof text, "%s: %llu %s %s %s copied as %s", name.c_str(), (unsigned long long)n,
                              n == 1 ? "packet" : "packets", what, n == 1 ? "was" : "were", n == 1 ? "it is" : "they are");
                lines.push_back(text);
            };
            if (m_damage[id].unreadable > 0) count(m_damage[id].unreadable, "whose PES header could not be read");
            if (m_damage[id].cut > 0) count(m_damage[id].cut, "cut short");
        }
        if (m_garbageBytes > 0) {
            std::snprintf(text, sizeof text, "%llu bytes that belong to no pack or packet were copied as they are",
                          (unsigned long long)m_garbageBytes);
            lines.push_back(text);
        }
        if (m_unevenPacks > 0) {
            std::snprintf(text, sizeof text, "%llu packs of 2048 bytes could not be filled up again and are shorter",
                          (unsigned long long)m_unevenPacks);
            lines.push_back(text);
        }
        for (const uint8_t id : m_videos.order()) {
            const VideoKind kind = m_videos.kind(id);
            if (kind == VideoKind::mpeg2) continue;
            lines.push_back(streamName(id, kind) + (kind == VideoKind::unknown
                                                        ? " showed no sequence header in its first 4 MiB and was copied as it is"
                                                        : " is not requantized: copied as it is"));
        }
        return lines;
    }

    RelayFor m_relayFor;
    Write m_write;
    PackWritten m_packWritten;
    PackParser m_parser;
    VideoStreams m_videos;
    std::array<Stream, 16> m_streams;
    Fifo<Unit> m_units;
    Fifo<Pack> m_packs;
    bool m_packOpen = false;
    bool m_ok = true;
    uint64_t m_bytesIn = 0;
    uint64_t m_bytesOut = 0;
    std::vector<uint8_t> m_out;
    // The pack being built, reused from pack to pack.
    std::vector<uint8_t> m_build;
    std::vector<Placed> m_placed;
    std::vector<Carried> m_carried;
    std::array<Damage, 256> m_damage;
    uint64_t m_garbageBytes = 0;
    uint64_t m_unevenPacks = 0;
    uint64_t m_packsAdded = 0;
};

ProgramRewriter::ProgramRewriter(RelayFor relayFor, Write write, PackWritten packWritten)
    : m(std::make_unique<State>(std::move(relayFor), std::move(write), std::move(packWritten))) {}

ProgramRewriter::~ProgramRewriter() = default;

void ProgramRewriter::feed(const uint8_t* data, size_t size) {
    m->m_parser.append(data, size);
    m->pump(false);
}

void ProgramRewriter::finish() {
    m->finish();
}

bool ProgramRewriter::ok() const {
    return m->m_ok;
}

uint64_t ProgramRewriter::bytesIn() const {
    return m->m_bytesIn;
}

uint64_t ProgramRewriter::bytesOut() const {
    return m->m_bytesOut;
}

std::vector<ProgramRewriter::VideoStream> ProgramRewriter::videoStreams() const {
    std::vector<VideoStream> result;
    for (const uint8_t id : m->m_videos.order()) result.push_back({id, m->m_videos.kind(id), m->m_streams[id & 15].relay.get()});
    return result;
}

std::vector<std::string> ProgramRewriter::warnings() const {
    return m->warnings();
}

uint64_t ProgramRewriter::packsAdded() const {
    return m->m_packsAdded;
}

// The survey notes, per pack that holds MPEG-2 video, the bytes that stay
// and its video payloads; per payload its group: the payloads from one PES
// with a PTS in which a picture's access unit begins up to the next such PES
// of its stream, which share their pictures' output.
struct ProgramSurvey::State {
    struct Payload {
        uint32_t pack = 0;
        uint32_t group = 0;
        uint32_t at = 0;      // where it begins in its pack
        uint32_t before = 0;  // the group's payload bytes in front of it
        uint16_t size = 0;    // 0 once its stream turned out to be no MPEG-2 video
        uint16_t header = 0;
        uint8_t stream = 0;       // stream id - 0xE0
        uint8_t pictureType = 0;  // picture_coding_type of the picture whose access unit begins in it; 0: not known
        bool timestamped = false;
        bool picture = false;  // a picture's access unit begins in it
        bool last = false;     // the last of its group, which takes what the others leave
    };
    struct Group {
        uint64_t bytes = 0;
        // Its output over bytes × fraction: 1 until a calibration tells.
        double scale = 1.0;
        // Where groups are held to what they can keep: the most it may come to.
        double most = std::numeric_limits<double>::infinity();
        uint8_t stream = 0;
        uint8_t pictureType = 0;
    };
    struct VideoPack {
        uint64_t offset = 0;
        uint64_t fixed = 0;  // the bytes that stay: pack header and other packets
        uint32_t firstPayload = 0;
        uint32_t endPayload = 0;
        size_t headerSize = 0;
        size_t size = 0;
        bool video = false;
        bool sector = false;
        bool content = false;  // something other than padding stays in it
    };
    struct Stream {
        uint32_t window = 0xFFFFFFFF;  // the last bytes of its payloads so far
        int64_t last = -1;             // the payload they are in
        int64_t unit = -1;             // the payload the latest access unit begins in
        bool inSlices = false;
        std::vector<uint32_t> held;    // payloads while the stream is undecided
        uint64_t bytes = 0;
        std::unique_ptr<VideoRelay> relay;  // calibration
        std::vector<uint32_t> pushed;       // the group of each payload pushed
        size_t taken = 0;
    };

    void pump(bool atEnd) {
        ParsedUnit u;
        while (m_parser.next(u, atEnd)) {
            take(u);
            m_videos.expire(m_parser.parsed(), false, [this](uint8_t id) { decided(id, VideoKind::unknown); });
        }
        m_parser.release(m_parser.parsed());
    }

    void take(const ParsedUnit& u) {
        if (u.type != UnitType::packet) {
            closePack();
            if (u.type == UnitType::packHeader)
                openPack(u.offset, u.size);
            else
                m_fixedBytes += u.size;
            return;
        }
        if (!m_open) openPack(u.offset, 0);
        m_current.size += u.size;
        const uint8_t* p = m_parser.at(u.offset);
        PesHeader h;
        const bool video = isVideoId(u.streamId);
        if (video) m_videos.see(u.streamId, u.offset);
        VideoKind kind = video ? m_videos.kind(u.streamId) : VideoKind::undecided;
        if (!video || (kind != VideoKind::undecided && kind != VideoKind::mpeg2) || !readPesHeader(p, u.size, h) ||
            h.size == u.size) {
            m_current.fixed += u.size;
            m_current.content = m_current.content || u.streamId != 0xBE;
            return;
        }
        m_current.video = true;
        Payload d;
        d.pack = uint32_t(m_packs.size());
        d.at = uint32_t(u.offset + h.size - m_current.offset);
        d.size = uint16_t(u.size - h.size);
        d.header = uint16_t(h.size);
        d.stream = uint8_t(u.streamId & 15);
        d.timestamped = h.timestamped;
        m_payloads.push_back(d);
        notePictures(d.stream, p + h.size, d.size);
        if (kind == VideoKind::undecided) {
            m_streams[d.stream].held.push_back(uint32_t(m_payloads.size() - 1));
            kind = m_videos.payload(u.streamId, p + h.size, d.size);
            if (kind != VideoKind::undecided) decided(u.streamId, kind);
        }
    }

    // A start code whose first byte lies in payload `at`: a picture's
    // access unit begins at the first sequence header, GOP header or
    // picture start code behind slices (or the stream's first), and takes
    // its picture's type.
    void startCode(Stream& s, size_t at, uint8_t code, int typeByte) {
        if (code >= 0x01 && code <= 0xAF) {
            s.inSlices = true;
            return;
        }
        if (code != 0xB3 && code != 0xB8 && code != 0x00) return;
        if (s.inSlices || s.unit < 0) {
            s.unit = int64_t(at);
            s.inSlices = false;
            m_payloads[at].picture = true;
        }
        Payload& unit = m_payloads[size_t(s.unit)];
        if (code == 0x00 && unit.pictureType == 0 && typeByte >= 0) unit.pictureType = uint8_t(typeByte >> 3 & 7);
    }

    void notePictures(uint8_t stream, const uint8_t* p, size_t n) {
        Stream& s = m_streams[stream];
        const size_t index = m_payloads.size() - 1;
        // Across the seam: a start code begun in the payload before.
        for (size_t i = 0; i < std::min<size_t>(n, 3); ++i) {
            s.window = s.window << 8 | p[i];
            if ((s.window & 0xFFFFFF00) == 0x100) startCode(s, size_t(s.last), p[i], i + 2 < n ? p[i + 2] : -1);
        }
        for (size_t i = 2; i + 1 < n;) {
            const uint8_t* one = static_cast<const uint8_t*>(std::memchr(p + i, 0x01, n - 1 - i));
            if (one == nullptr) break;
            const size_t k = size_t(one - p);
            if (p[k - 1] == 0 && p[k - 2] == 0) startCode(s, index, p[k + 1], k + 3 < n ? p[k + 3] : -1);
            i = k + 1;
        }
        if (n > 3) s.window = uint32_t(p[n - 4]) << 24 | uint32_t(p[n - 3]) << 16 | uint32_t(p[n - 2]) << 8 | p[n - 1];
        s.last = int64_t(index);
    }

    void decided(uint8_t id, VideoKind kind) {
        Stream& s = m_streams[id & 15];
        if (kind != VideoKind::mpeg2) {
            for (const uint32_t k : s.held) {
                Payload& d = m_payloads[k];
                VideoPack& pack = d.pack == m_packs.size() ? m_current : m_packs[d.pack];
                pack.fixed += d.header + d.size;
                pack.content = true;
                d.size = 0;
                d.header = 0;
            }
        }
        s.held.clear();
    }

    void openPack(uint64_t offset, size_t headerSize) {
        m_current = VideoPack();
        m_current.offset = offset;
        m_current.fixed = headerSize;
        m_current.headerSize = headerSize;
        m_current.size = headerSize;
        m_current.firstPayload = uint32_t(m_payloads.size());
        m_open = true;
    }

    void closePack() {
        if (!m_open) return;
        m_open = false;
        if (!m_current.video) {
            m_fixedBytes += m_current.fixed;
            return;
        }
        m_current.endPayload = uint32_t(m_payloads.size());
        m_current.sector = m_current.headerSize > 0 && m_current.size == kSector;
        m_packs.push_back(m_current);
    }

    void finish() {
        pump(true);
        closePack();
        m_videos.expire(m_parser.parsed(), true, [this](uint8_t id) { decided(id, VideoKind::unknown); });
        std::array<int64_t, 16> group;
        std::array<int64_t, 16> last;
        group.fill(-1);
        last.fill(-1);
        for (size_t i = 0; i < m_payloads.size(); ++i) {
            Payload& d = m_payloads[i];
            if (d.size == 0) continue;
            m_streams[d.stream].bytes += d.size;
            // A stream without timestamps still gets groups, of at most 4 GiB.
            const bool begins = group[d.stream] < 0 || (d.timestamped && d.picture) ||
                                m_groups[size_t(group[d.stream])].bytes + d.size > UINT32_MAX;
            if (begins) {
                if (last[d.stream] >= 0) m_payloads[size_t(last[d.stream])].last = true;
                group[d.stream] = int64_t(m_groups.size());
                Group g;
                g.stream = d.stream;
                g.pictureType = d.pictureType;
                m_groups.push_back(g);
            }
            d.group = uint32_t(group[d.stream]);
            d.before = uint32_t(m_groups[d.group].bytes);
            m_groups[d.group].bytes += d.size;
            last[d.stream] = int64_t(i);
        }
        for (const int64_t k : last)
            if (k >= 0) m_payloads[size_t(k)].last = true;
    }

    uint64_t outputBytes(double fraction) const {
        uint64_t total = m_fixedBytes;
        for (const VideoPack& pack : m_packs) {
            uint64_t bytes = pack.fixed;
            bool kept = pack.content;
            for (uint32_t k = pack.firstPayload; k < pack.endPayload; ++k) {
                const Payload& d = m_payloads[k];
                if (d.size == 0) continue;
                const Group& g = m_groups[d.group];
                const double output = std::floor(double(g.bytes) * fraction * g.scale);
                const double share = (m_groupsHeld ? std::min(output, g.most) : output) - double(d.before);
                if (share <= 0.0) continue;
                bytes += d.header + (d.last ? uint64_t(share) : std::min<uint64_t>(d.size, uint64_t(share)));
                kept = true;
            }
            if (!kept) continue;
            if (!pack.sector) {
                total += bytes;
                continue;
            }
            // What a sector cannot hold goes on in sectors of its own.
            const uint64_t room = kSector - pack.headerSize - continuationHeaderSize(true);
            total += kSector * (1 + (bytes > kSector ? (bytes - kSector + room - 1) / room : 0));
        }
        return total;
    }

    // The calibration: the input again, from its first byte, each MPEG-2
    // video payload through its stream's relay.
    void startCalibration(const ProgramSurvey::RelayFor& relayFor) {
        m_calibrating = true;
        m_position = 0;
        m_next = 0;
        m_payload.clear();
        for (uint8_t s = 0; s < 16; ++s) {
            if (m_streams[s].bytes == 0) continue;
            m_streams[s].relay = std::make_unique<VideoRelay>(relayFor(uint8_t(0xE0 | s)));
            m_streams[s].pushed.clear();
            m_streams[s].taken = 0;
        }
        m_groupOutput.assign(m_groups.size(), 0);
    }

    void calibrationFeed(const uint8_t* data, size_t size) {
        const uint64_t end = m_position + size;
        while (m_next < m_payloads.size()) {
            const Payload& d = m_payloads[m_next];
            if (d.size == 0) {
                ++m_next;
                continue;
            }
            const uint64_t from = m_packs[d.pack].offset + d.at;
            const uint64_t to = from + d.size;
            if (from >= end) break;
            const uint64_t copyFrom = std::max(from, m_position);
            const uint64_t copyTo = std::min(to, end);
            m_payload.insert(m_payload.end(), data + (copyFrom - m_position), data + (copyTo - m_position));
            if (to > end) break;
            Stream& s = m_streams[d.stream];
            s.relay->push(m_payload.data(), m_payload.size(), d.timestamped);
            s.pushed.push_back(d.group);
            settle(s);
            m_payload.clear();
            ++m_next;
        }
        m_position = end;
    }

    void settle(Stream& s) {
        for (; s.taken < s.relay->settled(); ++s.taken) m_groupOutput[s.pushed[s.taken]] += s.relay->take(s.taken).size();
    }

    // Each group scales as the engine's output for it did.
    bool finishCalibration(double fraction) {
        m_calibrating = false;
        bool ok = true;
        for (Stream& s : m_streams) {
            if (!s.relay) continue;
            s.relay->finish();
            settle(s);
            ok = ok && s.relay->ok();
            s.relay.reset();
        }
        for (size_t k = 0; k < m_groups.size(); ++k) {
            Group& g = m_groups[k];
            if (g.bytes == 0) continue;
            g.scale = double(m_groupOutput[k]) / (double(g.bytes) * fraction);
            g.most = double(std::max(g.bytes, m_groupOutput[k]));
        }
        return ok;
    }

    PackParser m_parser;
    VideoStreams m_videos;
    std::array<Stream, 16> m_streams;
    std::vector<Payload> m_payloads;
    std::vector<Group> m_groups;
    std::vector<VideoPack> m_packs;
    uint64_t m_fixedBytes = 0;  // everything outside the packs that hold MPEG-2 video
    VideoPack m_current;        // the pack being walked
    bool m_open = false;
    bool m_calibrating = false;
    uint64_t m_position = 0;  // calibration: the input offset of the next byte fed
    size_t m_next = 0;        // calibration: the next payload
    std::vector<uint8_t> m_payload;
    std::vector<uint64_t> m_groupOutput;
    bool m_groupsHeld = false;
};

ProgramSurvey::ProgramSurvey(bool groupsHeld) : m(std::make_unique<State>()) {
    m->m_groupsHeld = groupsHeld;
}

ProgramSurvey::~ProgramSurvey() = default;

void ProgramSurvey::feed(const uint8_t* data, size_t size) {
    if (m->m_calibrating) {
        m->calibrationFeed(data, size);
        return;
    }
    m->m_parser.append(data, size);
    m->pump(false);
}

void ProgramSurvey::finish() {
    m->finish();
}

void ProgramSurvey::calibrate(const RelayFor& relayFor) {
    m->startCalibration(relayFor);
}

bool ProgramSurvey::finishCalibration(double fraction) {
    return m->finishCalibration(fraction);
}

uint64_t ProgramSurvey::outputBytes(double fraction) const {
    return m->outputBytes(fraction);
}

uint64_t ProgramSurvey::videoBytes(uint8_t streamId) const {
    return m->m_streams[streamId & 15].bytes;
}

std::vector<ProgramRewriter::VideoStream> ProgramSurvey::videoStreams() const {
    std::vector<ProgramRewriter::VideoStream> result;
    for (const uint8_t id : m->m_videos.order()) result.push_back({id, m->m_videos.kind(id), nullptr});
    return result;
}

namespace {

uint64_t allVideoBytes(const ProgramSurvey& survey) {
    uint64_t bytes = 0;
    for (const auto& s : survey.videoStreams()) bytes += survey.videoBytes(s.streamId);
    return bytes;
}

uint64_t outputBytes(const std::vector<SurveyedStream>& streams, uint64_t fixedBytes, double fraction) {
    uint64_t bytes = fixedBytes;
    for (const SurveyedStream& s : streams) bytes += s.survey->outputBytes(fraction);
    return bytes;
}

}  // namespace

double fractionFor(const std::vector<SurveyedStream>& streams, uint64_t fixedBytes, double targetBytes) {
    if (double(outputBytes(streams, fixedBytes, 1.0)) <= targetBytes) return 1.0;
    double low = 0.0;
    double high = 1.0;
    for (int k = 0; k < 40; ++k) {
        const double middle = (low + high) / 2;
        (double(outputBytes(streams, fixedBytes, middle)) <= targetBytes ? low : high) = middle;
    }
    return std::max(low, kSmallestFraction);
}

double calibratedFraction(const std::vector<SurveyedStream>& streams, uint64_t fixedBytes, double targetBytes,
                          uint32_t ratioPercent, mpeg2requant::SliceWorkers* workers, const Calibrations& calibrations) {
    uint64_t allVideo = 0;
    for (const SurveyedStream& s : streams) allVideo += allVideoBytes(*s.survey);
    double fraction = fractionFor(streams, fixedBytes, targetBytes);
    // A calibration tells the output's size at its own fraction and near
    // it. The fraction is taken once the size there is within kCloseEnough
    // of the target; else the next calibration is where the sizes learnt
    // say, between the fractions seen too small and too large. A long
    // stream's many groups make what is learnt near a fraction hold a little
    // further from it: there the fraction the sizes give is taken once it is
    // within kCalibratedWithin of the calibration's, without running the
    // engine again to see.
    double low = 0.0;
    double high = 1.0;
    double fitting = -1.0;  // the largest fraction calibrated whose output the target held
    double lowReached = 0.0;
    double highReached = 0.0;
    for (int round = 0; fraction < 1.0 && round < calibrations.most; ++round) {
        SizeTarget near;
        near.fraction = fraction;
        for (const SurveyedStream& s : streams) {
            // The pool's threads serve one engine at a time: each walk's first stream's.
            bool workersTaken = false;
            s.survey->calibrate([&](uint8_t) {
                RelaySettings settings{ratioPercent, near, workersTaken ? nullptr : workers};
                workersTaken = true;
                return settings;
            });
            s.walk(*s.survey);
            if (!s.survey->finishCalibration(near.fraction)) fail("out of memory");
        }
        const double reached = double(outputBytes(streams, fixedBytes, near.fraction));
        const bool fits = reached <= targetBytes;
        if (fits) fitting = std::max(fitting, near.fraction);
        // Close enough, or out of reach: nothing smaller can be asked for.
        if (std::fabs(reached - targetBytes) <= kCloseEnough * targetBytes && (fits || !calibrations.limit)) break;
        if (near.fraction <= kSmallestFraction) break;
        (reached < targetBytes ? low : high) = near.fraction;
        (reached < targetBytes ? lowReached : highReached) = reached;
        fraction = fractionFor(streams, fixedBytes, targetBytes);
        // Where the target is a limit and calibrations lie on both sides of
        // it, the next goes between them by their sizes: on a few seconds of
        // video the sizes learnt at each side put the fraction at the other.
        if (calibrations.limit && low > 0.0 && high < 1.0)
            fraction = low + (high - low) * (targetBytes - lowReached) / (highReached - lowReached);
        if (fraction <= low || fraction >= high) fraction = (low + high) / 2;
        if (!calibrations.limit && allVideo > kLongVideo &&
            std::fabs(fraction - near.fraction) <= kCalibratedWithin * near.fraction)
            break;
    }
    return calibrations.limit && fitting >= 0.0 ? fitting : fraction;
}

namespace {

bool anyOfKind(const std::vector<ProgramRewriter::VideoStream>& streams, VideoKind kind) {
    return std::any_of(streams.begin(), streams.end(), [kind](const ProgramRewriter::VideoStream& s) { return s.kind == kind; });
}

std::string noVideo(const ContainerRun& run, const std::vector<ProgramRewriter::VideoStream>& streams) {
    return noMpeg2Video(run, anyOfKind(streams, VideoKind::mpeg1));
}

}  // namespace

int rewriteProgramStream(const ContainerRun& run, const uint8_t* head, size_t headSize, SampleCutter* pipe) {
    const RewriteRun rewrite(run, pipe);
    const bool sizeMode = rewrite.sizeMode();
    const bool fileTarget = rewrite.fileTarget();
    const double targetFileBytes = rewrite.fileTargetBytes();

    // The pool's threads serve one engine at a time: each walk's first stream's.
    bool workersTaken = false;
    const auto settingsWith = [&](const SizeTarget& target) {
        RelaySettings settings{run.ratioPercent, target, workersTaken ? nullptr : run.workers};
        workersTaken = true;
        return settings;
    };
    const auto walk = [&](ProgramSurvey& survey) {
        rewrite.survey([&](const uint8_t* data, size_t size) { survey.feed(data, size); });
    };

    // The size mode on a file: a first walk tells what the output's size
    // depends on and each stream's share of the video, and a second one,
    // through the engine, how each group of pictures comes out near the
    // target. A pipe, which cannot be read twice, gets N% of its video.
    SizeTarget target;
    if (sizeMode && run.bitsPerSecond <= 0.0) target.fraction = run.sizePercent / 100.0;
    ProgramSurvey survey;
    uint64_t allVideo = 0;
    if (sizeMode && pipe == nullptr) {
        walk(survey);
        survey.finish();
        const std::vector<ProgramRewriter::VideoStream> found = survey.videoStreams();
        if (!anyOfKind(found, VideoKind::mpeg2)) fail(noVideo(run, found));
        allVideo = allVideoBytes(survey);
        if (fileTarget)
            target.fraction = calibratedFraction({{&survey, walk}}, 0, targetFileBytes, run.ratioPercent, run.workers,
                                                 {kCalibrations, false});
    }
    // A bit rate is each stream's share of it; on a pipe, where the shares
    // are not known, an even share among the video streams its first bytes name.
    const size_t pipeStreams = std::max<size_t>(1, videoStreamIds(head, headSize).size());
    const auto relayFor = [&](uint8_t id) {
        SizeTarget t = target;
        if (run.bitsPerSecond > 0.0)
            t.bitsPerSecond = allVideo == 0 ? run.bitsPerSecond / double(pipeStreams)
                                            : run.bitsPerSecond * double(survey.videoBytes(id)) / double(allVideo);
        return settingsWith(t);
    };

    OutputSink output(run.output, kFlushAt);
    ProgramRewriter rewriter(relayFor, [&output](const uint8_t* data, size_t size) { output.write(data, size); });
    RewriteEnd end;
    end.bytesIn = rewrite.rewrite(
        [&](const uint8_t* data, size_t size) {
            rewriter.feed(data, size);
            if (!rewriter.ok()) output.refuse("out of memory");
        },
        output);
    rewriter.finish();
    if (!rewriter.ok()) output.refuse("out of memory");
    output.finish();
    const std::vector<ProgramRewriter::VideoStream> streams = rewriter.videoStreams();
    if (!anyOfKind(streams, VideoKind::mpeg2)) output.refuse(noVideo(run, streams));
    output.commit();

    end.bytesOut = rewriter.bytesOut();
    end.warnings = rewriter.warnings();
    for (const auto& s : streams)
        if (s.relay != nullptr) end.relays.push_back(s.relay);
    end.targetIsFile = fileTarget;
    if (anySizeMode(end.relays)) end.targetBytes = fileTarget ? targetFileBytes : videoTargetBytes(end.relays);
    rewrite.finish(end);
    return 0;
}
