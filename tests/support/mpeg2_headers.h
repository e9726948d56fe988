// Writers of MPEG-2 video headers for test streams, field by field.
#pragma once

#include <cstdint>
#include <vector>

#include "bit_string.h"

// Each value must fit its field, since put keeps the low bits and silently drops the rest. The
// sizes are given whole and split between the sequence header and its extension.
struct SequenceParams {
    uint32_t horizontal_size = 16;
    uint32_t vertical_size = 32;
    uint32_t aspect_ratio_information = 1;
    uint32_t frame_rate_code = 3;
    // In units of 400 bit/s, so 15000 is 6 Mbit/s. The extension writes zero for the upper bits,
    // which leaves 18 bits for the value.
    uint32_t bit_rate_value = 15000;
    uint32_t vbv_buffer_size_value = 112;
    bool intraMatrix = false;
    bool nonIntraMatrix = false;
    uint32_t profile_and_level_indication = 0x48;
    uint32_t progressive_sequence = 1;
    uint32_t chroma_format = 1;
    uint32_t low_delay = 0;
    uint32_t frame_rate_extension_n = 0;
    uint32_t frame_rate_extension_d = 0;
};

struct PictureParams {
    uint32_t temporal_reference = 0;
    uint32_t picture_coding_type = 1;
    // Horizontal then vertical, first for forward and then for backward vectors; 15 marks a
    // direction without vectors.
    uint32_t f_code[4] = {15, 15, 15, 15};
    uint32_t intra_dc_precision = 0;
    uint32_t picture_structure = 3;
    uint32_t top_field_first = 1;
    uint32_t frame_pred_frame_dct = 1;
    uint32_t concealment_motion_vectors = 0;
    uint32_t q_scale_type = 0;
    uint32_t intra_vlc_format = 0;
    uint32_t alternate_scan = 0;
    uint32_t chroma_420_type = 1;  // 0 unless chroma_format is 4:2:0
    uint32_t progressive_frame = 1;
};

// Aligning here closes the unit before it, so the other writers may end in the middle of a byte.
inline void startCode(BitString& b, uint32_t value) {
    b.alignZero().put(0x000001, 24).put(value, 8);
}

inline void sequenceHeader(BitString& b, const SequenceParams& p) {
    startCode(b, 0xB3);
    // The low 12 bits; a width of 5000 is split into 904 here and 1 in the extension.
    b.put(p.horizontal_size & 0xFFF, 12).put(p.vertical_size & 0xFFF, 12);
    b.put(p.aspect_ratio_information, 4).put(p.frame_rate_code, 4);
    b.put(p.bit_rate_value, 18).put(1, 1).put(p.vbv_buffer_size_value, 10).put(0, 1);
    // Intra matrix first. The test weights lie between 8 and 207: none is zero, which the standard
    // forbids, and the first is 8, as an intra matrix must start.
    for (bool load : {p.intraMatrix, p.nonIntraMatrix}) {
        b.put(load ? 1 : 0, 1);
        if (load)
            for (uint32_t i = 0; i < 64; ++i) b.put(8 + (i * 7) % 200, 8);
    }
}

// Must come straight after the sequence header; without it a decoder takes the stream for MPEG-1.
inline void sequenceExtension(BitString& b, const SequenceParams& p) {
    startCode(b, 0xB5);
    b.put(1, 4).put(p.profile_and_level_indication, 8).put(p.progressive_sequence, 1).put(p.chroma_format, 2);
    b.put(p.horizontal_size >> 12, 2).put(p.vertical_size >> 12, 2);
    b.put(0, 12).put(1, 1).put(0, 8).put(p.low_delay, 1);
    b.put(p.frame_rate_extension_n, 2).put(p.frame_rate_extension_d, 5);
}

inline void groupOfPictures(BitString& b) {
    startCode(b, 0xB8);
    b.put(0x8, 25).put(1, 1).put(0, 1);  // time code, closed_gop, broken_link
}

inline void pictureHeader(BitString& b, const PictureParams& p) {
    startCode(b, 0x00);
    b.put(p.temporal_reference, 10).put(p.picture_coding_type, 3).put(0xFFFF, 16);
    // MPEG-2 keeps these MPEG-1 fields at fixed values; the vector ranges in use are the f_code
    // values of the picture coding extension.
    if (p.picture_coding_type == 2 || p.picture_coding_type == 3) b.put(0, 1).put(7, 3);
    if (p.picture_coding_type == 3) b.put(0, 1).put(7, 3);
    b.put(0, 1);  // extra_bit_picture
}

inline void pictureCodingExtension(BitString& b, const PictureParams& p) {
    startCode(b, 0xB5);
    b.put(8, 4);
    for (uint32_t f : p.f_code) b.put(f, 4);
    b.put(p.intra_dc_precision, 2).put(p.picture_structure, 2).put(p.top_field_first, 1);
    b.put(p.frame_pred_frame_dct, 1).put(p.concealment_motion_vectors, 1);
    b.put(p.q_scale_type, 1).put(p.intra_vlc_format, 1).put(p.alternate_scan, 1);
    // repeat_first_field, chroma_420_type, progressive_frame, composite_display_flag
    b.put(0, 1).put(p.chroma_420_type, 1).put(p.progressive_frame, 1).put(0, 1);
}

inline void sequenceEnd(BitString& b) {
    startCode(b, 0xB7);
}

// The bytes go in unchanged, so they must not hold a start-code prefix, which would end the user
// data early.
inline void userData(BitString& b, const std::vector<uint8_t>& bytes) {
    startCode(b, 0xB2);
    b.putBytes(bytes);
}

// An extension other than the sequence and picture coding extensions.
inline void otherExtension(BitString& b, uint32_t id, const std::vector<uint8_t>& body) {
    startCode(b, 0xB5);
    // The id fills half a byte and the high four bits of body[0] complete it: id 2 with a first
    // byte of 0x50 gives 0x25.
    b.put(id, 4).put(body.empty() ? 0 : body[0] >> 4, 4);
    for (size_t i = 1; i < body.size(); ++i) b.put(body[i], 8);
}

// An intra slice of `macroblocks` coded macroblocks whose blocks hold only a
// DC differential of 0, for pictures with frame_pred_frame_dct 1. Pictures
// taller than 2800 lines carry a slice_vertical_position_extension (here 0).
inline void flatIntraSlice(BitString& b, uint32_t row, uint32_t quantiser_scale_code, uint32_t macroblocks,
                           uint32_t blocksPerMacroblock = 6, bool intraVlcFormat = false, bool tall = false) {
    // The row is written as the start-code value itself, so the top row is 1.
    startCode(b, row);
    if (tall) b.put(0, 3);
    b.put(quantiser_scale_code, 5).put(0, 1);
    for (uint32_t m = 0; m < macroblocks; ++m) {
        b.put("1").put("1");  // macroblock_address_increment 1, macroblock_type intra
        for (uint32_t i = 0; i < blocksPerMacroblock; ++i) {
            // The first four blocks are luminance, whose code for size 0 differs from that of
            // chrominance.
            b.put(i < 4 ? "100" : "00");  // dct_dc_size 0
            b.put(intraVlcFormat ? "0110" : "10");  // end of block
        }
    }
}
