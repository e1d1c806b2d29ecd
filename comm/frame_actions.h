// What the central server's commands do to the unit, apart from how frames
// are read: the serial-port calls, the GPIO and board-layer output writes,
// and the two events the session itself reacts to.
#pragma once

#include <cstdint>

// Serial ports and digital outputs. The production implementation forwards
// to the serial-port registry, the GPIO layer and the board layer
// (DeviceFrameActions); tests record the calls.
class FrameActions {
public:
    virtual ~FrameActions() = default;
    virtual void OpenSP(int port, int bit_rate, int char_size, int stop_bits) = 0;
    // parity: 0 none, 1 even, 2 odd, 3 mark, 4 space.
    virtual void WriteSP(int port, const std::uint8_t* data, int length, int parity) = 0;
    virtual void CloseSP(int port) = 0;
    // The port is held for count x 500 us.
    virtual void DelayData(int port, unsigned count) = 0;
    virtual void WriteGpioNum(int gpio, char value) = 0;
    // Returns the board layer's result: -1 when the board has no such output.
    virtual int WriteBoardDo(int index, char value) = 0;
};

// Reactions of the session that carries the frames.
class SessionEvents {
public:
    virtual ~SessionEvents() = default;
    // A login acknowledgement carrying this unit's id.
    virtual void OnLoginAcknowledged() = 0;
    // A keepalive from the server.
    virtual void OnKeepalive() = 0;
};
