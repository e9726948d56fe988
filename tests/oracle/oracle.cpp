/*
 * Runs ffmpeg, mpeg2dec and the requantizer through the shell and turns their output into values
 * that tests can compare. Every command goes through one runner that captures exit status,
 * standard output and standard error in scratch files. The decoder wrappers reduce that capture to
 * one hash per picture, and the assertion helpers compare these lists within a decoder or their
 * lengths across the two. The macroblock comparison instead has both decoders write raw luma and
 * measures how far they drift apart. Failures mostly come back as empty strings, empty lists or
 * NaN, which the later checks reject.
 */
#include "oracle.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace {

// The result of mkdir is ignored because the directory normally exists already. Only the last
// level is created, so the build directory itself must be there.
std::string cacheDir() {
    const std::string dir = std::string(REQUANT_BUILD_DIR) + "/test-streams";
    mkdir(dir.c_str(), 0777);
    return dir;
}

struct CommandResult {
    int exitCode;
    std::string out;
    std::string err;
};

// The redirections are appended to the end of the command, so they bind only to its last part.
// Callers with a pipe, a list or their own redirections wrap the command in braces.
CommandResult run(const std::string& command) {
    static int counter = 0;
    // The process id separates test processes running side by side, and the counter separates
    // successive commands within one process.
    const std::string base = scratchPath("cmd" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    const std::string full = command + " >" + base + ".out 2>" + base + ".err";
    const int status = std::system(full.c_str());
    // A shell that did not exit normally, for example one killed by a signal, counts as 128, so
    // checks for a nonzero code see a failure.
    CommandResult r{WIFEXITED(status) ? WEXITSTATUS(status) : 128, readFile(base + ".out"), readFile(base + ".err")};
    std::remove((base + ".out").c_str());
    std::remove((base + ".err").c_str());
    return r;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) result.push_back(line);
    return result;
}

// Whether a decoder ran: what it printed besides its pictures is the caller's to judge.
Decoded decoded(const CommandResult& r, std::vector<std::string> frames, const char* decoder) {
    Decoded d;
    // Exit status 0 is not enough: a decoder that produced no picture has not run.
    d.ran = r.exitCode == 0 && !frames.empty();
    d.frames = std::move(frames);
    d.errors = r.err;
    if (r.exitCode != 0) d.errors += std::string(decoder) + " exited " + std::to_string(r.exitCode);
    else if (d.frames.empty()) d.errors += std::string(decoder) + " decoded no picture";
    return d;
}

// In dB; NaN when ffmpeg could not compare the pictures.
double psnr(const std::string& path, const std::string& reference) {
    // One thread each: the tests already run side by side on every processor.
    const CommandResult r = run("ffmpeg -nostdin -hide_banner -threads 1 -i " + shellQuote(path) + " -threads 1 -i " +
                                shellQuote(reference) + " -lavfi psnr -filter_threads 1 -f null -");
    // The last match is taken because the summary comes at the end of ffmpeg's log. The 9 added
    // below is the length of " average:", so parsing starts at the number.
    const size_t at = r.err.rfind(" average:");
    if (r.exitCode != 0 || at == std::string::npos) return std::nan("");
    return std::strtod(r.err.c_str() + at + 9, nullptr);
}

// Luma planes of the decoded pictures in display order, width × height bytes each.
std::vector<std::string> ffmpegLuma(const std::string& path, const SynthOptions& o) {
    const char* format = o.chroma_format == 1 ? "yuv420p" : o.chroma_format == 2 ? "yuv422p" : "yuv444p";
    // Widening before multiplying keeps the product out of 32-bit arithmetic.
    const size_t luma = size_t{o.width} * o.height;
    // Bytes per picture with all three planes: 352 × 288 has 101376 luma bytes, hence 152064 in
    // 4:2:0, 202752 in 4:2:2 and 304128 in 4:4:4.
    const size_t frame = o.chroma_format == 1 ? luma * 3 / 2 : luma * (o.chroma_format == 2 ? 2 : 3);
    const std::string raw = path + ".yuv";
    run("ffmpeg -nostdin -y -loglevel error -i " + shellQuote(path) + " -f rawvideo -pix_fmt " + format + " " +
        shellQuote(raw));
    const std::string bytes = readFile(raw);
    std::remove(raw.c_str());
    std::vector<std::string> planes;
    // Steps by whole pictures but keeps only the leading luma. A truncated last picture is
    // dropped, and a failed run gives an empty list, which the caller's count check catches.
    for (size_t at = 0; at + frame <= bytes.size(); at += frame) planes.push_back(bytes.substr(at, luma));
    return planes;
}

