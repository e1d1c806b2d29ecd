// The out-of-line members of VDeviceInterface. They are compiled into the
// executable (and into every test program that hosts plug-ins) and exported
// from it: Get_Value is the key function, so the table of virtual functions
// and the type information are emitted here and nowhere else.
#include "device_api/vdevice_interface.h"

// Also gives the executable its own copy of the device library's inline
// members (GetChildVDevice, GetAllChildVDevices), which it exports too.
#include "vdevice/tav_vdevice.h"

#include <stdexcept>

VDeviceInterface::VDeviceInterface() = default;
VDeviceInterface::~VDeviceInterface() = default;

float VDeviceInterface::Get_Value(uint32_t /*data_id*/, const std::string& /*name*/) const {
    throw std::out_of_range("数据未就绪");
}

int VDeviceInterface::LoadFromCache(const std::string& text) {
    return LoadFromBuffer(text.data(), static_cast<uint32_t>(text.size()));
}

uint32_t VDeviceInterface::DataId() const { return data_id_; }

const std::string& VDeviceInterface::DeviceType() const { return device_type_; }

int VDeviceInterface::DeviceIoControl(int /*action*/, const void* /*in*/, int /*in_len*/,
                                      void* /*out*/, int /*out_len*/, int& /*used*/) {
    return -2;
}

void VDeviceInterface::RoundDone() {}

bool VDeviceInterface::UseControllerDb() { return use_controller_db_; }
