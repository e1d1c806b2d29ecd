// The alert state machine as one table: every state against every event,
// with and without delays, blocks and the test_alert override.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/threshold_alert_step.h"

namespace {

using std::chrono::seconds;

// Stands in for the facts NextAlertStep asks about: a fixed new signal id, a blocked flag set per
// case, and a subject that counts how often it is asked, so a test can check the subject is
// formatted only once.
struct Facts {
    bool is_blocked = false;
    int asked_subject = 0;
    std::string signal_id() const { return "sig-new"; }
    bool blocked() const { return is_blocked; }
    std::string subject() { ++asked_subject; return "subject-new"; }
};

// Which send a case expects. "New" sends carry the input's level, index and name with the facts'
// id and subject; "Stored" sends carry the texts kept in the entry.
enum Send { kNothing, kRaiseNew, kRaiseStored, kRestoreNew, kRestoreStored };

// One row holds the entry's state and the incoming event, the input's delays, the seconds since
// the entry started, and whether the facts report a block. It also holds the expected state, the
// expected send and the state expected on success.
struct Case {
    const char* name;
    int state;
    AlertEvent event;
    int raise_delay;    // of the input
    int restore_delay;  // of the input
    int waited;         // seconds since the entry's start
    bool blocked;
    bool due_now;
    int want_state;     // entry state right after the step (before any send)
    Send want_send;
    // This is compared only when a send is expected, so rows with kNothing leave it unchecked.
    int want_on_success;
};

// Pending rows wait on the stored entry's 5 s delays, not the input's. So waited 4 is early and
// waited 5 is due, and "pending, alarm, due" sends even though its input raise delay is 0. due_now
// makes a pending entry due at 0 s but does nothing for a raised one, even after 99 s.
const Case kCases[] = {
    // first value of a key
    {"none, normal: one restore", kAlertNoState, AlertEvent::kNormal, 0, 0, 0, false, false, kAlertNormal, kRestoreNew, kAlertNormal},
    {"none, alarm: raise at once", kAlertNoState, AlertEvent::kAlarm, 0, 0, 0, false, false, kAlertNoState, kRaiseNew, kAlertRaised},
    {"none, alarm, delay: pending", kAlertNoState, AlertEvent::kAlarm, 5, 0, 0, false, false, kAlertRaisePending, kNothing, kAlertRaised},
    {"none, alarm, blocked", kAlertNoState, AlertEvent::kAlarm, 0, 0, 0, true, false, kAlertBlocked, kNothing, kAlertRaised},
    // normal
    {"normal, normal: nothing", kAlertNormal, AlertEvent::kNormal, 0, 0, 0, false, false, kAlertNormal, kNothing, kAlertNormal},
    {"normal, alarm: raise", kAlertNormal, AlertEvent::kAlarm, 0, 0, 0, false, false, kAlertNormal, kRaiseNew, kAlertRaised},
    {"normal, alarm, blocked", kAlertNormal, AlertEvent::kAlarm, 3, 0, 0, true, false, kAlertBlocked, kNothing, kAlertRaised},
    // pending raise
    {"pending, alarm, early", kAlertRaisePending, AlertEvent::kAlarm, 0, 0, 4, false, false, kAlertRaisePending, kNothing, kAlertRaised},
    {"pending, alarm, due", kAlertRaisePending, AlertEvent::kAlarm, 0, 0, 5, false, false, kAlertRaisePending, kRaiseStored, kAlertRaised},
    {"pending, normal: stays pending", kAlertRaisePending, AlertEvent::kNormal, 0, 0, 9, false, false, kAlertRaisePending, kNothing, kAlertNormal},
    {"pending, tick, early", kAlertRaisePending, AlertEvent::kTick, 0, 0, 4, false, false, kAlertRaisePending, kNothing, kAlertNormal},
    {"pending, tick, due", kAlertRaisePending, AlertEvent::kTick, 0, 0, 5, false, false, kAlertRaisePending, kRaiseStored, kAlertRaised},
    {"pending, tick, test_alert", kAlertRaisePending, AlertEvent::kTick, 0, 0, 0, false, true, kAlertRaisePending, kRaiseStored, kAlertRaised},
    // raised
    {"raised, alarm: nothing", kAlertRaised, AlertEvent::kAlarm, 0, 0, 0, false, false, kAlertRaised, kNothing, kAlertRaised},
    {"raised, normal: restore", kAlertRaised, AlertEvent::kNormal, 0, 0, 0, false, false, kAlertRaised, kRestoreNew, kAlertNormal},
    {"raised, normal, delay: restoring", kAlertRaised, AlertEvent::kNormal, 0, 7, 0, false, false, kAlertRestorePending, kNothing, kAlertNormal},
    {"raised, tick: nothing", kAlertRaised, AlertEvent::kTick, 0, 0, 99, false, true, kAlertRaised, kNothing, kAlertNormal},
    // pending restore
    {"restoring, normal, early", kAlertRestorePending, AlertEvent::kNormal, 0, 0, 4, false, false, kAlertRestorePending, kNothing, kAlertNormal},
    {"restoring, normal, due", kAlertRestorePending, AlertEvent::kNormal, 0, 0, 5, false, false, kAlertRestorePending, kRestoreStored, kAlertNormal},
    {"restoring, alarm: stays", kAlertRestorePending, AlertEvent::kAlarm, 0, 0, 9, false, false, kAlertRestorePending, kNothing, kAlertRaised},
    {"restoring, tick, due", kAlertRestorePending, AlertEvent::kTick, 0, 0, 5, false, false, kAlertRestorePending, kRestoreStored, kAlertNormal},
    {"restoring, tick, test_alert", kAlertRestorePending, AlertEvent::kTick, 0, 0, 0, false, true, kAlertRestorePending, kRestoreStored, kAlertNormal},
    // blocked stays blocked whatever comes
    {"blocked, alarm", kAlertBlocked, AlertEvent::kAlarm, 0, 0, 0, false, false, kAlertBlocked, kNothing, kAlertRaised},
    {"blocked, normal", kAlertBlocked, AlertEvent::kNormal, 0, 0, 0, false, false, kAlertBlocked, kNothing, kAlertNormal},
    {"blocked, tick", kAlertBlocked, AlertEvent::kTick, 0, 0, 0, false, true, kAlertBlocked, kNothing, kAlertNormal},
};

TEST(AlertStep, Table) {
    // t0 lies 1000 s past the clock's epoch; each row's now is t0 plus its waited seconds.
    const ThresholdTime t0{seconds(1000)};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A stored entry whose pending delays are 5 s, with texts of its own.
        AlertEntry e;
        e.state = c.state;
        e.start = t0;
        e.raise_delay = 5;
        e.restore_delay = 5;
        e.level = 2;
        e.signal_name = "stored-name";
        e.signal_id = "sig-stored";
        e.subject = "subject-stored";
        e.index = 3;

        AlertInput in;
        in.event = c.event;
        in.data_id = 77;
        // The entry started at t0, so waited is exactly the elapsed time compared against the
        // stored delays.
        in.now = t0 + seconds(c.waited);
        in.raise_delay = c.raise_delay;
        in.restore_delay = c.restore_delay;
        in.due_now = c.due_now;
        in.level = 4;
        in.signal_name = "new-name";
        in.index = 9;
        // Aggregate initialization sets only is_blocked, so asked_subject starts at 0 for every
        // row.
        Facts facts{c.blocked};

        // The step changes the entry in place and returns what to send, if anything. It also
        // returns the state to settle to once that send succeeds.
        const AlertDecision d = NextAlertStep(e, in, facts);
        EXPECT_EQ(e.state, c.want_state);
        EXPECT_EQ(d.send.has_value(), c.want_send != kNothing);
        if (d.send) {
            EXPECT_EQ(d.on_success, c.want_on_success);
            // data_id always comes from the input, even when the rest of the send is taken from
            // the entry.
            EXPECT_EQ(d.send->data_id, 77u);
            const bool raise = c.want_send == kRaiseNew || c.want_send == kRaiseStored;
            const bool stored = c.want_send == kRaiseStored || c.want_send == kRestoreStored;
            EXPECT_EQ(d.send->raise, raise);
            // The stored and new values differ in every field (level 2 against 4, index 3 against
            // 9), so each check shows which side a send was built from.
            EXPECT_EQ(d.send->signal_id, stored ? "sig-stored" : "sig-new");
            EXPECT_EQ(d.send->level, stored ? 2 : 4);
            EXPECT_EQ(d.send->index, stored ? 3 : 9);
            // Restores carry no name or subject.
            EXPECT_EQ(d.send->signal_name, raise ? (stored ? "stored-name" : "new-name") : "");
            EXPECT_EQ(d.send->subject, raise ? (stored ? "subject-stored" : "subject-new") : "");
        }
    }
}

