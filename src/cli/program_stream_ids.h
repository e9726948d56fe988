// libavformat's program stream muxers number their streams themselves, each
// kind from its first id on (MPEG audio from 0xC0, AC-3 from 0x80, …). A
// program stream whose ids are numbered otherwise gets them back here: the
// muxer's bytes pass through on their way to the file, and the stream ids of
// PES packets and the system header, and the sub-stream ids of private
// stream 1, are mapped from the muxer's to the input's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class OutputFile;

class ProgramStreamIds {
public:
    explicit ProgramStreamIds(OutputFile& out);

    // Packets of `muxerId` (a stream id from 0xC0 on, else a sub-stream id
    // of private stream 1) leave as `inputId`.
    void keep(uint8_t muxerId, uint8_t inputId);
    bool changesAny() const;

    // False when the bytes could not be written (errno tells why). What ends
    // inside a packet waits for the rest.
    bool put(const uint8_t* data, size_t size);
    // Writes what still waits.
    bool finish();

private:
    void renumber(uint8_t* unit, size_t size) const;

    OutputFile& m_out;
    std::array<uint8_t, 256> m_streamIds;
    std::array<uint8_t, 256> m_subStreamIds;
    std::vector<uint8_t> m_pending;
    bool m_lost = false;  // bytes that are no program stream: passed on as they are
};
