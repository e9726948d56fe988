// Feeds a whole stream through an engine the way the filter does and collects the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "requant_engine.h"

using Bytes = std::vector<uint8_t>;

// Samples end at the given offsets (ascending, inside the stream); the output
// buffer of each sample is as large as the sample. The engine is drained at the end.
inline Bytes feedCut(RequantEngine& e, const Bytes& stream, const std::vector<size_t>& cuts) {
    Bytes result;
    size_t begin = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t end : ends) {
        const Bytes sample(stream.begin() + long(begin), stream.begin() + long(end));
        Bytes out(sample.size());
        // A zero-length sample still needs real buffers.
        Bytes dummy(1);
        const uint8_t* in = sample.empty() ? dummy.data() : sample.data();
        uint8_t* o = out.empty() ? dummy.data() : out.data();
        if (e.beginSample(in, uint32_t(sample.size()), o, uint32_t(out.size())) == 1) {
            const int32_t n = e.finishSample();
            result.insert(result.end(), o, o + n);
        }
        begin = end;
    }
    Bytes tail(4096);
    for (uint32_t n; (n = e.drainAtEnd(tail.data(), uint32_t(tail.size()))) > 0;)
        result.insert(result.end(), tail.begin(), tail.begin() + n);
    return result;
}

inline Bytes feedChunks(RequantEngine& e, const Bytes& stream, size_t chunk) {
    std::vector<size_t> cuts;
    for (size_t c = chunk; c < stream.size(); c += chunk) cuts.push_back(c);
    return feedCut(e, stream, cuts);
}

// The stream with every run of zero bytes in front of a start-code prefix cut
// to the prefix's own two: output that differs only in zero stuffing compares equal.
inline Bytes withoutStuffing(const Bytes& s) {
    Bytes r;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] != 0) {
            r.push_back(s[i++]);
            continue;
        }
        size_t j = i;
        while (j < s.size() && s[j] == 0) ++j;
        const bool prefix = j < s.size() && s[j] == 1 && j - i >= 2;
        r.insert(r.end(), prefix ? 2 : j - i, 0);
        i = j;
    }
    return r;
}
