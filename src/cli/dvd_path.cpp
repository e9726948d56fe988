#include "dvd_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async_io.h"
#include "dvd_image.h"
#include "dvd_layout.h"
#include "output_file.h"
#include "program_rewriter.h"
#include "run_report.h"

namespace {

using dvd::kSectorBytes;

// A title VOB file holds at most 1 GiB less 16 sectors, as authoring tools cut them.
constexpr uint32_t kSectorsPerVob = 524272;
constexpr int kMostTitleVobs = 9;
constexpr size_t kBlock = size_t(1) << 20;
// The size mode's calibrations: more than a single file's, since a disc's
// short title sets (a few seconds of extras) follow a fraction less smoothly
// (on 4-second titles four left the disc 1.2% off, eight 0.2%), and the
// target is a limit, since a disc must fit: on 24 minutes at 90%, a fraction
// 3% from the calibration's, as the sizes learnt there put it, left the
// disc 1.6% over.
constexpr Calibrations kCalibrations = {8, true};
// The cell playback flag of an interleaved block (multi-angle or seamless
// branching), in the byte 8 before a cell's first_sector.
constexpr uint8_t kInterleavedCell = 0x04;

// A folder's path as given, without the slashes it may end with.
std::string folderPath(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

std::string upper(std::string name) {
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

bool isFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint64_t fileBytes(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) fail("cannot read " + quoted(path) + ": " + std::strerror(errno));
    return uint64_t(st.st_size);
}

// The entries of a folder but . and .., sorted.
std::vector<std::string> entries(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) fail("cannot read " + quoted(folder) + ": " + std::strerror(errno));
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Where a path that may not exist yet would be: its folder resolved.
std::string placeOf(const std::string& path) {
    const std::string real = realPath(path);
    if (!real.empty()) return real;
    const size_t slash = path.find_last_of('/');
    const std::string folder = realPath(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
    return folder.empty() ? path : folder + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// ---------------------------------------------------------------- signals and the temporary folder

// The temporary output folder (and image) that a failure or a signal must
// not leave behind, with the folders made to hold it. fail() ends the
// process through exit(), whose handlers remove them; a signal only asks for
// it here, and the rewrite, which looks between blocks, removes them and ends
// the process by the signal.
std::string g_pendingFolder;
std::string g_pendingImage;
std::vector<std::string> g_madeParents;
volatile sig_atomic_t g_pendingArmed = 0;
volatile sig_atomic_t g_signalled = 0;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

int removeEntry(const char* path, const struct stat*, int, FTW*) {
    std::remove(path);
    return 0;
}

void removePending() {
    if (!g_pendingArmed) return;
    g_pendingArmed = 0;
    nftw(g_pendingFolder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (!g_pendingImage.empty()) std::remove(g_pendingImage.c_str());
    for (auto made = g_madeParents.rbegin(); made != g_madeParents.rend(); ++made) rmdir(made->c_str());
}

extern "C" void noteSignal(int signo) {
    if (g_pendingArmed) {
        g_signalled = signo;
        return;
    }
    signal(signo, SIG_DFL);
    raise(signo);
}

// Between blocks: a signal that came ends the run as it would have without the handler.
void checkSignals() {
    const int signo = g_signalled;
    if (signo == 0) return;
    clearProgress();
    removePending();
    signal(signo, SIG_DFL);
    raise(signo);
}

// A signal the process was started ignoring (nohup) stays ignored.
void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : kEndingSignals) {
        struct sigaction previous {};
        if (sigaction(signo, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            sigaction(signo, &action, nullptr);
    }
}

// The folders that lead to `path` and are missing, made, outermost first.
void makeParents(const std::string& path) {
    std::vector<std::string> missing;
    for (size_t slash = path.find_last_of('/'); slash != std::string::npos && slash > 0;
         slash = path.find_last_of('/', slash - 1)) {
        const std::string parent = path.substr(0, slash);
        if (isFolder(parent)) break;
        missing.push_back(parent);
    }
    for (auto parent = missing.rbegin(); parent != missing.rend(); ++parent) {
        if (mkdir(parent->c_str(), 0777) != 0) fail("cannot write " + quoted(path) + ": " + std::strerror(errno));
        g_madeParents.push_back(*parent);
    }
}

// The output folder, made under a temporary name beside its own, or beside
// the image it is made into (imageMaker names the program that makes it).
class OutputFolder {
public:
    OutputFolder(const std::string& path, const std::string& imageMaker) : m_path(path), m_imageMaker(imageMaker) {
        const size_t slash = path.find_last_of('/');
        const size_t base = slash == std::string::npos ? 0 : slash + 1;
        std::string pattern = path.substr(0, base) + "." + path.substr(base) + ".partXXXXXX";
        installSignalHandlers();
        std::atexit(removePending);
        g_pendingArmed = 1;
        makeParents(path);
        if (mkdtemp(pattern.data()) == nullptr) fail("cannot write " + quoted(path) + ": " + std::strerror(errno));
        g_pendingFolder = pattern;
        if (!imageMaker.empty()) g_pendingImage = pattern + ".iso";
    }
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // A path inside the temporary folder.
    std::string at(const std::string& relative) const { return joined(g_pendingFolder, relative); }
    void makeFolder(const std::string& relative) const {
        if (mkdir(at(relative).c_str(), 0777) != 0) fail("cannot write " + quoted(joined(m_path, relative)) + ": " + std::strerror(errno));
    }

    // Renamed into place, over an empty folder if there is one; or made
    // into the image, which replaces a file of that name, and removed.
    void commit() {
        checkSignals();
        const mode_t mask = umask(0);
        umask(mask);
        const std::string& made = m_imageMaker.empty() ? g_pendingFolder : g_pendingImage;
        if (!m_imageMaker.empty()) {
            // A signal that stopped the maker ends the run as the signal does.
            const std::string failure = makeDvdImage(m_imageMaker, g_pendingFolder, g_pendingImage);
            checkSignals();
            if (!failure.empty()) fail(failure);
        }
        chmod(made.c_str(), (m_imageMaker.empty() ? 0777 : 0666) & ~mask);
        if (std::rename(made.c_str(), m_path.c_str()) != 0)
            fail("cannot write " + quoted(m_path) + ": " + std::strerror(errno));
        if (!m_imageMaker.empty()) nftw(g_pendingFolder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
        g_pendingArmed = 0;
    }

private:
    std::string m_path;
    std::string m_imageMaker;
};

// ---------------------------------------------------------------- files

int createFile(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) fail("cannot write " + quoted(path) + ": " + std::strerror(errno));
    return fd;
}

void writeAll(int fd, const uint8_t* data, size_t size, const std::string& path) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("cannot write " + quoted(path) + ": " + std::strerror(errno));
        done += size_t(n);
    }
}

void closeFile(int fd, const std::string& path) {
    if (close(fd) != 0) fail("cannot write " + quoted(path) + ": " + std::strerror(errno));
}

std::vector<uint8_t> readWhole(const std::string& path) {
    std::vector<uint8_t> bytes(fileBytes(path));
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr || std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size())
        fail("cannot read " + quoted(path) + ": " + std::strerror(errno));
    std::fclose(f);
    return bytes;
}

void writeWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
    const int fd = createFile(path);
    writeAll(fd, bytes.data(), bytes.size(), path);
    closeFile(fd, path);
}

// The file's bytes to `take`, in blocks read ahead on a thread of their own.
void readFile(const std::string& path, const std::function<void(const uint8_t*, size_t)>& take) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) fail("cannot read " + quoted(path) + ": " + std::strerror(errno));
    {
        ReadAhead reader(f, kBlock);
        for (IoBuffer* b; (b = reader.next())->size > 0; reader.release(b)) {
            checkSignals();
            take(b->bytes.get(), b->size);
        }
        if (reader.failed()) fail("cannot read " + quoted(path));
    }
    std::fclose(f);
}

