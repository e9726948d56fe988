// Damaged input: bit flips, a cut-off end, deleted byte ranges and inserted
// garbage. The tool finishes, the output does not grow, every intact picture
// comes through unchanged at ratio 1, and ffmpeg decodes as many pictures from
// the output as from the damaged input, with no more errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "streams.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes readBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void writeBytes(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

struct Random {
    uint64_t state;
    uint32_t next(uint32_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(state >> 33) % bound;
    }
};

// A damaged copy of a stream and, for each of its bytes, whether damage touched it.
struct Damaged {
    Bytes bytes;
    std::vector<bool> hit;
};

Damaged flipBits(const Bytes& in, Random& r, int count) {
    Damaged d{in, std::vector<bool>(in.size(), false)};
    for (int i = 0; i < count; ++i) {
        const uint32_t at = r.next(uint32_t(in.size()));
        d.bytes[at] ^= uint8_t(1u << r.next(8));
        d.hit[at] = true;
    }
    return d;
}

Damaged cutEnd(const Bytes& in, Random& r, int) {
    const size_t keep = in.size() / 2 + r.next(uint32_t(in.size() / 3));
    Damaged d{Bytes(in.begin(), in.begin() + long(keep)), std::vector<bool>(keep, false)};
    d.hit.back() = true;  // the unit that loses its end
    return d;
}

Damaged deleteRanges(const Bytes& in, Random& r, int count) {
    Damaged d{in, std::vector<bool>(in.size(), false)};
    for (int i = 0; i < count; ++i) {
        const size_t at = 1 + r.next(uint32_t(d.bytes.size() - 2000));
        const size_t n = 1 + r.next(1500);
        d.bytes.erase(d.bytes.begin() + long(at), d.bytes.begin() + long(at + n));
        d.hit.erase(d.hit.begin() + long(at), d.hit.begin() + long(at + n));
        d.hit[at - 1] = d.hit[at] = true;
    }
    return d;
}

Damaged insertGarbage(const Bytes& in, Random& r, int count) {
    Damaged d{in, std::vector<bool>(in.size(), false)};
    for (int i = 0; i < count; ++i) {
        const size_t at = 1 + r.next(uint32_t(d.bytes.size() - 2));
        Bytes garbage(1 + r.next(800));
        for (uint8_t& g : garbage) g = uint8_t(r.next(256));
        d.bytes.insert(d.bytes.begin() + long(at), garbage.begin(), garbage.end());
        d.hit.insert(d.hit.begin() + long(at), garbage.size(), true);
    }
    return d;
}

// The stream split at its start codes: [begin, end) of each unit and its start code value.
struct Unit {
    size_t begin, end;
    uint8_t code;
};

std::vector<Unit> units(const Bytes& s) {
    std::vector<Unit> u;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (!u.empty()) u.back().end = i;
            u.push_back({i, s.size(), s[i + 3]});
            i += 2;
        }
    }
    return u;
}

// Units whose decoding depends on no damaged byte: damage spoils its whole
// picture, and damage in a sequence header or extension everything up to the
// next sequence header.
std::vector<Unit> intactUnits(const Damaged& d) {
    const std::vector<Unit> all = units(d.bytes);
    auto touched = [&](const Unit& u) { return std::any_of(d.hit.begin() + long(u.begin), d.hit.begin() + long(u.end), [](bool h) { return h; }); };
    std::vector<bool> spoiled(all.size(), false);
    bool sequenceSpoiled = false;
    size_t pictureStart = 0;
    bool inPicture = false;
    for (size_t i = 0; i < all.size(); ++i) {
        const uint8_t c = all[i].code;
        if (c == 0xB3) sequenceSpoiled = false;
        if (c == 0x00 || c == 0xB3 || c == 0xB8) {
            inPicture = c == 0x00;
            pictureStart = i;
        }
        if (touched(all[i])) {
            if (c == 0xB3 || (c == 0xB5 && !inPicture)) sequenceSpoiled = true;
            for (size_t j = pictureStart; j <= i; ++j) spoiled[j] = true;
        }
        if (sequenceSpoiled) spoiled[i] = true;
    }
    // Damage later in a picture spoils the rest of it too.
    for (size_t i = 1; i < all.size(); ++i)
        if (spoiled[i - 1] && all[i].code != 0x00 && all[i].code != 0xB3 && all[i].code != 0xB8) spoiled[i] = true;
    std::vector<Unit> intact;
    for (size_t i = 0; i < all.size(); ++i) {
        const bool pictureUnit = all[i].code == 0x00 || (all[i].code >= 0x01 && all[i].code <= 0xAF);
        if (pictureUnit && !spoiled[i] && i + 1 < all.size()) intact.push_back(all[i]);
    }
    return intact;
}

