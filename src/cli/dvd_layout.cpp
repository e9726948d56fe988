#include "dvd_layout.h"

#include <algorithm>
#include <cstring>

namespace dvd {

namespace {

uint16_t be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void putBe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void putBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

bool startCode(const uint8_t* p, uint8_t code) {
    return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == code;
}

// An MPEG-2 pack header; its length, or 0.
size_t packHeaderLength(const uint8_t* sector) {
    if (!startCode(sector, 0xba) || (sector[4] & 0xc0) != 0x40) return 0;
    return 14 + (sector[13] & 7);
}

// Offsets in the DSI payload (behind its sub-stream id), and in the PCI's.
constexpr size_t kDsiNvPckLbn = 0x04;
constexpr size_t kDsiVobuEa = 0x08;
constexpr size_t kDsiRefEa = 0x0c;
constexpr size_t kDsiIlvuEa = 0x22;
constexpr size_t kDsiNxtIlvuSa = 0x26;
constexpr size_t kDsiNxtIlvuSz = 0x2a;
constexpr size_t kDsiSmlAgli = 0xb4;  // 9 × (address, size): 6 bytes each
constexpr size_t kDsiNextVideo = 0xea;
constexpr size_t kDsiFwda = 0xee;
constexpr size_t kDsiNextVobu = 0x13a;
constexpr size_t kDsiPrevVobu = 0x13e;
constexpr size_t kDsiBwda = 0x142;
constexpr size_t kDsiPrevVideo = 0x18e;
constexpr size_t kDsiASynca = 0x192;
constexpr size_t kDsiSpSynca = 0x1a2;
constexpr size_t kPciNsmlAgli = 0x3c;

// The address encodings of the relative fields.
constexpr uint32_t kSearchOffset = 0x3fffffff;  // VOBU search: the low 30 bits; all set: none
constexpr uint32_t kSignedOffset = 0x7fffffff;  // bit 31 the direction; all set: none
constexpr uint16_t kAudioOffset = 0x3fff;       // bit 15 the direction; all set: none

// Where a VOBU's relative addresses lead, input to output.
class NavMapper {
public:
    NavMapper(const PackMap& packs, uint32_t inputNav, uint32_t outputNav)
        : m_packs(packs), m_inputNav(inputNav), m_outputNav(outputNav) {}

    bool ok() const { return m_ok; }

    // A pack `offset` sectors ahead (or back), where it is now.
    uint32_t start(uint32_t offset, bool backwards) {
        if (backwards) {
            if (offset > m_inputNav) return fail();
            return m_outputNav - m_packs.startOf(m_inputNav - offset);
        }
        const uint64_t target = uint64_t(m_inputNav) + offset;
        if (target >= m_packs.inputSectors()) return fail();
        return m_packs.startOf(uint32_t(target)) - m_outputNav;
    }
    // The last sector of a span that ended `offset` sectors ahead.
    uint32_t end(uint32_t offset) {
        const uint64_t target = uint64_t(m_inputNav) + offset;
        if (target >= m_packs.inputSectors()) return fail();
        return m_packs.endOf(uint32_t(target)) - m_outputNav;
    }
    // The size of a span of `sectors` beginning `offset` sectors ahead (or back).
    uint32_t span(uint32_t offset, bool backwards, uint32_t sectors) {
        if (sectors == 0) return 0;
        if (backwards ? offset > m_inputNav : uint64_t(m_inputNav) + offset >= m_packs.inputSectors()) return fail();
        const uint32_t first = backwards ? m_inputNav - offset : m_inputNav + offset;
        if (uint64_t(first) + sectors > m_packs.inputSectors()) return fail();
        return m_packs.endOf(first + sectors - 1) + 1 - m_packs.startOf(first);
    }

