// Test stand-ins for the driver manager's tests (header only; link
// tav_core): serial devices made by a provider of the test program itself,
// whose answers the test scripts and whose every call is logged with a
// steady time stamp, and a threshold engine that records what it is asked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "core/driver_manager_thresholds.h"
#include "vdevice/providers.h"

namespace drivertest {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

struct DeviceEvent {
    std::string what;  // "refresh", "process", "reset", "control <action>", ...
    std::uint32_t data_id = 0;
    Bytes bytes;
    Clock::time_point at;
};

// Every call of every scripted device, in order.
class EventLog {
public:
    void Add(DeviceEvent event) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }
    std::vector<DeviceEvent> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Events of one kind, optionally of one data id (0: any).
    std::vector<DeviceEvent> Of(const std::string& what, std::uint32_t data_id = 0) const {
        std::vector<DeviceEvent> out;
        for (const auto& e : Events())
            if (e.what == what && (data_id == 0 || e.data_id == data_id)) out.push_back(e);
        return out;
    }
    // "refresh 1,process 1,refresh 2": the order of calls, for compact checks.
    std::string Sequence(const std::string& what = "") const {
        std::string out;
        for (const auto& e : Events()) {
            if (!what.empty() && e.what != what) continue;
            if (!out.empty()) out += ",";
            out += e.what + " " + std::to_string(e.data_id);
        }
        return out;
    }
    // Waits until `count` events of the kind (and data id) are logged.
    bool WaitFor(const std::string& what, std::size_t count, std::chrono::milliseconds timeout,
                 std::uint32_t data_id = 0) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (const auto& e : events_)
                n += (e.what == what && (data_id == 0 || e.data_id == data_id));
            return n >= count;
        });
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<DeviceEvent> events_;
};

// A device serving one more data id for its parent.
class ChildDevice : public TAVVDevice {
public:
    explicit ChildDevice(std::uint32_t data_id) { data_id_ = data_id; }
    int LoadFromBuffer(const char*, std::uint32_t) override { return 1; }
};

// A polled serial device whose answers the test scripts.
class ScriptedSpDevice : public TAVSPDevice {
public:
    ScriptedSpDevice(const std::string& type, EventLog& log) : log_(log) { device_type_ = type; }

    // ---- script (set before the device is used, or under its own care) ----
    // What RefreshStatus answers (non-zero: an exchange started).
    int refresh_result = 1;
    // What RefreshStatus writes through the controller, if anything.
    Bytes request;
    // Results of process, one per call; 0 once they run out.
    std::deque<int> process_results;
    bool throw_in_process = false;
    bool throw_in_refresh = false;
    std::vector<std::shared_ptr<TAVVDevice>> children;
    // Runs inside process before it answers (a rule action, say).
    std::function<void()> on_process;
    // While set, process answers 1 (the exchange goes on) whatever the script.
    std::atomic<bool> keep_exchange{false};
    // Results of DeviceIoControl, one per call; control_default once they
    // run out. control_out is written to the output int when there is room.
    std::deque<int> control_results;
    int control_default = 0;
    int control_out = 0;
    // Writes each result to the output int instead of control_out, as a
    // device answering through its output does.
    bool result_to_out = false;
    bool throw_in_control = false;

    const Json::Value& settings() const { return settings_; }

    int ParseAppSetting(const Json::Value& settings) override {
        settings_ = settings;
        return 1;
    }
    int LoadFromBuffer(const char*, std::uint32_t) override { return 1; }
    int RefreshStatus() override {
        TAVSPDevice::RefreshStatus();
        Log("refresh", Bytes());
        if (throw_in_refresh) throw std::runtime_error("scripted refresh failure");
        if (!request.empty()) SendData(request.data(), static_cast<std::uint32_t>(request.size()));
        return refresh_result;
    }
    int process(unsigned char* bytes, std::uint32_t length) override {
        TAVSPDevice::process(bytes, length);
        Log("process", Bytes(bytes, bytes + length));
        if (throw_in_process) throw std::runtime_error("scripted process failure");
        if (on_process) on_process();
        if (keep_exchange) return 1;
        std::lock_guard<std::mutex> lock(script_mutex_);
        if (process_results.empty()) return 0;
        const int result = process_results.front();
        process_results.pop_front();
        return result;
    }
    void Reset() override {
        TAVSPDevice::Reset();
        Log("reset", Bytes());
    }
    std::vector<std::shared_ptr<TAVVDevice>> GetAllChildVDevices() override { return children; }
    // Logged as "control <action>" with the input bytes.
    int DeviceIoControl(int action, const void* in, int in_len, void* out, int out_len,
                        int& used) override {
        const auto* first = static_cast<const unsigned char*>(in);
        Log("control " + std::to_string(action),
            in != nullptr && in_len > 0 ? Bytes(first, first + in_len) : Bytes());
        if (throw_in_control) throw std::runtime_error("scripted control failure");
        int result = control_default;
        {
            std::lock_guard<std::mutex> lock(script_mutex_);
            if (!control_results.empty()) {
                result = control_results.front();
                control_results.pop_front();
            }
        }
        if (out != nullptr && out_len >= static_cast<int>(sizeof(int))) {
            const int answer = result_to_out ? result : control_out;
            std::memcpy(out, &answer, sizeof(int));
            used = sizeof(int);
        }
        return result;
    }

private:
    void Log(const std::string& what, Bytes bytes) {
        log_.Add({what, DataId(), std::move(bytes), Clock::now()});
    }