// mpeg2dec writes one PGM per picture: the luma plane on top, the chroma planes below it.
std::vector<std::string> libmpeg2Luma(const std::string& path, const SynthOptions& o) {
    const std::string dir = path + ".pgm";
    // The directory is emptied first so that pictures from an earlier run cannot be counted. The
    // path must be absolute, since mpeg2dec opens it after the cd.
    run("{ rm -rf " + shellQuote(dir) + " && mkdir " + shellQuote(dir) + " && cd " + shellQuote(dir) +
        " && mpeg2dec -o pgm " + shellQuote(path) + "; }");
    std::vector<std::string> planes;
    for (int n = 0;; ++n) {
        std::istringstream pgm(readFile(dir + "/" + std::to_string(n) + ".pgm"));
        std::string magic;
        size_t width = 0, height = 0, maximum = 0;
        // A missing file reads as an empty string, so the header fails to parse and the loop ends
        // after the last picture.
        if (!(pgm >> magic >> width >> height >> maximum) || magic != "P5" || width < o.width) break;
        // Exactly one whitespace byte separates the header from the samples; skipping more could
        // swallow sample data.
        pgm.get();
        std::string plane;
        std::string line(width, '\0');
        // Rows are read at the PGM's width and cut to the picture's, so padding on the right is
        // dropped. Stopping at the picture's height leaves the chroma below unread. A short file
        // yields a short plane, which the caller's size check catches.
        for (uint32_t y = 0; y < o.height && pgm.read(&line[0], static_cast<std::streamsize>(width)); ++y)
            plane += line.substr(0, o.width);
        planes.push_back(plane);
    }
    run("rm -rf " + shellQuote(dir));
    return planes;
}

}  // namespace

// Single quotes stop all shell expansion, so only a quote itself needs care: it closes the string,
// adds an escaped quote and reopens it, turning it's into 'it'\''s'.
std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string scratchPath(const std::string& name) {
    const std::string dir = std::string(REQUANT_BUILD_DIR) + "/test-scratch";
    mkdir(dir.c_str(), 0777);
    return dir + "/" + name;
}

