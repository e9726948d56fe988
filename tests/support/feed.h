// Feeds a whole stream through an engine the way the filter does and collects the output.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "host_loop.h"
#include "requant_engine.h"

using Bytes = std::vector<uint8_t>;

// Output buffers that collect everything into one byte string: each sample's
// own buffer as large as the sample, further ones as large as that, 4096
// bytes at the end.
class CollectedOutput final : public mpeg2requant::OutputBuffers {
public:
    explicit CollectedOutput(Bytes& into) : m_into(into) {}
    // The size of the buffers lent for the samples from now on.
    void lend(uint32_t size) { m_sampleSize = size; }
    mpeg2requant::Buffer acquire(mpeg2requant::OutputPurpose purpose, uint32_t) override {
        // A zero-length sample still needs a real buffer.
        m_buffer.assign(purpose == mpeg2requant::OutputPurpose::end ? 4096 : std::max<uint32_t>(m_sampleSize, 1), 0);
        return {m_buffer.data(), uint32_t(m_buffer.size())};
    }
    bool deliver(uint32_t count) override {
        m_into.insert(m_into.end(), m_buffer.begin(), m_buffer.begin() + count);
        return true;
    }

private:
    Bytes& m_into;
    Bytes m_buffer;
    uint32_t m_sampleSize = 0;
};

// Samples end at the given offsets (ascending, inside the stream), fed
// through the host loop. The engine is drained at the end.
inline Bytes feedCut(RequantEngine& e, const Bytes& stream, const std::vector<size_t>& cuts) {
    Bytes result;
    CollectedOutput output(result);
    size_t begin = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t end : ends) {
        const Bytes sample(stream.begin() + long(begin), stream.begin() + long(end));
        output.lend(uint32_t(sample.size()));
        mpeg2requant::feedSample(e, sample.data(), uint32_t(sample.size()), nullptr, nullptr, 0, output);
        begin = end;
    }
    mpeg2requant::finishStream(e, output);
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
