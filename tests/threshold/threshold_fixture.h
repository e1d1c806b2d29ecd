// A threshold engine on a real TAVDevice.db in a temporary directory, with
// a fake clock, a recording sleeper and a recording alert target.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "core/threshold_controller.h"
#include "store/database_helper.h"
#include "support/store_fixture.h"
#include "support/test_support.h"
#include "support/threshold_alert_recorder.h"
#include "support/threshold_fake_clock.h"
#include "support/settings_override.h"

namespace tavtest {

// One rule element as JSON text, switched on ("block": false).
inline std::string RuleJson(const std::string& type, int level, const std::string& value,
                            const std::string& signal_id, int timeout = 0, const std::string& msg = "msg") {
    return "{\"block\":false,\"type\":\"" + type + "\",\"level\":" + std::to_string(level) + ",\"value\":\"" +
           value + "\",\"msg\":\"" + msg + "\",\"signal_name\":\"name\",\"signal_id\":\"" + signal_id +
           "\",\"timeout\":" + std::to_string(timeout) + "}";
}

// Field n (from 0) of a recorded line, fields separated by single blanks.
inline std::string Field(const std::string& line, std::size_t n) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < n; ++i) {
        begin = line.find(' ', begin);
        if (begin == std::string::npos) return "";
        ++begin;
    }
    return line.substr(begin, line.find(' ', begin) - begin);
}

inline DatabaseHelperOptions OptionsFor(const std::string& path) {
    DatabaseHelperOptions options;
    options.path = path;
    options.busy_timeout_ms = 200;
    options.retry_pause_ms = 0;
    return options;
}

class ThresholdFixture : public ::testing::Test {
protected:
    tavtest::SettingOverrides settings_;  // options this test set, put back after it
    void SetUp() override {
        ResetSettingsToInitialValues();
        settings_.Set(test_alert, 0);
        MakeDatabase(db_path_);
    }

    // Rows the engine reads when it is made.
    void AddTypeRow(const std::string& model, const std::string& var, const std::string& setting) {
        ExecSql(db_path_, "INSERT INTO \"device_threshold\" (\"dev_type\",\"var_name\",\"setting\") VALUES ('" +
                              model + "','" + var + "','" + setting + "')");
    }
    void AddBlock(uint32_t data_id, const std::string& text) {
        ExecSql(db_path_, "INSERT INTO \"alarmblockdescription\" (\"data_id\",\"var_name\") VALUES (" +
                              std::to_string(data_id) + ",'" + text + "')");
    }

    // Made on first use, after the rows a test inserted.
    ThresholdController& Engine() {
        if (!engine_) {
            ThresholdControllerDeps deps;
            deps.io = &io_;
            deps.db = &db_;
            deps.clock = clock_.AsClock();
            deps.sleeper = sleeper_.AsSleeper();
            deps.dynamic_rules = dynamic_rules_;
            engine_ = std::make_unique<ThresholdController>(deps);
            engine_->SetAlertTarget(target_);
        }
        return *engine_;
    }

    // A device with its own rules for one variable.
    void OwnRules(uint32_t data_id, const std::string& var, const std::string& elements,
                  const std::string& model = "meter") {
        Engine().LoadDeviceThreshold(data_id, model, "{\"" + var + "\":[" + elements + "]}", "");
    }

    int Check(uint32_t data_id, const std::string& var, float value, int index = 1,
              const std::string& model = "meter") {
        return Engine().CheckThreshold(data_id, model, var, "", index, value);
    }

    std::vector<std::string> Calls() const { return target_->Lines(); }

    TempDir dir_{"tav-threshold"};
    const std::string db_path_ = dir_ / "TAVDevice.db";
    DatabaseHelper db_{OptionsFor(db_path_)};
    boost::asio::io_context io_;
    FakeThresholdClock clock_;
    RecordingSleeper sleeper_;
    DynamicRuleFactory dynamic_rules_;
    std::shared_ptr<AlertRecorder> target_ = std::make_shared<AlertRecorder>();
    std::unique_ptr<ThresholdController> engine_;
};

}  // namespace tavtest
