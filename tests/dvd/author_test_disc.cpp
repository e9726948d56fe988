// author_test_disc: the DVD-Video discs that the judges are tried on, authored
// with ffmpeg, spumux and dvdauthor.
//
//   author_test_disc NAME DIR
//
// Makes DIR/VIDEO_TS unless DIR is there already. The disc is built beside DIR
// and renamed into place whole, so that tests running side by side make it once.
//   pal    PAL 720x576, 30 s, AC-3 and MP2 audio, one subpicture stream of
//          three subtitles, three chapters
//   ntsc   NTSC 720x480 interlaced, 16:9, 20 s, LPCM audio, two chapters
//   split  pal with its title in two VOB files, cut inside a VOBU: dvdauthor
//          cuts only at 1 GiB, and libdvdread reads the files of a title set
//          as one address space whatever their sizes
//   menus  NTSC: a title menu of two buttons (titles 1 and 3); title set 1 with
//          a root menu of two buttons (its titles 1 and 2) and two titles;
//          title set 2 with one title; 4 s titles with MP2 audio
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr size_t kSector = 2048;

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a command in `dir`, its output appended to dir/log; false when it fails.
bool run(const std::string& dir, const std::string& command) {
    const std::string full = "cd " + quote(dir) + " && { " + command + "; } >>log 2>&1";
    if (std::system(full.c_str()) == 0) return true;
    std::cerr << "author_test_disc: failed: " << command << "\n(see " << dir << "/log)\n";
    return false;
}

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

const std::string kFfmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
// What dvdauthor takes: a program stream of 2048-byte packs at the DVD's mux rate, with navigation packs.
const std::string kDvdStream = " -f dvd -muxrate 10080000 -packetsize 2048 ";
// Moving pictures with grain, so that every picture has coefficients to requantize.
const std::string kPalVideo = "-f lavfi -i testsrc2=size=720x576:rate=25,noise=alls=12:allf=t ";
const std::string kNtscVideo = "-f lavfi -i testsrc2=size=720x480:rate=30000/1001,noise=alls=12:allf=t ";
const std::string kMpeg2 = "-c:v mpeg2video -b:v 5M -maxrate 8M -bufsize 1835k -bf 2 ";

std::string tone(int hertz) { return "-f lavfi -i sine=frequency=" + std::to_string(hertz) + ":sample_rate=48000 "; }

// A picture of the disc's size, transparent but for these rectangles of one colour (x0 x1 y0 y1 each).
bool overlay(const std::string& dir, const std::string& png, const std::string& size, const std::string& colour,
             const std::vector<std::vector<int>>& boxes) {
    std::string inside;
    for (const auto& b : boxes)
        inside += (inside.empty() ? "" : "+") + std::string("between(X,") + std::to_string(b[0]) + "," +
                  std::to_string(b[1]) + ")*between(Y," + std::to_string(b[2]) + "," + std::to_string(b[3]) + ")";
    const std::string filter = "color=c=black:s=" + size + ",format=rgba,geq=" + colour + ":a='255*(" + inside + ")'";
    return run(dir, kFfmpeg + "-f lavfi -i " + quote(filter) + " -frames:v 1 " + png);
}

// ffmpeg numbers the audio streams of each kind from that kind's first id;
// the title set lists MP2 as its second audio stream, which a player looks
// for at 0xC1.
bool renumberStream(const std::string& path, uint8_t from, uint8_t to) {
    std::string bytes = readBytes(path);
    if (bytes.empty() || bytes.size() % kSector) return false;
    for (size_t pack = 0; pack < bytes.size(); pack += kSector) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pack);
        size_t i = 14 + (p[13] & 7);
        while (i + 6 <= kSector && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            if (p[i + 3] == from) bytes[pack + i + 3] = static_cast<char>(to);
            i += 6 + (static_cast<size_t>(p[i + 4]) << 8 | p[i + 5]);
        }
    }
    return writeBytes(path, bytes);
}

bool dvdauthor(const std::string& dir, const std::string& xml) {
    return writeText(dir + "/disc.xml", xml) && run(dir, "dvdauthor -x disc.xml");
}

bool authorPal(const std::string& dir) {
    const std::string subtitles = R"(<subpictures><stream>
  <spu start="00:00:02.00" end="00:00:06.00" image="line.png"/>
  <spu start="00:00:12.00" end="00:00:16.00" image="box.png"/>
  <spu start="00:00:22.00" end="00:00:26.00" image="line.png"/>
</stream></subpictures>
)";
    return run(dir, kFfmpeg + kPalVideo + tone(440) + tone(660) + "-t 30 -map 0:v -map 1:a -map 2:a " + kMpeg2 +
                        "-g 12 -aspect 4:3 -ac 2 -c:a:0 ac3 -b:a:0 192k -c:a:1 mp2 -b:a:1 192k" + kDvdStream +
                        "pal.mpg") &&
           renumberStream(dir + "/pal.mpg", 0xc0, 0xc1) &&
           overlay(dir, "line.png", "720x576", "r=255:g=255:b=255", {{100, 500, 450, 500}}) &&
           overlay(dir, "box.png", "720x576", "r=255:g='255*gt(X,300)':b=0", {{150, 600, 420, 520}}) &&
           writeText(dir + "/subtitles.xml", subtitles) &&
           run(dir, "spumux -s 0 subtitles.xml <pal.mpg >pal-sub.mpg") && dvdauthor(dir, R"(<dvdauthor dest="disc">
  <vmgm><menus><video format="pal"/></menus></vmgm>
  <titleset><titles>
    <video format="pal" aspect="4:3"/>
    <audio lang="en"/><audio lang="de"/>
    <subpicture lang="en"/>
    <pgc><vob file="pal-sub.mpg" chapters="0,0:10,0:20"/></pgc>
  </titles></titleset>
</dvdauthor>
)");
}

