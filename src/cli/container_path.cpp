// The container path, in the plain demux-to-mux shape: open the input, find
// its streams, give the output a stream for each with the same parameters,
// write the header, then copy packet after packet, with the engine as the one
// step in the middle for MPEG video, and write the trailer.
#include "container_path.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <vector>

#include <unistd.h>

#include "engine_report.h"
#include "output_file.h"
#include "program_stream_ids.h"
#include "requant_engine.h"

namespace {

constexpr int kIoBufferSize = 1 << 16;
constexpr int kReadBlock = 1 << 18;

void freeIo(AVIOContext* io);

// The demuxer and what it reads through, which is ours: the pipe's cutter,
// or a file (kept in the context's opaque).
struct InputCloser {
    void operator()(AVFormatContext* c) const {
        AVIOContext* io = c->pb;
        FILE* file = static_cast<FILE*>(c->opaque);
        avformat_close_input(&c);
        freeIo(io);
        if (file != nullptr) std::fclose(file);
    }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool isMpegVideo(const AVCodecParameters* p) {
    return p->codec_type == AVMEDIA_TYPE_VIDEO &&
           (p->codec_id == AV_CODEC_ID_MPEG2VIDEO || p->codec_id == AV_CODEC_ID_MPEG1VIDEO);
}

bool isM2ts(const uint8_t* data, size_t size) {
    return syncEvery(data, size, 4, 192);
}

// Reads standard input through the cutter the elementary path would have used.
int readPipe(void* opaque, uint8_t* buffer, int size) {
    const SampleCutter::Span s = static_cast<SampleCutter*>(opaque)->next(size_t(size));
    if (s.size == 0) return AVERROR_EOF;
    std::memcpy(buffer, s.data, s.size);
    return int(s.size);
}

// Writes into the output file, or into what passes the bytes on to it.
template <class Sink>
int writeTo(void* opaque, uint8_t* buffer, int size) {
    return static_cast<Sink*>(opaque)->put(buffer, size_t(size)) ? size : AVERROR(errno ? errno : EIO);
}

int64_t seekFile(FILE* f, int64_t offset, int whence) {
    if (whence & AVSEEK_SIZE) {
        const off_t here = ftello(f);
        if (fseeko(f, 0, SEEK_END) != 0) return -1;
        const off_t size = ftello(f);
        fseeko(f, here, SEEK_SET);
        return size;
    }
    if (fseeko(f, off_t(offset), whence & ~AVSEEK_FORCE) != 0) return AVERROR(errno);
    return ftello(f);
}

int64_t seekOutput(void* opaque, int64_t offset, int whence) {
    return seekFile(static_cast<OutputFile*>(opaque)->file(), offset, whence);
}

int readInput(void* opaque, uint8_t* buffer, int size) {
    FILE* f = static_cast<FILE*>(opaque);
    const size_t got = std::fread(buffer, 1, size_t(size), f);
    return got > 0 ? int(got) : std::ferror(f) ? AVERROR(EIO) : AVERROR_EOF;
}

int64_t seekInput(void* opaque, int64_t offset, int whence) {
    return seekFile(static_cast<FILE*>(opaque), offset, whence);
}

// An AVIOContext over callbacks, with a buffer of libavutil's own.
AVIOContext* callbackIo(void* opaque, bool writing, int (*read)(void*, uint8_t*, int),
                        int (*write)(void*, uint8_t*, int), int64_t (*seek)(void*, int64_t, int),
                        int bufferSize = kIoBufferSize) {
    auto* buffer = static_cast<uint8_t*>(av_malloc(size_t(bufferSize)));
    if (buffer == nullptr) return nullptr;
    AVIOContext* io = avio_alloc_context(buffer, bufferSize, writing ? 1 : 0, opaque, read, write, seek);
    if (io == nullptr) av_free(buffer);
    return io;
}

void freeIo(AVIOContext* io) {
    if (io == nullptr) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
}

// A file is read in blocks as large as the elementary path's, not in
// libavformat's 32 KiB: the demuxer's thread spends less of its time in
// system calls.
Input openInput(const ContainerRun& run, SampleCutter* pipe) {
    AVFormatContext* c = avformat_alloc_context();
    if (c == nullptr) fail("out of memory");
    if (pipe != nullptr) {
        c->pb = callbackIo(pipe, false, readPipe, nullptr, nullptr);
    } else {
        FILE* f = std::fopen(run.input.c_str(), "rb");
        if (f == nullptr) fail("cannot read '" + run.input + "': " + std::strerror(errno));
        c->opaque = f;
        c->pb = callbackIo(f, false, readInput, nullptr, seekInput, kReadBlock);
    }
    if (c->pb == nullptr) fail("out of memory");
    const int r = avformat_open_input(&c, pipe != nullptr ? "pipe:" : run.input.c_str(), nullptr, nullptr);
    if (r < 0) fail("cannot read '" + run.input + "': " + avError(r));
    Input input(c);
    const int found = avformat_find_stream_info(c, nullptr);
    if (found < 0) fail("cannot read '" + run.input + "': " + avError(found));
    return input;
}

bool isProgramStreamMuxer(const AVOutputFormat* f) {
    return f != nullptr && (std::strstr(f->long_name, "PS") != nullptr || std::strstr(f->long_name, "program stream") != nullptr);
}

// The output's muxer: the one named, else the one the output's name tells,
// else the input's own kind. A program stream stays the kind it is: a DVD's
// (.vob on either side) with the dvd muxer, MPEG-2 packs with vob, MPEG-1
// system packs with mpeg; the packs tell, whatever the output is called.
const AVOutputFormat* outputFormat(const ContainerRun& run, const AVFormatContext& in, const uint8_t* head,
                                   size_t headSize) {
    if (!run.format.empty()) {
        const AVOutputFormat* named = av_guess_format(run.format.c_str(), nullptr, nullptr);
        if (named == nullptr) fail("unknown output format '" + run.format + "' (libavformat's names: mpegts, dvd, matroska)");
        return named;
    }
    const std::string kind = in.iformat->name;
    const bool programStream = kind == "mpeg";
    const bool mpeg2Packs = headSize > 4 && (head[4] >> 6) == 1;
    const char* same = programStream ? (endsWith(run.input, ".vob") || endsWith(run.output, ".vob") ? "dvd"
                                        : mpeg2Packs                                             ? "vob"
                                                                                                 : "mpeg")
                       : kind == "mpegts"                          ? "mpegts"
                       : kind.find("matroska") != std::string::npos ? "matroska"
                                                                     : in.iformat->name;
    const AVOutputFormat* byName = run.output != "-" ? av_guess_format(nullptr, run.output.c_str(), nullptr) : nullptr;
    const bool anotherKind = byName != nullptr && !(programStream && isProgramStreamMuxer(byName));
    if (anotherKind) return byName;
    const AVOutputFormat* f = av_guess_format(same, nullptr, nullptr);
    if (f == nullptr) fail("no muxer for the input's format '" + kind + "': name one with --format");
    return f;
}

// Chapters, and the programs of a transport stream with their service ids.
void copyChaptersAndPrograms(const AVFormatContext& in, AVFormatContext& out, const std::vector<int>& outIndex) {
    for (unsigned i = 0; i < in.nb_chapters; ++i) {
        const AVChapter& from = *in.chapters[i];
        auto* to = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (to == nullptr) fail("out of memory");
        to->id = from.id;
        to->time_base = from.time_base;
        to->start = from.start;
        to->end = from.end;
        av_dict_copy(&to->metadata, from.metadata, 0);
        if (av_dynarray_add_nofree(&out.chapters, reinterpret_cast<int*>(&out.nb_chapters), to) < 0)
            fail("out of memory");
    }
    for (unsigned i = 0; i < in.nb_programs; ++i) {
        const AVProgram& from = *in.programs[i];
        AVProgram* to = av_new_program(&out, from.id);
        if (to == nullptr) fail("out of memory");
        av_dict_copy(&to->metadata, from.metadata, 0);
        for (unsigned k = 0; k < from.nb_stream_indexes; ++k)
            if (const int s = outIndex[from.stream_index[k]]; s >= 0) av_program_add_stream_index(&out, to->id, unsigned(s));
    }
}

// The first id a program stream muxer gives streams of this kind; the next
// of the kind get the ids after it, in the order the streams come.
int firstProgramStreamId(const AVCodecParameters& p) {
    switch (p.codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        switch (p.codec_id) {
        case AV_CODEC_ID_AC3: return 0x80;
        case AV_CODEC_ID_DTS: return 0x88;
        case AV_CODEC_ID_PCM_S16BE:
        case AV_CODEC_ID_PCM_DVD: return 0xA0;
        default: return 0xC0;
        }
    case AVMEDIA_TYPE_VIDEO: return p.codec_id == AV_CODEC_ID_H264 ? 0xE2 : 0xE0;
    case AVMEDIA_TYPE_SUBTITLE: return 0x20;
    default: return -1;
    }
}

// Maps the ids the muxer will give the output's streams to the input's. The
// demuxer's ids are stream ids above 0x100 (0x1C0: MPEG audio) and
// sub-stream ids of private stream 1 below it (0x80: AC-3).
void keepProgramStreamIds(const AVFormatContext& in, const std::vector<int>& outIndex, ProgramStreamIds& ids) {
    std::map<int, int> ofKind;
    for (unsigned i = 0; i < in.nb_streams; ++i) {
        const int first = outIndex[i] >= 0 ? firstProgramStreamId(*in.streams[i]->codecpar) : -1;
        if (first < 0) continue;
        const int muxer = first + ofKind[first]++;
        const int input = in.streams[i]->id;
        const bool sameKind = muxer >= 0xC0 ? (input & ~0x1F) == (0x100 | (muxer & 0xE0)) : input >= 0 && input < 0x100;
        if (muxer < 0x100 && sameKind) ids.keep(uint8_t(muxer), uint8_t(input));
    }
}

// What the muxer does not learn from the demuxer: the transport stream id
// of the PAT and the original network id of the SDT, -1 where not seen.
struct TransportIds {
    int transportStream = -1;
    int originalNetwork = -1;
};

// The ids from the first PAT and SDT among a transport stream's first bytes.
TransportIds transportIds(const uint8_t* data, size_t size) {
    constexpr size_t kPacket = 188;
    const size_t stride = isM2ts(data, size) ? 192 : kPacket;
    TransportIds ids;
    for (size_t at = stride - kPacket; at + kPacket <= size; at += stride) {
        const uint8_t* p = data + at;
        const int pid = (p[1] & 0x1F) << 8 | p[2];
        const bool sectionStarts = p[0] == 0x47 && (p[1] & 0x40) != 0 && (p[3] & 0x10) != 0;
        if (!sectionStarts || (pid != 0 && pid != 0x11)) continue;
        size_t k = 4 + ((p[3] & 0x20) != 0 ? 1 + size_t(p[4]) : 0);
        if (k >= kPacket) continue;
        k += 1 + size_t(p[k]);  // the pointer field
        if (k + 10 > kPacket) continue;
        if (pid == 0 && p[k] == 0x00 && ids.transportStream < 0) ids.transportStream = p[k + 3] << 8 | p[k + 4];
        if (pid == 0x11 && p[k] == 0x42 && ids.originalNetwork < 0) ids.originalNetwork = p[k + 8] << 8 | p[k + 9];
        if (ids.transportStream >= 0 && ids.originalNetwork >= 0) break;
    }
    return ids;
}

// A file's ids from its first megabyte; a pipe's from the bytes probed.
TransportIds inputTransportIds(const ContainerRun& run, const uint8_t* head, size_t headSize, bool pipe) {
    if (pipe) return transportIds(head, headSize);
    std::vector<uint8_t> start(size_t(1) << 20);
    FILE* f = std::fopen(run.input.c_str(), "rb");
    const size_t got = f != nullptr ? std::fread(start.data(), 1, start.size(), f) : 0;
    if (f != nullptr) std::fclose(f);
    return transportIds(start.data(), got);
}

// Packets handed from one thread to another, at most `capacity` waiting.
// Each side is woken in bursts rather than for every packet: a full queue's
// producer once half of it is taken, a waiting consumer once `wakeAt`
// packets are there.
class PacketQueue {
public:
    PacketQueue(size_t capacity, size_t wakeAt) : m_capacity(capacity), m_wakeAt(wakeAt) {}
    ~PacketQueue() {
        for (AVPacket* p : m_queue) av_packet_free(&p);
    }
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;