    uint32_t search(uint32_t value, bool backwards) {
        const uint32_t offset = value & kSearchOffset;
        if (offset == kSearchOffset) return value;
        return (value & ~kSearchOffset) | fits(start(offset, backwards), kSearchOffset);
    }
    uint32_t signedAddress(uint32_t value) {
        const uint32_t offset = value & kSignedOffset;
        if (value == 0 || offset == kSignedOffset) return value;
        return (value & ~kSignedOffset) | fits(start(offset, value >> 31 != 0), kSignedOffset);
    }
    uint16_t audio(uint16_t value) {
        const uint16_t offset = value & kAudioOffset;
        if (value == 0 || offset == kAudioOffset) return value;
        return uint16_t((value & ~kAudioOffset) | fits(start(offset, value >> 15 != 0), kAudioOffset));
    }
    uint16_t size16(uint32_t address, bool backwards, uint16_t sectors) {
        if (sectors == 0 || sectors == 0xffff) return sectors;
        return uint16_t(fits(span(address, backwards, sectors), 0xfffe));
    }

private:
    uint32_t fail() {
        m_ok = false;
        return 0;
    }
    uint32_t fits(uint32_t offset, uint32_t limit) {
        if (offset >= limit) return fail();
        return offset;
    }

    const PackMap& m_packs;
    uint32_t m_inputNav;
    uint32_t m_outputNav;
    bool m_ok = true;
};

}  // namespace

bool isNavPack(const uint8_t* sector) {
    if (packHeaderLength(sector) != 14 || !startCode(sector + 14, 0xbb)) return false;
    const uint8_t* pci = sector + kPciStart - 7;
    const uint8_t* dsi = sector + kDsiStart - 7;
    return startCode(pci, 0xbf) && be16(pci + 4) == 0x3d4 && pci[6] == 0x00 && startCode(dsi, 0xbf) &&
           be16(dsi + 4) == 0x3fa && dsi[6] == 0x01;
}

bool readNavAddresses(const uint8_t* sector, NavAddresses& a) {
    if (!isNavPack(sector)) return false;
    const uint8_t* pci = sector + kPciStart;
    const uint8_t* dsi = sector + kDsiStart;
    a.pci_nv_pck_lbn = be32(pci);
    for (size_t i = 0; i < 9; ++i) a.nsml_agl_dsta[i] = be32(pci + kPciNsmlAgli + 4 * i);
    a.dsi_nv_pck_lbn = be32(dsi + kDsiNvPckLbn);
    a.vobu_ea = be32(dsi + kDsiVobuEa);
    for (size_t i = 0; i < 3; ++i) a.vobu_ref_ea[i] = be32(dsi + kDsiRefEa + 4 * i);
    a.ilvu_ea = be32(dsi + kDsiIlvuEa);
    a.nxt_ilvu_sa = be32(dsi + kDsiNxtIlvuSa);
    a.nxt_ilvu_sz = be16(dsi + kDsiNxtIlvuSz);
    for (size_t i = 0; i < 9; ++i) {
        a.sml_agl_address[i] = be32(dsi + kDsiSmlAgli + 6 * i);
        a.sml_agl_size[i] = be16(dsi + kDsiSmlAgli + 6 * i + 4);
    }
    a.next_video = be32(dsi + kDsiNextVideo);
    for (size_t i = 0; i < 19; ++i) a.fwda[i] = be32(dsi + kDsiFwda + 4 * i);
    a.next_vobu = be32(dsi + kDsiNextVobu);
    a.prev_vobu = be32(dsi + kDsiPrevVobu);
    for (size_t i = 0; i < 19; ++i) a.bwda[i] = be32(dsi + kDsiBwda + 4 * i);
    a.prev_video = be32(dsi + kDsiPrevVideo);
    for (size_t i = 0; i < 8; ++i) a.a_synca[i] = be16(dsi + kDsiASynca + 2 * i);
    for (size_t i = 0; i < 32; ++i) a.sp_synca[i] = be32(dsi + kDsiSpSynca + 4 * i);
    return true;
}

void writeNavAddresses(const NavAddresses& a, uint8_t* sector) {
    uint8_t* pci = sector + kPciStart;
    uint8_t* dsi = sector + kDsiStart;
    putBe32(pci, a.pci_nv_pck_lbn);
    for (size_t i = 0; i < 9; ++i) putBe32(pci + kPciNsmlAgli + 4 * i, a.nsml_agl_dsta[i]);
    putBe32(dsi + kDsiNvPckLbn, a.dsi_nv_pck_lbn);
    putBe32(dsi + kDsiVobuEa, a.vobu_ea);
    for (size_t i = 0; i < 3; ++i) putBe32(dsi + kDsiRefEa + 4 * i, a.vobu_ref_ea[i]);
    putBe32(dsi + kDsiIlvuEa, a.ilvu_ea);
    putBe32(dsi + kDsiNxtIlvuSa, a.nxt_ilvu_sa);
    putBe16(dsi + kDsiNxtIlvuSz, a.nxt_ilvu_sz);
    for (size_t i = 0; i < 9; ++i) {
        putBe32(dsi + kDsiSmlAgli + 6 * i, a.sml_agl_address[i]);
        putBe16(dsi + kDsiSmlAgli + 6 * i + 4, a.sml_agl_size[i]);
    }
    putBe32(dsi + kDsiNextVideo, a.next_video);
    for (size_t i = 0; i < 19; ++i) putBe32(dsi + kDsiFwda + 4 * i, a.fwda[i]);
    putBe32(dsi + kDsiNextVobu, a.next_vobu);
    putBe32(dsi + kDsiPrevVobu, a.prev_vobu);
    for (size_t i = 0; i < 19; ++i) putBe32(dsi + kDsiBwda + 4 * i, a.bwda[i]);
    putBe32(dsi + kDsiPrevVideo, a.prev_video);
    for (size_t i = 0; i < 8; ++i) putBe16(dsi + kDsiASynca + 2 * i, a.a_synca[i]);
    for (size_t i = 0; i < 32; ++i) putBe32(dsi + kDsiSpSynca + 4 * i, a.sp_synca[i]);
}

// ---------------------------------------------------------------- scanner

void VobuScanner::fail(const std::string& message) {
    if (m_error.empty()) m_error = message;
}

void VobuScanner::feed(const uint8_t* sector) {
    const uint32_t here = m_sectors++;
    if (!m_error.empty()) return;
    if (isNavPack(sector)) {
        if (!m_vobus.empty()) m_vobus.back().sectors = here - m_vobus.back().start;
        VobuFacts v;
        v.start = here;
        m_vobus.push_back(v);
        return;
    }
    const size_t header = packHeaderLength(sector);
    if (header == 0) {
        fail("sector " + std::to_string(here) + " is no MPEG-2 pack");
        return;
    }
    if (m_vobus.empty()) {
        fail("the VOBS does not begin with a navigation pack");
        return;
    }
    // The packets of the pack; only the video's payload matters here.
    for (size_t at = header; at + 6 <= kSectorBytes && sector[at] == 0 && sector[at + 1] == 0 && sector[at + 2] == 1;) {
        const uint8_t id = sector[at + 3];
        const size_t end = std::min(kSectorBytes, at + 6 + be16(sector + at + 4));
        if (id == 0xe0 && at + 9 <= end && (sector[at + 6] & 0xc0) == 0x80) {
            const size_t payload = at + 9 + sector[at + 8];
            if (payload < end) {
                scanVideo(sector + payload, end - payload);
                // The payload's last bytes are now the latest video bytes.
                const size_t fresh = std::min(end - payload, m_recentSectors.size());
                std::copy_backward(m_recentSectors.begin(), m_recentSectors.end() - std::ptrdiff_t(fresh),
                                   m_recentSectors.end());
                std::fill_n(m_recentSectors.begin(), fresh, here);
                m_videoBytes = uint32_t(std::min(m_recentSectors.size(), m_videoBytes + fresh));
            }
        }
        at = end;
    }
}

void VobuScanner::scanVideo(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (m_pictureBytesDue > 0) {
            // The second byte behind a picture start code holds the coding type.
            if (--m_pictureBytesDue == 0) {
                const int type = (b >> 3) & 7;
                VobuFacts& v = m_vobus.back();
                m_openSlot = -1;
                if ((type == 1 || type == 2) && v.refs < 3) m_openSlot = v.refs++;
                m_openVobu = m_vobus.size() - 1;
                m_pictureOpen = true;
            }
        }
        if (m_codeNext) {
            m_codeNext = false;
            m_zeros = 0;
            headerAt(i, b);
            continue;
        }
        if (b == 0) {
            ++m_zeros;
        } else {
            if (b == 1 && m_zeros >= 2) m_codeNext = true;
            m_zeros = 0;
        }
    }
}

