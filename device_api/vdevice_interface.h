// Root of every device class.
//
// The daemon defines this class and exports its type information, its
// table of virtual functions and its out-of-line members from the
// executable; the device library and every plug-in resolve them from
// there, so there is exactly one VDeviceInterface in a running process.
// The order of the virtual operations is part of the plug-in contract.
#pragma once

#include <cstdint>
#include <string>

class VDeviceInterface {
public:
    // A device that offers its current values to other devices overrides
    // this; the default reports the value as not available by throwing
    // std::out_of_range("数据未就绪").
    virtual float Get_Value(uint32_t data_id, const std::string& name) const;
    // Hands the text's bytes and length to LoadFromBuffer.
    virtual int LoadFromCache(const std::string& text);
    // Restores the device's state from bytes kept in the cache: 1 when
    // accepted, 0 when not.
    virtual int LoadFromBuffer(const char* bytes, uint32_t length) = 0;
    virtual uint32_t DataId() const;
    virtual const std::string& DeviceType() const;
    // -2: the device has no control operation.
    virtual int DeviceIoControl(int action, const void* in, int in_len, void* out, int out_len,
                                int& used);
    virtual void RoundDone();
    virtual bool UseControllerDb();

protected:
    VDeviceInterface();
    // Not virtual: the table starts with the operations above, and device
    // objects are deleted through TAVVDevice, whose destructor is virtual.
    // Protected so that nobody deletes through this class by mistake.
    ~VDeviceInterface();
    VDeviceInterface(const VDeviceInterface&) = delete;
    VDeviceInterface& operator=(const VDeviceInterface&) = delete;

    uint32_t data_id_ = 0;
    std::string device_type_;  // the model text; its lower-case form is the provider key
    bool use_controller_db_ = false;
};