    // Waits for room; false, with the packet freed, once the queue is closed.
    bool push(AVPacket* p) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_notFull.wait(lock, [this] { return m_queue.size() < m_capacity || m_closed; });
        if (m_closed) {
            av_packet_free(&p);
            return false;
        }
        m_queue.push_back(p);
        if (m_queue.size() == m_wakeAt) m_notEmpty.notify_one();
        return true;
    }
    // Waits for a packet, which the caller frees; null once the queue is closed and empty.
    AVPacket* pop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_notEmpty.wait(lock, [this] { return !m_queue.empty() || m_closed; });
        if (m_queue.empty()) return nullptr;
        AVPacket* p = m_queue.front();
        m_queue.pop_front();
        if (m_queue.size() == m_capacity / 2) m_notFull.notify_one();
        return p;
    }
    void close() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_notEmpty.notify_all();
        m_notFull.notify_all();
    }
    // The first waiting packet of a stream, or with skip the one that many
    // behind it, which stays where it is until pop() gives it; null when
    // there is none.
    const AVPacket* find(int stream, size_t skip = 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const AVPacket* p : m_queue)
            if (p->stream_index == stream && skip-- == 0) return p;
        return nullptr;
    }

private:
    size_t m_capacity;
    size_t m_wakeAt;
    std::mutex m_mutex;
    std::condition_variable m_notEmpty;
    std::condition_variable m_notFull;
    std::deque<AVPacket*> m_queue;
    bool m_closed = false;
};