void copyFile(const std::string& from, const std::string& to) {
    const int fd = createFile(to);
    readFile(from, [&](const uint8_t* data, size_t size) { writeAll(fd, data, size, to); });
    closeFile(fd, to);
}

// A folder and everything in it, symbolic links followed.
void copyTree(const std::string& from, const OutputFolder& out, const std::string& to) {
    out.makeFolder(to);
    for (const std::string& name : entries(from)) {
        const std::string path = from + "/" + name;
        if (isFolder(path))
            copyTree(path, out, joined(to, name));
        else
            copyFile(path, out.at(joined(to, name)));
    }
}

uint64_t treeBytes(const std::string& path) {
    if (!isFolder(path)) return fileBytes(path);
    uint64_t bytes = 0;
    for (const std::string& name : entries(path)) bytes += treeBytes(path + "/" + name);
    return bytes;
}

// Whole sectors to a scanner, out of pieces of any size.
class SectorFeed {
public:
    explicit SectorFeed(dvd::VobuScanner& scanner) : m_scanner(scanner) {}
    void feed(const uint8_t* data, size_t size) {
        if (!m_carry.empty()) {
            const size_t n = std::min(size, kSectorBytes - m_carry.size());
            m_carry.insert(m_carry.end(), data, data + n);
            data += n;
            size -= n;
            if (m_carry.size() < kSectorBytes) return;
            m_scanner.feed(m_carry.data());
            m_carry.clear();
        }
        for (; size >= kSectorBytes; data += kSectorBytes, size -= kSectorBytes) m_scanner.feed(data);
        m_carry.assign(data, data + size);
    }
    bool whole() const { return m_carry.empty(); }

private:
    dvd::VobuScanner& m_scanner;
    std::vector<uint8_t> m_carry;
};

// ---------------------------------------------------------------- the disc

struct TitleSet {
    int number = 0;
    std::string name;  // "VTS_01"
    std::string ifo;   // the IFO's and BUP's names in the VIDEO_TS folder; the BUP's may be empty
    std::string bup;
    std::vector<std::string> vobs;  // the title VOBs' names, _1 first
    uint64_t titleBytes = 0;
};

struct Disc {
    std::string input;             // as given
    std::unique_ptr<DvdImage> image;  // an image's, read through libdvdread; none for a folder
    std::string videoTs;           // the VIDEO_TS folder read, of a folder
    std::string outVideoTs;        // where its files go in the output: "" or the folder's name
    std::vector<std::string> rootEntries;  // beside VIDEO_TS in a disc root, copied as they are
    std::string vmgIfo;
    std::string vmgBup;
    std::vector<TitleSet> titleSets;
    std::vector<std::string> copied;  // the VIDEO_TS folder's other files (menu VOBs among them)
    uint64_t inputBytes = 0;  // every file
    uint64_t titleBytes = 0;  // the title VOBs
};

