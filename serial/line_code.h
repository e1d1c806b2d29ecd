// Pure helpers for the line framing of a serial port: the parity table of
// the byte-wise mark/space writes and the line code of the UART driver of
// raw-descriptor ports.
#pragma once

#include <array>
#include <cstdint>

#include "device_api/enum_parity.h"

namespace tav {

// 1 for every byte value with an odd number of one bits, else 0.
const std::array<std::uint8_t, 256>& ParityTable();

// The 16-bit line code of the raw-descriptor driver:
//   bits 15-8 bit rate, 7-5 character size, 4-2 parity, 1-0 stop-bit code.
// 9600 bit/s, 8 data bits, no parity, stop code 1 give 0xBEC5.
unsigned LineCode(int bit_rate, int char_size, EnumParity parity, int stop_bit_size);

}  // namespace tav
