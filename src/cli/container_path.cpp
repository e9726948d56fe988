// The container path, in the plain demux-to-mux shape: open the input, find
// its streams, give the output a stream for each with the same parameters,
// write the header, then copy packet after packet, with the engine as the one
// step in the middle for MPEG-2 video, and write the trailer.
#include "container_path.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include <strings.h>
#include <unistd.h>

#include "engine_report.h"
#include "mpeg2requant/requantizer.h"
#include "output_file.h"
#include "program_stream_ids.h"
#include "run_report.h"

using mpeg2requant::Requantizer;
using mpeg2requant::Result;
using mpeg2requant::SizeTarget;

namespace {

constexpr int kIoBufferSize = 1 << 16;
constexpr int kReadBlock = 1 << 18;
// How far the demuxer looks for streams when its first look found no MPEG-2
// video it can describe: a recording whose video starts a minute in.
constexpr int64_t kDeepProbeBytes = int64_t(200) << 20;
constexpr int64_t kDeepAnalyzeMicroseconds = int64_t(60) * AV_TIME_BASE;

[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "mpeg2requant: %s\nTry 'mpeg2requant --help'.\n", message.c_str());
    std::exit(2);
}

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
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

bool isMpeg2Video(const AVCodecParameters* p) {
    return p->codec_type == AVMEDIA_TYPE_VIDEO && p->codec_id == AV_CODEC_ID_MPEG2VIDEO;
}

bool isM2ts(const uint8_t* data, size_t size) {
    return syncEvery(data, size, 4, 192);
}

// A bare MPEG video elementary stream: a sequence header behind leading zeros.
bool isBareVideo(const uint8_t* data, size_t size) {
    size_t zeros = 0;
    while (zeros < size && data[zeros] == 0) ++zeros;
    return zeros >= 2 && zeros + 1 < size && data[zeros] == 1 && data[zeros + 1] == 0xB3;
}

