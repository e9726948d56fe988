// dvd_judge: a DVD-Video folder judged through libdvdread and libdvdnav alone,
// the way a player reads it.
//
//   dvd_judge DISC_ROOT_OR_VIDEO_TS [--max-blocks N] [--vobus FILE]
//             [--dump-title N --dump-dir DIR]
//
// libdvdread: the file layout against the IFOs (sizes, start sectors, the
// backup copies); in the menu VOBs and the title VOBs of every title set, every
// cell of every PGC followed from its first sector to its last through the
// VOBU chain of the navigation packs (own addresses, VOBU ends, reference
// picture ends, next and previous VOBU, the search addresses, the audio and
// subpicture synchronisation addresses); the cell address tables, the VOBU
// address maps and the time maps against the VOBUs found.
// libdvdnav: every chapter of every title played to the end of its PGC, and
// every button of every menu pressed.
//
// Exit 0 when every check passes; one line per failure on standard error
// ("kind: what", the first few of each kind); key=value lines on standard
// output: what was read and played, and the failures by kind.
//
// --vobus FILE writes one line per VOBU with every address of its navigation
// pack told as the VOBU (or the stream's pack) it lands on, so that two discs
// with the same VOBUs give the same file even when their sectors differ.
// --dump-title N writes the payloads of title N's streams, read in PGC order,
// to DIR/stream-XX (XX: the stream id, or the sub-stream id of private
// stream 1).
#include <dvdnav/dvdnav.h>
#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <dvdread/nav_read.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr size_t kSector = DVD_VIDEO_LB_LEN;
constexpr int kLinesPerKind = 8;

class Failures {
public:
    void add(const std::string& kind, const std::string& message) {
        const int n = ++m_counts[kind];
        if (n <= kLinesPerKind)
            std::cerr << kind << ": " << message << "\n";
        else if (n == kLinesPerKind + 1)
            std::cerr << kind << ": more of this kind are only counted\n";
    }
    int total() const {
        int sum = 0;
        for (const auto& [kind, n] : m_counts) sum += n;
        return sum;
    }
    const std::map<std::string, int>& counts() const { return m_counts; }

private:
    std::map<std::string, int> m_counts;
};

Failures failures;

template <typename T>
void report(const std::string& key, const T& value) {
    std::cout << key << "=" << value << "\n";
}

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// What a pack carries, as a stream key: the stream id of its first PES
// packet; for private stream 1, 0x100 plus the sub-stream id.
constexpr int kNavigation = 0x1bf;
constexpr int kNotAPack = -1;
constexpr int kUnread = -2;

bool startCode(const uint8_t* p, uint8_t id) { return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == id; }

// The navigation pack as every DVD-Video player expects it: pack header,
// system header, PCI and DSI at fixed places.
bool isNavigationPack(const uint8_t* p) {
    return startCode(p, 0xba) && (p[13] & 7) == 0 && startCode(p + 14, 0xbb) && startCode(p + 38, 0xbf) &&
           p[42] == 0x03 && p[43] == 0xd4 && p[44] == 0x00 && startCode(p + 1024, 0xbf) && p[1028] == 0x03 &&
           p[1029] == 0xfa && p[1030] == 0x01;
}

struct Packet {
    int stream;
    size_t payload;  // offset in the sector of the stream's own bytes
    size_t end;
};

// The PES packets of a pack, padding left out.
std::vector<Packet> packets(const uint8_t* p) {
    std::vector<Packet> result;
    if (!startCode(p, 0xba) || (p[4] & 0xc0) != 0x40) return result;
    size_t i = 14 + (p[13] & 7);
    while (i + 6 <= kSector && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
        const uint8_t id = p[i + 3];
        const size_t end = i + 6 + (static_cast<size_t>(p[i + 4]) << 8 | p[i + 5]);
        if (end > kSector) break;
        if (id == 0xbf) {
            result.push_back({p[i + 6] == 0 ? kNavigation : 0xbf, i + 7, end});
        } else if (id == 0xbd || (id >= 0xc0 && id <= 0xef)) {
            const size_t header = i + 9 + p[i + 8];
            if (header >= end) break;
            if (id != 0xbd) {
                result.push_back({id, header, end});
            } else {
                const uint8_t sub = p[header];
                // Sub-stream id, then frame count and first access unit pointer for AC-3 and DTS, and the LPCM
                // header behind those for LPCM.
                const size_t skip = sub >= 0xa0 && sub <= 0xaf ? 7 : sub >= 0x80 && sub <= 0x8f ? 4 : 1;
                result.push_back({0x100 | sub, std::min(header + skip, end), end});
            }
        }
        i = end;
    }
    return result;
}

int packStream(const uint8_t* p) {
    if (isNavigationPack(p)) return kNavigation;
    const std::vector<Packet> found = packets(p);
    return found.empty() ? kNotAPack : found.front().stream;
}

// A stream key as the failures and --vobus name it: e0, c1, bd/80 for
// sub-stream 0x80 of private stream 1.
std::string streamName(int stream) {
    if (stream == kNavigation) return "nav";
    if (stream == kNotAPack) return "not-a-pack";
    if (stream == kUnread) return "unread";
    return (stream & 0x100 ? "bd/" : "") + hex(stream & 0xff);
}

// The stream key of audio stream i of these attributes, as the IFO promises it.
int audioStream(const audio_attr_t& a, int i) {
    switch (a.audio_format) {
    case 0: return 0x180 + i;
    case 2: return 0xc0 + i;
    case 3: return 0xd0 + i;
    case 4: return 0x1a0 + i;
    case 6: return 0x188 + i;
    default: return kNotAPack;
    }
}

// A search address (VOBU_SRI) with these 30 low bits leads nowhere.
constexpr uint32_t kNone = SRI_END_OF_CELL;

struct Cell {
    std::string name;  // "pgc 1 cell 2"
    uint16_t vob_id;
    uint8_t cell_id;
    cell_playback_t playback;
};

struct Vobu {
    uint32_t start;
    uint32_t end;
    size_t cell;  // index into Domain::cells
    pci_t pci;
    dsi_t dsi;
};

struct Pgc {
    std::string name;
    const pgc_t* pgc;
    int tmap;                   // index into the time map table, -1 for menus
    std::vector<size_t> cells;  // indices into Domain::cells
};

// A VOB address space: VIDEO_TS.VOB, a VTS_xx_0.VOB, or the title VOBs of a title set.
struct Domain {
    std::string name;
    dvd_file_t* file = nullptr;
    uint32_t sectors = 0;
    const c_adt_t* c_adt = nullptr;
    const vobu_admap_t* vobu_admap = nullptr;
    const vts_tmapt_t* vts_tmapt = nullptr;
    std::vector<Pgc> pgcs;
    std::vector<int> audio;
    std::vector<int> subpicture;

