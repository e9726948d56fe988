// The stream's state as its headers leave it: what the slice layer reads
// of the sequence header and extension, the picture header and the picture
// coding extension. One value, so that a scout or a slice worker takes the
// state in front of a slice by one assignment and compares it by one ==.
#pragma once

#include <array>
#include <cstdint>
#include <tuple>

struct StreamHeaders {
    // Sequence header and sequence extension.
    int32_t horizontal_size = 0;
    int32_t vertical_size = 0;
    int32_t frame_rate_code = 0;
    int32_t frame_rate_extension_n = 0;
    int32_t frame_rate_extension_d = 0;
    bool progressive_sequence = false;
    int32_t chroma_format = 0;
    // Picture header and picture coding extension.
    int32_t picture_coding_type = 0;
    std::array<int32_t, 4> f_code = {};  // [0][0], [0][1], [1][0], [1][1]
    int32_t picture_structure = 0;
    bool top_field_first = false;
    bool frame_pred_frame_dct = false;
    bool concealment_motion_vectors = false;
    bool q_scale_type = false;
    bool intra_vlc_format = false;
    bool alternate_scan = false;
    bool repeat_first_field = false;
    bool progressive_frame = false;
    // The quantiser matrices in force, in natural order.
    std::array<uint8_t, 64> intraMatrix = {};
    std::array<uint8_t, 64> nonIntraMatrix = {};
    // What the headers say about whether slices can be requantized at all.
    bool pictureCodingExtensionSeen = false;  // since the last picture header
    bool scalableExtensionSeen = false;       // since the last sequence header

    // Every field, for the comparison.
    auto fields() const {
        return std::tie(horizontal_size, vertical_size, frame_rate_code, frame_rate_extension_n,
                        frame_rate_extension_d, progressive_sequence, chroma_format, picture_coding_type, f_code,
                        picture_structure, top_field_first, frame_pred_frame_dct, concealment_motion_vectors,
                        q_scale_type, intra_vlc_format, alternate_scan, repeat_first_field, progressive_frame,
                        intraMatrix, nonIntraMatrix, pictureCodingExtensionSeen, scalableExtensionSeen);
    }
};

inline bool operator==(const StreamHeaders& a, const StreamHeaders& b) {
    return a.fields() == b.fields();
}
inline bool operator!=(const StreamHeaders& a, const StreamHeaders& b) {
    return !(a == b);
}
