// What the driver manager needs of the threshold engine: registering the
// device objects, loading their rules and dynamic rules, publishing the
// rule results, the checks devices ask for (one value, or a batch of
// measured values and yes/no states), the rule and delay settings devices
// make, and the values of other devices.
//
// ThresholdController implements it. Start-up gives the manager the link
// to the process-wide engine (ThresholdEngineLink(), which finds the engine
// made at its own later step); tests give a recording stand-in, or a
// private engine itself, through DriverManagerOptions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class ThresholdController;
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
    // One yes/no state (0 normal, anything else alarm) of a batch.
    virtual int CheckThresholdBool(std::uint32_t data_id, const std::string& model, int level,
                                   const std::string& var_name, const std::string& signal_id,
                                   const std::string& signal_name, const std::string& subject,
                                   int value, std::uint16_t index) = 0;
    // A rule a device sets for itself.
    virtual void SetThreshold(std::uint32_t data_id, const std::string& var_name,
                              const std::string& type, int level, const std::string& signal_id,
                              const std::string& msg, float value) = 0;
    virtual void SetAlertDelay(std::uint32_t data_id, const std::string& signal_id,
                               float seconds) = 0;
    virtual void SetRestoreDelay(std::uint32_t data_id, const std::string& signal_id,
                                 float seconds) = 0;
    // A value of the device registered under the data id; throws
    // std::out_of_range when there is none or it has no such value.
    virtual float GetValue(std::uint32_t data_id, const std::string& var_name) = 0;
};

// The process-wide threshold engine behind the interface above.
std::shared_ptr<DriverThresholds> ThresholdEngineLink();
// A given engine as the interface, owning nothing (it must outlive the pointer).
std::shared_ptr<DriverThresholds> ThresholdEngineLink(ThresholdController& engine);
