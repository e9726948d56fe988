#include "output_file.h"

#include <limits.h>
#include <signal.h>

#include <atomic>
#include <cstdarg>

namespace {

// The temporary file that a signal or a failure must not leave behind, where
// a signal handler may read it: a static buffer, armed once it holds the
// whole path. Each copy of this file (the tool's, the container module's)
// has its own, for the temporary files it made.
char g_pendingPath[PATH_MAX];
volatile sig_atomic_t g_pendingArmed = 0;

void arm(const std::string& path) {
    if (path.size() >= sizeof g_pendingPath) return;
    std::memcpy(g_pendingPath, path.c_str(), path.size() + 1);
    g_pendingArmed = 1;
}

void disarm() {
    g_pendingArmed = 0;
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Only what is safe in a signal handler: the default action is back
// (SA_RESETHAND), and the signal raised again ends the process as it would
// have without the handler, once the handler returns.
extern "C" void removePendingAndEnd(int signo) {
    if (g_pendingArmed) unlink(g_pendingPath);
    raise(signo);
}

// Once, by the copy that makes a temporary file. A signal the process was
// started ignoring (nohup) stays ignored.
void installSignalHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action {};
    action.sa_handler = removePendingAndEnd;
    sigemptyset(&action.sa_mask);
    for (int signo : kEndingSignals) sigaddset(&action.sa_mask, signo);
    action.sa_flags = SA_RESETHAND;
    for (int signo : kEndingSignals) {
        struct sigaction previous {};
        if (sigaction(signo, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            sigaction(signo, &action, nullptr);
    }
}

// Where a chain of symbolic links ends, a relative link being taken from
// the folder it lies in; the path itself where it is no link, or where its
// target does not exist yet.
std::string finalTarget(std::string path) {
    constexpr int kMostLinks = 40;  // as many as the system follows
    for (int followed = 0; followed < kMostLinks; ++followed) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        if (n < 0) fail("cannot write '" + path + "': " + std::strerror(errno));
        if (n == 0 || size_t(n) == sizeof target) fail("cannot write '" + path + "': " + std::strerror(ENAMETOOLONG));
        const std::string next(target, size_t(n));
        const size_t slash = path.find_last_of('/');
        path = next[0] == '/' || slash == std::string::npos ? next : path.substr(0, slash + 1) + next;
    }
    fail("cannot write '" + path + "': " + std::strerror(ELOOP));
}

std::atomic<bool> g_progressShown{false};

}  // namespace

[[noreturn]] void fail(const std::string& message) {
    clearProgress();
    // Whatever failed, the temporary output goes with it.
    if (g_pendingArmed) {
        unlink(g_pendingPath);
        disarm();
    }
    std::fprintf(stderr, "mpeg2requant: %s\n", message.c_str());
    std::exit(1);
}

void showProgress(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "\r%s\033[K", line);
    g_progressShown = true;
}

void clearProgress() {
    if (g_progressShown.exchange(false)) std::fputs("\r\033[K", stderr);
}

OutputFile::OutputFile(const std::string& path) : m_path(path) {
    if (path == "-") {
        m_file = stdout;
        return;
    }
    m_target = finalTarget(path);
    // A device or a pipe is written as it is: renaming a file over it
    // would replace it.
    struct stat existing;
    if (stat(m_target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        m_file = std::fopen(m_target.c_str(), "wb");
        if (!m_file) fail("cannot write '" + path + "': " + std::strerror(errno));
        m_direct = true;
        return;
    }
    const size_t slash = m_target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "./" : m_target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? m_target : m_target.substr(slash + 1);
    const std::string pattern = dir + "." + base + ".partXXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    installSignalHandlers();
    const int fd = mkstemp(name.data());
    if (fd < 0) fail("cannot write '" + path + "': " + std::strerror(errno));
    m_tempPath = name.data();
    arm(m_tempPath);
    m_file = fdopen(fd, "wb");
    if (!m_file) {
        const int error = errno;
        ::close(fd);
        abort("cannot write '" + path + "'", error);
    }
}

void OutputFile::commit() {
    const std::string cannot = "cannot write '" + m_path + "'";
    if (m_direct) {
        const bool closed = std::fclose(m_file) == 0;
        const int error = errno;
        m_file = nullptr;
        if (!closed) abort(cannot, error);
        return;
    }
    if (m_tempPath.empty()) {
        if (std::fflush(m_file) != 0) abort(cannot, errno);
        return;
    }
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fileno(m_file), 0666 & ~mask);
    const bool closed = std::fclose(m_file) == 0;
    const int error = errno;
    m_file = nullptr;
    if (!closed) abort(cannot, error);
    if (std::rename(m_tempPath.c_str(), m_target.c_str()) != 0) abort(cannot, errno);
    // Disarmed only once renamed: a signal in between removes a name that is gone.
    disarm();
    m_tempPath.clear();
}

void OutputFile::abort(const std::string& message, int error) {
    discard();
    fail(error != 0 ? message + ": " + std::strerror(error) : message);
}

void OutputFile::discard() {
    if (m_tempPath.empty()) return;
    if (m_file) std::fclose(m_file);
    m_file = nullptr;
    std::remove(m_tempPath.c_str());
    disarm();
    m_tempPath.clear();
}