// A default entry given an alarm with a 30 s raise delay must keep the input's level, name and
// index and the facts' id and subject. It must then raise exactly those once 30 s have passed.
TEST(AlertStep, PendingEntriesTakeTheNewKeysTexts) {
    const ThresholdTime t0{seconds(50)};
    AlertEntry e;
    AlertInput in;
    in.event = AlertEvent::kAlarm;
    in.data_id = 1;
    in.now = t0;
    in.raise_delay = 30;
    in.level = 3;
    in.signal_name = "name";
    in.index = 2;
    Facts facts;
    // The delay only arms a pending raise, so the first step sends nothing and records the start
    // time.
    EXPECT_FALSE(NextAlertStep(e, in, facts).send);
    EXPECT_EQ(e.state, kAlertRaisePending);
    EXPECT_EQ(e.start, t0);
    EXPECT_EQ(e.raise_delay, 30);
    EXPECT_EQ(e.level, 3);
    EXPECT_EQ(e.signal_name, "name");
    EXPECT_EQ(e.signal_id, "sig-new");
    EXPECT_EQ(e.subject, "subject-new");
    EXPECT_EQ(e.index, 2);

    // 29 s later the alarm is still early; the 30th second raises what was kept.
    in.now = t0 + seconds(29);
    // The input's level changes to 9 before the due step. The send's level of 3 then shows it uses
    // the level kept when the pending raise began, not the latest one.
    in.level = 9;
    EXPECT_FALSE(NextAlertStep(e, in, facts).send);
    in.now = t0 + seconds(30);
    const AlertDecision d = NextAlertStep(e, in, facts);
    ASSERT_TRUE(d.send);
    EXPECT_EQ(d.send->level, 3);
    // The subject is formatted once, when the pending raise began.
    EXPECT_EQ(facts.asked_subject, 1);
}

// SettleAlertStep always clears busy. It moves the state to the given on-success state only when
// its second argument reports success, so a refusal leaves the pending raise in place.
TEST(AlertStep, SettleKeepsTheStateOnARefusal) {
    AlertEntry e;
    e.state = kAlertRaisePending;
    e.busy = true;
    SettleAlertStep(e, false, kAlertRaised);
    EXPECT_FALSE(e.busy);
    EXPECT_EQ(e.state, kAlertRaisePending);
    e.busy = true;
    SettleAlertStep(e, true, kAlertRaised);
    EXPECT_FALSE(e.busy);
    EXPECT_EQ(e.state, kAlertRaised);
}

}  // namespace