constexpr size_t kPacketsAhead = 64;
// How many pictures the engine is told of ahead of the one it is given.
constexpr int kPicturesAhead = 4;

// Demuxes on a thread of its own, a few packets ahead, so that reading the
// container goes on while the engine rewrites pictures, and so that the
// engine can be told the next picture of its stream before it finishes one.
class PacketReader {
public:
    explicit PacketReader(AVFormatContext* in) : m_in(in), m_thread(&PacketReader::run, this) {}
    ~PacketReader() {
        m_queue.close();
        m_thread.join();
    }
    PacketReader(const PacketReader&) = delete;
    PacketReader& operator=(const PacketReader&) = delete;

    // The next packet, which the caller frees; null at the end of the input
    // (result() then tells why).
    AVPacket* next() { return m_queue.pop(); }
    const AVPacket* peek(int stream, size_t skip = 0) { return m_queue.find(stream, skip); }
    int result() const { return m_result; }

private:
    void run() {
        for (;;) {
            AVPacket* p = av_packet_alloc();
            const int r = p != nullptr ? av_read_frame(m_in, p) : AVERROR(ENOMEM);
            if (r < 0) {
                av_packet_free(&p);
                m_result = r;
                m_queue.close();
                return;
            }
            if (!m_queue.push(p)) return;
        }
    }

