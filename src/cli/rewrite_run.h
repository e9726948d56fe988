// What the transport and program stream rewrites do alike around their own
// work: the input read in blocks, with the progress line; the output written
// behind on a thread of its own (the bare-stream path writes through the
// same); and the report at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "async_io.h"
#include "container_path.h"
#include "output_file.h"

class VideoRelay;

// The output file, written behind on a thread of its own in blocks of
// `block` bytes. Every way it fails stops the writing thread first and
// leaves nothing behind.
class OutputSink {
public:
    OutputSink(const std::string& path, size_t block);
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    // Room for `size` more bytes, at most a block; add(size) or fewer queues them.
    uint8_t* room(size_t size) { return m_writer.room(size); }
    void add(size_t size) { m_writer.add(size); }
    // Queues the bytes, in pieces of at most a block.
    void write(const uint8_t* data, size_t size);
    // Waits until everything queued is written; fails when a write failed.
    void finish();
    void commit() { m_output.commit(); }
    [[noreturn]] void refuse(const std::string& message);

private:
    std::string m_path;
    size_t m_block;
    OutputFile m_output;
    int m_writeError = 0;  // errno of the write that failed
    WriteBehind m_writer;
};

// How a rewrite ended, for the report.
struct RewriteEnd {
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    std::vector<const VideoRelay*> relays;  // the requantized streams, in the input's order
    std::vector<std::string> warnings;      // about what passed through unchanged
    // The size mode's target for the whole file (targetIsFile) or for the
    // video; 0 outside the size mode.
    double targetBytes = 0.0;
    bool targetIsFile = false;
};

// The video's target in the size mode: each stream's, as its engine measured it.
double videoTargetBytes(const std::vector<const VideoRelay*>& relays);
// Whether any stream was requantized in the size mode: a target the whole
// input fits leaves it off, and the video as it was.
bool anySizeMode(const std::vector<const VideoRelay*>& relays);

// "no MPEG-2 video stream in 'NAME'" (or "in the standard input"), and why
// where its video is MPEG-1 video.
std::string noMpeg2Video(const ContainerRun& run, bool sawMpeg1Video);

// One run of a rewrite, from its start: the input (a file, or the pipe its
// first bytes came from) and what the size mode asks of it.
class RewriteRun {
public:
    using Bytes = std::function<void(const uint8_t* data, size_t size)>;

    RewriteRun(const ContainerRun& run, SampleCutter* pipe);

    // A regular file's size; -1 for a pipe or a device.
    int64_t inputSize() const { return m_inputSize; }
    bool sizeMode() const { return m_sizeMode; }
    // The size mode's target is the whole output's (N% of a file, or bytes):
    // a rewrite aims at it from a first pass over the file.
    bool fileTarget() const { return m_fileTarget; }
    double fileTargetBytes() const { return m_fileTargetBytes; }

    // The whole file to `take` in blocks, before any output is written
    // (the size mode's first passes); fails when it cannot be read.
    void survey(const Bytes& take) const;
    // The whole input to `take` in blocks, with the progress line on a
    // terminal; a read error refuses the output. Answers the bytes read.
    uint64_t rewrite(const Bytes& take, OutputSink& output) const;
    // Once the output is in place: the warnings, the summary and the JSON.
    void finish(const RewriteEnd& end) const;

private:
    const ContainerRun& m_run;
    SampleCutter* m_pipe;
    std::chrono::steady_clock::time_point m_start;
    int64_t m_inputSize = -1;
    bool m_sizeMode = false;
    bool m_fileTarget = false;
    double m_fileTargetBytes = 0.0;
};
