// The sector addresses of a DVD-Video structure, read from the raw bytes of
// its navigation packs and IFOs and written again for a new layout of a VOBS
// (one title set's title VOBs VTS_xx_1..9 as one address space, or one menu
// VOB), in which packs were dropped or added but every navigation pack, audio
// and subpicture pack kept its order.
//
//     VobuScanner in, out;                     // the input VOBS and the output VOBS, sector by sector
//     PackMap packs;                           // packs.keep(inputSector, outputSector) for each kept pack
//     packs.finish(inputSectors, outputSectors);
//     VobsRelayout relayout(in.vobus(), out.vobus(), packs);
//     relayout.check();                        // empty: the layouts fit together
//     relayout.rewriteNavPack(n, sector);      // VOBU n's navigation pack, a copy of the input's
//     IfoLayout ifo;  readIfo(bytes, size, ifo);
//     relayoutIfo(bytes, size, ifo, {menuPacks, &packs, {}});   // the IFO and its BUP alike
//
// An address that points at a pack (a VOBU, an audio or subpicture pack, an
// interleaved unit) follows that pack; one that ends a span (a VOBU, a cell,
// an interleaved unit) ends the same span, now just before the first pack
// kept behind it; the ends of reference pictures come from the output's own
// pictures. Nothing here allocates per sector: the map keeps runs of packs,
// the scanner one record per VOBU. Errors are returned as text, never thrown.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dvd {

constexpr size_t kSectorBytes = 2048;
// Where a navigation pack's PCI and DSI payloads begin (behind their sub-stream ids).
constexpr size_t kPciStart = 0x2d;
constexpr size_t kDsiStart = 0x407;

// An MPEG-2 pack header, a system header, and the two private stream 2
// packets of a PCI and a DSI at their fixed places.
bool isNavPack(const uint8_t* sector);

// Every sector address of a navigation pack, by its DVD-Video name. The
// relative addresses keep their flag bits here; the relayout keeps them too.
struct NavAddresses {
    // PCI
    uint32_t pci_nv_pck_lbn = 0;
    std::array<uint32_t, 9> nsml_agl_dsta{};  // bit 31: backwards; 0: no such angle; 0x7fffffff: none
    // DSI general information
    uint32_t dsi_nv_pck_lbn = 0;
    uint32_t vobu_ea = 0;
    std::array<uint32_t, 3> vobu_ref_ea{};  // vobu_1stref_ea, vobu_2ndref_ea, vobu_3rdref_ea
    // seamless playback: 0 outside interleaved blocks
    uint32_t ilvu_ea = 0;
    uint32_t nxt_ilvu_sa = 0;  // 0xffffffff: the last unit
    uint16_t nxt_ilvu_sz = 0;
    // seamless angles: bit 31 backwards
    std::array<uint32_t, 9> sml_agl_address{};
    std::array<uint16_t, 9> sml_agl_size{};
    // VOBU search: bit 31 set where the VOBU exists, 0x3fffffff in the low 30 bits: none
    uint32_t next_video = 0;
    std::array<uint32_t, 19> fwda{};  // the farthest step first, the nearest last
    uint32_t next_vobu = 0;
    uint32_t prev_vobu = 0;
    std::array<uint32_t, 19> bwda{};  // the nearest step first
    uint32_t prev_video = 0;
    // synchronous packs: bit 15 (audio) or 31 (subpicture) backwards; 0 or all offset bits set: none
    std::array<uint16_t, 8> a_synca{};
    std::array<uint32_t, 32> sp_synca{};
};

// False when the sector is no navigation pack.
bool readNavAddresses(const uint8_t* sector, NavAddresses& addresses);
// Writes the fields back into a navigation pack; every other byte stays.
void writeNavAddresses(const NavAddresses& addresses, uint8_t* sector);

// One VOBU as its packs show it.
struct VobuFacts {
    uint32_t start = 0;    // its navigation pack's sector
    uint32_t sectors = 0;  // up to the next navigation pack or the end of the VOBS
    uint8_t refs = 0;      // reference pictures (I or P) beginning in it, at most three counted
    // The sector holding each one's last byte, relative to the navigation
    // pack: the byte before the next picture's first header (its picture,
    // GOP or sequence header), or before the sequence's end.
    std::array<uint32_t, 3> refEnd{};
};

// Reads a VOBS sector by sector and notes its VOBUs and their reference
// pictures; for the input before a rewrite, and for its output after.
class VobuScanner {
public:
    // The next sector, kSectorBytes long.
    void feed(const uint8_t* sector);
    // The end of the VOBS: the last picture ends with it.
    void finish();

    const std::vector<VobuFacts>& vobus() const { return m_vobus; }
    uint32_t sectors() const { return m_sectors; }
    // Empty while every sector is a pack and the first is a navigation pack.
    const std::string& error() const { return m_error; }

private:
    void scanVideo(const uint8_t* data, size_t size);
    void headerAt(size_t index, uint8_t code);
    void endPicture(uint32_t lastSector);
    void fail(const std::string& message);