    AVFormatContext* m_in;
    PacketQueue m_queue{kPacketsAhead, 1};  // the engine waits for nothing but the next packet
    std::atomic<int> m_result{0};  // written before the queue closes
    std::thread m_thread;  // last: it starts once the rest is set up
};

// Muxes on a thread of its own. A packet the muxer refuses as out of order,
// as damaged input can give, is counted and skipped; any other failure ends
// the writing, and error() tells it.
class PacketWriter {
public:
    explicit PacketWriter(AVFormatContext* out) : m_out(out), m_thread(&PacketWriter::run, this) {}
    ~PacketWriter() { finish(); }
    PacketWriter(const PacketWriter&) = delete;
    PacketWriter& operator=(const PacketWriter&) = delete;

    // Takes the packet's data and properties, leaving it blank.
    void write(AVPacket* packet) {
        AVPacket* p = av_packet_alloc();
        if (p == nullptr) {
            m_error = AVERROR(ENOMEM);
            return;
        }
        av_packet_move_ref(p, packet);
        m_queue.push(p);
    }
    // Waits until everything queued is written.
    void finish() {
        m_queue.close();
        if (m_thread.joinable()) m_thread.join();
    }
    int error() const { return m_error; }
    uint64_t refused() const { return m_refused; }

private:
    void run() {
        while (AVPacket* p = m_queue.pop()) {
            if (m_error == 0) {
                const int w = av_interleaved_write_frame(m_out, p);
                if (w == AVERROR(EINVAL))
                    ++m_refused;
                else if (w < 0)
                    m_error = w;
            }
            av_packet_free(&p);
        }
    }

    AVFormatContext* m_out;
    PacketQueue m_queue{kPacketsAhead, 8};
    std::atomic<int> m_error{0};
    std::atomic<uint64_t> m_refused{0};
    std::thread m_thread;
};

// What one video stream's engine needs beside the engine.
struct VideoStream {
    std::unique_ptr<RequantEngine> engine;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
};

// How the output is muxed: the muxer, and what it takes over from the input.
struct MuxerSetup {
    const AVOutputFormat* format = nullptr;
    // A transport stream's ids are its PIDs (the PMT's too), its PAT's and
    // its SDT's; other muxers choose their own.
    bool keepIds = false;
    TransportIds transport;
    bool m2ts = false;
};

MuxerSetup muxerSetup(const ContainerRun& run, const AVFormatContext& in, const uint8_t* head, size_t headSize,
                      bool pipe) {
    MuxerSetup m;
    m.format = outputFormat(run, in, head, headSize);
    const bool transport = std::strcmp(m.format->name, "mpegts") == 0;
    m.keepIds = transport && std::strcmp(in.iformat->name, "mpegts") == 0;
    if (m.keepIds) m.transport = inputTransportIds(run, head, headSize, pipe);
    // An .m2ts input gives an .m2ts output where no name says otherwise.
    const bool namedM2ts = endsWith(run.output, ".m2ts") || endsWith(run.output, ".mts");
    m.m2ts = transport && (namedM2ts || (isM2ts(head, headSize) && !endsWith(run.output, ".ts")));
    return m;
}

// A muxer of the chosen kind with a stream for each of the input's, as it
// is, but DVD navigation packets: the dvd muxer writes fresh ones of its own
// at every VOBU, and other muxers cannot carry them. outIndex gets each
// input stream's output stream, or -1. Null when out of memory.
AVFormatContext* newMuxer(const MuxerSetup& m, const AVFormatContext& in, std::vector<int>& outIndex) {
    AVFormatContext* out = nullptr;
    if (avformat_alloc_output_context2(&out, m.format, nullptr, nullptr) < 0) return nullptr;
    // Whole buffers to the file, not a system call for every packet.
    out->flush_packets = 0;
    outIndex.assign(in.nb_streams, -1);
    for (unsigned i = 0; i < in.nb_streams; ++i) {
        const AVStream* from = in.streams[i];
        if (from->codecpar->codec_id == AV_CODEC_ID_DVD_NAV) continue;
        outIndex[i] = int(out->nb_streams);
        AVStream* to = avformat_new_stream(out, nullptr);
        if (to == nullptr || avcodec_parameters_copy(to->codecpar, from->codecpar) < 0) {
            avformat_free_context(out);
            return nullptr;
        }
        // A tag of the input's container may mean nothing in the output's.
        to->codecpar->codec_tag = 0;
        if (m.keepIds) to->id = from->id;
        to->time_base = from->time_base;
        to->disposition = from->disposition;
        to->avg_frame_rate = from->avg_frame_rate;
        to->r_frame_rate = from->r_frame_rate;
        to->sample_aspect_ratio = from->sample_aspect_ratio;
        av_dict_copy(&to->metadata, from->metadata, 0);
    }
    av_dict_copy(&out->metadata, in.metadata, 0);
    copyChaptersAndPrograms(in, *out, outIndex);
    return out;
}

