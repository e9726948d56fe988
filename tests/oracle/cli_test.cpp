// The command-line contract: options, pipes, summaries and refusals.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "oracle.h"
#include "streams.h"

namespace {

const StreamSpec kSmall{"cli_small", "-bf 2 -g 12 -q:v 6", "testsrc2=size=176x144:rate=25", 1.0};

// Whether a temporary file of the tool's for `path` lies beside it (.NAME.partXXXXXX).
bool partFileBeside(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string prefix = "." + path.substr(slash + 1) + ".part";
    DIR* dir = opendir(path.substr(0, slash).c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = readdir(dir)) found = found || std::string(entry->d_name).rfind(prefix, 0) == 0;
    closedir(dir);
    return found;
}

// The stream's video copied into a transport stream, made once under this name.
std::string transportStreamOf(const std::string& in, const std::string& name) {
    const std::string ts = scratchPath(name);
    if (fileSize(ts) <= 0) {
        const std::string cmd = "ffmpeg -nostdin -loglevel error -y -fflags +genpts -i " + shellQuote(in) +
                                " -c copy -f mpegts " + shellQuote(ts + ".tmp") + " && mv " + shellQuote(ts + ".tmp") +
                                " " + shellQuote(ts);
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    return ts;
}

// The names of the fields of a --stats JSON.
std::set<std::string> statsFields(const std::string& json) {
    std::set<std::string> fields;
    const std::regex field("\"([a-z_]+)\": ");
    for (auto m = std::sregex_iterator(json.begin(), json.end(), field); m != std::sregex_iterator(); ++m)
        fields.insert((*m)[1]);
    return fields;
}

}  // namespace

TEST(Cli, UsageErrors) {
    const std::string in = testStream(kSmall);
    struct Case {
        std::string args;
        std::string message;
    };
    const Case cases[] = {
        {"", "expected INPUT and OUTPUT"},
        {shellQuote(in), "expected INPUT and OUTPUT"},
        {"-r abc " + shellQuote(in) + " x.m2v", "invalid ratio 'abc'"},
        {"-r 1.5x " + shellQuote(in) + " x.m2v", "invalid ratio"},
        {"-r 0.5 " + shellQuote(in) + " x.m2v", "invalid ratio"},
        {"--chunk 0 " + shellQuote(in) + " x.m2v", "invalid chunk size"},
        {"--random-chunks -3 " + shellQuote(in) + " x.m2v", "invalid seed"},
        {"--threads 0 " + shellQuote(in) + " x.m2v", "invalid thread count '0'"},
        {"--threads 65 " + shellQuote(in) + " x.m2v", "invalid thread count"},
        {"--frobnicate " + shellQuote(in) + " x.m2v", "unknown option '--frobnicate'"},
        {"-r", "needs a value"},
        {"--size abc " + shellQuote(in) + " x.m2v", "invalid size 'abc'"},
        {"--size 0% " + shellQuote(in) + " x.m2v", "invalid size '0%'"},
        {"--size -5% " + shellQuote(in) + " x.m2v", "invalid size '-5%'"},
        {"--size 12X " + shellQuote(in) + " x.m2v", "invalid size '12X'"},
        {"--bitrate fast " + shellQuote(in) + " x.m2v", "invalid bit rate 'fast'"},
        {"-r 2 --size 50% " + shellQuote(in) + " x.m2v", "exclude each other"},
        {"--bitrate 1M -r 1.5 " + shellQuote(in) + " x.m2v", "exclude each other"},
        // A pipe does not tell its length, so an absolute size cannot become a fraction of it.
        {"--size 200k - x.m2v <" + shellQuote(in), "use N% or --bitrate"},
    };
    for (const Case& c : cases) {
        const ToolRun t = runTool(c.args);
        EXPECT_EQ(t.exitCode, 2) << c.args;
        EXPECT_NE(t.stderrText.find(c.message), std::string::npos) << c.args << ": " << t.stderrText;
    }
    EXPECT_EQ(runTool("--help").exitCode, 0);
    EXPECT_EQ(runTool("--version").exitCode, 0);
    for (const char* verbose : {"-v", "--verbose"})
        EXPECT_TRUE(ranSilently(runTool(std::string(verbose) + " -q " + shellQuote(in) + " " +
                                        shellQuote(scratchPath("cli_verbose.m2v")))))
            << verbose;
}

// What cannot be used is refused with exit 1 and one line that names the
// file and the real reason, with no stale text of an earlier call behind it,
// and nothing is left behind.
TEST(Cli, RefusesWhatItCannotReadOrWrite) {
    const std::string in = testStream(kSmall);
    const std::string out = scratchPath("cli_refused.m2v");
    std::remove(out.c_str());
    const std::string missing = scratchPath("does-not-exist.m2v");
    const std::string unwritable = scratchPath("no-such-dir/out.m2v");
    const std::string folder = scratchPath("cli_refused_folder");
    mkdir(folder.c_str(), 0777);
    const std::string empty = scratchPath("empty.m2v");
    writeFile(empty, "");
    const std::string text = scratchPath("not-video.txt");
    writeFile(text, std::string(100000, 'x'));
    const std::string noise = scratchPath("cli_noise.bin");
    std::string bytes(100000, '\0');
    uint32_t state = 7;
    for (char& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = char(state >> 24);
    }
    writeFile(noise, bytes);

    const std::string notVideo = ": it is neither an MPEG-2 video elementary stream nor a container the tool reads\n";
    struct Case {
        std::string args;
        std::string message;  // all of standard error
    };
    const Case cases[] = {
        {shellQuote(missing) + " " + shellQuote(out),
         "mpeg2requant: cannot open '" + missing + "': No such file or directory\n"},
        {shellQuote(in) + " " + shellQuote(unwritable),
         "mpeg2requant: cannot write '" + unwritable + "': No such file or directory\n"},
        {shellQuote(folder) + " " + shellQuote(out), "mpeg2requant: '" + folder + "' is a directory\n"},
        {shellQuote(empty) + " " + shellQuote(out), "mpeg2requant: '" + empty + "' is empty\n"},
        {"- " + shellQuote(out) + " <" + shellQuote(empty), "mpeg2requant: the standard input is empty\n"},
        {shellQuote(text) + " " + shellQuote(out),
         "mpeg2requant: no MPEG-2 video sequence header found in '" + text + "'" + notVideo},
        {shellQuote(noise) + " " + shellQuote(out),
         "mpeg2requant: no MPEG-2 video sequence header found in '" + noise + "'" + notVideo},
        {"- " + shellQuote(out) + " <" + shellQuote(noise),
         "mpeg2requant: no MPEG-2 video sequence header found in the standard input" + notVideo},
    };
    for (const Case& c : cases) {
        const ToolRun t = runTool(c.args);
        EXPECT_EQ(t.exitCode, 1) << c.args;
        EXPECT_EQ(t.stderrText, c.message) << c.args;
    }
    // Nothing is left behind under the output's name, nor half-written beside it.
    EXPECT_EQ(fileSize(out), -1);
    EXPECT_FALSE(partFileBeside(out));
}

TEST(Cli, PipesGiveTheSameBytesAsFiles) {
    const std::string in = testStream(kSmall);
    const std::string viaFiles = scratchPath("cli_files.m2v");
    const std::string viaPipes = scratchPath("cli_pipes.m2v");
    ASSERT_TRUE(ranSilently(runTool("-q -r 2 --chunk 2048 " + shellQuote(in) + " " + shellQuote(viaFiles))));
    ASSERT_TRUE(ranSilently(runTool("-q -r 2 --chunk 2048 - - <" + shellQuote(in) + " >" + shellQuote(viaPipes))));
    EXPECT_GT(fileSize(viaFiles), 1000);
    EXPECT_EQ(fileSize(viaFiles), fileSize(viaPipes));
    EXPECT_TRUE(readFile(viaFiles) == readFile(viaPipes));
}

TEST(Cli, SummaryAndStats) {
    const std::string in = testStream(kSmall);
    const std::string out = scratchPath("cli_stats.m2v");
    const std::string stats = scratchPath("cli_stats.json");
    const ToolRun t = runTool("-r 1.5 --stats " + shellQuote(stats) + " " + shellQuote(in) + " " + shellQuote(out));
    ASSERT_EQ(t.exitCode, 0) << t.stderrText;
    const std::string json = readFile(stats);
    const std::string bytesIn = "\"bytes_in\": " + std::to_string(fileSize(in)) + ",";
    const std::string bytesOut = "\"bytes_out\": " + std::to_string(fileSize(out)) + ",";
    EXPECT_NE(json.find(bytesIn), std::string::npos) << json;
    EXPECT_NE(json.find(bytesOut), std::string::npos) << json;
    EXPECT_NE(json.find("\"pictures\": 25,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"frame_rate\": 25.000000,"), std::string::npos) << json;
    EXPECT_NE(t.stderrText.find("25 pictures"), std::string::npos) << t.stderrText;
    EXPECT_EQ(runTool("-q " + shellQuote(in) + " " + shellQuote(out)).stderrText, "");
    // Tiny samples carry headers between them; nothing is passed through, so nothing is reported.
    EXPECT_EQ(runTool("-q -r 2 --chunk 50 " + shellQuote(in) + " " + shellQuote(out)).stderrText, "");
}

// Containers are no longer refused: they go the container path and come back
// as the same kind of container (container_test.cpp judges what is in them).
// A program stream keeps its kind of packs, MPEG-1 system packs or MPEG-2
// ones, though both are called .mpg.
TEST(Cli, ContainersComeBackAsTheSameKind) {
    struct Case {
        const char* format;
        const char* name;
    };
    for (const Case c : {Case{"mpeg", "mpeg1packs.mpg"}, Case{"vob", "mpeg2packs.mpg"}, Case{"mpegts", "stream.ts"}}) {
        SCOPED_TRACE(c.format);
        const std::string container = scratchPath(std::string("container_") + c.name);
        const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i " + shellQuote(testStream(kSmall)) +
                                " -c:v mpeg2video -q:v 6 -f " + c.format + " " + shellQuote(container);
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const std::string out = scratchPath(std::string("container_out_") + c.name);
        ASSERT_TRUE(ranSilently(runTool("-q -r 2 " + shellQuote(container) + " " + shellQuote(out))));
        const std::string probe = "ffprobe -v error -show_entries format=format_name -of csv=p=0 ";
        EXPECT_EQ(commandOutput(probe + shellQuote(out)), commandOutput(probe + shellQuote(container)));
        // The byte behind a pack start code: 01 in its top bits for MPEG-2 packs, 0010 for MPEG-1 ones.
        EXPECT_EQ(uint8_t(readFile(out).at(4)) >> 6, uint8_t(readFile(container).at(4)) >> 6);
        EXPECT_LT(fileSize(out), fileSize(container));
    }
}

// An output that exists and is no regular file, a pipe here, is written in
// place rather than replaced by a renamed file.
TEST(Cli, WritesIntoAPipeGivenAsOutput) {
    const std::string in = testStream(kSmall);
    const std::string fifo = scratchPath("cli_fifo");
    const std::string copy = scratchPath("cli_fifo_copy.m2v");
    const std::string plain = scratchPath("cli_fifo_plain.m2v");
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string reader = "cat " + shellQuote(fifo) + " > " + shellQuote(copy) + " & ";
    ASSERT_EQ(std::system(("{ " + reader + REQUANT_TOOL " -q -r 2 " + shellQuote(in) + " " + shellQuote(fifo) +
                           " && wait; }")
                              .c_str()),
              0);
    ASSERT_TRUE(ranSilently(runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(plain))));
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_GT(fileSize(copy), 1000);
    EXPECT_TRUE(readFile(copy) == readFile(plain));
    std::remove(fifo.c_str());
}