    std::vector<VobuFacts> m_vobus;
    uint32_t m_sectors = 0;
    std::string m_error;
    // The start code scan across payloads: zero bytes seen in a row, and
    // where the bytes of the header being read are.
    uint32_t m_zeros = 0;
    bool m_codeNext = false;     // 00 00 01 seen: the next byte is a start code
    int m_pictureBytesDue = 0;   // bytes of a picture header still to come before its coding type
    // Sectors of the last four video bytes before the current payload, the latest first.
    std::array<uint32_t, 4> m_recentSectors{};
    uint32_t m_videoBytes = 0;   // how many of those four exist
    // The picture being read: its VOBU and reference slot, if it has one.
    bool m_pictureOpen = false;
    int m_openSlot = -1;
    size_t m_openVobu = 0;
};

// Where the packs of a VOBS went: each kept input pack's output sector,
// as runs of consecutive packs.
class PackMap {
public:
    static PackMap identity(uint32_t sectors);

    // The pack at `input` went out at `output`; both rise from call to call.
    // False, with nothing noted, when they do not.
    bool keep(uint32_t input, uint32_t output);
    // Every input sector read, every output sector written.
    void finish(uint32_t inputSectors, uint32_t outputSectors);

    // Where the first pack kept at or after `input` went; the output's end behind the last.
    uint32_t startOf(uint32_t input) const;
    // Where a span of input sectors ending at `input` ends now: just before
    // startOf(input + 1).
    uint32_t endOf(uint32_t input) const;

    uint32_t inputSectors() const { return m_inputSectors; }
    uint32_t outputSectors() const { return m_outputSectors; }
    int64_t growth() const { return int64_t(m_outputSectors) - int64_t(m_inputSectors); }

private:
    struct Run {
        uint32_t input;
        uint32_t output;
        uint32_t count;
    };
    std::vector<Run> m_runs;
    uint32_t m_inputSectors = 0;
    uint32_t m_outputSectors = 0;
};

// The navigation packs of one VOBS, rewritten for its new layout.
class VobsRelayout {
public:
    // `input` and `output` from scanning the VOBS before and after, VOBU for
    // VOBU; they and `packs` must outlive the relayout.
    VobsRelayout(const std::vector<VobuFacts>& input, const std::vector<VobuFacts>& output, const PackMap& packs);

    // Empty when the output has the input's VOBUs, each navigation pack
    // where the map put it; else why not.
    std::string check() const;
    // VOBU n's navigation pack, as it was in the input, rewritten in place
    // for the output. False, with the sector unchanged, when it is no
    // navigation pack or an address of it leads outside the VOBS.
    bool rewriteNavPack(size_t n, uint8_t* sector) const;

private:
    const std::vector<VobuFacts>& m_input;
    const std::vector<VobuFacts>& m_output;
    const PackMap& m_packs;
};

// The IFO address fields, in the order readIfo finds them: for a VTS IFO
// lastSector and titleVobsStart, the title PGCs' cells, the menu PGCs'
// cells, the title cell address table, VOBU address map and time maps, the
// menu cell address table and VOBU address map; for VIDEO_TS.IFO
// lastSector, the first play PGC's cells, the titles' titleSetSector, the
// menu PGCs' cells, cell address table and VOBU address map. A PGC that
// several search pointers share is read once.
enum class IfoField : uint8_t {
    lastSector,               // vts_last_sector, vmg_last_sector
    titleVobsStart,           // vtstt_vobs
    cellFirstSector,          // cell_playback
    cellFirstIlvuEndSector,   // 0 outside interleaved blocks, and it stays 0: sector 0 keeps its place
    cellLastVobuStartSector,
    cellLastSector,
    cellAdrStartSector,       // the cell address table
    cellAdrLastSector,
    vobuStartSector,          // the VOBU address map
    timeMapEntry,             // bit 31: a discontinuity
    titleSetSector,           // tt_srpt
};

// The VOBS a field addresses: a menu VOB's or the title VOBs'; lastSector,
// titleVobsStart and titleSetSector address none and are `title`.
enum class Domain : uint8_t { menu, title };

struct IfoAddress {
    uint32_t offset;  // of the big-endian 32-bit field in the file
    IfoField field;
    Domain domain;
};

struct IfoLayout {
    std::vector<IfoAddress> addresses;
};

// Finds every address field of an IFO (or BUP). Empty when it reads; else
// what is wrong, with nothing read beyond `size`.
std::string readIfo(const uint8_t* data, size_t size, IfoLayout& layout);
uint32_t ifoValue(const uint8_t* data, const IfoAddress& address);

// The new layout behind an IFO. A null map: that VOBS is unchanged.
struct IfoRelayout {
    const PackMap* menus = nullptr;   // VIDEO_TS.VOB or VTS_xx_0.VOB
    const PackMap* titles = nullptr;  // a VTS's title VOBs
    // VIDEO_TS.IFO: what each title set (number 1 first) gained in sectors, as a whole (negative: lost).
    std::vector<int64_t> titleSetGrowth;
};

// Rewrites the fields readIfo found in `data` for the new layout. Empty
// when done; else why not, with nothing changed.
std::string relayoutIfo(uint8_t* data, size_t size, const IfoLayout& layout, const IfoRelayout& relayout);

}  // namespace dvd