    std::vector<Cell> cells;
    std::map<uint32_t, Vobu> vobus;
    std::vector<int> packs;  // per sector, kUnread until read
};

// The cells of the domain's PGCs, each once: PGCs may share cells.
void collectCells(Domain& d) {
    std::map<uint32_t, size_t> cellAt;
    for (Pgc& pgc : d.pgcs) {
        const pgc_t* p = pgc.pgc;
        for (int c = 0; c < p->nr_of_cells; ++c) {
            const cell_playback_t& cp = p->cell_playback[c];
            const auto [found, added] = cellAt.emplace(cp.first_sector, d.cells.size());
            if (added)
                d.cells.push_back({pgc.name + " cell " + std::to_string(c + 1), p->cell_position[c].vob_id_nr,
                                   p->cell_position[c].cell_nr, cp});
            pgc.cells.push_back(found->second);
        }
    }
}

// The cell address table: every cell of a PGC in it with its sectors, and
// its cells one after another over the whole VOB.
void checkCellTable(const Domain& d) {
    std::vector<cell_adr_t> entries;
    if (d.c_adt) {
        const size_t n = (d.c_adt->last_byte + 1 - C_ADT_SIZE) / sizeof(cell_adr_t);
        entries.assign(d.c_adt->cell_adr_table, d.c_adt->cell_adr_table + n);
    } else if (!d.cells.empty()) {
        failures.add("c_adt", d.name + ": no cell address table");
    }
    for (const Cell& cell : d.cells) {
        const cell_playback_t& cp = cell.playback;
        const auto match = std::find_if(entries.begin(), entries.end(), [&](const cell_adr_t& e) {
            return e.vob_id == cell.vob_id && e.cell_id == cell.cell_id;
        });
        if (match == entries.end())
            failures.add("c_adt", d.name + " " + cell.name + ": vob " + std::to_string(cell.vob_id) + " cell " +
                                      std::to_string(cell.cell_id) + " is not in the cell address table");
        else if (!cp.interleaved && (match->start_sector != cp.first_sector || match->last_sector != cp.last_sector))
            failures.add("c_adt", d.name + " " + cell.name + ": sectors " + std::to_string(cp.first_sector) + "-" +
                                      std::to_string(cp.last_sector) + ", the table says " +
                                      std::to_string(match->start_sector) + "-" + std::to_string(match->last_sector));
    }
    std::sort(entries.begin(), entries.end(),
              [](const cell_adr_t& a, const cell_adr_t& b) { return a.start_sector < b.start_sector; });
    uint32_t next = 0;
    for (const cell_adr_t& e : entries) {
        if (e.start_sector != next)
            failures.add("c_adt", d.name + ": vob " + std::to_string(e.vob_id) + " cell " + std::to_string(e.cell_id) +
                                      " starts at " + std::to_string(e.start_sector) + ", not at " +
                                      std::to_string(next));
        next = e.last_sector + 1;
    }
    if (!entries.empty() && next != d.sectors)
        failures.add("c_adt", d.name + ": the cells end at sector " + std::to_string(next) + ", the VOB at " +
                                  std::to_string(d.sectors));
}

// The VOBU at `sector` of cell `c`, read whole, or false when there is no
// navigation pack to read there.
bool readVobu(Domain& d, size_t c, uint32_t sector, std::vector<uint8_t>& buffer) {
    const Cell& cell = d.cells[c];
    const cell_playback_t& cp = cell.playback;
    const std::string at = d.name + " " + cell.name + " VOBU at " + std::to_string(sector);
    buffer.resize(kSector);
    if (DVDReadBlocks(d.file, static_cast<int>(sector), 1, buffer.data()) != 1) {
        failures.add("read", at + ": the sector cannot be read");
        return false;
    }
    if (!isNavigationPack(buffer.data())) {
        failures.add("nav_pack", d.name + " " + cell.name + ": no navigation pack at sector " + std::to_string(sector) +
                                     " (" + streamName(packStream(buffer.data())) + ")");
        return false;
    }
    Vobu v{sector, sector, c, {}, {}};
    navRead_PCI(&v.pci, buffer.data() + 45);
    navRead_DSI(&v.dsi, buffer.data() + DSI_START_BYTE);
    const dsi_gi_t& gi = v.dsi.dsi_gi;
    if (gi.nv_pck_lbn != sector || v.pci.pci_gi.nv_pck_lbn != sector)
        failures.add("nav_address", at + ": DSI nv_pck_lbn " + std::to_string(gi.nv_pck_lbn) + ", PCI nv_pck_lbn " +
                                        std::to_string(v.pci.pci_gi.nv_pck_lbn));
    if (gi.vobu_vob_idn != cell.vob_id || gi.vobu_c_idn != cell.cell_id)
        failures.add("nav_cell", at + ": vob " + std::to_string(gi.vobu_vob_idn) + " cell " +
                                     std::to_string(gi.vobu_c_idn) + " in vob " + std::to_string(cell.vob_id) +
                                     " cell " + std::to_string(cell.cell_id));
    v.end = sector + gi.vobu_ea;
    if (v.end > cp.last_sector || v.end >= d.sectors) {
        failures.add("vobu_end", at + ": vobu_ea " + std::to_string(gi.vobu_ea) + " ends at " + std::to_string(v.end) +
                                     ", the cell at " + std::to_string(cp.last_sector) + ", the VOB at " +
                                     std::to_string(d.sectors - 1));
        v.end = std::min(v.end, std::min(cp.last_sector, d.sectors - 1));
    }
    const uint32_t length = v.end - sector + 1;
    buffer.resize(length * kSector);
    if (DVDReadBlocks(d.file, static_cast<int>(sector), length, buffer.data()) != static_cast<ssize_t>(length)) {
        failures.add("read", at + ": " + std::to_string(length) + " sectors cannot be read");
        return false;
    }
    d.packs[sector] = kNavigation;
    for (uint32_t s = 1; s < length; ++s) {
        d.packs[sector + s] = packStream(buffer.data() + s * kSector);
        if (d.packs[sector + s] == kNavigation)
            failures.add("vobu_end", at + ": a navigation pack inside the VOBU, at " + std::to_string(sector + s));
    }
    const uint32_t refs[3] = {gi.vobu_1stref_ea, gi.vobu_2ndref_ea, gi.vobu_3rdref_ea};
    for (int r = 0; r < 3; ++r) {
        if (refs[r] == 0) continue;
        const std::string ref =
            at + ": reference picture " + std::to_string(r + 1) + " ends at +" + std::to_string(refs[r]);
        if (refs[r] > gi.vobu_ea)
            failures.add("vobu_refs", ref + ", past vobu_ea " + std::to_string(gi.vobu_ea));
        else if (r > 0 && refs[r] < refs[r - 1])
            failures.add("vobu_refs", ref + ", before reference picture " + std::to_string(r));
        else if (refs[r] < length && d.packs[sector + refs[r]] != 0xe0)
            failures.add("vobu_refs", ref + ", a pack of " + streamName(d.packs[sector + refs[r]]));
    }
    d.vobus[sector] = v;
    return true;
}

