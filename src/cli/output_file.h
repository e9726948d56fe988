// The tool's output file, its messages and its way of failing.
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

// Prints the message on a line of its own and exits with 1.
[[noreturn]] void fail(const std::string& message);

// The progress line on a terminal: each call writes it anew over the one
// before, and clearProgress() takes it away before any other message (fail
// and the report do).
[[gnu::format(printf, 1, 2)]] void showProgress(const char* format, ...);
void clearProgress();

// Output goes to a temporary file beside the target and is renamed into
// place only when everything went well. A symbolic link is written through:
// the temporary file lies beside the link's final target and replaces that,
// so the link stays a link. Until then SIGINT, SIGTERM and SIGHUP remove the
// temporary file before they end the process; one temporary file at a time.
class OutputFile {
public:
    explicit OutputFile(const std::string& path);
    ~OutputFile() { discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    FILE* file() const { return m_file; }
    // A regular file of our own, which a muxer may seek in.
    bool seekable() const { return !m_tempPath.empty(); }

    // False when the bytes could not be written; errno tells why.
    bool put(const uint8_t* data, size_t size) { return size == 0 || std::fwrite(data, 1, size, m_file) == size; }

    void commit();

    // Leaves nothing behind and fails with the message, followed by the
    // text of `error` where it is an errno value the failing call set.
    [[noreturn]] void abort(const std::string& message, int error);
    [[noreturn]] void refuse(const std::string& message) { abort(message, 0); }

private:
    void discard();

    std::string m_path;
    std::string m_tempPath;  // empty once renamed, and for a pipe or a device
    std::string m_target;    // what the temporary file replaces: m_path, or the final target of a link
    FILE* m_file = nullptr;
    bool m_direct = false;  // written in place: a device or a pipe
};
