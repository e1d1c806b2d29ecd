// An alert target for the threshold engine that records every raise and
// restore it receives and answers as scripted.
//
//   auto target = std::make_shared<tavtest::AlertRecorder>();
//   engine.SetAlertTarget(target);
//   ... checks ...
//   EXPECT_EQ(target->Lines(), (std::vector<std::string>{"add 7 2 temp T001 hot 1"}));
//
// Line format: "add <data id> <level> <signal name> <signal id> <subject> <index>"
// or "restore <data id> <level> <signal id> <index>".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_api/tav_controller.h"

namespace tavtest {

class AlertRecorder : public TAVController {
public:
    // Scripted answers.
    std::atomic<int> add_result{1};
    std::atomic<bool> restore_result{true};
    std::atomic<bool> throw_on_call{false};
    // Runs inside every AddAlert and RestoreAlert, before it answers.
    std::function<void()> during_call;

    int AddAlert(uint32_t data_id, int level, const std::string& signal_name, const std::string& signal_id,
                 const std::string& subject, uint16_t index) override {
        Record("add " + std::to_string(data_id) + " " + std::to_string(level) + " " + signal_name + " " +
               signal_id + " " + subject + " " + std::to_string(index));
        return add_result;
    }
    bool RestoreAlert(uint32_t data_id, int level, const std::string& signal_id, uint16_t index) override {
        Record("restore " + std::to_string(data_id) + " " + std::to_string(level) + " " + signal_id + " " +
               std::to_string(index));
        return restore_result;
    }
    bool HasAlert(uint32_t, int, const std::string&, uint16_t) override { return false; }

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::size_t Count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_.size();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    void Record(const std::string& line) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        }
        if (during_call) during_call();
        if (throw_on_call) throw std::runtime_error("store unavailable");
    }

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tavtest