// Cell `c` followed from its first sector through next_vobu to its last VOBU.
void walkCell(Domain& d, size_t c, std::vector<uint8_t>& buffer) {
    const cell_playback_t& cp = d.cells[c].playback;
    const std::string where = d.name + " " + d.cells[c].name;
    if (cp.last_sector >= d.sectors || cp.first_sector > cp.last_sector ||
        cp.last_vobu_start_sector < cp.first_sector || cp.last_vobu_start_sector > cp.last_sector)
        failures.add("cell", where + ": sectors " + std::to_string(cp.first_sector) + "-" +
                                 std::to_string(cp.last_sector) + ", last VOBU at " +
                                 std::to_string(cp.last_vobu_start_sector) + ", in a VOB of " +
                                 std::to_string(d.sectors) + " sectors");
    for (uint32_t sector = cp.first_sector;;) {
        if (sector > cp.last_sector || sector >= d.sectors) {
            failures.add("vobu_chain", where + ": the VOBU chain leaves the cell at sector " + std::to_string(sector));
            return;
        }
        if (!readVobu(d, c, sector, buffer)) return;
        const Vobu& v = d.vobus[sector];
        const std::string at = where + " VOBU at " + std::to_string(sector);
        const uint32_t nextVobu = v.dsi.vobu_sri.next_vobu;
        if (sector == cp.last_vobu_start_sector) {
            if (nextVobu != kNone)
                failures.add("vobu_chain", at + ": the cell's last VOBU has next_vobu " + hex(nextVobu));
            if (v.end != cp.last_sector)
                failures.add("vobu_chain", at + ": the cell's last VOBU ends at " + std::to_string(v.end) +
                                               ", the cell at " + std::to_string(cp.last_sector));
            return;
        }
        if (nextVobu == kNone) {
            failures.add("vobu_chain", at + ": the chain ends before last_vobu_start_sector " +
                                           std::to_string(cp.last_vobu_start_sector));
            return;
        }
        const uint32_t following = sector + (nextVobu & kNone);
        if (!cp.interleaved && following != v.end + 1)
            failures.add("vobu_chain", at + ": next_vobu leads to " + std::to_string(following) +
                                           ", the VOBU ends at " + std::to_string(v.end));
        // Past a wrong next_vobu the walk goes on at the VOBU behind, where a player going by vobu_ea
        // would, so that one wrong address is reported once.
        sector = cp.interleaved ? following : v.end + 1;
        if (sector <= v.start) return;
    }
}

void readDomain(Domain& d) {
    d.packs.assign(d.sectors, kUnread);
    collectCells(d);
    checkCellTable(d);
    std::vector<uint8_t> buffer;
    for (size_t c = 0; c < d.cells.size(); ++c) walkCell(d, c, buffer);
}

// The VOBU at `target` in the same cell as `v`, or a failure.
void expectVobuInCell(const Domain& d, const Vobu& v, uint32_t target, const std::string& field) {
    const auto found = d.vobus.find(target);
    if (found == d.vobus.end() || found->second.cell != v.cell)
        failures.add("vobu_search", d.name + " " + d.cells[v.cell].name + " VOBU at " + std::to_string(v.start) + ": " +
                                        field + " leads to sector " + std::to_string(target) + ", no VOBU of the cell");
}

// A search address: 0x3fffffff in its low 30 bits means none.
void checkSearch(const Domain& d, const Vobu& v, uint32_t address, bool forward, const std::string& field) {
    const uint32_t offset = address & kNone;
    if (offset == kNone) return;
    expectVobuInCell(d, v, forward ? v.start + offset : v.start - offset, field);
}

// An audio synchronisation address: the first pack of audio stream i of the
// VOBU, 0x3fff (or 0) when it has none, bit 15 set for one before the navigation pack.
uint32_t audioTarget(const Vobu& v, uint16_t address) {
    const uint32_t offset = address & 0x3fffu;
    return address & 0x8000u ? v.start - offset : v.start + offset;
}

// A subpicture synchronisation address: the VOBU that holds the first pack of
// the subpicture unit shown in this one, 0x7fffffff when there is none, bit 31
// set for a VOBU before this one.
uint32_t subpictureTarget(const Vobu& v, uint32_t address) {
    const uint32_t offset = address & 0x7fffffffu;
    return address & 0x80000000u ? v.start - offset : v.start + offset;
}

// Every VOBU's search and synchronisation addresses.
void checkVobuAddresses(const Domain& d) {
    for (const auto& [start, v] : d.vobus) {
        const vobu_sri_t& sri = v.dsi.vobu_sri;
        const std::string at = d.name + " " + d.cells[v.cell].name + " VOBU at " + std::to_string(start);
        const bool first = start == d.cells[v.cell].playback.first_sector;
        if (first != ((sri.prev_vobu & kNone) == kNone))
            failures.add("vobu_search",
                         at + ": prev_vobu " + hex(sri.prev_vobu) + (first ? " in the cell's first VOBU" : ""));
        checkSearch(d, v, sri.prev_vobu, false, "prev_vobu");
        checkSearch(d, v, sri.next_video, true, "next_video");
        checkSearch(d, v, sri.prev_video, false, "prev_video");
        for (int i = 0; i < 19; ++i) {
            checkSearch(d, v, sri.fwda[i], true, "fwda[" + std::to_string(i) + "]");
            checkSearch(d, v, sri.bwda[i], false, "bwda[" + std::to_string(i) + "]");
        }
        for (size_t i = 0; i < d.audio.size(); ++i) {
            const uint16_t address = v.dsi.synci.a_synca[i];
            if ((address & 0x3fffu) == 0x3fffu || address == 0) continue;
            const uint32_t target = audioTarget(v, address);
            if (target >= d.sectors || d.packs[target] != d.audio[i])
                failures.add("sync", at + ": a_synca[" + std::to_string(i) + "] " + hex(address) + " leads to " +
                                         (target >= d.sectors ? "past the VOB" : streamName(d.packs[target])) +
                                         ", not to audio " + streamName(d.audio[i]));
        }
        for (size_t i = 0; i < d.subpicture.size(); ++i) {
            const uint32_t address = v.dsi.synci.sp_synca[i];
            if (address == 0x7fffffffu) continue;
            const auto target = d.vobus.find(subpictureTarget(v, address));
            const bool holds =
                target != d.vobus.end() &&
                std::find(d.packs.begin() + target->second.start, d.packs.begin() + target->second.end + 1,
                          d.subpicture[i]) != d.packs.begin() + target->second.end + 1;
            if (!holds)
                failures.add("sync", at + ": sp_synca[" + std::to_string(i) + "] " + hex(address) +
                                         " leads to no VOBU with subpicture " + streamName(d.subpicture[i]));
        }
    }
}

