// Slice layer. For now every slice leaves as it came.
#include "requant_engine.h"

void RequantEngine::processSlice() {
    copySliceUnchanged();
}

void RequantEngine::copySliceUnchanged() {
    copyBits(0);
    nextStartCode();
    if (!startCodeInWindow() || (dc.window & 0xFF) < 0x01 || (dc.window & 0xFF) > 0xAF) return;
    alignOutput();
    copyBits(32);
    nextStartCode();
    // Input that ends in front of the next start code ends with this slice:
    // what the scan left in the window belongs to it. The copy stays on a
    // byte boundary, so it needs no padding.
    if (!startCodeInWindow()) emitWindowBits();
}
