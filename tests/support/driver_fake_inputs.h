// Test stand-ins for the board's own inputs in the driver manager's tests
// (header only; link tav_core and tav_hal): digital- and analogue-input
// devices made by providers of the test program, which log every value
// they are handed into the EventLog of driver_scripted_device.h, and a
// board whose DI and AI values the test sets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "vdevice/providers.h"
#include "hal/fsu_base_hal.h"
#include "support/driver_scripted_device.h"

namespace drivertest {

// Logs "di <value> first|later"; throws when told to.
class ScriptedDiDevice : public TAVDIDevice {
public:
    explicit ScriptedDiDevice(EventLog& log) : log_(log) { device_type_ = "scripteddi"; }
    bool throw_in_value = false;

    int LoadFromBuffer(const char*, std::uint32_t) override { return 1; }
    char OnDiValue(char value, bool first) override {
        TAVDIDevice::OnDiValue(value, first);
        log_.Add({std::string("di ") + value + (first ? " first" : " later"), DataId(), Bytes(),
                  Clock::now()});
        if (throw_in_value) throw std::runtime_error("scripted di failure");
        return value;
    }

private:
    EventLog& log_;
};

// Logs "ai <raw>"; answers raw / 10. Answers control calls with
// control_result (its class overrides DeviceIoControl, unlike the DI one).
class ScriptedAiDevice : public TAVAIDevice {
public:
    explicit ScriptedAiDevice(EventLog& log) : log_(log) { device_type_ = "scriptedai"; }
    int control_result = 0;

    int LoadFromBuffer(const char*, std::uint32_t) override { return 1; }
    float OnAiValue(int16_t raw) override {
        TAVAIDevice::OnAiValue(raw);
        log_.Add({"ai " + std::to_string(raw), DataId(), Bytes(), Clock::now()});
        return static_cast<float>(raw) / 10.0f;
    }
    int DeviceIoControl(int action, const void*, int, void*, int, int&) override {
        log_.Add({"control " + std::to_string(action), DataId(), Bytes(), Clock::now()});
        return control_result;
    }

private:
    EventLog& log_;
};

template <class K, class D>
class ScriptedInputProvider : public K {
public:
    explicit ScriptedInputProvider(EventLog& log) : log_(log) {}
    D* Create() override { return new D(log_); }

private:
    EventLog& log_;
};

using ScriptedDiProvider = ScriptedInputProvider<TAVDIDeviceProvider, ScriptedDiDevice>;
using ScriptedAiProvider = ScriptedInputProvider<TAVAIDeviceProvider, ScriptedAiDevice>;

// A board whose latest samples the test sets; channels it was not given
// answer as a board without them (-1, -1.0).
class DriverBoard : public FsuBaseHAL {
public:
    void SetDI(int index, char value) {
        std::lock_guard<std::mutex> lock(mutex_);
        di_[index] = value;
    }
    void SetAI(int index, float value) {
        std::lock_guard<std::mutex> lock(mutex_);
        ai_[index] = value;
    }
    std::int8_t GetDI(int index) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = di_.find(index);
        return it != di_.end() ? static_cast<std::int8_t>(it->second) : -1;
    }
    float GetAI(int index) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = ai_.find(index);
        return it != ai_.end() ? it->second : -1.0f;
    }

private:
    std::mutex mutex_;
    std::map<int, char> di_;
    std::map<int, float> ai_;
};

}  // namespace drivertest
