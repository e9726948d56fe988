// Tells MPEG-2 video from MPEG-1 video by the start code behind the first
// sequence header: only MPEG-2 video has a sequence extension
// (extension_start_code_identifier 1) there. The bytes come in pieces, each
// with a number of the caller's (the PES packet they come from), and the
// probe tells which piece that sequence header's start code began in.
#pragma once

#include <cstddef>
#include <cstdint>

class SequenceProbe {
public:
    enum Verdict {
        kUndecided,
        kMpeg2,
        kMpeg1,  // another start code behind the sequence header
        kOther,  // an extension behind it, but no sequence extension
    };

    Verdict scan(const uint8_t* data, size_t size, uint64_t piece = 0) {
        for (size_t i = 0; i < size && m_verdict == kUndecided; ++i) {
            const uint8_t b = data[i];
            if (m_state == kExtensionId) {
                m_verdict = (b >> 4) == 1 ? kMpeg2 : kOther;
                break;
            }
            m_window = m_window << 8 | b;
            for (int k = 3; k > 0; --k) m_pieceOf[k] = m_pieceOf[k - 1];
            m_pieceOf[0] = piece;
            if ((m_window & 0xFFFFFF00u) != 0x00000100u) continue;
            if (b == 0xB3) {
                m_state = kAfterSequence;
                m_sequencePiece = m_pieceOf[3];
            } else if (m_state == kAfterSequence) {
                if (b == 0xB5)
                    m_state = kExtensionId;
                else
                    m_verdict = kMpeg1;
            }
        }
        return m_verdict;
    }
    Verdict verdict() const { return m_verdict; }
    // The piece the last sequence header's start code began in.
    uint64_t sequencePiece() const { return m_sequencePiece; }

private:
    enum State { kLooking, kAfterSequence, kExtensionId };
    uint32_t m_window = 0xFFFFFFFFu;  // the last bytes, the newest lowest
    uint64_t m_pieceOf[4] = {};       // the pieces of the window's bytes, the newest first
    uint64_t m_sequencePiece = 0;
    State m_state = kLooking;
    Verdict m_verdict = kUndecided;
};