void VobuScanner::headerAt(size_t index, uint8_t code) {
    // A picture, a GOP, a sequence header or the sequence's end ends the
    // picture before it, whose last byte is the one before the prefix.
    if (code != 0x00 && code != 0xb3 && code != 0xb7 && code != 0xb8) return;
    if (m_pictureOpen) {
        const size_t back = 4 - std::min<size_t>(index, 4);  // bytes before this payload
        if (back == 0) {
            endPicture(m_sectors - 1);
        } else if (back <= m_videoBytes) {
            endPicture(m_recentSectors[back - 1]);
        }
        m_pictureOpen = false;
    }
    if (code == 0x00) m_pictureBytesDue = 2;
}

void VobuScanner::endPicture(uint32_t lastSector) {
    if (m_openSlot < 0) return;
    VobuFacts& v = m_vobus[m_openVobu];
    v.refEnd[size_t(m_openSlot)] = lastSector - v.start;
}

void VobuScanner::finish() {
    if (!m_vobus.empty()) m_vobus.back().sectors = m_sectors - m_vobus.back().start;
    if (m_pictureOpen && m_videoBytes > 0) endPicture(m_recentSectors[0]);
    m_pictureOpen = false;
    if (m_error.empty() && m_vobus.empty() && m_sectors > 0) fail("the VOBS holds no navigation pack");
}