void freeMuxer(AVFormatContext* out) {
    freeIo(out->pb);
    out->pb = nullptr;
    avformat_free_context(out);
}

// The header, with the options that keep what identifies the input's streams.
int writeHeader(const MuxerSetup& m, const AVFormatContext& in, AVFormatContext* out) {
    AVDictionary* options = nullptr;
    if (std::strcmp(m.format->name, "mpegts") == 0 && in.nb_programs > 0)
        av_dict_set_int(&options, "mpegts_service_id", in.programs[0]->id, 0);
    // The muxer numbers the PMTs from one PID on, in a range of its own.
    if (m.keepIds && in.nb_programs > 0 && in.programs[0]->pmt_pid >= 0x10 && in.programs[0]->pmt_pid <= 0x1F00)
        av_dict_set_int(&options, "mpegts_pmt_start_pid", in.programs[0]->pmt_pid, 0);
    if (m.transport.transportStream >= 0)
        av_dict_set_int(&options, "mpegts_transport_stream_id", m.transport.transportStream, 0);
    if (m.transport.originalNetwork >= 0)
        av_dict_set_int(&options, "mpegts_original_network_id", m.transport.originalNetwork, 0);
    if (m.m2ts) av_dict_set(&options, "mpegts_m2ts_mode", "1", 0);
    const int r = avformat_write_header(out, &options);
    av_dict_free(&options);
    return r;
}

// Gives a demuxed packet its output stream and that stream's time base.
void toOutput(AVPacket* p, const AVFormatContext& in, const AVFormatContext& out, const std::vector<int>& outIndex) {
    const int index = p->stream_index;
    p->stream_index = outIndex[index];
    av_packet_rescale_ts(p, in.streams[index]->time_base, out.streams[outIndex[index]]->time_base);
    p->pos = -1;
}

// A muxer whose file only counts how long it gets, a file it may seek in.
class CountingMuxer {
public:
    CountingMuxer(const MuxerSetup& m, const AVFormatContext& in) {
        m_out = newMuxer(m, in, m_outIndex);
        if (m_out == nullptr) fail("out of memory");
        m_out->pb = callbackIo(this, true, nullptr, write, seek);
        if (m_out->pb == nullptr || writeHeader(m, in, m_out) < 0) m_failed = true;
    }
    ~CountingMuxer() { freeMuxer(m_out); }
    CountingMuxer(const CountingMuxer&) = delete;
    CountingMuxer& operator=(const CountingMuxer&) = delete;

    // Takes a reference to the packet, which stays as it is.
    void put(const AVPacket& packet, const AVFormatContext& in) {
        const size_t index = size_t(packet.stream_index);
        if (m_failed || index >= m_outIndex.size() || m_outIndex[index] < 0 || av_packet_ref(m_packet.get(), &packet) < 0)
            return;
        toOutput(m_packet.get(), in, *m_out, m_outIndex);
        av_interleaved_write_frame(m_out, m_packet.get());
    }
    // The whole file's bytes, once the trailer is written; -1 when the muxer failed.
    double finish() {
        if (m_failed || av_write_trailer(m_out) < 0) return -1.0;
        avio_flush(m_out->pb);
        return double(m_size);
    }

private:
    static int write(void* opaque, uint8_t*, int size) {
        auto* self = static_cast<CountingMuxer*>(opaque);
        self->m_position += size;
        self->m_size = std::max(self->m_size, self->m_position);
        return size;
    }
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<CountingMuxer*>(opaque);
        if (whence & AVSEEK_SIZE) return self->m_size;
        whence &= ~AVSEEK_FORCE;
        self->m_position = whence == SEEK_SET ? offset : whence == SEEK_CUR ? self->m_position + offset : self->m_size + offset;
        return self->m_position;
    }

    AVFormatContext* m_out = nullptr;
    std::vector<int> m_outIndex;
    Packet m_packet{av_packet_alloc()};
    int64_t m_position = 0;
    int64_t m_size = 0;
    bool m_failed = false;
};

