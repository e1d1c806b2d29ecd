// TAVVDevice: the base of every device class of the device library.
//
// A device holds its controller as a weak pointer and reaches the daemon
// only through it. The forwarders below translate the device's own view
// (channels counted from 0, its own data id implied) into controller calls
// (channels counted from 1, the data id passed). When the controller is
// gone, sends report 0 or false and reads report the value as not
// available (std::out_of_range "数据未就绪").
//
// The virtual operations keep the order of the plug-in contract: those of
// VDeviceInterface, then the destructors, Reset, InitV, Init,
// ParseAppSetting, IsSupportDevice, GetChildVDevice, GetAllChildVDevices,
// SendSP, SendDelayData, SendDoData, ReadDi, ReadAi, Get_SP_Value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <json/value.h>

#include "device_api/rule_value.h"
#include "device_api/tav_controller.h"
#include "device_api/vdevice_interface.h"

// The daemon carries its own out-of-line copy of these inline members and
// exports it; every other copy is a weak duplicate of the same code.
#define TAV_EXPORTED_INLINE __attribute__((used))

class TAVVDevice : public VDeviceInterface, public std::enable_shared_from_this<TAVVDevice> {
public:
    TAVVDevice();
    virtual ~TAVVDevice();
    TAVVDevice(const TAVVDevice&) = delete;
    TAVVDevice& operator=(const TAVVDevice&) = delete;

    // Ends whatever exchange the device is in.
    virtual void Reset();
    // Initialises a child device of `parent`: it shares the parent's
    // controller and serves the data id `data_id`.
    virtual int InitV(TAVVDevice* parent, unsigned data_id, const Json::Value& settings);
    // Keeps the controller and the data id, then hands the settings object
    // to ParseAppSetting and returns its result.
    virtual int Init(std::weak_ptr<TAVController> controller, uint32_t data_id,
                     const Json::Value& settings);
    // Reads the device's own settings; the base accepts anything (1).
    virtual int ParseAppSetting(const Json::Value& settings);
    // Whether `type` names this device's model (case does not matter).
    virtual bool IsSupportDevice(const std::string& type) const;
    // No child devices unless a device that serves further data ids says so.
    TAV_EXPORTED_INLINE virtual std::shared_ptr<TAVVDevice> GetChildVDevice(uint32_t index) {
        return std::shared_ptr<TAVVDevice>();
    }
    TAV_EXPORTED_INLINE virtual std::vector<std::shared_ptr<TAVVDevice>> GetAllChildVDevices() {
        return std::vector<std::shared_ptr<TAVVDevice>>();
    }
    // A device report: controller SendDeviceData(data id, type, ...). The
    // flag is not passed on.
    virtual int SendSP(int type, const unsigned char* bytes, uint32_t length, bool flag);
    // Holds the device's port for `count` half milliseconds.
    virtual int SendDelayData(int count);
    // Digital output `index` counted from 0.
    virtual int SendDoData(int index, char value);
    // Digital input `index` counted from 0.
    virtual bool ReadDi(int index);
    // Analogue input `index` counted from 0.
    virtual float ReadAi(int index);
    // A value of another device.
    virtual float Get_SP_Value(uint32_t data_id, const std::string& var_name);

    // Appends one measured value to the pending batch (see pending_rules_).
    void CheckThreshold(const std::string& var_name, const std::string& label, const float& value,
                        int index);
    int DoBatchCheckThreshold(const std::vector<rule_value>& batch);
    // Runs `work` once, later, on the controller's work pool.
    void CheckThresholdWork(std::function<void()> work);
    bool SaveCache(const std::string& key, const char* bytes, uint32_t length,
                   uint32_t lifetime_seconds);
    bool GetCacheValue(const std::string& key, std::string& value);
    // The first four bytes of the cached value in the unit's byte order.
    // False, with `value` untouched, when the key holds fewer than four.
    bool GetCacheInt(const std::string& key, int& value);

protected:
    // The controller while it lives; empty when it is gone.
    std::shared_ptr<TAVController> Controller() const { return controller_.lock(); }

    std::weak_ptr<TAVController> controller_;
    // Time of the last state the device accepted (local time).
    boost::posix_time::ptime last_update_;
    // 1 once the device holds a valid state.
    unsigned char data_valid_ = 0;
    // Measured values collected by CheckThreshold, waiting to be handed to
    // DoBatchCheckThreshold; the device takes them out itself.
    std::vector<rule_value> pending_rules_;
};