// "1 packet", "3 packets".
std::string counted(uint64_t n, const char* thing) {
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// "stream 1 (mp2 audio)", as warnings name a stream.
std::string streamName(int index, const AVCodecParameters& p) {
    const char* type = av_get_media_type_string(p.codec_type);
    return "stream " + std::to_string(index) + " (" + avcodec_get_name(p.codec_id) + " " + (type ? type : "data") + ")";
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

// How the input is opened: a bare stream through libavformat's raw MPEG
// video demuxer, with presentation times made from the pictures' order (the
// muxers need them); with `deep`, looking much further for its streams.
struct InputKind {
    bool bare = false;
    bool deep = false;
};

// A file is read in blocks as large as the elementary path's, not in
// libavformat's 32 KiB: the demuxer's thread spends less of its time in
// system calls.
Input openInput(const ContainerRun& run, SampleCutter* pipe, InputKind kind) {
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
    if (kind.bare) c->flags |= AVFMT_FLAG_GENPTS;
    if (kind.deep) {
        c->probesize = kDeepProbeBytes;
        c->max_analyze_duration = kDeepAnalyzeMicroseconds;
    }
    const AVInputFormat* forced = kind.bare ? av_find_input_format("mpegvideo") : nullptr;
    const int r = avformat_open_input(&c, pipe != nullptr ? "pipe:" : run.input.c_str(), forced, nullptr);
    if (r < 0) fail("cannot read '" + run.input + "': " + avError(r));
    Input input(c);
    const int found = avformat_find_stream_info(c, nullptr);
    if (found < 0) fail("cannot read '" + run.input + "': " + avError(found));
    return input;
}

// Whether a muxer can be told what the stream is. A demuxer that found a
// stream only as it began, late, knows its kind but not yet its picture size
// or its sample rate.
bool described(const AVCodecParameters& p) {
    if (p.codec_type == AVMEDIA_TYPE_VIDEO) return p.width > 0;
    if (p.codec_type == AVMEDIA_TYPE_AUDIO) return p.sample_rate > 0 && p.ch_layout.nb_channels > 0;
    return true;
}

// Whether the demuxer's look found MPEG-2 video and could describe every stream.
bool foundEnough(const AVFormatContext& in) {
    bool mpeg2 = false;
    for (unsigned i = 0; i < in.nb_streams; ++i) {
        if (!described(*in.streams[i]->codecpar)) return false;
        mpeg2 = mpeg2 || isMpeg2Video(in.streams[i]->codecpar);
    }
    return mpeg2;
}

bool isProgramStreamMuxer(const AVOutputFormat* f) {
    return f != nullptr && (std::strstr(f->long_name, "PS") != nullptr || std::strstr(f->long_name, "program stream") != nullptr);
}

bool isMatroskaMuxer(const AVOutputFormat* f) {
    return std::strcmp(f->name, "matroska") == 0;
}

// The muxer --format names; a name libavformat does not know is a usage error.
const AVOutputFormat* namedFormat(const ContainerRun& run) {
    const AVOutputFormat* named = av_guess_format(run.format.c_str(), nullptr, nullptr);
    if (named == nullptr) usageError("unknown output format '" + run.format + "' (libavformat's names: mpegts, dvd, matroska)");
    return named;
}

// The output's muxer: the one named, else the one the output's name tells,
// else the input's own kind. A program stream stays the kind it is: a DVD's
// (.vob on either side) with the dvd muxer, MPEG-2 packs with vob, MPEG-1
// system packs with mpeg; the packs tell, whatever the output is called. A
// bare stream goes into the container its output's name tells, a program
// stream of MPEG-2 packs for MPEG-2 video.
const AVOutputFormat* outputFormat(const ContainerRun& run, const AVFormatContext& in, const uint8_t* head,
                                   size_t headSize, bool bare) {
    if (!run.format.empty()) return namedFormat(run);
    const AVOutputFormat* byName = run.output != "-" ? av_guess_format(nullptr, run.output.c_str(), nullptr) : nullptr;
    if (isProgramStreamMuxer(byName) && endsWith(run.output, ".vob")) byName = av_guess_format("dvd", nullptr, nullptr);
    if (bare) {
        if (byName == nullptr) fail("no container for '" + run.output + "': name one with --format");
        return isProgramStreamMuxer(byName) && std::strcmp(byName->name, "dvd") != 0 ? av_guess_format("vob", nullptr, nullptr)
                                                                                   : byName;
    }
    const bool dvdName = endsWith(run.input, ".vob") || endsWith(run.output, ".vob");
    const std::string kind = in.iformat->name;
    const bool programStream = kind == "mpeg";
    const bool mpeg2Packs = headSize > 4 && (head[4] >> 6) == 1;
    const char* same = programStream ? (dvdName ? "dvd" : mpeg2Packs ? "vob" : "mpeg")
                       : kind == "mpegts"                          ? "mpegts"
                       : kind.find("matroska") != std::string::npos ? "matroska"
                                                                     : in.iformat->name;
    const bool anotherKind = byName != nullptr && !(programStream && isProgramStreamMuxer(byName));
    if (anotherKind) return byName;
    const AVOutputFormat* f = av_guess_format(same, nullptr, nullptr);
    if (f == nullptr) fail("no muxer for the input's format '" + kind + "': name one with --format");
    return f;
}

// Matroska elements the path reads or mends itself, where libavformat loses
// what they hold: its demuxer takes a global TITLE tag for the segment's
// title, and reads no chapter's language, which its muxer writes as "und".
constexpr uint32_t kEbmlHeader = 0x1A45DFA3;
constexpr uint32_t kSegment = 0x18538067;
constexpr uint32_t kCluster = 0x1F43B675;
constexpr uint32_t kInfo = 0x1549A966;
constexpr uint32_t kTitle = 0x7BA9;
constexpr uint32_t kChapters = 0x1043A770;
constexpr uint32_t kEditionEntry = 0x45B9;
constexpr uint32_t kChapterAtom = 0xB6;
constexpr uint32_t kChapterUid = 0x73C4;
constexpr uint32_t kChapterDisplay = 0x80;
constexpr uint32_t kChapString = 0x85;
constexpr uint32_t kChapLanguage = 0x437C;
constexpr uint32_t kCrc32 = 0xBF;

// An element's id and size, read at `at`; false where the bytes end first
// or are no element.
struct Element {
    uint32_t id = 0;
    size_t header = 0;  // bytes of the id and the size
    uint64_t size = 0;
    bool sizeKnown = true;
};

bool readElement(const uint8_t* data, size_t size, size_t at, Element& e) {
    const auto number = [&](size_t from, size_t maxLength, bool keepMarker, uint64_t& value, size_t& length) {
        if (from >= size || data[from] == 0) return false;
        length = size_t(__builtin_clz(uint32_t(data[from]) << 24)) + 1;
        if (length > maxLength || from + length > size) return false;
        value = keepMarker ? data[from] : data[from] & (0xFFu >> length);
        for (size_t k = 1; k < length; ++k) value = value << 8 | data[from + k];
        return true;
    };
    uint64_t id = 0, elementSize = 0;
    size_t idLength = 0, sizeLength = 0;
    if (!number(at, 4, true, id, idLength) || !number(at + idLength, 8, false, elementSize, sizeLength)) return false;
    e.id = uint32_t(id);
    e.header = idLength + sizeLength;
    e.sizeKnown = elementSize != (uint64_t(1) << (7 * sizeLength)) - 1;
    e.size = elementSize;
    return true;
}

// The children of the element whose data lie at [begin, end), each with
// its data's offset; a child cut short is left out.
void forEachChild(const uint8_t* data, size_t begin, size_t end, const std::function<void(const Element&, size_t)>& visit) {
    Element e;
    for (size_t at = begin; at < end && readElement(data, end, at, e) && e.sizeKnown && e.size <= end - at - e.header;
         at += e.header + size_t(e.size))
        visit(e, at + e.header);
}

uint64_t unsignedValue(const uint8_t* data, const Element& e, size_t at) {
    uint64_t v = 0;
    for (size_t k = 0; k < e.size && k < 8; ++k) v = v << 8 | data[at + k];
    return v;
}

// Every chapter display of a Chapters element's data: its chapter's UID,
// its string and where its language's value lies (0 bytes where it has none).
struct DisplaySeen {
    uint64_t uid = 0;
    std::string title;
    size_t languageAt = 0;
    size_t languageSize = 0;
};

void forEachDisplay(const uint8_t* data, size_t begin, size_t end, const std::function<void(const DisplaySeen&)>& visit) {
    forEachChild(data, begin, end, [&](const Element& e, size_t at) {
        const size_t elementEnd = at + size_t(e.size);
        if (e.id == kEditionEntry) forEachDisplay(data, at, elementEnd, visit);
        if (e.id != kChapterAtom) return;
        uint64_t uid = 0;
        forEachChild(data, at, elementEnd, [&](const Element& c, size_t cat) {
            if (c.id == kChapterUid) uid = unsignedValue(data, c, cat);
        });
        forEachChild(data, at, elementEnd, [&](const Element& c, size_t cat) {
            if (c.id != kChapterDisplay) return;
            DisplaySeen d;
            d.uid = uid;
            forEachChild(data, cat, cat + size_t(c.size), [&](const Element& f, size_t fat) {
                if (f.id == kChapString) d.title.assign(reinterpret_cast<const char*>(data + fat), size_t(f.size));
                if (f.id == kChapLanguage) {
                    d.languageAt = fat;
                    d.languageSize = size_t(f.size);
                }
            });
            visit(d);
        });
        forEachDisplay(data, at, elementEnd, visit);  // the chapters nested in it
    });
}

// What the input's Matroska segment says that libavformat's demuxer loses:
// whether it has a title and which, and each chapter display's language
// (by chapter UID, then string).
struct MatroskaHead {
    bool read = false;
    std::optional<std::string> title;
    std::map<std::pair<uint64_t, std::string>, std::string> chapterLanguages;
};

// Reads `size` bytes at `offset`; fewer where the input ends.
using ReadAt = std::function<size_t(uint64_t offset, uint8_t* to, size_t size)>;

// The segment's Info and Chapters, from the level-1 elements in front of its
// first cluster.
MatroskaHead readMatroskaHead(const ReadAt& readAt) {
    constexpr size_t kLargestRead = size_t(16) << 20;
    MatroskaHead head;
    const auto elementAt = [&](uint64_t at, Element& e) {
        uint8_t bytes[12];
        return readElement(bytes, readAt(at, bytes, sizeof bytes), 0, e);
    };
    Element e;
    if (!elementAt(0, e) || e.id != kEbmlHeader) return head;
    uint64_t at = e.header + e.size;
    if (!elementAt(at, e) || e.id != kSegment) return head;
    for (at += e.header; elementAt(at, e) && e.sizeKnown && e.id != kCluster; at += e.header + e.size) {
        if ((e.id != kInfo && e.id != kChapters) || e.size > kLargestRead) continue;
        std::vector<uint8_t> element(size_t(e.size));
        if (readAt(at + e.header, element.data(), element.size()) != element.size()) break;
        const auto text = [&](size_t from, size_t size) { return std::string(reinterpret_cast<const char*>(&element[from]), size); };
        if (e.id == kInfo)
            forEachChild(element.data(), 0, element.size(), [&](const Element& c, size_t cat) {
                if (c.id == kTitle) head.title = text(cat, size_t(c.size));
            });
        else
            forEachDisplay(element.data(), 0, element.size(), [&](const DisplaySeen& d) {
                if (d.languageSize > 0) head.chapterLanguages[{d.uid, d.title}] = text(d.languageAt, d.languageSize);
            });
    }
    head.read = true;
    return head;
}

// A file's head from the file; a pipe's from the bytes probed.
MatroskaHead inputMatroskaHead(const ContainerRun& run, const uint8_t* probed, size_t probedSize, bool pipe) {
    if (pipe)
        return readMatroskaHead([&](uint64_t offset, uint8_t* to, size_t size) -> size_t {
            if (offset >= probedSize) return 0;
            const size_t n = std::min<size_t>(size, probedSize - size_t(offset));
            std::memcpy(to, probed + offset, n);
            return n;
        });
    FILE* f = std::fopen(run.input.c_str(), "rb");
    if (f == nullptr) return {};
    MatroskaHead head = readMatroskaHead([f](uint64_t offset, uint8_t* to, size_t size) -> size_t {
        return fseeko(f, off_t(offset), SEEK_SET) == 0 ? std::fread(to, 1, size, f) : 0;
    });
    std::fclose(f);
    return head;
}

uint32_t crc32(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Gives the chapter displays of the Matroska muxer's header the languages
// the input's had, where the value keeps its length (the three letters of
// "und" for the three of "ger"), and mends the Chapters element's CRC-32.
void setChapterLanguages(std::vector<uint8_t>& header, const MatroskaHead& input) {
    uint8_t* data = header.data();
    Element e;
    if (!readElement(data, header.size(), 0, e) || e.id != kEbmlHeader) return;
    const size_t segment = e.header + size_t(e.size);
    if (!readElement(data, header.size(), segment, e) || e.id != kSegment) return;
    const size_t segmentEnd = e.sizeKnown ? std::min<uint64_t>(header.size(), segment + e.header + e.size) : header.size();
    forEachChild(data, segment + e.header, segmentEnd, [&](const Element& chapters, size_t at) {
        if (chapters.id != kChapters) return;
        const size_t end = at + size_t(chapters.size);
        forEachDisplay(data, at, end, [&](const DisplaySeen& d) {
            const auto language = input.chapterLanguages.find({d.uid, d.title});
            if (language != input.chapterLanguages.end() && language->second.size() == d.languageSize)
                std::memcpy(data + d.languageAt, language->second.data(), d.languageSize);
        });
        Element crc;
        if (readElement(data, end, at, crc) && crc.id == kCrc32 && crc.size == 4) {
            const size_t covered = at + crc.header + 4;
            const uint32_t sum = crc32(data + covered, end - covered);
            for (int k = 0; k < 4; ++k) data[at + crc.header + size_t(k)] = uint8_t(sum >> (8 * k));
        }
    });
}

// Holds the Matroska muxer's bytes until its header is whole, to give its
// chapters their languages (setChapterLanguages), then passes them on.
class ChapterLanguageSink {
public:
    ChapterLanguageSink(OutputFile& out, const MatroskaHead& input) : m_out(out), m_input(input) {}

    bool put(const uint8_t* data, size_t size) {
        if (!m_holding) return m_out.put(data, size);
        m_held.insert(m_held.end(), data, data + size);
        return true;
    }
    // The header is written: it goes out, its chapters mended.
    bool release() {
        if (!m_holding) return true;
        m_holding = false;
        setChapterLanguages(m_held, m_input);
        const bool written = m_out.put(m_held.data(), m_held.size());
        m_held = {};
        return written;
    }
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<ChapterLanguageSink*>(opaque);
        if (!self->release()) return AVERROR(errno ? errno : EIO);
        return seekFile(self->m_out.file(), offset, whence);
    }

private:
    OutputFile& m_out;
    const MatroskaHead& m_input;
    std::vector<uint8_t> m_held;
    bool m_holding = true;
};

// Whether any of the input's chapters has a language libavformat would lose.
bool namesChapterLanguages(const MatroskaHead& head) {
    return std::any_of(head.chapterLanguages.begin(), head.chapterLanguages.end(),
                       [](const auto& c) { return c.second != "und"; });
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

// Muxes on a thread of its own. A packet the muxer still refuses, its time
// stamps kept in order (StreamOrder), is counted; any other failure ends the
// writing, and error() tells it.
class PacketWriter {
public:
    explicit PacketWriter(AVFormatContext* out)
        : m_out(out), m_refused(out->nb_streams, 0), m_thread(&PacketWriter::run, this) {}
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
    // Each output stream's refused packets, once finished.
    const std::vector<uint64_t>& refused() const { return m_refused; }

private:
    void run() {
        while (AVPacket* p = m_queue.pop()) {
            if (m_error == 0) {
                const size_t stream = size_t(p->stream_index);
                const int w = av_interleaved_write_frame(m_out, p);
                if (w == AVERROR(EINVAL))
                    ++m_refused[stream];
                else if (w < 0)
                    m_error = w;
            }
            av_packet_free(&p);
        }
    }

    AVFormatContext* m_out;
    PacketQueue m_queue{kPacketsAhead, 8};
    std::atomic<int> m_error{0};
    std::vector<uint64_t> m_refused;  // written by the writing thread only
    std::thread m_thread;
};

// Keeps a stream's time stamps in the order its muxer takes, as ffmpeg's
// stream copy does: a decoding time not above the last one becomes the last
// one and a tick (the last one itself where the muxer takes equal times, as
// every muxer does for subtitles), and a presentation time below its decoding
// time becomes the decoding time. Demuxers give such times where a
// recording was joined or cut, and where a container's coarser clock rounds
// two times to one.
class StreamOrder {
public:
    StreamOrder(const AVOutputFormat& muxer, const AVStream& stream)
        : m_apply(!(muxer.flags & AVFMT_NOTIMESTAMPS)),
          m_step(muxer.flags & AVFMT_TS_NONSTRICT || stream.codecpar->codec_type == AVMEDIA_TYPE_SUBTITLE ||
                         stream.codecpar->codec_type == AVMEDIA_TYPE_DATA
                     ? 0
                     : 1) {}

    void keep(AVPacket& p) {
        if (!m_apply) return;
        bool moved = false;
        // A packet without times takes the next one its muxer would take.
        const bool untimed = p.dts == AV_NOPTS_VALUE && p.pts == AV_NOPTS_VALUE;
        if (m_last != AV_NOPTS_VALUE && (untimed || (p.dts != AV_NOPTS_VALUE && p.dts < m_last + m_step))) {
            p.dts = m_last + m_step;
            moved = true;
        }
        if (p.pts != AV_NOPTS_VALUE && p.dts != AV_NOPTS_VALUE && p.pts < p.dts) {
            p.pts = p.dts;
            moved = true;
        }
        if (p.dts != AV_NOPTS_VALUE) m_last = p.dts;
        m_moved += moved;
    }
    uint64_t moved() const { return m_moved; }

private:
    bool m_apply;
    int64_t m_step;
    int64_t m_last = AV_NOPTS_VALUE;
    uint64_t m_moved = 0;
};

// What one video stream's requantizer needs beside the requantizer.
struct VideoStream {
    int index = -1;  // the input's stream
    std::unique_ptr<Requantizer> requantizer;
    SizeTarget target;
    uint64_t bytesIn = 0;
    uint64_t bytesOut = 0;
    // The size mode's target for the video: the requantizer's, or, where a
    // size of the whole video or more left its size mode off, that size.
    double targetBytes() const {
        const double t = requantizer->targetBytes(bytesIn);
        return t > 0.0 ? t : target.fraction * double(bytesIn);
    }
};

// The output of one video packet, whole, in one packet: made a little
// larger than the input packet, and grown by what waits beyond it.
class PacketOutput : public mpeg2requant::OutputBuffers {
public:
    PacketOutput(AVPacket& packet, uint32_t inputSize) : m_packet(packet), m_inputSize(inputSize) {}
    mpeg2requant::Buffer acquire(mpeg2requant::OutputPurpose purpose, uint32_t waiting) override {
        // The output may exceed the input at ratio 1.
        const bool first = purpose == mpeg2requant::OutputPurpose::sample;
        const uint32_t size = first ? m_inputSize + m_inputSize / 8 + 4096 : waiting;
        if ((first ? av_new_packet(&m_packet, int(size)) : av_grow_packet(&m_packet, int(size))) < 0) {
            m_outOfMemory = true;
            return {};
        }
        return {m_packet.data + m_size, size};
    }
    bool deliver(uint32_t count) override {
        m_size += count;
        return true;
    }
    // The bytes of output the packet holds.
    uint32_t size() const { return m_size; }
    bool outOfMemory() const { return m_outOfMemory; }

private:
    AVPacket& m_packet;
    uint32_t m_inputSize;
    uint32_t m_size = 0;
    bool m_outOfMemory = false;
};

// How the output is muxed: the muxer, and what it takes over from the input.
struct MuxerSetup {
    const AVOutputFormat* format = nullptr;
    // A transport stream's ids are its PIDs (the PMT's too), its PAT's and
    // its SDT's; other muxers choose their own.
    bool keepIds = false;
    TransportIds transport;
    bool m2ts = false;
    // A Matroska file to Matroska: what libavformat's demuxer lost.
    MatroskaHead matroska;
    std::vector<bool> requantized;  // by input stream
};

MuxerSetup muxerSetup(const ContainerRun& run, const AVFormatContext& in, const uint8_t* head, size_t headSize,
                      bool pipe, bool bare, const std::vector<bool>& requantized) {
    MuxerSetup m;
    m.format = outputFormat(run, in, head, headSize, bare);
    m.requantized = requantized;
    const bool transport = std::strcmp(m.format->name, "mpegts") == 0;
    m.keepIds = transport && std::strcmp(in.iformat->name, "mpegts") == 0;
    if (m.keepIds) m.transport = inputTransportIds(run, head, headSize, pipe);
    // An .m2ts input gives an .m2ts output where no name says otherwise.
    const bool namedM2ts = endsWith(run.output, ".m2ts") || endsWith(run.output, ".mts");
    const bool named188 = endsWith(run.output, ".ts") || endsWith(run.output, ".m2t") || endsWith(run.output, ".trp");
    m.m2ts = transport && (namedM2ts || (isM2ts(head, headSize) && !named188));
    if (isMatroskaMuxer(m.format) && std::strstr(in.iformat->name, "matroska") != nullptr)
        m.matroska = inputMatroskaHead(run, head, headSize, pipe);
    return m;
}

// An attachment (a font, a cover image), which only Matroska carries. The
// Matroska demuxer shows an attached image as a video stream of one picture.
bool isAttachment(const AVStream& s) {
    return s.codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT || (s.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
}

// The name a tag has behind a language ("BPS-eng": "BPS").
std::string tagName(const char* key) {
    const char* dash = std::strchr(key, '-');
    std::string name(key, dash != nullptr ? size_t(dash - key) : std::strlen(key));
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// A stream's tags; a requantized one's without the statistics a muxer wrote
// of its bytes (mkvmerge's BPS and NUMBER_OF_BYTES, what _STATISTICS_TAGS
// names, the _STATISTICS_ tags themselves), which its new bytes make false.
// Its frames and its duration stay what they were.
void copyStreamTags(AVDictionary** to, const AVDictionary* from, bool requantized) {
    if (!requantized) {
        av_dict_copy(to, from, 0);
        return;
    }
    std::set<std::string> statistics = {"BPS", "NUMBER_OF_BYTES"};
    const AVDictionaryEntry* t = nullptr;
    while ((t = av_dict_get(from, "", t, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        if (tagName(t->key) != "_STATISTICS_TAGS") continue;
        std::istringstream names(t->value);
        for (std::string name; names >> name;)
            if (name != "NUMBER_OF_FRAMES" && name != "DURATION") statistics.insert(name);
    }
    while ((t = av_dict_get(from, "", t, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        const std::string name = tagName(t->key);
        if (name.rfind("_STATISTICS_", 0) != 0 && statistics.count(name) == 0) av_dict_set(to, t->key, t->value, 0);
    }
}

// The file's tags. Matroska to Matroska, a global TITLE tag that the demuxer
// took for the segment's title goes back to being a tag, and the title to
// being the segment's.
void copyGlobalTags(AVFormatContext& out, const AVFormatContext& in, const MuxerSetup& m) {
    av_dict_copy(&out.metadata, in.metadata, 0);
    const AVDictionaryEntry* title = av_dict_get(in.metadata, "title", nullptr, 0);
    if (!m.matroska.read || title == nullptr || (m.matroska.title && *m.matroska.title == title->value)) return;
    // The muxer writes every "title" as the segment's: under a language (the
    // one a tag has when it names none), it writes a tag.
    av_dict_set(&out.metadata, "TITLE-und", title->value, 0);
    av_dict_set(&out.metadata, "title", m.matroska.title ? m.matroska.title->c_str() : nullptr, 0);
}

// An attachment stream for the muxer: the input's, or an attached picture's
// bytes as the file they were attached as.
bool addAttachment(AVFormatContext* out, const AVStream& from) {
    AVStream* to = avformat_new_stream(out, nullptr);
    if (to == nullptr) return false;
    const bool picture = from.codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT;
    const uint8_t* data = picture ? from.attached_pic.data : from.codecpar->extradata;
    const int size = picture ? from.attached_pic.size : from.codecpar->extradata_size;
    to->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    to->codecpar->codec_id = from.codecpar->codec_id;
    if (size > 0) {
        to->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (to->codecpar->extradata == nullptr) return false;
        std::memcpy(to->codecpar->extradata, data, size_t(size));
        to->codecpar->extradata_size = size;
    }
    av_dict_copy(&to->metadata, from.metadata, 0);
    return true;
}

// A muxer of the chosen kind with a stream for each of the input's, as it
// is, but DVD navigation packets: the dvd muxer writes fresh ones of its own
// at every VOBU, and other muxers cannot carry them; nor attachments, which
// only Matroska carries, nor streams that began too late to be described. outIndex gets each input stream's output stream
// for its packets, or -1. Null when out of memory.
AVFormatContext* newMuxer(const MuxerSetup& m, const AVFormatContext& in, std::vector<int>& outIndex) {
    AVFormatContext* out = nullptr;
    if (avformat_alloc_output_context2(&out, m.format, nullptr, nullptr) < 0) return nullptr;
    // Whole buffers to the file, not a system call for every packet.
    out->flush_packets = 0;
    outIndex.assign(in.nb_streams, -1);
    const bool attachments = isMatroskaMuxer(m.format);
    for (unsigned i = 0; i < in.nb_streams; ++i) {
        const AVStream* from = in.streams[i];
        if (from->codecpar->codec_id == AV_CODEC_ID_DVD_NAV || !described(*from->codecpar)) continue;
        if (isAttachment(*from)) {
            if (attachments && !addAttachment(out, *from)) {
                avformat_free_context(out);
                return nullptr;
            }
            continue;
        }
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
        copyStreamTags(&to->metadata, from->metadata, i < m.requantized.size() && m.requantized[i]);
    }
    copyGlobalTags(*out, in, m);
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
void toOutput(AVPacket* p, AVRational from, const AVFormatContext& out, const std::vector<int>& outIndex) {
    const int index = outIndex[size_t(p->stream_index)];
    p->stream_index = index;
    av_packet_rescale_ts(p, from, out.streams[index]->time_base);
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

    // Muxes the packet as if it held only its first `size` bytes; it stays
    // as it is (its bytes are shared, and never written).
    void put(const AVPacket& packet, const AVFormatContext& in, int size) {
        const size_t index = size_t(packet.stream_index);
        if (m_failed || index >= m_outIndex.size() || m_outIndex[index] < 0 || av_packet_ref(m_packet.get(), &packet) < 0)
            return;
        m_packet->size = size;
        toOutput(m_packet.get(), in.streams[index]->time_base, *m_out, m_outIndex);
        m_order.try_emplace(m_packet->stream_index, *m_out->oformat, *m_out->streams[m_packet->stream_index])
            .first->second.keep(*m_packet);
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
    std::map<int, StreamOrder> m_order;
    Packet m_packet{av_packet_alloc()};
    int64_t m_position = 0;
    int64_t m_size = 0;
    bool m_failed = false;
};

// The size mode's target for the whole output file, from a file's size.
double fileTarget(const ContainerRun& run, int64_t inputSize) {
    return run.sizeBytes > 0.0 ? run.sizeBytes : run.sizePercent / 100.0 * double(inputSize);
}

// The size mode's targets of the video streams. A size's target is the
// whole output file: the other streams keep their bytes, and the
// container's own bytes are what the output's muxer spends, which is not
// what the input's did (it pads, repeats tables and stamps clocks by its own
// rules). A first pass muxes the input's packets as the output will be, as
// they are and with each video packet cut to a half, a quarter and an eighth
// of its bytes, into files that only count; the output's size follows the
// video's bytes in straight lines between those points, and the lines tell
// the video's share, the same for every video stream. One line through the
// first two was 1% off on a 3-second program stream cut to a quarter: its
// packs are whole and carry a share of padding of their own. A bit rate is
// the whole video's: each stream gets the share of it that its bytes are of
// all the video's (a first pass counts them). A pipe cannot be read twice:
// there N% applies to the video, and the streams share a bit rate evenly.
std::vector<SizeTarget> videoTargets(const ContainerRun& run, int64_t inputSize, const MuxerSetup& m, InputKind kind,
                                     const std::vector<VideoStream>& videos) {
    std::vector<SizeTarget> targets(videos.size());
    const double streams = double(videos.size());
    if (inputSize <= 0 || (run.bitsPerSecond > 0.0 && videos.size() == 1)) {
        for (SizeTarget& t : targets) {
            t.bitsPerSecond = run.bitsPerSecond / streams;
            t.fraction = run.bitsPerSecond > 0.0 ? 0.0 : run.sizePercent / 100.0;
        }
        return targets;
    }
    const bool bitRate = run.bitsPerSecond > 0.0;
    constexpr double kShare[] = {1.0, 0.5, 0.25, 0.125};
    constexpr size_t kPoints = sizeof kShare / sizeof kShare[0];
    Input in = openInput(run, nullptr, kind);
    std::vector<int> video(in->nb_streams, -1);
    for (size_t v = 0; v < videos.size(); ++v) video[size_t(videos[v].index)] = int(v);
    std::vector<std::unique_ptr<CountingMuxer>> counted;
    for (size_t k = 0; k < kPoints && !bitRate; ++k) counted.push_back(std::make_unique<CountingMuxer>(m, *in));
    std::vector<uint64_t> videoBytes(videos.size(), 0);
    Packet p(av_packet_alloc());
    if (!p) fail("out of memory");
    while (av_read_frame(in.get(), p.get()) >= 0) {
        const size_t index = size_t(p->stream_index);
        const int v = index < video.size() ? video[index] : -1;
        if (v >= 0) videoBytes[size_t(v)] += uint64_t(p->size);
        for (size_t k = 0; k < counted.size(); ++k)
            counted[k]->put(*p, *in, v >= 0 ? int(double(p->size) * kShare[k]) : p->size);
        av_packet_unref(p.get());
    }
    if (bitRate) {
        uint64_t all = 0;
        for (const uint64_t b : videoBytes) all += b;
        for (size_t v = 0; v < videos.size(); ++v)
            targets[v].bitsPerSecond = run.bitsPerSecond * (all > 0 ? double(videoBytes[v]) / double(all) : 1.0 / streams);
        return targets;
    }
    double at[kPoints];
    for (size_t k = 0; k < kPoints; ++k) at[k] = counted[k]->finish();
    const double target = fileTarget(run, inputSize);
    // Where a muxer failed, the video shrinks as the whole file is to.
    double fraction = target / double(inputSize);
    for (size_t k = 0; k + 1 < kPoints; ++k) {
        if (at[k + 1] <= 0.0 || at[k] <= at[k + 1]) break;
        // The segment that holds the target, or the last one, which goes on below it.
        if (target >= at[k + 1] || k + 2 == kPoints) {
            const double perShare = (at[k] - at[k + 1]) / (kShare[k] - kShare[k + 1]);
            fraction = std::max(1e-6, kShare[k + 1] + (target - at[k + 1]) / perShare);
            break;
        }
    }
    for (SizeTarget& t : targets) t.fraction = fraction;
    return targets;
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
    av_log_set_level(run.verbose ? AV_LOG_WARNING : AV_LOG_QUIET);
    // A pipe's first bytes live in the reader's buffer, which the demuxer reuses.
    const std::vector<uint8_t> firstBytes(probed, probed + headSize);
    const uint8_t* head = firstBytes.data();
    const auto start = std::chrono::steady_clock::now();
    int64_t inputSize = -1;
    if (pipe == nullptr) {
        struct stat st;
        if (stat(run.input.c_str(), &st) == 0 && S_ISREG(st.st_mode)) inputSize = int64_t(st.st_size);
    }
    // A named muxer is known before the input is read.
    if (!run.format.empty()) namedFormat(run);

    InputKind kind;
    kind.bare = isBareVideo(head, headSize);
    Input in = openInput(run, pipe, kind);
    // Video that starts late, behind a minute of audio, is found by looking
    // further; a pipe cannot be read again.
    if (!foundEnough(*in) && pipe == nullptr) {
        in.reset();
        kind.deep = true;
        in = openInput(run, pipe, kind);
    }
    const unsigned streamsFound = in->nb_streams;
    std::vector<bool> requantized(streamsFound, false);
    std::vector<VideoStream> videos;
    bool mpeg1 = false;
    for (unsigned i = 0; i < streamsFound; ++i) {
        const AVCodecParameters* p = in->streams[i]->codecpar;
        mpeg1 = mpeg1 || (p->codec_type == AVMEDIA_TYPE_VIDEO && p->codec_id == AV_CODEC_ID_MPEG1VIDEO);
        if (!isMpeg2Video(p) || !described(*p) || isAttachment(*in->streams[i])) continue;
        requantized[i] = true;
        videos.emplace_back().index = int(i);
    }
    if (videos.empty())
        fail("no MPEG-2 video stream in '" + run.input + "' (" +
             (mpeg1 ? std::string("its video is MPEG-1 video, which is not requantized")
                    : "a " + std::string(in->iformat->name) + " file") +
             ")");
    const MuxerSetup setup = muxerSetup(run, *in, head, headSize, pipe != nullptr, kind.bare, requantized);
    const bool sizeMode = run.sizePercent > 0.0 || run.sizeBytes > 0.0 || run.bitsPerSecond > 0.0;
    const std::vector<SizeTarget> targets =
        sizeMode ? videoTargets(run, inputSize, setup, kind, videos) : std::vector<SizeTarget>(videos.size());
    std::vector<int> videoOf(streamsFound, -1);
    for (size_t v = 0; v < videos.size(); ++v) {
        videoOf[size_t(videos[v].index)] = int(v);
        mpeg2requant::Settings settings;
        settings.ratioPercent = run.ratioPercent;
        settings.size = targets[v];
        settings.samplesEndAtPictures = true;
        // The pool's threads serve one engine: the first video stream's.
        if (v == 0) settings.workers = run.workers;
        videos[v].requantizer = std::make_unique<Requantizer>(settings);
        videos[v].target = targets[v];
    }

    // The program stream muxers flush at every pack: stdio gathers a
    // mebibyte for each write instead of passing on 4 KiB at a time. Other
    // muxers fill the whole I/O buffer, which stdio writes as it is. The
    // buffer outlives the file.
    std::vector<char> writeBuffer;
    OutputFile output(run.output);
    const AVOutputFormat* format = setup.format;
    if (isProgramStreamMuxer(format)) {
        writeBuffer.resize(size_t(1) << 20);
        std::setvbuf(output.file(), writeBuffer.data(), _IOFBF, writeBuffer.size());
    }
    std::vector<int> outIndex;
    AVFormatContext* out = newMuxer(setup, *in, outIndex);
    if (out == nullptr) output.refuse("out of memory");
    // The threads that demux and mux stop before anything they use is freed.
    std::unique_ptr<PacketReader> reader;
    std::unique_ptr<PacketWriter> writer;
    const auto refuse = [&](const std::string& message) {
        reader.reset();
        writer.reset();
        freeMuxer(out);
        output.refuse(message);
    };
    ProgramStreamIds ids(output);
    if (std::strcmp(in->iformat->name, "mpeg") == 0 && isProgramStreamMuxer(format))
        keepProgramStreamIds(*in, outIndex, ids);
    ChapterLanguageSink chapters(output, setup.matroska);
    const bool mendChapters = namesChapterLanguages(setup.matroska);
    // The program stream muxers never seek.
    out->pb = ids.changesAny()  ? callbackIo(&ids, true, nullptr, writeTo<ProgramStreamIds>, nullptr)
              : mendChapters ? callbackIo(&chapters, true, nullptr, writeTo<ChapterLanguageSink>,
                                          output.seekable() ? ChapterLanguageSink::seek : nullptr)
                             : callbackIo(&output, true, nullptr, writeTo<OutputFile>, output.seekable() ? seekOutput : nullptr);
    if (out->pb == nullptr) refuse("out of memory");
    const int header = writeHeader(setup, *in, out);
    if (header < 0) refuse("cannot write '" + run.output + "': " + avError(header));
    avio_flush(out->pb);
    if (!chapters.release()) refuse("cannot write '" + run.output + "': " + std::strerror(errno));

    // The demuxer may add streams while it reads: what the loop needs of
    // the streams found is taken before it starts.
    std::vector<AVRational> timeBase(streamsFound);
    for (unsigned i = 0; i < streamsFound; ++i) timeBase[i] = in->streams[i]->time_base;
    std::vector<StreamOrder> order;
    for (unsigned i = 0; i < out->nb_streams; ++i) order.emplace_back(*format, *out->streams[i]);
    std::vector<bool> undescribed(streamsFound);
    for (unsigned i = 0; i < streamsFound; ++i) undescribed[i] = !described(*in->streams[i]->codecpar);
    std::vector<uint64_t> corrupt(streamsFound, 0);
    Packet rewritten(av_packet_alloc());
    if (!rewritten) refuse("out of memory");
    reader = std::make_unique<PacketReader>(in.get());
    writer = std::make_unique<PacketWriter>(out);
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
        const size_t index = size_t(packet->stream_index);
        if (index >= streamsFound || outIndex[index] < 0) continue;
        if (packet->flags & AV_PKT_FLAG_CORRUPT) ++corrupt[index];
        AVPacket* send = packet.get();
        if (videoOf[index] >= 0 && packet->size > 0) {
            VideoStream& v = videos[size_t(videoOf[index])];
            // The next picture, and in the ratio mode the three after it too,
            // as far as they have been read.
            for (int ahead = 0; ahead < kPicturesAhead; ++ahead) {
                const AVPacket* later = reader->peek(int(index), size_t(ahead));
                if (later == nullptr || later->size <= 0) break;
                v.requantizer->announce(later->data, size_t(later->size));
            }
            PacketOutput pictures(*rewritten, uint32_t(packet->size));
            const Result fed = v.requantizer->feed(packet->data, size_t(packet->size), pictures);
            if (pictures.outOfMemory()) refuse("out of memory");
            if (fed != Result::done) refuse(refusalFor(fed));
            av_shrink_packet(rewritten.get(), int(pictures.size()));
            av_packet_copy_props(rewritten.get(), packet.get());
            v.bytesIn += uint64_t(packet->size);
            v.bytesOut += pictures.size();
            av_packet_unref(packet.get());
            send = rewritten.get();
        }
        if (progress && send->pos > 0) {
            const int step = int(std::min<int64_t>(100, send->pos * 100 / inputSize));
            if (step != progressStep && step > 0) {
                progressStep = step;
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                showProgress("%3d%%  %.1f s to go", step, s * (100 - step) / step);
            }
        }
        toOutput(send, timeBase[index], *out, outIndex);
        order[size_t(send->stream_index)].keep(*send);
        writer->write(send);
        if (writer->error() < 0) break;
    }
    reader.reset();
    writer->finish();
    const std::vector<uint64_t> refused = writer->refused();
    if (writer->error() < 0) refuse("cannot write '" + run.output + "': " + avError(writer->error()));
    writer.reset();
    const int trailer = av_write_trailer(out);
    if (trailer < 0) refuse("cannot write '" + run.output + "': " + avError(trailer));
    avio_flush(out->pb);
    if (ids.changesAny() && !ids.finish()) refuse("cannot write '" + run.output + "': " + std::strerror(errno));
    if (out->pb->error < 0) refuse("cannot write '" + run.output + "': " + avError(out->pb->error));
    const bool noSequence = std::none_of(videos.begin(), videos.end(), [](const VideoStream& v) {
        return v.requantizer->stats().sequenceHeaders > 0;
    });
    if (noSequence) refuse("no MPEG-2 video sequence header found in the video of '" + run.input + "'");
    freeMuxer(out);
    output.commit();
    struct stat written;
    const int64_t bytesOut = run.output != "-" && stat(run.output.c_str(), &written) == 0 ? int64_t(written.st_size) : -1;
    clearProgress();

    // What did not leave as it came, stream by stream.
    const auto warn = [](const std::string& text) { std::fprintf(stderr, "mpeg2requant: warning: %s\n", text.c_str()); };
    if (readError != 0)
        warn("the input could not be read to its end (" + avError(readError) + "); the output holds what came before");
    for (unsigned i = 0; i < streamsFound; ++i) {
        const std::string name = streamName(int(i), *in->streams[i]->codecpar);
        if (corrupt[i] > 0) warn(name + ": " + counted(corrupt[i], "damaged packet") + " copied as the demuxer gave them");
        if (isAttachment(*in->streams[i]) && !isMatroskaMuxer(format))
            warn(name + " is an attachment, which " + format->name + " files do not carry: left out");
        if (outIndex[i] < 0) continue;
        const size_t o = size_t(outIndex[i]);
        if (order[o].moved() > 0)
            warn(name + ": time stamps of " + counted(order[o].moved(), "packet") +
                 " out of order moved up to the next the muxer takes");
        if (refused[o] > 0) warn(name + ": " + counted(refused[o], "packet") + " the muxer refused, left out");
    }
    // Streams a demuxer finds only as it reads come too late for the header.
    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (i >= streamsFound || undescribed[i])
            warn(streamName(int(i), *in->streams[i]->codecpar) + " began after the streams were found and is not carried");
    const auto navigationStreams = std::count_if(in->streams, in->streams + streamsFound, [](const AVStream* s) {
        return s->codecpar->codec_id == AV_CODEC_ID_DVD_NAV;
    });
    if (navigationStreams > 0 && !run.quiet)
        std::fprintf(stderr, "mpeg2requant: the input's DVD navigation packets are not copied%s\n",
                     std::strcmp(format->name, "dvd") == 0 ? "; the dvd muxer writes its own" : "");
    in.reset();

    RunReport report;
    report.fileBytesIn = inputSize;
    report.fileBytesOut = bytesOut;
    report.container = true;
    report.ratioPercent = run.ratioPercent;
    for (const VideoStream& v : videos)
        report.streams.push_back({v.requantizer->stats(), v.bytesIn, v.bytesOut, v.targetBytes()});
    if (sizeMode) {
        // The whole file where both ends are files and the target is a size; else the video's own target.
        report.targetIsFile = run.bitsPerSecond <= 0.0 && inputSize > 0 && bytesOut > 0;
        if (report.targetIsFile) {
            report.targetBytes = fileTarget(run, inputSize);
        } else {
            for (const RunReport::Stream& s : report.streams) report.targetBytes += s.targetBytes;
        }
    }
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.threads = run.workers != nullptr ? run.workers->count() : 1;
    finishReport(report, run.quiet, run.statsPath);
    return 0;
}
