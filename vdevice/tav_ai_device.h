// TAVAIDevice: a device fed by one of the board's analogue inputs.
#pragma once

#include <cstdint>

#include "vdevice/tav_vdevice.h"

class TAVAIDevice : public TAVVDevice {
public:
    TAVAIDevice();
    ~TAVAIDevice() override;

    // A raw sample of the input; returns the value in the device's unit.
    // The base keeps the raw number as the value.
    virtual float OnAiValue(int16_t raw);

protected:
    float last_value_ = 0.0f;
};
