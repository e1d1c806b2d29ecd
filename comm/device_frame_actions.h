// Server commands acting on the unit itself: serial ports through the
// serial-port registry (gDevManager), outputs through the GPIO layer or
// the board layer (gHAL).
#pragma once

#include <memory>

#include "comm/frame_actions.h"

class DeviceFrameActions : public FrameActions {
public:
    void OpenSP(int port, int bit_rate, int char_size, int stop_bits) override;
    void WriteSP(int port, const std::uint8_t* data, int length, int parity) override;
    void CloseSP(int port) override;
    void DelayData(int port, unsigned count) override;
    void WriteGpioNum(int gpio, char value) override;
    int WriteBoardDo(int index, char value) override;
};

// The one instance every session shares; it holds no state.
std::shared_ptr<FrameActions> MakeDeviceFrameActions();