bool authorNtsc(const std::string& dir) {
    return run(dir, kFfmpeg + kNtscVideo + tone(300) + "-t 20 " + kMpeg2 +
                        "-g 15 -flags +ilme+ildct -top 1 -aspect 16:9 -c:a pcm_dvd -ac 2" + kDvdStream + "ntsc.mpg") &&
           dvdauthor(dir, R"(<dvdauthor dest="disc">
  <vmgm><menus><video format="ntsc"/></menus></vmgm>
  <titleset><titles>
    <video format="ntsc" aspect="16:9" widescreen="nopanscan"/>
    <audio format="pcm" lang="en"/>
    <pgc><vob file="ntsc.mpg" chapters="0,0:10"/></pgc>
  </titles></titleset>
</dvdauthor>
)");
}

// The title VOB cut in two inside a VOBU: the sector after the middle one that
// starts a VOBU (a navigation pack has its PCI packet at byte 38).
bool splitTitle(const std::string& dir) {
    const std::string first = dir + "/disc/VIDEO_TS/VTS_01_1.VOB";
    const std::string bytes = readBytes(first);
    const size_t sectors = bytes.size() / kSector;
    size_t cut = sectors / 2;
    while (cut < sectors && bytes.compare(cut * kSector + 38, 4, std::string("\0\0\1\xbf", 4)) != 0) ++cut;
    cut += 7;
    if (cut >= sectors) return false;
    return writeBytes(dir + "/disc/VIDEO_TS/VTS_01_2.VOB", bytes.substr(cut * kSector)) &&
           writeBytes(first, bytes.substr(0, cut * kSector));
}

bool authorMenus(const std::string& dir) {
    const std::string buttons = R"(<subpictures><stream>
  <spu force="yes" start="00:00:00.00" highlight="highlight.png" select="select.png">
    <button name="left" x0="100" y0="200" x1="300" y1="260" right="right"/>
    <button name="right" x0="400" y0="200" x1="600" y1="260" left="left"/>
  </spu>
</stream></subpictures>
)";
    const std::vector<std::vector<int>> boxes = {{100, 300, 200, 260}, {400, 600, 200, 260}};
    bool made = run(dir, kFfmpeg + kNtscVideo + "-t 2 " + kMpeg2 + "-g 15 -aspect 4:3" + kDvdStream + "menu.mpg") &&
                overlay(dir, "highlight.png", "720x480", "r=255:g=255:b=0", boxes) &&
                overlay(dir, "select.png", "720x480", "r=255:g=0:b=0", boxes) &&
                writeText(dir + "/buttons.xml", buttons) &&
                run(dir, "spumux -m dvd buttons.xml <menu.mpg >menu-buttons.mpg");
    for (int t = 1; t <= 3 && made; ++t)
        made = run(dir, kFfmpeg + "-f lavfi -i testsrc2=size=720x480:rate=30000/1001,hue=h=" + std::to_string(90 * t) +
                            ",noise=alls=12:allf=t " + tone(300 * t) + "-t 4 " + kMpeg2 +
                            "-g 15 -aspect 4:3 -c:a mp2 -b:a 192k -ac 2" + kDvdStream + "title" + std::to_string(t) +
                            ".mpg");
    return made && dvdauthor(dir, R"(<dvdauthor dest="disc">
  <vmgm><menus><video format="ntsc"/>
    <pgc entry="title"><vob file="menu-buttons.mpg" pause="inf"/>
      <button name="left">jump title 1;</button><button name="right">jump title 3;</button>
    </pgc>
  </menus></vmgm>
  <titleset>
    <menus><video format="ntsc"/>
      <pgc entry="root"><vob file="menu-buttons.mpg" pause="inf"/>
        <button name="left">jump title 1;</button><button name="right">jump title 2;</button>
      </pgc>
    </menus>
    <titles><video format="ntsc"/><audio lang="en"/>
      <pgc><vob file="title1.mpg"/></pgc>
      <pgc><vob file="title2.mpg"/></pgc>
    </titles>
  </titleset>
  <titleset>
    <titles><video format="ntsc"/><audio lang="en"/>
      <pgc><vob file="title3.mpg"/></pgc>
    </titles>
  </titleset>
</dvdauthor>
)");
}

bool author(const std::string& name, const std::string& work) {
    if (name == "pal") return authorPal(work);
    if (name == "ntsc") return authorNtsc(work);
    if (name == "split") return authorPal(work) && splitTitle(work);
    if (name == "menus") return authorMenus(work);
    std::cerr << "author_test_disc: no disc named " << name << "\n";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: author_test_disc pal|ntsc|split|menus DIR\n";
        return 2;
    }
    const std::string name = argv[1];
    const std::string dest = argv[2];
    struct stat st {};
    if (stat((dest + "/VIDEO_TS").c_str(), &st) == 0) return 0;
    const std::string work = dest + ".part" + std::to_string(getpid());
    if (mkdir(work.c_str(), 0777) != 0) {
        std::perror(work.c_str());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    if (!author(name, work)) return 1;
    // Another run may have put the disc in place first; either one is the disc.
    if (std::rename((work + "/disc").c_str(), dest.c_str()) != 0 && stat((dest + "/VIDEO_TS").c_str(), &st) != 0) {
        std::perror(dest.c_str());
        return 1;
    }
    std::system(("rm -rf " + quote(work)).c_str());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::cerr << "author_test_disc: " << name << " authored in " << took.count() << " s\n";
    return 0;
}