// MPEG-1 video is not requantized: a stream of it alone is refused, leaving
// nothing; in front of MPEG-2 video its pictures pass through unchanged,
// with one warning.
TEST(Cli, MpegOneVideo) {
    const std::string mpeg1 =
        testStream({"mpeg1", "-q:v 4 -c:v mpeg1video -f mpeg1video", "testsrc2=size=176x144:rate=25", 1.0});
    const std::string out = scratchPath("mpeg1_out.m2v");
    std::remove(out.c_str());
    ToolRun t = runTool("-q -r 2 --chunk 3000 " + shellQuote(mpeg1) + " " + shellQuote(out));
    EXPECT_EQ(t.exitCode, 1);
    EXPECT_EQ(t.stderrText,
              "mpeg2requant: no MPEG-2 video in '" + mpeg1 + "': its video is MPEG-1 video, which is not requantized\n");
    EXPECT_EQ(fileSize(out), -1);
    EXPECT_FALSE(partFileBeside(out));

    const std::string joined = scratchPath("mpeg1_then_mpeg2.m2v");
    writeFile(joined, readFile(mpeg1) + readFile(testStream(kSmall)));
    t = runTool("-q -r 2 --chunk 3000 " + shellQuote(joined) + " " + shellQuote(out));
    ASSERT_EQ(t.exitCode, 0) << t.stderrText;
    const std::string warning = "MPEG-1 video";
    const size_t first = t.stderrText.find(warning);
    EXPECT_NE(first, std::string::npos) << t.stderrText;
    EXPECT_EQ(t.stderrText.find(warning, first + 1), std::string::npos) << t.stderrText;
    const Decodings input = decodeWithBoth(joined);
    ASSERT_TRUE(decodedCleanly(input));
    const Decodings output = decodeWithBoth(out);
    EXPECT_TRUE(decodedCleanly(output));
    // The first second's 25 pictures are the MPEG-1 video's.
    for (const auto& [in, requantized] :
         {std::pair{&input.ffmpeg, &output.ffmpeg}, std::pair{&input.libmpeg2, &output.libmpeg2}}) {
        ASSERT_EQ(in->frames.size(), 50u);
        ASSERT_EQ(requantized->frames.size(), 50u);
        EXPECT_TRUE(std::equal(in->frames.begin(), in->frames.begin() + 25, requantized->frames.begin()));
        EXPECT_FALSE(std::equal(in->frames.begin() + 25, in->frames.end(), requantized->frames.begin() + 25));
    }
}