// The size of a file of the disc's VIDEO_TS folder, its bytes to `take` in blocks, all of its bytes, and a copy of it.
uint64_t bytesOf(const Disc& disc, const std::string& name) {
    return disc.image ? disc.image->files().at(name) : fileBytes(disc.videoTs + "/" + name);
}

void readIn(const Disc& disc, const std::string& name, const std::function<void(const uint8_t*, size_t)>& take) {
    if (!disc.image) return readFile(disc.videoTs + "/" + name, take);
    disc.image->read(name, [&](const uint8_t* data, size_t size) {
        checkSignals();
        take(data, size);
    });
}

std::vector<uint8_t> wholeIn(const Disc& disc, const std::string& name) {
    if (!disc.image) return readWhole(disc.videoTs + "/" + name);
    std::vector<uint8_t> bytes;
    readIn(disc, name, [&](const uint8_t* data, size_t size) { bytes.insert(bytes.end(), data, data + size); });
    return bytes;
}

void copyIn(const Disc& disc, const std::string& name, const std::string& to) {
    const int fd = createFile(to);
    readIn(disc, name, [&](const uint8_t* data, size_t size) { writeAll(fd, data, size, to); });
    closeFile(fd, to);
}

class NameIndex {
public:
    explicit NameIndex(const std::vector<std::string>& names) {
        for (const std::string& name : names) m_names.emplace(upper(name), name);
    }
    // The entry's own name, any case; empty when there is none.
    std::string find(const std::string& upperName) const {
        const auto found = m_names.find(upperName);
        return found == m_names.end() ? std::string() : found->second;
    }
    const std::map<std::string, std::string>& all() const { return m_names; }

private:
    std::map<std::string, std::string> m_names;
};

// What the IFO at `path` addresses in each of its domains, which the VOBs
// must hold: the highest sector of each, and whether a title cell is interleaved.
struct IfoReach {
    int64_t menu = -1;
    int64_t title = -1;
    bool interleaved = false;
};

IfoReach reachOf(const std::vector<uint8_t>& ifo, const dvd::IfoLayout& layout) {
    IfoReach reach;
    for (const dvd::IfoAddress& a : layout.addresses) {
        if (a.field == dvd::IfoField::lastSector || a.field == dvd::IfoField::titleVobsStart ||
            a.field == dvd::IfoField::titleSetSector)
            continue;
        uint32_t sector = dvd::ifoValue(ifo.data(), a);
        if (a.field == dvd::IfoField::timeMapEntry) sector &= 0x7fffffff;
        int64_t& highest = a.domain == dvd::Domain::menu ? reach.menu : reach.title;
        highest = std::max<int64_t>(highest, sector);
        if (a.field == dvd::IfoField::cellFirstSector && a.domain == dvd::Domain::title &&
            (ifo[a.offset - 8] & kInterleavedCell))
            reach.interleaved = true;
    }
    return reach;
}

dvd::IfoLayout parsedIfo(const Disc& disc, const std::string& name, std::vector<uint8_t>& bytes) {
    bytes = wholeIn(disc, name);
    dvd::IfoLayout layout;
    const std::string error = dvd::readIfo(bytes.data(), bytes.size(), layout);
    if (!error.empty()) fail(name + ": " + error);
    return layout;
}

// A VOBS the IFO addresses past its end; `vobs` names it, as one file or as many.
void expectReach(int64_t reach, uint64_t bytes, const std::string& vobs, bool many, const std::string& ifo) {
    const uint64_t sectors = bytes / kSectorBytes;
    if (reach < 0 || uint64_t(reach) < sectors) return;
    fail(ifo + " addresses sector " + std::to_string(reach) + " of " + vobs + ", which " +
         (sectors == 0 ? std::string(many ? "are" : "is") + " missing"
                       : std::string(many ? "hold" : "holds") + " only " + std::to_string(sectors) + " sectors"));
}

// Every file a folder holds, its folders' files too.
uint64_t bytesIn(const std::string& folder, const std::vector<std::string>& names) {
    uint64_t bytes = 0;
    for (const std::string& name : names) bytes += treeBytes(folder + "/" + name);
    return bytes;
}

// The same of the disc's VIDEO_TS folder.
uint64_t bytesIn(const Disc& disc, const std::vector<std::string>& names) {
    if (!disc.image) return bytesIn(disc.videoTs, names);
    uint64_t bytes = 0;
    for (const std::string& name : names) bytes += bytesOf(disc, name);
    return bytes;
}

// Where the disc's VIDEO_TS folder is, in a folder given as the input.
void findVideoTs(Disc& disc) {
    const std::string& input = disc.input;
    const NameIndex root(entries(input));
    const std::string videoTsName = root.find("VIDEO_TS");
    if (!videoTsName.empty() && isFolder(input + "/" + videoTsName)) {
        disc.videoTs = input + "/" + videoTsName;
        disc.outVideoTs = videoTsName;
        for (const auto& [key, name] : root.all())
            if (name != videoTsName) disc.rootEntries.push_back(name);
    } else if (!root.find("VIDEO_TS.IFO").empty()) {
        disc.videoTs = input;
    } else {
        // A folder that shows nothing of a DVD is refused as any folder is.
        const std::string base = upper(input.substr(input.find_last_of('/') + 1));
        bool dvdFiles = base == "VIDEO_TS";
        for (const auto& [key, name] : root.all())
            for (const char* extension : {".IFO", ".BUP", ".VOB"})
                dvdFiles = dvdFiles || (key.size() > 4 && key.compare(key.size() - 4, 4, extension) == 0);
        if (!dvdFiles) fail(quoted(input) + " is a directory");
        disc.videoTs = input;
    }
}