// ---------------------------------------------------------------- pack map

PackMap PackMap::identity(uint32_t sectors) {
    PackMap map;
    if (sectors > 0) map.m_runs.push_back({0, 0, sectors});
    map.finish(sectors, sectors);
    return map;
}

bool PackMap::keep(uint32_t input, uint32_t output) {
    if (!m_runs.empty()) {
        Run& last = m_runs.back();
        const uint32_t nextInput = last.input + last.count;
        const uint32_t nextOutput = last.output + last.count;
        if (input < nextInput || output < nextOutput) return false;
        if (input == nextInput && output == nextOutput) {
            ++last.count;
            return true;
        }
    }
    m_runs.push_back({input, output, 1});
    return true;
}

void PackMap::finish(uint32_t inputSectors, uint32_t outputSectors) {
    m_inputSectors = inputSectors;
    m_outputSectors = outputSectors;
}

uint32_t PackMap::startOf(uint32_t input) const {
    auto next = std::upper_bound(m_runs.begin(), m_runs.end(), input,
                                 [](uint32_t sector, const Run& run) { return sector < run.input; });
    if (next != m_runs.begin()) {
        const Run& run = *(next - 1);
        if (input - run.input < run.count) return run.output + (input - run.input);
    }
    return next == m_runs.end() ? m_outputSectors : next->output;
}

uint32_t PackMap::endOf(uint32_t input) const {
    const uint32_t after = startOf(input + 1);
    return after == 0 ? 0 : after - 1;
}

// ---------------------------------------------------------------- relayout

VobsRelayout::VobsRelayout(const std::vector<VobuFacts>& input, const std::vector<VobuFacts>& output,
                           const PackMap& packs)
    : m_input(input), m_output(output), m_packs(packs) {}

std::string VobsRelayout::check() const {
    if (m_input.size() != m_output.size())
        return "the output has " + std::to_string(m_output.size()) + " VOBUs, the input " +
               std::to_string(m_input.size());
    for (size_t n = 0; n < m_input.size(); ++n) {
        if (m_input[n].start >= m_packs.inputSectors())
            return "VOBU " + std::to_string(n) + " begins past the end of the input";
        if (m_packs.startOf(m_input[n].start) != m_output[n].start)
            return "VOBU " + std::to_string(n) + "'s navigation pack went to sector " +
                   std::to_string(m_packs.startOf(m_input[n].start)) + ", but the output has it at " +
                   std::to_string(m_output[n].start);
    }
    return "";
}