// Returns -1 when the file cannot be examined, which keeps a missing file distinct from an empty
// one.
long long fileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string testStream(const StreamSpec& spec) {
    const std::string path = cacheDir() + "/" + spec.name + ".m2v";
    // The name alone is the cache key: a spec whose source, arguments or duration change needs a
    // new name or a cleared cache. Empty files are made again.
    if (fileSize(path) > 0) return path;
    // Encoding to a private name and renaming means that parallel tests never pick up a
    // half-written stream. The suffix hides the extension, which is why the command names the
    // output format.
    const std::string temp = path + ".tmp" + std::to_string(getpid());
    std::ostringstream cmd;
    // One encoder thread: the stream must not depend on the machine's cores.
    cmd << "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i " << shellQuote(spec.source) << " -t "
        << spec.seconds << " -c:v mpeg2video -threads 1 " << spec.ffmpegArgs << " -f mpeg2video " << shellQuote(temp);
    const CommandResult r = run(cmd.str());
    if (r.exitCode != 0 || std::rename(temp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("ffmpeg could not make " + spec.name + ": " + r.err);
    return path;
}

std::string commandOutput(const std::string& command) {
    return run("{ " + command + "; }").out;
}

ToolRun runTool(const std::string& args) {
    // Braces keep redirections inside args in force.
    const CommandResult r = run("{ " + std::string(REQUANT_TOOL) + " " + args + "; }");
    return {r.exitCode, r.err};
}

::testing::AssertionResult ranSilently(const ToolRun& t) {
    if (t.exitCode == 0 && t.stderrText.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the tool exited " << t.exitCode << " and printed: " << t.stderrText;
}

Decoded decodeWithFfmpeg(const std::string& path, bool stopAtError) {
    // With -xerror ffmpeg gives up at the first error; without it, it carries on and the errors
    // accumulate in the captured text.
    const std::string stop = stopAtError ? " -xerror" : "";
    // One decoding thread: with several, how many errors a damaged stream
    // reports varies from run to run.
    const CommandResult r = run("ffmpeg -nostdin -hide_banner -loglevel error -threads 1" + stop + " -i " +
                                shellQuote(path) + " -f framemd5 -");
    std::vector<std::string> frames;
    for (const std::string& line : lines(r.out)) {
        if (line.empty() || line[0] == '#') continue;
        // The hash is the last comma-separated field. Dropping the timestamps and sizes before it
        // leaves the comparison to the picture content.
        frames.push_back(line.substr(line.find_last_of(',') + 1));
    }
    Decoded d = decoded(r, std::move(frames), "ffmpeg");
    // At this log level whatever ffmpeg prints is an error, so an exit status of 0 with any
    // message is still not clean.
    d.clean = d.ran && r.err.empty();
    return d;
}

Decoded decodeWithLibmpeg2(const std::string& path) {
    // A stream that stops without a sequence_end_code, as ffmpeg's encoder
    // writes them, leaves libmpeg2 holding its last pictures back: the end
    // code behind it lets every picture out. mpeg2dec names each picture's
    // hash after a running number; the hash alone is the picture.
    const CommandResult r = run("{ printf '\\0\\0\\1\\267' | cat " + shellQuote(path) + " - | mpeg2dec -o md5; }");
    std::vector<std::string> frames;
    for (const std::string& line : lines(r.out)) {
        if (!line.empty()) frames.push_back(line.substr(0, line.find(' ')));
    }
    Decoded d = decoded(r, std::move(frames), "mpeg2dec");
    d.clean = d.ran;
    return d;
}

Decodings decodeWithBoth(const std::string& path) {
    return {decodeWithFfmpeg(path), decodeWithLibmpeg2(path)};
}

::testing::AssertionResult decodedCleanly(const Decodings& d) {
    if (!d.ffmpeg.clean) return ::testing::AssertionFailure() << "ffmpeg: " << d.ffmpeg.errors;
    if (!d.libmpeg2.clean) return ::testing::AssertionFailure() << "libmpeg2: " << d.libmpeg2.errors;
    // Clean decodings hold at least one picture each, so equal counts here cannot both be zero.
    if (d.libmpeg2.frames.size() != d.ffmpeg.frames.size())
        return ::testing::AssertionFailure() << "libmpeg2 decoded " << d.libmpeg2.frames.size() << " pictures, ffmpeg "
                                             << d.ffmpeg.frames.size();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult samePictures(const Decodings& output, const Decodings& input) {
    // Each decoder is compared only with itself, since the two round differently and their hashes
    // need not match. Order and count matter too. Two empty lists compare equal, so check
    // decodedCleanly as well.
    for (const auto& [decoder, out, in] : {std::tuple{"ffmpeg", &output.ffmpeg, &input.ffmpeg},
                                           std::tuple{"libmpeg2", &output.libmpeg2, &input.libmpeg2}}) {
        if (out->frames != in->frames)
            return ::testing::AssertionFailure() << decoder << ": " << out->frames.size() << " pictures, "
                                                 << in->frames.size() << " in the input, not all the same";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult closeToInput(const std::string& output, const std::string& input) {
    const double db = psnr(output, input);
    // NaN from a failed comparison is not at or above the floor, so it falls through to the
    // failure. Identical pictures give infinity and pass.
    if (db >= kPsnrFloor) return ::testing::AssertionSuccess() << "PSNR " << db << " dB";
    return ::testing::AssertionFailure() << "PSNR against the input " << db << " dB, below the floor of " << kPsnrFloor
                                         << " dB";
}

void expectDecodersAgree(const std::string& path, const SynthOptions& o) {
    const std::vector<std::string> ff = ffmpegLuma(path, o);
    const std::vector<std::string> mp = libmpeg2Luma(path, o);
    // These counts guard the indexing below; a failed ASSERT returns from this function only, not
    // from the calling test.
    ASSERT_EQ(ff.size(), o.frameTypes.size());
    ASSERT_EQ(mp.size(), o.frameTypes.size());
    int worst = 0;
    std::string where;
    for (size_t picture = 0; picture < ff.size(); ++picture) {
        ASSERT_EQ(ff[picture].size(), size_t{o.width} * o.height);
        ASSERT_EQ(mp[picture].size(), ff[picture].size());
        // Only whole macroblocks are visited: a height of 1088 gives 68 rows, and any remainder
        // would go uncompared.
        for (uint32_t mby = 0; mby < o.height / 16; ++mby)
            for (uint32_t mbx = 0; mbx < o.width / 16; ++mbx) {
                int difference = 0;
                for (uint32_t y = 16 * mby; y < 16 * mby + 16; ++y)
                    for (uint32_t x = 16 * mbx; x < 16 * mbx + 16; ++x) {
                        const size_t at = size_t{y} * o.width + x;
                        difference += std::abs(static_cast<uint8_t>(ff[picture][at]) -
                                               static_cast<uint8_t>(mp[picture][at]));
                    }
                // Ties keep the earlier position, so the message names the first macroblock with
                // the largest difference.
                if (difference <= worst) continue;
                worst = difference;
                where = "picture " + std::to_string(picture) + ", macroblock " + std::to_string(mbx) + "," +
                        std::to_string(mby);
            }
    }
    // A macroblock has 16 × 16 = 256 luma samples, so the limit is an average of one step per
    // sample: 255 passes and 256 fails.
    EXPECT_LT(worst, 256) << "summed absolute luma difference between ffmpeg and libmpeg2 at " << where;
}

// The options are inserted unquoted so that the shell splits them into words. Failed expectations
// are recorded but do not stop the function, so the decodings come back either way.
Decodings requantizeAndDecode(const std::string& in, const std::string& options, const std::string& out) {
    EXPECT_TRUE(ranSilently(runTool("-q " + options + " " + shellQuote(in) + " " + shellQuote(out))));
    const Decodings d = decodeWithBoth(out);
    EXPECT_TRUE(decodedCleanly(d));
    return d;
}

// A file that cannot be opened gives the same empty string as an empty one.
std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are handed over before
    // a later command opens the file. Existing content is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}
