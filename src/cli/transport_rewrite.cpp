#include "transport_rewrite.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "rewrite_run.h"
#include "sequence_probe.h"
#include "transport_rewriter.h"

namespace {

constexpr size_t kPacket = 188;
constexpr size_t kPayloadRoom = 184;  // a packet without an adaptation field
constexpr size_t kLongestUnit = 192;
constexpr uint16_t kPatPid = 0;
constexpr uint16_t kNullPid = 0x1FFF;
constexpr size_t kPids = 8192;
constexpr uint8_t kSyncByte = 0x47;
// PAT and PMT sections are at most this long.
constexpr size_t kLongestSection = 1024;
constexpr size_t kLongestPesHeader = 9 + 255;
// A video PID whose elementary stream shows neither MPEG-2 nor MPEG-1 within
// this much input from its first PES packet passes through: its packets, and
// everything behind them, wait in the output queue until it is decided.
constexpr uint64_t kDecideWithin = uint64_t(8) << 20;
// A video stream without a packet for this much input ends, so that its last
// PES packet, which only the next one would complete, holds back no more.
constexpr uint64_t kSilenceEnds = uint64_t(16) << 20;
// A PES packet longer than this passes as it came: no picture takes so much,
// and the output queue would have to hold all of it.
constexpr uint64_t kLongestPes = uint64_t(16) << 20;
// How often, in packets, the streams are looked at for the limits above.
constexpr uint64_t kCheckEvery = 1024;
// Output is gathered into blocks of this size before it goes to the sink.
constexpr size_t kOutputBlock = size_t(1) << 20;

// The CRC-32 of PSI sections; over a whole section, its own CRC included, it is 0.
struct CrcTable {
    uint32_t value[256];
    constexpr CrcTable() : value() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
            value[i] = c;
        }
    }
};
constexpr CrcTable kCrc;

uint32_t sectionCrc(const uint8_t* data, size_t size) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) c = (c << 8) ^ kCrc.value[(c >> 24) ^ data[i]];
    return c;
}

// The fields of a packet (its 188 bytes, from the sync byte).
uint16_t pidOf(const uint8_t* p) {
    return uint16_t((p[1] & 0x1F) << 8 | p[2]);
}
bool transportError(const uint8_t* p) {
    return (p[1] & 0x80) != 0;
}
bool unitStart(const uint8_t* p) {
    return (p[1] & 0x40) != 0;
}
bool scrambled(const uint8_t* p) {
    return (p[3] & 0xC0) != 0;
}
bool hasAdaptation(const uint8_t* p) {
    return (p[3] & 0x20) != 0;
}
bool hasPayload(const uint8_t* p) {
    return (p[3] & 0x10) != 0;
}
uint8_t counterOf(const uint8_t* p) {
    return p[3] & 0x0F;
}
// Whether the adaptation field fits the packet: with a payload behind it, up
// to 182 bytes after its length byte, else up to 183.
bool adaptationFits(const uint8_t* p) {
    return !hasAdaptation(p) || p[4] <= (hasPayload(p) ? 182 : 183);
}
uint8_t adaptationFlags(const uint8_t* p) {
    return hasAdaptation(p) && adaptationFits(p) && p[4] > 0 ? p[5] : 0;
}
bool discontinuity(const uint8_t* p) {
    return (adaptationFlags(p) & 0x80) != 0;
}
// An adaptation field worth a packet of its own once the payload is gone: a
// PCR or OPCR, a discontinuity, a splice countdown, private data or an
// extension (random_access_indicator and the priority mean nothing without a
// payload).
bool worthKeeping(const uint8_t* p) {
    return (adaptationFlags(p) & 0x9F) != 0;
}
// Where the payload begins, and its size (0 for none).
size_t payloadOffset(const uint8_t* p) {
    return 4 + (hasAdaptation(p) ? 1 + size_t(p[4]) : 0);
}
size_t payloadSize(const uint8_t* p) {
    return hasPayload(p) && adaptationFits(p) ? kPacket - payloadOffset(p) : 0;
}

// How a packet follows the one before it on its PID.
enum class Continuity : uint8_t { kNext, kDuplicate, kBroken };

// A queue that reuses its room: once it has grown to what the stream needs,
// it allocates nothing more.
template <class T>
class Ring {
public:
    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }
    T& front() { return m_items[m_head]; }
    T& operator[](size_t k) { return m_items[(m_head + k) & (m_items.size() - 1)]; }
    // The new last element, as the last user left it.
    T& pushBack() {
        if (m_size == m_items.size()) grow();
        return m_items[(m_head + m_size++) & (m_items.size() - 1)];
    }
    void popFront() {
        m_head = (m_head + 1) & (m_items.size() - 1);
        --m_size;
    }
    void clear() {
        m_head = 0;
        m_size = 0;
    }

private:
    void grow() {
        std::vector<T> bigger(std::max<size_t>(16, m_items.size() * 2));
        for (size_t k = 0; k < m_size; ++k) bigger[k] = std::move((*this)[k]);
        m_items.swap(bigger);
        m_head = 0;
    }

    std::vector<T> m_items;  // a power of two of them
    size_t m_head = 0;
    size_t m_size = 0;
};

std::string pidName(uint16_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "PID 0x%X", pid);
    return text;
}

std::string streamTypeName(uint8_t type) {
    static const struct {
        uint8_t type;
        const char* name;
    } kNames[] = {
        {0x01, "MPEG-1 video"}, {0x02, "MPEG-2 video"}, {0x03, "MPEG-1 audio"},
        {0x04, "MPEG-2 audio"}, {0x06, "private data"}, {0x0F, "AAC audio"},
        {0x1B, "H.264 video"},  {0x24, "HEVC video"},   {0x81, "AC-3 audio"},
    };
    for (const auto& n : kNames)
        if (n.type == type) return n.name;
    char text[32];
    std::snprintf(text, sizeof text, "stream_type 0x%02X", type);
    return text;
}

// What a PID carries, for messages: the stream_type a PMT gave it, else the
// tables MPEG and DVB give PIDs of their own.
std::string pidKind(uint16_t pid, uint8_t streamType, bool pcr) {
    if (streamType != 0) return streamTypeName(streamType);
    if (pcr) return "PCR";
    switch (pid) {
    case 0x00: return "PAT";
    case 0x01: return "CAT";
    case 0x10: return "NIT";
    case 0x11: return "SDT";
    case 0x12: return "EIT";
    case 0x14: return "TDT";
    case kNullPid: return "null packets";
    default: return "in no PMT";
    }
}

