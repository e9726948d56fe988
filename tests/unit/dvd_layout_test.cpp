// The DVD-Video address fields, read and rewritten by dvd_layout, judged by
// libdvdread and libdvdnav on a disc dvdauthor authors at test time from
// ffmpeg streams: a VMG menu, title set 1 with a menu and a title of three
// chapters with AC-3 audio and a subpicture stream, title set 2 with two
// titles. The strong test drops packs from nearly every VOBU of every VOBS,
// moves the packs behind them up, rewrites the navigation packs and IFOs,
// and checks that every address still leads where it led, by VOBU and by
// pack contents, and that libdvdnav plays every chapter to its end.
//
// Built where libdvdread and libdvdnav are (REQUANT_DVD_TESTS), with the
// oracle tests' helpers for the streams.
#ifdef REQUANT_DVD_TESTS
#include "dvd_layout.h"

#include <dvdnav/dvdnav.h>
#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <dvdread/nav_read.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "made_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kSector = dvd::kSectorBytes;

// ---------------------------------------------------------------- the disc

const std::string kDvdStream =
    " -c:v mpeg2video -b:v 5M -maxrate 8M -bufsize 1835k -g 12 -bf 2 -aspect 4:3 -c:a ac3 -b:a 192k"
    " -f dvd -muxrate 10080000 -packetsize 2048";

std::string madeStream(const std::string& name, int seconds, int hue) {
    return madeByFfmpeg(scratchPath(name),
                        "-f lavfi -i testsrc2=size=720x576:rate=25,noise=alls=20:allf=t,hue=h=" + std::to_string(hue) +
                            " -f lavfi -i sine=frequency=440:sample_rate=48000 -t " + std::to_string(seconds) +
                            kDvdStream);
}

// The title with two subpictures that spumux muxes in.
std::string subtitledTitle() {
    const std::string title = madeStream("dvd_layout_title.mpg", 12, 0);
    const std::string image = madeByFfmpeg(
        scratchPath("dvd_layout_spu.png"),
        "-f lavfi -i color=c=black@0.0:s=720x576,format=rgba,drawbox=x=100:y=400:w=300:h=60:color=white:t=fill "
        "-frames:v 1");
    const std::string xml = scratchPath("dvd_layout_spu" + std::to_string(getpid()) + ".xml");
    writeFile(xml, "<subpictures><stream>\n<spu start=\"00:00:01.00\" end=\"00:00:04.00\" image=\"" + image +
                       "\"/>\n<spu start=\"00:00:06.00\" end=\"00:00:09.00\" image=\"" + image +
                       "\"/>\n</stream></subpictures>\n");
    const std::string subtitled = madeOnce(scratchPath("dvd_layout_title_spu.mpg"), [&](const std::string& temp) {
        return std::system(("spumux -s 0 " + shellQuote(xml) + " <" + shellQuote(title) + " >" + shellQuote(temp) +
                            " 2>/dev/null")
                               .c_str()) == 0;
    });
    std::remove(xml.c_str());
    return subtitled;
}

// The disc root (holding VIDEO_TS), authored once.
const std::string& authoredDisc() {
    static const std::string root = [] {
        const std::string dir = scratchPath("dvd_layout_disc");
        if (fileSize(dir + "/VIDEO_TS/VTS_02_0.BUP") > 0) return dir;
        const std::string menu = madeStream("dvd_layout_menu.mpg", 1, 240);
        const std::string title = subtitledTitle();
        const std::string second = madeStream("dvd_layout_second.mpg", 4, 120);
        const std::string temp = dir + ".part" + std::to_string(getpid());
        const std::string xml = temp + ".xml";
        writeFile(xml,
                  "<dvdauthor dest=\"" + temp + "\">\n"
                  " <vmgm><menus><video format=\"pal\"/>\n"
                  "  <pgc><vob file=\"" + menu + "\"/><post>jump title 1;</post></pgc></menus></vmgm>\n"
                  " <titleset>\n"
                  "  <menus><video format=\"pal\"/>\n"
                  "   <pgc entry=\"root\"><vob file=\"" + menu + "\"/><post>jump title 1;</post></pgc></menus>\n"
                  "  <titles><video format=\"pal\" aspect=\"4:3\"/><audio format=\"ac3\"/><subpicture/>\n"
                  "   <pgc><vob file=\"" + title + "\" chapters=\"0,0:04,0:08\"/></pgc></titles>\n"
                  " </titleset>\n"
                  " <titleset>\n"
                  "  <titles><video format=\"pal\" aspect=\"4:3\"/><audio format=\"ac3\"/>\n"
                  "   <pgc><vob file=\"" + second + "\" chapters=\"0,0:02\"/></pgc>\n"
                  "   <pgc><vob file=\"" + second + "\"/></pgc></titles>\n"
                  " </titleset>\n"
                  "</dvdauthor>\n");
        EXPECT_EQ(std::system(("dvdauthor -x " + shellQuote(xml) + " >/dev/null 2>&1").c_str()), 0);
        if (std::rename(temp.c_str(), dir.c_str()) != 0) std::system(("rm -rf " + shellQuote(temp)).c_str());
        std::remove(xml.c_str());
        return dir;
    }();
    return root;
}

Bytes readBytes(const std::string& path) {
    const std::string s = readFile(path);
    return Bytes(s.begin(), s.end());
}

void writeBytes(const std::string& path, const Bytes& b) {
    writeFile(path, std::string(b.begin(), b.end()));
}

// The files of a VOBS: title set 0 is the VMG, whose only VOBS is its menu.
std::vector<std::string> vobFiles(const std::string& root, int titleSet, bool menu) {
    char name[32];
    std::vector<std::string> files;
    if (titleSet == 0) {
        files.push_back(root + "/VIDEO_TS/VIDEO_TS.VOB");
    } else if (menu) {
        std::snprintf(name, sizeof name, "/VIDEO_TS/VTS_%02d_0.VOB", titleSet);
        files.push_back(root + name);
    } else {
        for (int part = 1; part <= 9; ++part) {
            std::snprintf(name, sizeof name, "/VIDEO_TS/VTS_%02d_%d.VOB", titleSet, part);
            if (fileSize(root + name) > 0) files.push_back(root + name);
        }
    }
    return files;
}

std::string ifoPath(const std::string& root, int titleSet, const char* extension) {
    char name[40];
    if (titleSet == 0)
        std::snprintf(name, sizeof name, "/VIDEO_TS/VIDEO_TS.%s", extension);
    else
        std::snprintf(name, sizeof name, "/VIDEO_TS/VTS_%02d_0.%s", titleSet, extension);
    return root + name;
}

