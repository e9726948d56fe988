// mpeg2requant: requantizes an MPEG-2 video elementary stream from a file or
// a pipe, feeding the engine one media sample at a time as the filter does,
// and hands containers to the paths that rewrite them.
#include <getopt.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "async_io.h"
#include "container_module.h"
#include "dvd_path.h"
#include "engine_report.h"
#include "output_file.h"
#include "program_rewrite.h"
#include "rewrite_run.h"
#include "run_report.h"
#include "thread_pool.h"
#include "transport_rewrite.h"
#include "version.h"

using mpeg2requant::Requantizer;
using mpeg2requant::Result;
using mpeg2requant::SizeTarget;

namespace {

constexpr const char* kUsage =
    "Usage: mpeg2requant [options] INPUT OUTPUT\n"
    "Requantizes MPEG-2 video, bare or in a container, with coarser quantiser scales.\n"
    "\n"
    "      --size TARGET      size mode: the output's size, N% of the input's or bytes (4.7G, 700M, 350k;\n"
    "                         KiB, MiB, GiB for powers of 1024; dvd5, dvd9 for the discs' capacities)\n"
    "      --bitrate RATE     size mode: the video's average bit rate in bits per second (4M, 3500k)\n"
    "  -r, --ratio R          ratio mode, the filter's own control: 1 = no recompression, 2 = aim at half the\n"
    "                         bit rate (decimal, e.g. 1.5)\n"
    "      --format NAME      the output container where the file name cannot tell (libavformat's names:\n"
    "                         mpegts, dvd, matroska); the input's own kind by default\n"
    "      --chunk BYTES      size of the media samples fed to the engine (default 65536; in the size mode a picture\n"
    "                         and a half, 32768 to 98304)\n"
    "      --random-chunks SEED\n"
    "                         feed samples of pseudo-random sizes, 1 byte to --chunk bytes, from SEED (for testing\n"
    "                         that the output does not depend on how the input is cut)\n"
    "      --threads N        rewrite slices on N threads at once (default: as many as there are processors\n"
    "                         available, at most 16); the output is the same for every N\n"
    "      --stats FILE       write a JSON summary (bytes in and out, pictures, frame rate, seconds, MB/s, threads;\n"
    "                         in the size mode also the target, the size reached and each picture type's share)\n"
    "  -q, --quiet            no progress and no summary\n"
    "  -v, --verbose          also libavformat's own warnings about the containers it reads and writes\n"
    "  -h, --help, --version\n"
    "INPUT and OUTPUT may be '-' for standard input and output.\n"
    "A container (program stream .vob/.mpg, transport stream .ts/.m2ts, Matroska .mkv) is written back as the\n"
    "same kind: its MPEG-2 video requantized, every other stream copied as it is. A bare video stream stays one\n"
    "unless the output's name (.ts, .mpg, .mkv) or --format asks for a container.\n"
    "A VIDEO_TS folder, a disc root holding one or a disc image (.iso) is written as a folder of the same form\n"
    "(OUTPUT new or empty), or as an image when OUTPUT ends in .iso: every title set's video requantized, the\n"
    "menus, navigation and every address kept for players.\n";

constexpr uint32_t kMaxThreads = 64;
// Enough of the input to tell a container from a bare video stream.
constexpr size_t kProbeBytes = 16384;
constexpr uint32_t kDefaultThreadsAtMost = 16;
// How many samples the engine is told of ahead of the one it is given.
constexpr int kSamplesAhead = 4;
// What --size dvd5 and dvd9 name: a single and a dual layer disc's capacity.
constexpr struct {
    const char* name;
    double bytes;
} kDiscSizes[] = {{"dvd5", 4700372992.0}, {"dvd9", 8543666176.0}};

struct Options {
    uint32_t ratioPercent = 100;
    bool ratioGiven = false;
    // The size mode: a percentage of the input, a size in bytes or a bit rate.
    double sizePercent = 0.0;
    double sizeBytes = 0.0;
    double bitsPerSecond = 0.0;
    uint32_t chunk = 0;  // 0: the mode's default
    bool randomChunks = false;
    uint64_t seed = 0;
    std::string statsPath;
    std::string format;  // the output container's muxer
    uint32_t threads = 0;  // 0: as many as the processors available, at most 16
    bool quiet = false;
    bool verbose = false;
    std::string input;
    std::string output;
};


[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "mpeg2requant: %s\nTry 'mpeg2requant --help'.\n", message.c_str());
    std::exit(2);
}