Disc readDisc(const std::string& input) {
    Disc disc;
    disc.input = input;
    std::vector<std::string> names;
    if (isFolder(input)) {
        findVideoTs(disc);
        names = entries(disc.videoTs);
    } else {
        // An image is a disc root.
        disc.image = std::make_unique<DvdImage>(input);
        disc.outVideoTs = "VIDEO_TS";
        for (const auto& [name, bytes] : disc.image->files()) names.push_back(name);
    }
    const NameIndex files(names);
    disc.vmgIfo = files.find("VIDEO_TS.IFO");
    if (disc.vmgIfo.empty()) fail("no VIDEO_TS.IFO in " + quoted(disc.videoTs) + ": it is no DVD-Video folder");
    disc.vmgBup = files.find("VIDEO_TS.BUP");

    std::vector<uint8_t> vmg;
    const dvd::IfoLayout vmgLayout = parsedIfo(disc, disc.vmgIfo, vmg);
    if (!disc.vmgBup.empty()) {
        std::vector<uint8_t> bup;
        parsedIfo(disc, disc.vmgBup, bup);
    }
    const std::string vmgMenu = files.find("VIDEO_TS.VOB");
    expectReach(reachOf(vmg, vmgLayout).menu, vmgMenu.empty() ? 0 : bytesOf(disc, vmgMenu),
                "VIDEO_TS.VOB", false, disc.vmgIfo);

    std::vector<std::string> handled = {disc.vmgIfo, disc.vmgBup};
    const int titleSets = int(vmg[0x3e]) << 8 | vmg[0x3f];
    for (int n = 1; n <= titleSets; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "VTS_%02d", n);
        TitleSet set;
        set.number = n;
        set.name = name;
        set.ifo = files.find(set.name + "_0.IFO");
        if (set.ifo.empty())
            fail(disc.vmgIfo + " names " + std::to_string(titleSets) + " title sets, but there is no " + set.name +
                 "_0.IFO");
        set.bup = files.find(set.name + "_0.BUP");
        std::vector<uint8_t> ifo;
        const dvd::IfoLayout layout = parsedIfo(disc, set.ifo, ifo);
        if (!set.bup.empty()) {
            std::vector<uint8_t> bup;
            parsedIfo(disc, set.bup, bup);
        }
        for (int k = 1; k <= kMostTitleVobs; ++k) {
            const std::string vob = files.find(set.name + "_" + std::to_string(k) + ".VOB");
            if (vob.empty()) continue;
            if (int(set.vobs.size()) != k - 1)
                fail(vob + " follows no " + set.name + "_" + std::to_string(k - 1) + ".VOB");
            const uint64_t bytes = bytesOf(disc, vob);
            if (bytes % kSectorBytes != 0) fail(vob + " is not a whole number of 2048-byte sectors");
            set.vobs.push_back(vob);
            set.titleBytes += bytes;
        }
        const IfoReach reach = reachOf(ifo, layout);
        if (reach.interleaved)
            fail(set.ifo + " has interleaved cells (multi-angle or seamless branching), which the tool does not "
                           "rewrite yet");
        expectReach(reach.title, set.titleBytes, "the title VOBs " + set.name + "_1.VOB on", true, set.ifo);
        const std::string menu = files.find(set.name + "_0.VOB");
        expectReach(reach.menu, menu.empty() ? 0 : bytesOf(disc, menu), set.name + "_0.VOB", false,
                    set.ifo);
        handled.push_back(set.ifo);
        handled.push_back(set.bup);
        handled.insert(handled.end(), set.vobs.begin(), set.vobs.end());
        disc.titleBytes += set.titleBytes;
        disc.titleSets.push_back(std::move(set));
    }
    for (const auto& [key, name] : files.all())
        if (std::find(handled.begin(), handled.end(), name) == handled.end()) disc.copied.push_back(name);
    disc.inputBytes = bytesIn(input, disc.rootEntries) + bytesIn(disc, disc.copied) + bytesOf(disc, disc.vmgIfo) +
                      disc.titleBytes;
    if (!disc.vmgBup.empty()) disc.inputBytes += bytesOf(disc, disc.vmgBup);
    for (const TitleSet& set : disc.titleSets) {
        disc.inputBytes += bytesOf(disc, set.ifo);
        if (!set.bup.empty()) disc.inputBytes += bytesOf(disc, set.bup);
    }
    return disc;
}

// A title set's title VOBs to `take` as one stream, in order.
void readTitleVobs(const Disc& disc, const TitleSet& set, const std::function<void(const uint8_t*, size_t)>& take) {
    for (const std::string& vob : set.vobs) readIn(disc, vob, take);
}

// ---------------------------------------------------------------- progress

// The progress line: every pass over the disc's title VOBs (the size mode's
// survey and calibrations, then the rewrite or the copy) goes from 0 to 100%
// of them. Its time to go counts the rewrite still ahead, at the speed of
// the last pass that ran the engine as the rewrite does; more calibrations
// may come before it.
class Progress {
public:
    Progress(bool shown, uint64_t total) : m_shown(shown), m_total(std::max<uint64_t>(total, 1)) {}