Bytes readVobs(const std::vector<std::string>& files) {
    Bytes all;
    for (const std::string& f : files) {
        const Bytes b = readBytes(f);
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

struct VobsId {
    int titleSet;
    bool menu;
};
// Every VOBS of the disc.
const VobsId kVobs[] = {{0, true}, {1, true}, {1, false}, {2, false}};

dvd::VobuScanner scanned(const Bytes& vobs) {
    dvd::VobuScanner scanner;
    for (size_t at = 0; at + kSector <= vobs.size(); at += kSector) scanner.feed(vobs.data() + at);
    scanner.finish();
    return scanner;
}

// ---------------------------------------------------------------- libdvdread

void quiet(void*, dvd_logger_level_t, const char*, va_list) {}
const dvd_logger_cb kQuietReader{quiet};

struct Disc {
    explicit Disc(const std::string& root) : reader(DVDOpen2(nullptr, &kQuietReader, root.c_str())) {}
    ~Disc() {
        for (auto& [n, h] : ifos) ifoClose(h);
        if (reader) DVDClose(reader);
    }
    Disc(const Disc&) = delete;
    Disc& operator=(const Disc&) = delete;

    ifo_handle_t* ifo(int titleSet) {
        ifo_handle_t*& h = ifos[titleSet];
        if (!h) h = ifoOpen(reader, titleSet);
        return h;
    }
    // The VOBS as libdvdread reads it.
    Bytes vobs(const VobsId& id) {
        dvd_file_t* f = DVDOpenFile(reader, id.titleSet, id.menu ? DVD_READ_MENU_VOBS : DVD_READ_TITLE_VOBS);
        if (!f) return {};
        Bytes b(size_t(DVDFileSize(f)) * kSector);
        const ssize_t blocks = DVDReadBlocks(f, 0, b.size() / kSector, b.data());
        DVDCloseFile(f);
        b.resize(blocks > 0 ? size_t(blocks) * kSector : 0);
        return b;
    }

    dvd_reader_t* reader;
    std::map<int, ifo_handle_t*> ifos;
};

// The tables of one VOBS in its IFO.
struct DomainTables {
    std::vector<const pgc_t*> pgcs;  // each once
    const c_adt_t* cells = nullptr;
    const vobu_admap_t* admap = nullptr;
    const vts_tmapt_t* tmaps = nullptr;
};

void addPgcit(std::vector<const pgc_t*>& pgcs, const pgcit_t* t) {
    if (!t) return;
    for (int i = 0; i < t->nr_of_pgci_srp; ++i)
        if (std::find(pgcs.begin(), pgcs.end(), t->pgci_srp[i].pgc) == pgcs.end()) pgcs.push_back(t->pgci_srp[i].pgc);
}

DomainTables tables(ifo_handle_t* h, bool menu) {
    DomainTables d;
    if (menu) {
        if (h->pgci_ut)
            for (int i = 0; i < h->pgci_ut->nr_of_lus; ++i) addPgcit(d.pgcs, h->pgci_ut->lu[i].pgcit);
        d.cells = h->menu_c_adt;
        d.admap = h->menu_vobu_admap;
    } else {
        addPgcit(d.pgcs, h->vts_pgcit);
        d.cells = h->vts_c_adt;
        d.admap = h->vts_vobu_admap;
        d.tmaps = h->vts_tmapt;
    }
    return d;
}

size_t cellAddresses(const c_adt_t* t) {
    return t ? (t->last_byte + 1 - C_ADT_SIZE) / sizeof(cell_adr_t) : 0;
}

std::vector<uint32_t> admapEntries(const vobu_admap_t* m) {
    if (!m) return {};
    return std::vector<uint32_t>(m->vobu_start_sectors, m->vobu_start_sectors + (m->last_byte + 1 - VOBU_ADMAP_SIZE) / 4);
}

// ---------------------------------------------------------------- (a) the parser against libdvdread

struct Field {
    dvd::IfoField field;
    dvd::Domain domain;
    uint32_t value;
    bool operator==(const Field& o) const { return field == o.field && domain == o.domain && value == o.value; }
};

void PrintTo(const Field& f, std::ostream* os) {
    *os << "{field " << int(f.field) << ", domain " << int(f.domain) << ", " << f.value << "}";
}

std::vector<Field> ourFields(const Bytes& ifo) {
    dvd::IfoLayout layout;
    EXPECT_EQ(dvd::readIfo(ifo.data(), ifo.size(), layout), "");
    std::vector<Field> fields;
    for (const dvd::IfoAddress& a : layout.addresses) fields.push_back({a.field, a.domain, dvd::ifoValue(ifo.data(), a)});
    return fields;
}

void addCells(std::vector<Field>& f, const pgc_t* pgc, dvd::Domain d) {
    for (int c = 0; pgc && c < pgc->nr_of_cells; ++c) {
        const cell_playback_t& cell = pgc->cell_playback[c];
        f.push_back({dvd::IfoField::cellFirstSector, d, cell.first_sector});
        f.push_back({dvd::IfoField::cellFirstIlvuEndSector, d, cell.first_ilvu_end_sector});
        f.push_back({dvd::IfoField::cellLastVobuStartSector, d, cell.last_vobu_start_sector});
        f.push_back({dvd::IfoField::cellLastSector, d, cell.last_sector});
    }
}

void addDomainTables(std::vector<Field>& f, const DomainTables& t, dvd::Domain d, bool withMaps) {
    for (size_t i = 0; i < cellAddresses(t.cells); ++i) {
        f.push_back({dvd::IfoField::cellAdrStartSector, d, t.cells->cell_adr_table[i].start_sector});
        f.push_back({dvd::IfoField::cellAdrLastSector, d, t.cells->cell_adr_table[i].last_sector});
    }
    for (uint32_t v : admapEntries(t.admap)) f.push_back({dvd::IfoField::vobuStartSector, d, v});
    for (int m = 0; withMaps && t.tmaps && m < t.tmaps->nr_of_tmaps; ++m)
        for (int e = 0; e < t.tmaps->tmap[m].nr_of_entries; ++e)
            f.push_back({dvd::IfoField::timeMapEntry, d, t.tmaps->tmap[m].map_ent[e]});
}

// The fields in readIfo's order, as libdvdread reads them.
std::vector<Field> libdvdreadFields(ifo_handle_t* h) {
    using dvd::Domain;
    using dvd::IfoField;
    std::vector<Field> f;
    const DomainTables menu = tables(h, true);
    if (h->vmgi_mat) {
        f.push_back({IfoField::lastSector, Domain::title, h->vmgi_mat->vmg_last_sector});
        addCells(f, h->first_play_pgc, Domain::menu);
        for (int i = 0; i < h->tt_srpt->nr_of_srpts; ++i)
            f.push_back({IfoField::titleSetSector, Domain::title, h->tt_srpt->title[i].title_set_sector});
    } else {
        f.push_back({IfoField::lastSector, Domain::title, h->vtsi_mat->vts_last_sector});
        f.push_back({IfoField::titleVobsStart, Domain::title, h->vtsi_mat->vtstt_vobs});
        for (const pgc_t* pgc : tables(h, false).pgcs) addCells(f, pgc, Domain::title);
    }
    for (const pgc_t* pgc : menu.pgcs) addCells(f, pgc, Domain::menu);
    if (!h->vmgi_mat) addDomainTables(f, tables(h, false), Domain::title, true);
    addDomainTables(f, menu, Domain::menu, false);
    return f;
}

TEST(DvdLayout, IfoFieldsAreLibdvdreadsOnAnAuthoredDisc) {
    const std::string root = authoredDisc();
    Disc disc(root);
    ASSERT_NE(disc.reader, nullptr);
    for (int set = 0; set <= 2; ++set) {
        SCOPED_TRACE("title set " + std::to_string(set));
        ifo_handle_t* h = disc.ifo(set);
        ASSERT_NE(h, nullptr);
        const Bytes ifo = readBytes(ifoPath(root, set, "IFO"));
        const std::vector<Field> ours = ourFields(ifo);
        EXPECT_EQ(ours, libdvdreadFields(h));
        EXPECT_EQ(ourFields(readBytes(ifoPath(root, set, "BUP"))), ours);
        // Every kind of field the IFO can hold is on the disc: in the VMG all
        // but the first play PGC's cells (it has none), in title set 1 all
        // of a title set's, title set 2 has no menu.
        std::set<int> kinds;
        for (const Field& f : ours) kinds.insert(int(f.field) * 2 + int(f.domain));
        const size_t expectedKinds[] = {9, 17, 10};
        EXPECT_EQ(kinds.size(), expectedKinds[set]);
    }
}

uint16_t get16(const Bytes& b, size_t at) {
    return uint16_t(b[at] << 8 | b[at + 1]);
}
uint32_t get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}
void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
size_t tableAt(const Bytes& b, size_t pointer) {
    return size_t(get32(b, pointer)) * kSector;
}

size_t countOf(const dvd::IfoLayout& layout, dvd::IfoField field) {
    return size_t(std::count_if(layout.addresses.begin(), layout.addresses.end(),
                                [&](const dvd::IfoAddress& a) { return a.field == field; }));
}

TEST(DvdLayout, NavPacksAndVobusAreLibdvdreadsOnAnAuthoredDisc) {
    const std::string root = authoredDisc();
    Disc disc(root);
    for (const VobsId& id : kVobs) {
        SCOPED_TRACE("title set " + std::to_string(id.titleSet) + (id.menu ? " menu" : " titles"));
        const Bytes vobs = disc.vobs(id);
        ASSERT_EQ(vobs, readVobs(vobFiles(root, id.titleSet, id.menu)));
        const dvd::VobuScanner scanner = scanned(vobs);
        EXPECT_EQ(scanner.error(), "");
        const std::vector<uint32_t> admap = admapEntries(tables(disc.ifo(id.titleSet), id.menu).admap);
        std::vector<uint32_t> starts;
        for (const dvd::VobuFacts& v : scanner.vobus()) starts.push_back(v.start);
        EXPECT_EQ(starts, admap);

        for (const dvd::VobuFacts& v : scanner.vobus()) {
            const uint8_t* sector = vobs.data() + size_t(v.start) * kSector;
            dvd::NavAddresses a;
            ASSERT_TRUE(dvd::readNavAddresses(sector, a));
            pci_t pci;
            dsi_t dsi;
            navRead_PCI(&pci, const_cast<uint8_t*>(sector) + dvd::kPciStart);
            navRead_DSI(&dsi, const_cast<uint8_t*>(sector) + dvd::kDsiStart);
            EXPECT_EQ(a.pci_nv_pck_lbn, pci.pci_gi.nv_pck_lbn);
            for (size_t i = 0; i < 9; ++i) EXPECT_EQ(a.nsml_agl_dsta[i], pci.nsml_agli.nsml_agl_dsta[i]);
            EXPECT_EQ(a.dsi_nv_pck_lbn, dsi.dsi_gi.nv_pck_lbn);
            EXPECT_EQ(a.vobu_ea, dsi.dsi_gi.vobu_ea);
            EXPECT_EQ(a.vobu_ref_ea[0], dsi.dsi_gi.vobu_1stref_ea);
            EXPECT_EQ(a.vobu_ref_ea[1], dsi.dsi_gi.vobu_2ndref_ea);
            EXPECT_EQ(a.vobu_ref_ea[2], dsi.dsi_gi.vobu_3rdref_ea);
            EXPECT_EQ(a.ilvu_ea, dsi.sml_pbi.ilvu_ea);
            EXPECT_EQ(a.nxt_ilvu_sa, dsi.sml_pbi.ilvu_sa);
            EXPECT_EQ(a.nxt_ilvu_sz, dsi.sml_pbi.size);
            for (size_t i = 0; i < 9; ++i) {
                EXPECT_EQ(a.sml_agl_address[i], dsi.sml_agli.data[i].address);
                EXPECT_EQ(a.sml_agl_size[i], dsi.sml_agli.data[i].size);
            }
            EXPECT_EQ(a.next_video, dsi.vobu_sri.next_video);
            EXPECT_EQ(a.next_vobu, dsi.vobu_sri.next_vobu);
            EXPECT_EQ(a.prev_vobu, dsi.vobu_sri.prev_vobu);
            EXPECT_EQ(a.prev_video, dsi.vobu_sri.prev_video);
            for (size_t i = 0; i < 19; ++i) {
                EXPECT_EQ(a.fwda[i], dsi.vobu_sri.fwda[i]);
                EXPECT_EQ(a.bwda[i], dsi.vobu_sri.bwda[i]);
            }
            for (size_t i = 0; i < 8; ++i) EXPECT_EQ(a.a_synca[i], dsi.synci.a_synca[i]);
            for (size_t i = 0; i < 32; ++i) EXPECT_EQ(a.sp_synca[i], dsi.synci.sp_synca[i]);

            // The scanner measures what dvdauthor wrote: the VOBU's end, and the
            // end of each reference picture (dvdauthor repeats the last one
            // where a VOBU has fewer than three).
            EXPECT_EQ(v.sectors - 1, dsi.dsi_gi.vobu_ea) << "VOBU at " << v.start;
            ASSERT_GT(v.refs, 0) << "VOBU at " << v.start;
            const uint32_t dvdauthors[3] = {dsi.dsi_gi.vobu_1stref_ea, dsi.dsi_gi.vobu_2ndref_ea,
                                            dsi.dsi_gi.vobu_3rdref_ea};
            for (size_t k = 0; k < 3; ++k)
                EXPECT_EQ(v.refEnd[std::min<size_t>(k, v.refs - 1)], dvdauthors[k]) << "VOBU at " << v.start << ", ref " << k;
        }
    }
}

// ---------------------------------------------------------------- (b) the identity

TEST(DvdLayout, AnUnchangedLayoutRewritesNothing) {
    const std::string root = authoredDisc();
    std::map<std::pair<int, bool>, dvd::PackMap> maps;
    for (const VobsId& id : kVobs) {
        SCOPED_TRACE("title set " + std::to_string(id.titleSet) + (id.menu ? " menu" : " titles"));
        const Bytes vobs = readVobs(vobFiles(root, id.titleSet, id.menu));
        const dvd::VobuScanner scanner = scanned(vobs);
        const dvd::PackMap& packs = maps[{id.titleSet, id.menu}] = dvd::PackMap::identity(scanner.sectors());
        const dvd::VobsRelayout relayout(scanner.vobus(), scanner.vobus(), packs);
        EXPECT_EQ(relayout.check(), "");
        for (size_t n = 0; n < scanner.vobus().size(); ++n) {
            const uint8_t* nav = vobs.data() + size_t(scanner.vobus()[n].start) * kSector;
            Bytes sector(nav, nav + kSector);
            ASSERT_TRUE(relayout.rewriteNavPack(n, sector.data())) << "VOBU " << n;
            EXPECT_TRUE(std::equal(sector.begin(), sector.end(), nav)) << "VOBU " << n;
        }
    }
    for (int set = 0; set <= 2; ++set) {
        dvd::IfoRelayout relayout;
        relayout.menus = maps.count({set, true}) ? &maps[{set, true}] : nullptr;
        relayout.titles = set > 0 ? &maps[{set, false}] : nullptr;
        relayout.titleSetGrowth = {0, 0};
        for (const char* extension : {"IFO", "BUP"}) {
            const Bytes ifo = readBytes(ifoPath(root, set, extension));
            Bytes rewritten = ifo;
            dvd::IfoLayout layout;
            ASSERT_EQ(dvd::readIfo(rewritten.data(), rewritten.size(), layout), "");
            EXPECT_EQ(dvd::relayoutIfo(rewritten.data(), rewritten.size(), layout, relayout), "");
            EXPECT_EQ(rewritten, ifo) << ifoPath(root, set, extension);
        }
    }
}

// ---------------------------------------------------------------- (c) packs dropped

// The payload of a video pack's PES packet, [first, second); {0, 0} for any other pack.
std::pair<size_t, size_t> videoPayload(const uint8_t* sector) {
    const size_t at = 14 + (sector[13] & 7);
    if (sector[at] != 0 || sector[at + 1] != 0 || sector[at + 2] != 1 || sector[at + 3] != 0xe0) return {0, 0};
    const size_t end = std::min(kSector, at + 6 + (size_t(sector[at + 4]) << 8 | sector[at + 5]));
    return {at + 9 + sector[at + 8], end};
}

// A video pack of slice bytes: no start code but a slice's begins in it,
// and none is cut at its edges. Losing it loses slices, no picture's
// beginning.
bool onlySliceBytes(const uint8_t* sector) {
    const auto [payload, end] = videoPayload(sector);
    if (payload == 0 || end <= payload + 2 || sector[payload] <= 1 || sector[end - 1] == 0) return false;
    for (size_t i = payload; i + 3 < end; ++i)
        if (sector[i] == 0 && sector[i + 1] == 0 && sector[i + 2] == 1 && (sector[i + 3] == 0 || sector[i + 3] > 0xaf))
            return false;
    return true;
}

// One VOBS with, in every VOBU that has them, its first and its last video
// pack of slice bytes dropped (so that the ends of its reference pictures
// move, and often the VOBU's last pack goes) and the packs behind them moved up;
// the navigation packs rewritten for that.
struct DroppedVobs {
    Bytes input;
    Bytes output;
    dvd::VobuScanner inputScan;
    dvd::VobuScanner outputScan;
    dvd::PackMap packs;
    std::vector<std::vector<uint32_t>> dropped;  // per VOBU: the dropped packs' sectors relative to the navigation pack
};

std::unique_ptr<DroppedVobs> droppedVobs(const Bytes& input) {
    auto d = std::make_unique<DroppedVobs>();
    d->input = input;
    d->inputScan = scanned(input);
    for (const dvd::VobuFacts& v : d->inputScan.vobus()) {
        std::vector<uint32_t> drops;
        for (uint32_t rel = 1; rel < v.sectors; ++rel)
            if (onlySliceBytes(input.data() + size_t(v.start + rel) * kSector)) drops.push_back(rel);
        if (drops.size() > 2) drops.erase(drops.begin() + 1, drops.end() - 1);
        d->dropped.push_back(drops);
        for (uint32_t rel = 0; rel < v.sectors; ++rel) {
            if (std::find(drops.begin(), drops.end(), rel) != drops.end()) continue;
            const uint8_t* sector = input.data() + size_t(v.start + rel) * kSector;
            EXPECT_TRUE(d->packs.keep(v.start + rel, uint32_t(d->output.size() / kSector)));
            d->output.insert(d->output.end(), sector, sector + kSector);
        }
    }
    d->packs.finish(d->inputScan.sectors(), uint32_t(d->output.size() / kSector));
    d->outputScan = scanned(d->output);
    const dvd::VobsRelayout relayout(d->inputScan.vobus(), d->outputScan.vobus(), d->packs);
    EXPECT_EQ(relayout.check(), "");
    for (size_t n = 0; n < d->outputScan.vobus().size(); ++n)
        EXPECT_TRUE(relayout.rewriteNavPack(n, d->output.data() + size_t(d->outputScan.vobus()[n].start) * kSector))
            << "VOBU " << n;
    return d;
}

// The authored disc with packs dropped from nearly every VOBU of every
// VOBS, its navigation packs and IFOs rewritten; made once per test
// program, in a folder of its own that goes with it.
struct DroppedDisc {
    DroppedDisc() {
        const std::string input = authoredDisc();
        std::system(("rm -rf " + shellQuote(root) + " && mkdir -p " + shellQuote(root) + " && cp -r " +
                     shellQuote(input + "/VIDEO_TS") + " " + shellQuote(root))
                        .c_str());
        for (const VobsId& id : kVobs) {
            const std::vector<std::string> files = vobFiles(input, id.titleSet, id.menu);
            EXPECT_EQ(files.size(), 1u) << "a VOBS in one file";
            auto& v = vobs[{id.titleSet, id.menu}] = droppedVobs(readVobs(files));
            writeBytes(root + files[0].substr(input.size()), v->output);
        }
        std::vector<int64_t> growth(2);
        for (int set = 2; set >= 0; --set) {
            dvd::IfoRelayout relayout;
            relayout.menus = vobs.count({set, true}) ? &vobs[{set, true}]->packs : nullptr;
            relayout.titles = set > 0 ? &vobs[{set, false}]->packs : nullptr;
            if (set > 0) growth[set - 1] = (relayout.menus ? relayout.menus->growth() : 0) + relayout.titles->growth();
            if (set == 0) relayout.titleSetGrowth = growth;
            for (const char* extension : {"IFO", "BUP"}) {
                Bytes ifo = readBytes(ifoPath(input, set, extension));
                dvd::IfoLayout layout;
                EXPECT_EQ(dvd::readIfo(ifo.data(), ifo.size(), layout), "");
                EXPECT_EQ(dvd::relayoutIfo(ifo.data(), ifo.size(), layout, relayout), "");
                writeBytes(ifoPath(root, set, extension), ifo);
            }
        }
    }
    ~DroppedDisc() { std::system(("rm -rf " + shellQuote(root)).c_str()); }
    DroppedDisc(const DroppedDisc&) = delete;
    DroppedDisc& operator=(const DroppedDisc&) = delete;

    const std::string root = scratchPath("dvd_layout_dropped" + std::to_string(getpid()));
    std::map<std::pair<int, bool>, std::unique_ptr<DroppedVobs>> vobs;
};

const DroppedDisc& droppedDisc() {
    static const DroppedDisc disc;
    return disc;
}

uint32_t navLbn(const Bytes& vobs, uint32_t sector, dsi_t& dsi) {
    if (size_t(sector + 1) * kSector > vobs.size() || !dvd::isNavPack(vobs.data() + size_t(sector) * kSector))
        return UINT32_MAX;
    pci_t pci;
    navRead_PCI(&pci, const_cast<uint8_t*>(vobs.data()) + size_t(sector) * kSector + dvd::kPciStart);
    navRead_DSI(&dsi, const_cast<uint8_t*>(vobs.data()) + size_t(sector) * kSector + dvd::kDsiStart);
    return pci.pci_gi.nv_pck_lbn == dsi.dsi_gi.nv_pck_lbn ? dsi.dsi_gi.nv_pck_lbn : UINT32_MAX - 1;
}

// Compares the input and output of one VOBS as libdvdread reads them: each
// VOBU is where the output's address map says, and every address in it
// leads to the same VOBU or to a pack with the same bytes as in the input.
void judgeVobs(const VobsId& id, Disc& in, Disc& out, const DroppedVobs& made) {
    const Bytes inVobs = in.vobs(id);
    const Bytes outVobs = out.vobs(id);
    ASSERT_EQ(outVobs, made.output);
    const DomainTables inTables = tables(in.ifo(id.titleSet), id.menu);
    const DomainTables outTables = tables(out.ifo(id.titleSet), id.menu);
    const std::vector<uint32_t> inMap = admapEntries(inTables.admap);
    const std::vector<uint32_t> outMap = admapEntries(outTables.admap);
    ASSERT_EQ(inMap.size(), outMap.size());
    const auto inIndex = [&](uint32_t sector) {
        return size_t(std::find(inMap.begin(), inMap.end(), sector) - inMap.begin());
    };
    size_t droppedCount = 0;
    for (size_t k = 0; k < outMap.size(); ++k) {
        SCOPED_TRACE("VOBU " + std::to_string(k));
        dsi_t inDsi, outDsi;
        ASSERT_EQ(navLbn(inVobs, inMap[k], inDsi), inMap[k]);
        ASSERT_EQ(navLbn(outVobs, outMap[k], outDsi), outMap[k]);
        const std::vector<uint32_t>& drops = made.dropped[k];
        droppedCount += drops.size();
        // The VOBU ends where the next begins.
        const uint32_t next = k + 1 < outMap.size() ? outMap[k + 1] : uint32_t(outVobs.size() / kSector);
        EXPECT_EQ(outMap[k] + outDsi.dsi_gi.vobu_ea + 1, next);
        EXPECT_EQ(outDsi.dsi_gi.vobu_ea, inDsi.dsi_gi.vobu_ea - drops.size());

        // A reference picture ends in the same pack, now as many sectors
        // earlier as were dropped in front of it, or where its end was
        // dropped, in the video pack before.
        const uint32_t inRefs[3] = {inDsi.dsi_gi.vobu_1stref_ea, inDsi.dsi_gi.vobu_2ndref_ea, inDsi.dsi_gi.vobu_3rdref_ea};
        const uint32_t outRefs[3] = {outDsi.dsi_gi.vobu_1stref_ea, outDsi.dsi_gi.vobu_2ndref_ea,
                                     outDsi.dsi_gi.vobu_3rdref_ea};
        for (size_t r = 0; r < 3; ++r) {
            uint32_t end = inRefs[r];
            while (std::find(drops.begin(), drops.end(), end) != drops.end() ||
                   videoPayload(inVobs.data() + size_t(inMap[k] + end) * kSector).first == 0)
                --end;
            EXPECT_EQ(outRefs[r], end - uint32_t(std::count_if(drops.begin(), drops.end(),
                                                                [&](uint32_t d) { return d < end; })))
                << "ref " << r;
        }

        // The VOBU search leads to the same VOBUs, flags kept.
        const auto search = [&](uint32_t inValue, uint32_t outValue, bool backwards, const char* what) {
            const uint32_t offset = inValue & 0x3fffffff;
            if (offset == 0x3fffffff) {
                EXPECT_EQ(outValue, inValue) << what;
                return;
            }
            EXPECT_EQ(outValue & 0xc0000000, inValue & 0xc0000000) << what;
            const size_t j = inIndex(backwards ? inMap[k] - offset : inMap[k] + offset);
            ASSERT_LT(j, outMap.size()) << what << ": the input's leads to no VOBU";
            const uint32_t outOffset = outValue & 0x3fffffff;
            EXPECT_EQ(backwards ? outMap[k] - outOffset : outMap[k] + outOffset, outMap[j]) << what;
        };
        search(inDsi.vobu_sri.next_vobu, outDsi.vobu_sri.next_vobu, false, "next_vobu");
        search(inDsi.vobu_sri.prev_vobu, outDsi.vobu_sri.prev_vobu, true, "prev_vobu");
        search(inDsi.vobu_sri.next_video, outDsi.vobu_sri.next_video, false, "next_video");
        search(inDsi.vobu_sri.prev_video, outDsi.vobu_sri.prev_video, true, "prev_video");
        for (size_t i = 0; i < 19; ++i) {
            search(inDsi.vobu_sri.fwda[i], outDsi.vobu_sri.fwda[i], false, "fwda");
            search(inDsi.vobu_sri.bwda[i], outDsi.vobu_sri.bwda[i], true, "bwda");
        }

        // The synchronous packs are the same packs, or the same VOBU where
        // they point at a navigation pack.
        const auto synchronous = [&](uint32_t inValue, uint32_t outValue, uint32_t offsetBits, uint32_t backBit,
                                     const char* what) {
            if (inValue == 0 || (inValue & offsetBits) == offsetBits) {
                EXPECT_EQ(outValue, inValue) << what;
                return;
            }
            EXPECT_EQ(outValue & ~offsetBits, inValue & ~offsetBits) << what;
            const bool back = (inValue & backBit) != 0;
            const uint32_t inTarget = back ? inMap[k] - (inValue & offsetBits) : inMap[k] + (inValue & offsetBits);
            const uint32_t outTarget = back ? outMap[k] - (outValue & offsetBits) : outMap[k] + (outValue & offsetBits);
            const size_t j = inIndex(inTarget);
            if (j < inMap.size()) {
                EXPECT_EQ(outTarget, outMap[j]) << what;
            } else {
                ASSERT_LT(size_t(outTarget) * kSector, outVobs.size()) << what;
                EXPECT_EQ(0, std::memcmp(inVobs.data() + size_t(inTarget) * kSector,
                                         outVobs.data() + size_t(outTarget) * kSector, kSector))
                    << what;
            }
        };
        for (size_t i = 0; i < 8; ++i)
            synchronous(inDsi.synci.a_synca[i], outDsi.synci.a_synca[i], 0x3fff, 0x8000, "a_synca");
        for (size_t i = 0; i < 32; ++i)
            synchronous(inDsi.synci.sp_synca[i], outDsi.synci.sp_synca[i], 0x7fffffff, 0x80000000, "sp_synca");
    }
    EXPECT_GT(droppedCount, outMap.size()) << "packs dropped from most VOBUs";
    EXPECT_EQ(outVobs.size() + droppedCount * kSector, inVobs.size());

    // Cells begin and end with the same VOBUs, and their VOBU chains lead
    // from the first to the last.
    const auto lastSectorOf = [&](size_t j) {
        return j + 1 < outMap.size() ? outMap[j + 1] - 1 : uint32_t(outVobs.size() / kSector - 1);
    };
    ASSERT_EQ(inTables.pgcs.size(), outTables.pgcs.size());
    for (size_t p = 0; p < outTables.pgcs.size(); ++p) {
        ASSERT_EQ(inTables.pgcs[p]->nr_of_cells, outTables.pgcs[p]->nr_of_cells);
        for (int c = 0; c < outTables.pgcs[p]->nr_of_cells; ++c) {
            SCOPED_TRACE("PGC " + std::to_string(p) + " cell " + std::to_string(c));
            const cell_playback_t& ic = inTables.pgcs[p]->cell_playback[c];
            const cell_playback_t& oc = outTables.pgcs[p]->cell_playback[c];
            const size_t first = inIndex(ic.first_sector);
            const size_t last = inIndex(ic.last_vobu_start_sector);
            ASSERT_LT(last, outMap.size());
            EXPECT_EQ(oc.first_sector, outMap[first]);
            EXPECT_EQ(oc.last_vobu_start_sector, outMap[last]);
            EXPECT_EQ(oc.last_sector, lastSectorOf(last));
            EXPECT_EQ(oc.first_ilvu_end_sector, ic.first_ilvu_end_sector);
            uint32_t sector = oc.first_sector;
            for (size_t j = first; j < last; ++j) {
                dsi_t dsi;
                ASSERT_EQ(navLbn(outVobs, sector, dsi), sector);
                ASSERT_NE(dsi.vobu_sri.next_vobu & 0x3fffffff, 0x3fffffffu) << "the chain ends early";
                sector += dsi.vobu_sri.next_vobu & 0x3fffffff;
            }
            EXPECT_EQ(sector, oc.last_vobu_start_sector);
        }
    }
    ASSERT_EQ(cellAddresses(inTables.cells), cellAddresses(outTables.cells));
    for (size_t i = 0; i < cellAddresses(outTables.cells); ++i) {
        const cell_adr_t& ic = inTables.cells->cell_adr_table[i];
        const cell_adr_t& oc = outTables.cells->cell_adr_table[i];
        const size_t first = inIndex(ic.start_sector);
        ASSERT_LT(first, outMap.size());
        EXPECT_EQ(oc.start_sector, outMap[first]);
        size_t last = first;
        while (last + 1 < inMap.size() && inMap[last + 1] <= ic.last_sector) ++last;
        EXPECT_EQ(oc.last_sector, lastSectorOf(last));
    }
    for (int m = 0; outTables.tmaps && m < outTables.tmaps->nr_of_tmaps; ++m) {
        ASSERT_EQ(inTables.tmaps->tmap[m].nr_of_entries, outTables.tmaps->tmap[m].nr_of_entries);
        for (int e = 0; e < outTables.tmaps->tmap[m].nr_of_entries; ++e) {
            const uint32_t ie = inTables.tmaps->tmap[m].map_ent[e];
            const uint32_t oe = outTables.tmaps->tmap[m].map_ent[e];
            const size_t j = inIndex(ie & 0x7fffffff);
            ASSERT_LT(j, outMap.size());
            EXPECT_EQ(oe, (ie & 0x80000000) | outMap[j]);
        }
    }
}

TEST(DvdLayout, DroppedPacksLeaveEveryAddressLeadingWhereItLed) {
    const DroppedDisc& dropped = droppedDisc();
    Disc in(authoredDisc());
    Disc out(dropped.root);
    ASSERT_NE(out.reader, nullptr);
    for (const VobsId& id : kVobs) {
        SCOPED_TRACE("title set " + std::to_string(id.titleSet) + (id.menu ? " menu" : " titles"));
        ASSERT_NE(out.ifo(id.titleSet), nullptr);
        judgeVobs(id, in, out, *dropped.vobs.at({id.titleSet, id.menu}));
    }
}

// A title set's size and place: its title VOBs begin behind its IFO and menu
// VOB, it ends with its BUP, and the next title set begins behind it.
void expectSizesAndPlaces(const std::string& root, Disc& disc) {
    const auto sectors = [](const std::vector<std::string>& files) {
        uint32_t n = 0;
        for (const std::string& f : files) n += uint32_t(fileSize(f) / static_cast<long long>(kSector));
        return n;
    };
    const tt_srpt_t* titles = disc.ifo(0)->tt_srpt;
    uint32_t setStart = disc.ifo(0)->vmgi_mat->vmg_last_sector + 1;
    for (int set = 1; set <= 2; ++set) {
        SCOPED_TRACE(root + " title set " + std::to_string(set));
        const vtsi_mat_t* mat = disc.ifo(set)->vtsi_mat;
        const uint32_t ifo = mat->vtsi_last_sector + 1;
        EXPECT_EQ(mat->vtstt_vobs, ifo + sectors(vobFiles(root, set, true)));
        EXPECT_EQ(mat->vts_last_sector, mat->vtstt_vobs + sectors(vobFiles(root, set, false)) + ifo - 1);
        for (int t = 0; t < titles->nr_of_srpts; ++t)
            if (titles->title[t].title_set_nr == set) {
                EXPECT_EQ(titles->title[t].title_set_sector, setStart);
            }
        setStart += mat->vts_last_sector + 1;
    }
}

TEST(DvdLayout, DroppedPacksMoveTheTitleSetsEnds) {
    const DroppedDisc& dropped = droppedDisc();
    Disc in(authoredDisc());
    Disc out(dropped.root);
    // dvdauthor's disc shows the rule, and the rewritten one keeps it.
    expectSizesAndPlaces(authoredDisc(), in);
    expectSizesAndPlaces(dropped.root, out);
    EXPECT_LT(out.ifo(1)->vtsi_mat->vts_last_sector, in.ifo(1)->vtsi_mat->vts_last_sector);
    EXPECT_LT(out.ifo(0)->tt_srpt->title[1].title_set_sector, in.ifo(0)->tt_srpt->title[1].title_set_sector);
}

// Title set 2's two titles made to share one PGC: its cells are read once,
// and moved once.
TEST(DvdLayout, APgcSharedBySearchPointersIsReadAndMovedOnce) {
    const dvd::PackMap& packs = droppedDisc().vobs.at({2, false})->packs;
    Bytes ifo = readBytes(ifoPath(authoredDisc(), 2, "IFO"));
    const size_t pgcit = tableAt(ifo, 0xcc);
    ASSERT_EQ(get16(ifo, pgcit), 2);
    const size_t cells[2] = {ifo[pgcit + get32(ifo, pgcit + 12) + 3], ifo[pgcit + get32(ifo, pgcit + 20) + 3]};
    dvd::IfoLayout separate;
    ASSERT_EQ(dvd::readIfo(ifo.data(), ifo.size(), separate), "");
    EXPECT_EQ(countOf(separate, dvd::IfoField::cellFirstSector), cells[0] + cells[1]);
    put32(ifo, pgcit + 20, get32(ifo, pgcit + 12));
    dvd::IfoLayout shared;
    ASSERT_EQ(dvd::readIfo(ifo.data(), ifo.size(), shared), "");
    EXPECT_EQ(countOf(shared, dvd::IfoField::cellFirstSector), cells[0]);

    Bytes moved = ifo;
    ASSERT_EQ(dvd::relayoutIfo(moved.data(), moved.size(), shared, {nullptr, &packs, {}}), "");
    size_t changed = 0;
    for (const dvd::IfoAddress& a : shared.addresses) {
        const uint32_t was = dvd::ifoValue(ifo.data(), a);
        const uint32_t now = dvd::ifoValue(moved.data(), a);
        changed += now != was;
        if (a.field == dvd::IfoField::cellFirstSector || a.field == dvd::IfoField::cellLastVobuStartSector) {
            EXPECT_EQ(now, packs.startOf(was));
        } else if (a.field == dvd::IfoField::cellLastSector) {
            EXPECT_EQ(now, packs.endOf(was));
        }
    }
    EXPECT_GT(changed, 0u);
}

// ---------------------------------------------------------------- libdvdnav

struct Played {
    size_t blocks = 0;
    std::set<uint32_t> vobus;  // the navigation packs' sectors
    bool playing = false;
    bool ended = false;        // the title ended, not the patience
    std::string errors;        // what libdvdnav reported while playing
};

// Opening a folder, libdvdread looks for a device and reports not finding
// one; only what libdvdnav says once it plays counts.
void collectError(void* played, dvdnav_logger_level_t level, const char* format, va_list args) {
    Played& p = *static_cast<Played*>(played);
    if (level != DVDNAV_LOGGER_LEVEL_ERROR || !p.playing) return;
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    p.errors += std::string(line) + "\n";
}

// Plays a title from a chapter until the title ends: every block it reads.
Played play(const std::string& root, int title, int part) {
    Played p;
    const dvdnav_logger_cb logger{collectError};
    dvdnav_t* nav = nullptr;
    if (dvdnav_open2(&nav, &p, &logger, root.c_str()) != DVDNAV_STATUS_OK) {
        p.errors += "cannot open\n";
        return p;
    }
    p.playing = true;
    if (dvdnav_part_play(nav, title, part) != DVDNAV_STATUS_OK) p.errors += dvdnav_err_to_string(nav);
    uint8_t block[kSector];
    for (int events = 0; p.errors.empty() && events < 100000; ++events) {
        int32_t event = 0, length = 0;
        if (dvdnav_get_next_block(nav, block, &event, &length) != DVDNAV_STATUS_OK) {
            p.errors += std::string(dvdnav_err_to_string(nav)) + "\n";
            break;
        }
        int32_t nowTitle = 0, nowPart = 0;
        if (event == DVDNAV_STOP ||
            (dvdnav_current_title_info(nav, &nowTitle, &nowPart) == DVDNAV_STATUS_OK && nowTitle != title)) {
            p.ended = true;
            break;
        }
        if (event == DVDNAV_BLOCK_OK) ++p.blocks;
        if (event == DVDNAV_NAV_PACKET) {
            ++p.blocks;
            p.vobus.insert(dvdnav_get_current_nav_pci(nav)->pci_gi.nv_pck_lbn);
        }
        if (event == DVDNAV_STILL_FRAME) dvdnav_still_skip(nav);
        if (event == DVDNAV_WAIT) dvdnav_wait_skip(nav);
    }
    dvdnav_close(nav);
    return p;
}

TEST(DvdLayout, LibdvdnavPlaysEveryChapterOfTheRewrittenDisc) {
    const DroppedDisc& dropped = droppedDisc();
    const std::string input = authoredDisc();
    Disc in(input);
    const tt_srpt_t* titles = in.ifo(0)->tt_srpt;
    size_t chapters = 0;
    for (int t = 1; t <= titles->nr_of_srpts; ++t) {
        const int set = titles->title[t - 1].title_set_nr;
        const DroppedVobs& made = *dropped.vobs.at({set, false});
        for (int part = 1; part <= titles->title[t - 1].nr_of_ptts; ++part, ++chapters) {
            SCOPED_TRACE("title " + std::to_string(t) + " chapter " + std::to_string(part));
            const Played before = play(input, t, part);
            const Played after = play(dropped.root, t, part);
            EXPECT_EQ(before.errors, "");
            EXPECT_EQ(after.errors, "");
            EXPECT_TRUE(before.ended && after.ended);
            ASSERT_GT(before.blocks, 0u);
            // The same VOBUs, each short of the packs dropped from it.
            ASSERT_EQ(after.vobus.size(), before.vobus.size());
            size_t droppedThere = 0;
            std::vector<uint32_t> expectedVobus;
            for (uint32_t sector : before.vobus) {
                const auto& vobus = made.inputScan.vobus();
                const size_t k = size_t(std::find_if(vobus.begin(), vobus.end(),
                                                     [&](const dvd::VobuFacts& v) { return v.start == sector; }) -
                                        vobus.begin());
                ASSERT_LT(k, vobus.size());
                droppedThere += made.dropped[k].size();
                expectedVobus.push_back(made.outputScan.vobus()[k].start);
            }
            EXPECT_EQ(std::vector<uint32_t>(after.vobus.begin(), after.vobus.end()), expectedVobus);
            EXPECT_EQ(after.blocks + droppedThere, before.blocks);
        }
    }
    EXPECT_EQ(chapters, 3u + 2u + 1u);
}

// ---------------------------------------------------------------- interleaving

// No authored disc interleaves: the seamless playback and angle addresses
// are set by hand in a navigation pack, as an interleaved block would have
// them, and must lead to the same VOBUs after packs were dropped around it,
// with those VOBUs' new sizes.
TEST(DvdLayout, InterleavedUnitAddressesFollowTheirVobus) {
    const Bytes vobs = readVobs(vobFiles(authoredDisc(), 1, false));
    const dvd::VobuScanner scan = scanned(vobs);
    const std::vector<dvd::VobuFacts>& in = scan.vobus();
    const size_t k = 5;
    ASSERT_GT(in.size(), k + 3);
    // Packs dropped from the ends of VOBUs k - 1 (one), k + 1 (three) and k + 2 (two).
    const auto dropped = [&](size_t j) { return j == k - 1 ? 1u : j == k + 1 ? 3u : j == k + 2 ? 2u : 0u; };
    std::vector<dvd::VobuFacts> out = in;
    dvd::PackMap packs;
    uint32_t written = 0;
    for (size_t j = 0; j < in.size(); ++j) {
        out[j].start = written;
        out[j].sectors = in[j].sectors - dropped(j);
        for (uint32_t rel = 0; rel < out[j].sectors; ++rel) EXPECT_TRUE(packs.keep(in[j].start + rel, written++));
    }
    packs.finish(scan.sectors(), written);

    Bytes sector(vobs.begin() + std::ptrdiff_t(in[k].start * kSector),
                 vobs.begin() + std::ptrdiff_t((in[k].start + 1) * kSector));
    dvd::NavAddresses a;
    ASSERT_TRUE(dvd::readNavAddresses(sector.data(), a));
    // This VOBU and the next are one unit; the unit after them is VOBU k + 2;
    // angle 2's unit is VOBU k - 1, behind; angle 3 has none; the
    // non-seamless angles' VOBUs are k + 3 and k - 2.
    a.ilvu_ea = in[k].sectors + in[k + 1].sectors - 1;
    a.nxt_ilvu_sa = in[k + 2].start - in[k].start;
    a.nxt_ilvu_sz = uint16_t(in[k + 2].sectors);
    a.sml_agl_address[1] = 0x80000000 | (in[k].start - in[k - 1].start);
    a.sml_agl_size[1] = uint16_t(in[k - 1].sectors);
    a.sml_agl_address[2] = 0x7fffffff;
    a.nsml_agl_dsta[0] = in[k + 3].start - in[k].start;
    a.nsml_agl_dsta[1] = 0x80000000 | (in[k].start - in[k - 2].start);
    dvd::writeNavAddresses(a, sector.data());
    const dvd::VobsRelayout relayout(in, out, packs);
    ASSERT_EQ(relayout.check(), "");
    ASSERT_TRUE(relayout.rewriteNavPack(k, sector.data()));
    dvd::NavAddresses b;
    ASSERT_TRUE(dvd::readNavAddresses(sector.data(), b));
    EXPECT_EQ(b.ilvu_ea, out[k].sectors + out[k + 1].sectors - 1);
    EXPECT_EQ(b.nxt_ilvu_sa, out[k + 2].start - out[k].start);
    EXPECT_EQ(b.nxt_ilvu_sz, out[k + 2].sectors);
    EXPECT_EQ(b.sml_agl_address[1], 0x80000000 | (out[k].start - out[k - 1].start));
    EXPECT_EQ(b.sml_agl_size[1], out[k - 1].sectors);
    EXPECT_EQ(b.sml_agl_address[2], 0x7fffffffu);
    EXPECT_EQ(b.nsml_agl_dsta[0], out[k + 3].start - out[k].start);
    EXPECT_EQ(b.nsml_agl_dsta[1], 0x80000000 | (out[k].start - out[k - 2].start));
}

// ---------------------------------------------------------------- malformed IFOs

size_t firstPgc(const Bytes& b, size_t pgcit) {
    return pgcit + get32(b, pgcit + 12);
}

struct Damage {
    const char* what;
    int titleSet;
    std::function<void(Bytes&)> apply;
};

const Damage kDamages[] = {
    {"no identifier", 1, [](Bytes& b) { b[0] = 'X'; }},
    {"one sector short of one", 1, [](Bytes& b) { b.resize(kSector - 1); }},
    {"PGCIT past the end", 1, [](Bytes& b) { put32(b, 0xcc, uint32_t(b.size() / kSector)); }},
    {"too many PGCs", 1, [](Bytes& b) { put16(b, tableAt(b, 0xcc), 0xffff); }},
    {"PGC past its table", 1, [](Bytes& b) { put32(b, tableAt(b, 0xcc) + 12, 0x7ffffff0); }},
    {"cells past their table", 1, [](Bytes& b) { b[firstPgc(b, tableAt(b, 0xcc)) + 3] = 255; }},
    {"cells without a table", 1, [](Bytes& b) { put16(b, firstPgc(b, tableAt(b, 0xcc)) + 0xe8, 0); }},
    {"menu unit past its table", 1, [](Bytes& b) { put32(b, tableAt(b, 0xd0) + 12, 0xffffff00); }},
    {"cell addresses past the end", 1, [](Bytes& b) { put32(b, tableAt(b, 0xe0) + 4, 0xfffffff0); }},
    {"VOBU map past the end", 1, [](Bytes& b) { put32(b, tableAt(b, 0xe4), 0x7ffffff0); }},
    {"time map past its table", 1, [](Bytes& b) { put32(b, tableAt(b, 0xd4) + 8, 0xffffff00); }},
    {"time map entries past its table", 1, [](Bytes& b) { put16(b, tableAt(b, 0xd4) + get32(b, tableAt(b, 0xd4) + 8) + 2, 0xffff); }},
    {"too many titles", 0, [](Bytes& b) { put16(b, tableAt(b, 0xc4), 0xffff); }},
    {"first play PGC past the end", 0, [](Bytes& b) { put32(b, 0x84, uint32_t(b.size() - 100)); }},
    {"menu PGCIT past the end", 0, [](Bytes& b) { put32(b, 0xc8, 0x00ffffff); }},
};

TEST(DvdLayout, MalformedIfosAreRefusedWithAReason) {
    const std::string root = authoredDisc();
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(d.what);
        Bytes ifo = readBytes(ifoPath(root, d.titleSet, "IFO"));
        d.apply(ifo);
        const Bytes exact(ifo);  // exactly its size, for the sanitizers
        dvd::IfoLayout layout;
        const std::string error = dvd::readIfo(exact.data(), exact.size(), layout);
        EXPECT_NE(error, "");
        EXPECT_TRUE(layout.addresses.empty());
        dvd::IfoRelayout relayout;
        Bytes copy = exact;
        EXPECT_EQ(dvd::relayoutIfo(copy.data(), copy.size(), layout, relayout), "");
        EXPECT_EQ(copy, exact);
    }
}