TEST(Cli, LongStreamAtRatioOneWithSmallSamplesLosesNothing) {
    // Slice padding makes the output a little larger than the input, so some
    // output always waits beyond the sample's own buffer. On the tall, narrow
    // stream, with a slice every two macroblocks, so much piles up that it
    // must also leave in buffers of its own: more than the engine could hold.
    struct Case {
        StreamSpec spec;
        size_t pictures;
    };
    const Case cases[] = {
        {{"long_low_rate", "-bf 2 -g 12 -b:v 150k -maxrate 200k -bufsize 400k", "testsrc2=size=352x288:rate=25", 30.0},
         750},
        {kTallNarrow, 1500},
    };
    for (const Case& c : cases) {
        const std::string in = testStream(c.spec);
        const Decoded input = decodeWithFfmpeg(in);
        ASSERT_TRUE(input.clean) << input.errors;
        ASSERT_EQ(input.frames.size(), c.pictures);
        for (const char* feeding : {"--chunk 2048", "--random-chunks 11 --chunk 3000"}) {
            SCOPED_TRACE(c.spec.name + " " + feeding);
            const std::string out = scratchPath(c.spec.name + "_out.m2v");
            ASSERT_TRUE(ranSilently(runTool(std::string("-q -r 1 ") + feeding + " " + shellQuote(in) + " " + shellQuote(out))));
            EXPECT_GT(fileSize(out), fileSize(in));
            const Decoded d = decodeWithFfmpeg(out);
            EXPECT_TRUE(d.clean) << d.errors;
            EXPECT_TRUE(d.frames == input.frames) << d.frames.size() << " pictures";
        }
    }
    // More growth than the engine's 400 KiB spill buffer holds.
    EXPECT_GT(fileSize(scratchPath("tall_narrow_out.m2v")) - fileSize(testStream(cases[1].spec)), 400 * 1024);
}