bool VobsRelayout::rewriteNavPack(size_t n, uint8_t* sector) const {
    NavAddresses a;
    if (n >= m_input.size() || n >= m_output.size() || !readNavAddresses(sector, a)) return false;
    const VobuFacts& in = m_input[n];
    const VobuFacts& out = m_output[n];
    NavMapper map(m_packs, in.start, out.start);

    a.pci_nv_pck_lbn = out.start;
    a.dsi_nv_pck_lbn = out.start;
    for (uint32_t& d : a.nsml_agl_dsta) d = map.signedAddress(d);
    a.vobu_ea = map.end(a.vobu_ea);
    // The k-th reference picture's end, or where a VOBU has fewer, the last
    // one's, as authoring tools repeat it; a field left 0 stays 0.
    for (size_t k = 0; k < 3; ++k) {
        if (a.vobu_ref_ea[k] == 0) continue;
        if (out.refs == 0) return false;
        a.vobu_ref_ea[k] = out.refEnd[std::min<size_t>(k, out.refs - 1)];
    }

    if (a.ilvu_ea != 0) a.ilvu_ea = map.end(a.ilvu_ea);
    if (a.nxt_ilvu_sa != 0 && a.nxt_ilvu_sa != 0xffffffff) {
        a.nxt_ilvu_sz = map.size16(a.nxt_ilvu_sa, false, a.nxt_ilvu_sz);
        a.nxt_ilvu_sa = map.start(a.nxt_ilvu_sa, false);
    }
    for (size_t i = 0; i < 9; ++i) {
        const uint32_t address = a.sml_agl_address[i];
        if (address == 0 || (address & kSignedOffset) == kSignedOffset) continue;
        a.sml_agl_size[i] = map.size16(address & kSignedOffset, address >> 31 != 0, a.sml_agl_size[i]);
        a.sml_agl_address[i] = map.signedAddress(address);
    }

    a.next_video = map.search(a.next_video, false);
    for (uint32_t& f : a.fwda) f = map.search(f, false);
    a.next_vobu = map.search(a.next_vobu, false);
    a.prev_vobu = map.search(a.prev_vobu, true);
    for (uint32_t& b : a.bwda) b = map.search(b, true);
    a.prev_video = map.search(a.prev_video, true);
    for (uint16_t& s : a.a_synca) s = map.audio(s);
    for (uint32_t& s : a.sp_synca) s = map.signedAddress(s);
    if (!map.ok()) return false;
    writeNavAddresses(a, sector);
    return true;
}

// ---------------------------------------------------------------- IFO

namespace {

constexpr size_t kPgcSize = 236;
constexpr size_t kCellPlaybackSize = 24;
constexpr size_t kTitleInfoSize = 12;
constexpr size_t kCellAdrSize = 12;

// Walks the tables of one IFO, every read checked against the file's size
// and against the extent of the table it belongs to.
class IfoReader {
public:
    IfoReader(const uint8_t* data, size_t size, IfoLayout& layout) : m_data(data), m_size(size), m_layout(layout) {}

    std::string read() {
        m_layout.addresses.clear();
        if (m_size < kSectorBytes) return "the IFO is shorter than one sector";
        if (std::memcmp(m_data, "DVDVIDEO-VTS", 12) == 0) {
            readTitleSet();
        } else if (std::memcmp(m_data, "DVDVIDEO-VMG", 12) == 0) {
            readVideoManager();
        } else {
            return "not a DVD-Video IFO (no DVDVIDEO-VTS or DVDVIDEO-VMG at its start)";
        }
        if (!m_error.empty()) m_layout.addresses.clear();
        return m_error;
    }

private:
    void readTitleSet() {
        note(0x0c, IfoField::lastSector, Domain::title);
        note(0xc4, IfoField::titleVobsStart, Domain::title);
        if (const size_t at = table(0xcc, "VTS_PGCIT")) readPgcit(at, m_size, Domain::title);
        if (const size_t at = table(0xd0, "VTSM_PGCI_UT")) readPgciUt(at, Domain::menu);
        if (const size_t at = table(0xe0, "VTS_C_ADT")) readCellAddresses(at, Domain::title);
        if (const size_t at = table(0xe4, "VTS_VOBU_ADMAP")) readVobuMap(at, Domain::title);
        if (const size_t at = table(0xd4, "VTS_TMAPT")) readTimeMaps(at);
        if (const size_t at = table(0xd8, "VTSM_C_ADT")) readCellAddresses(at, Domain::menu);
        if (const size_t at = table(0xdc, "VTSM_VOBU_ADMAP")) readVobuMap(at, Domain::menu);
    }

    void readVideoManager() {
        note(0x0c, IfoField::lastSector, Domain::title);
        if (const uint32_t firstPlay = be32(m_data + 0x84)) {
            if (!fits(firstPlay, kPgcSize, m_size, "the first play PGC")) return;
            readPgc(firstPlay, m_size, Domain::menu);
        }
        if (const size_t at = table(0xc4, "TT_SRPT")) readTitles(at);
        if (const size_t at = table(0xc8, "VMGM_PGCI_UT")) readPgciUt(at, Domain::menu);
        if (const size_t at = table(0xd8, "VMGM_C_ADT")) readCellAddresses(at, Domain::menu);
        if (const size_t at = table(0xdc, "VMGM_VOBU_ADMAP")) readVobuMap(at, Domain::menu);
    }

