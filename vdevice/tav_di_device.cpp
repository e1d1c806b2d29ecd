/*
 * Stores each digital sample as given, marks the data valid and returns it unchanged.
 */
#include "vdevice/tav_di_device.h"

TAVDIDevice::TAVDIDevice() = default;
TAVDIDevice::~TAVDIDevice() = default;

char TAVDIDevice::OnDiValue(char value, bool /*first*/) {
    last_value_ = value;
    data_valid_ = 1;
    return value;
}
