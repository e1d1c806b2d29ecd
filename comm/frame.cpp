/*
 * Builds and parses the server link's frames. Each frame is a header of three little-endian 32-bit
 * fields (type, id, body length) followed by the body. Every builder goes through BuildFrame,
 * which allocates a zero-filled header-plus-body buffer, so bytes that are not written stay 0. The
 * port-status builders then fill DI bytes and 16-bit AI values into that body.
 */
#include "comm/frame.h"

#include <algorithm>
#include <cstring>

namespace {

// Least significant byte first: 0x01020304 is stored as 04 03 02 01, the order that GetU32 reads
// back.
void PutU32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v >> 16);
    out[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t GetU32(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
           (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

void PutU16(std::uint8_t* out, std::uint16_t v) {
    out[0] = static_cast<std::uint8_t>(v);
    out[1] = static_cast<std::uint8_t>(v >> 8);
}

// memcpy avoids an unaligned read of the caller's buffer. The value is read in host order, and
// PutU16 then writes it little-endian.
std::uint16_t AiValue(const void* ai, std::size_t i) {
    std::uint16_t v;
    std::memcpy(&v, static_cast<const std::uint8_t*>(ai) + 2 * i, sizeof v);
    return v;
}

// Negative counts are treated as 0.
std::size_t Count(int n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

}  // namespace

void EncodeHeader(const FrameHeader& header, std::uint8_t* out) {
    PutU32(out, header.type);
    PutU32(out + 4, header.id);
    PutU32(out + 8, header.length);
}

FrameHeader DecodeHeader(const std::uint8_t* in) {
    FrameHeader h;
    h.type = GetU32(in);
    h.id = GetU32(in + 4);
    h.length = GetU32(in + 8);
    return h;
}

bool HeaderWithinLimits(const FrameHeader& header) {
    return header.type <= kMaxFrameType && header.length <= kMaxFrameBody;
}

FrameBytes BuildFrame(std::uint32_t type, std::uint32_t id, const void* body, std::uint32_t length) {
    // Zero-filling means a null body or a zero length still gives `length` bytes of zeros after
    // the header.
    FrameBytes frame(kFrameHeaderSize + length, 0);
    EncodeHeader(FrameHeader{type, id, length}, frame.data());
    if (body != nullptr && length > 0) std::memcpy(frame.data() + kFrameHeaderSize, body, length);
    return frame;
}

FrameBytes BuildLoginFrame(bool first_time, int device_id) {
    // A login carries the device id in the header's id field and has an empty body.
    return BuildFrame(first_time ? CMD_LOGIN_FIRST : CMD_LOGIN, static_cast<std::uint32_t>(device_id),
                      nullptr, 0);
}

FrameBytes BuildSPDataFrame(int port, const void* data, std::uint32_t length) {
    return BuildFrame(CMD_DATA, static_cast<std::uint32_t>(port), data, length);
}

FrameBytes BuildPortStatusFrame(const void* di, int di_count, const void* ai, int ai_count) {
    FrameBytes frame = BuildFrame(CMD_PORT_STATUS, 0, nullptr, kPortStatusBody);
    std::uint8_t* body = frame.data() + kFrameHeaderSize;
    // DI bytes are capped at kPortStatusDiBytes and AI values at kPortStatusAiValues. Slots the
    // caller does not supply stay zero, so 5 DI bytes fill the first 5 and leave the rest 0.
    const std::size_t n_di = di ? std::min(Count(di_count), kPortStatusDiBytes) : 0;
    if (n_di > 0) std::memcpy(body, di, n_di);
    const std::size_t n_ai = ai ? std::min(Count(ai_count), kPortStatusAiValues) : 0;
    // AI values always start right after the full DI area, however many DI bytes were given.
    for (std::size_t i = 0; i < n_ai; ++i)
        PutU16(body + kPortStatusDiBytes + 2 * i, AiValue(ai, i));
    return frame;
}

FrameBytes BuildPortStatusListFrame(const void* di, int di_count, const void* ai, int ai_count) {
    const std::size_t n_di = di ? Count(di_count) : 0;
    const std::size_t n_ai = ai ? Count(ai_count) : 0;
    // Unlike the fixed frame, the body here is sized exactly and not capped. For example, 3 DI
    // bytes and 2 AI values give a 7-byte body, with the AI values at body offsets 3 and 5.
    FrameBytes frame = BuildFrame(CMD_PORT_STATUS, 0, nullptr,
                             static_cast<std::uint32_t>(n_di + 2 * n_ai));
    std::uint8_t* body = frame.data() + kFrameHeaderSize;
    if (n_di > 0) std::memcpy(body, di, n_di);
    for (std::size_t i = 0; i < n_ai; ++i) PutU16(body + n_di + 2 * i, AiValue(ai, i));
    return frame;
}

FrameBytes BuildPowerStatusFrame(const void* data, std::uint32_t length) {
    return BuildFrame(CMD_POWER_STATUS, 0, data, length);
}

FrameBytes BuildDeviceDataFrame(const void* data, std::uint32_t length) {
    return BuildFrame(CMD_DEVICE_DATA, 0, data, length);
}

