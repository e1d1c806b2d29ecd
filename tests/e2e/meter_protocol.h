// The wire protocol of the simulated field meter: a Modbus-RTU style read
// of one holding register that holds a temperature in tenths of a degree.
//
//   request  address, 0x03, 0x00, 0x00, 0x00, 0x01, CRC low, CRC high
//   reply    address, 0x03, 0x02, value high, value low, CRC low, CRC high
//
// Pure byte work, header only: the meter plug-in, the in-test simulator
// and the tav-fieldsim program all speak it from this one definition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fieldmeter {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kReadRegisters = 0x03;
constexpr std::size_t kRequestSize = 8;
constexpr std::size_t kReplySize = 7;

// CRC-16/MODBUS (reflected 0x8005, initial 0xFFFF); sent low byte first.
inline std::uint16_t Crc(const std::uint8_t* bytes, std::size_t length) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

inline void AppendCrc(Bytes& frame) {
    const std::uint16_t crc = Crc(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

inline bool CrcMatches(const std::uint8_t* frame, std::size_t length) {
    if (length < 3) return false;
    const std::uint16_t crc = Crc(frame, length - 2);
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

inline Bytes Request(std::uint8_t address) {
    Bytes frame{address, kReadRegisters, 0x00, 0x00, 0x00, 0x01};
    AppendCrc(frame);
    return frame;
}

inline Bytes Reply(std::uint8_t address, std::int16_t tenths) {
    const auto raw = static_cast<std::uint16_t>(tenths);
    Bytes frame{address, kReadRegisters, 0x02, static_cast<std::uint8_t>(raw >> 8),
                static_cast<std::uint8_t>(raw & 0xFF)};
    AppendCrc(frame);
    return frame;
}

// Whether the first kRequestSize bytes are a complete, intact request;
// its address in `address`.
inline bool ParseRequest(const std::uint8_t* bytes, std::size_t length, std::uint8_t& address) {
    if (length < kRequestSize) return false;
    const Bytes expected = Request(bytes[0]);
    for (std::size_t i = 0; i < kRequestSize; ++i)
        if (bytes[i] != expected[i]) return false;
    address = bytes[0];
    return true;
}

// Whether the first kReplySize bytes are an intact reply; its address and
// value.
inline bool ParseReply(const std::uint8_t* bytes, std::size_t length, std::uint8_t& address,
                       std::int16_t& tenths) {
    if (length < kReplySize) return false;
    if (bytes[1] != kReadRegisters || bytes[2] != 0x02 || !CrcMatches(bytes, kReplySize)) return false;
    address = bytes[0];
    tenths = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[3] << 8 | bytes[4]));
    return true;
}

}  // namespace fieldmeter
