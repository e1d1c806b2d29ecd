// ThresholdController: the threshold engine.
//
// It holds the threshold rules of every device (its own, and its model's
// from table device_threshold), the blocked signals, the registry through
// which one device reads another's values, the per-device dynamic rules,
// and the alert state machines that raise and restore alerts. Raises and
// restores go to the alert target, the controller (DriverManager in the
// daemon), which stores them. A 1 s timer completes the pending ones.
//
// Rule lookup for a variable: the device's own list of the variable, else
// its own list of the variable's alias, else the model's list of the
// variable, else of the alias. The first list found is used alone.
//
// Locks: each table has its own, and none is held while the alert target
// is called. Order where two are taken: load lock, then model-rule lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "core/driver_manager_thresholds.h"
#include "device_api/tav_controller.h"
#include "core/threshold_alert_state.h"
#include "core/threshold_alert_step.h"
#include "core/threshold_alias.h"
#include "core/threshold_dynamic_rules.h"
#include "core/threshold_rule.h"
#include "device_api/vdevice_interface.h"

class DatabaseHelper;
struct device_threshold;

using ThresholdClock = std::function<ThresholdTime()>;
using ThresholdSleeper = std::function<void(std::chrono::milliseconds)>;

// What the engine works with. The I/O context and the database are
// required (the process-wide engine gets gSampleIoContext and the daemon's
// DatabaseHelper); the rest have plain defaults.
struct ThresholdControllerDeps {
    boost::asio::io_context* io = nullptr;
    DatabaseHelper* db = nullptr;
    ThresholdClock clock;                   // steady clock
    ThresholdSleeper sleeper;               // std::this_thread::sleep_for
    std::chrono::milliseconds tick{1000};   // period of OnTimer
    DynamicRuleFactory dynamic_rules;       // none: no data id has dynamic rules
};

class ThresholdController : public DriverThresholds {
public:
    // The process-wide engine, made on first use and never destroyed (pool
    // threads may still run checks while the process exits).
    static ThresholdController& Instance();

    ThresholdController();
    // Loads the blocked signals and every device_threshold row. Throws
    // std::invalid_argument without an I/O context or a database.
    explicit ThresholdController(ThresholdControllerDeps deps);
    // Stops the timer (StopTimer).
    ~ThresholdController() override;
    ThresholdController(const ThresholdController&) = delete;
    ThresholdController& operator=(const ThresholdController&) = delete;

    // Where raises and restores go. Until one is set (or once it is gone)
    // every raise and restore counts as refused and is tried again later.
    // A target that is also an OpenAlertLookup answers the engine's
    // open-alert look-ups through it, so that a store failure is not taken
    // for "none open"; any other target through HasAlert.
    void SetAlertTarget(std::weak_ptr<TAVController> target);

    // ---- rules ----

    // The rules of the elements of a JSON array, in order; `where` names
    // whose rules they are in the line that reports an element left out.
    static ThresholdRuleList ParseAlertSettings(const Json::Value& elements, const std::string& where = {});
    // A row the RPC service has just stored: replaces the model's list for
    // the row's variable with the row's rules (a row without rules clears
    // it). False, changing nothing, when the setting is not JSON. At
    // start-up, by contrast, a row without rules leaves what earlier rows of
    // the same model and variable gave.
    bool LoadGlobalDeviceTypeThreshold(const boost::shared_ptr<device_threshold>& row);
    // Makes sure the model's rows are loaded; false when the database has none.
    bool LoadDeviceTypeThreshold(const std::string& model);
    // Loads a device's own rules from its threshold_setting (an object of
    // variable -> rule elements); with an empty filter its numeric alert
    // states start again. A variable whose elements yield no rule keeps its
    // earlier list. Always 1.
    int LoadDeviceThreshold(uint32_t data_id, const std::string& model, const std::string& threshold_setting,
                            const std::string& var_filter) override;
    // Adds a device rule, replacing the first one with the same signal id,
    // type and level; it goes to the end of the list with timeout 0.
    void SetThreshold(uint32_t data_id, const std::string& var, const std::string& type, int level,
                      const std::string& signal_id, const std::string& msg, float value) override;

