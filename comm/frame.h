// Frames of the central-server link: a 12-byte header (type, id, body
// length; unsigned 32-bit little-endian each) followed by the body.
//
// Pure byte work: no sockets, no globals. Headers are encoded and decoded
// byte by byte so the wire format never depends on struct layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum FrameType : std::uint32_t {
    CMD_LOGIN = 0,
    CMD_OPEN_SP = 1,
    CMD_DATA = 2,
    CMD_CLOSE_SP = 3,
    CMD_PORT_STATUS = 4,
    CMD_KEEPALIVE = 5,
    CMD_POWER_STATUS = 13,
    CMD_DATA_MARK = 23,
    CMD_DATA_SPACE = 24,
    CMD_WRITE_DO = 25,
    CMD_DATA_EVEN = 26,
    CMD_DATA_ODD = 27,
    CMD_DELAY = 28,
    CMD_LOGIN_FIRST = 29,
    CMD_DEVICE_DATA = 30,
};

constexpr std::size_t kFrameHeaderSize = 12;
// Receiver limits: larger types or bodies mean the stream lost its framing.
constexpr std::uint32_t kMaxFrameType = 50;
constexpr std::uint32_t kMaxFrameBody = 4000;
constexpr std::size_t kReceiveBufferSize = 4096;

// The input-status report always carries 12 DI bytes and 8 AI words.
constexpr std::size_t kPortStatusDiBytes = 12;
constexpr std::size_t kPortStatusAiValues = 8;
constexpr std::size_t kPortStatusBody = kPortStatusDiBytes + 2 * kPortStatusAiValues;  // 28

struct FrameHeader {
    std::uint32_t type = 0;
    std::uint32_t id = 0;
    std::uint32_t length = 0;
};

void EncodeHeader(const FrameHeader& header, std::uint8_t* out);
FrameHeader DecodeHeader(const std::uint8_t* in);

// Type at most 50 and body at most 4000 bytes.
bool HeaderWithinLimits(const FrameHeader& header);

using FrameBytes = std::vector<std::uint8_t>;

// 12 + length zero-filled bytes: header, then `length` bytes of `body`
// (nothing is copied when body is null).
FrameBytes BuildFrame(std::uint32_t type, std::uint32_t id, const void* body, std::uint32_t length);

// The 12-byte login: type 29 while the unit logs in for the first time, else 0.
FrameBytes BuildLoginFrame(bool first_time, int device_id);

// Type 2: bytes received on a serial port that no device owns.
FrameBytes BuildSPDataFrame(int port, const void* data, std::uint32_t length);

// Type 4, 40 bytes: at most 12 DI bytes at body offset 0 and at most 8 AI
// values (16-bit, host order in, little-endian out) at body offset 12; what
// the counts do not cover stays zero.
FrameBytes BuildPortStatusFrame(const void* di, int di_count, const void* ai, int ai_count);

// Type 4 with a body of every DI byte followed by every AI value as a 16-bit
// little-endian word (length di_count + 2 * ai_count). Only the session's own
// SendPortStatus builds this form.
FrameBytes BuildPortStatusListFrame(const void* di, int di_count, const void* ai, int ai_count);

// Type 13, id 0.
FrameBytes BuildPowerStatusFrame(const void* data, std::uint32_t length);

// Type 30, id 0: one device report.
FrameBytes BuildDeviceDataFrame(const void* data, std::uint32_t length);

