#include "video_relay.h"

#include <algorithm>
#include <cstring>

#include "requant_engine.h"

namespace {

// Payloads are gathered into samples of at least this much, as large as a
// filter's usual buffers: a DVD's packs carry some 2 KiB of video each, and
// a sample of its own for each would cost the engine's per-sample work a
// thousand times a second of video.
constexpr size_t kSampleBytes = 65536;

constexpr uint8_t kPictureStartCode = 0x00;
constexpr uint8_t kSequenceEndCode = 0xB7;

bool isSliceStartCode(uint8_t value) {
    return value >= 0x01 && value <= 0xAF;
}

}  // namespace

template <class Found>
void VideoRelay::StartCodeScanner::scan(const uint8_t* data, size_t size, Found&& found) {
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (prefixSeen) {
            // The prefix's two zeros lie three bytes before the value.
            found(position + i - 3, b);
            prefixSeen = false;
            zeros = 0;
        } else if (b == 0) {
            zeros = std::min<uint32_t>(zeros + 1, 2);
        } else {
            prefixSeen = b == 1 && zeros == 2;
            zeros = 0;
        }
    }
    position += size;
}

VideoRelay::VideoRelay(const RelaySettings& settings) : m_engine(std::make_unique<RequantEngine>()) {
    m_engine->setRatio(settings.ratioPercent);
    m_engine->setSizeTarget(settings.target);
    if (settings.workers != nullptr) m_engine->setSliceWorkers(settings.workers);
}

VideoRelay::~VideoRelay() = default;

size_t VideoRelay::push(const uint8_t* data, size_t size, bool timestamped) {
    Unit u;
    u.inStart = m_bytesIn;
    u.size = size;
    u.timestamped = timestamped;
    m_units.push_back(u);
    m_inScan.scan(data, size, [this](uint64_t at, uint8_t value) {
        if (value == kPictureStartCode) noteInputPicture(at);
    });
    m_bytesIn += size;
    m_pending.insert(m_pending.end(), data, data + size);
    if (m_pending.size() >= kSampleBytes) feedPending();
    settle();
    return m_unitBase + m_units.size() - 1;
}

void VideoRelay::finish() {
    feedPending();
    std::vector<uint8_t> tail(kSampleBytes);
    for (uint32_t n; m_ok && (n = m_engine->drainAtEnd(tail.data(), uint32_t(tail.size()))) > 0;) append(tail.data(), n);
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

void VideoRelay::feedPending() {
    if (m_pending.empty() || !m_ok) return;
    const uint32_t size = uint32_t(m_pending.size());
    // The output of a sample may exceed its input by a carried slice and a
    // little growth; what does not fit waits in the engine's spill.
    const uint32_t room = size + size / 8 + RequantEngine::kBufferSize;
    m_scratch.resize(room);
    if (m_engine->beginSample(m_pending.data(), size, m_scratch.data(), room) != 1) {
        m_ok = false;
        return;
    }
    append(m_scratch.data(), uint32_t(m_engine->finishSample()));
    while (m_engine->spillDue()) {
        const uint32_t n = m_engine->drainSpill(m_scratch.data(), room);
        if (n == 0) break;
        append(m_scratch.data(), n);
    }
    if (m_engine->spillOverflow != 0) m_ok = false;
    m_pending.clear();
}

void VideoRelay::append(const uint8_t* data, size_t size) {
    m_out.insert(m_out.end(), data, data + size);
    m_outEnd += size;
    m_outScan.scan(data, size, [this](uint64_t at, uint8_t value) {
        if (isSliceStartCode(value)) {
            m_outInSlices = true;
        } else if (value == kPictureStartCode) {
            m_outPictures.push_back({m_groupStart >= 0 ? uint64_t(m_groupStart) : at, at});
            m_groupStart = -1;
            m_outInSlices = false;
            m_outPictureSeen = true;
        } else if (value != kSequenceEndCode && (m_outInSlices || (!m_outPictureSeen && m_groupStart < 0))) {
            // The first header behind a picture's slices (or the stream's
            // first) opens the next picture's headers; a sequence end code
            // still belongs to the picture in front of it.
            m_groupStart = int64_t(at);
            m_outInSlices = false;
        }
    });
}

void VideoRelay::noteInputPicture(uint64_t at) {
    // The start code's first byte may lie in an earlier payload than its value.
    for (auto u = m_units.rbegin(); u != m_units.rend(); ++u) {
        if (u->inStart > at) continue;
        if (at < u->inStart + u->size && u->timestamped && u->anchor < 0) u->anchor = m_inPictures;
        break;
    }
    ++m_inPictures;
}

bool VideoRelay::anchorSettled(const Unit& u) const {
    // A start code whose first byte is the payload's last one ends three bytes on.
    return m_finished || m_inScan.position >= u.inStart + u.size + 3;
}

const VideoRelay::PictureStart* VideoRelay::outputPicture(int64_t number) const {
    const int64_t k = number - m_outPictureBase;
    return k >= 0 && k < int64_t(m_outPictures.size()) ? &m_outPictures[size_t(k)] : nullptr;
}

void VideoRelay::settle() {
    for (;;) {
        const size_t head = m_settled - m_unitBase;
        if (head >= m_units.size()) return;
        // The next payload that is an anchor: the segment ends at its picture's first header.
        size_t next = head + 1;
        while (next < m_units.size() && anchorSettled(m_units[next]) && m_units[next].anchor < 0) ++next;
        uint64_t end = m_outEnd;
        if (next < m_units.size()) {
            if (!anchorSettled(m_units[next])) return;
            const PictureStart* p = outputPicture(m_units[next].anchor);
            if (p == nullptr) {
                if (!m_finished) return;
                // A picture that never came out (damage): its payload anchors nothing.
                m_units[next].anchor = -1;
                continue;
            }
            end = std::max(p->group, m_cursor);
        } else if (!m_finished) {
            return;
        }
        // An anchor at the head holds its own picture's start code.
        uint64_t headAtLeast = 0;
        if (const PictureStart* p = m_units[head].anchor >= 0 ? outputPicture(m_units[head].anchor) : nullptr;
            p != nullptr && p->picture + 4 > m_cursor)
            headAtLeast = p->picture + 4 - m_cursor;
        assign(head, next, m_cursor, end, headAtLeast);
        m_cursor = end;
        m_settled = m_unitBase + next;
        // Pictures in front of the next segment's own are needed no more.
        const int64_t keepFrom = next < m_units.size() ? m_units[next].anchor : m_outPictureBase + int64_t(m_outPictures.size());
        while (m_outPictureBase < keepFrom && !m_outPictures.empty()) {
            m_outPictures.pop_front();
            ++m_outPictureBase;
        }
    }
}

void VideoRelay::assign(size_t first, size_t end, uint64_t from, uint64_t to, uint64_t headAtLeast) {
    uint64_t at = from;
    for (size_t i = first; i < end; ++i) {
        Unit& u = m_units[i];
        const uint64_t left = to - at;
        uint64_t n = left;
        if (i + 1 < end) {
            n = std::min(u.size, left);
            if (i == first) n = std::max(n, std::min(headAtLeast, left));
        }
        u.outStart = at;
        u.outSize = n;
        at += n;
    }
}