    // A pass begins; `engine` when the engine runs in it, `last` when it is the rewrite or the copy.
    void begin(const std::string& pass, bool engine, bool last) {
        if (m_engine && m_done > 0) m_engineSecondsPerByte = secondsInPass() / double(m_done);
        m_pass = pass;
        m_engine = engine;
        m_last = last;
        m_done = 0;
        m_step = 0;
        m_passStart = std::chrono::steady_clock::now();
    }

    void advance(const std::string& titleSet, uint64_t bytes) {
        m_done += bytes;
        if (!m_shown) return;
        const int step = int(std::min<uint64_t>(100, m_done * 100 / m_total));
        if (step == m_step || step == 0) return;
        m_step = step;
        const double s = secondsInPass();
        double toGo = s * double(m_total - std::min(m_done, m_total)) / double(m_done);
        const bool rewriteAhead = !m_last;
        if (rewriteAhead) {
            const double perByte = m_engine ? s / double(m_done) : m_engineSecondsPerByte;
            toGo += perByte * double(m_total);
            if (perByte <= 0.0) {
                showProgress("%s  %3d%% of the disc  %s  %.1f MB/s  %.1f s to go in it, then the rewrite",
                             m_pass.c_str(), step, titleSet.c_str(), mbPerSecond(s), toGo);
                return;
            }
        }
        showProgress("%s  %3d%% of the disc  %s  %.1f MB/s  %s%.1f s to go", m_pass.c_str(), step, titleSet.c_str(),
                     mbPerSecond(s), rewriteAhead ? "at least " : "", toGo);
    }

private:
    double secondsInPass() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_passStart).count();
    }
    double mbPerSecond(double s) const { return s > 0 ? double(m_done) / 1e6 / s : 0.0; }

    bool m_shown;
    uint64_t m_total;
    std::string m_pass;
    bool m_engine = false;
    bool m_last = true;
    double m_engineSecondsPerByte = 0.0;
    uint64_t m_done = 0;
    int m_step = 0;
    std::chrono::steady_clock::time_point m_passStart = std::chrono::steady_clock::now();
};

// ---------------------------------------------------------------- the title VOBs written

// The output title VOBs of a title set, cut every kSectorsPerVob sectors.
class TitleVobWriter {
public:
    TitleVobWriter(const OutputFolder& out, const std::string& folder, const TitleSet& set)
        : m_out(out), m_folder(folder), m_set(set) {}
    ~TitleVobWriter() {
        for (const File& f : m_files) close(f.fd);
    }
    TitleVobWriter(const TitleVobWriter&) = delete;
    TitleVobWriter& operator=(const TitleVobWriter&) = delete;

    void write(const uint8_t* data, size_t size) {
        while (size > 0) {
            if (m_files.empty() || m_files.back().bytes == uint64_t(kSectorsPerVob) * kSectorBytes) openNext();
            File& f = m_files.back();
            const size_t n = size_t(std::min<uint64_t>(size, uint64_t(kSectorsPerVob) * kSectorBytes - f.bytes));
            writeAll(f.fd, data, n, f.path);
            f.bytes += n;
            data += n;
            size -= n;
        }
    }

    // Output sector `sector`, read, changed by `change` and written back; false when `change` says so.
    bool rewrite(uint32_t sector, const std::function<bool(uint8_t*)>& change) {
        const File& f = m_files.at(sector / kSectorsPerVob);
        const off_t at = off_t(sector % kSectorsPerVob) * off_t(kSectorBytes);
        uint8_t bytes[kSectorBytes];
        if (pread(f.fd, bytes, kSectorBytes, at) != ssize_t(kSectorBytes))
            fail("cannot read " + quoted(f.path) + ": " + std::strerror(errno));
        if (!change(bytes)) return false;
        if (pwrite(f.fd, bytes, kSectorBytes, at) != ssize_t(kSectorBytes))
            fail("cannot write " + quoted(f.path) + ": " + std::strerror(errno));
        return true;
    }

    void finish() {
        for (File& f : m_files) {
            closeFile(f.fd, f.path);
            f.fd = -1;
        }
    }
    size_t files() const { return m_files.size(); }

private:
    struct File {
        std::string path;
        int fd = -1;
        uint64_t bytes = 0;
    };