// The VOBU address map: exactly the VOBUs found.
void checkAddressMap(const Domain& d) {
    std::vector<uint32_t> map;
    if (d.vobu_admap) {
        const size_t n = (d.vobu_admap->last_byte + 1 - VOBU_ADMAP_SIZE) / 4;
        map.assign(d.vobu_admap->vobu_start_sectors, d.vobu_admap->vobu_start_sectors + n);
    } else if (!d.vobus.empty()) {
        failures.add("admap", d.name + ": no VOBU address map");
    }
    for (size_t i = 0; i < map.size(); ++i)
        if (!d.vobus.count(map[i]))
            failures.add("admap", d.name + ": entry " + std::to_string(i) + ", sector " + std::to_string(map[i]) +
                                      " (" +
                                      (map[i] < d.sectors ? streamName(d.packs[map[i]]) : std::string("past the VOB")) +
                                      "), is no VOBU");
    for (const auto& [start, v] : d.vobus)
        if (!std::binary_search(map.begin(), map.end(), start))
            failures.add("admap", d.name + ": the VOBU at " + std::to_string(start) + " is not in the map");
    if (!std::is_sorted(map.begin(), map.end())) failures.add("admap", d.name + ": the map is out of order");
}

// The time maps of the titles: every entry a VOBU of the PGC, in order.
void checkTimeMaps(const Domain& d) {
    for (const Pgc& pgc : d.pgcs) {
        if (pgc.tmap < 0) continue;
        if (!d.vts_tmapt || pgc.tmap >= d.vts_tmapt->nr_of_tmaps) {
            failures.add("tmap", d.name + " " + pgc.name + ": no time map");
            continue;
        }
        const std::set<size_t> cells(pgc.cells.begin(), pgc.cells.end());
        const vts_tmap_t& tmap = d.vts_tmapt->tmap[pgc.tmap];
        uint32_t previous = 0;
        for (int i = 0; i < tmap.nr_of_entries; ++i) {
            const uint32_t sector = tmap.map_ent[i] & 0x7fffffffu;
            const auto found = d.vobus.find(sector);
            if (found == d.vobus.end() || !cells.count(found->second.cell))
                failures.add("tmap", d.name + " " + pgc.name + ": entry " + std::to_string(i) + ", sector " +
                                         std::to_string(sector) + ", is no VOBU of the PGC");
            if (sector < previous)
                failures.add("tmap", d.name + " " + pgc.name + ": entry " + std::to_string(i) + " goes back");
            previous = sector;
        }
    }
}

// Where a VOBU's addresses land, by VOBU number in the domain and by pack
// number of the stream, and the packs it holds but for video, for --vobus.
void writeVobus(const Domain& d, std::ostream& out) {
    std::map<uint32_t, size_t> index;
    for (const auto& [start, v] : d.vobus) index.emplace(start, index.size());
    std::map<int, std::vector<uint32_t>> packsOf;
    for (uint32_t s = 0; s < d.packs.size(); ++s)
        if (d.packs[s] >= 0) packsOf[d.packs[s]].push_back(s);
    const auto landing = [&](uint32_t sector) {
        const auto found = index.find(sector);
        return found == index.end() ? std::string("?") : std::to_string(found->second);
    };
    for (const auto& [start, v] : d.vobus) {
        const vobu_sri_t& sri = v.dsi.vobu_sri;
        const auto search = [&](uint32_t address, bool forward) {
            const uint32_t offset = address & kNone;
            if (offset == kNone) return std::string("-");
            return landing(forward ? start + offset : start - offset);
        };
        out << d.name << " vobu " << index[start] << " " << d.cells[v.cell].name << " s_ptm " << v.pci.pci_gi.vobu_s_ptm
            << " next " << search(sri.next_vobu, true) << " prev " << search(sri.prev_vobu, false) << " next_video "
            << search(sri.next_video, true) << " prev_video " << search(sri.prev_video, false) << " fwda";
        for (uint32_t a : sri.fwda) out << " " << search(a, true);
        out << " bwda";
        for (uint32_t a : sri.bwda) out << " " << search(a, false);
        out << " a_synca";
        for (size_t i = 0; i < d.audio.size(); ++i) {
            const uint16_t address = v.dsi.synci.a_synca[i];
            if ((address & 0x3fffu) == 0x3fffu || address == 0) {
                out << " -";
                continue;
            }
            const std::vector<uint32_t>& packs = packsOf[d.audio[i]];
            const uint32_t target = audioTarget(v, address);
            const auto found = std::lower_bound(packs.begin(), packs.end(), target);
            out << " "
                << (found == packs.end() || *found != target ? std::string("?")
                                                             : std::to_string(found - packs.begin()));
        }
        out << " sp_synca";
        for (size_t i = 0; i < d.subpicture.size(); ++i) {
            const uint32_t address = v.dsi.synci.sp_synca[i];
            out << " " << (address == 0x7fffffffu ? std::string("-") : landing(subpictureTarget(v, address)));
        }
        // The packs the VOBU holds besides its navigation pack and its video, which a shrunk VOBU keeps.
        std::map<int, int> held;
        for (uint32_t sector = start + 1; sector <= v.end; ++sector)
            if (d.packs[sector] != 0xe0) ++held[d.packs[sector]];
        out << " packs";
        for (const auto& [stream, n] : held) out << " " << streamName(stream) << ":" << n;
        out << "\n";
    }
}

uint32_t sectorsOf(dvd_reader_t* dvd, int titleSet, dvd_read_domain_t domain) {
    dvd_file_t* file = DVDOpenFile(dvd, titleSet, domain);
    if (!file) return 0;
    const ssize_t size = DVDFileSize(file);
    DVDCloseFile(file);
    return size > 0 ? static_cast<uint32_t>(size) : 0;
}

