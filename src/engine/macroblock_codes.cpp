// The macroblock address increment, copied bit for bit on the engine's
// reader and writer; the other macroblock-level codes are read and written
// inline (macroblock_reading.h, macroblock_writing.h).
#include "requant_engine.h"
#include "vlc_tables.h"

int32_t RequantEngine::readMacroblockAddressIncrement() {
    int32_t increment = 0;
    uint32_t b = reader.peek(11);
    while (b < 24) {
        if (b == vlc::macroblockEscapeWindow)
            increment += vlc::kMacroblockEscapeIncrement;
        else if (b != vlc::macroblockStuffingWindow) {
            parseError = true;
            return 1;
        }
        copyBits(11);
        b = reader.peek(11);
    }
    const VlcEntry& code = b >= 1024  ? vlc::addressIncrementOne[b >> 10]
                           : b >= 128 ? vlc::addressIncrementShort[b >> 6]
                                      : vlc::addressIncrementLong[b];
    copyBits(code.length);
    return increment + code.value;
}