TEST(DvdLayout, EveryTruncatedIfoIsRefusedOrReadsTheSameFields) {
    const std::string root = authoredDisc();
    for (int set = 0; set <= 2; ++set) {
        const Bytes whole = readBytes(ifoPath(root, set, "IFO"));
        dvd::IfoLayout full;
        ASSERT_EQ(dvd::readIfo(whole.data(), whole.size(), full), "");
        size_t needed = 0;
        for (const dvd::IfoAddress& a : full.addresses) needed = std::max<size_t>(needed, a.offset + 4);
        size_t refused = 0;
        for (size_t size = 0; size < whole.size(); size += 3) {
            const Bytes cut(whole.begin(), whole.begin() + std::ptrdiff_t(size));
            dvd::IfoLayout layout;
            const std::string error = dvd::readIfo(cut.data(), cut.size(), layout);
            if (size < needed) {
                EXPECT_NE(error, "") << size << " bytes of title set " << set << "'s IFO";
            }
            if (error.empty()) {
                EXPECT_EQ(layout.addresses.size(), full.addresses.size()) << size;
            } else {
                ++refused;
            }
        }
        EXPECT_GT(refused, needed / 3 - 1);
    }
}

// ---------------------------------------------------------------- the pack map

TEST(DvdLayout, PackMapFindsKeptPacksAndSpanEnds) {
    // Input sectors 0-9; 3 and 4 dropped, 7 dropped, a pack added behind 8.
    dvd::PackMap map;
    const uint32_t kept[][2] = {{0, 0}, {1, 1}, {2, 2}, {5, 3}, {6, 4}, {8, 5}, {9, 7}};
    for (const auto& k : kept) EXPECT_TRUE(map.keep(k[0], k[1]));
    EXPECT_FALSE(map.keep(9, 8));
    map.finish(10, 8);
    const uint32_t starts[] = {0, 1, 2, 3, 3, 3, 4, 5, 5, 7};
    const uint32_t ends[] = {0, 1, 2, 2, 2, 3, 4, 4, 6, 7};
    for (uint32_t s = 0; s < 10; ++s) {
        EXPECT_EQ(map.startOf(s), starts[s]) << s;
        EXPECT_EQ(map.endOf(s), ends[s]) << s;
    }
    EXPECT_EQ(map.growth(), -2);
}

}  // namespace

#endif