// Threads change how fast, never what: the output of every stream, fed in
// every way, is the same bytes on one thread as on several, and with several
// the slices were really rewritten side by side.
TEST(Cli, SameOutputOnAnyNumberOfThreads) {
    std::vector<std::string> inputs;
    for (const StreamSpec& spec : kOracleStreams) inputs.push_back(testStream(spec));
    // A damaged copy of one of them, so that slices also leave unchanged.
    std::string damaged = readFile(inputs[1]);
    for (size_t i = 400; i < damaged.size(); i += 1499) damaged[i] = char(damaged[i] ^ 0x24);
    inputs.push_back(scratchPath("cli_threads_damaged.m2v"));
    writeFile(inputs.back(), damaged);

    const std::string one = scratchPath("cli_threads_1.m2v");
    const std::string several = scratchPath("cli_threads_n.m2v");
    const std::string stats = scratchPath("cli_threads.json");
    for (const std::string& in : inputs) {
        for (const char* feeding : {"", "--chunk 67108864", "--chunk 100000 --random-chunks 5", "--chunk 4096"}) {
            for (const char* ratio : {"1", "2"}) {
                const std::string common = std::string("-q -r ") + ratio + " " + feeding + " " + shellQuote(in) + " ";
                ASSERT_EQ(runTool("--threads 1 " + common + shellQuote(one)).exitCode, 0);
                ASSERT_EQ(runTool("--threads 5 --stats " + shellQuote(stats) + " " + common + shellQuote(several)).exitCode, 0);
                EXPECT_TRUE(readFile(one) == readFile(several)) << in << " " << feeding << " ratio " << ratio;
                if (std::string(feeding) != "--chunk 4096") {
                    EXPECT_EQ(readFile(stats).find("\"slices_side_by_side\": 0}"), std::string::npos) << readFile(stats);
                }
            }
        }
    }
}