// The video's share of the size mode's target. The target is the whole
// output file: the other streams keep their bytes, and the container's own
// bytes are what the output's muxer spends, which is not what the input's
// did (it pads, repeats tables and stamps clocks by its own rules). A first
// pass muxes the input's packets as the output will be, as they are and with
// each video packet cut to a half, a quarter and an eighth of its bytes, into
// files that only count; the output's size follows the video's bytes in
// straight lines between those points, and the lines tell the video's share.
// One line through the first two was 1% off on a 3-second program stream cut
// to a quarter: its packs are whole and carry a share of padding of their
// own. A pipe cannot be read twice: there N% applies to the video, and so
// does a bit rate everywhere.
// The size mode's target for the whole output file, from a file's size.
double fileTarget(const ContainerRun& run, int64_t inputSize) {
    return run.sizeBytes > 0.0 ? run.sizeBytes : run.sizePercent / 100.0 * double(inputSize);
}

SizeTarget videoTarget(const ContainerRun& run, int64_t inputSize, const MuxerSetup& m) {
    SizeTarget t;
    t.bitsPerSecond = run.bitsPerSecond;
    if (run.bitsPerSecond > 0.0) return t;
    if (inputSize <= 0) {
        t.fraction = run.sizePercent / 100.0;
        return t;
    }
    const double target = fileTarget(run, inputSize);
    constexpr double kShare[] = {1.0, 0.5, 0.25, 0.125};
    constexpr size_t kPoints = sizeof kShare / sizeof kShare[0];
    Input in = openInput(run, nullptr);
    std::vector<std::unique_ptr<CountingMuxer>> counted;
    for (size_t k = 0; k < kPoints; ++k) counted.push_back(std::make_unique<CountingMuxer>(m, *in));
    Packet p(av_packet_alloc());
    if (!p) fail("out of memory");
    while (av_read_frame(in.get(), p.get()) >= 0) {
        const bool video = isMpegVideo(in->streams[p->stream_index]->codecpar);
        const int size = p->size;
        for (size_t k = 0; k < kPoints; ++k) {
            if (video) av_shrink_packet(p.get(), int(double(size) * kShare[k]));
            counted[k]->put(*p, *in);
        }
        av_packet_unref(p.get());
    }
    double at[kPoints];
    for (size_t k = 0; k < kPoints; ++k) at[k] = counted[k]->finish();
    // Where a muxer failed, the video shrinks as the whole file is to.
    t.fraction = target / double(inputSize);
    for (size_t k = 0; k + 1 < kPoints; ++k) {
        if (at[k + 1] <= 0.0 || at[k] <= at[k + 1]) break;
        // The segment that holds the target, or the last one, which goes on below it.
        if (target >= at[k + 1] || k + 2 == kPoints) {
            const double perShare = (at[k] - at[k + 1]) / (kShare[k] - kShare[k + 1]);
            t.fraction = std::max(1e-6, kShare[k + 1] + (target - at[k + 1]) / perShare);
            break;
        }
    }
    return t;
}

}  // namespace

int mpeg2requantProbeContainer(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // What libavformat recognises with confidence, apart from bare video.
    std::vector<uint8_t> padded(data, data + size);
    padded.resize(size + AVPROBE_PADDING_SIZE);
    AVProbeData probe{};
    probe.filename = "";
    probe.buf = padded.data();
    probe.buf_size = int(size);
    int score = 0;
    const AVInputFormat* f = av_probe_input_format3(&probe, 1, &score);
    return f != nullptr && score >= AVPROBE_SCORE_MAX / 2 && std::strcmp(f->name, "mpegvideo") != 0;
}

int mpeg2requantRunContainer(const ContainerRun* run, const uint8_t* head, size_t headSize, SampleCutter* pipe) {
    return runContainerPath(*run, head, headSize, pipe);
}

