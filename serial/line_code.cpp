/*
 * Computes pure framing values: a parity table built once, and the 16-bit line code packed from
 * the port's rate, size, parity and stop settings.
 */
#include "serial/line_code.h"

namespace tav {

const std::array<std::uint8_t, 256>& ParityTable() {
    // The table is built on first use, and the language makes the initialisation of this
    // function-local static thread-safe.
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> t{};
        for (unsigned b = 0; b < 256; ++b) {
            unsigned ones = 0;
            for (unsigned v = b; v != 0; v >>= 1) ones += v & 1u;
            // The entry is the low bit of the count of one bits: 0x07 has three, so its entry is
            // 1.
            t[b] = static_cast<std::uint8_t>(ones & 1u);
        }
        return t;
    }();
    return table;
}

unsigned LineCode(int bit_rate, int char_size, EnumParity parity, int stop_bit_size) {
    unsigned rate;
    switch (bit_rate) {
        case 300: rate = 0xB7; break;
        case 600: rate = 0xB8; break;
        case 1200: rate = 0xB9; break;
        case 2400: rate = 0xBB; break;
        case 4800: rate = 0xBC; break;
        case 19200: rate = 0xBF; break;
        case 38400: rate = 0xC0; break;
        default: rate = 0xBE; break;  // 9600, 115200 and every other rate
    }
    unsigned size;
    switch (char_size) {
        case 5: size = 0x60; break;
        case 6:
        case 7: size = 0x80; break;
        default: size = 0xC0; break;
    }
    unsigned par;
    switch (parity) {
        case kParityEven: par = 0x08; break;
        case kParityOdd: par = 0x0C; break;
        case kParityMark: par = 0x14; break;
        case kParitySpace: par = 0x10; break;
        default: par = 0x04; break;
    }
    unsigned stop;
    switch (stop_bit_size) {
        case 1: stop = 1; break;
        case 2: stop = 2; break;
        case 3: stop = 3; break;
        // Stop codes outside 1 to 3 give 0.
        default: stop = 0; break;
    }
    // Traced for 9600 bit/s, 8 bits, no parity and stop code 1: 0xBE00 | 0xC0 | 0x04 | 1 gives
    // 0xBEC5.
    return (rate << 8) | size | par | stop;
}

}  // namespace tav
