// Boolean rule values: the stateless path with its retries, the stateful
// path after a device set delays, blocking and per-index states.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "threshold_fixture.h"
#include "support/settings_override.h"

namespace {

using std::chrono::seconds;
using tavtest::RuleJson;
using Lines = std::vector<std::string>;

// Drives the engine's boolean path. Each recorded line names signal id DOOR with the index
// appended as three digits, so index 3 gives DOOR003.
class ThresholdBool : public tavtest::ThresholdFixture {
protected:
    int CheckBool(uint32_t data_id, int value, uint16_t index = 1, int level = 2,
                  const std::string& signal_id = "DOOR", const std::string& var = "door") {
        // The model is empty and the signal name and message are fixed, so tests vary only data
        // id, value, index, level, variable and signal id.
        return Engine().CheckThresholdBool(data_id, "", level, var, signal_id, "门", "门开", value, index);
    }
};

TEST_F(ThresholdBool, StatelessRaiseAndRestoreGoThroughAtOnce) {
    EXPECT_EQ(CheckBool(4, 1, 3), 1);
    EXPECT_EQ(CheckBool(4, 0, 3), 1);
    EXPECT_EQ(Calls(), (Lines{"add 4 2 门 DOOR003 门开 3", "restore 4 2 DOOR003 3"}));
    // With no delay set for data id 4, each check goes straight to the target, and an accepted
    // call waits for nothing.
    EXPECT_TRUE(sleeper_.Pauses().empty());
}

TEST_F(ThresholdBool, StatelessRefusalIsTriedThreeTimesASecondApart) {
    // Every add is refused, so each of the three attempts is followed by a one-second pause, and
    // the check returns 0.
    target_->add_result = 0;
    EXPECT_EQ(CheckBool(4, 1), 0);
    EXPECT_EQ(Calls().size(), 3u);
    EXPECT_EQ(sleeper_.Pauses(), std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(1000)));
}

TEST_F(ThresholdBool, StatelessLevelZeroRaiseIsTriedOnceWithoutWaiting) {
    target_->add_result = 0;  // what the store answers for level 0
    EXPECT_EQ(CheckBool(4, 1, 1, 0), 0);
    EXPECT_EQ(Calls().size(), 1u);
    EXPECT_TRUE(sleeper_.Pauses().empty());
}

TEST_F(ThresholdBool, StatelessBlockedSignalIsLeftAlone) {
    // The block names DOOR001, which is index 1's signal id. Index 2 gives DOOR002, which still
    // goes through.
    AddBlock(4, "DOOR001");
    EXPECT_EQ(CheckBool(4, 1), 0);
    EXPECT_EQ(CheckBool(4, 0), 0);
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(CheckBool(4, 1, 2), 1);
}

TEST_F(ThresholdBool, StatefulPathAfterSetAlertDelay) {
    settings_.Set(test_alert, 0);
    // A delay set for DOOR puts data id 4 on the stateful path. There the first check of a fresh
    // state sends one restore.
    Engine().SetAlertDelay(4, "DOOR", 5.0f);
    EXPECT_EQ(CheckBool(4, 0), 0);  // first contact: one restore
    EXPECT_EQ(CheckBool(4, 1), 0);  // pending
    clock_.Advance(seconds(4));
    CheckBool(4, 1);
    EXPECT_EQ(Calls(), Lines{"restore 4 2 DOOR001 1"});
    clock_.Advance(seconds(1));
    // At five seconds this check completes the raise. The next check finds it raised and sends
    // nothing.
    CheckBool(4, 1);
    CheckBool(4, 1);
    CheckBool(4, 0);  // restore delay 0: at once
    EXPECT_EQ(Calls(), (Lines{"restore 4 2 DOOR001 1", "add 4 2 门 DOOR001 门开 1", "restore 4 2 DOOR001 1"}));
    EXPECT_TRUE(sleeper_.Pauses().empty());
}

TEST_F(ThresholdBool, StatefulRestoreDelayIsCompletedByTheTick) {
    settings_.Set(test_alert, 0);
    Engine().SetRestoreDelay(4, "DOOR", 3.0f);
    CheckBool(4, 1, 7);  // raise delay 0 (none set): at once
    CheckBool(4, 0, 7);  // restore pending
    clock_.Advance(seconds(2));
    // After two of the three seconds the restore is still pending, so only the add is recorded.
    Engine().OnTimer();
    EXPECT_EQ(Calls().size(), 1u);
    clock_.Advance(seconds(1));
    Engine().OnTimer();
    EXPECT_EQ(Calls(), (Lines{"add 4 2 门 DOOR007 门开 7", "restore 4 2 DOOR007 7"}));
}

TEST_F(ThresholdBool, StatefulBlockedByVariableNameStaysBlocked) {
    // The block must be in place before Engine() builds the engine. It matches the variable name
    // and holds back even the first-contact restore.
    AddBlock(4, "door");
    Engine().SetAlertDelay(4, "DOOR", 0.0f);
    CheckBool(4, 1);
    CheckBool(4, 0);
    CheckBool(4, 1);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(ThresholdBool, DoorsSharingASignalIdKeepStatesOfTheirOwn) {
    // A twelve-character signal id is used without the index. Index 2 still raises while index 1
    // is raised, and only index 1 restores.
    Engine().SetAlertDelay(4, "123456789012", 0.0f);
    CheckBool(4, 1, 1, 2, "123456789012");
    CheckBool(4, 1, 2, 2, "123456789012");
    CheckBool(4, 0, 1, 2, "123456789012");
    EXPECT_EQ(Calls(), (Lines{"add 4 2 门 123456789012 门开 1", "add 4 2 门 123456789012 门开 2",
                              "restore 4 2 123456789012 1"}));
}

TEST_F(ThresholdBool, NumericRuleWithCompleteSignalIdMakesBooleanChecksStateful) {
    OwnRules(4, "temperature", RuleJson("upper", 2, "30", "123456789012", 0));
    target_->add_result = 0;
    CheckBool(4, 1);
    EXPECT_EQ(Calls().size(), 3u);  // stateless: three attempts
    Check(4, "temperature", 31.0f);  // gives data id 4 a signal state
    target_->Clear();
    CheckBool(4, 1, 9);
    EXPECT_EQ(Calls().size(), 1u);  // stateful: one attempt, retried at the next check
    // All three pauses come from the stateless check at the start; the stateful attempt adds none.
    EXPECT_EQ(sleeper_.Pauses().size(), 3u);
}

}  // namespace