int runContainerPath(const ContainerRun& run, const uint8_t* probed, size_t headSize, SampleCutter* pipe) {
    av_log_set_level(AV_LOG_ERROR);
    // A pipe's first bytes live in the reader's buffer, which the demuxer reuses.
    const std::vector<uint8_t> firstBytes(probed, probed + headSize);
    const uint8_t* head = firstBytes.data();
    const auto start = std::chrono::steady_clock::now();
    int64_t inputSize = -1;
    if (pipe == nullptr) {
        struct stat st;
        if (stat(run.input.c_str(), &st) == 0 && S_ISREG(st.st_mode)) inputSize = int64_t(st.st_size);
    }

    Input in = openInput(run, pipe);
    std::vector<int> videoIndex(in->nb_streams, -1);
    std::vector<VideoStream> videos;
    bool mpeg2 = false;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVCodecParameters* p = in->streams[i]->codecpar;
        if (!isMpegVideo(p)) continue;
        mpeg2 = mpeg2 || p->codec_id == AV_CODEC_ID_MPEG2VIDEO;
        videoIndex[i] = int(videos.size());
        videos.push_back({std::make_unique<RequantEngine>()});
    }
    if (videos.empty()) fail("no MPEG-2 video stream in '" + run.input + "' (a " + in->iformat->name + " file)");
    const MuxerSetup setup = muxerSetup(run, *in, head, headSize, pipe != nullptr);
    const bool sizeMode = run.sizePercent > 0.0 || run.sizeBytes > 0.0 || run.bitsPerSecond > 0.0;
    const SizeTarget target = sizeMode ? videoTarget(run, inputSize, setup) : SizeTarget{};
    for (size_t v = 0; v < videos.size(); ++v) {
        RequantEngine& e = *videos[v].engine;
        e.setRatio(run.ratioPercent);
        e.setSizeTarget(target);
        e.setSamplesEndAtPictures(true);
        // The pool's threads serve one engine: the first video stream's.
        if (v == 0 && run.workers != nullptr) e.setSliceWorkers(run.workers);
    }

    // The program stream muxers flush at every pack: stdio gathers a
    // mebibyte for each write instead of passing on 4 KiB at a time. Other
    // muxers fill the whole I/O buffer, which stdio writes as it is. The
    // buffer outlives the file.
    std::vector<char> writeBuffer;
    OutputFile output(run.output);
    if (isProgramStreamMuxer(setup.format)) {
        writeBuffer.resize(size_t(1) << 20);
        std::setvbuf(output.file(), writeBuffer.data(), _IOFBF, writeBuffer.size());
    }
    std::vector<int> outIndex;
    AVFormatContext* out = newMuxer(setup, *in, outIndex);
    if (out == nullptr) output.refuse("out of memory");
    const auto refuse = [&](const std::string& message) {
        freeMuxer(out);
        output.refuse(message);
    };
    const auto navigationStreams = std::count(outIndex.begin(), outIndex.end(), -1);
    const AVOutputFormat* format = setup.format;
    ProgramStreamIds ids(output);
    if (std::strcmp(in->iformat->name, "mpeg") == 0 && isProgramStreamMuxer(format))
        keepProgramStreamIds(*in, outIndex, ids);
    // The program stream muxers never seek.
    out->pb = ids.changesAny()
                  ? callbackIo(&ids, true, nullptr, writeTo<ProgramStreamIds>, nullptr)
                  : callbackIo(&output, true, nullptr, writeTo<OutputFile>, output.seekable() ? seekOutput : nullptr);
    if (out->pb == nullptr) refuse("out of memory");
    const int header = writeHeader(setup, *in, out);
    if (header < 0) refuse("cannot write '" + run.output + "': " + avError(header));

    Packet rewritten(av_packet_alloc());
    if (!rewritten) refuse("out of memory");
    auto reader = std::make_unique<PacketReader>(in.get());
    auto writer = std::make_unique<PacketWriter>(out);
    uint64_t corrupt = 0;
    int readError = 0;
    // Progress on a terminal: how far into the input the demuxer has come,
    // from the packets' positions, and the time still to go at this pace.
    const bool progress = !run.quiet && inputSize > 0 && isatty(STDERR_FILENO);
    int progressStep = -1;
    for (;;) {
        const Packet packet(reader->next());
        if (!packet) {
            if (reader->result() != AVERROR_EOF) readError = reader->result();
            break;
        }
        if (packet->flags & AV_PKT_FLAG_CORRUPT) ++corrupt;
        const int index = packet->stream_index;
        if (index >= int(outIndex.size()) || outIndex[index] < 0) continue;
        AVPacket* send = packet.get();
        if (index < int(videoIndex.size()) && videoIndex[index] >= 0 && packet->size > 0) {
            VideoStream& v = videos[size_t(videoIndex[index])];
            RequantEngine& e = *v.engine;
            // The output may exceed the input at ratio 1; the rest waits in the spill.
            const uint32_t room = uint32_t(packet->size) + uint32_t(packet->size) / 8 + 4096;
            if (av_new_packet(rewritten.get(), int(room)) < 0) refuse("out of memory");
            if (e.beginSample(packet->data, uint32_t(packet->size), rewritten->data, room) != 1) refuse("out of memory");
            // The next picture, and in the ratio mode the three after it too,
            // as far as they have been read.
            for (int ahead = 1; ahead <= kPicturesAhead; ++ahead) {
                const AVPacket* later = reader->peek(index, size_t(ahead - 1));
                if (later == nullptr || later->size <= 0) break;
                e.expectSample(later->data, uint32_t(later->size), ahead);
            }
            uint32_t size = uint32_t(e.finishSample());
            while (e.spillLength > 0) {
                if (av_grow_packet(rewritten.get(), int(e.spillLength)) < 0) refuse("out of memory");
                size += e.drainSpill(rewritten->data + size, e.spillLength);
            }
            if (e.spillOverflow) refuse("internal error: output did not fit the engine's spill buffer");
            av_shrink_packet(rewritten.get(), int(size));
            av_packet_copy_props(rewritten.get(), packet.get());
            v.bytesIn += uint64_t(packet->size);
            v.bytesOut += size;
            av_packet_unref(packet.get());
            send = rewritten.get();
        }
        if (progress && send->pos > 0) {
            const int step = int(std::min<int64_t>(100, send->pos * 100 / inputSize));
            if (step != progressStep && step > 0) {
                progressStep = step;
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                std::fprintf(stderr, "\r%3d%%  %.1f s to go", step, s * (100 - step) / step);
            }
        }
        toOutput(send, *in, *out, outIndex);
        writer->write(send);
        if (writer->error() < 0) break;
    }
    reader.reset();
    writer->finish();
    const uint64_t refused = writer->refused();
    if (writer->error() < 0) refuse("cannot write '" + run.output + "': " + avError(writer->error()));
    writer.reset();
    const int trailer = av_write_trailer(out);
    if (trailer < 0) refuse("cannot write '" + run.output + "': " + avError(trailer));
    avio_flush(out->pb);
    if (ids.changesAny() && !ids.finish()) refuse("cannot write '" + run.output + "': " + std::strerror(errno));
    if (out->pb->error < 0) refuse("cannot write '" + run.output + "': " + avError(out->pb->error));
    const bool noSequence = std::none_of(videos.begin(), videos.end(),
                                         [](const VideoStream& v) { return v.engine->sequenceHeaderCount > 0; });
    if (noSequence) refuse("no MPEG-2 video sequence header found in the video of '" + run.input + "'");
    freeMuxer(out);
    output.commit();
    struct stat written;
    const long long bytesOut = run.output != "-" && stat(run.output.c_str(), &written) == 0 ? (long long)written.st_size : -1;
    in.reset();

    if (readError != 0)
        std::fprintf(stderr, "mpeg2requant: warning: the input could not be read to its end (%s); the output holds what came before\n",
                     avError(readError).c_str());
    if (corrupt > 0) std::fprintf(stderr, "mpeg2requant: warning: %" PRIu64 " damaged packets copied as the demuxer gave them\n", corrupt);
    if (refused > 0) std::fprintf(stderr, "mpeg2requant: warning: %" PRIu64 " packets out of order skipped\n", refused);
    if (navigationStreams > 0 && !run.quiet)
        std::fprintf(stderr, "mpeg2requant: the input's DVD navigation packets are not copied%s\n",
                     std::strcmp(format->name, "dvd") == 0 ? "; the dvd muxer writes its own" : "");
    if (!mpeg2) std::fprintf(stderr, "mpeg2requant: warning: the input's video is MPEG-1 video\n");
    uint64_t videoIn = 0, videoOut = 0;
    for (const VideoStream& v : videos) {
        reportPassedThrough(*v.engine);
        videoIn += v.bytesIn;
        videoOut += v.bytesOut;
    }
    double fps = 0.0;
    const int32_t pictures = videos[0].engine->getStats(&fps);
    const RequantEngine& first = *videos[0].engine;
    if (first.sizeMode) {
        const bool outOfReach = std::any_of(videos.begin(), videos.end(),
                                            [](const VideoStream& v) { return v.engine->sizeControl.outOfReach(); });
        // The whole file where both ends are files and the target is a size; else the video's own target.
        if (run.bitsPerSecond <= 0.0 && inputSize > 0 && bytesOut > 0)
            reportTargetMissed(uint64_t(inputSize), uint64_t(bytesOut), fileTarget(run, inputSize), outOfReach);
        else
            reportTargetMissed(videoIn, videoOut, first.sizeControl.targetBytes(videoIn), outOfReach);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (progressStep >= 0) std::fputc('\n', stderr);
    if (!run.quiet) {
        std::fprintf(stderr, "mpeg2requant: video %" PRIu64 " -> %" PRIu64 " bytes (%.1f%%)", videoIn, videoOut,
                     100.0 * double(videoOut) / double(std::max<uint64_t>(videoIn, 1)));
        if (inputSize > 0 && bytesOut > 0)
            std::fprintf(stderr, ", file %" PRId64 " -> %lld bytes (%.1f%%)", inputSize, bytesOut,
                         100.0 * double(bytesOut) / double(inputSize));
        std::fprintf(stderr, ", %d pictures, %.3f fps, %.2f s\n", pictures, fps, seconds);
    }
    if (!run.statsPath.empty()) {
        FILE* f = run.statsPath == "-" ? stdout : std::fopen(run.statsPath.c_str(), "w");
        if (!f) fail("cannot write '" + run.statsPath + "': " + std::strerror(errno));
        std::fprintf(f,
                     "{\"bytes_in\": %" PRId64 ", \"bytes_out\": %lld, \"video_bytes_in\": %" PRIu64
                     ", \"video_bytes_out\": %" PRIu64 ", \"pictures\": %d, \"frame_rate\": %.6f, \"seconds\": %.6f}\n",
                     inputSize, bytesOut, videoIn, videoOut, pictures, fps, seconds);
        if (f != stdout && std::fclose(f) != 0) fail("cannot write '" + run.statsPath + "'");
    }
    return 0;
}
