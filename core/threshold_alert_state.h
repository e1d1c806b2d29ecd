// The alert state machines of the threshold engine.
//
//   none -> 0 (normal)   first normal value: one restore, in case an alert
//                        was left open by an earlier run
//   0 -> 1 (pending)     alarm with a raise delay
//   0/1 -> 2 (raised)    the store took the alert
//   2 -> 3 (restoring)   normal value with a restore delay
//   2/3 -> 0             the store closed it
//   0 -> 4 (blocked)     alarm on a blocked signal; stays until restart
//
// Each data id has one DeviceAlertState (numeric checks) and may have one
// SignalAlertState (boolean checks, and the delays devices set per signal
// id). Each carries its own mutex. The store is never called with it held:
// the entry is marked busy, the lock released, and the outcome applied
// afterwards, so a slow SD card stalls only the keys being written.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

using ThresholdTime = std::chrono::steady_clock::time_point;

enum AlertStateValue : int {
    kAlertNoState = -1,
    kAlertNormal = 0,
    kAlertRaisePending = 1,
    kAlertRaised = 2,
    kAlertRestorePending = 3,
    kAlertBlocked = 4,
};

// One key's state and what its pending step will send.
struct AlertEntry {
    int state = kAlertNoState;
    int level = 0;
    int raise_delay = 0;
    int restore_delay = 0;
    std::string signal_name;
    std::string signal_id;  // formatted
    // The index of the check that made the key; every raise and restore of
    // the key uses it, so what one raised the other closes.
    int index = 1;
    std::string subject;
    ThresholdTime start{};
    // A raise or restore of this key is under way outside the lock; other
    // checks and the timer leave the key alone until it is settled.
    bool busy = false;
    // Numeric keys: whether an alert an earlier version may have stored
    // under the key's identity with index 1 is known to be none of its
    // concern any more (closed, never there, or another check's).
    bool earlier_settled = false;
};

struct DeviceAlertState {
    explicit DeviceAlertState(uint32_t id) : data_id(id) {}
    const uint32_t data_id;
    std::mutex mutex;
    std::map<std::string, AlertEntry> entries;  // by alert key
};

// Delays a device set for one signal id; unset ones are absent.
struct SignalDelays {
    std::optional<int> raise;
    std::optional<int> restore;
};

struct SignalAlertState {
    explicit SignalAlertState(uint32_t id) : data_id(id) {}
    const uint32_t data_id;
    std::mutex mutex;
    std::map<std::string, SignalDelays> delays;  // by unformatted signal id
    // Boolean states by (unformatted signal id, index): doors that share a
    // signal id keep states of their own.
    std::map<std::pair<std::string, uint16_t>, AlertEntry> entries;
};

// Whole seconds from `start` to `now`, counted as the difference of the two
// times in whole seconds (a one-second clock).
inline long long WholeSecondsBetween(ThresholdTime start, ThresholdTime now) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    return duration_cast<seconds>(now.time_since_epoch()).count() -
           duration_cast<seconds>(start.time_since_epoch()).count();
}