    void note(size_t offset, IfoField field, Domain domain) {
        m_layout.addresses.push_back({uint32_t(offset), field, domain});
    }

    bool fits(uint64_t at, uint64_t length, uint64_t limit, const char* what) {
        if (at + length <= limit) return true;
        if (m_error.empty()) m_error = std::string(what) + " reaches past the end of its table or of the IFO";
        return false;
    }

    // The byte offset of the table whose sector the field at `pointer`
    // holds, 0 for none; the table's header must be inside the file.
    size_t table(size_t pointer, const char* what) {
        if (!m_error.empty()) return 0;
        const uint64_t at = uint64_t(be32(m_data + pointer)) * kSectorBytes;
        if (at == 0 || !fits(at, 8, m_size, what)) return 0;
        return size_t(at);
    }

    // The end of a table that gives its last byte at `at + field`, inside `limit`.
    size_t tableEnd(size_t at, size_t field, size_t limit, const char* what) {
        const uint64_t end = uint64_t(at) + be32(m_data + at + field) + 1;
        return fits(at, end - at, limit, what) ? size_t(end) : 0;
    }

    void readPgcit(size_t at, size_t limit, Domain domain) {
        if (!fits(at, 8, limit, "a PGCIT")) return;
        const size_t end = tableEnd(at, 4, limit, "a PGCIT");
        if (end == 0) return;
        const size_t count = be16(m_data + at);
        if (!fits(at + 8, 8 * count, end, "a PGCIT's search pointers")) return;
        for (size_t i = 0; i < count && m_error.empty(); ++i) {
            const uint64_t pgc = uint64_t(at) + be32(m_data + at + 8 + 8 * i + 4);
            if (!fits(pgc, kPgcSize, end, "a PGC")) return;
            readPgc(size_t(pgc), end, domain);
        }
    }

    void readPgc(size_t at, size_t limit, Domain domain) {
        if (std::find(m_pgcs.begin(), m_pgcs.end(), at) != m_pgcs.end()) return;
        m_pgcs.push_back(at);
        const size_t cells = m_data[at + 3];
        if (cells == 0) return;
        const size_t playback = be16(m_data + at + 0xe8);
        if (playback < kPgcSize) {
            m_error = "a PGC with cells has no cell playback table";
            return;
        }
        if (!fits(at + playback, kCellPlaybackSize * cells, limit, "a PGC's cell playback table")) return;
        for (size_t c = 0; c < cells; ++c) {
            const size_t cell = at + playback + kCellPlaybackSize * c;
            note(cell + 8, IfoField::cellFirstSector, domain);
            note(cell + 12, IfoField::cellFirstIlvuEndSector, domain);
            note(cell + 16, IfoField::cellLastVobuStartSector, domain);
            note(cell + 20, IfoField::cellLastSector, domain);
        }
    }

    void readPgciUt(size_t at, Domain domain) {
        const size_t end = tableEnd(at, 4, m_size, "a PGCI_UT");
        if (end == 0) return;
        const size_t count = be16(m_data + at);
        if (!fits(at + 8, 8 * count, end, "a PGCI_UT's language units")) return;
        for (size_t i = 0; i < count && m_error.empty(); ++i)
            readPgcit(at + be32(m_data + at + 8 + 8 * i + 4), end, domain);
    }

    void readCellAddresses(size_t at, Domain domain) {
        const size_t end = tableEnd(at, 4, m_size, "a C_ADT");
        if (end == 0) return;
        for (size_t entry = at + 8; entry + kCellAdrSize <= end; entry += kCellAdrSize) {
            note(entry + 4, IfoField::cellAdrStartSector, domain);
            note(entry + 8, IfoField::cellAdrLastSector, domain);
        }
    }

    void readVobuMap(size_t at, Domain domain) {
        const size_t end = tableEnd(at, 0, m_size, "a VOBU_ADMAP");
        if (end == 0) return;
        for (size_t entry = at + 4; entry + 4 <= end; entry += 4) note(entry, IfoField::vobuStartSector, domain);
    }

