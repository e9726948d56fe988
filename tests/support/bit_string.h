// A growable string of bits for building test streams, most significant bit first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class BitString {
public:
    // Appends the low n bits of value (n from 0 to 32).
    BitString& put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) putBit((value >> i) & 1);
        return *this;
    }
    // Appends bits written as text, e.g. "0000 0011 000"; spaces are ignored.
    BitString& put(const std::string& bits) {
        for (char c : bits)
            if (c == '0' || c == '1') putBit(c == '1');
        return *this;
    }
    BitString& putBytes(const std::vector<uint8_t>& bytes) {
        for (uint8_t b : bytes) put(b, 8);
        return *this;
    }
    BitString& alignZero() {
        while (m_bits % 8) putBit(false);
        return *this;
    }
    size_t bitCount() const { return m_bits; }
    // The bits so far, a last partial byte filled with zero bits.
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    void putBit(bool bit) {
        if (m_bits % 8 == 0) m_bytes.push_back(0);
        if (bit) m_bytes.back() |= uint8_t(0x80 >> (m_bits % 8));
        ++m_bits;
    }

    std::vector<uint8_t> m_bytes;
    size_t m_bits = 0;
};
