// Test rig for the code readers and writers: one engine that reads a string
// of bits and writes into a small buffer whose bits can be read back as a
// string.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coefficient_codes.h"
#include "macroblock_reading.h"
#include "macroblock_writing.h"
#include "requant_engine.h"

class CodeRig {
public:
    RequantEngine e;

    // Points the reader at `bits` ('0' and '1'; other characters only group
    // them), followed by zero bits, and empties the output and parseError.
    void load(const std::string& bits) {
        input.assign(bits.size() / 8 + 1, 0);
        int n = 0;
        for (char c : bits) {
            if (c != '0' && c != '1') continue;
            if (c == '1') input[n / 8] = uint8_t(input[n / 8] | 0x80 >> (n % 8));
            ++n;
        }
        e.reader.readFrom(input.data(), input.data() + input.size());
        e.copyBits(0);
        e.writer.writeInto(output, output + sizeof output, 0);
        e.writer.pending = 0;
        e.writer.bits = 0;
        e.parseError = false;
    }

    // Bits the reader has consumed since load.
    int consumed() const { return int(e.reader.ptr() - input.data()) * 8 - e.reader.bitsLoaded(); }

    // Everything written since load, as '0' and '1'.
    std::string written() const {
        std::string bits;
        for (int i = 0; i < e.writer.position * 8; ++i) bits += char('0' + (output[i / 8] >> (7 - i % 8) & 1));
        for (int i = e.writer.bits - 1; i >= 0; --i) bits += char('0' + (e.writer.pendingBits() >> i & 1));
        return bits;
    }

private:
    std::vector<uint8_t> input;
    uint8_t output[256];
};

// A code word as printed in the tables, without its grouping spaces; a
// trailing s becomes the given sign bit.
inline std::string plainBits(const char* word, bool negative = false) {
    std::string bits;
    for (; *word != '\0'; ++word) {
        if (*word == '0' || *word == '1') bits += *word;
        if (*word == 's') bits += negative ? '1' : '0';
    }
    return bits;
}
