// One step of an alert state machine, free of locks, clocks and stores.
//
// The numeric check, the boolean check and the 1 s timer all move a key
// the same way; they differ only in what they know when they call it. The
// step changes the entry's own pending fields and says what, if anything,
// is to be sent and which state a successful send leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/threshold_alert_state.h"

// A raise or restore decided under a state lock and made without it.
struct AlertStep {
    bool raise = false;
    uint32_t data_id = 0;
    int level = 0;
    std::string signal_name;
    std::string signal_id;
    std::string subject;
    uint16_t index = 1;
};

enum class AlertEvent {
    kAlarm,   // the check found the value in alarm
    kNormal,  // the check found the value normal
    kTick,    // no value: only pending raises and restores that are due
};

// What the caller knows at this moment. The texts of a new alert and the
// block test cost a lookup or a format, so they are asked for only on the
// path that needs them: `Facts` provides signal_id(), blocked() and
// subject().
struct AlertInput {
    AlertEvent event = AlertEvent::kTick;
    uint32_t data_id = 0;
    ThresholdTime now{};
    int raise_delay = 0;    // for a raise that starts with this value
    int restore_delay = 0;  // for a restore that starts with this value
    bool due_now = false;   // tick only: pending steps are due whatever their delay
    int level = 0;          // of the rule or signal being checked
    std::string_view signal_name;
    int index = 1;
};

struct AlertDecision {
    std::optional<AlertStep> send;
    int on_success = kAlertNormal;  // the state a successful send leaves
};

namespace alert_step_detail {

inline AlertStep FromEntry(bool raise, uint32_t data_id, const AlertEntry& e) {
    AlertStep s{raise, data_id, e.level, {}, e.signal_id, {}, static_cast<uint16_t>(e.index)};
    if (raise) {
        s.signal_name = e.signal_name;
        s.subject = e.subject;
    }
    return s;
}

}  // namespace alert_step_detail

//   none -> 0 (normal)   first normal value: one restore, in case an alert
//                        was left open by an earlier run
//   0 -> 1 (pending)     alarm with a raise delay
//   0/1 -> 2 (raised)    the store took the alert
//   2 -> 3 (restoring)   normal value with a restore delay
//   2/3 -> 0             the store closed it
//   0 -> 4 (blocked)     alarm on a blocked signal; stays until restart
// A pending raise stays pending when the value returns to normal, and an
// alarm during a pending restore leaves it pending.
template <class Facts>
AlertDecision NextAlertStep(AlertEntry& e, const AlertInput& in, Facts&& facts) {
    using alert_step_detail::FromEntry;
    AlertDecision d;
    const auto index = static_cast<uint16_t>(in.index);
    switch (in.event) {
    case AlertEvent::kTick: {
        const long long waited = WholeSecondsBetween(e.start, in.now);
        if (e.state == kAlertRaisePending && (in.due_now || waited >= e.raise_delay)) {
            d.send = FromEntry(true, in.data_id, e);
            d.on_success = kAlertRaised;
        } else if (e.state == kAlertRestorePending && (in.due_now || waited >= e.restore_delay)) {
            d.send = FromEntry(false, in.data_id, e);
            d.on_success = kAlertNormal;
        }
        return d;
    }
    case AlertEvent::kAlarm:
        d.on_success = kAlertRaised;
        if (e.state == kAlertRaisePending) {
            if (WholeSecondsBetween(e.start, in.now) >= e.raise_delay) d.send = FromEntry(true, in.data_id, e);
        } else if (e.state == kAlertNoState || e.state == kAlertNormal) {
            if (facts.blocked()) {
                e.state = kAlertBlocked;
            } else if (in.raise_delay == 0) {
                d.send = AlertStep{true,      in.data_id,      in.level, std::string(in.signal_name),
                                   facts.signal_id(), facts.subject(), index};
            } else {
                e.state = kAlertRaisePending;
                e.start = in.now;
                e.raise_delay = in.raise_delay;
                e.level = in.level;
                e.signal_name = std::string(in.signal_name);
                e.signal_id = facts.signal_id();
                e.subject = facts.subject();
                e.index = in.index;
            }
        }
        return d;
    case AlertEvent::kNormal:
        d.on_success = kAlertNormal;
        if (e.state == kAlertNoState) {
            // Nothing is known of this key: an alert may be left open from
            // before a restart, so restore once, whatever that gives.
            e.state = kAlertNormal;
            d.send = AlertStep{false, in.data_id, in.level, {}, facts.signal_id(), {}, index};
        } else if (e.state == kAlertRaised) {
            if (in.restore_delay == 0) {
                d.send = AlertStep{false, in.data_id, in.level, {}, facts.signal_id(), {}, index};
            } else {
                e.state = kAlertRestorePending;
                e.start = in.now;
                e.restore_delay = in.restore_delay;
                e.level = in.level;
                e.signal_id = facts.signal_id();
                e.index = in.index;
            }
        } else if (e.state == kAlertRestorePending) {
            if (WholeSecondsBetween(e.start, in.now) >= e.restore_delay) d.send = FromEntry(false, in.data_id, e);
        }
        return d;
    }
    return d;
}

// After the send made outside the lock: a refusal changes nothing, so the
// step is tried again later.
inline void SettleAlertStep(AlertEntry& e, bool sent, int on_success) {
    e.busy = false;
    if (sent) e.state = on_success;
}
