// Start codes and the headers between slices: copied bit for bit, with the
// fields the slice layer needs recorded and the bit rate divided by the ratio.
#include <algorithm>
#include <iterator>

#include "level_choice.h"
#include "requant_engine.h"
#include "start_codes.h"

namespace {
constexpr uint32_t kPictureStartCode = 0x00;
constexpr uint32_t kSequenceHeaderCode = 0xB3;
constexpr uint32_t kExtensionStartCode = 0xB5;
constexpr uint32_t kSequenceExtensionId = 1;
constexpr uint32_t kSequenceScalableExtensionId = 5;
constexpr uint32_t kQuantMatrixExtensionId = 3;
constexpr uint32_t kPictureCodingExtensionId = 8;

constexpr double kFrameRates[16] = {
    0.0,  24000.0 / 1001.0, 24.0, 25.0, 30000.0 / 1001.0, 30.0, 50.0, 60000.0 / 1001.0,
    60.0, -1.0,             -1.0, -1.0, -1.0,             -1.0, -1.0, -1.0,
};
}  // namespace

int32_t RequantEngine::parseHeaders() {
    for (;;) {
        nextStartCode();
        if (!startCodeInWindow()) return 0;
        const uint32_t v = reader.window() & 0xFF;
        if (v >= 0x01 && v <= 0xAF) return int32_t(v);
        // A start code with nothing behind it stays in the window.
        if (reader.ptr() == reader.end()) return 0;
        // Headers are parsed only whole: one that runs to the end of the
        // sample waits, from its start code on, for the rest to arrive. The
        // next start code must be whole too, or the scan behind the header
        // would stop short of it with header bytes still in the window.
        const uint8_t* const next = findStartCodePrefix(reader.ptr(), reader.end());
        if (!inputEndsAtStartCode && (!next || reader.end() - next < 4)) return -1;
        const uint8_t* const headerEnd = next ? next : reader.end();

        if (v == kSequenceHeaderCode) {
            readHeaderUpTo(&RequantEngine::readSequenceHeader, headerEnd);
        } else if (v == kPictureStartCode) {
            readHeaderUpTo(&RequantEngine::readPictureHeader, headerEnd);
        } else if (v == kExtensionStartCode) {
            const uint32_t id = uint32_t(*reader.ptr()) >> 4;
            if (id == kPictureCodingExtensionId) {
                readHeaderUpTo(&RequantEngine::readPictureCodingExtension, headerEnd);
            } else if (id == kSequenceExtensionId) {
                readHeaderUpTo(&RequantEngine::readSequenceExtension, headerEnd);
            } else if (id == kQuantMatrixExtensionId) {
                readHeaderUpTo(&RequantEngine::readQuantMatrixExtension, headerEnd);
            } else {
                if (id == kSequenceScalableExtensionId) headers.scalableExtensionSeen = true;
                alignOutput();
                copyBits(32);
                copyBits(4);
            }
        } else {
            alignOutput();
            copyBits(32);
        }
    }
}

// Reads a header with the reader bounded to the next start code. A header
// whose fields run past it is malformed and leaves unchanged instead; read
// on, it would swallow the start code and what follows it.
void RequantEngine::readHeaderUpTo(void (RequantEngine::*readHeader)(), const uint8_t* headerEnd) {
    const uint8_t* const end = reader.end();
    const Checkpoint start = checkpoint();
    const bool q_scale_type = headers.q_scale_type;
    reader.setEnd(headerEnd);
    (this->*readHeader)();
    if (reader.bitsLoaded() < 0) {
        rollBack(start);
        // The fields a malformed header read stay as read, but for
        // q_scale_type, which keeps its value from before the header: the
        // output of damaged streams is pinned to that.
        headers.q_scale_type = q_scale_type;
        alignOutput();
        copyBits(32);
    }
    reader.setEnd(end);
}

void RequantEngine::readSequenceHeader() {
    alignOutput();
    copyBits(32);
    headers.horizontal_size = int32_t(getCopyBits(12));
    headers.vertical_size = int32_t(getCopyBits(12));
    copyBits(4);  // aspect_ratio_information
    headers.frame_rate_code = int32_t(getCopyBits(4));
    const uint32_t bit_rate_value = reader.get(18);
    writer.put(policy->bitRateValue(*this, bit_rate_value), 18);
    copyBits(12);  // marker_bit, vbv_buffer_size_value, constrained_parameters_flag
    // A sequence header brings back the default matrices unless it loads its own.
    if (getCopyBits(1) == 1)
        readMatrix(headers.intraMatrix.data());
    else
        loadDefaultIntraMatrix();
    if (getCopyBits(1) == 1)
        readMatrix(headers.nonIntraMatrix.data());
    else
        loadDefaultNonIntraMatrix();
    headers.scalableExtensionSeen = false;
    ++sequenceHeaderCount;
}