    void openNext() {
        if (m_files.size() == kMostTitleVobs)
            fail("the title VOBs of " + m_set.name + " come out larger than " + std::to_string(kMostTitleVobs) +
                 " files of 1 GiB");
        File f;
        f.path = m_out.at(joined(m_folder, m_set.name + "_" + std::to_string(m_files.size() + 1) + ".VOB"));
        f.fd = ::open(f.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (f.fd < 0) fail("cannot write " + quoted(f.path) + ": " + std::strerror(errno));
        m_files.push_back(f);
    }

    const OutputFolder& m_out;
    std::string m_folder;
    const TitleSet& m_set;
    std::vector<File> m_files;
};

// What came of a title set, for the IFOs and the report.
struct TitleSetOutcome {
    uint32_t sectorsIn = 0;
    uint32_t sectorsOut = 0;
    int64_t growth = 0;
    std::vector<RunReport::Stream> streams;
    double targetBytes = 0.0;  // the size mode's, for the video
    std::vector<std::string> warnings;
    size_t files = 0;
};

// The title VOBs of one title set rewritten, their navigation packs and
// the title set's IFO and BUP relaid out.
// An IFO and its BUP (where the disc has one) written again with the
// addresses of the new layout.
void writeRelaidIfos(const Disc& disc, const std::string& ifoName, const std::string& bupName,
                     const dvd::IfoRelayout& relayout, const OutputFolder& out) {
    for (const std::string& name : {ifoName, bupName}) {
        if (name.empty()) continue;
        std::vector<uint8_t> ifo;
        const dvd::IfoLayout layout = parsedIfo(disc, name, ifo);
        const std::string why = dvd::relayoutIfo(ifo.data(), ifo.size(), layout, relayout);
        if (!why.empty()) fail(name + ": " + why);
        writeWhole(out.at(joined(disc.outVideoTs, name)), ifo);
    }
}

TitleSetOutcome rewriteTitleSet(const Disc& disc, const TitleSet& set, const RelaySettings& settings,
                                const OutputFolder& out, Progress& progress) {
    TitleVobWriter writer(out, disc.outVideoTs, set);
    dvd::VobuScanner inputScan;
    dvd::VobuScanner outputScan;
    SectorFeed inputSectors(inputScan);
    SectorFeed outputSectors(outputScan);
    dvd::PackMap packs;
    std::string error;
    uint64_t written = 0;  // the output's bytes the packs written account for
    bool workersTaken = false;
    const auto relayFor = [&](uint8_t) {
        RelaySettings s = settings;
        if (workersTaken) s.workers = nullptr;
        workersTaken = true;
        return s;
    };
    const auto write = [&](const uint8_t* data, size_t size) {
        writer.write(data, size);
        outputSectors.feed(data, size);
    };
    // Every pack a sector in and out: each kept pack's place is noted, and packs made for video are new sectors.
    const auto packWritten = [&](const WrittenPack& w) {
        if (!error.empty()) return;
        if (w.outputOffset != written || w.outputSize != kSectorBytes || w.inputOffset % kSectorBytes != 0) {
            error = "the title VOBs of " + set.name + " hold bytes that are no 2048-byte pack, near sector " +
                    std::to_string(w.inputOffset / kSectorBytes);
            return;
        }
        written += kSectorBytes;
        if (!w.continuation &&
            !packs.keep(uint32_t(w.inputOffset / kSectorBytes), uint32_t(w.outputOffset / kSectorBytes)))
            error = "the title VOBs of " + set.name + " lost the order of their packs";
    };
    ProgramRewriter rewriter(relayFor, write, packWritten);
    readTitleVobs(disc, set, [&](const uint8_t* data, size_t size) {
        inputSectors.feed(data, size);
        rewriter.feed(data, size);
        if (!rewriter.ok()) fail("out of memory");
        if (!error.empty()) fail(error);
        progress.advance(set.name, size);
    });
    rewriter.finish();
    if (!rewriter.ok()) fail("out of memory");
    if (!error.empty()) fail(error);
    if (rewriter.bytesOut() != written || !outputSectors.whole())
        fail("the title VOBs of " + set.name + " end with bytes that are no 2048-byte pack");
    inputScan.finish();
    outputScan.finish();
    if (!inputScan.error().empty()) fail("the title VOBs of " + set.name + ": " + inputScan.error());
    if (!outputScan.error().empty()) fail("the rewritten title VOBs of " + set.name + ": " + outputScan.error());
    packs.finish(inputScan.sectors(), outputScan.sectors());

    const dvd::VobsRelayout relayout(inputScan.vobus(), outputScan.vobus(), packs);
    const std::string mismatch = relayout.check();
    if (!mismatch.empty()) fail("the rewritten title VOBs of " + set.name + " do not keep their VOBUs: " + mismatch);
    for (size_t n = 0; n < outputScan.vobus().size(); ++n)
        if (!writer.rewrite(outputScan.vobus()[n].start,
                            [&](uint8_t* sector) { return relayout.rewriteNavPack(n, sector); }))
            fail("the navigation pack of VOBU " + std::to_string(n) + " in the title VOBs of " + set.name +
                 " has an address that leads outside them");
    writer.finish();

    dvd::IfoRelayout ifoRelayout;
    ifoRelayout.titles = &packs;
    writeRelaidIfos(disc, set.ifo, set.bup, ifoRelayout, out);

    TitleSetOutcome outcome;
    outcome.sectorsIn = packs.inputSectors();
    outcome.sectorsOut = packs.outputSectors();
    outcome.growth = packs.growth();
    outcome.files = writer.files();
    for (const ProgramRewriter::VideoStream& s : rewriter.videoStreams()) {
        if (s.relay == nullptr) continue;
        outcome.streams.push_back({s.relay->stats(), s.relay->bytesIn(), s.relay->bytesOut(), s.relay->targetBytes()});
        outcome.targetBytes += s.relay->targetBytes();
    }
    for (const std::string& line : rewriter.warnings()) outcome.warnings.push_back(set.name + ": " + line);
    if (rewriter.packsAdded() > 0)
        outcome.warnings.push_back(set.name + ": " + std::to_string(rewriter.packsAdded()) +
                                   " packs were added where a group of pictures came out larger than its packs");
    return outcome;
}

// A title set the target leaves as it is, copied.
TitleSetOutcome copiedTitleSet(const Disc& disc, const TitleSet& set, const OutputFolder& out, Progress& progress) {
    for (const std::string& name : set.vobs) {
        const int fd = createFile(out.at(joined(disc.outVideoTs, name)));
        readIn(disc, name, [&](const uint8_t* data, size_t size) {
            writeAll(fd, data, size, out.at(joined(disc.outVideoTs, name)));
            progress.advance(set.name, size);
        });
        closeFile(fd, out.at(joined(disc.outVideoTs, name)));
    }
    for (const std::string& name : {set.ifo, set.bup})
        if (!name.empty()) copyIn(disc, name, out.at(joined(disc.outVideoTs, name)));
    TitleSetOutcome outcome;
    outcome.sectorsIn = outcome.sectorsOut = uint32_t(set.titleBytes / kSectorBytes);
    outcome.files = set.vobs.size();
    return outcome;
}

// The size mode's share of the video for a target of the whole output folder:
// what each title set's title VOBs come to at a share, as a survey of them
// tells, beside every other file, which stays as it is.
double folderFraction(const Disc& disc, const ContainerRun& run, double targetBytes, Progress& progress) {
    std::vector<std::unique_ptr<ProgramSurvey>> surveys;
    std::vector<SurveyedStream> streams;
    const auto feed = [&](const TitleSet& set, ProgramSurvey& survey) {
        readTitleVobs(disc, set, [&](const uint8_t* data, size_t size) {
            survey.feed(data, size);
            progress.advance(set.name, size);
        });
    };
    int calibrations = 0;
    progress.begin("survey", false, false);
    for (const TitleSet& set : disc.titleSets) {
        surveys.push_back(std::make_unique<ProgramSurvey>(true));
        // Each calibration walks every title set, the first one first.
        const auto walk = [&](ProgramSurvey& survey) {
            if (&set == &disc.titleSets.front())
                progress.begin("calibration " + std::to_string(++calibrations), true, false);
            feed(set, survey);
        };
        feed(set, *surveys.back());
        surveys.back()->finish();
        streams.push_back({surveys.back().get(), walk});
    }
    return calibratedFraction(streams, disc.inputBytes - disc.titleBytes, targetBytes, run.ratioPercent, run.workers,
                              kCalibrations);
}

void printTitleSet(const TitleSet& set, const TitleSetOutcome& o) {
    uint64_t videoIn = 0;
    uint64_t videoOut = 0;
    int64_t pictures = 0;
    for (const RunReport::Stream& s : o.streams) {
        videoIn += s.bytesIn;
        videoOut += s.bytesOut;
        pictures += s.stats.pictures;
    }
    std::fprintf(stderr,
                 "mpeg2requant: %s: %" PRIu32 " -> %" PRIu32 " sectors (%.1f%%) in %zu title VOB%s, video %" PRIu64
                 " -> %" PRIu64 " bytes, %" PRId64 " pictures\n",
                 set.name.c_str(), o.sectorsIn, o.sectorsOut, 100.0 * o.sectorsOut / std::max<uint32_t>(o.sectorsIn, 1),
                 o.files, o.files == 1 ? "" : "s", videoIn, videoOut, pictures);
}

// An output named *.iso, and no folder, is an image.
bool writesImage(const std::string& output) {
    return isDvdImageName(output) && !isFolder(output);
}

// What an image of the disc holds beside its files (file system structures),
// as the input tells: an image's own size, or the image the maker would make
// of the folder, less the files. The output's is taken to be the same.
uint64_t imageOverhead(const Disc& disc, const std::string& maker) {
    uint64_t imageBytes = 0;
    if (disc.image) {
        imageBytes = fileBytes(disc.input);
    } else if (disc.videoTs != disc.input) {
        imageBytes = dvdImageBytes(maker, disc.input);
    } else {
        char pattern[] = "/tmp/mpeg2requant-rootXXXXXX";
        if (mkdtemp(pattern) == nullptr) fail(std::string("cannot make a folder in /tmp: ") + std::strerror(errno));
        const std::string root = pattern;
        const std::string link = root + "/VIDEO_TS";
        const bool linked = symlink(realPath(disc.videoTs).c_str(), link.c_str()) == 0;
        if (linked) imageBytes = dvdImageBytes(maker, root);
        std::remove(link.c_str());
        rmdir(root.c_str());
        if (!linked) fail("cannot make a link in " + quoted(root) + ": " + std::strerror(errno));
    }
    return imageBytes > disc.inputBytes ? imageBytes - disc.inputBytes : 0;
}

}  // namespace