std::string counted(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// What the survey records for the size model.
struct SurveyData {
    struct Pes {
        uint32_t header;
        uint32_t payload;
        uint32_t positions;
        uint32_t firstOdd;  // its positions that are no plain 184-byte payload one, in `odd`
        uint32_t odd;
    };
    struct OddPosition {
        uint32_t index;
        uint8_t capacity;
        bool keep;  // kept as an adaptation field of its own when it carries no payload
    };
    uint64_t fixedBytes = 0;  // everything that leaves as it came
    std::vector<Pes> pes;
    std::vector<OddPosition> odd;
    std::map<uint16_t, uint64_t> videoBytes;
};

class TransportCore {
public:
    TransportCore(size_t packetSize, SurveyData* survey, TransportRewriter::RelayChoice choose,
                  TransportRewriter::Sink sink);
    TransportCore(const TransportCore&) = delete;
    TransportCore& operator=(const TransportCore&) = delete;

    void feed(const uint8_t* data, size_t size);
    void finish();

    bool failed() const { return m_failed; }
    std::vector<const VideoRelay*> relays() const;
    bool sawMpeg1Video() const { return m_sawMpeg1; }
    std::vector<std::string> warnings() const;
    uint64_t bytesOut() const { return m_bytesOut; }
    size_t stride() const { return m_stride; }

private:
    struct PidState {
        int8_t lastCounter = -1;  // the input's, -1 before the first packet with a payload
        bool lastDuplicate = false;
        bool pmt = false;          // a PMT PID of the current PAT
        bool listedVideo = false;  // a PMT lists it with an MPEG video stream_type
        uint8_t streamType = 0;    // the latest a PMT gave it
        bool wasPmt = false;
        bool wasPcr = false;
        bool wasMpeg2 = false;
        bool wasMpeg1 = false;
        bool renumbered = false;  // its output counters are ours from here on
        int8_t outCounter = -1;
        int32_t stream = -1;  // its video stream in m_streams
        uint64_t breaks = 0;
        uint64_t errors = 0;
    };
    struct Section {
        std::vector<uint8_t> bytes;
        bool active = false;
        void reset() {
            bytes.clear();
            active = false;
        }
    };
    struct PatSection {
        uint32_t crc = 0;
        std::vector<std::pair<uint16_t, uint16_t>> programs;  // program_number, PID
    };
    struct Pmt {
        uint32_t crc = 0;
        uint16_t pcrPid = kNullPid;
        std::vector<std::pair<uint16_t, uint8_t>> streams;  // elementary_PID, stream_type
    };
    struct PesRecord {
        uint64_t number = 0;
        uint8_t header[kLongestPesHeader];
        uint16_t headerSize = 0;
        uint16_t headerNeeded = 9;
        bool lengthZero = false;
        bool timestamped = false;
        bool complete = false;
        bool passes = false;  // its packets leave as they came
        uint32_t positions = 0;
        uint64_t payload = 0;
        size_t relayIndex = 0;
    };
    enum class Verdict : uint8_t { kUndecided, kMpeg2, kPassing };
    struct VideoStream {
        uint32_t index = 0;  // in m_streams
        uint16_t pid = 0;
        Verdict verdict = Verdict::kUndecided;
        bool ended = false;
        bool inPes = false;
        uint64_t firstPesAt = 0;
        uint64_t lastPacketAt = 0;
        SequenceProbe probe;
        std::unique_ptr<VideoRelay> relay;
        Ring<PesRecord> pes;  // from PES number pesBase on
        uint64_t pesBase = 0;
        uint64_t pesNext = 0;
        uint64_t nextToPush = 0;
        std::vector<uint8_t> held;  // payloads not yet pushed
        Ring<uint16_t> surveyed;    // the survey's positions: capacity, and 0x100 to keep
        // The PES packet being written: its header, then the relay's bytes.
        uint8_t outHeader[kLongestPesHeader];
        size_t outHeaderSize = 0;
        std::vector<uint8_t> out;
        size_t outTotal = 0;
        size_t outDone = 0;
        bool outStarted = false;

        PesRecord& record(uint64_t number) { return pes[size_t(number - pesBase)]; }
    };
    enum class SlotKind : uint8_t { kBytes, kPacket, kPosition };
    // One piece of output in waiting: a packet as it came, bytes that form
    // no packet, or a video packet position of a PES packet.
    struct Slot {
        SlotKind kind = SlotKind::kBytes;
        bool duplicate = false;
        bool noPayload = false;  // a position whose payload the input did not add to its PES packet
        uint16_t size = 0;
        uint32_t stream = 0;
        uint32_t position = 0;
        uint64_t pes = 0;
        uint8_t bytes[kLongestUnit];
    };

    size_t parse(const uint8_t* data, size_t size, bool final);
    bool syncAt(const uint8_t* data, size_t size, size_t at, bool final) const;
    void onPacket(const uint8_t* unit);
    void onGarbage(const uint8_t* data, size_t size);
    Continuity follow(const uint8_t* p, PidState& s);

    void onPsi(uint16_t pid, const uint8_t* p, Continuity c);
    size_t sectionBytes(uint16_t pid, Section& s, const uint8_t* data, size_t size);
    void onSection(uint16_t pid, const uint8_t* b, size_t n);
    void tablesChanged();

    int32_t newStream(uint16_t pid);
    void onVideoPacket(VideoStream& v, uint32_t index, const uint8_t* unit, const uint8_t* p, Continuity c);
    void appendPes(VideoStream& v, PesRecord& r, const uint8_t* data, size_t size);
    void markPassing(VideoStream& v, PesRecord& r);
    void completePes(VideoStream& v);
    void decide(VideoStream& v, Verdict verdict);
    void pushComplete(VideoStream& v);
    void account(VideoStream& v, const PesRecord& r);
    void endStream(VideoStream& v);
    void checkStreams();

    void passPacket(const uint8_t* unit, bool duplicate);
    void drain();
    bool ready(Slot& s);
    void emit(Slot& s);
    void writeRaw(const uint8_t* unit, bool duplicate);
    void emitPosition(Slot& s);
    void beginOutput(VideoStream& v, PesRecord& r);
    void writePayload(VideoStream& v, const uint8_t* unit, size_t size, bool extra);
    void writeAdaptationOnly(const uint8_t* unit);
    uint8_t nextCounter(PidState& s, uint8_t input, bool restart, bool withPayload);
    uint8_t* room(size_t size);
    void flush();

    const size_t m_stride;
    const size_t m_prefix;  // the time code in front of each packet
    SurveyData* m_survey;
    TransportRewriter::RelayChoice m_choose;
    TransportRewriter::Sink m_sink;

    std::vector<uint8_t> m_carry;  // input bytes that wait for more
    size_t m_window;               // what a sync search needs in one piece
    bool m_inSync = false;
    uint64_t m_parsed = 0;  // input bytes parsed, up to the current piece
    uint64_t m_offset = 0;  // where the current packet begins
    uint64_t m_packets = 0;

    std::vector<PidState> m_pids;
    std::map<uint16_t, Section> m_sections;
    std::map<uint8_t, PatSection> m_pat;  // by section_number
    int m_patVersion = -1;
    std::map<std::pair<uint16_t, uint16_t>, Pmt> m_pmts;  // by PMT PID and program_number
    std::set<uint16_t> m_pmtPids;
    std::set<uint16_t> m_videoPids;

    std::vector<std::unique_ptr<VideoStream>> m_streams;
    std::vector<uint32_t> m_relayOrder;
    bool m_sawMpeg1 = false;
    bool m_failed = false;
    std::vector<std::string> m_passedWarnings;

    Ring<Slot> m_queue;
    std::vector<uint8_t> m_out;
    size_t m_outUsed = 0;
    uint64_t m_bytesOut = 0;
};

TransportCore::TransportCore(size_t packetSize, SurveyData* survey, TransportRewriter::RelayChoice choose,
                             TransportRewriter::Sink sink)
    : m_stride(packetSize == 192 ? 192 : kPacket),
      m_prefix(m_stride - kPacket),
      m_survey(survey),
      m_choose(std::move(choose)),
      m_sink(std::move(sink)),
      m_window(4 * m_stride),
      m_pids(kPids) {
    if (m_survey == nullptr) m_out.resize(kOutputBlock);
}

// Input arrives in pieces cut anywhere. Packets that lie whole in a piece are
// read where they are; the few bytes at a piece's end wait in m_carry, which
// takes just enough of the next piece to go on from there.
void TransportCore::feed(const uint8_t* data, size_t size) {
    while (size > 0) {
        if (m_carry.empty()) {
            const size_t used = parse(data, size, false);
            m_carry.assign(data + used, data + size);
            return;
        }
        const size_t old = m_carry.size();
        const size_t take = std::min(size, m_window - old);
        m_carry.insert(m_carry.end(), data, data + take);
        const size_t used = parse(m_carry.data(), m_carry.size(), false);
        if (used >= old) {
            data += used - old;
            size -= used - old;
            m_carry.clear();
        } else {
            m_carry.erase(m_carry.begin(), m_carry.begin() + long(used));
            data += take;
            size -= take;
        }
    }
}

void TransportCore::finish() {
    parse(m_carry.data(), m_carry.size(), true);
    m_carry.clear();
    for (auto& v : m_streams)
        if (!v->ended) endStream(*v);
    if (m_survey != nullptr) return;
    drain();
    flush();
}

// Whether a packet begins at `at`: its sync byte and those of the two packets
// after it. At the end of the input, as many of them as the bytes hold.
bool TransportCore::syncAt(const uint8_t* data, size_t size, size_t at, bool final) const {
    for (size_t k = 0; k < 3; ++k) {
        const size_t sync = at + m_prefix + k * m_stride;
        if (sync >= size) return final && k > 0;
        if (data[sync] != kSyncByte) return false;
    }
    return true;
}

// Reads the packets of one piece and answers how many of its bytes it used;
// the rest waits for more input, unless this is the last.
size_t TransportCore::parse(const uint8_t* data, size_t size, bool final) {
    size_t i = 0;
    for (;;) {
        if (m_inSync) {
            while (i + m_stride <= size && data[i + m_prefix] == kSyncByte) {
                m_offset = m_parsed + i;
                onPacket(data + i);
                i += m_stride;
            }
            if (i + m_stride > size) break;
            m_inSync = false;
        }
        // Lost: bytes pass as they are up to where three packets in a row begin.
        size_t j = i;
        const size_t lookahead = m_prefix + 2 * m_stride + 1;
        while (j + m_stride <= size && (final || j + lookahead <= size) && !syncAt(data, size, j, final)) ++j;
        const bool found = j + m_stride <= size && (final || j + lookahead <= size);
        if (!found && final) j = size;
        if (j > i) onGarbage(data + i, j - i);
        i = j;
        if (!found) break;
        m_inSync = true;
    }
    if (final && i < size) {
        onGarbage(data + i, size - i);
        i = size;
    }
    m_parsed += i;
    return i;
}

void TransportCore::onGarbage(const uint8_t* data, size_t size) {
    if (m_survey != nullptr) {
        m_survey->fixedBytes += size;
        return;
    }
    while (size > 0) {
        const size_t n = std::min(size, kLongestUnit);
        if (m_queue.empty()) {
            std::memcpy(room(n), data, n);
        } else {
            Slot& s = m_queue.pushBack();
            s.kind = SlotKind::kBytes;
            s.size = uint16_t(n);
            std::memcpy(s.bytes, data, n);
        }
        data += n;
        size -= n;
    }
}

// Counts breaks and packets marked damaged. A packet without a payload keeps
// the counter of the one before it, which many muxers do not, so it is not
// held to it.
Continuity TransportCore::follow(const uint8_t* p, PidState& s) {
    if (transportError(p)) ++s.errors;
    if (!hasPayload(p) || pidOf(p) == kNullPid) return Continuity::kNext;
    const int8_t counter = int8_t(counterOf(p));
    Continuity c = Continuity::kNext;
    if (s.lastCounter >= 0 && !discontinuity(p)) {
        if (counter == s.lastCounter && !s.lastDuplicate) {
            c = Continuity::kDuplicate;
        } else if (counter != ((s.lastCounter + 1) & 0x0F)) {
            ++s.breaks;
            c = Continuity::kBroken;
        }
    }
    s.lastDuplicate = c == Continuity::kDuplicate;
    s.lastCounter = counter;
    return c;
}

void TransportCore::onPacket(const uint8_t* unit) {
    const uint8_t* p = unit + m_prefix;
    const uint16_t pid = pidOf(p);
    PidState& s = m_pids[pid];
    const Continuity c = follow(p, s);
    if (++m_packets % kCheckEvery == 0) checkStreams();
    if (pid == kPatPid || s.pmt) onPsi(pid, p, c);
    if (s.listedVideo && s.stream < 0) s.stream = newStream(pid);
    if (s.stream >= 0 && m_streams[size_t(s.stream)]->verdict != Verdict::kPassing) {
        onVideoPacket(*m_streams[size_t(s.stream)], uint32_t(s.stream), unit, p, c);
    } else {
        passPacket(unit, c == Continuity::kDuplicate);
    }
    if (!m_queue.empty()) drain();
}

void TransportCore::onPsi(uint16_t pid, const uint8_t* p, Continuity c) {
    Section& s = m_sections[pid];
    if (c == Continuity::kBroken || transportError(p)) s.reset();
    const size_t size = payloadSize(p);
    if (c == Continuity::kDuplicate || transportError(p) || size == 0) return;
    const uint8_t* d = p + payloadOffset(p);
    size_t n = size;
    if (!unitStart(p)) {
        if (s.active) sectionBytes(pid, s, d, n);
        return;
    }
    const size_t pointer = d[0];
    ++d;
    --n;
    if (pointer > n) {
        s.reset();
        return;
    }
    if (s.active) sectionBytes(pid, s, d, pointer);
    s.reset();
    d += pointer;
    n -= pointer;
    // Sections follow one another up to the packet's stuffing.
    while (n > 0 && d[0] != 0xFF) {
        s.active = true;
        const size_t used = sectionBytes(pid, s, d, n);
        d += used;
        n -= used;
        if (s.active) break;
    }
}

size_t TransportCore::sectionBytes(uint16_t pid, Section& s, const uint8_t* data, size_t size) {
    size_t used = 0;
    while (used < size) {
        if (s.bytes.size() < 3) {
            s.bytes.push_back(data[used++]);
            continue;
        }
        const size_t total = 3 + (size_t(s.bytes[1] & 0x0F) << 8 | s.bytes[2]);
        if (total > kLongestSection) {
            s.reset();
            return size;
        }
        const size_t n = std::min(size - used, total - s.bytes.size());
        s.bytes.insert(s.bytes.end(), data + used, data + used + n);
        used += n;
        if (s.bytes.size() == total) {
            onSection(pid, s.bytes.data(), total);
            s.reset();
            break;
        }
    }
    return used;
}

// A PAT or PMT section whose CRC holds; one that says nothing new (the
// same CRC as the one it replaces) changes nothing. Versions are not trusted
// to tell: two recordings joined end to end may both bring version 0.
void TransportCore::onSection(uint16_t pid, const uint8_t* b, size_t n) {
    if (n < 16 || sectionCrc(b, n) != 0) return;
    if ((b[1] & 0x80) == 0 || (b[5] & 0x01) == 0) return;  // section_syntax_indicator, current_next_indicator
    const uint32_t crc = uint32_t(b[n - 4]) << 24 | uint32_t(b[n - 3]) << 16 | uint32_t(b[n - 2]) << 8 | b[n - 1];
    if (pid == kPatPid && b[0] == 0x00) {
        const int version = (b[5] >> 1) & 0x1F;
        const uint8_t number = b[6];
        const auto known = m_pat.find(number);
        if (version == m_patVersion && known != m_pat.end() && known->second.crc == crc) return;
        if (version != m_patVersion) m_pat.clear();
        m_patVersion = version;
        PatSection& section = m_pat[number];
        section.crc = crc;
        section.programs.clear();
        for (size_t k = 8; k + 4 <= n - 4; k += 4)
            section.programs.emplace_back(uint16_t(b[k] << 8 | b[k + 1]), uint16_t((b[k + 2] & 0x1F) << 8 | b[k + 3]));
        tablesChanged();
    } else if (pid != kPatPid && b[0] == 0x02) {
        const std::pair<uint16_t, uint16_t> key(pid, uint16_t(b[3] << 8 | b[4]));
        const auto known = m_pmts.find(key);
        if (known != m_pmts.end() && known->second.crc == crc) return;
        Pmt& t = m_pmts[key];
        t.crc = crc;
        t.pcrPid = uint16_t((b[8] & 0x1F) << 8 | b[9]);
        t.streams.clear();
        for (size_t k = 12 + (size_t(b[10] & 0x0F) << 8 | b[11]); k + 5 <= n - 4;
             k += 5 + (size_t(b[k + 3] & 0x0F) << 8 | b[k + 4]))
            t.streams.emplace_back(uint16_t((b[k + 1] & 0x1F) << 8 | b[k + 2]), b[k]);
        tablesChanged();
    }
}

// The PAT or a PMT is new: the PMT PIDs and the video PIDs follow it. A
// video PID that no PMT lists any more ends its stream (a joined recording
// goes on with other PIDs); a newly listed one starts a stream with its
// next packet.
void TransportCore::tablesChanged() {
    std::set<uint16_t> pmtPids;
    for (const auto& [number, section] : m_pat)
        for (const auto& [program, pid] : section.programs)
            if (program != 0 && pid != kPatPid && pid != kNullPid) pmtPids.insert(pid);
    for (const uint16_t pid : m_pmtPids) {
        if (pmtPids.count(pid) != 0) continue;
        m_pids[pid].pmt = false;
        m_sections.erase(pid);
    }
    for (auto t = m_pmts.begin(); t != m_pmts.end();)
        t = pmtPids.count(t->first.first) != 0 ? std::next(t) : m_pmts.erase(t);
    for (const uint16_t pid : pmtPids) m_pids[pid].pmt = m_pids[pid].wasPmt = true;
    m_pmtPids = pmtPids;

    std::set<uint16_t> videoPids;
    for (const auto& [key, t] : m_pmts) {
        if (t.pcrPid != kNullPid) m_pids[t.pcrPid].wasPcr = true;
        for (const auto& [pid, type] : t.streams) {
            m_pids[pid].streamType = type;
            if ((type == 0x01 || type == 0x02) && m_pids[pid].pmt == false && pid != kPatPid) videoPids.insert(pid);
        }
    }
    for (const uint16_t pid : m_videoPids) {
        if (videoPids.count(pid) != 0) continue;
        m_pids[pid].listedVideo = false;
        if (m_pids[pid].stream >= 0) endStream(*m_streams[size_t(m_pids[pid].stream)]);
    }
    for (const uint16_t pid : videoPids) m_pids[pid].listedVideo = true;
    m_videoPids = videoPids;
}

int32_t TransportCore::newStream(uint16_t pid) {
    auto v = std::make_unique<VideoStream>();
    v->index = uint32_t(m_streams.size());
    v->pid = pid;
    v->lastPacketAt = m_offset;
    m_streams.push_back(std::move(v));
    return int32_t(m_streams.size() - 1);
}

// A video PID's packet. Bytes before its first PES packet begins pass as
// they are; from there on every packet is a position of the PES packet it
// belongs to.
void TransportCore::onVideoPacket(VideoStream& v, uint32_t index, const uint8_t* unit, const uint8_t* p, Continuity c) {
    v.lastPacketAt = m_offset;
    const size_t size = c == Continuity::kDuplicate ? 0 : payloadSize(p);
    if (size > 0 && unitStart(p)) {
        if (v.inPes) completePes(v);
        PesRecord& r = v.pes.pushBack();
        r = PesRecord();
        r.number = v.pesNext++;
        if (r.number == 0) v.firstPesAt = m_offset;
        v.inPes = true;
    }
    if (!v.inPes) {
        passPacket(unit, c == Continuity::kDuplicate);
        return;
    }
    PesRecord& r = v.record(v.pesNext - 1);
    const uint32_t position = r.positions++;
    if (m_survey != nullptr) {
        const size_t capacity = size > 0 && !scrambled(p) ? size : 0;
        v.surveyed.pushBack() = uint16_t(capacity | (worthKeeping(p) ? 0x100 : 0));
    } else {
        Slot& s = m_queue.pushBack();
        s.kind = SlotKind::kPosition;
        s.duplicate = c == Continuity::kDuplicate;
        s.noPayload = size == 0;
        s.stream = index;
        s.pes = r.number;
        s.position = position;
        std::memcpy(s.bytes, unit, m_stride);
    }
    if (size > 0) {
        if (scrambled(p))
            markPassing(v, r);
        else
            appendPes(v, r, p + payloadOffset(p), size);
    }
    if (v.verdict == Verdict::kUndecided && m_offset - v.firstPesAt > kDecideWithin) decide(v, Verdict::kPassing);
}

bool validPesStart(const uint8_t* h) {
    // A video stream_id, the '10' marker bits and no PES scrambling.
    return h[0] == 0 && h[1] == 0 && h[2] == 1 && (h[3] & 0xF0) == 0xE0 && (h[6] & 0xF0) == 0x80;
}

void TransportCore::appendPes(VideoStream& v, PesRecord& r, const uint8_t* data, size_t size) {
    if (r.passes) return;
    while (r.headerSize < r.headerNeeded && size > 0) {
        const size_t n = std::min<size_t>(size, r.headerNeeded - r.headerSize);
        std::memcpy(r.header + r.headerSize, data, n);
        r.headerSize = uint16_t(r.headerSize + n);
        data += n;
        size -= n;
        if (r.headerSize == 9 && r.headerNeeded == 9) {
            if (!validPesStart(r.header)) {
                markPassing(v, r);
                return;
            }
            r.headerNeeded = uint16_t(9 + r.header[8]);
            r.timestamped = (r.header[7] & 0x80) != 0;
            r.lengthZero = r.header[4] == 0 && r.header[5] == 0;
        }
    }
    if (size == 0) return;
    if (r.payload + size > kLongestPes) {
        markPassing(v, r);
        return;
    }
    r.payload += size;
    if (m_survey == nullptr) v.held.insert(v.held.end(), data, data + size);
    if (v.verdict != Verdict::kUndecided) return;
    const SequenceProbe::Verdict seen = v.probe.scan(data, size, r.number);
    if (seen == SequenceProbe::kMpeg1 || seen == SequenceProbe::kOther) m_pids[v.pid].wasMpeg1 = m_sawMpeg1 = true;
    if (seen != SequenceProbe::kUndecided) decide(v, seen == SequenceProbe::kMpeg2 ? Verdict::kMpeg2 : Verdict::kPassing);
}

// A PES packet that is not requantized: no PES header of video, a scrambled
// one, one cut off or one too long. Its packets pass as they came.
void TransportCore::markPassing(VideoStream& v, PesRecord& r) {
    if (r.passes) return;
    r.passes = true;
    if (m_survey == nullptr) v.held.resize(v.held.size() - size_t(r.payload));
    r.payload = 0;
}

void TransportCore::completePes(VideoStream& v) {
    PesRecord& r = v.record(v.pesNext - 1);
    v.inPes = false;
    if (r.headerSize < r.headerNeeded) markPassing(v, r);
    r.complete = true;
    if (v.verdict == Verdict::kMpeg2) pushComplete(v);
}

void TransportCore::decide(VideoStream& v, Verdict verdict) {
    v.verdict = verdict;
    PidState& s = m_pids[v.pid];
    if (verdict == Verdict::kMpeg2) {
        s.wasMpeg2 = true;
        // The PES packets in front of the first sequence header (a recording
        // that begins inside a group of pictures) pass as they came.
        size_t before = 0;
        for (; v.nextToPush < v.probe.sequencePiece(); ++v.nextToPush) {
            PesRecord& r = v.record(v.nextToPush);
            before += size_t(r.payload);
            r.payload = 0;
            r.passes = true;
            if (m_survey != nullptr) {
                account(v, r);
                v.pes.popFront();
                ++v.pesBase;
            }
        }
        if (m_survey == nullptr) v.held.erase(v.held.begin(), v.held.begin() + long(before));
        if (m_survey == nullptr) v.relay = std::make_unique<VideoRelay>(m_choose(v.pid, m_videoPids.size()));
        m_relayOrder.push_back(v.index);
        pushComplete(v);
        return;
    }
    if (!s.wasMpeg1)
        m_passedWarnings.push_back(pidName(v.pid) + " (" + streamTypeName(s.streamType) +
                                   "): no MPEG-2 video sequence found; passed through unchanged");
    // Its packets leave as they came, those in the queue too.
    v.held.clear();
    v.held.shrink_to_fit();
    if (m_survey != nullptr) {
        for (size_t k = 0; k < v.pes.size(); ++k) m_survey->fixedBytes += uint64_t(v.pes[k].positions) * m_stride;
        v.surveyed.clear();
    }
    v.pes.clear();
    v.pesBase = v.pesNext;
    v.inPes = false;
}

// Hands the complete PES packets not yet pushed to the relay, or, in the
// survey, records them.
void TransportCore::pushComplete(VideoStream& v) {
    size_t from = 0;
    while (v.nextToPush < v.pesNext) {
        PesRecord& r = v.record(v.nextToPush);
        if (!r.complete) break;
        ++v.nextToPush;
        if (m_survey != nullptr) {
            account(v, r);
            v.pes.popFront();
            ++v.pesBase;
            continue;
        }
        if (r.passes) continue;
        r.relayIndex = v.relay->push(v.held.data() + from, size_t(r.payload), r.timestamped);
        from += size_t(r.payload);
        if (!v.relay->ok()) m_failed = true;
    }
    if (from == v.held.size())
        v.held.clear();
    else
        v.held.erase(v.held.begin(), v.held.begin() + long(from));
}

void TransportCore::account(VideoStream& v, const PesRecord& r) {
    SurveyData& d = *m_survey;
    if (r.passes) {
        d.fixedBytes += uint64_t(r.positions) * m_stride;
        for (uint32_t k = 0; k < r.positions; ++k) v.surveyed.popFront();
        return;
    }
    SurveyData::Pes e{r.headerSize, uint32_t(r.payload), r.positions, uint32_t(d.odd.size()), 0};
    for (uint32_t k = 0; k < r.positions; ++k) {
        const uint16_t code = v.surveyed.front();
        v.surveyed.popFront();
        const uint8_t capacity = uint8_t(code & 0xFF);
        const bool keep = (code & 0x100) != 0;
        if (capacity == kPayloadRoom && !keep) continue;
        d.odd.push_back({k, capacity, keep});
        ++e.odd;
    }
    d.pes.push_back(e);
    d.videoBytes[v.pid] += r.payload;
}

void TransportCore::endStream(VideoStream& v) {
    if (v.inPes) completePes(v);
    if (v.verdict == Verdict::kUndecided) decide(v, Verdict::kPassing);
    if (v.relay) {
        v.relay->finish();
        if (!v.relay->ok()) m_failed = true;
    }
    v.ended = true;
    PidState& s = m_pids[v.pid];
    if (s.stream >= 0 && m_streams[size_t(s.stream)].get() == &v) s.stream = -1;
}

// Streams that take too long to decide pass through, and a requantized
// stream gone silent ends. Counted in input bytes, which the survey and the
// rewrite see alike.
void TransportCore::checkStreams() {
    for (auto& v : m_streams) {
        if (v->ended) continue;
        if (v->verdict == Verdict::kUndecided && v->pesNext > 0 && m_offset - v->firstPesAt > kDecideWithin)
            decide(*v, Verdict::kPassing);
        if (v->verdict == Verdict::kMpeg2 && m_offset - v->lastPacketAt > kSilenceEnds) endStream(*v);
    }
}

void TransportCore::passPacket(const uint8_t* unit, bool duplicate) {
    if (m_survey != nullptr) {
        m_survey->fixedBytes += m_stride;
        return;
    }
    if (m_queue.empty()) {
        writeRaw(unit, duplicate);
        return;
    }
    Slot& s = m_queue.pushBack();
    s.kind = SlotKind::kPacket;
    s.duplicate = duplicate;
    std::memcpy(s.bytes, unit, m_stride);
}

void TransportCore::drain() {
    while (!m_queue.empty() && ready(m_queue.front())) {
        emit(m_queue.front());
        m_queue.popFront();
    }
}

bool TransportCore::ready(Slot& s) {
    if (s.kind != SlotKind::kPosition) return true;
    VideoStream& v = *m_streams[s.stream];
    if (v.verdict != Verdict::kMpeg2) return v.verdict == Verdict::kPassing;
    const PesRecord& r = v.record(s.pes);
    return r.complete && (r.passes || v.relay->settled() > r.relayIndex);
}

void TransportCore::emit(Slot& s) {
    switch (s.kind) {
    case SlotKind::kBytes: std::memcpy(room(s.size), s.bytes, s.size); break;
    case SlotKind::kPacket: writeRaw(s.bytes, s.duplicate); break;
    case SlotKind::kPosition: emitPosition(s); break;
    }
}

// A packet as it came; once the PID's counters are ours, with the next of them.
void TransportCore::writeRaw(const uint8_t* unit, bool duplicate) {
    uint8_t* o = room(m_stride);
    std::memcpy(o, unit, m_stride);
    uint8_t* p = o + m_prefix;
    const uint16_t pid = pidOf(p);
    if (pid == kNullPid || transportError(p)) return;
    PidState& s = m_pids[pid];
    if (!hasPayload(p)) return;
    if (s.renumbered && !discontinuity(p)) {
        const uint8_t counter = duplicate ? uint8_t(s.outCounter) : uint8_t((s.outCounter + 1) & 0x0F);
        p[3] = uint8_t((p[3] & 0xF0) | counter);
    }
    s.outCounter = int8_t(counterOf(p));
}

// The counter of a packet written anew: the input's where it restarts (a
// discontinuity) or where the PID has no output yet; else one on from the
// last (the same for a packet without payload).
uint8_t TransportCore::nextCounter(PidState& s, uint8_t input, bool restart, bool withPayload) {
    uint8_t counter = input;
    if (s.outCounter >= 0 && !restart)
        counter = withPayload ? uint8_t((s.outCounter + 1) & 0x0F) : uint8_t(s.outCounter);
    s.outCounter = int8_t(counter);
    s.renumbered = true;
    return counter;
}

void TransportCore::emitPosition(Slot& s) {
    VideoStream& v = *m_streams[s.stream];
    if (v.verdict == Verdict::kPassing) {
        writeRaw(s.bytes, s.duplicate);
        return;
    }
    PesRecord& r = v.record(s.pes);
    const bool last = s.position + 1 == r.positions;
    if (r.passes) {
        writeRaw(s.bytes, s.duplicate);
    } else {
        if (s.position == 0) beginOutput(v, r);
        const uint8_t* p = s.bytes + m_prefix;
        const size_t capacity = s.noPayload ? 0 : payloadSize(p);
        const size_t left = v.outTotal - v.outDone;
        if (capacity > 0 && left > 0)
            writePayload(v, s.bytes, std::min(capacity, left), false);
        else if (worthKeeping(p))
            writeAdaptationOnly(s.bytes);
        // Output beyond the input's positions follows its last one.
        if (last)
            while (v.outDone < v.outTotal)
                writePayload(v, s.bytes, std::min(kPayloadRoom, v.outTotal - v.outDone), true);
    }
    if (last) {
        v.pes.popFront();
        ++v.pesBase;
    }
}

void TransportCore::beginOutput(VideoStream& v, PesRecord& r) {
    v.out = v.relay->take(r.relayIndex);
    v.outDone = 0;
    v.outStarted = false;
    v.outTotal = 0;
    if (v.out.empty()) return;
    std::memcpy(v.outHeader, r.header, r.headerSize);
    v.outHeaderSize = r.headerSize;
    if (!r.lengthZero) {
        const size_t length = r.headerSize - 6 + v.out.size();
        const size_t written = length <= 0xFFFF ? length : 0;
        v.outHeader[4] = uint8_t(written >> 8);
        v.outHeader[5] = uint8_t(written);
    }
    v.outTotal = r.headerSize + v.out.size();
}

// A packet of `size` bytes of the PES packet being written, at the position
// `unit` (or, for an extra one, behind it): its header fields and adaptation
// field, stuffed where the payload does not fill it.
void TransportCore::writePayload(VideoStream& v, const uint8_t* unit, size_t size, bool extra) {
    uint8_t* o = room(m_stride);
    std::memcpy(o, unit, m_prefix);
    const uint8_t* p = unit + m_prefix;
    uint8_t* q = o + m_prefix;
    PidState& s = m_pids[pidOf(p)];
    const uint8_t counter = nextCounter(s, counterOf(p), !extra && discontinuity(p), true);
    q[0] = kSyncByte;
    // An extra packet keeps the PID and the priority, not the damage mark.
    q[1] = uint8_t((p[1] & (extra ? 0x3F : 0xBF)) | (v.outStarted ? 0 : 0x40));
    q[2] = p[2];
    const size_t adaptation = kPayloadRoom - size;
    q[3] = uint8_t((p[3] & 0xC0) | (adaptation > 0 ? 0x30 : 0x10) | counter);
    if (adaptation > 0) {
        uint8_t* a = q + 4;
        a[0] = uint8_t(adaptation - 1);
        if (adaptation > 1) {
            const size_t kept = !extra && hasAdaptation(p) ? p[4] : 0;
            if (kept > 0)
                std::memcpy(a + 1, p + 5, kept);
            else
                a[1] = 0;
            const size_t fields = std::max<size_t>(kept, 1);
            std::memset(a + 1 + fields, 0xFF, adaptation - 1 - fields);
        }
    }
    uint8_t* payload = q + 4 + adaptation;
    size_t n = size;
    if (v.outDone < v.outHeaderSize) {
        const size_t k = std::min(n, v.outHeaderSize - v.outDone);
        std::memcpy(payload, v.outHeader + v.outDone, k);
        payload += k;
        n -= k;
        v.outDone += k;
    }
    if (n > 0) std::memcpy(payload, v.out.data() + (v.outDone - v.outHeaderSize), n);
    v.outDone += n;
    v.outStarted = true;
}

// A position left without payload whose adaptation field still matters.
void TransportCore::writeAdaptationOnly(const uint8_t* unit) {
    uint8_t* o = room(m_stride);
    std::memcpy(o, unit, m_prefix);
    const uint8_t* p = unit + m_prefix;
    uint8_t* q = o + m_prefix;
    const uint8_t counter = nextCounter(m_pids[pidOf(p)], counterOf(p), discontinuity(p), false);
    q[0] = kSyncByte;
    q[1] = uint8_t(p[1] & 0xBF);
    q[2] = p[2];
    q[3] = uint8_t((p[3] & 0xC0) | 0x20 | counter);
    const size_t kept = p[4];
    q[4] = 183;
    std::memcpy(q + 5, p + 5, kept);
    std::memset(q + 5 + kept, 0xFF, 183 - kept);
}

uint8_t* TransportCore::room(size_t size) {
    if (m_outUsed + size > m_out.size()) flush();
    uint8_t* at = m_out.data() + m_outUsed;
    m_outUsed += size;
    return at;
}

void TransportCore::flush() {
    if (m_outUsed == 0) return;
    m_sink(m_out.data(), m_outUsed);
    m_bytesOut += m_outUsed;
    m_outUsed = 0;
}

std::vector<const VideoRelay*> TransportCore::relays() const {
    std::vector<const VideoRelay*> r;
    for (const uint32_t k : m_relayOrder)
        if (m_streams[k]->relay) r.push_back(m_streams[k]->relay.get());
    return r;
}

std::vector<std::string> TransportCore::warnings() const {
    std::vector<std::string> lines;
    for (size_t pid = 0; pid < kPids; ++pid) {
        const PidState& s = m_pids[pid];
        if (s.breaks == 0 && s.errors == 0) continue;
        const std::string kind = s.wasMpeg2 ? "MPEG-2 video"
                                 : s.wasPmt ? "PMT"
                                            : pidKind(uint16_t(pid), s.streamType, s.wasPcr);
        std::string line = pidName(uint16_t(pid)) + " (" + kind + "): ";
        if (s.breaks > 0) line += counted(s.breaks, "continuity break", "continuity breaks");
        if (s.breaks > 0 && s.errors > 0) line += ", ";
        if (s.errors > 0) line += counted(s.errors, "packet marked damaged", "packets marked damaged");
        lines.push_back(line);
    }
    for (size_t pid = 0; pid < kPids; ++pid)
        if (m_pids[pid].wasMpeg1)
            lines.push_back(pidName(uint16_t(pid)) +
                            " (MPEG-1 video): passed through unchanged; MPEG-1 video is not requantized");
    lines.insert(lines.end(), m_passedWarnings.begin(), m_passedWarnings.end());
    return lines;
}

TransportSurvey::TransportSurvey(size_t packetSize) : m_data(std::make_unique<SurveyData>()) {
    m_core = std::make_unique<TransportCore>(packetSize, m_data.get(), nullptr, nullptr);
}

TransportSurvey::~TransportSurvey() = default;

void TransportSurvey::feed(const uint8_t* data, size_t size) {
    m_core->feed(data, size);
}

void TransportSurvey::finish() {
    m_core->finish();
}

// Each PES packet's payload times the fraction, behind its header, filled into
// its positions as emitPosition does: a position takes payload while there is
// some, then stays only for an adaptation field worth keeping; what is left
// after the last one takes packets of 184 bytes.
uint64_t TransportSurvey::outputBytes(double fraction) const {
    const SurveyData& d = *m_data;
    uint64_t packets = 0;
    for (const SurveyData::Pes& e : d.pes) {
        const uint64_t payload = uint64_t(std::llround(fraction * double(e.payload)));
        uint64_t left = payload > 0 ? e.header + payload : 0;
        const SurveyData::OddPosition* odd = d.odd.data() + e.firstOdd;
        const SurveyData::OddPosition* const oddEnd = odd + e.odd;
        for (uint32_t at = 0; at < e.positions;) {
            const uint32_t plainEnd = odd < oddEnd ? odd->index : e.positions;
            const uint64_t used = std::min<uint64_t>(plainEnd - at, (left + kPayloadRoom - 1) / kPayloadRoom);
            packets += used;
            left -= std::min<uint64_t>(left, used * kPayloadRoom);
            at = plainEnd;
            if (odd == oddEnd) break;
            if (left > 0 && odd->capacity > 0) {
                ++packets;
                left -= std::min<uint64_t>(left, odd->capacity);
            } else if (odd->keep) {
                ++packets;
            }
            ++odd;
            ++at;
        }
        packets += (left + kPayloadRoom - 1) / kPayloadRoom;
    }
    return d.fixedBytes + packets * m_core->stride();
}

double TransportSurvey::fractionFor(double targetBytes) const {
    constexpr double kLeast = 1e-6;
    if (double(outputBytes(1.0)) <= targetBytes) return 1.0;
    if (double(outputBytes(kLeast)) >= targetBytes) return kLeast;
    double low = kLeast, high = 1.0;
    for (int k = 0; k < 50; ++k) {
        const double middle = 0.5 * (low + high);
        (double(outputBytes(middle)) > targetBytes ? high : low) = middle;
    }
    return low;
}

const std::map<uint16_t, uint64_t>& TransportSurvey::videoBytes() const {
    return m_data->videoBytes;
}

TransportRewriter::TransportRewriter(size_t packetSize, RelayChoice choose, Sink sink)
    : m_core(std::make_unique<TransportCore>(packetSize, nullptr, std::move(choose), std::move(sink))) {
}

TransportRewriter::~TransportRewriter() = default;

void TransportRewriter::feed(const uint8_t* data, size_t size) {
    m_core->feed(data, size);
}

void TransportRewriter::finish() {
    m_core->finish();
}

bool TransportRewriter::failed() const {
    return m_core->failed();
}

std::vector<const VideoRelay*> TransportRewriter::relays() const {
    return m_core->relays();
}

bool TransportRewriter::sawMpeg1Video() const {
    return m_core->sawMpeg1Video();
}

std::vector<std::string> TransportRewriter::warnings() const {
    return m_core->warnings();
}

uint64_t TransportRewriter::bytesOut() const {
    return m_core->bytesOut();
}

int rewriteTransportStream(const ContainerRun& run, const uint8_t* head, size_t headSize, SampleCutter* pipe) {
    const RewriteRun rewrite(run, pipe);
    const size_t packetSize = transportPacketSize(head, headSize);
    const bool sizeMode = rewrite.sizeMode();

    // The size mode on a file: a first pass tells how the file's size follows
    // the video's, and each video PID's share of the video.
    double fraction = run.sizePercent / 100.0;
    std::map<uint16_t, uint64_t> videoBytes;
    uint64_t allVideoBytes = 0;
    if (sizeMode && rewrite.inputSize() > 0) {
        TransportSurvey survey(packetSize);
        rewrite.survey([&](const uint8_t* d, size_t n) { survey.feed(d, n); });
        survey.finish();
        if (rewrite.fileTarget()) fraction = survey.fractionFor(rewrite.fileTargetBytes());
        videoBytes = survey.videoBytes();
        for (const auto& [pid, bytes] : videoBytes) allVideoBytes += bytes;
    }
    size_t relaysMade = 0;
    const auto choose = [&](uint16_t pid, size_t videoPids) {
        RelaySettings s;
        s.ratioPercent = run.ratioPercent;
        // The pool's threads serve one engine: the first video stream's.
        s.workers = relaysMade++ == 0 ? run.workers : nullptr;
        if (run.bitsPerSecond > 0.0) {
            // Each stream's share of the rate is its share of the video on a
            // file; a pipe, which cannot be read twice, shares the rate
            // evenly between the video PIDs the PMTs list when the stream
            // starts.
            const auto bytes = videoBytes.find(pid);
            s.target.bitsPerSecond = allVideoBytes > 0 && bytes != videoBytes.end()
                                         ? run.bitsPerSecond * double(bytes->second) / double(allVideoBytes)
                                         : run.bitsPerSecond / double(std::max<size_t>(videoPids, 1));
        } else if (sizeMode) {
            s.target.fraction = fraction;
        }
        return s;
    };

    OutputSink output(run.output, kOutputBlock);
    TransportRewriter rewriter(packetSize, choose, [&output](const uint8_t* data, size_t size) { output.write(data, size); });
    RewriteEnd end;
    end.bytesIn = rewrite.rewrite(
        [&](const uint8_t* d, size_t n) {
            rewriter.feed(d, n);
            if (rewriter.failed()) output.refuse("out of memory");
        },
        output);
    rewriter.finish();
    if (rewriter.failed()) output.refuse("out of memory");
    output.finish();
    end.relays = rewriter.relays();
    if (end.relays.empty())
        output.refuse(noMpeg2Video(run, rewriter.sawMpeg1Video()));
    output.commit();

    end.bytesOut = rewriter.bytesOut();
    end.warnings = rewriter.warnings();
    end.targetIsFile = rewrite.fileTarget();
    if (anySizeMode(end.relays)) end.targetBytes = rewrite.fileTarget() ? rewrite.fileTargetBytes() : videoTargetBytes(end.relays);
    rewrite.finish(end);
    return 0;
}