// How many units, in order, appear in the output byte for byte (trailing zero stuffing aside).
size_t unitsFoundInOrder(const Bytes& damaged, const std::vector<Unit>& wanted, const Bytes& out) {
    size_t found = 0;
    auto from = out.begin();
    for (const Unit& u : wanted) {
        size_t end = u.end;
        while (end > u.begin + 4 && damaged[end - 1] == 0) --end;
        const auto hit = std::search(from, out.end(), damaged.begin() + long(u.begin), damaged.begin() + long(end));
        if (hit == out.end()) continue;
        ++found;
        from = hit + long(end - u.begin);
    }
    return found;
}

// The errors ffmpeg reported, one a line, while it decoded through all of them.
size_t errorLines(const Decoded& d) {
    return size_t(std::count(d.errors.begin(), d.errors.end(), '\n'));
}

struct Kind {
    const char* name;
    Damaged (*make)(const Bytes&, Random&, int);
    int count;
};

const Kind kKinds[] = {
    {"bitflips", flipBits, 25},
    {"cutend", cutEnd, 1},
    {"deleted", deleteRanges, 4},
    {"garbage", insertGarbage, 4},
};

}  // namespace

TEST(Damage, ToolRecoversAndPassesIntactPicturesOn) {
    const Bytes clean = readBytes(testStream(kOracleStreams[1]));  // interlaced 4:2:0 with B pictures
    for (const Kind& k : kKinds) {
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::string(k.name) + " seed " + std::to_string(seed));
            Random r{seed * 0x9E3779B97F4A7C15ull};
            const Damaged d = k.make(clean, r, k.count);
            const std::string tag = std::string("damaged_") + k.name + std::to_string(seed);
            const std::string in = scratchPath(tag + ".m2v");
            writeBytes(in, d.bytes);
            const Decoded input = decodeWithFfmpeg(in, false);
            ASSERT_TRUE(input.ran) << input.errors;
            const std::vector<Unit> intact = intactUnits(d);
            ASSERT_GT(intact.size(), 100u);
            for (const char* ratio : {"1", "2"}) {
                SCOPED_TRACE(std::string("ratio ") + ratio);
                const std::string out = scratchPath(tag + "_r" + ratio + ".m2v");
                const ToolRun t = runTool(std::string("-q --random-chunks ") + std::to_string(seed) + " --chunk 5000 -r " +
                                          ratio + " " + shellQuote(in) + " " + shellQuote(out));
                ASSERT_EQ(t.exitCode, 0) << t.stderrText;
                const Bytes o = readBytes(out);
                EXPECT_LE(o.size(), d.bytes.size() + d.bytes.size() / 50 + 1024);
                const Decoded output = decodeWithFfmpeg(out, false);
                EXPECT_TRUE(output.ran) << output.errors;
                EXPECT_EQ(output.frames.size(), input.frames.size());
                EXPECT_LE(errorLines(output), errorLines(input));
                if (ratio[0] == '1') {
                    EXPECT_EQ(unitsFoundInOrder(d.bytes, intact, o), intact.size());
                }
                std::printf("[ damage   ] %-8s seed %d ratio %s: %zu -> %zu bytes, %zu intact units, "
                            "ffmpeg errors %zu -> %zu\n",
                            k.name, int(seed), ratio, d.bytes.size(), o.size(), intact.size(), errorLines(input),
                            errorLines(output));
            }
        }
    }
}
