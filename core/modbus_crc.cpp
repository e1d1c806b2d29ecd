#include "core/modbus_crc.h"

#include <array>

namespace {

// One step of the reflected register per possible low byte, made once at
// compile time.
constexpr std::array<std::uint16_t, 256> MakeTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>((crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> kTable = MakeTable();

}  // namespace

std::uint16_t Crc16Modbus(const unsigned char* bytes, std::uint32_t length) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint32_t i = 0; i < length; ++i)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ kTable[(crc ^ bytes[i]) & 0xFFu]);
    // The low byte of the register goes on the wire first.
    return static_cast<std::uint16_t>((crc << 8) | (crc >> 8));
}

bool CheckModbusCrc(const unsigned char* frame, std::uint32_t length) {
    if (frame == nullptr || length < 2) return false;
    const std::uint16_t crc = Crc16Modbus(frame, length - 2);
    return frame[length - 2] == (crc >> 8) && frame[length - 1] == (crc & 0xFFu);
}
