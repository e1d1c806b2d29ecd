/*
 * Builds the factory that turns a data id into its DynamicConfig, sending value reads to the
 * threshold engine and control calls to the driver manager. The database and engine are held by
 * reference and the manager only weakly, so the rules never keep the manager alive.
 */
#include "core/dynamic_config_factory.h"

#include <iostream>

#include "core/driver_manager.h"
#include "core/dynamic_config.h"
#include "core/threshold_controller.h"

DynamicRuleFactory MakeDynamicConfigFactory(DatabaseHelper& db, ThresholdController& values,
                                            std::weak_ptr<DriverManager> controller) {
    return [&db, &values, controller](uint32_t data_id) -> std::shared_ptr<DynamicRuleSet> {
        DynamicConfigDeps deps;
        deps.db = &db;
        deps.values = [&values](uint32_t id, const std::string& name) { return values.GetValue(id, name); };
        deps.control = [controller](uint32_t id, int action, const void* in, int in_len, void* out, int out_len,
                                    int& used) {
            // The manager is locked once per call, so it is held only while that call runs.
            const std::shared_ptr<DriverManager> manager = controller.lock();
            if (!manager) return -3;
            return manager->DeviceIoControl(id, action, in, in_len, out, out_len, used);
        };
        try {
            return std::make_shared<DynamicConfig>(data_id, std::move(deps));
        } catch (const std::exception& e) {
            // Start-up goes on; this data id then runs as one without rules.
            std::cout << "DynamicConfig data_id " << data_id << " not loaded: " << e.what() << std::endl;
        }
        return nullptr;
    };
}
