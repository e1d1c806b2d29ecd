// Acts on one received central-server frame. Does no I/O of its own: the
// serial ports, outputs and session reactions sit behind FrameActions and
// SessionEvents, so every row of the command table can be exercised alone.
#pragma once

#include <cstdint>

#include "comm/frame.h"
#include "comm/frame_actions.h"

struct DispatchConfig {
    int device_id = 1;
    int board_version = 1;
    // Serial-port indexes the server may name: 0 .. port_count - 1.
    int port_count = 26;

    // device_id and board_version from the options; the port count of the
    // board chosen by fsu_model.
    static DispatchConfig FromSettings();
};

class FrameDispatcher {
public:
    // A delay command holds the port on the session thread; longer holds
    // would stall the whole link, so counts are cut to 10 s.
    static constexpr std::uint32_t kMaxDelayCount = 20000;
    // GPIO numbers the sysfs interface can name.
    static constexpr int kMaxGpio = 1023;
    // Board-layer outputs are numbered from 1 on the wire.
    static constexpr std::uint32_t kMaxBoardDo = 1024;

    FrameDispatcher(FrameActions& actions, SessionEvents& events, DispatchConfig config);

    // Acts on a frame whose header passed the limits. `body` holds the
    // header's `length` bytes (it may be null when length is 0); bytes an
    // action reads beyond the body count as zero. Never throws: a failing
    // action is logged and the caller goes on with the next header.
    void Dispatch(const FrameHeader& header, const std::uint8_t* body);

    const DispatchConfig& config() const { return config_; }

private:
    void Act(const FrameHeader& header, const std::uint8_t* body);
    void OpenPort(const FrameHeader& header, const std::uint8_t* body);
    void WritePort(const FrameHeader& header, const std::uint8_t* body, int parity);
    void ClosePort(const FrameHeader& header);
    void Delay(const FrameHeader& header, const std::uint8_t* body);
    void WriteDo(const FrameHeader& header, const std::uint8_t* body);
    bool PortAccepted(const FrameHeader& header, const char* what);

    FrameActions& actions_;
    SessionEvents& events_;
    DispatchConfig config_;
};
