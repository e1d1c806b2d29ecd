// What the driver manager needs of the threshold engine: registering the
// device objects, loading their rules and dynamic rules, publishing the
// rule results, and the communication-failure check of a stalled device.
//
// The daemon uses the process-wide engine (ThresholdEngineLink); tests
// give the manager a recording stand-in through DriverManagerOptions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class VDeviceInterface;

class DriverThresholds {
public:
    virtual ~DriverThresholds() = default;
    // Records (or replaces) the device object of a data id.
    virtual void RegisterDevice(std::uint32_t data_id, std::weak_ptr<VDeviceInterface> device) = 0;
    // Loads a serial device's own rules from its row.
    virtual int LoadDeviceThreshold(std::uint32_t data_id, const std::string& model,
                                    const std::string& threshold_setting,
                                    const std::string& var_filter) = 0;
    virtual void LoadDynamicConfig(std::uint32_t data_id) = 0;
    // The text result of the data id's dynamic rules (empty: nothing to
    // publish).
    virtual std::string RunDynamicConfig(std::uint32_t data_id) = 0;
    // One value checked against the rules of the device and its model.
    virtual int CheckThreshold(std::uint32_t data_id, const std::string& model,
                               const std::string& var_name, const std::string& subject_prefix,
                               int index, float value) = 0;
};

// The process-wide threshold engine behind the interface above.
std::shared_ptr<DriverThresholds> ThresholdEngineLink();
