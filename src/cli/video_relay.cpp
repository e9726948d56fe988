#include "video_relay.h"

#include <algorithm>
#include <cstring>

namespace {

// Payloads are gathered into samples of at least this much, as large as a
// filter's usual buffers: a DVD's packs carry some 2 KiB of video each, and
// a sample of its own for each would cost the engine's per-sample work a
// thousand times a second of video.
constexpr size_t kSampleBytes = 65536;
// With slice workers, the engine is told of this many samples ahead of the
// one it is given, so that their slices are rewritten meanwhile.
constexpr size_t kSamplesAhead = 4;

constexpr uint8_t kPictureStartCode = 0x00;
constexpr uint8_t kSequenceEndCode = 0xB7;

bool isSliceStartCode(uint8_t value) {
    return value >= 0x01 && value <= 0xAF;
}

mpeg2requant::Settings requantizerSettings(const RelaySettings& relay) {
    mpeg2requant::Settings s;
    s.ratioPercent = relay.ratioPercent;
    s.size = relay.target;
    s.workers = relay.workers;
    return s;
}

}  // namespace

// The relay's scratch buffer, lent in this size for a sample's output and
// again for each part of its spill; what the engine puts in it goes on to
// the relay's output.
class VideoRelay::ScratchOutput : public mpeg2requant::OutputBuffers {
public:
    ScratchOutput(VideoRelay& relay, uint32_t size) : m_relay(relay), m_size(size) {
        if (m_relay.m_scratch.size() < size) m_relay.m_scratch.resize(size);
    }
    mpeg2requant::Buffer acquire(mpeg2requant::OutputPurpose, uint32_t) override {
        return {m_relay.m_scratch.data(), m_size};
    }
    bool deliver(uint32_t count) override {
        m_relay.append(m_relay.m_scratch.data(), count);
        return true;
    }

private:
    VideoRelay& m_relay;
    uint32_t m_size;
};

template <class Found>
void VideoRelay::PictureFinder::startCode(uint64_t at, uint8_t value, Found& found) {
    if (isSliceStartCode(value)) {
        inSlices = true;
    } else if (value == kPictureStartCode) {
        found(PictureStart{groupStart >= 0 ? uint64_t(groupStart) : at, at});
        groupStart = -1;
        inSlices = false;
        pictureSeen = true;
    } else if (value != kSequenceEndCode && (inSlices || (!pictureSeen && groupStart < 0))) {
        groupStart = int64_t(at);
        inSlices = false;
    }
}

// Start codes are found by their 0x01 byte, with the two zeros in front of
// it looked for behind it, in this piece or at the end of the last one.
template <class Found>
void VideoRelay::PictureFinder::scan(const uint8_t* data, size_t size, Found&& found) {
    size_t i = 0;
    if (prefixSeen && size > 0) {
        startCode(position - 3, data[0], found);
        prefixSeen = false;
        i = 1;
    }
    while (i < size) {
        const auto* one = static_cast<const uint8_t*>(std::memchr(data + i, 1, size - i));
        if (one == nullptr) break;
        const size_t j = size_t(one - data);
        const uint8_t b1 = j >= 1 ? data[j - 1] : last;
        const uint8_t b2 = j >= 2 ? data[j - 2] : j == 1 ? last : beforeLast;
        i = j + 1;
        if (b1 != 0 || b2 != 0) continue;
        if (j + 1 == size) {
            prefixSeen = true;
            break;
        }
        startCode(position + j - 2, data[j + 1], found);
        i = j + 2;
    }
    if (size >= 2) {
        beforeLast = data[size - 2];
        last = data[size - 1];
    } else if (size == 1) {
        beforeLast = last;
        last = data[0];
    }
    position += size;
}

VideoRelay::VideoRelay(const RelaySettings& settings)
    : m_requantizer(requantizerSettings(settings)), m_samplesAhead(settings.workers != nullptr ? kSamplesAhead : 0) {
}

VideoRelay::~VideoRelay() = default;

size_t VideoRelay::push(const uint8_t* data, size_t size, bool timestamped) {
    Unit u;
    u.inStart = m_bytesIn;
    u.size = size;
    u.timestamped = timestamped;
    m_units.push_back(u);
    m_inFinder.scan(data, size, [this](const PictureStart& p) { noteInputPicture(p); });
    m_bytesIn += size;
    m_pending.insert(m_pending.end(), data, data + size);
    if (m_pending.size() >= kSampleBytes) {
        m_samples.push_back(std::move(m_pending));
        m_pending = {};
        m_pending.reserve(kSampleBytes);
        while (m_samples.size() > m_samplesAhead) feedSample();
    }
    settle();
    return m_unitBase + m_units.size() - 1;
}

void VideoRelay::finish() {
    if (!m_pending.empty()) m_samples.push_back(std::move(m_pending));
    m_pending.clear();
    while (!m_samples.empty()) feedSample();
    ScratchOutput tail(*this, uint32_t(kSampleBytes));
    if (m_ok && m_requantizer.finish(tail) != mpeg2requant::Result::done) m_ok = false;
    m_finished = true;
    settle();
}

std::vector<uint8_t> VideoRelay::take(size_t n) {
    std::vector<uint8_t> bytes;
    if (n != m_taken || n >= m_settled) return bytes;
    const Unit u = m_units.front();
    m_units.pop_front();
    ++m_unitBase;
    ++m_taken;
    const size_t from = size_t(u.outStart - m_outBase);
    bytes.assign(m_out.begin() + long(from), m_out.begin() + long(from + u.outSize));
    // What lies in front of the next payload's output is no one's any more.
    const size_t done = from + size_t(u.outSize);
    if (done > kSampleBytes && done * 2 > m_out.size()) {
        m_out.erase(m_out.begin(), m_out.begin() + long(done));
        m_outBase += done;
    }
    return bytes;
}

