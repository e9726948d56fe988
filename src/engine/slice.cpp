// Slice layer: the slice start code and header leave as they came apart from
// the quantiser code, macroblock addressing is copied bit for bit, and every
// coded macroblock is rewritten by the macroblock layer.
#include "quantiser_tables.h"
#include "requant_engine.h"

namespace {

// Why the slices of the current picture cannot be requantized, as a
// PassThroughKind bit, or 0 when they can.
int32_t passThroughKind(const RequantEngine& e) {
    if (!e.headers.pictureCodingExtensionSeen) return kPassMpeg1;
    if (e.headers.scalableExtensionSeen) return kPassScalable;
    if (e.headers.chroma_format == 0) return kPassChromaFormat0;
    if (e.headers.picture_coding_type == 4) return kPassDPicture;
    if (e.headers.picture_coding_type < 1 || e.headers.picture_coding_type > 3) return kPassUnknownPictureType;
    return 0;
}

}  // namespace

void RequantEngine::processSlice() {
    sliceStatus = kSliceNotRewritten;
    sliceStarted = false;
    const int32_t kind = passThroughKind(*this);
    if (kind != 0 || passSlicesUnchanged) {
        // Only a slice counts: the unit may still be headers that have not been read.
        if (copySliceUnchanged()) passThroughKinds |= kind;
        return;
    }

    copyBits(0);
    mbWidth = (headers.horizontal_size + 15) / 16;
    const int32_t height = headers.vertical_size;
    mbHeight = headers.progressive_sequence ? (height + 15) / 16 : 2 * ((height + 31) / 32);
    int32_t macroblockCount = mbWidth * mbHeight;
    if (headers.picture_structure != kFramePicture) macroblockCount >>= 1;

    MacroblockState mb{};
    int32_t macroblockAddress = 0;
    int32_t addressIncrement = 0;
    const int32_t started = startSlice(macroblockAddress, addressIncrement);
    if (started == 0) sliceStatus = kSliceDamaged;
    if (started != 1) {
        sliceData = nullptr;
        return;
    }
    parseError = false;

    while (macroblockAddress < macroblockCount) {
        if (addressIncrement == 0) {
            // 23 zero bits begin the next start code: the slice has ended.
            if (reader.peek(23) == 0) break;
            addressIncrement = readMacroblockAddressIncrement();
            if (parseError) break;
        }
        if (addressIncrement == 1) {
            if (processMacroblock(mb) == 0) break;
        } else {
            resetSkippedMacroblock(mb);
        }
        ++macroblockAddress;
        --addressIncrement;
    }
    // A damaged slice ends here too; the dispatcher resynchronises at the
    // next start code.
    sliceStatus = parseError ? kSliceDamaged : kSliceRewritten;
    parseError = false;
    sliceData = nullptr;
    if (deferSliceFlush)
        sliceFlushPending = true;
    else
        endSliceOutput();
}

// Slices of pictures the engine cannot requantize leave bit for bit. True
// when there was a slice to copy.
bool RequantEngine::copySliceUnchanged() {
    copyBits(0);
    nextStartCode();
    if (!startCodeInWindow() || (reader.window() & 0xFF) < 0x01 || (reader.window() & 0xFF) > 0xAF) return false;
    sliceStarted = true;
    alignOutput();
    copyBits(32);
    nextStartCode();
    // Input that ends in front of the next start code ends with this slice:
    // what the scan left in the window belongs to it. The copy stays on a
    // byte boundary, so it needs no padding.
    if (!startCodeInWindow()) emitWindowBits();
    return true;
}

int32_t RequantEngine::startSlice(int32_t& macroblockAddress, int32_t& addressIncrement) {
    parseError = false;
    nextStartCode();
    const int32_t slice_vertical_position = int32_t(reader.window() & 0xFF);
    if (!startCodeInWindow() || slice_vertical_position < 0x01 || slice_vertical_position > 0xAF) return -1;
    sliceStarted = true;
    alignOutput();
    // Behind the start code the reader loads every bit from memory, even
    // when the start code itself was put together from two samples.
    sliceData = reader.ptr();
    copyBits(32);

    const int32_t extension = readSliceHeader();
    const int32_t increment = readMacroblockAddressIncrement();
    if (parseError) return 0;
    blocksPerMacroblock = headers.chroma_format == 2 ? 8 : headers.chroma_format == 3 ? 12 : 6;
    macroblockAddress = (slice_vertical_position + 128 * extension - 1) * mbWidth + increment - 1;
    addressIncrement = 1;
    return 1;
}

int32_t RequantEngine::readSliceHeader() {
    const int32_t slice_vertical_position_extension = headers.vertical_size > 2800 ? int32_t(getCopyBits(3)) : 0;
    const uint32_t code = reader.get(5);
    const int32_t scale = headers.q_scale_type ? nonLinearScale[code] : int32_t(2 * code);
    quantScaleIn = scale == 0 ? 1 : scale;
    quantScaleOut = scale;
    writer.put(uint32_t(policy->sliceScale(*this, int32_t(code))), 5);
    lastQuantScaleOut = quantScaleOut;

    if (getCopyBits(1) == 1) {
        copyBits(8);  // intra_slice and the seven reserved_bits
        copyExtraInformation();
    }
    return slice_vertical_position_extension;
}

void RequantEngine::resetSkippedMacroblock(MacroblockState& mb) {
    for (int cc = 0; cc < 3; ++cc) {
        mb.dcPredIn[cc] = 0;
        mb.dcPredOut[cc] = 0;
    }
    // A skipped P-picture macroblock has a zero vector; B-picture ones reuse
    // the predictors.
    if (headers.picture_coding_type == 2) {
        for (int r = 0; r < 2; ++r) {
            mb.PMV[r][0][0] = 0;
            mb.PMV[r][0][1] = 0;
        }
    }
}