bool parseUnsigned(const char* text, uint64_t max, uint64_t& value) {
    if (!*text || *text == '-' || *text == '+') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || *end || v > max) return false;
    value = v;
    return true;
}

// The ratio is a plain decimal number; the engine takes it times 100.
bool parseRatio(const char* text, uint32_t& ratioPercent) {
    char* end = nullptr;
    errno = 0;
    const double r = std::strtod(text, &end);
    if (end == text || *end || errno || !std::isfinite(r) || r < 1.0 || r > 1000.0) return false;
    ratioPercent = uint32_t(std::lround(r * 100.0));
    return true;
}

// A decimal number with an optional unit: k, M, G, T for powers of 1000
// and, where binary units are allowed, KiB, MiB, GiB, TiB for powers of 1024;
// a trailing B (bytes) or bps is ignored.
bool parseQuantity(const char* text, bool binaryUnits, const char* ignored, double& value) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (end == text || errno || !std::isfinite(v) || v <= 0.0 || *text == '-' || *text == '+') return false;
    std::string unit(end);
    if (unit.size() > std::strlen(ignored) && unit.compare(unit.size() - std::strlen(ignored), std::string::npos, ignored) == 0)
        unit.erase(unit.size() - std::strlen(ignored));
    else if (unit == ignored)
        unit.clear();
    static const struct {
        const char* name;
        double factor;
        bool binary;
    } kUnits[] = {
        {"", 1.0, false},       {"k", 1e3, false},         {"K", 1e3, false},         {"M", 1e6, false},
        {"G", 1e9, false},      {"T", 1e12, false},        {"Ki", 1024.0, true},      {"Mi", 1048576.0, true},
        {"Gi", 1073741824.0, true}, {"Ti", 1099511627776.0, true},
    };
    for (const auto& u : kUnits) {
        if (unit != u.name || (u.binary && !binaryUnits)) continue;
        value = v * u.factor;
        return true;
    }
    return false;
}

