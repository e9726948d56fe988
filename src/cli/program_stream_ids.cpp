/*
 * Cuts a program stream that arrives in pieces of any size into headers and packets, and swaps
 * their ids in place on the way to the output file. The maps are filled through keep() first;
 * put() then gathers bytes in m_pending, measures units with unitSize(), and writes the complete
 * ones after renumber(). A call to finish() must follow the last put(), or a unit still waiting is
 * not written.
 */
#include "program_stream_ids.h"

#include <numeric>

#include "output_file.h"

namespace {

constexpr size_t kNeedMore = 0;
constexpr size_t kNoUnit = SIZE_MAX;

// The length of the pack header, system header or PES packet at `u`.
size_t unitSize(const uint8_t* u, size_t size) {
    // A four-byte program end code that closes the stream also waits here, until finish() writes
    // it.
    if (size < 6) return kNeedMore;
    if (u[0] == 0 && u[1] == 0 && u[2] == 0) return 1;  // zeros between packs (a VCD's padding sectors)
    if (u[0] != 0 || u[1] != 0 || u[2] != 1 || u[3] < 0xB9) return kNoUnit;
    if (u[3] == 0xB9) return 4;  // program end
    if (u[3] == 0xBA) {
        if ((u[4] >> 6) != 1) return 12;  // an MPEG-1 pack header
        return size < 14 ? kNeedMore : 14 + (u[13] & 7);
    }
    // Bytes 4 and 5 hold the big-endian length of what follows: 0x07 0xDA is 2010, so the unit
    // takes 2016 bytes.
    return 6 + (size_t(u[4]) << 8 | u[5]);
}

// Where a PES packet's data start, behind its header.
size_t payloadStart(const uint8_t* u, size_t size) {
    if (size > 8 && (u[6] >> 6) == 2) return 9 + size_t(u[8]);
    size_t i = 6;
    while (i < size && u[i] == 0xFF) ++i;  // MPEG-1: stuffing, buffer size, time stamps
    if (i < size && (u[i] >> 6) == 1) i += 2;
    if (i >= size) return size;
    // 2 announces one five-byte time stamp, 3 announces two; otherwise a single byte ends the
    // header.
    const int timeStamps = u[i] >> 4;
    return i + (timeStamps == 2 ? 5 : timeStamps == 3 ? 10 : 1);
}

}  // namespace

ProgramStreamIds::ProgramStreamIds(OutputFile& out) : m_out(out) {
    std::iota(m_streamIds.begin(), m_streamIds.end(), 0);
    std::iota(m_subStreamIds.begin(), m_subStreamIds.end(), 0);
}

void ProgramStreamIds::keep(uint8_t muxerId, uint8_t inputId) {
    (muxerId >= 0xC0 ? m_streamIds : m_subStreamIds)[muxerId] = inputId;
}

bool ProgramStreamIds::changesAny() const {
    for (size_t id = 0; id < 256; ++id)
        if (m_streamIds[id] != id || m_subStreamIds[id] != id) return true;
    return false;
}

bool ProgramStreamIds::put(const uint8_t* data, size_t size) {
    if (m_lost) return m_out.put(data, size);
    m_pending.insert(m_pending.end(), data, data + size);
    size_t done = 0;
    for (;;) {
        const size_t unit = unitSize(m_pending.data() + done, m_pending.size() - done);
        // From here on nothing is parsed: the units already renumbered and the unknown rest go out
        // together, and later calls bypass m_pending.
        if (unit == kNoUnit) {
            m_lost = true;
            done = m_pending.size();
            break;
        }
        if (unit == kNeedMore || unit > m_pending.size() - done) break;
        renumber(m_pending.data() + done, unit);
        done += unit;
    }
    const bool written = m_out.put(m_pending.data(), done);
    m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(done));
    return written;
}

bool ProgramStreamIds::finish() {
    const bool written = m_out.put(m_pending.data(), m_pending.size());
    m_pending.clear();
    return written;
}

void ProgramStreamIds::renumber(uint8_t* unit, size_t size) const {
    const uint8_t id = unit[3];
    // The system header may also list ids below 0xC0; keep() leaves those entries of m_streamIds
    // alone, so they map to themselves.
    if (id == 0xBB) {
        // The system header's list of streams, three bytes each.
        for (size_t i = 12; i + 3 <= size && (unit[i] & 0x80) != 0; i += 3) unit[i] = m_streamIds[unit[i]];
    } else if (id == 0xBD) {
        if (const size_t at = payloadStart(unit, size); at < size) unit[at] = m_subStreamIds[unit[at]];
    } else if (id >= 0xC0 && id <= 0xEF) {
        unit[3] = m_streamIds[id];
    }
}