    // ---- blocked signals ----

    void LoadAlarmBlocks();
    // True when a blocked text of the data id is "*", equals `signal`, or
    // has 10 bytes while `signal` has 8 equal to its last 8.
    bool IsSignalBlocked(uint32_t data_id, const std::string& signal) const;

    // ---- devices and dynamic rules ----

    void RegisterDevice(uint32_t data_id, std::weak_ptr<VDeviceInterface> device) override;
    void ShareRegistration(uint32_t from, uint32_t to);
    // The registered device's Get_Value (its exceptions pass through);
    // std::out_of_range("<id>数据未在线") when none is registered or it is gone.
    float GetValue(uint32_t data_id, const std::string& var) override;
    // How LoadDynamicConfig makes a data id's rules (none: no data id has any).
    void SetDynamicRuleFactory(DynamicRuleFactory factory);
    void LoadDynamicConfig(uint32_t data_id) override;
    // The data id's rule results, or "没有配置规则" when it has no rules.
    std::string RunDynamicConfig(uint32_t data_id) override;

    // ---- checks ----

    // 1 when at least one rule of the variable is in alarm, else 0.
    int CheckThreshold(uint32_t data_id, const std::string& model, const std::string& var,
                       const std::string& prefix, int index, float value) override;
    // Runs one list of rules; a non-empty type filter runs only the rules
    // of that type and level.
    int EvaluateRule(const ThresholdRuleList& rules, const std::string& model, uint32_t data_id,
                     const std::string& var, const std::string& prefix, int index, DeviceAlertState& state,
                     const std::string& type_filter, int level_filter, float value);
    // One boolean rule value (0 normal, anything else alarm). 1 only when a
    // raise or restore without alert state went through.
    int CheckThresholdBool(uint32_t data_id, const std::string& model, int level, const std::string& var_name,
                           const std::string& signal_id, const std::string& signal_name, const std::string& subject,
                           int value, uint16_t index) override;
    // Whole seconds (fraction dropped) for one signal id of the data id.
    void SetAlertDelay(uint32_t data_id, const std::string& name, float seconds) override;
    void SetRestoreDelay(uint32_t data_id, const std::string& name, float seconds) override;

    // One tick: completes the pending raises and restores that are due (all
    // of them while test_alert is set), then arms the next tick.
    void OnTimer();
    // Ends the ticks for good: waits for a tick a timer handler is running,
    // then cancels the timer. A wait that has completed already is not
    // stopped by the cancel; its handler returns without touching the
    // engine, and OnTimer no longer arms. Not from within a tick.
    void StopTimer();

private:
    using RuleMap = std::unordered_map<std::string, ThresholdRuleListPtr>;  // variable -> list


    std::shared_ptr<DeviceAlertState> DeviceState(uint32_t data_id);
    std::shared_ptr<SignalAlertState> FindSignalState(uint32_t data_id) const;
    std::shared_ptr<SignalAlertState> SignalState(uint32_t data_id);
    ThresholdRuleListPtr FindRules(uint32_t data_id, const std::string& model, const std::string& var);
    // The raise delay a SignalAlertState holds for a complete signal id
    // (with its restore delay, 0 when unset).
    bool SignalDelaysFor(uint32_t data_id, const std::string& signal_id, bool create, int& raise, int& restore);