Options parseOptions(int argc, char** argv) {
    enum { kChunk = 256, kRandomChunks, kStats, kThreads, kVersionOpt, kSize, kBitrate, kFormat };
    static const option longOptions[] = {
        {"ratio", required_argument, nullptr, 'r'},
        {"size", required_argument, nullptr, kSize},
        {"bitrate", required_argument, nullptr, kBitrate},
        {"chunk", required_argument, nullptr, kChunk},
        {"format", required_argument, nullptr, kFormat},
        {"random-chunks", required_argument, nullptr, kRandomChunks},
        {"stats", required_argument, nullptr, kStats},
        {"threads", required_argument, nullptr, kThreads},
        {"quiet", no_argument, nullptr, 'q'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersionOpt},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":r:qvh", longOptions, nullptr)) != -1) {
        uint64_t v = 0;
        switch (c) {
            case 'r':
                if (!parseRatio(optarg, o.ratioPercent))
                    usageError(std::string("invalid ratio '") + optarg + "': a number from 1 to 1000 is expected");
                o.ratioGiven = true;
                break;
            case kSize: {
                const std::string text = optarg;
                const bool percent = !text.empty() && text.back() == '%';
                double value = 0.0;
                const auto disc = std::find_if(std::begin(kDiscSizes), std::end(kDiscSizes),
                                               [&](const auto& d) { return text == d.name; });
                if (disc != std::end(kDiscSizes))
                    value = disc->bytes;
                else if (percent ? !parseQuantity(text.substr(0, text.size() - 1).c_str(), false, "", value) || value > 1e6
                            : !parseQuantity(optarg, true, "B", value) || value < 1.0)
                    usageError("invalid size '" + text +
                               "': N% of the input or bytes (4.7G, 700M, 350k, 4GiB, dvd5, dvd9) expected");
                (percent ? o.sizePercent : o.sizeBytes) = value;
                o.bitsPerSecond = 0.0;
                break;
            }
            case kBitrate:
                if (!parseQuantity(optarg, false, "bps", o.bitsPerSecond) || o.bitsPerSecond < 1000.0)
                    usageError(std::string("invalid bit rate '") + optarg + "': bits per second (4M, 3500k) expected");
                o.sizePercent = o.sizeBytes = 0.0;
                break;
            case kChunk:
                if (!parseUnsigned(optarg, 64u << 20, v) || v == 0)
                    usageError(std::string("invalid chunk size '") + optarg + "': 1 to 67108864 bytes");
                o.chunk = uint32_t(v);
                break;
            case kRandomChunks:
                if (!parseUnsigned(optarg, UINT64_MAX, v))
                    usageError(std::string("invalid seed '") + optarg + "': a non-negative integer is expected");
                o.randomChunks = true;
                o.seed = v;
                break;
            case kStats:
                o.statsPath = optarg;
                break;
            case kFormat:
                o.format = optarg;
                break;
            case kThreads:
                if (!parseUnsigned(optarg, kMaxThreads, v) || v == 0)
                    usageError(std::string("invalid thread count '") + optarg + "': 1 to " +
                               std::to_string(kMaxThreads) + " is expected");
                o.threads = uint32_t(v);
                break;
            case 'q':
                o.quiet = true;
                break;
            case 'v':
                o.verbose = true;
                break;
            case 'h':
                std::fputs(kUsage, stdout);
                std::exit(0);
            case kVersionOpt:
                std::printf("mpeg2requant %s\n", REQUANT_VERSION);
                std::exit(0);
            case ':':
                usageError(std::string("option '") + argv[optind - 1] + "' needs a value");
            default:
                usageError(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    const bool sizeMode = o.sizePercent > 0.0 || o.sizeBytes > 0.0 || o.bitsPerSecond > 0.0;
    if (o.ratioGiven && sizeMode) usageError("--ratio and --size or --bitrate exclude each other");
    if (argc - optind != 2) usageError("expected INPUT and OUTPUT");
    o.input = argv[optind];
    o.output = argv[optind + 1];
    return o;
}

SizeTarget sizeTarget(const Options& o, long inputSize) {
    SizeTarget t;
    if (o.sizePercent > 0.0) t.fraction = o.sizePercent / 100.0;
    if (o.sizeBytes > 0.0 && inputSize > 0) t.fraction = o.sizeBytes / double(inputSize);
    t.bitsPerSecond = o.bitsPerSecond;
    return t;
}

// The processors this process may run on, which a container or taskset can
// make fewer than the machine has.
uint32_t availableProcessors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return uint32_t(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// As many threads as processors: the reading and writing threads want
// processors too, and a thread more measures slower on many of them.
int threadCount(const Options& o) {
    return int(o.threads != 0 ? o.threads : std::min(availableProcessors(), kDefaultThreadsAtMost));
}

// Sample sizes for --random-chunks: a small fixed generator, so that a seed
// cuts a stream the same way on every machine.
class ChunkSizes {
public:
    ChunkSizes(const Options& o) : m_max(o.chunk), m_random(o.randomChunks), m_state(o.seed * 2 + 1) {}
    uint32_t next() {
        if (!m_random) return m_max;
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return uint32_t(m_state % m_max) + 1;
    }
    // Every sample the same size, which is then known ahead.
    bool fixed() const { return !m_random; }

private:
    uint32_t m_max;
    bool m_random;
    uint64_t m_state;
};

// The size mode's samples once a few pictures have shown their size: a
// picture and a half of input, from 32 to 96 KiB.
uint32_t sizeModeSample(uint64_t bytesIn, int64_t pictures, uint32_t size) {
    if (pictures < 8) return size;
    const uint64_t wanted = bytesIn / uint64_t(pictures) * 3 / 2;
    return uint32_t(std::clamp<uint64_t>(wanted, 32768, 98304));
}

// The elementary path's output buffers, lent straight from the output
// sink's blocks, each as large as the host says (as in the filter: as large
// as the input sample).
class SinkBuffers : public mpeg2requant::OutputBuffers {
public:
    explicit SinkBuffers(OutputSink& sink) : m_sink(sink) {}
    // The size of the buffers lent from now on.
    void lend(uint32_t size) { m_size = size; }
    mpeg2requant::Buffer acquire(mpeg2requant::OutputPurpose, uint32_t) override {
        return {m_sink.room(m_size), m_size};
    }
    bool deliver(uint32_t count) override {
        m_sink.add(count);
        m_bytes += count;
        return true;
    }
    uint64_t bytes() const { return m_bytes; }

private:
    OutputSink& m_sink;
    uint32_t m_size = 0;
    uint64_t m_bytes = 0;
};

// What the container path takes of the options.
ContainerRun containerRun(const Options& o, ThreadPool& pool) {
    ContainerRun run;
    run.input = o.input;
    run.output = o.output;
    run.format = o.format;
    run.ratioPercent = o.ratioPercent;
    run.sizePercent = o.sizePercent;
    run.sizeBytes = o.sizeBytes;
    run.bitsPerSecond = o.bitsPerSecond;
    run.quiet = o.quiet;
    run.verbose = o.verbose;
    run.statsPath = o.statsPath;
    run.workers = pool.count() > 1 ? &pool : nullptr;
    return run;
}

// The kinds of stream the paths tell apart, on either side.
enum class Kind { Bare, Transport188, Transport192, Program, OtherContainer };

Kind inputKind(const uint8_t* head, size_t size) {
    if (const size_t n = transportPacketSize(head, size)) return n == 188 ? Kind::Transport188 : Kind::Transport192;
    if (isProgramStream(head, size)) return Kind::Program;
    return isContainer(head, size) ? Kind::OtherContainer : Kind::Bare;
}

bool isTransport(Kind k) {
    return k == Kind::Transport188 || k == Kind::Transport192;
}

// The kind the output is asked to be: by --format, else by its name's
// extension (.m2ts and .mts for 192-byte packets), else the input's own.
Kind outputKind(const Options& o, Kind input) {
    static const struct {
        const char* extension;
        Kind kind;
    } kByExtension[] = {
        {"ts", Kind::Transport188},   {"m2t", Kind::Transport188},   {"trp", Kind::Transport188},
        {"m2ts", Kind::Transport192}, {"mts", Kind::Transport192},   {"mpg", Kind::Program},
        {"mpeg", Kind::Program},      {"vob", Kind::Program},        {"m2p", Kind::Program},
        {"ps", Kind::Program},        {"evo", Kind::Program},        {"mkv", Kind::OtherContainer},
        {"mka", Kind::OtherContainer}, {"webm", Kind::OtherContainer},
    };
    Kind named = input;
    const size_t dot = o.output.find_last_of("./");
    if (o.output != "-" && dot != std::string::npos && o.output[dot] == '.') {
        std::string extension = o.output.substr(dot + 1);
        for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
        for (const auto& e : kByExtension)
            if (extension == e.extension) named = e.kind;
    }
    if (o.format.empty()) return named;
    if (o.format == "mpegts") return isTransport(named) ? named : isTransport(input) ? input : Kind::Transport188;
    for (const char* programStream : {"dvd", "vob", "mpeg", "svcd", "vcd"})
        if (o.format == programStream) return Kind::Program;
    return Kind::OtherContainer;
}

// Every input but a bare video stream that stays one: a transport stream
// written as one with packets of its own size and a program stream written
// as one are rewritten packet for packet; the rest goes to libavformat.
int runContainerPaths(Kind in, Kind out, const ContainerRun& run, const uint8_t* head, size_t headSize,
                      SampleCutter* pipe) {
    if (isTransport(in) && out == in) return rewriteTransportStream(run, head, headSize, pipe);
    if (in == Kind::Program && out == Kind::Program) return rewriteProgramStream(run, head, headSize, pipe);
    return runContainer(run, head, headSize, pipe);
}

// The input as messages name it.
std::string inputName(const Options& o) {
    return o.input == "-" ? "the standard input" : "'" + o.input + "'";
}

// An output that is the input, by the same path or by another (a link),
// would replace it: refused before anything is written. A device or a pipe
// is written in place and may be both.
void refuseSameFile(const Options& o, const struct stat& input) {
    struct stat output;
    if (o.output == "-" || stat(o.output.c_str(), &output) != 0 || !S_ISREG(output.st_mode)) return;
    if (output.st_dev == input.st_dev && output.st_ino == input.st_ino)
        usageError("the output '" + o.output + "' is the same file as the input '" + o.input +
                   "', which it would replace: write it elsewhere");
}

// Sanitizer builds take everything down at the end, so that they can check it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kTakeDownAtEnd = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kTakeDownAtEnd = true;
#else
constexpr bool kTakeDownAtEnd = false;
#endif
#else
constexpr bool kTakeDownAtEnd = false;
#endif

// The end of a run whose output is in place and reported: the process ends
// here rather than stop its threads and free the engines, their buffers and
// the pool one by one, which takes a millisecond or two with many threads.
// The system reclaims all of it at once.
int endRun(int status) {
    if (kTakeDownAtEnd) return status;
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parseOptions(argc, argv);

    // A folder or an image (.iso) is a DVD-Video disc, written again as a folder or an image; nothing else is
    // written into a folder.
    struct stat folder;
    if (o.input != "-" && stat(o.input.c_str(), &folder) == 0 && isDvdInput(o.input)) {
        const std::string refusal = dvdRefusal(o.input, o.output);
        if (!refusal.empty()) usageError(refusal);
        ThreadPool pool(threadCount(o));
        return endRun(rewriteDvd(containerRun(o, pool)));
    }
    if (o.output != "-" && stat(o.output.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode))
        usageError("the output '" + o.output + "' is a folder, which only a DVD-Video folder is written as: name a file");

    FILE* in = o.input == "-" ? stdin : std::fopen(o.input.c_str(), "rb");
    if (!in) fail("cannot open '" + o.input + "': " + std::strerror(errno));
    long inputSize = -1;
    if (in != stdin) {
        struct stat st;
        if (fstat(fileno(in), &st) != 0) fail("cannot read '" + o.input + "': " + std::strerror(errno));
        refuseSameFile(o, st);
        if (S_ISREG(st.st_mode) && st.st_size == 0) fail(inputName(o) + " is empty");
        if (std::fseek(in, 0, SEEK_END) == 0) {
            inputSize = std::ftell(in);
            std::rewind(in);
        }
    }

    if (o.sizeBytes > 0.0 && inputSize <= 0)
        usageError("a size in bytes needs the input's length, which a pipe does not tell: use N% or --bitrate");

    // The pool outlives the engine, which stops its workers when it goes.
    ThreadPool pool(threadCount(o));
    // A file's first bytes are read here and again by whichever path takes it;
    // a pipe's are read once, by the reader the elementary path goes on with.
    if (in != stdin) {
        uint8_t head[kProbeBytes];
        const size_t got = std::fread(head, 1, sizeof head, in);
        std::rewind(in);
        const Kind kind = inputKind(head, got);
        const Kind wanted = outputKind(o, kind);
        if (kind != Kind::Bare || wanted != Kind::Bare) {
            std::fclose(in);
            return endRun(runContainerPaths(kind, wanted, containerRun(o, pool), head, got, nullptr));
        }
    }
    // The input is read, and the output written, in blocks of at least a
    // quarter mebibyte, each on a thread of its own.
    const size_t block = std::max<size_t>(o.chunk, size_t(1) << 18);
    ReadAhead reader(in, block);
    SampleCutter samples(reader);
    if (in == stdin) {
        const SampleCutter::Span head = samples.head(kProbeBytes);
        const Kind kind = inputKind(head.data, head.size);
        const Kind wanted = outputKind(o, kind);
        if (kind != Kind::Bare || wanted != Kind::Bare)
            return endRun(runContainerPaths(kind, wanted, containerRun(o, pool), head.data, head.size, &samples));
    }
    mpeg2requant::Settings settings;
    settings.ratioPercent = o.ratioPercent;
    settings.size = sizeTarget(o, inputSize);
    if (pool.count() > 1) settings.workers = &pool;
    Requantizer requantizer(settings);
    const bool sizeMode = requantizer.stats().sizeMode;
    // The ratio mode feeds samples as large as a filter's usual buffers, and
    // its bytes follow them. The size mode's bytes do not, and its samples
    // follow the pictures: its scout decides a picture's levels only once
    // the writer has reached the picture eight before it, so samples of
    // several small pictures would let it run too far ahead, and small
    // samples of large pictures keep too few slices ahead of the writer.
    const bool samplesFollowPictures = sizeMode && o.chunk == 0 && !o.randomChunks;
    if (o.chunk == 0) o.chunk = sizeMode ? 32768 : 65536;
    ChunkSizes sizes(o);
    OutputSink output(o.output, block);
    SinkBuffers buffers(output);
    const bool progress = !o.quiet && isatty(STDERR_FILENO);
    const auto start = std::chrono::steady_clock::now();
    uint64_t bytesIn = 0;
    int progressStep = -1;

    for (uint32_t size = sizes.next();;) {
        const SampleCutter::Span sample = samples.next(size);
        if (reader.failed()) output.refuse("cannot read '" + o.input + "'");
        if (sample.size == 0) break;
        bytesIn += sample.size;
        size = sizes.next();
        if (samplesFollowPictures) size = sizeModeSample(bytesIn, requantizer.stats().pictures, size);
        // The slices of the next sample can be rewritten while this one is
        // finished; with samples of one size, those of the few after it, as
        // far as they have been read, too.
        const int ahead = !samplesFollowPictures && sizes.fixed() ? kSamplesAhead : 1;
        for (int k = 0; k < ahead; ++k) {
            const SampleCutter::Span later = samples.peek(size, size_t(k) * size);
            if (later.size == 0) break;
            requantizer.announce(later.data, later.size);
        }
        // As in the filter: each output buffer is as large as the input sample.
        buffers.lend(uint32_t(sample.size));
        const Result fed = requantizer.feed(sample.data, sample.size, buffers);
        if (fed != Result::done) output.refuse(refusalFor(fed));
        if (progress) {
            const int step = inputSize > 0 ? int(bytesIn * 100 / uint64_t(inputSize)) : int(bytesIn >> 24);
            if (step != progressStep) {
                progressStep = step;
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                // The size mode also tells how far the output has come and where it is heading.
                char heading[96] = "";
                if (sizeMode && inputSize > 0) {
                    const double atTheEnd =
                        double(buffers.bytes()) + requantizer.targetBytes(uint64_t(inputSize) - bytesIn);
                    std::snprintf(heading, sizeof heading, "  %.1f MB out, %.1f MB at the end",
                                  double(buffers.bytes()) / 1e6, atTheEnd / 1e6);
                }
                showProgress("%s%3d%%  %.1f MB/s  %" PRId64 " pictures%s", inputSize > 0 ? "" : "~",
                             inputSize > 0 ? step : 0, s > 0 ? double(bytesIn) / 1e6 / s : 0.0,
                             requantizer.stats().pictures, heading);
            }
        }
    }

    // The end of stream: whatever the engine still holds, one buffer of a sample's size at a time.
    buffers.lend(o.chunk);
    const Result finished = requantizer.finish(buffers);
    if (finished != Result::done) output.refuse(refusalFor(finished));
    output.finish();
    if (in != stdin) std::fclose(in);

    if (bytesIn == 0) output.refuse(inputName(o) + " is empty");
    const mpeg2requant::Stats stats = requantizer.stats();
    if (stats.sequenceHeaders == 0)
        output.refuse("no MPEG-2 video sequence header found in " + inputName(o) +
                      ": it is neither an MPEG-2 video elementary stream nor a container the tool reads");
    // Every picture without a picture coding extension: MPEG-1 video, all of it passed through.
    if (stats.pictures > 0 && stats.fieldsCoded == 0)
        output.refuse("no MPEG-2 video in " + inputName(o) + ": its video is MPEG-1 video, which is not requantized");
    output.commit();

    RunReport report;
    report.fileBytesIn = int64_t(bytesIn);
    report.fileBytesOut = int64_t(buffers.bytes());
    report.targetBytes = requantizer.targetBytes(bytesIn);
    report.streams.push_back({stats, bytesIn, buffers.bytes(), report.targetBytes});
    report.ratioPercent = o.ratioPercent;
    report.targetIsFile = true;
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.threads = pool.count();
    finishReport(report, o.quiet, o.statsPath);
    return endRun(0);
}
