/*
 * Connects the driver manager's DriverThresholds interface to the threshold controller.
 * ThresholdEngineLink() returns one shared adapter that forwards each call unchanged to
 * ThresholdController::Instance(), looking the instance up at call time. The overload wraps a
 * given controller in a shared_ptr that owns nothing.
 */
#include "core/driver_manager_thresholds.h"

#include "core/threshold_controller.h"

namespace {

// The process-wide engine is made at its own step of start-up, after the
// driver manager; this link finds it at each call, made by then.
class ProcessWideEngine : public DriverThresholds {
public:
    // Every override passes its arguments through as they are and returns the engine's result,
    // with no checks or caching.
    void RegisterDevice(std::uint32_t data_id, std::weak_ptr<VDeviceInterface> device) override {
        Engine().RegisterDevice(data_id, std::move(device));
    }
    int LoadDeviceThreshold(std::uint32_t data_id, const std::string& model,
                            const std::string& threshold_setting,
                            const std::string& var_filter) override {
        return Engine().LoadDeviceThreshold(data_id, model, threshold_setting, var_filter);
    }
    void LoadDynamicConfig(std::uint32_t data_id) override { Engine().LoadDynamicConfig(data_id); }
    std::string RunDynamicConfig(std::uint32_t data_id) override { return Engine().RunDynamicConfig(data_id); }
    int CheckThreshold(std::uint32_t data_id, const std::string& model, const std::string& var_name,
                       const std::string& subject_prefix, int index, float value) override {
        return Engine().CheckThreshold(data_id, model, var_name, subject_prefix, index, value);
    }
    int CheckThresholdBool(std::uint32_t data_id, const std::string& model, int level,
                           const std::string& var_name, const std::string& signal_id,
                           const std::string& signal_name, const std::string& subject, int value,
                           std::uint16_t index) override {
        return Engine().CheckThresholdBool(data_id, model, level, var_name, signal_id, signal_name, subject,
                                           value, index);
    }
    void SetThreshold(std::uint32_t data_id, const std::string& var_name, const std::string& type, int level,
                      const std::string& signal_id, const std::string& msg, float value) override {
        Engine().SetThreshold(data_id, var_name, type, level, signal_id, msg, value);
    }
    void SetAlertDelay(std::uint32_t data_id, const std::string& signal_id, float seconds) override {
        Engine().SetAlertDelay(data_id, signal_id, seconds);
    }
    void SetRestoreDelay(std::uint32_t data_id, const std::string& signal_id, float seconds) override {
        Engine().SetRestoreDelay(data_id, signal_id, seconds);
    }
    float GetValue(std::uint32_t data_id, const std::string& var_name) override {
        return Engine().GetValue(data_id, var_name);
    }

private:
    // Looked up on every call instead of being stored, so building the adapter never touches the
    // controller.
    static ThresholdController& Engine() { return ThresholdController::Instance(); }
};

}  // namespace

std::shared_ptr<DriverThresholds> ThresholdEngineLink() {
    // The static is created once, on the first call; each later call returns the same adapter.
    static const std::shared_ptr<DriverThresholds> link = std::make_shared<ProcessWideEngine>();
    return link;
}

std::shared_ptr<DriverThresholds> ThresholdEngineLink(ThresholdController& engine) {
    // The engine is the interface itself; the pointer owns nothing.
    return std::shared_ptr<DriverThresholds>(std::shared_ptr<void>(), &engine);
}
