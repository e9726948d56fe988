// Feeds arbitrary bytes through the tool's own transport stream and program
// stream rewrites, in the ratio or the size mode, and checks what they
// promise: the output does not depend on how the input arrives (whole, or
// in pieces of any size), and where no MPEG-2 video was found the output is
// the input, byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "program_rewriter.h"
#include "transport_rewriter.h"

namespace {

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "container_fuzzer: broken promise: %s\n", what);
    std::abort();
}

#define CHECK(condition) check(condition, #condition)

// Input layout: the container (0: 188-byte transport packets, 1: 192-byte
// ones, else a program stream), the ratio above 1 in steps of 0.04, the
// size mode's target in 1/256 of the input (0: the ratio mode), a seed for
// the pieces; then the container's bytes.
constexpr size_t kHeaderSize = 4;

struct Run {
    std::vector<uint8_t> output;
    size_t relays = 0;
};

RelaySettings settingsFor(const uint8_t* header) {
    RelaySettings s;
    s.ratioPercent = 100 + 4 * uint32_t(header[1]);
    if (header[2] != 0) s.target.fraction = header[2] / 256.0;
    return s;
}

// Pieces of 1 to 4096 bytes from the seed, or the whole input at once.
template <class Rewriter>
void feed(Rewriter& r, const uint8_t* data, size_t size, uint32_t seed) {
    if (seed == 0) {
        r.feed(data, size);
        return;
    }
    uint32_t state = seed;
    for (size_t at = 0; at < size;) {
        state = state * 1103515245u + 12345u;
        const size_t n = std::min<size_t>(size - at, 1 + (state >> 8) % 4096);
        r.feed(data + at, n);
        at += n;
    }
}

Run rewrite(const uint8_t* header, const uint8_t* data, size_t size, uint32_t seed) {
    Run run;
    const auto sink = [&run](const uint8_t* bytes, size_t n) { run.output.insert(run.output.end(), bytes, bytes + n); };
    const RelaySettings settings = settingsFor(header);
    if (header[0] <= 1) {
        TransportRewriter r(header[0] == 0 ? 188 : 192, [&](uint16_t, size_t) { return settings; }, sink);
        feed(r, data, size, seed);
        r.finish();
        CHECK(!r.failed());
        run.relays = r.relays().size();
        CHECK(r.bytesOut() == run.output.size());
    } else {
        ProgramRewriter r([&](uint8_t) { return settings; }, sink);
        feed(r, data, size, seed);
        r.finish();
        CHECK(r.ok());
        for (const ProgramRewriter::VideoStream& v : r.videoStreams()) run.relays += v.relay != nullptr;
        CHECK(r.bytesIn() == size);
        CHECK(r.bytesOut() == run.output.size());
    }
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeaderSize) return 0;
    const uint8_t* header = data;
    const uint8_t* container = data + kHeaderSize;
    const size_t length = size - kHeaderSize;
    const Run whole = rewrite(header, container, length, 0);
    const Run pieces = rewrite(header, container, length, uint32_t(header[3]) << 8 | 1);
    CHECK(pieces.output == whole.output);
    if (whole.relays == 0) CHECK(whole.output == std::vector<uint8_t>(container, container + length));
    return 0;
}