bool isDvdInput(const std::string& path) {
    return isFolder(path) || isDvdImageName(path);
}

std::string dvdRefusal(const std::string& input, const std::string& outputGiven) {
    const std::string output = folderPath(outputGiven);
    const bool imageIn = !isFolder(input);
    const std::string what = imageIn ? "a DVD-Video image" : "a DVD-Video folder";
    if (output == "-") return what + " is written as a folder or an image (.iso), not to the standard output";
    struct stat st;
    const bool there = stat(output.c_str(), &st) == 0;
    if (writesImage(output)) {
        if (imageMaker().empty())
            return "making the image " + quoted(output) +
                   " needs genisoimage or xorriso, and neither is installed (apt-get install genisoimage)";
        if (there && realPath(output) == realPath(input))
            return "the output " + quoted(output) + " is the input, which it would replace: write it elsewhere";
    } else if (there) {
        if (!S_ISDIR(st.st_mode))
            return "the input " + quoted(input) + " is " + what + " but the output " + quoted(output) +
                   " is neither a folder nor an image (.iso)";
        if (!entries(output).empty())
            return "the output folder " + quoted(output) + " exists and is not empty: name a new or an empty folder";
    }
    const std::string in = realPath(input);
    const std::string out = placeOf(output);
    if (!imageIn && !in.empty() && (out == in || out.compare(0, in.size() + 1, in + "/") == 0))
        return "the output " + quoted(output) + " lies inside the input " + quoted(input);
    return "";
}

