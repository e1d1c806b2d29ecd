// Boolean rule values (yes/no states of a batch) and the delays devices
// set per signal id.
#include <cmath>
#include <climits>
#include <iostream>
#include <optional>
#include <tuple>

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

// The index an earlier version stored every boolean alert with.
constexpr uint16_t kEarlierBoolIndex = 1;

// The store takes indexes modulo 1000.
bool SameStoredIndex(uint16_t a, uint16_t b) { return a % 1000 == b % 1000; }

}  // namespace

// Boolean alerts are stored with the rule value's index, so two rule values
// of one device that share a complete signal id keep alerts of their own,
// and a delayed raise is restored by the index that raised it. An earlier
// version stored every boolean alert with index 1 instead. Rows it left
// open would otherwise never be closed (the restore names another index)
// and would get a duplicate beside them at the next alarm. So, once per
// rule value and run, the store is asked for an open alert of the same data
// id, level and formatted signal id with index 1: while one is open it
// stands for the alarm, and the first normal value closes it.
//
// For an id that is not complete the formatted signal id carries the index,
// so such a row can only be the earlier version's. A complete id shared
// with a rule value of index 1 is that one's own alert instead, once that
// rule value has been seen.
bool ThresholdController::EarlierBoolAlertStands(uint32_t data_id, int level, const std::string& signal_id,
                                                 const std::string& formatted, uint16_t index, bool alarm) {
    using Key = std::tuple<uint32_t, std::string, uint16_t>;
    const Key key(data_id, signal_id, index);
    std::optional<EarlierAlert> known;
    {
        std::lock_guard<std::mutex> lock(earlier_mutex_);
        if (SameStoredIndex(index, kEarlierBoolIndex)) {
            // Stored alike by both versions. Noted so that a complete id
            // shared with other indexes leaves this one's alert alone.
            if (IsCompleteSignalId(signal_id)) {
                earlier_bool_[key] = EarlierAlert::kSettled;
                for (auto it = earlier_bool_.lower_bound(Key(data_id, signal_id, 0));
                     it != earlier_bool_.end() && std::get<0>(it->first) == data_id &&
                     std::get<1>(it->first) == signal_id;
                     ++it)
                    it->second = EarlierAlert::kSettled;
            }
            return false;
        }
        if (auto it = earlier_bool_.find(key); it != earlier_bool_.end())
            known = it->second;
        else if (IsCompleteSignalId(signal_id) && earlier_bool_.count(Key(data_id, signal_id, kEarlierBoolIndex)))
            known = earlier_bool_[key] = EarlierAlert::kSettled;
    }
    if (known == EarlierAlert::kSettled) return false;
    if (!known) {
        // Asked without the lock: the store may be slow. Not known: asked again next time.
        const std::optional<bool> open = HasOpenAlert(data_id, level, formatted, kEarlierBoolIndex);
        if (!open) return false;
        std::lock_guard<std::mutex> lock(earlier_mutex_);
        auto inserted = earlier_bool_.emplace(key, *open ? EarlierAlert::kOpen : EarlierAlert::kSettled);
        if (inserted.first->second == EarlierAlert::kSettled) return false;
    }
    if (alarm) return true;
    if (Send(AlertStep{false, data_id, level, {}, formatted, {}, kEarlierBoolIndex})) {
        std::lock_guard<std::mutex> lock(earlier_mutex_);
        earlier_bool_[key] = EarlierAlert::kSettled;
    }
    return false;
}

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
        // The alert is open already: what a raise that found it would answer.
        if (EarlierBoolAlertStands(data_id, level, signal_id, formatted, index, alarm)) return 1;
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

    if (EarlierBoolAlertStands(data_id, level, signal_id, formatted, index, alarm)) return out();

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
