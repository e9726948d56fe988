#include "oracle.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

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

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

CommandResult run(const std::string& command) {
    static int counter = 0;
    const std::string base = scratchPath("cmd" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    const std::string full = command + " >" + base + ".out 2>" + base + ".err";
    const int status = std::system(full.c_str());
    CommandResult r{WIFEXITED(status) ? WEXITSTATUS(status) : 128, slurp(base + ".out"), slurp(base + ".err")};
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

}  // namespace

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

long long fileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string testStream(const StreamSpec& spec) {
    const std::string path = cacheDir() + "/" + spec.name + ".m2v";
    if (fileSize(path) > 0) return path;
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

ToolRun runTool(const std::string& args) {
    // Braces keep redirections inside args in force.
    const CommandResult r = run("{ " + std::string(REQUANT_TOOL) + " " + args + "; }");
    return {r.exitCode, r.err};
}

Decoded decodeWithFfmpeg(const std::string& path) {
    const CommandResult r =
        run("ffmpeg -nostdin -hide_banner -loglevel error -xerror -i " + shellQuote(path) + " -f framemd5 -");
    Decoded d;
    d.clean = r.exitCode == 0 && r.err.empty();
    d.errors = r.err;
    for (const std::string& line : lines(r.out)) {
        if (line.empty() || line[0] == '#') continue;
        d.frames.push_back(line.substr(line.find_last_of(',') + 1));
    }
    return d;
}

Decoded decodeWithLibmpeg2(const std::string& path) {
    // mpeg2dec names each picture's hash after a running number; the hash alone is the picture.
    const CommandResult r = run("mpeg2dec -o md5 " + shellQuote(path));
    Decoded d;
    d.clean = r.exitCode == 0;
    d.errors = r.err;
    for (const std::string& line : lines(r.out)) {
        if (line.empty()) continue;
        d.frames.push_back(line.substr(0, line.find(' ')));
    }
    return d;
}
