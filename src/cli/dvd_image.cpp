#include "dvd_image.h"

#include <dvdread/dvd_reader.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "output_file.h"

extern char** environ;

namespace {

constexpr size_t kSectorBytes = DVD_VIDEO_LB_LEN;
constexpr size_t kBlockSectors = 512;
constexpr int kMostTitleSets = 99;

std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

// libdvdread's complaints, kept for the message of a failure rather than printed as they come.
void keepLog(void* opaque, dvd_logger_level_t level, const char* format, va_list args) {
    if (level != DVD_LOGGER_LEVEL_ERROR) return;
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::string& log = *static_cast<std::string*>(opaque);
    if (log.empty()) log = line;
}
const dvd_logger_cb kLogger = {keepLog};

std::string titleSetName(int n) {
    char name[16];
    std::snprintf(name, sizeof name, "VTS_%02d", n);
    return name;
}

// A program's status and what it wrote on its standard output and error.
struct ProgramRun {
    int status = -1;
    std::string output;
};

ProgramRun runProgram(const std::vector<std::string>& words) {
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) fail("cannot run " + words[0] + ": " + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    ProgramRun run;
    if (spawned != 0) {
        close(pipeEnds[0]);
        fail("cannot run " + words[0] + ": " + std::strerror(spawned));
    }
    char buffer[4096];
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        run.output.append(buffer, size_t(n));
    }
    close(pipeEnds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return run;
}

bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    for (std::string rest = path != nullptr ? path : ""; !rest.empty();) {
        const size_t colon = rest.find(':');
        const std::string folder = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// The maker's words for a DVD-Video file system of `folder`, quiet, before what is asked of it.
std::vector<std::string> makerWords(const std::string& maker, const std::string& folder,
                                    const std::vector<std::string>& asked) {
    std::vector<std::string> words = {maker};
    if (maker == "xorriso") words.insert(words.end(), {"-as", "mkisofs"});
    // Links are followed: a VIDEO_TS folder given alone is measured through a root that links to it.
    words.insert(words.end(), {"-dvd-video", "-quiet", "-f"});
    words.insert(words.end(), asked.begin(), asked.end());
    words.push_back(folder);
    return words;
}

// The last lines a program wrote, for a message.
std::string tail(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    size_t from = text.size();
    for (int lines = 0; lines < 3 && from != std::string::npos && from > 0; ++lines) from = text.rfind('\n', from - 1);
    return from == std::string::npos ? text : text.substr(from + 1);
}

}  // namespace

bool isDvdImageName(const std::string& path) {
    if (path.size() < 4) return false;
    std::string end = path.substr(path.size() - 4);
    for (char& c : end) c = char(std::tolower(static_cast<unsigned char>(c)));
    return end == ".iso";
}

DvdImage::DvdImage(const std::string& path) : m_path(path) {
    m_reader = DVDOpen2(&m_log, &kLogger, path.c_str());
    if (m_reader == nullptr)
        fail("libdvdread cannot open the image " + quoted(path) + (m_log.empty() ? "" : ": " + m_log));
    dvd_stat_t st;
    for (int n = 0; n <= kMostTitleSets; ++n) {
        const std::string base = n == 0 ? "VIDEO_TS" : titleSetName(n) + "_0";
        if (DVDFileStat(m_reader, n, DVD_READ_INFO_FILE, &st) == 0) add(base + ".IFO", {n, DVD_READ_INFO_FILE}, st.size);
        if (DVDFileStat(m_reader, n, DVD_READ_INFO_BACKUP_FILE, &st) == 0)
            add(base + ".BUP", {n, DVD_READ_INFO_BACKUP_FILE}, st.size);
        if (DVDFileStat(m_reader, n, DVD_READ_MENU_VOBS, &st) == 0) add(base + ".VOB", {n, DVD_READ_MENU_VOBS}, st.size);
        if (n == 0 || DVDFileStat(m_reader, n, DVD_READ_TITLE_VOBS, &st) != 0) continue;
        uint32_t first = 0;
        for (int part = 0; part < st.nr_parts; ++part) {
            add(titleSetName(n) + "_" + std::to_string(part + 1) + ".VOB", {n, DVD_READ_TITLE_VOBS, first},
                st.parts_size[part]);
            first += uint32_t(st.parts_size[part] / off_t(kSectorBytes));
        }
    }
    if (m_files.find("VIDEO_TS.IFO") == m_files.end())
        fail(quoted(path) + " is no DVD-Video image: libdvdread finds no VIDEO_TS/VIDEO_TS.IFO in it");
}

DvdImage::~DvdImage() {
    DVDClose(m_reader);
}

void DvdImage::add(const std::string& name, const Place& place, uint64_t bytes) {
    m_files[name] = bytes;
    m_places[name] = place;
}

void DvdImage::read(const std::string& name, const std::function<void(const uint8_t*, size_t)>& take) const {
    const Place& place = m_places.at(name);
    const uint64_t bytes = m_files.at(name);
    const auto failed = [&]() { fail("cannot read " + name + " in the image " + quoted(m_path)); };
    dvd_file_t* file = DVDOpenFile(m_reader, place.titleSet, dvd_read_domain_t(place.domain));
    if (file == nullptr) failed();
    std::unique_ptr<dvd_file_t, void (*)(dvd_file_t*)> closing(file, DVDCloseFile);
    std::vector<uint8_t> block(kBlockSectors * kSectorBytes);
    if (place.domain == DVD_READ_INFO_FILE || place.domain == DVD_READ_INFO_BACKUP_FILE) {
        for (uint64_t done = 0; done < bytes;) {
            const size_t n = size_t(std::min<uint64_t>(block.size(), bytes - done));
            if (DVDReadBytes(file, block.data(), n) != ssize_t(n)) failed();
            take(block.data(), n);
            done += n;
        }
        return;
    }
    const uint64_t sectors = bytes / kSectorBytes;
    for (uint64_t done = 0; done < sectors;) {
        const size_t n = size_t(std::min<uint64_t>(kBlockSectors, sectors - done));
        if (DVDReadBlocks(file, int(place.firstSector + done), n, block.data()) != ssize_t(n)) failed();
        take(block.data(), n * kSectorBytes);
        done += n;
    }
}

std::string imageMaker() {
    for (const char* maker : {"genisoimage", "xorriso"})
        if (onPath(maker)) return maker;
    return "";
}

std::string makeDvdImage(const std::string& maker, const std::string& folder, const std::string& image) {
    const ProgramRun run = runProgram(makerWords(maker, folder, {"-o", image}));
    if (run.status == 0) return "";
    return maker + " could not make the image " + quoted(image) + " (exit " + std::to_string(run.status) +
           "): " + tail(run.output);
}

uint64_t dvdImageBytes(const std::string& maker, const std::string& folder) {
    const ProgramRun run = runProgram(makerWords(maker, folder, {"-print-size"}));
    // The size in sectors is the last number it prints.
    const size_t end = run.output.find_last_of("0123456789");
    const size_t start = end == std::string::npos ? end : run.output.find_last_not_of("0123456789", end);
    if (run.status != 0 || end == std::string::npos)
        fail(maker + " cannot tell the size of an image of " + quoted(folder) + ": " + tail(run.output));
    const size_t from = start == std::string::npos ? 0 : start + 1;
    return std::strtoull(run.output.substr(from, end + 1 - from).c_str(), nullptr, 10) * kSectorBytes;
}
