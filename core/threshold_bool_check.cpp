// Boolean rule values (yes/no states of a batch) and the delays devices
// set per signal id.
#include <cmath>
#include <climits>
#include <iostream>

#include "settings/settings.h"
#include "core/threshold_controller.h"
#include "core/threshold_format.h"

namespace {

// Whole seconds, fraction dropped; NaN counts as 0 and the rest is clamped
// to int, where a plain cast would be undefined.
int WholeSeconds(float seconds) {
    if (std::isnan(seconds)) return 0;
    if (seconds >= static_cast<float>(INT_MAX)) return INT_MAX;
    if (seconds <= static_cast<float>(INT_MIN)) return INT_MIN;
    return static_cast<int>(seconds);
}

// Stateless checks: a refused step is tried this often, a second apart.
constexpr int kStatelessAttempts = 3;
constexpr std::chrono::milliseconds kStatelessPause{1000};

}  // namespace

void ThresholdController::SetAlertDelay(uint32_t data_id, const std::string& name, float seconds) {
    const std::shared_ptr<SignalAlertState> state = SignalState(data_id);
    std::lock_guard<std::mutex> lock(state->mutex);
    state->delays[name].raise = WholeSeconds(seconds);
}

void ThresholdController::SetRestoreDelay(uint32_t data_id, const std::string& name, float seconds) {
    const std::shared_ptr<SignalAlertState> state = SignalState(data_id);
    std::lock_guard<std::mutex> lock(state->mutex);
    state->delays[name].restore = WholeSeconds(seconds);
}

int ThresholdController::CheckThresholdBool(uint32_t data_id, const std::string& /*model*/, int level,
                                            const std::string& var_name, const std::string& signal_id,
                                            const std::string& signal_name, const std::string& subject, int value,
                                            uint16_t index) {
    const std::string formatted = FormatSignalId(signal_id, index);
    if (log_threshold) {
        std::cout << "ThresholdController::CheckThresholdBool data_id:" << data_id << " signal_id:" << signal_id
                  << " value:" << value << std::endl;
        std::cout << "data_id:" << data_id << " signal_id:" << formatted << " value" << value << std::endl;
    }
    auto out = [] {
        if (log_threshold) std::cout << "ThresholdController out" << std::endl;
        return 0;
    };
    const bool alarm = value != 0;

    const std::shared_ptr<SignalAlertState> state = FindSignalState(data_id);
    if (!state) {
        // No state kept for this data id: raise or restore now.
        if (IsSignalBlocked(data_id, formatted)) return out();
        switch (EarlierAlertFor(data_id, level, signal_id, formatted, index, alarm)) {
        case EarlierAlert::kStands:
            return 1;  // the alert is open already: what a raise that found it would answer
        case EarlierAlert::kUnknown:
            return out();  // nothing raised before the store answers
        case EarlierAlert::kSettled:
        case EarlierAlert::kNone:
            break;
        }
        const AlertStep step{alarm, data_id, level, signal_name, formatted, subject, index};
        // The store never takes a level-0 alert: one attempt, no waiting.
        const bool hopeless = alarm && level == 0;
        const int attempts = hopeless ? 1 : kStatelessAttempts;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            if (Send(step)) return 1;
            if (!hopeless) sleeper_(kStatelessPause);
        }
        return out();
    }

    if (HoldsBackTheRaise(EarlierAlertFor(data_id, level, signal_id, formatted, index, alarm))) return out();

    AlertInput in;
    in.event = alarm ? AlertEvent::kAlarm : AlertEvent::kNormal;
    in.data_id = data_id;
    in.now = Now();
    in.level = level;
    in.signal_name = signal_name;
    in.index = index;
    struct {
        const ThresholdController& engine;
        uint32_t data_id;
        const std::string& var_name;
        const std::string& formatted;
        const std::string& subject_text;
        const std::string& signal_id() const { return formatted; }
        bool blocked() const {
            return engine.IsSignalBlocked(data_id, var_name) || engine.IsSignalBlocked(data_id, formatted);
        }
        const std::string& subject() const { return subject_text; }
    } facts{*this, data_id, var_name, formatted, subject};

    const std::pair<std::string, uint16_t> key(signal_id, index);
    AlertDecision decision;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (auto it = state->delays.find(signal_id); it != state->delays.end()) {
            in.raise_delay = it->second.raise.value_or(0);
            in.restore_delay = it->second.restore.value_or(0);
        }
        AlertEntry& e = state->entries[key];
        if (e.busy) return out();
        decision = NextAlertStep(e, in, facts);
        if (!decision.send) return out();
        e.busy = true;
    }
    SendAndSettle(state->mutex, state->entries, key, decision);
    return out();
}
