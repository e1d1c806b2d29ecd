#include "core/driver_manager_thresholds.h"

#include "core/threshold_controller.h"

namespace {

// The process-wide engine, reached on each call (it is made on first use).
class ThresholdEngine : public DriverThresholds {
public:
    void RegisterDevice(std::uint32_t data_id, std::weak_ptr<VDeviceInterface> device) override {
        ThresholdController::Instance().RegisterDevice(data_id, std::move(device));
    }
    int LoadDeviceThreshold(std::uint32_t data_id, const std::string& model,
                            const std::string& threshold_setting,
                            const std::string& var_filter) override {
        return ThresholdController::Instance().LoadDeviceThreshold(data_id, model, threshold_setting,
                                                                   var_filter);
    }
    void LoadDynamicConfig(std::uint32_t data_id) override {
        ThresholdController::Instance().LoadDynamicConfig(data_id);
    }
    std::string RunDynamicConfig(std::uint32_t data_id) override {
        return ThresholdController::Instance().RunDynamicConfig(data_id);
    }
    int CheckThreshold(std::uint32_t data_id, const std::string& model, const std::string& var_name,
                       const std::string& subject_prefix, int index, float value) override {
        return ThresholdController::Instance().CheckThreshold(data_id, model, var_name, subject_prefix,
                                                              index, value);
    }
};

}  // namespace

std::shared_ptr<DriverThresholds> ThresholdEngineLink() {
    static const std::shared_ptr<DriverThresholds> link = std::make_shared<ThresholdEngine>();
    return link;
}
