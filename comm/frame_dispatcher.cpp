#include "comm/frame_dispatcher.h"

#include <exception>
#include <string>

#include "settings/settings.h"
#include "comm/comm_log.h"
#include "hal/board_model.h"

using tav::comm::Log;

namespace {

// Field readers over a body of `length` bytes: bytes past the body read as
// zero, so a short body never exposes what an earlier frame left behind.
std::uint8_t ByteAt(const std::uint8_t* body, std::uint32_t length, std::uint32_t off) {
    return (body != nullptr && off < length) ? body[off] : 0;
}

std::uint16_t U16At(const std::uint8_t* body, std::uint32_t length, std::uint32_t off) {
    return static_cast<std::uint16_t>(ByteAt(body, length, off) |
                                      (ByteAt(body, length, off + 1) << 8));
}

std::uint32_t U32At(const std::uint8_t* body, std::uint32_t length, std::uint32_t off) {
    return static_cast<std::uint32_t>(U16At(body, length, off)) |
           (static_cast<std::uint32_t>(U16At(body, length, off + 2)) << 16);
}

}  // namespace

DispatchConfig DispatchConfig::FromSettings() {
    DispatchConfig c;
    c.device_id = ::device_id;
    c.board_version = ::board_version;
    c.port_count = tav::BoardSerialPorts(::fsu_model);
    return c;
}

FrameDispatcher::FrameDispatcher(FrameActions& actions, SessionEvents& events, DispatchConfig config)
    : actions_(actions), events_(events), config_(config) {}

void FrameDispatcher::Dispatch(const FrameHeader& header, const std::uint8_t* body) {
    try {
        Act(header, body);
    } catch (const std::exception& e) {
        // A bad argument from the server (data bits the port refuses, say)
        // must not end the link: log it and read the next frame.
        Log("FrameDispatcher type " + std::to_string(header.type) + " id " +
            std::to_string(header.id) + " failed: " + e.what());
    }
}

void FrameDispatcher::Act(const FrameHeader& h, const std::uint8_t* body) {
    switch (h.type) {
    case CMD_LOGIN:
    case CMD_LOGIN_FIRST:
        // The server may acknowledge either login type with either type.
        if (h.id == static_cast<std::uint32_t>(config_.device_id)) {
            Log("登录正常！");
            events_.OnLoginAcknowledged();
        }
        return;
    case CMD_KEEPALIVE:
        Log("TAVDevice得到保持！");
        events_.OnKeepalive();
        return;
    case CMD_OPEN_SP:
        return OpenPort(h, body);
    case CMD_DATA:
        return WritePort(h, body, 0);
    case CMD_DATA_EVEN:
        return WritePort(h, body, 1);
    case CMD_DATA_ODD:
        return WritePort(h, body, 2);
    case CMD_DATA_MARK:
        return WritePort(h, body, 3);
    case CMD_DATA_SPACE:
        return WritePort(h, body, 4);
    case CMD_CLOSE_SP:
        return ClosePort(h);
    case CMD_DELAY:
        return Delay(h, body);
    case CMD_WRITE_DO:
        return WriteDo(h, body);
    default:
        // Types 4, 13, 30 and anything else up to 50: read and discarded.
        return;
    }
}

bool FrameDispatcher::PortAccepted(const FrameHeader& h, const char* what) {
    // Remote ids must not create port objects the board does not have
    // (network ports from 10001 up included).
    if (h.id < static_cast<std::uint32_t>(config_.port_count)) return true;
    Log(std::string(what) + " port " + std::to_string(h.id) + " not on this board, ignored");
    return false;
}

void FrameDispatcher::OpenPort(const FrameHeader& h, const std::uint8_t* body) {
    if (h.length == 0) {
        Log("CMD_OPEN_SP without a bit rate, ignored");
        return;
    }
    if (!PortAccepted(h, "CMD_OPEN_SP")) return;
    // Unsigned: 38400 and 57600 need all 16 bits.
    const int bit_rate = U16At(body, h.length, 0);
    int char_size = 8, stop_bits = 1;
    if (h.length == 6) {
        char_size = ByteAt(body, h.length, 4);
        stop_bits = ByteAt(body, h.length, 5);
    }
    actions_.OpenSP(static_cast<int>(h.id), bit_rate, char_size, stop_bits);
}

void FrameDispatcher::WritePort(const FrameHeader& h, const std::uint8_t* body, int parity) {
    if (h.length == 0) {
        Log("CMD_DATA type " + std::to_string(h.type) + " without bytes, ignored");
        return;
    }
    if (!PortAccepted(h, "CMD_DATA")) return;
    actions_.WriteSP(static_cast<int>(h.id), body, static_cast<int>(h.length), parity);
}

void FrameDispatcher::ClosePort(const FrameHeader& h) {
    if (!PortAccepted(h, "CMD_CLOSE_SP")) return;
    actions_.CloseSP(static_cast<int>(h.id));
}

void FrameDispatcher::Delay(const FrameHeader& h, const std::uint8_t* body) {
    if (h.length == 0) {
        Log("CMD_DELAY without a count, ignored");
        return;
    }
    if (!PortAccepted(h, "CMD_DELAY")) return;
    std::uint32_t count = U32At(body, h.length, 0);
    if (count > kMaxDelayCount) {
        Log("CMD_DELAY count " + std::to_string(count) + " cut to " +
            std::to_string(kMaxDelayCount));
        count = kMaxDelayCount;
    }
    actions_.DelayData(static_cast<int>(h.id), count);
}

void FrameDispatcher::WriteDo(const FrameHeader& h, const std::uint8_t* body) {
    if (h.length == 0) {
        Log("CMD_WRITE_DO without a value, ignored");
        return;
    }
    const char value = static_cast<char>(ByteAt(body, h.length, 0));
    const long long n = h.id;
    // The number shown is n + 44 on every board.
    std::string line = "写入DO: " + std::to_string(n + 44) + " value:";
    line.push_back(value);
    Log(line);

    // Outputs take '0' or '1'; on some boards the value reaches a shell
    // command, so nothing else passes.
    if (value != '0' && value != '1') {
        Log("CMD_WRITE_DO value is not '0' or '1', ignored");
        return;
    }
    const int version = config_.board_version;
    if (version == 4 || version == 5) {
        const long long gpio = version == 4 ? n + 44 : 44 - n;
        if (gpio < 0 || gpio > kMaxGpio) {
            Log("CMD_WRITE_DO output " + std::to_string(n) + " not on this board, ignored");
            return;
        }
        actions_.WriteGpioNum(static_cast<int>(gpio), value);
    } else if (version > 7) {
        if (n < 1 || n > kMaxBoardDo) {
            Log("CMD_WRITE_DO output " + std::to_string(n) + " not on this board, ignored");
            return;
        }
        if (actions_.WriteBoardDo(static_cast<int>(n - 1), value) == -1)
            Log("CMD_WRITE_DO output " + std::to_string(n) + " not on this board");
    }
}