void RequantEngine::readPictureHeader() {
    alignOutput();
    copyBits(32);
    copyBits(10);  // temporal_reference
    headers.picture_coding_type = int32_t(reader.peek(3));
    headers.pictureCodingExtensionSeen = false;
    ++pictureCount;
}

void RequantEngine::readPictureCodingExtension() {
    alignOutput();
    copyBits(32);
    copyBits(4);
    for (int32_t& f : headers.f_code) f = int32_t(getCopyBits(4));
    copyBits(2);  // intra_dc_precision
    headers.picture_structure = int32_t(getCopyBits(2));
    headers.top_field_first = getCopyBits(1) == 1;
    headers.frame_pred_frame_dct = getCopyBits(1) == 1;
    headers.concealment_motion_vectors = getCopyBits(1) == 1;
    headers.q_scale_type = getCopyBits(1) == 1;
    headers.intra_vlc_format = getCopyBits(1) == 1;
    headers.alternate_scan = getCopyBits(1) == 1;
    // repeat_first_field, chroma_420_type and progressive_frame are only
    // looked at: the copy of the rest behind them goes on from here, and
    // an extension cut short in front of them still leaves as it did.
    const uint32_t display = reader.peek(3);
    headers.repeat_first_field = (display >> 2) != 0;
    headers.progressive_frame = (display & 1) != 0;
    headers.pictureCodingExtensionSeen = true;
    fieldsCoded += headers.picture_structure == kFramePicture ? 2 : 1;
    fieldPeriodsShown += uint64_t(displayedFieldPeriods());
}

int32_t RequantEngine::displayedFieldPeriods() const {
    if (headers.picture_structure != kFramePicture) return 1;
    if (headers.progressive_sequence) return headers.repeat_first_field ? (headers.top_field_first ? 6 : 4) : 2;
    return headers.repeat_first_field && headers.progressive_frame ? 3 : 2;
}

double RequantEngine::pictureDuration() const {
    return frameRate > 0.0 ? displayedFieldPeriods() / (2.0 * frameRate) : 0.0;
}

void RequantEngine::loadDefaultIntraMatrix() {
    std::copy(std::begin(levels::kDefaultIntraMatrix), std::end(levels::kDefaultIntraMatrix),
              headers.intraMatrix.begin());
}

void RequantEngine::loadDefaultNonIntraMatrix() {
    headers.nonIntraMatrix.fill(16);
}

// Matrices come in zigzag order.
void RequantEngine::readMatrix(uint8_t* matrix) {
    for (int i = 0; i < 64; ++i) matrix[levels::kScan[0][i]] = uint8_t(getCopyBits(8));
}

// The luminance matrices; the chrominance ones of 4:2:2 and 4:4:4 are copied.
void RequantEngine::readQuantMatrixExtension() {
    alignOutput();
    copyBits(32);
    copyBits(4);
    if (getCopyBits(1) == 1) readMatrix(headers.intraMatrix.data());
    if (getCopyBits(1) == 1) readMatrix(headers.nonIntraMatrix.data());
}

void RequantEngine::readSequenceExtension() {
    alignOutput();
    copyBits(32);
    copyBits(4);
    copyBits(8);  // profile_and_level_indication
    headers.progressive_sequence = getCopyBits(1) == 1;
    headers.chroma_format = int32_t(getCopyBits(2));
    headers.horizontal_size = (headers.horizontal_size & 0xFFF) | int32_t(getCopyBits(2)) << 12;
    headers.vertical_size = (headers.vertical_size & 0xFFF) | int32_t(getCopyBits(2)) << 12;
    copyBits(12);  // bit_rate_extension
    copyBits(1);   // marker_bit
    copyBits(8);   // vbv_buffer_size_extension
    copyBits(1);   // low_delay
    headers.frame_rate_extension_n = int32_t(getCopyBits(2));
    headers.frame_rate_extension_d = int32_t(getCopyBits(5));
    frameRate = kFrameRates[headers.frame_rate_code & 15] * (headers.frame_rate_extension_n + 1) /
                (headers.frame_rate_extension_d + 1);
}
