// Server commands acting on the unit itself: serial ports through the
// serial-port registry, outputs through the GPIO layer or the board layer.
#pragma once

#include <memory>

#include "comm/frame_actions.h"

class DevManager;
class FsuBaseHAL;

class DeviceFrameActions : public FrameActions {
public:
    // Either may be null: a unit without it reports the command and does
    // nothing.
    DeviceFrameActions(DevManager* ports, FsuBaseHAL* board) : ports_(ports), board_(board) {}

    void OpenSP(int port, int bit_rate, int char_size, int stop_bits) override;
    void WriteSP(int port, const std::uint8_t* data, int length, int parity) override;
    void CloseSP(int port) override;
    void DelayData(int port, unsigned count) override;
    void WriteGpioNum(int gpio, char value) override;
    int WriteBoardDo(int index, char value) override;

private:
    DevManager* Registry(const char* what) const;

    DevManager* ports_;
    FsuBaseHAL* board_;
};

// The actions of every session of a link; they hold no state of their own.
std::shared_ptr<FrameActions> MakeDeviceFrameActions(DevManager* ports, FsuBaseHAL* board);
