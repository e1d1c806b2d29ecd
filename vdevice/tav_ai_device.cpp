/*
 * Stores each raw analogue sample as a float, marks the data valid and returns it.
 */
#include "vdevice/tav_ai_device.h"

TAVAIDevice::TAVAIDevice() = default;
TAVAIDevice::~TAVAIDevice() = default;

float TAVAIDevice::OnAiValue(int16_t raw) {
    last_value_ = static_cast<float>(raw);
    data_valid_ = 1;
    return last_value_;
}