// The bytes of an IFO or BUP file, read through libdvdread.
std::string fileBytes(dvd_reader_t* dvd, int titleSet, dvd_read_domain_t domain) {
    dvd_file_t* file = DVDOpenFile(dvd, titleSet, domain);
    if (!file) return {};
    std::string bytes(static_cast<size_t>(std::max<ssize_t>(DVDFileSize(file), 0)) * kSector, '\0');
    const ssize_t got = DVDReadBytes(file, bytes.data(), bytes.size());
    DVDCloseFile(file);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

void checkBackup(dvd_reader_t* dvd, int titleSet, const std::string& name) {
    const std::string ifo = fileBytes(dvd, titleSet, DVD_READ_INFO_FILE);
    const std::string bup = fileBytes(dvd, titleSet, DVD_READ_INFO_BACKUP_FILE);
    if (ifo.empty() || ifo != bup) failures.add("layout", name + ": the BUP is no copy of the IFO");
}

void expectEqual(const std::string& what, uint64_t value, uint64_t expected) {
    if (value != expected)
        failures.add("layout", what + " " + std::to_string(value) + ", the files say " + std::to_string(expected));
}

std::vector<Pgc> menuPgcs(const pgci_ut_t* ut) {
    std::vector<Pgc> result;
    if (!ut) return result;
    for (int lu = 0; lu < ut->nr_of_lus; ++lu) {
        const pgcit_t* pgcit = ut->lu[lu].pgcit;
        for (int i = 0; i < pgcit->nr_of_pgci_srp; ++i)
            if (pgcit->pgci_srp[i].pgc && pgcit->pgci_srp[i].pgc->cell_playback)
                result.push_back(
                    {"menu " + std::to_string(lu + 1) + "." + std::to_string(i + 1), pgcit->pgci_srp[i].pgc, -1, {}});
    }
    return result;
}

// The menu VOB of title set `titleSet` (0: of the video manager), of at most one audio and one subpicture stream.
std::unique_ptr<Domain> menuDomain(dvd_reader_t* dvd, int titleSet, const ifo_handle_t* ifo, uint32_t sectors,
                                   int audioStreams, const audio_attr_t& audio, int subpictureStreams) {
    auto d = std::make_unique<Domain>();
    d->name = titleSet ? "vts" + std::to_string(titleSet) + ".menu" : "vmg.menu";
    d->sectors = sectors;
    d->c_adt = ifo->menu_c_adt;
    d->vobu_admap = ifo->menu_vobu_admap;
    d->pgcs = menuPgcs(ifo->pgci_ut);
    if (audioStreams) d->audio.push_back(audioStream(audio, 0));
    if (subpictureStreams) d->subpicture.push_back(0x120);
    d->file = DVDOpenFile(dvd, titleSet, DVD_READ_MENU_VOBS);
    return d;
}

struct Disc {
    dvd_reader_t* dvd = nullptr;
    ifo_handle_t* vmg = nullptr;
    std::vector<ifo_handle_t*> vts;  // [0] unused
    std::vector<std::unique_ptr<Domain>> domains;
    std::map<int, Domain*> titleDomain;  // by title set
};

void readDiscLayout(Disc& disc) {
    ifo_handle_t* vmg = disc.vmg;
    const int titleSets = vmg->vmgi_mat->vmg_nr_of_title_sets;
    const uint32_t vmgIfo = sectorsOf(disc.dvd, 0, DVD_READ_INFO_FILE);
    const uint32_t vmgMenu = sectorsOf(disc.dvd, 0, DVD_READ_MENU_VOBS);
    const uint32_t vmgBup = sectorsOf(disc.dvd, 0, DVD_READ_INFO_BACKUP_FILE);
    report("vmg.ifo.sectors", vmgIfo);
    report("vmg.menu.sectors", vmgMenu);
    report("title_sets", titleSets);
    report("titles", vmg->tt_srpt->nr_of_srpts);
    expectEqual("VIDEO_TS.IFO vmgi_last_sector", vmg->vmgi_mat->vmgi_last_sector, vmgIfo - 1);
    expectEqual("VIDEO_TS.IFO vmgm_vobs", vmg->vmgi_mat->vmgm_vobs, vmgMenu ? vmgIfo : 0);
    // A disc image may pad the video manager behind its files: dvdauthor gives it at least 32 sectors.
    if (vmg->vmgi_mat->vmg_last_sector + 1 < vmgIfo + vmgMenu + vmgBup)
        failures.add("layout", "VIDEO_TS.IFO vmg_last_sector " + std::to_string(vmg->vmgi_mat->vmg_last_sector) +
                                   ", the files take " + std::to_string(vmgIfo + vmgMenu + vmgBup) + " sectors");
    checkBackup(disc.dvd, 0, "VIDEO_TS");

    std::vector<uint32_t> titleSetStart(titleSets + 2, 0);
    titleSetStart[1] = vmg->vmgi_mat->vmg_last_sector + 1;
    disc.vts.assign(titleSets + 1, nullptr);
    for (int n = 1; n <= titleSets; ++n) {
        const std::string name = "vts" + std::to_string(n);
        ifo_handle_t* vts = ifoOpen(disc.dvd, n);
        disc.vts[n] = vts;
        if (!vts) {
            failures.add("ifo", name + ": the IFO cannot be read");
            continue;
        }
        const uint32_t ifo = sectorsOf(disc.dvd, n, DVD_READ_INFO_FILE);
        const uint32_t menu = sectorsOf(disc.dvd, n, DVD_READ_MENU_VOBS);
        const uint32_t title = sectorsOf(disc.dvd, n, DVD_READ_TITLE_VOBS);
        const uint32_t bup = sectorsOf(disc.dvd, n, DVD_READ_INFO_BACKUP_FILE);
        dvd_stat_t stat{};
        DVDFileStat(disc.dvd, n, DVD_READ_TITLE_VOBS, &stat);
        report(name + ".ifo.sectors", ifo);
        report(name + ".menu.sectors", menu);
        report(name + ".title.sectors", title);
        report(name + ".title.files", stat.nr_parts);
        const vtsi_mat_t* mat = vts->vtsi_mat;
        expectEqual(name + " vtsi_last_sector", mat->vtsi_last_sector, ifo - 1);
        expectEqual(name + " vtsm_vobs", mat->vtsm_vobs, menu ? ifo : 0);
        expectEqual(name + " vtstt_vobs", mat->vtstt_vobs, ifo + menu);
        expectEqual(name + " vts_last_sector", mat->vts_last_sector, ifo + menu + title + bup - 1);
        checkBackup(disc.dvd, n, name);
        titleSetStart[n + 1] = titleSetStart[n] + mat->vts_last_sector + 1;

        if (menu)
            disc.domains.push_back(menuDomain(disc.dvd, n, vts, menu, mat->nr_of_vtsm_audio_streams,
                                              mat->vtsm_audio_attr, mat->nr_of_vtsm_subp_streams));
        auto d = std::make_unique<Domain>();
        d->name = name + ".title";
        d->sectors = title;
        d->c_adt = vts->vts_c_adt;
        d->vobu_admap = vts->vts_vobu_admap;
        d->vts_tmapt = vts->vts_tmapt;
        for (int i = 0; i < vts->vts_pgcit->nr_of_pgci_srp; ++i)
            d->pgcs.push_back({"pgc " + std::to_string(i + 1), vts->vts_pgcit->pgci_srp[i].pgc, i, {}});
        for (int i = 0; i < mat->nr_of_vts_audio_streams; ++i)
            d->audio.push_back(audioStream(mat->vts_audio_attr[i], i));
        for (int i = 0; i < mat->nr_of_vts_subp_streams; ++i) d->subpicture.push_back(0x120 + i);
        d->file = DVDOpenFile(disc.dvd, n, DVD_READ_TITLE_VOBS);
        disc.titleDomain[n] = d.get();
        disc.domains.push_back(std::move(d));
    }
    if (vmgMenu)
        disc.domains.insert(disc.domains.begin(),
                            menuDomain(disc.dvd, 0, vmg, vmgMenu, vmg->vmgi_mat->nr_of_vmgm_audio_streams,
                                       vmg->vmgi_mat->vmgm_audio_attr, vmg->vmgi_mat->nr_of_vmgm_subp_streams));

    // The title sets lie on the disc one after another behind the video manager.
    const tt_srpt_t* tt = vmg->tt_srpt;
    for (int t = 0; t < tt->nr_of_srpts; ++t) {
        const title_info_t& info = tt->title[t];
        const std::string name = "title " + std::to_string(t + 1);
        if (info.title_set_nr < 1 || info.title_set_nr > titleSets || !disc.vts[info.title_set_nr]) {
            failures.add("ifo", name + ": title set " + std::to_string(info.title_set_nr));
            continue;
        }
        expectEqual(name + " title_set_sector", info.title_set_sector, titleSetStart[info.title_set_nr]);
        const vts_ptt_srpt_t* ptt = disc.vts[info.title_set_nr]->vts_ptt_srpt;
        if (info.vts_ttn < 1 || info.vts_ttn > ptt->nr_of_srpts)
            failures.add("ifo", name + ": vts_ttn " + std::to_string(info.vts_ttn));
        else if (ptt->title[info.vts_ttn - 1].nr_of_ptts != info.nr_of_ptts)
            failures.add("ifo", name + ": " + std::to_string(info.nr_of_ptts) + " chapters, the title set has " +
                                    std::to_string(ptt->title[info.vts_ttn - 1].nr_of_ptts));
    }
}

struct NavLog {
    std::vector<std::string> errors;
};

void navLog(void* opaque, dvdnav_logger_level_t level, const char* format, va_list args) {
    if (level != DVDNAV_LOGGER_LEVEL_ERROR && level != DVDNAV_LOGGER_LEVEL_WARN) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    static_cast<NavLog*>(opaque)->errors.push_back(text);
}

class Player {
public:
    // Started: the VM runs from the first block asked for. What libdvdnav says while it starts is about the
    // drive (no CSS library, no device name to read) and goes unheard.
    explicit Player(const std::string& path) {
        static const dvdnav_logger_cb logger = {navLog};
        int event = 0;
        if (dvdnav_open2(&m_nav, &m_log, &logger, path.c_str()) != DVDNAV_STATUS_OK) {
            m_nav = nullptr;
            m_failure = "libdvdnav cannot open the disc";
        } else {
            m_running = next(event);
        }
        m_log.errors.clear();
    }
    ~Player() {
        if (m_nav) dvdnav_close(m_nav);
    }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    bool running() const { return m_running; }
    dvdnav_t* nav() const { return m_nav; }

    // The next event, with stills and waits skipped; false on an error, which goes to failure().
    bool next(int& event) {
        int len = 0;
        if (dvdnav_get_next_block(m_nav, m_block, &event, &len) != DVDNAV_STATUS_OK) {
            m_failure = dvdnav_err_to_string(m_nav);
            return false;
        }
        if (event == DVDNAV_STILL_FRAME) dvdnav_still_skip(m_nav);
        if (event == DVDNAV_WAIT) dvdnav_wait_skip(m_nav);
        return true;
    }
    // The title playing now, 0 in a menu or when stopped.
    int title() const {
        int32_t title = 0, part = 0;
        if (dvdnav_is_domain_vts(m_nav) != 1 || dvdnav_current_title_info(m_nav, &title, &part) != DVDNAV_STATUS_OK)
            return 0;
        return title;
    }
    int pgcn() const {
        int32_t title = 0, pgcn = 0, pgn = 0;
        return dvdnav_current_title_program(m_nav, &title, &pgcn, &pgn) == DVDNAV_STATUS_OK ? pgcn : 0;
    }
    // The last error and what libdvdnav logged since the last call.
    std::string failure() {
        std::string all = m_failure;
        for (const std::string& e : m_log.errors) all += (all.empty() ? "" : "; ") + e;
        m_log.errors.clear();
        m_failure.clear();
        return all;
    }

private:
    dvdnav_t* m_nav = nullptr;
    bool m_running = false;
    NavLog m_log;
    std::string m_failure;
    uint8_t m_block[kSector];
};

// Title t (1-based) as its title set holds it.
struct TitleInSet {
    const ifo_handle_t* vts = nullptr;
    const ttu_t* unit = nullptr;  // its chapters
    const Domain* domain = nullptr;
};

TitleInSet titleInSet(const Disc& disc, int t) {
    const title_info_t& info = disc.vmg->tt_srpt->title[t - 1];
    if (info.title_set_nr < 1 || info.title_set_nr >= disc.vts.size() || !disc.vts[info.title_set_nr]) return {};
    const ifo_handle_t* vts = disc.vts[info.title_set_nr];
    if (info.vts_ttn < 1 || info.vts_ttn > vts->vts_ptt_srpt->nr_of_srpts) return {};
    return {vts, &vts->vts_ptt_srpt->title[info.vts_ttn - 1], disc.titleDomain.at(info.title_set_nr)};
}

// The PGC of a chapter, null when the title set has no such PGC or program.
const pgc_t* chapterPgc(const ifo_handle_t* vts, const ptt_info_t& ptt) {
    if (ptt.pgcn < 1 || ptt.pgcn > vts->vts_pgcit->nr_of_pgci_srp) return nullptr;
    const pgc_t* pgc = vts->vts_pgcit->pgci_srp[ptt.pgcn - 1].pgc;
    return ptt.pgn >= 1 && ptt.pgn <= pgc->nr_of_programs ? pgc : nullptr;
}

// Chapter `part` of title t played through libdvdnav from its start to the end
// of its PGC: as many blocks as the cells from the chapter's first one hold,
// and the VOBUs of them that libdvdread found.
void playChapter(const Disc& disc, const std::string& path, uint64_t maxBlocks, int t, int part) {
    const std::string name = "title" + std::to_string(t) + ".part" + std::to_string(part);
    const TitleInSet title = titleInSet(disc, t);
    const ptt_info_t& ptt = title.unit->ptt[part - 1];
    const pgc_t* pgc = chapterPgc(title.vts, ptt);
    if (!pgc) {
        failures.add("ifo", name + ": PGC " + std::to_string(ptt.pgcn) + " program " + std::to_string(ptt.pgn));
        return;
    }
    uint64_t expectedSectors = 0, expectedVobus = 0;
    for (int c = pgc->program_map[ptt.pgn - 1] - 1; c < pgc->nr_of_cells; ++c) {
        const cell_playback_t& cp = pgc->cell_playback[c];
        expectedSectors += cp.last_sector - cp.first_sector + 1;
        const auto& vobus = title.domain->vobus;
        expectedVobus +=
            static_cast<uint64_t>(std::distance(vobus.lower_bound(cp.first_sector), vobus.upper_bound(cp.last_sector)));
    }

    Player player(path);
    if (!player.running() || dvdnav_part_play(player.nav(), t, part) != DVDNAV_STATUS_OK) {
        failures.add("play", name + ": cannot start: " + player.failure());
        return;
    }
    uint64_t blocks = 0, navs = 0;
    bool inPgc = false;
    int event = 0;
    std::string failure;
    for (;;) {
        if (blocks > maxBlocks) {
            failure = "more than " + std::to_string(maxBlocks) + " blocks";
            break;
        }
        if (!player.next(event)) {
            failure = player.failure();
            break;
        }
        if (event == DVDNAV_STOP) break;
        if (event == DVDNAV_CELL_CHANGE || event == DVDNAV_VTS_CHANGE) {
            const bool now = player.title() == t && player.pgcn() == ptt.pgcn;
            if (inPgc && !now) break;
            inPgc = now;
        }
        if (!inPgc) continue;
        if (event == DVDNAV_NAV_PACKET) ++navs;
        if (event == DVDNAV_NAV_PACKET || event == DVDNAV_BLOCK_OK) ++blocks;
    }
    const std::string logged = player.failure();
    if (!logged.empty()) failure += (failure.empty() ? "" : "; ") + logged;
    report(name + ".blocks", blocks);
    if (!failure.empty()) failures.add("play", name + ": " + failure + " after " + std::to_string(blocks) + " blocks");
    if (blocks != expectedSectors || navs != expectedVobus)
        failures.add("play", name + ": played " + std::to_string(blocks) + " blocks in " + std::to_string(navs) +
                                 " VOBUs, the cells hold " + std::to_string(expectedSectors) + " in " +
                                 std::to_string(expectedVobus));
}

void playTitles(const Disc& disc, const std::string& path, uint64_t maxBlocks) {
    for (int t = 1; t <= disc.vmg->tt_srpt->nr_of_srpts; ++t) {
        const TitleInSet title = titleInSet(disc, t);
        if (!title.vts) continue;
        for (int part = 1; part <= title.unit->nr_of_ptts; ++part) playChapter(disc, path, maxBlocks, t, part);
    }
}

// The title a button's command jumps to, 0 when it names none: JumpTT and JumpVTS_TT.
int titleNamed(const Disc& disc, const vm_cmd_t& cmd, int titleSet) {
    const uint8_t* b = cmd.bytes;
    if (b[0] == 0x30 && (b[1] & 0x0f) == 0x02) return b[5] & 0x7f;
    if (b[0] == 0x30 && (b[1] & 0x0f) == 0x03) {
        const tt_srpt_t* tt = disc.vmg->tt_srpt;
        for (int t = 0; t < tt->nr_of_srpts; ++t)
            if (tt->title[t].title_set_nr == titleSet && tt->title[t].vts_ttn == (b[5] & 0x7f)) return t + 1;
    }
    return 0;
}

// The menu called, its button `button` pressed, and the title it leads to
// played into; what was found goes to the summary and the failures. Returns
// how many buttons the menu has, 0 when it is not reached.
int pressButton(const Disc& disc, const std::string& path, DVDMenuID_t menu, int titleSet, int button,
                const std::string& name) {
    Player player(path);
    int event = 0;
    if (!player.running()) {
        failures.add("button", name + ": cannot start: " + player.failure());
        return 0;
    }
    if (titleSet > 0) {
        // The title set's menus are called from one of its titles.
        const tt_srpt_t* tt = disc.vmg->tt_srpt;
        int title = 0;
        for (int t = tt->nr_of_srpts; t >= 1; --t)
            if (tt->title[t - 1].title_set_nr == titleSet) title = t;
        for (int i = 0; i < 1000 && player.title() != title; ++i)
            if (dvdnav_title_play(player.nav(), title) != DVDNAV_STATUS_OK || !player.next(event)) break;
    }
    if (dvdnav_menu_call(player.nav(), menu) != DVDNAV_STATUS_OK) {
        failures.add("button", name + ": the menu cannot be called: " + player.failure());
        return 0;
    }
    pci_t* pci = nullptr;
    for (int i = 0; i < 10000 && !pci; ++i) {
        if (!player.next(event)) {
            failures.add("button", name + ": " + player.failure());
            return 0;
        }
        if (event == DVDNAV_NAV_PACKET && dvdnav_is_domain_vts(player.nav()) != 1) {
            pci_t* current = dvdnav_get_current_nav_pci(player.nav());
            if (current && current->hli.hl_gi.hli_ss && current->hli.hl_gi.btn_ns) pci = current;
        }
    }
    if (!pci) {
        failures.add("button", name + ": the menu shows no buttons");
        return 0;
    }
    const int buttons = pci->hli.hl_gi.btn_ns;
    if (button > buttons) return buttons;
    const int named = titleNamed(disc, pci->hli.btnit[button - 1].cmd, titleSet);
    const int titles = disc.vmg->tt_srpt->nr_of_srpts;
    // libdvdnav stops the program on a jump to a title that is not there.
    if (named > titles) {
        failures.add("button", name + ": jumps to title " + std::to_string(named) + " of " + std::to_string(titles));
        return buttons;
    }
    if (dvdnav_button_select_and_activate(player.nav(), pci, button) != DVDNAV_STATUS_OK) {
        failures.add("button", name + ": cannot be pressed: " + player.failure());
        return buttons;
    }
    int landed = 0;
    for (int i = 0; i < 10000 && !landed; ++i) {
        if (!player.next(event)) break;
        if (event == DVDNAV_STOP) break;
        if (event == DVDNAV_NAV_PACKET) landed = player.title();
    }
    report(name + ".title", landed);
    const std::string logged = player.failure();
    if (!logged.empty()) failures.add("button", name + ": " + logged);
    if (named && landed != named)
        failures.add("button", name + ": jumps to title " + std::to_string(named) + ", landed in title " +
                                   std::to_string(landed));
    else if (!landed)
        failures.add("button", name + ": leads to no title");
    return buttons;
}

// Every button of the video manager's title menu and of each title set's root menu.
void pressButtons(const Disc& disc, const std::string& path) {
    struct Menu {
        std::string name;
        const pgci_ut_t* ut;
        DVDMenuID_t id;
        uint8_t entry;
        int titleSet;
    };
    std::vector<Menu> menus = {{"vmg.title_menu", disc.vmg->pgci_ut, DVD_MENU_Title, 0x82, 0}};
    for (size_t n = 1; n < disc.vts.size(); ++n)
        if (disc.vts[n])
            menus.push_back({"vts" + std::to_string(n) + ".root_menu", disc.vts[n]->pgci_ut, DVD_MENU_Root, 0x83,
                             static_cast<int>(n)});
    for (const Menu& menu : menus) {
        bool exists = false;
        for (int lu = 0; menu.ut && lu < menu.ut->nr_of_lus; ++lu)
            for (int i = 0; i < menu.ut->lu[lu].pgcit->nr_of_pgci_srp; ++i)
                exists = exists || (menu.ut->lu[lu].pgcit->pgci_srp[i].entry_id & 0x8f) == menu.entry;
        if (!exists) continue;
        const int buttons = pressButton(disc, path, menu.id, menu.titleSet, 1, menu.name + ".button1");
        report(menu.name + ".buttons", buttons);
        for (int b = 2; b <= buttons; ++b)
            pressButton(disc, path, menu.id, menu.titleSet, b, menu.name + ".button" + std::to_string(b));
    }
}

// The payloads of every stream of a title, in PGC order, one file per stream.
bool dumpTitle(const Disc& disc, int t, const std::string& dir) {
    if (t < 1 || t > disc.vmg->tt_srpt->nr_of_srpts) return false;
    const TitleInSet title = titleInSet(disc, t);
    if (!title.vts) return false;
    std::vector<const pgc_t*> pgcs;
    for (int p = 0; p < title.unit->nr_of_ptts; ++p) {
        const pgc_t* pgc = chapterPgc(title.vts, title.unit->ptt[p]);
        if (!pgc) return false;
        if (std::find(pgcs.begin(), pgcs.end(), pgc) == pgcs.end()) pgcs.push_back(pgc);
    }
    std::map<int, std::ofstream> files;
    std::vector<uint8_t> buffer(kSector);
    for (const pgc_t* pgc : pgcs) {
        for (int c = 0; c < pgc->nr_of_cells; ++c) {
            const cell_playback_t& cp = pgc->cell_playback[c];
            for (uint32_t s = cp.first_sector; s <= cp.last_sector && s < title.domain->sectors; ++s) {
                if (DVDReadBlocks(title.domain->file, static_cast<int>(s), 1, buffer.data()) != 1) return false;
                for (const Packet& p : packets(buffer.data())) {
                    if (p.stream == kNavigation || p.stream == 0xbf) continue;
                    auto file = files.find(p.stream);
                    if (file == files.end())
                        file = files
                                   .emplace(p.stream,
                                            std::ofstream(dir + "/stream-" + hex(p.stream & 0xff), std::ios::binary))
                                   .first;
                    file->second.write(reinterpret_cast<const char*>(buffer.data() + p.payload),
                                       static_cast<std::streamsize>(p.end - p.payload));
                }
            }
        }
    }
    for (const auto& [stream, file] : files) report("dump.stream-" + hex(stream & 0xff), file ? "ok" : "failed");
    return true;
}

int usage() {
    std::cerr
        << "usage: dvd_judge DISC_ROOT_OR_VIDEO_TS [--max-blocks N] [--vobus FILE] [--dump-title N --dump-dir DIR]\n";
    return 2;
}

// What libdvdread says once the disc is open: while it opens, it speaks of the drive.
bool readerOpen = false;

void readLog(void*, dvd_logger_level_t level, const char* format, va_list args) {
    if (!readerOpen || (level != DVD_LOGGER_LEVEL_ERROR && level != DVD_LOGGER_LEVEL_WARN)) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    failures.add("libdvdread", text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string path = argv[1];
    uint64_t maxBlocks = 0;
    std::string vobusFile, dumpDir;
    int dumpTitleNumber = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (option == "--max-blocks")
            maxBlocks = std::strtoull(value.c_str(), nullptr, 10);
        else if (option == "--vobus")
            vobusFile = value;
        else if (option == "--dump-title")
            dumpTitleNumber = std::atoi(value.c_str());
        else if (option == "--dump-dir")
            dumpDir = value;
        else
            return usage();
    }
    if (dumpTitleNumber > 0 && dumpDir.empty()) return usage();

    static const dvd_logger_cb logger = {readLog};
    Disc disc;
    disc.dvd = DVDOpen2(nullptr, &logger, path.c_str());
    if (!disc.dvd) {
        std::cerr << "open: libdvdread cannot open " << path << "\n";
        return 1;
    }
    readerOpen = true;
    disc.vmg = ifoOpen(disc.dvd, 0);
    if (!disc.vmg || !disc.vmg->tt_srpt) {
        std::cerr << "ifo: VIDEO_TS.IFO cannot be read\n";
        return 1;
    }
    readDiscLayout(disc);

    uint64_t allSectors = 0;
    for (auto& d : disc.domains) {
        if (!d->file) {
            failures.add("read", d->name + ": the VOB cannot be opened");
            continue;
        }
        readDomain(*d);
        checkVobuAddresses(*d);
        checkAddressMap(*d);
        checkTimeMaps(*d);
        allSectors += d->sectors;
        report(d->name + ".cells", d->cells.size());
        report(d->name + ".vobus", d->vobus.size());
    }
    if (!vobusFile.empty()) {
        std::ofstream out(vobusFile);
        for (const auto& d : disc.domains)
            if (d->file) writeVobus(*d, out);
    }
    // More than any chapter plays: a chain that runs in circles is stopped.
    playTitles(disc, path, maxBlocks ? maxBlocks : 2 * allSectors + 1000);
    pressButtons(disc, path);
    if (dumpTitleNumber > 0 && !dumpTitle(disc, dumpTitleNumber, dumpDir))
        failures.add("dump", "title " + std::to_string(dumpTitleNumber) + " cannot be dumped");

    for (const auto& [kind, n] : failures.counts()) report("failures." + kind, n);
    report("failures", failures.total());
    for (auto& d : disc.domains)
        if (d->file) DVDCloseFile(d->file);
    for (ifo_handle_t* vts : disc.vts)
        if (vts) ifoClose(vts);
    ifoClose(disc.vmg);
    DVDClose(disc.dvd);
    return failures.total() == 0 ? 0 : 1;
}