    // Calls the alert target; a refusal, a missing target or an exception is 0.
    int Send(const AlertStep& step);
    // Whether the target holds an open alert; none when it cannot tell (no
    // target, or the store did not answer: that prints one line).
    std::optional<bool> HasOpenAlert(uint32_t data_id, int level, const std::string& signal_id, uint16_t index);
    // What a check learns of an alert an earlier version may have stored
    // with index 1 where this one uses the check's index.
    enum class EarlierAlert {
        kSettled,  // none stands for it, now or later: the check goes on as usual
        kNone,     // none stands for this check, which goes on as usual; ask again next time
        kStands,   // one is open and stands for the alarm: nothing new is raised
        kUnknown,  // the store did not answer: nothing new is raised this time
    };
    // Asked by every check before its state machine; a normal value closes
    // an open one and never answers kStands or kUnknown. See
    // threshold_earlier_alerts.cpp.
    EarlierAlert EarlierAlertFor(uint32_t data_id, int level, const std::string& signal_id,
                                 const std::string& formatted, uint16_t index, bool alarm);
    static bool HoldsBackTheRaise(EarlierAlert earlier) {
        return earlier == EarlierAlert::kStands || earlier == EarlierAlert::kUnknown;
    }
    // False where EarlierAlertFor has nothing to do (index 1, an id that is
    // not complete): the numeric check then need not format the signal id.
    static bool EarlierAlertPossible(const std::string& signal_id, uint16_t index) {
        return index % 1000 != 1 || IsCompleteSignalId(signal_id);
    }
    void OnTimerPass();
    // Sends a decided step (its entry marked busy) without the lock, then
    // settles the entry; the send's result.
    template <class Key>
    int SendAndSettle(std::mutex& mutex, std::map<Key, AlertEntry>& entries, const Key& key,
                      const AlertDecision& decision);
    template <class Key>
    void CompleteDue(std::mutex& mutex, std::map<Key, AlertEntry>& entries, uint32_t data_id, ThresholdTime now);
    void ArmTimer();
    void StoreRuleList(RuleMap& map, const std::string& var, ThresholdRuleList rules);
    // One device_threshold row into the model rules; a row without rules
    // clears the variable's list only when `empty_clears`.
    bool StoreTypeRow(const boost::shared_ptr<device_threshold>& row, bool empty_clears);
    ThresholdTime Now() const { return clock_(); }
    ThresholdController(ThresholdControllerDeps deps, int);  // deps checked

    ThresholdClock clock_;
    ThresholdSleeper sleeper_;
    DatabaseHelper* db_;
    std::chrono::milliseconds tick_;
    DynamicRuleFactory dynamic_factory_;

    ThresholdAliases aliases_;

    std::mutex load_mutex_;  // held while a device's rules are loaded

    mutable std::shared_mutex states_mutex_;  // the two maps below, not the states
    std::map<uint32_t, std::shared_ptr<DeviceAlertState>> device_states_;
    std::map<uint32_t, std::shared_ptr<SignalAlertState>> signal_states_;

    std::shared_mutex device_rules_mutex_;
    std::unordered_map<uint32_t, RuleMap> device_rules_;

    std::shared_mutex type_rules_mutex_;
    std::unordered_map<std::string, RuleMap> type_rules_;  // model -> variable -> list

    mutable std::shared_mutex blocks_mutex_;
    std::unordered_map<uint32_t, std::vector<std::string>> blocked_;

    std::mutex registry_mutex_;
    std::unordered_map<uint32_t, std::weak_ptr<VDeviceInterface>> registered_;

    std::mutex dynamic_mutex_;  // also guards dynamic_factory_
    std::unordered_map<uint32_t, std::shared_ptr<DynamicRuleSet>> dynamic_rules_;

    std::mutex target_mutex_;
    std::weak_ptr<TAVController> target_;

    // Alerts an earlier version may have stored with index 1, by the
    // identity this version stores them under (data id, level, formatted
    // signal id, index modulo 1000): still open, or settled (closed, never
    // there, or known to be another check's). A key the store did not
    // answer for is absent, so that the next check asks again.
    enum class EarlierRow { kOpen, kSettled };
    using EarlierKey = std::tuple<uint32_t, int, std::string, uint16_t>;
    std::mutex earlier_mutex_;
    std::map<EarlierKey, EarlierRow> earlier_;

    // What the timer's handler holds instead of the engine: a wait that has
    // already completed is not stopped by cancel(), so its handler may run
    // after StopTimer, or after the destructor. It asks here whether the
    // timer is stopped and whether its wait is still the current one, and
    // StopTimer waits for a tick that is running.
    struct TimerLife {
        std::mutex mutex;
        std::condition_variable idle;
        bool stopped = false;
        uint64_t generation = 0;  // of the wait armed last
        int running = 0;          // ticks started by a handler, not yet done
    };

    std::mutex timer_mutex_;
    const std::shared_ptr<TimerLife> timer_life_ = std::make_shared<TimerLife>();
    boost::asio::steady_timer timer_;
};