    EventLog& log_;
    std::mutex script_mutex_;
    Json::Value settings_;
};

class ScriptedSpProvider : public TAVSPDeviceProvider {
public:
    // `prepare` scripts each new device before the manager sees it.
    ScriptedSpProvider(std::string type, EventLog& log,
                       std::function<void(ScriptedSpDevice&)> prepare = nullptr)
        : type_(std::move(type)), log_(log), prepare_(std::move(prepare)) {}
    TAVSPDevice* Create() override {
        auto* device = new ScriptedSpDevice(type_, log_);
        if (prepare_) prepare_(*device);
        return device;
    }

private:
    std::string type_;
    EventLog& log_;
    std::function<void(ScriptedSpDevice&)> prepare_;
};

// The threshold engine as the driver manager sees it, recording each call
// as a line ("register 7", "threshold 7 ups {...}", "dynamic 7", "run 7",
// "check 7 ups comm_fail 1 0").
class RecordingThresholds : public DriverThresholds {
public:
    // What RunDynamicConfig answers per data id (empty: nothing to publish).
    void SetRuleResult(std::uint32_t data_id, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        results_[data_id] = text;
    }
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::size_t Count(const std::string& line) const {
        std::size_t n = 0;
        for (const auto& c : Calls()) n += (c == line);
        return n;
    }
    // The device registered under the data id while it lives.
    std::shared_ptr<VDeviceInterface> Registered(std::uint32_t data_id) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = registry_.find(data_id);
        return it != registry_.end() ? it->second.lock() : nullptr;
    }

    void RegisterDevice(std::uint32_t data_id, std::weak_ptr<VDeviceInterface> device) override {
        std::lock_guard<std::mutex> lock(mutex_);
        registry_[data_id] = device;
        calls_.push_back("register " + std::to_string(data_id));
    }
    int LoadDeviceThreshold(std::uint32_t data_id, const std::string& model,
                            const std::string& setting, const std::string& filter) override {
        Record("threshold " + std::to_string(data_id) + " " + model + " " + setting + filter);
        return 1;
    }
    void LoadDynamicConfig(std::uint32_t data_id) override {
        Record("dynamic " + std::to_string(data_id));
    }
    std::string RunDynamicConfig(std::uint32_t data_id) override {
        Record("run " + std::to_string(data_id));
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = results_.find(data_id);
        return it != results_.end() ? it->second : std::string();
    }
    int CheckThreshold(std::uint32_t data_id, const std::string& model, const std::string& var,
                       const std::string& prefix, int index, float value) override {
        std::ostringstream line;
        line << "check " << data_id << " " << model << " " << var << prefix << " " << index << " "
             << value;
        Record(line.str());
        return BatchResult(var);
    }

    int CheckThresholdBool(std::uint32_t data_id, const std::string& model, int level,
                           const std::string& var, const std::string& signal_id,
                           const std::string& signal_name, const std::string& subject, int value,
                           std::uint16_t index) override {
        Record("bool " + std::to_string(data_id) + " [" + model + "] " + std::to_string(level) +
               " " + var + " " + signal_id + " " + signal_name + " " + subject + " " +
               std::to_string(value) + " " + std::to_string(index));
        return BatchResult(var);
    }
    void SetThreshold(std::uint32_t data_id, const std::string& var, const std::string& type,
                      int level, const std::string& signal_id, const std::string& msg,
                      float value) override {
        std::ostringstream line;
        line << "set " << data_id << " " << var << " " << type << " " << level << " " << signal_id
             << " " << msg << " " << value;
        Record(line.str());
    }
    void SetAlertDelay(std::uint32_t data_id, const std::string& signal_id, float seconds) override {
        std::ostringstream line;
        line << "alert delay " << data_id << " " << signal_id << " " << seconds;
        Record(line.str());
    }
    void SetRestoreDelay(std::uint32_t data_id, const std::string& signal_id,
                         float seconds) override {
        std::ostringstream line;
        line << "restore delay " << data_id << " " << signal_id << " " << seconds;
        Record(line.str());
    }
    float GetValue(std::uint32_t data_id, const std::string& var) override {
        Record("value " + std::to_string(data_id) + " " + var);
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = values_.find(std::to_string(data_id) + " " + var);
        if (it == values_.end()) throw std::out_of_range(std::to_string(data_id) + "数据未在线");
        return it->second;
    }

    // What a check of the variable answers (0 unless set), for batches.
    void SetCheckResult(const std::string& var, int result) {
        std::lock_guard<std::mutex> lock(mutex_);
        check_results_[var] = result;
    }
    // What GetValue answers for a data id's variable (others throw).
    void SetValue(std::uint32_t data_id, const std::string& var, float value) {
        std::lock_guard<std::mutex> lock(mutex_);
        values_[std::to_string(data_id) + " " + var] = value;
    }

private:
    int BatchResult(const std::string& var) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = check_results_.find(var);
        return it != check_results_.end() ? it->second : 0;
    }
    void Record(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(line);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::uint32_t, std::string> results_;
    std::map<std::uint32_t, std::weak_ptr<VDeviceInterface>> registry_;
    std::map<std::string, int> check_results_;
    std::map<std::string, float> values_;
};

}  // namespace drivertest