// An output that is the input, by its own path or another one to the same
// file (a hard or a symbolic link), is refused as a usage error before
// anything is written: the input stays as it was and no temporary file is made.
TEST(Cli, RefusesToWriteOverItsInput) {
    const std::string bare = scratchPath("cli_same.m2v");
    writeFile(bare, readFile(testStream(kSmall)));
    const std::string ts = transportStreamOf(bare, "cli_same.ts");
    for (const std::string& in : {bare, ts}) {
        const std::string extension = in.substr(in.rfind('.'));
        const std::string hard = scratchPath("cli_same_hard" + extension);
        const std::string soft = scratchPath("cli_same_soft" + extension);
        std::remove(hard.c_str());
        std::remove(soft.c_str());
        ASSERT_EQ(link(in.c_str(), hard.c_str()), 0);
        ASSERT_EQ(symlink(in.c_str(), soft.c_str()), 0);
        const std::string before = readFile(in);
        const std::string otherPath = scratchPath("./" + in.substr(in.rfind('/') + 1));
        for (const std::string& out : {in, otherPath, hard, soft}) {
            SCOPED_TRACE(out);
            const ToolRun t = runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(out));
            EXPECT_EQ(t.exitCode, 2);
            EXPECT_NE(t.stderrText.find("the output '" + out + "' is the same file as the input '" + in + "'"),
                      std::string::npos)
                << t.stderrText;
            EXPECT_TRUE(readFile(in) == before);
            EXPECT_FALSE(partFileBeside(in));
            EXPECT_FALSE(partFileBeside(hard));
        }
        struct stat st;
        ASSERT_EQ(lstat(soft.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
}

// SIGINT, SIGTERM and SIGHUP end a run by the signal, as they end any
// program, and take its temporary file with them: an output there before
// stays as it was. The tool reads a pipe that the test keeps open once it
// has given half of a stream, so that the run waits with its temporary file
// made, on the bare path and on the transport stream's.
TEST(Cli, SignalsLeaveNoTemporaryFile) {
    const std::string bare =
        testStream({"cli_twenty_seconds", "-bf 2 -g 12 -q:v 6", "testsrc2=size=176x144:rate=25", 20.0});
    const std::string ts = transportStreamOf(bare, "cli_twenty_seconds.ts");
    // A tool that ended early must not end the test with it.
    signal(SIGPIPE, SIG_IGN);
    for (const std::string& in : {bare, ts}) {
        const std::string bytes = readFile(in);
        ASSERT_GT(bytes.size(), 1000000u);
        for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(in + ", signal " + std::to_string(signo));
            const std::string out = scratchPath("cli_signalled" + in.substr(in.rfind('.')));
            writeFile(out, "the output of an earlier run");
            // What an earlier run of the test may have left would be taken for this run's.
            ASSERT_EQ(std::system(("rm -f " + scratchPath(".cli_signalled.*.part*")).c_str()), 0);
            int feed[2];
            ASSERT_EQ(pipe(feed), 0);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, feed[0], STDIN_FILENO);
            posix_spawn_file_actions_addclose(&actions, feed[1]);
            // The tool starts with the default actions, whatever the test's are.
            posix_spawnattr_t attributes;
            posix_spawnattr_init(&attributes);
            sigset_t defaults;
            sigemptyset(&defaults);
            for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
            posix_spawnattr_setsigdefault(&attributes, &defaults);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
            const char* const args[] = {REQUANT_TOOL, "-q", "-r", "2", "-", out.c_str(), nullptr};
            pid_t pid = 0;
            ASSERT_EQ(posix_spawn(&pid, REQUANT_TOOL, &actions, &attributes, const_cast<char* const*>(args), environ),
                      0);
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attributes);
            close(feed[0]);
            for (size_t at = 0; at < bytes.size() / 2;) {
                const ssize_t n = write(feed[1], bytes.data() + at, bytes.size() / 2 - at);
                if (n <= 0) break;
                at += size_t(n);
            }
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!partFileBeside(out) && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(partFileBeside(out));
            kill(pid, signo);
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            close(feed[1]);
            EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
            EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, signo);
            EXPECT_FALSE(partFileBeside(out));
            EXPECT_EQ(readFile(out), "the output of an earlier run");
        }
    }
}