// The oldest waiting sample goes to the engine, the ones behind it announced.
void VideoRelay::feedSample() {
    const std::vector<uint8_t> sample = std::move(m_samples.front());
    m_samples.pop_front();
    if (!m_ok) return;
    const size_t size = sample.size();
    // A sample's output may exceed its input by a carried slice and a little
    // growth; what does not fit waits in the engine's spill.
    ScratchOutput output(*this, uint32_t(size + size / 8 + mpeg2requant::kMostHeldBytes));
    for (size_t k = 0; k < m_samples.size() && k < m_samplesAhead; ++k)
        m_requantizer.announce(m_samples[k].data(), m_samples[k].size());
    if (m_requantizer.feed(sample.data(), size, output) != mpeg2requant::Result::done) m_ok = false;
}

void VideoRelay::append(const uint8_t* data, size_t size) {
    m_out.insert(m_out.end(), data, data + size);
    m_outEnd += size;
    m_outFinder.scan(data, size, [this](const PictureStart& p) { m_outPictures.push_back(p); });
}

VideoRelay::Unit* VideoRelay::unitAt(uint64_t inputOffset) {
    for (auto u = m_units.rbegin(); u != m_units.rend(); ++u)
        if (u->inStart <= inputOffset) return inputOffset < u->inStart + u->size ? &*u : nullptr;
    return nullptr;
}

// A picture anchors the first payload with a PTS that holds its first
// header or its start code, unless an earlier picture anchors it.
void VideoRelay::noteInputPicture(const PictureStart& p) {
    for (const uint64_t at : {p.group, p.picture}) {
        Unit* u = unitAt(at);
        if (u != nullptr && u->timestamped && (u->anchor < 0 || u->anchor == m_inPictures)) {
            u->anchor = m_inPictures;
            break;
        }
    }
    ++m_inPictures;
}

bool VideoRelay::anchorSettled(const Unit& u) const {
    if (m_finished) return true;
    const uint64_t end = u.inStart + u.size;
    // A start code whose first byte is the payload's last one ends three
    // bytes on; headers that began in it or before anchor it once their
    // picture start code is found.
    const bool headersOpen = m_inFinder.groupStart >= 0 && uint64_t(m_inFinder.groupStart) < end;
    return m_inFinder.position >= end + 3 && !headersOpen;
}

const VideoRelay::PictureStart* VideoRelay::outputPicture(int64_t number) const {
    const int64_t k = number - m_outPictureBase;
    return k >= 0 && k < int64_t(m_outPictures.size()) ? &m_outPictures[size_t(k)] : nullptr;
}

void VideoRelay::settle() {
    for (;;) {
        const size_t head = m_settled - m_unitBase;
        if (head >= m_units.size()) return;
        // The next payload that is an anchor: the run ends at its picture's first header.
        size_t next = head + 1;
        while (next < m_units.size() && anchorSettled(m_units[next]) && m_units[next].anchor < 0) ++next;
        uint64_t end = m_outEnd;
        uint64_t lastPicture = 0;  // one past the first byte of the last picture start code in front of end
        const bool toAnchor = next < m_units.size();
        if (toAnchor) {
            if (!anchorSettled(m_units[next])) return;
            const PictureStart* p = outputPicture(m_units[next].anchor);
            if (p == nullptr) {
                if (!m_finished) return;
                // A picture that never came out (damage): its payload anchors nothing.
                m_units[next].anchor = -1;
                continue;
            }
            end = std::max(p->group, m_cursor);
            if (const PictureStart* before = outputPicture(m_units[next].anchor - 1)) lastPicture = before->picture + 1;
        } else if (!m_finished) {
            return;
        }
        // An anchor at the head holds its own picture's start code.
        uint64_t headAtLeast = 0;
        if (const PictureStart* p = m_units[head].anchor >= 0 ? outputPicture(m_units[head].anchor) : nullptr;
            p != nullptr && p->picture + 4 > m_cursor)
            headAtLeast = p->picture + 4 - m_cursor;
        uint64_t at = m_cursor;
        for (size_t i = head; i < next; ++i) {
            Unit& u = m_units[i];
            uint64_t n = std::min(u.size, end - at);
            if (i == head) n = std::max(n, std::min(headAtLeast, end - at));
            u.outStart = at;
            u.outSize = n;
            at += n;
        }
        // What the run's payloads cannot hold goes in front of the next
        // anchor's picture, as far as that payload then still holds its
        // picture's headers and start code within its own size, and no
        // other picture begins in it; the rest goes into the run's last.
        if (at < end) {
            uint64_t spill = 0;
            if (toAnchor) {
                const PictureStart& p = *outputPicture(m_units[next].anchor);
                const uint64_t own = p.picture + 4 - p.group;
                spill = std::min(end - at, m_units[next].size > own ? m_units[next].size - own : 0);
                spill = std::min(spill, end - std::max(lastPicture, at));
            }
            m_units[next - 1].outSize += end - at - spill;
            at = end - spill;
        }
        m_cursor = at;
        m_settled = m_unitBase + next;
        // Pictures in front of the next run's own are needed no more.
        const int64_t keepFrom =
            toAnchor ? m_units[next].anchor - 1 : m_outPictureBase + int64_t(m_outPictures.size());
        while (m_outPictureBase < keepFrom && !m_outPictures.empty()) {
            m_outPictures.pop_front();
            ++m_outPictureBase;
        }
    }
}
