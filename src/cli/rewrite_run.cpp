#include "rewrite_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "run_report.h"
#include "video_relay.h"

namespace {

constexpr size_t kReadBlock = size_t(1) << 20;
// What is asked of a pipe at a time: less than the blocks it is read in, so
// that most come as they lie in a block, without a copy.
constexpr size_t kPipePiece = size_t(1) << 16;

// Hands the whole input to `take` in blocks: a file read ahead on a thread of
// its own, or the pipe from its first byte on. Answers the bytes read.
uint64_t readInput(const std::string& path, SampleCutter* pipe, const std::function<void(const std::string&)>& refuse,
                   const RewriteRun::Bytes& take) {
    uint64_t total = 0;
    if (pipe != nullptr) {
        for (SampleCutter::Span s; (s = pipe->next(kPipePiece)).size > 0; total += s.size) take(s.data, s.size);
        return total;
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) refuse("cannot read '" + path + "': " + std::strerror(errno));
    {
        ReadAhead reader(f, kReadBlock);
        for (IoBuffer* b; (b = reader.next())->size > 0; reader.release(b)) {
            take(b->bytes.get(), b->size);
            total += b->size;
        }
        if (reader.failed()) refuse("cannot read '" + path + "'");
    }
    std::fclose(f);
    return total;
}

}  // namespace

OutputSink::OutputSink(const std::string& path, size_t block)
    : m_path(path),
      m_block(block),
      m_output(path),
      m_writer(
          [this](const uint8_t* data, size_t size) {
              const bool written = m_output.put(data, size);
              if (!written) m_writeError = errno;
              return written;
          },
          block) {
}

void OutputSink::write(const uint8_t* data, size_t size) {
    for (size_t done = 0; done < size;) {
        const size_t n = std::min(size - done, m_block);
        std::memcpy(m_writer.room(n), data + done, n);
        m_writer.add(n);
        done += n;
    }
}

void OutputSink::finish() {
    if (!m_writer.finish()) m_output.abort("cannot write '" + m_path + "'", m_writeError);
}

void OutputSink::refuse(const std::string& message) {
    m_writer.finish();
    m_output.refuse(message);
}

double videoTargetBytes(const std::vector<const VideoRelay*>& relays) {
    double bytes = 0.0;
    for (const VideoRelay* r : relays) bytes += r->targetBytes();
    return bytes;
}

bool anySizeMode(const std::vector<const VideoRelay*>& relays) {
    return std::any_of(relays.begin(), relays.end(), [](const VideoRelay* r) { return r->stats().sizeMode; });
}

std::string noMpeg2Video(const ContainerRun& run, bool sawMpeg1Video) {
    return "no MPEG-2 video stream in " + (run.input == "-" ? std::string("the standard input") : "'" + run.input + "'") +
           (sawMpeg1Video ? " (its video is MPEG-1 video, which is not requantized)" : "");
}

RewriteRun::RewriteRun(const ContainerRun& run, SampleCutter* pipe)
    : m_run(run), m_pipe(pipe), m_start(std::chrono::steady_clock::now()) {
    struct stat st;
    if (pipe == nullptr && stat(run.input.c_str(), &st) == 0 && S_ISREG(st.st_mode)) m_inputSize = int64_t(st.st_size);
    m_sizeMode = run.sizePercent > 0.0 || run.sizeBytes > 0.0 || run.bitsPerSecond > 0.0;
    m_fileTarget = m_sizeMode && run.bitsPerSecond <= 0.0 && m_inputSize > 0;
    m_fileTargetBytes = run.sizeBytes > 0.0 ? run.sizeBytes : run.sizePercent / 100.0 * double(m_inputSize);
}

void RewriteRun::survey(const Bytes& take) const {
    readInput(m_run.input, nullptr, [](const std::string& message) { fail(message); }, take);
}

uint64_t RewriteRun::rewrite(const Bytes& take, OutputSink& output) const {
    // Progress on a terminal: how far into the file, and the time still to go at this pace.
    const bool progress = !m_run.quiet && m_inputSize > 0 && isatty(STDERR_FILENO);
    int progressStep = 0;
    uint64_t fed = 0;
    const auto refuse = [&output](const std::string& message) { output.refuse(message); };
    return readInput(m_run.input, m_pipe, refuse, [&](const uint8_t* data, size_t size) {
        take(data, size);
        fed += size;
        if (!progress) return;
        const int step = int(std::min<uint64_t>(100, fed * 100 / uint64_t(m_inputSize)));
        if (step == progressStep || step == 0) return;
        progressStep = step;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
        showProgress("%3d%%  %.1f MB/s  %.1f s to go", step, s > 0 ? double(fed) / 1e6 / s : 0.0,
                     s * (100 - step) / step);
    });
}

void RewriteRun::finish(const RewriteEnd& end) const {
    clearProgress();
    for (const std::string& line : end.warnings) std::fprintf(stderr, "mpeg2requant: warning: %s\n", line.c_str());
    RunReport report;
    report.fileBytesIn = int64_t(end.bytesIn);
    report.fileBytesOut = int64_t(end.bytesOut);
    for (const VideoRelay* r : end.relays)
        report.streams.push_back({r->stats(), r->bytesIn(), r->bytesOut(), r->targetBytes()});
    report.container = true;
    report.ratioPercent = m_run.ratioPercent;
    report.targetBytes = end.targetBytes;
    report.targetIsFile = end.targetIsFile;
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    report.threads = m_run.workers != nullptr ? m_run.workers->count() : 1;
    finishReport(report, m_run.quiet, m_run.statsPath);
}
