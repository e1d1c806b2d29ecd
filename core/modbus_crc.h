// CRC-16/MODBUS of a frame, as the serial monitor's frame routing checks it.
//
// The register is returned with its two bytes swapped, so that the high
// half of the result is the byte transmitted first: the nine characters
// "123456789" give 0x374B (the textbook check value 0x4B37, swapped), and
// a frame carries the result's high byte, then its low byte.
#pragma once

#include <cstdint>

// CRC of `length` bytes (reflected polynomial 0x8005, initial value 0xFFFF,
// no final XOR), bytes swapped. No bytes give 0xFFFF.
std::uint16_t Crc16Modbus(const unsigned char* bytes, std::uint32_t length);

// Whether the last two bytes of the frame are the CRC of the bytes before
// them, in transmission order. A frame shorter than 2 bytes has no valid CRC.
bool CheckModbusCrc(const unsigned char* frame, std::uint32_t length);
