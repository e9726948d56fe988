#include "run_report.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "engine_report.h"
#include "output_file.h"

namespace {

// The run's figures, gathered once for the summary and the JSON.
struct Figures {
    uint64_t videoIn = 0;
    uint64_t videoOut = 0;
    int64_t pictures = 0;
    double frameRate = 0.0;  // the first stream's
    bool filesKnown = false;
    // What the summary's first figures and MB/s speak of: the files where
    // both are known, else the video.
    uint64_t in = 0;
    uint64_t out = 0;
    bool sizeMode = false;
    double measured = 0.0;  // what the size mode's target is for
    uint64_t slicesSideBySide = 0;
};

Figures figuresOf(const RunReport& r) {
    Figures f;
    for (const RunReport::Stream& s : r.streams) {
        f.pictures += s.stats.pictures;
        if (&s == &r.streams.front()) f.frameRate = s.stats.displayedFrameRate;
        f.videoIn += s.bytesIn;
        f.videoOut += s.bytesOut;
        f.slicesSideBySide += s.stats.slicesSideBySide;
    }
    f.filesKnown = r.fileBytesIn >= 0 && r.fileBytesOut >= 0;
    f.in = f.filesKnown ? uint64_t(r.fileBytesIn) : f.videoIn;
    f.out = f.filesKnown ? uint64_t(r.fileBytesOut) : f.videoOut;
    f.sizeMode = r.targetBytes > 0.0;
    f.measured = r.targetIsFile && r.fileBytesOut >= 0 ? double(r.fileBytesOut) : double(f.videoOut);
    return f;
}

double percent(uint64_t part, uint64_t whole) {
    return 100.0 * double(part) / double(std::max<uint64_t>(whole, 1));
}

double megabytesPerSecond(const RunReport& r, const Figures& f) {
    return r.seconds > 0.0 ? double(f.in) / 1e6 / r.seconds : 0.0;
}

// A size the file or the video missed: the file's target once, or each
// stream's own target where the target is the video's.
void reportTargetsMissed(const RunReport& r, const Figures& f) {
    if (r.targetIsFile && f.filesKnown) {
        const bool outOfReach = std::any_of(r.streams.begin(), r.streams.end(),
                                            [](const RunReport::Stream& s) { return s.stats.outOfReach; });
        reportTargetMissed(uint64_t(r.fileBytesIn), uint64_t(r.fileBytesOut), r.targetBytes, outOfReach);
        return;
    }
    for (const RunReport::Stream& s : r.streams)
        reportTargetMissed(s.bytesIn, s.bytesOut, s.targetBytes, s.stats.outOfReach);
}

void printSummary(const RunReport& r, const Figures& f) {
    std::string line = "mpeg2requant: ";
    char text[256];
    std::snprintf(text, sizeof text, "%s%" PRIu64 " -> %" PRIu64 " bytes (%.1f%%)",
                  r.container && !f.filesKnown ? "video " : "", f.in, f.out, percent(f.out, f.in));
    line += text;
    if (f.sizeMode)
        std::snprintf(text, sizeof text, " for a %starget of %.0f bytes (%.1f%% of it)",
                      r.container && !r.targetIsFile ? "video " : "", r.targetBytes,
                      100.0 * f.measured / r.targetBytes);
    else
        std::snprintf(text, sizeof text, " at ratio %.2f", r.ratioPercent / 100.0);
    line += text;
    if (r.container && f.filesKnown) {
        std::snprintf(text, sizeof text, ", video %" PRIu64 " -> %" PRIu64 " bytes (%.1f%%)", f.videoIn, f.videoOut,
                      percent(f.videoOut, f.videoIn));
        line += text;
    }
    std::snprintf(text, sizeof text, ", %" PRId64 " pictures", f.pictures);
    line += text;
    if (r.streams.size() > 1) line += " in " + std::to_string(r.streams.size()) + " video streams";
    std::snprintf(text, sizeof text, ", %.3f fps, %.2f s, %.1f MB/s", f.frameRate, r.seconds, megabytesPerSecond(r, f));
    line += text;
    std::fprintf(stderr, "%s\n", line.c_str());
}

std::string bytesOrNull(int64_t bytes) {
    return bytes >= 0 ? std::to_string(bytes) : "null";
}

// The size mode's figures: the target, how much of it was reached, and each
// picture type's share of the video, over every stream.
std::string sizeFields(const RunReport& r, const Figures& f) {
    double shares[3] = {0.0, 0.0, 0.0};
    const double videoOut = double(std::max<uint64_t>(f.videoOut, 1));
    for (const RunReport::Stream& s : r.streams)
        for (int k = 0; k < 3; ++k) shares[k] += s.stats.outputShares[k] * double(s.bytesOut) / videoOut;
    char text[256];
    std::snprintf(text, sizeof text,
                  ", \"target_bytes\": %.0f, \"size_reached\": %.6f, \"share_i\": %.4f, \"share_p\": %.4f"
                  ", \"share_b\": %.4f",
                  r.targetBytes, f.measured / r.targetBytes, shares[0], shares[1], shares[2]);
    return text;
}

void writeStats(const RunReport& r, const Figures& f, const std::string& path) {
    FILE* out = path == "-" ? stdout : std::fopen(path.c_str(), "w");
    if (!out) fail("cannot write '" + path + "': " + std::strerror(errno));
    // The ratio only means something in the ratio mode.
    char ratio[16] = "null";
    if (!f.sizeMode) std::snprintf(ratio, sizeof ratio, "%.2f", r.ratioPercent / 100.0);
    std::string video;
    if (r.container)
        video = ", \"video_bytes_in\": " + std::to_string(f.videoIn) + ", \"video_bytes_out\": " +
                std::to_string(f.videoOut) + ", \"video_streams\": " + std::to_string(r.streams.size());
    std::fprintf(out,
                 "{\"bytes_in\": %s, \"bytes_out\": %s, \"ratio\": %s, \"pictures\": %" PRId64
                 ", \"frame_rate\": %.6f, \"seconds\": %.6f, \"mb_per_s\": %.3f, \"threads\": %d%s%s"
                 ", \"slices_side_by_side\": %" PRIu64 "}\n",
                 bytesOrNull(r.fileBytesIn).c_str(), bytesOrNull(r.fileBytesOut).c_str(), ratio, f.pictures,
                 f.frameRate, r.seconds, megabytesPerSecond(r, f), r.threads,
                 f.sizeMode ? sizeFields(r, f).c_str() : "", video.c_str(), f.slicesSideBySide);
    if (out == stdout ? std::fflush(out) != 0 : std::fclose(out) != 0)
        fail("cannot write '" + path + "': " + std::strerror(errno));
}

}  // namespace

void finishReport(const RunReport& report, bool quiet, const std::string& statsPath) {
    clearProgress();
    for (const RunReport::Stream& s : report.streams) reportPassedThrough(s.stats);
    const Figures f = figuresOf(report);
    if (f.sizeMode) reportTargetsMissed(report, f);
    if (!quiet) printSummary(report, f);
    if (!statsPath.empty()) writeStats(report, f, statsPath);
}