int rewriteDvd(const ContainerRun& run) {
    const auto start = std::chrono::steady_clock::now();
    Disc disc = readDisc(folderPath(run.input));
    const std::string output = folderPath(run.output);
    const std::string maker = writesImage(output) ? imageMaker() : "";
    // An image is a disc root: a VIDEO_TS folder given alone goes into one.
    if (!maker.empty() && disc.outVideoTs.empty()) disc.outVideoTs = "VIDEO_TS";
    // What an image holds beside its files, the input's as the output's: its file systems.
    const uint64_t inputBytes = disc.image ? fileBytes(disc.input) : disc.inputBytes;
    const uint64_t imageExtra = !maker.empty() ? imageOverhead(disc, maker) : 0;

    const bool fileTarget = run.bitsPerSecond <= 0.0 && (run.sizePercent > 0.0 || run.sizeBytes > 0.0);
    const double targetBytes = run.sizeBytes > 0.0 ? run.sizeBytes : run.sizePercent / 100.0 * double(inputBytes);

    Progress progress(!run.quiet && isatty(STDERR_FILENO), disc.titleBytes);
    RelaySettings settings;
    settings.ratioPercent = run.ratioPercent;
    settings.workers = run.workers;
    settings.target.bitsPerSecond = run.bitsPerSecond;
    if (fileTarget) settings.target.fraction = folderFraction(disc, run, targetBytes - double(imageExtra), progress);
    // A target the whole input fits leaves it as it is: the engine's
    // pictures may come out a little larger than they came, and a title VOB
    // larger than its packs.
    const bool fits = fileTarget && settings.target.fraction >= 1.0;

    OutputFolder out(output, maker);
    if (!disc.outVideoTs.empty()) out.makeFolder(disc.outVideoTs);
    for (const std::string& name : disc.rootEntries) {
        const std::string path = disc.input + "/" + name;
        if (isFolder(path))
            copyTree(path, out, name);
        else
            copyFile(path, out.at(name));
    }
    for (const std::string& name : disc.copied) {
        if (!disc.image && isFolder(disc.videoTs + "/" + name))
            copyTree(disc.videoTs + "/" + name, out, joined(disc.outVideoTs, name));
        else
            copyIn(disc, name, out.at(joined(disc.outVideoTs, name)));
    }

    progress.begin(fits ? "copy" : "rewrite", !fits, true);
    std::vector<TitleSetOutcome> outcomes;
    std::vector<int64_t> growth;
    for (const TitleSet& set : disc.titleSets) {
        outcomes.push_back(fits ? copiedTitleSet(disc, set, out, progress)
                                : rewriteTitleSet(disc, set, settings, out, progress));
        growth.push_back(outcomes.back().growth);
    }
    dvd::IfoRelayout vmgRelayout;
    vmgRelayout.titleSetGrowth = growth;
    writeRelaidIfos(disc, disc.vmgIfo, disc.vmgBup, vmgRelayout, out);

    // Every file but the title VOBs is as large as it was.
    RunReport report;
    report.fileBytesIn = int64_t(inputBytes);
    report.fileBytesOut = int64_t(disc.inputBytes);
    bool sizeMode = false;
    double videoTarget = 0.0;
    for (const TitleSetOutcome& o : outcomes) {
        report.fileBytesOut += o.growth * int64_t(kSectorBytes);
        report.streams.insert(report.streams.end(), o.streams.begin(), o.streams.end());
        videoTarget += o.targetBytes;
        for (const RunReport::Stream& s : o.streams) sizeMode = sizeMode || s.stats.sizeMode;
    }
    if (report.streams.empty() && !fits) fail("no MPEG-2 video stream in the title sets of " + quoted(run.input));
    clearProgress();
    if (!run.quiet && !maker.empty()) std::fprintf(stderr, "mpeg2requant: making the image with %s\n", maker.c_str());
    out.commit();
    if (!maker.empty()) report.fileBytesOut = int64_t(fileBytes(output));

    for (const TitleSetOutcome& o : outcomes)
        for (const std::string& line : o.warnings) std::fprintf(stderr, "mpeg2requant: warning: %s\n", line.c_str());
    if (!run.quiet && fits)
        std::fprintf(stderr, "mpeg2requant: the input fits the target of %.0f bytes: its title sets are copied as they are\n",
                     targetBytes);
    if (!run.quiet && !fits)
        for (size_t k = 0; k < outcomes.size(); ++k) printTitleSet(disc.titleSets[k], outcomes[k]);
    report.container = true;
    report.ratioPercent = run.ratioPercent;
    report.targetIsFile = fileTarget;
    report.targetBytes = !sizeMode ? 0.0 : fileTarget ? targetBytes : videoTarget;
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.threads = run.workers != nullptr ? run.workers->count() : 1;
    finishReport(report, run.quiet, run.statsPath);
    return 0;
}