// A symbolic link as the output is written through: the file it ends at,
// through a chain of links or a relative one, or where none is yet, gets
// the output, and the link stays a link.
TEST(Cli, WritesThroughASymbolicLink) {
    const std::string in = testStream(kSmall);
    const std::string plain = scratchPath("cli_link_plain.m2v");
    ASSERT_TRUE(ranSilently(runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(plain))));
    const std::string dir = scratchPath("cli_link_targets");
    mkdir(dir.c_str(), 0777);
    const std::string link = scratchPath("cli_link.m2v");
    const std::string middle = scratchPath("cli_link_middle.m2v");
    struct Case {
        std::string linkTo;  // what the output link holds
        std::string target;  // where the output lands
        bool existing;
    };
    const Case cases[] = {
        {dir + "/existing.m2v", dir + "/existing.m2v", true},
        {"cli_link_targets/new.m2v", dir + "/new.m2v", false},
        {middle, dir + "/chained.m2v", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linkTo);
        std::remove(c.target.c_str());
        if (c.existing) writeFile(c.target, "the output of an earlier run");
        std::remove(link.c_str());
        std::remove(middle.c_str());
        ASSERT_EQ(symlink(c.linkTo.c_str(), link.c_str()), 0);
        ASSERT_EQ(symlink(c.target.c_str(), middle.c_str()), 0);
        ASSERT_TRUE(ranSilently(runTool("-q -r 2 " + shellQuote(in) + " " + shellQuote(link))));
        struct stat st;
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        char held[4096] = {};
        ASSERT_GT(readlink(link.c_str(), held, sizeof held - 1), 0);
        EXPECT_EQ(std::string(held), c.linkTo);
        EXPECT_TRUE(readFile(c.target) == readFile(plain));
        EXPECT_FALSE(partFileBeside(link));
        EXPECT_FALSE(partFileBeside(c.target));
    }
}

