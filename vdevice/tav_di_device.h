// TAVDIDevice: a device fed by one of the board's digital inputs.
#pragma once

#include "vdevice/tav_vdevice.h"

class TAVDIDevice : public TAVVDevice {
public:
    TAVDIDevice();
    ~TAVDIDevice() override;

    // A sampled state of the input, '1' (active) or '0'; `first` on the
    // first sample after start. Returns the byte the daemon hands to the
    // auxiliary controller; the base keeps the state and returns it.
    virtual char OnDiValue(char value, bool first);

protected:
    char last_value_ = 0;  // 0 until the first sample
};
