// Numeric threshold checks: CheckThreshold and the per-rule state machine.
#include <cmath>
#include <iostream>
#include <optional>

#include "settings/settings.h"
#include "core/threshold_controller.h"
#include "core/threshold_format.h"

namespace {

// Whether `value` breaches the rule. "lower" alarms at or below rule.value, "upper" alarms at or
// above it, and "value" alarms within 0.01 of it. Any other type never alarms.
bool InAlarm(const ThresholdRule& rule, float value, uint32_t data_id) {
    if (rule.type == "lower") return value <= rule.value;
    if (rule.type == "upper") {
        if (log_threshold)
            std::cout << "data_id: " << data_id << " value:" << value << " as.value:" << rule.value << std::endl;
        return value >= rule.value;
    }
    // Compared in double, so 1.01 against 1 (a float difference of
    // 0.0099999905) counts as equal.
    if (rule.type == "value")
        return std::fabs(static_cast<double>(value) - static_cast<double>(rule.value)) < 0.01;
    return false;
}

// What a numeric rule tells about a new alert, worked out only when asked.
struct RuleFacts {
    const ThresholdController& engine;
    const ThresholdRule& rule;
    uint32_t data_id;
    const std::string& var;
    const std::string& prefix;
    const std::string& model;
    int index;
    float value;
    // Filled on the first signal_id() call, so the signal id is formatted at most once per rule
    // check, and only when a path asks for it.
    std::optional<std::string> formatted;

    const std::string& signal_id() {
        if (!formatted) formatted = FormatSignalId(rule.signal_id, index);
        return *formatted;
    }
    // Tests both the raw variable name and the formatted signal id against the data id's blocks.
    bool blocked() { return engine.IsSignalBlocked(data_id, var) || engine.IsSignalBlocked(data_id, signal_id()); }
    std::string subject() const { return ThresholdSubject(prefix, rule, model, value); }
};

}  // namespace

// Finds the state under a shared lock, which serves the common case. It repeats the look-up under
// the exclusive lock, so a state another thread inserted in between is kept, not replaced.
std::shared_ptr<DeviceAlertState> ThresholdController::DeviceState(uint32_t data_id) {
    {
        std::shared_lock<std::shared_mutex> lock(states_mutex_);
        if (auto it = device_states_.find(data_id); it != device_states_.end()) return it->second;
    }
    std::unique_lock<std::shared_mutex> lock(states_mutex_);
    auto& state = device_states_[data_id];
    if (!state) state = std::make_shared<DeviceAlertState>(data_id);
    return state;
}

// Never creates a state. Null means no delay has been set for this data id and no boolean check
// made one.
std::shared_ptr<SignalAlertState> ThresholdController::FindSignalState(uint32_t data_id) const {
    std::shared_lock<std::shared_mutex> lock(states_mutex_);
    auto it = signal_states_.find(data_id);
    return it == signal_states_.end() ? nullptr : it->second;
}

std::shared_ptr<SignalAlertState> ThresholdController::SignalState(uint32_t data_id) {
    if (auto state = FindSignalState(data_id)) return state;
    std::unique_lock<std::shared_mutex> lock(states_mutex_);
    auto& state = signal_states_[data_id];
    if (!state) state = std::make_shared<SignalAlertState>(data_id);
    return state;
}

// Gives true only when the signal id has a raise delay. A restore delay alone gives false, and a
// missing restore delay gives 0. With `create` false, a data id with no signal state answers false
// without making one.
bool ThresholdController::SignalDelaysFor(uint32_t data_id, const std::string& signal_id, bool create, int& raise,
                                          int& restore) {
    std::shared_ptr<SignalAlertState> state = create ? SignalState(data_id) : FindSignalState(data_id);
    if (!state) return false;
    std::lock_guard<std::mutex> lock(state->mutex);
    auto it = state->delays.find(signal_id);
    if (it == state->delays.end() || !it->second.raise) return false;
    raise = *it->second.raise;
    restore = it->second.restore.value_or(0);
    return true;
}

// The device state is made before the rules are looked up, so it exists even for a variable with
// no rules, which returns 0.
int ThresholdController::CheckThreshold(uint32_t data_id, const std::string& model, const std::string& var,
                                        const std::string& prefix, int index, float value) {
    if (log_threshold) std::cout << "ThresholdController::CheckThreshold 1 " << data_id << " start" << std::endl;
    const std::shared_ptr<DeviceAlertState> state = DeviceState(data_id);
    if (log_threshold) std::cout << "ThresholdController::CheckThreshold 2 " << data_id << " start" << std::endl;
    const ThresholdRuleListPtr rules = FindRules(data_id, model, var);
    if (!rules) return 0;
    return EvaluateRule(*rules, model, data_id, var, prefix, index, *state, std::string(), 0, value);
}

