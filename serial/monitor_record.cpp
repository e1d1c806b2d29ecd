/*
 * Reads and writes the monitor driver's binary layouts with memcpy at fixed offsets, in host byte
 * order and with no alignment needed.
 */
#include "serial/monitor_record.h"

#include <cstring>

namespace tav {

namespace {
constexpr std::size_t kKindAt = 4;
constexpr std::size_t kLengthAt = 12;
constexpr std::size_t kPayloadAt = 56;
constexpr std::uint32_t kHeaderLength = 24;
}  // namespace

std::optional<MonitorRecord> DecodeMonitorRecord(const unsigned char* data, std::size_t n) {
    // At least 16 bytes are needed to cover the kind and length fields.
    if (n < kLengthAt + sizeof(std::uint32_t)) return std::nullopt;
    std::uint16_t kind;
    std::uint32_t length;
    std::memcpy(&kind, data + kKindAt, sizeof kind);
    std::memcpy(&length, data + kLengthAt, sizeof length);
    if (length < kHeaderLength) return std::nullopt;
    // A length of 24 gives an empty payload. A length of 34 needs 10 bytes from byte 56, so n must
    // be at least 66.
    const std::size_t payload = length - kHeaderLength;
    // n is checked against kPayloadAt first, so the subtraction cannot wrap.
    if (n < kPayloadAt || payload > n - kPayloadAt) return std::nullopt;
    MonitorRecord record;
    record.kind = kind;
    // The payload points into `data`, so the record is usable only while the caller's buffer
    // lives.
    record.payload = data + kPayloadAt;
    record.length = payload;
    return record;
}

std::array<unsigned char, 256> MonitorPortBlock(const std::string& device_path) {
    std::array<unsigned char, 256> block{};
    const std::uint32_t size = static_cast<std::uint32_t>(block.size());
    const std::size_t room = block.size() - 2 * sizeof(std::uint32_t);
    const std::uint32_t path_length =
        static_cast<std::uint32_t>(device_path.size() < room ? device_path.size() : room);
    std::memcpy(block.data(), &size, sizeof size);
    std::memcpy(block.data() + sizeof size, &path_length, sizeof path_length);
    std::memcpy(block.data() + 2 * sizeof(std::uint32_t), device_path.data(), path_length);
    return block;
}

}  // namespace tav