    void readTimeMaps(size_t at) {
        const size_t end = tableEnd(at, 4, m_size, "the VTS_TMAPT");
        if (end == 0) return;
        const size_t count = be16(m_data + at);
        if (!fits(at + 8, 4 * count, end, "the VTS_TMAPT's offsets")) return;
        for (size_t i = 0; i < count; ++i) {
            const uint64_t map = uint64_t(at) + be32(m_data + at + 8 + 4 * i);
            if (!fits(map, 4, end, "a time map")) return;
            const size_t entries = be16(m_data + map + 2);
            if (!fits(map + 4, 4 * entries, end, "a time map's entries")) return;
            for (size_t e = 0; e < entries; ++e) note(size_t(map) + 4 + 4 * e, IfoField::timeMapEntry, Domain::title);
        }
    }

    void readTitles(size_t at) {
        const size_t end = tableEnd(at, 4, m_size, "the TT_SRPT");
        if (end == 0) return;
        const size_t count = be16(m_data + at);
        if (!fits(at + 8, kTitleInfoSize * count, end, "the TT_SRPT's titles")) return;
        for (size_t i = 0; i < count; ++i) note(at + 8 + kTitleInfoSize * i + 8, IfoField::titleSetSector, Domain::title);
    }

    const uint8_t* m_data;
    size_t m_size;
    IfoLayout& m_layout;
    std::vector<size_t> m_pgcs;  // the PGCs read, by offset
    std::string m_error;
};

bool startAddress(IfoField field) {
    return field == IfoField::cellFirstSector || field == IfoField::cellLastVobuStartSector ||
           field == IfoField::cellAdrStartSector || field == IfoField::vobuStartSector;
}

}  // namespace

std::string readIfo(const uint8_t* data, size_t size, IfoLayout& layout) {
    return IfoReader(data, size, layout).read();
}

uint32_t ifoValue(const uint8_t* data, const IfoAddress& address) {
    return be32(data + address.offset);
}

std::string relayoutIfo(uint8_t* data, size_t size, const IfoLayout& layout, const IfoRelayout& relayout) {
    const int64_t menuGrowth = relayout.menus ? relayout.menus->growth() : 0;
    const int64_t titleGrowth = relayout.titles ? relayout.titles->growth() : 0;
    // Title sets lie on the disc in the order of their start sectors: each
    // moves by what the VIDEO_TS files and the sets before it gained.
    std::vector<std::pair<uint32_t, int64_t>> setStarts;  // (start, growth)
    for (const IfoAddress& a : layout.addresses) {
        if (a.field != IfoField::titleSetSector || a.offset + 4 > size) continue;
        const size_t set = data[a.offset - 2];
        const int64_t growth =
            set >= 1 && set <= relayout.titleSetGrowth.size() ? relayout.titleSetGrowth[set - 1] : 0;
        const std::pair<uint32_t, int64_t> start{ifoValue(data, a), growth};
        if (std::find(setStarts.begin(), setStarts.end(), start) == setStarts.end()) setStarts.push_back(start);
    }

    std::vector<uint32_t> values;
    values.reserve(layout.addresses.size());
    for (const IfoAddress& a : layout.addresses) {
        if (a.offset + 4 > size) return "the IFO is shorter than its layout";
        const uint32_t v = ifoValue(data, a);
        int64_t moved = v;
        const PackMap* map = a.domain == Domain::menu ? relayout.menus : relayout.titles;
        switch (a.field) {
            case IfoField::lastSector:
                moved = v + menuGrowth + titleGrowth;
                break;
            case IfoField::titleVobsStart:
                moved = v + menuGrowth;
                break;
            case IfoField::titleSetSector:
                moved = v + menuGrowth;
                for (const auto& [start, growth] : setStarts)
                    if (start < v) moved += growth;
                break;
            case IfoField::timeMapEntry:
                if (map) {
                    const uint32_t sector = v & 0x7fffffff;
                    if (sector >= map->inputSectors()) return "a time map entry points past the title VOBS";
                    moved = (v & 0x80000000u) | map->startOf(sector);
                }
                break;
            default:
                if (map) {
                    if (v >= map->inputSectors())
                        return "a sector address at byte " + std::to_string(a.offset) + " points past its VOBS";
                    moved = startAddress(a.field) ? map->startOf(v) : map->endOf(v);
                }
                break;
        }
        if (moved < 0 || moved > int64_t(UINT32_MAX))
            return "the new layout moves the field at byte " + std::to_string(a.offset) + " out of range";
        values.push_back(uint32_t(moved));
    }
    for (size_t i = 0; i < values.size(); ++i) putBe32(data + layout.addresses[i].offset, values[i]);
    return "";
}

}  // namespace dvd