// Runs every rule, or only those matching type_filter and level_filter when type_filter is
// non-empty. Returns 1 if any checked rule is in alarm, whether or not a send was made for it.
int ThresholdController::EvaluateRule(const ThresholdRuleList& rules, const std::string& model, uint32_t data_id,
                                      const std::string& var, const std::string& prefix, int index,
                                      DeviceAlertState& state, const std::string& type_filter, int level_filter,
                                      float value) {
    if (log_threshold) std::cout << "ThresholdController::CheckThreshold " << data_id << " start" << std::endl;
    // A failed reading says nothing about the alarm: it neither raises nor
    // restores, and leaves every state as it is.
    if (rules.empty() || std::isnan(value)) return 0;
    const ThresholdTime now = Now();
    int result = 0;
    for (const ThresholdRule& rule : rules) {
        if (!type_filter.empty() && (rule.type != type_filter || rule.level != level_filter)) continue;
        const bool alarm = InAlarm(rule, value, data_id);
        // Set before any skip below, so a blocked, busy or held-back rule still counts toward the
        // result.
        if (alarm) result = 1;

        // Delays a device set for a complete signal id replace the rule's.
        int signal_raise = 0;
        int signal_restore = 0;
        // `create` is `alarm`, so a normal value never creates signal state just to ask for
        // delays.
        const bool signal_delays = IsCompleteSignalId(rule.signal_id) &&
                                   SignalDelaysFor(data_id, rule.signal_id, alarm, signal_raise, signal_restore);

        RuleFacts facts{*this, rule, data_id, var, prefix, model, index, value, std::nullopt};
        // One state per data id, variable, rule state name and index: two rules of one variable
        // keep separate machines.
        const std::string key = ThresholdAlertKey(data_id, var, rule.state_name, index);

        // An alert an earlier version raised after a delay, with index 1,
        // stands for the alarm until a normal value closes it; while the
        // store does not say, nothing new is raised either. Once that is
        // settled the key remembers it, so later checks skip the question.
        const auto step_index = static_cast<uint16_t>(index);
        bool earlier_settled = !EarlierAlertPossible(rule.signal_id, step_index);
        // The flag is copied out under the lock, because EarlierAlertFor asks the store and must
        // run without it.
        if (!earlier_settled) {
            std::lock_guard<std::mutex> lock(state.mutex);
            earlier_settled = state.entries[key].earlier_settled;
        }
        if (!earlier_settled) {
            const EarlierAlert earlier =
                EarlierAlertFor(data_id, rule.level, rule.signal_id, facts.signal_id(), step_index, alarm);
            if (HoldsBackTheRaise(earlier)) continue;
            // Only kSettled is recorded. After kNone the flag stays false, so the question is
            // asked again on the next check.
            earlier_settled = earlier == EarlierAlert::kSettled;
        }

        AlertInput in;
        in.event = alarm ? AlertEvent::kAlarm : AlertEvent::kNormal;
        in.data_id = data_id;
        in.now = now;
        // Device delays replace both of the rule's delays. For example, with rule.timeout 30 and
        // device delays raise 10 and restore 5, this uses 10 and 5. Without device delays it uses
        // 30 and 0.
        in.raise_delay = signal_delays ? signal_raise : rule.timeout;
        in.restore_delay = signal_delays ? signal_restore : 0;
        in.level = rule.level;
        in.signal_name = rule.signal_name;
        in.index = index;
        AlertDecision decision;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            AlertEntry& e = state.entries[key];
            // Recorded before the busy test, so the settlement is kept even when this check then
            // skips the key.
            if (earlier_settled) e.earlier_settled = true;
            // A send for this key is in flight: this value is dropped for the rule, and the next
            // check or the timer sees the settled state.
            if (e.busy) continue;
            if (!alarm && e.state == kAlertNoState && log_threshold)
                std::cout << "第一次进来,没有告警,多做一次恢复" << rule.signal_id << std::endl;
            decision = NextAlertStep(e, in, facts);
            if (!decision.send) continue;
            // Marked while still locked, so no other check or timer tick can decide a second send
            // for the key before this one settles.
            e.busy = true;
        }
        // The store is called here with state.mutex released, so only this key waits on it.
        SendAndSettle(state.mutex, state.entries, key, decision);
    }
    return result;
}
