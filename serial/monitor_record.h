// Records of the serial-traffic monitor driver ("/dev/tarnevikfd"), which
// reports the traffic of a line another program drives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tav {

// Request numbers of the monitor driver.
constexpr unsigned long kMonitorConnect = 0x40086D0B;
constexpr unsigned long kMonitorReadMode = 0x6D10;
constexpr unsigned long kMonitorEnable = 0x6D0D;
constexpr unsigned long kMonitorUnload = 0x40086D09;

// Record kinds.
constexpr int kMonitorLineReceived = 3;  // bytes the line received
constexpr int kMonitorOtherWrote = 4;    // bytes the other program wrote

struct MonitorRecord {
    int kind = 0;
    const unsigned char* payload = nullptr;
    std::size_t length = 0;
};

// One record: a 16-bit kind at byte 4, a 32-bit length at byte 12, and
// (length - 24) payload bytes from byte 56, in the machine's byte order.
// Empty when the record is shorter than its header says or its length is
// below 24: such a record is skipped, never read past.
std::optional<MonitorRecord> DecodeMonitorRecord(const unsigned char* data, std::size_t n);

// Parameter block of the connect and unload requests: u32 256, u32 length
// of the device path, the path, zeros to 256 bytes.
std::array<unsigned char, 256> MonitorPortBlock(const std::string& device_path);

}  // namespace tav
