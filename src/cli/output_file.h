// The tool's output file and its way of failing.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Prints the message and exits with 1.
[[noreturn]] void fail(const std::string& message);

// Output goes to a temporary file beside the target and is renamed into
// place only when everything went well.
class OutputFile {
public:
    explicit OutputFile(const std::string& path) : m_path(path) {
        if (path == "-") {
            m_file = stdout;
            return;
        }
        // A device or a pipe is written as it is: renaming a file over it
        // would replace it.
        struct stat existing;
        if (stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
            m_file = std::fopen(path.c_str(), "wb");
            if (!m_file) fail("cannot write '" + path + "': " + std::strerror(errno));
            m_direct = true;
            return;
        }
        const size_t slash = path.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        std::string pattern = dir + (slash == std::string::npos ? "/." : ".") + base + ".partXXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = mkstemp(name.data());
        if (fd < 0) fail("cannot write '" + path + "': " + std::strerror(errno));
        m_tempPath = name.data();
        m_file = fdopen(fd, "wb");
        if (!m_file) {
            ::close(fd);
            discard();
            fail("cannot write '" + path + "': " + std::strerror(errno));
        }
    }
    ~OutputFile() { discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    FILE* file() const { return m_file; }
    // A regular file of our own, which a muxer may seek in.
    bool seekable() const { return !m_tempPath.empty(); }

    // False when the bytes could not be written; errno tells why.
    bool put(const uint8_t* data, size_t size) { return size == 0 || std::fwrite(data, 1, size, m_file) == size; }

    void commit() {
        if (m_direct) {
            const bool closed = std::fclose(m_file) == 0;
            m_file = nullptr;
            if (!closed) abort("cannot write '" + m_path + "'");
            return;
        }
        if (m_tempPath.empty()) {
            if (std::fflush(m_file) != 0) abort("cannot write '" + m_path + "'");
            return;
        }
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fileno(m_file), 0666 & ~mask);
        if (std::fclose(m_file) != 0) {
            m_file = nullptr;
            abort("cannot write '" + m_path + "'");
        }
        m_file = nullptr;
        if (std::rename(m_tempPath.c_str(), m_path.c_str()) != 0) abort("cannot write '" + m_path + "'");
        m_tempPath.clear();
    }

    [[noreturn]] void abort(const std::string& message) {
        const std::string reason = errno ? std::string(": ") + std::strerror(errno) : std::string();
        refuse(message + reason);
    }

    // Leaves nothing behind.
    [[noreturn]] void refuse(const std::string& message) {
        discard();
        fail(message);
    }

private:
    void discard() {
        if (m_tempPath.empty()) return;
        if (m_file) std::fclose(m_file);
        m_file = nullptr;
        std::remove(m_tempPath.c_str());
        m_tempPath.clear();
    }

    std::string m_path;
    std::string m_tempPath;
    FILE* m_file = nullptr;
    bool m_direct = false;  // written in place: a device or a pipe
};
