// Writes synthesized streams with the syntax ffmpeg never produces (field
// pictures, dual prime, 4:4:4, escapes, stuffing, ...) as fuzzer seeds, each
// behind the fuzzer's 5-byte header.
#include <cstdio>
#include <string>
#include <vector>

#include "stream_synth.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    std::vector<SynthOptions> all;
    SynthOptions o;
    o.width = 48;
    o.height = 32;
    o.frameTypes = "IPB";
    all.push_back(o);
    o.interlaced = true;
    o.concealmentVectors = true;
    all.push_back(o);
    o.fieldPictures = true;
    all.push_back(o);
    o.frameTypes = "IPP";
    o.dualPrime = true;
    all.push_back(o);
    o.fieldPictures = false;
    o.chroma_format = 3;
    all.push_back(o);
    o = SynthOptions{};
    o.width = 32;
    o.height = 2816;
    o.frameTypes = "IP";
    all.push_back(o);
    o = SynthOptions{};
    o.width = 768;
    o.height = 16;
    o.stuffing = true;
    o.sliceExtras = true;
    o.chroma_format = 2;
    all.push_back(o);

    // Ratio 3, a cut seed, full-size buffers; every other seed in the size mode, aiming at a third;
    // others announcing samples to the side-by-side engine, in the ratio mode two or four ahead.
    unsigned char header[] = {0x2C, 0x01, 0x35, 0x12, 0x01};
    const unsigned char modes[] = {0x01, 0x09, 0x15, 0x0D, 0x35};
    for (size_t i = 0; i < all.size(); ++i) {
        header[4] = modes[i % 5];
        const std::vector<uint8_t> stream = synthesizeStream(all[i]);
        const std::string path = std::string(argv[1]) + "/synth" + std::to_string(i);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return 1;
        std::fwrite(header, 1, sizeof header, f);
        std::fwrite(stream.data(), 1, stream.size(), f);
        std::fclose(f);
    }
    return 0;
}