// One report on every path: a container's --stats holds every field of a
// bare stream's and the video's own figures, and its summary reads as the
// bare path's, its pictures summed over every video stream.
TEST(Cli, ContainersReportAsBareStreamsDo) {
    const std::string in = testStream(kSmall);
    const std::string ts = scratchPath("cli_two_videos.ts");
    if (fileSize(ts) <= 0) {
        const std::string input = "-fflags +genpts -i " + shellQuote(in);
        const std::string cmd = "ffmpeg -nostdin -loglevel error -y " + input + " " + input +
                                " -map 0:v -map 1:v -c copy -f mpegts " + shellQuote(ts + ".tmp") + " && mv " +
                                shellQuote(ts + ".tmp") + " " + shellQuote(ts);
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    const std::string stats = scratchPath("cli_report.json");
    struct Case {
        const char* options;
        const char* told;  // how both summaries tell the mode
    };
    for (const Case& c : {Case{"-r 1.5", ") at ratio 1.50, "}, Case{"--size 60%", ") for a target of "}}) {
        const std::string mode = c.options;
        SCOPED_TRACE(mode);
        const std::string bareOut = scratchPath("cli_report.m2v");
        const ToolRun bareRun = runTool(mode + " --stats " + shellQuote(stats) + " " + shellQuote(in) + " " +
                                        shellQuote(bareOut));
        ASSERT_EQ(bareRun.exitCode, 0) << bareRun.stderrText;
        const std::set<std::string> bareFields = statsFields(readFile(stats));
        const std::string out = scratchPath("cli_report.ts");
        const ToolRun t =
            runTool(mode + " --stats " + shellQuote(stats) + " " + shellQuote(ts) + " " + shellQuote(out));
        ASSERT_EQ(t.exitCode, 0) << t.stderrText;
        const std::string json = readFile(stats);
        const std::set<std::string> fields = statsFields(json);
        for (const std::string& f : bareFields) EXPECT_EQ(fields.count(f), 1u) << f << " missing from " << json;
        for (const char* f : {"video_bytes_in", "video_bytes_out", "video_streams"})
            EXPECT_EQ(fields.count(f), 1u) << f << " missing from " << json;
        EXPECT_NE(json.find("\"bytes_in\": " + std::to_string(fileSize(ts)) + ","), std::string::npos) << json;
        EXPECT_NE(json.find("\"bytes_out\": " + std::to_string(fileSize(out)) + ","), std::string::npos) << json;
        EXPECT_NE(json.find("\"pictures\": 50,"), std::string::npos) << json;
        EXPECT_NE(json.find("\"video_streams\": 2"), std::string::npos) << json;
        // The bare path's summary: the files' figures, the mode, then the video's.
        EXPECT_NE(bareRun.stderrText.find(c.told), std::string::npos) << bareRun.stderrText;
        const std::string summary = t.stderrText.substr(t.stderrText.rfind("mpeg2requant: "));
        const std::string head =
            "mpeg2requant: " + std::to_string(fileSize(ts)) + " -> " + std::to_string(fileSize(out)) + " bytes (";
        EXPECT_EQ(summary.rfind(head, 0), 0u) << summary;
        EXPECT_NE(summary.find(c.told), std::string::npos) << summary;
        EXPECT_NE(summary.find(", video "), std::string::npos) << summary;
        EXPECT_NE(summary.find(", 50 pictures in 2 video streams, 25.000 fps, "), std::string::npos) << summary;
        EXPECT_NE(summary.find(" MB/s\n"), std::string::npos) << summary;
    }
}

// A bare video stream whose output's name or --format asks for a container
// goes into that container, rather than under its name as it is or refused.
TEST(Cli, BareVideoGoesIntoTheContainerAskedFor) {
    const std::string in = testStream(kSmall);
    struct Case {
        std::string options;
        std::string output;
        const char* format;  // ffprobe's format_name
    };
    const Case cases[] = {
        {"", "cli_bare_in.ts", "mpegts"},
        {"--format mpegts", "cli_bare_in_format.m2v", "mpegts"},
        {"", "cli_bare_in.mpg", "mpeg"},
        {"", "cli_bare_in.MKV", "matroska,webm"},
    };
    const std::string probe = "ffprobe -v error -of default=nw=1:nk=1 ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const std::string out = scratchPath(c.output);
        const ToolRun t = runTool("-q -r 2 " + c.options + " " + shellQuote(in) + " " + shellQuote(out));
        ASSERT_TRUE(ranSilently(t));
        EXPECT_EQ(commandOutput(probe + "-show_entries format=format_name " + shellQuote(out)),
                  std::string(c.format) + "\n");
        // A transport stream lists its streams under its program too.
        EXPECT_EQ(commandOutput(probe + "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames " +
                                shellQuote(out) + " | head -n 1"),
                  "25\n");
    }
}

// On a terminal the progress line is cleared before the summary, which then
// stands on its line alone, on the bare path and on the container path.
TEST(Cli, ClearsTheProgressLineBeforeTheSummary) {
    const std::string bare = testStream(kSmall);
    for (const std::string& in : {bare, transportStreamOf(bare, "cli_progress.ts")}) {
        SCOPED_TRACE(in);
        const std::string out = scratchPath("cli_progress_out" + in.substr(in.rfind('.')));
        // script runs the tool on a terminal of its own and passes on what it wrote there.
        const std::string shown = commandOutput("script -qec " +
                                                shellQuote(std::string(REQUANT_TOOL) + " -r 2 " + shellQuote(in) + " " +
                                                           shellQuote(out)) +
                                                " /dev/null </dev/null");
        ASSERT_NE(shown.find("%  "), std::string::npos) << "no progress shown: " << shown;
        const size_t summary = shown.rfind("mpeg2requant: ");
        ASSERT_NE(summary, std::string::npos) << shown;
        ASSERT_GE(summary, 4u);
        EXPECT_EQ(shown.substr(summary - 4, 4), "\r\033[K") << shown;
    }
}
