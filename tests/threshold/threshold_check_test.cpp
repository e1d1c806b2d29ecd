// Numeric checks: comparisons, first contact, delays, the timer, indexes,
// formatting and the locks around the alert target.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <ostream>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/threshold_format.h"
#include "threshold_fixture.h"
#include "support/settings_override.h"

namespace {

using std::chrono::seconds;
using tavtest::RuleJson;
using Lines = std::vector<std::string>;

class ThresholdCheck : public tavtest::ThresholdFixture {};

// ---- comparisons ----

struct CompareCase {
    const char* type;
    const char* threshold;
    float value;
    int alarm;
};

// How CTest and the failure lines show a case: "upper 30 at 29.99".
void PrintTo(const CompareCase& c, std::ostream* out) {
    *out << c.type << " " << c.threshold << " at " << c.value;
}

// A number's text as a test name allows it: "-" as "minus", "." as "p".
std::string NameText(const std::string& text) {
    std::string name;
    for (const char c : text) {
        if (c == '-') name += "minus";
        else if (c == '.') name += 'p';
        else if (c != '+') name += c;
    }
    return name;
}

// A case's name: "upper_30_at_29p99", "lower_10_at_minus1e30", "upper_30_at_NaN".
std::string CompareCaseName(const ::testing::TestParamInfo<CompareCase>& info) {
    const float v = info.param.value;
    std::string value;
    if (std::isnan(v)) {
        value = "NaN";
    } else if (std::isinf(v)) {
        value = v > 0 ? "Infinity" : "minusInfinity";
    } else {
        char text[32];
        std::snprintf(text, sizeof text, "%g", v);
        value = NameText(text);
    }
    return std::string(info.param.type) + "_" + NameText(info.param.threshold) + "_at_" + value;
}

class ThresholdComparison : public tavtest::ThresholdFixture,
                            public ::testing::WithParamInterface<CompareCase> {};

TEST_P(ThresholdComparison, BoundariesAlarm) {
    const CompareCase& c = GetParam();
    OwnRules(7, "v", RuleJson(c.type, 1, c.threshold, "SIG"));
    EXPECT_EQ(Check(7, "v", c.value), c.alarm) << c.type << " " << c.threshold << " " << c.value;
}

INSTANTIATE_TEST_SUITE_P(Table, ThresholdComparison,
                         ::testing::Values(CompareCase{"lower", "10", 10.0f, 1},
                                           CompareCase{"lower", "10", 10.5f, 0},
                                           CompareCase{"lower", "10", -1e30f, 1},
                                           CompareCase{"upper", "30", 30.0f, 1},
                                           CompareCase{"upper", "30", 29.99f, 0},
                                           CompareCase{"upper", "30", std::numeric_limits<float>::infinity(), 1},
                                           CompareCase{"value", "1", 1.005f, 1},
                                           CompareCase{"value", "1", 1.01f, 1},  // 0.0099999905 < 0.01
                                           CompareCase{"value", "1", 1.02f, 0},
                                           CompareCase{"value", "1", 0.995f, 1},
                                           CompareCase{"upper", "30", std::nanf(""), 0},
                                           CompareCase{"lower", "30", std::nanf(""), 0},
                                           CompareCase{"value", "0", std::nanf(""), 0},
                                           CompareCase{"between", "30", 31.0f, 0}),
                         CompareCaseName);

TEST_F(ThresholdCheck, FirstNormalCheckRestoresOnce) {
    OwnRules(7, "temperature", RuleJson("upper", 2, "30", "T"));
    Check(7, "temperature", 20.0f);
    Check(7, "temperature", 21.0f);
    EXPECT_EQ(Calls(), Lines{"restore 7 2 T001 1"});
}

TEST_F(ThresholdCheck, NaNChangesNoState) {
    OwnRules(7, "temperature", RuleJson("upper", 2, "30", "T"));
    Check(7, "temperature", std::nanf(""));  // no state yet: not even the first-contact restore
    EXPECT_TRUE(Calls().empty());
    Check(7, "temperature", 40.0f);
    Check(7, "temperature", std::nanf(""));  // raised: a failed sensor does not restore it
    EXPECT_EQ(Calls(), Lines{"add 7 2 name T001 msg 阈值:30.00 当前值:40.00 1"});
    Check(7, "temperature", 20.0f);
    EXPECT_EQ(Calls().back(), "restore 7 2 T001 1");
}

// ---- delays ----

TEST_F(ThresholdCheck, TimeoutZeroRaisesAtOnceWithTheChecksIndex) {
    OwnRules(7, "temperature", RuleJson("upper", 2, "30", "T", 0));
    EXPECT_EQ(Check(7, "temperature", 31.0f, 4), 1);
    EXPECT_EQ(Calls(), Lines{"add 7 2 name T004 msg 阈值:30.00 当前值:31.00 4"});
    Check(7, "temperature", 32.0f, 4);  // raised: nothing more
    EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(ThresholdCheck, DelayedRaiseWithoutTestAlertWaitsItsTimeout) {
    settings_.Set(test_alert, 0);
    OwnRules(7, "temperature", RuleJson("upper", 2, "30", "T", 30));
    Check(7, "temperature", 31.0f, 5);
    clock_.Advance(seconds(29));
    Engine().OnTimer();
    Check(7, "temperature", 31.0f, 5);
    EXPECT_TRUE(Calls().empty());
    clock_.Advance(seconds(1));
    Check(7, "temperature", 31.0f, 5);  // a check completes it as well as a tick
    EXPECT_EQ(Calls(), Lines{"add 7 2 name T005 msg 阈值:30.00 当前值:31.00 5"});
}

TEST_F(ThresholdCheck, DelayedRaiseByTheTick) {
    settings_.Set(test_alert, 0);
    OwnRules(7, "temperature", RuleJson("upper", 2, "30", "T", 30));
    Check(7, "temperature", 31.0f, 5);
    clock_.Advance(seconds(30));
    Engine().OnTimer();
    EXPECT_EQ(Calls(), Lines{"add 7 2 name T005 msg 阈值:30.00 当前值:31.00 5"});
}

TEST_F(ThresholdCheck, TestAlertRaisesAtTheNextTickAndRestoresWithTheSameIndex) {
    settings_.Set(test_alert, 1);
    OwnRules(7, "temperature", RuleJson("upper", 2, "30", "T", 30));
    Check(7, "temperature", 31.0f, 5);
    EXPECT_TRUE(Calls().empty());
    Engine().OnTimer();
    Check(7, "temperature", 20.0f, 5);
    // What the raise opened, the restore closes: same signal id, same index.
    EXPECT_EQ(Calls(), (Lines{"add 7 2 name T005 msg 阈值:30.00 当前值:31.00 5", "restore 7 2 T005 5"}));
}

TEST_F(ThresholdCheck, PendingRaiseSurvivesAReturnToNormal) {
    settings_.Set(test_alert, 0);
    OwnRules(7, "temperature", RuleJson("upper", 2, "30", "T", 30));
    Check(7, "temperature", 31.0f);
    clock_.Advance(seconds(5));
    Check(7, "temperature", 20.0f);
    EXPECT_TRUE(Calls().empty());
    clock_.Advance(seconds(25));
    Engine().OnTimer();
    ASSERT_EQ(Calls().size(), 1u);
    Check(7, "temperature", 20.0f);
    EXPECT_EQ(Calls().back(), "restore 7 2 T001 1");
}

TEST_F(ThresholdCheck, RefusedStepsChangeNothingAndAreTriedAgain) {
    OwnRules(7, "temperature", RuleJson("upper", 2, "30", "T", 0));
    target_->add_result = 0;
    Check(7, "temperature", 31.0f);
    Check(7, "temperature", 31.0f);
    EXPECT_EQ(Calls().size(), 2u);  // each alarming check tries again
    target_->add_result = 1;
    Check(7, "temperature", 31.0f);
    Check(7, "temperature", 31.0f);
    EXPECT_EQ(Calls().size(), 3u);
    target_->restore_result = false;
    Check(7, "temperature", 20.0f);
    Check(7, "temperature", 20.0f);
    EXPECT_EQ(Calls().size(), 5u);
    target_->restore_result = true;
    Check(7, "temperature", 20.0f);
    Check(7, "temperature", 20.0f);
    EXPECT_EQ(Calls().size(), 6u);
}

TEST_F(ThresholdCheck, MissingOrThrowingTargetCountsAsRefused) {
    OwnRules(7, "temperature", RuleJson("upper", 2, "30", "T", 0));
    target_->throw_on_call = true;
    EXPECT_NO_THROW(Check(7, "temperature", 31.0f));
    target_->throw_on_call = false;
    Check(7, "temperature", 31.0f);
    EXPECT_EQ(Calls().size(), 2u);  // the first failed, so it was tried again
    Engine().SetAlertTarget(std::weak_ptr<TAVController>());
    Check(7, "temperature", 20.0f);  // nowhere to send: stays raised
    Engine().SetAlertTarget(target_);
    Check(7, "temperature", 20.0f);
    EXPECT_EQ(Calls().back(), "restore 7 2 T001 1");
}

TEST_F(ThresholdCheck, SignalDelaysReplaceTheRulesForCompleteSignalIds) {
    settings_.Set(test_alert, 0);
    const std::string sid = "123456789012";
    OwnRules(7, "temperature", RuleJson("upper", 2, "30", sid, 0));
    Engine().SetAlertDelay(7, sid, 2.9f);  // 2 s
    Engine().SetRestoreDelay(7, sid, 4.0f);
    Check(7, "temperature", 31.0f, 6);
    clock_.Advance(seconds(1));
    Engine().OnTimer();
    EXPECT_TRUE(Calls().empty());
    clock_.Advance(seconds(1));
    Engine().OnTimer();
    EXPECT_EQ(Calls(), Lines{"add 7 2 name 123456789012 msg 阈值:30.00 当前值:31.00 6"});
    Check(7, "temperature", 20.0f, 6);  // restore pending for 4 s
    clock_.Advance(seconds(3));
    Engine().OnTimer();
    EXPECT_EQ(Calls().size(), 1u);
    clock_.Advance(seconds(1));
    Engine().OnTimer();
    EXPECT_EQ(Calls().back(), "restore 7 2 123456789012 6");
}

TEST_F(ThresholdCheck, RestoreDelayNeedsARaiseDelayToo) {
    const std::string sid = "123456789012";
    OwnRules(7, "temperature", RuleJson("upper", 2, "30", sid, 0));
    Engine().SetRestoreDelay(7, sid, 10.0f);
    Check(7, "temperature", 31.0f);
    Check(7, "temperature", 20.0f);
    EXPECT_EQ(Calls().back(), "restore 7 2 123456789012 1");
}

// ---- blocked signals ----

TEST_F(ThresholdCheck, BlockedSignalsNeverRaise) {
    AddBlock(7, "T001");
    AddBlock(8, "humidity");
    OwnRules(7, "temperature", RuleJson("upper", 2, "30", "T"));
    OwnRules(8, "humidity", RuleJson("upper", 2, "30", "H"));
    EXPECT_EQ(Check(7, "temperature", 31.0f), 1);  // still reported as alarming
    Check(8, "humidity", 31.0f);
    Check(7, "temperature", 20.0f);  // blocked stays blocked: no restore either
    Check(8, "humidity", 20.0f);
    EXPECT_TRUE(Calls().empty());
    Check(7, "temperature", 31.0f, 2);  // T002 is not blocked
    EXPECT_EQ(Calls().size(), 1u);
}

// ---- keys and formatting ----

TEST(ThresholdFormat, SignalIdsKeysAndSubjects) {
    EXPECT_EQ(FormatSignalId("010101001", 1007), "010101001007");
    EXPECT_EQ(FormatSignalId("010101001", 5), "010101001005");
    EXPECT_EQ(FormatSignalId("010101001", -5), "010101001-05");
    EXPECT_EQ(FormatSignalId("123456789012", 1007), "123456789012");
    EXPECT_EQ(FormatSignalId("", 42), "042");
    EXPECT_EQ(ThresholdAlertKey(7, "temperature", "upper_2", 1), "alertmap_7_temperature_upper_2_1");
    EXPECT_EQ(ThresholdAlertKey(7, "humid_3", "value_1", -2), "alertmap_7_humid_3_value_1_-2");
    ThresholdRule rule;
    rule.msg = "温度过高";
    rule.value = 30.0f;
    EXPECT_EQ(ThresholdSubject("机房 ", rule, "ups", 31.456f), "机房 温度过高 阈值:30.00 当前值:31.46");
    EXPECT_EQ(ThresholdSubject("", rule, "water", 1.0f), "温度过高");
    EXPECT_EQ(ThresholdSubject("", rule, "smoke", 1.0f), "温度过高");
    EXPECT_EQ(ThresholdSubject("", rule, "water-driver", 1.0f), "温度过高 阈值:30.00 当前值:1.00");
}

TEST_F(ThresholdCheck, AliasedVariablesKeepStatesUnderTheirOwnNames) {
    AddTypeRow("env", "value", "[" + RuleJson("upper", 1, "80", "HUM") + "]");
    Check(9, "humid_3", 90.0f, 1, "env");
    Check(9, "humid_4", 90.0f, 1, "env");  // same rules, a key of its own
    EXPECT_EQ(Calls().size(), 2u);
    Check(9, "humid_3", 50.0f, 1, "env");
    EXPECT_EQ(Calls().size(), 3u);
    EXPECT_EQ(Calls().back(), "restore 9 1 HUM001 1");
}

TEST_F(ThresholdCheck, WaterModelsSubjectHasNoNumbers) {
    AddTypeRow("water", "leak", "[" + RuleJson("value", 1, "1", "W", 0, "漏水") + "]");
    Check(3, "leak", 1.0f, 1, "water");
    EXPECT_EQ(Calls(), Lines{"add 3 1 name W001 漏水 1"});
}

TEST_F(ThresholdCheck, RulesSharingTypeAndLevelRaiseSeparately) {
    OwnRules(7, "temperature", RuleJson("upper", 2, "30", "A") + "," + RuleJson("upper", 2, "40", "B"));
    Check(7, "temperature", 35.0f);
    Check(7, "temperature", 45.0f);
    Check(7, "temperature", 20.0f);
    EXPECT_EQ(Calls(), (Lines{"add 7 2 name A001 msg 阈值:30.00 当前值:35.00 1", "restore 7 2 B001 1",
                              "add 7 2 name B001 msg 阈值:40.00 当前值:45.00 1", "restore 7 2 A001 1",
                              "restore 7 2 B001 1"}));
}

// ---- locks and the timer ----

TEST_F(ThresholdCheck, NoEngineLockIsHeldWhileTheTargetWorks) {
    OwnRules(7, "temperature", RuleJson("upper", 2, "30", "T", 0));
    OwnRules(7, "humidity", RuleJson("upper", 2, "30", "H", 0));
    ThresholdController& engine = Engine();
    std::atomic<bool> inner_done{false};
    target_->during_call = [&] {
        if (inner_done) return;
        inner_done = true;
        // Another thread checks the same device while this store call is
        // under way; it must not wait for the call to end.
        auto other = std::async(std::launch::async, [&] {
            engine.CheckThreshold(7, "meter", "humidity", "", 1, 31.0f);
            engine.OnTimer();
            return engine.IsSignalBlocked(7, "x");
        });
        EXPECT_EQ(other.wait_for(seconds(5)), std::future_status::ready);
    };
    Check(7, "temperature", 31.0f);
    EXPECT_TRUE(inner_done);
    EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(ThresholdCheck, ConcurrentChecksAndTicksKeepRaisesAndRestoresAlternating) {
    settings_.Set(test_alert, 1);
    OwnRules(7, "temperature", RuleJson("upper", 2, "30", "A", 0) + "," + RuleJson("upper", 3, "30", "B", 5));
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) Engine().OnTimer();
    });
    std::vector<std::thread> checkers;
    for (int t = 0; t < 6; ++t) {
        checkers.emplace_back([&, t] {
            unsigned seed = 17u * static_cast<unsigned>(t + 1);
            for (int i = 0; i < 1500; ++i) {
                seed = seed * 1103515245u + 12345u;
                Check(7, "temperature", (seed >> 16) & 1 ? 40.0f : 20.0f, 1 + t % 2);
            }
        });
    }
    for (auto& c : checkers) c.join();
    stop = true;
    ticker.join();
    for (int index : {1, 2}) {
        Check(7, "temperature", 20.0f, index);
        Engine().OnTimer();
        Check(7, "temperature", 20.0f, index);
    }
    // Per signal id: never two raises without a restore between them, and
    // everything raised ends restored.
    std::map<std::string, std::string> last;
    for (const std::string& line : Calls()) {
        const std::string kind = tavtest::Field(line, 0);
        const std::string signal = kind == "add" ? tavtest::Field(line, 4) : tavtest::Field(line, 3);
        EXPECT_FALSE(kind == "add" && last[signal] == "add") << signal;
        last[signal] = kind;
    }
    EXPECT_EQ(last.size(), 4u);
    for (const auto& [signal, kind] : last) EXPECT_EQ(kind, "restore") << signal;
}

TEST_F(ThresholdCheck, TimerTicksOnItsContextAndStopsWithTheEngine) {
    settings_.Set(test_alert, 1);
    ThresholdControllerDeps deps;
    deps.io = &io_;
    deps.db = &db_;
    deps.clock = clock_.AsClock();
    deps.tick = std::chrono::milliseconds(10);
    engine_ = std::make_unique<ThresholdController>(deps);
    engine_->SetAlertTarget(target_);
    OwnRules(7, "temperature", RuleJson("upper", 2, "30", "T", 30));
    engine_->OnTimer();
    Check(7, "temperature", 31.0f);
    io_.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Calls().size(), 1u);  // raised by a tick of the timer
    engine_->OnTimer();             // a second arm replaces the first: still one chain
    engine_.reset();                // cancels; the handler must not touch the engine
    io_.restart();
    EXPECT_NO_THROW(io_.run_for(std::chrono::milliseconds(50)));
}

// The timer's guards against a wait whose completion is already queued
// when the engine re-arms or stops: on the sample pool one thread may have
// taken it off the reactor while another re-arms the timer, and cancel()
// does not reach it any more. Driven on a context the test runs itself, one
// handler at a time; the engine reads its clock once per tick, so the
// clock's readings count the ticks.
class ThresholdTimer : public tavtest::ThresholdFixture {
protected:
    static constexpr std::chrono::milliseconds kTick{1};

    // A fresh context, so that its queue holds nothing but the reactor, and
    // an engine ticking on it.
    void MakeEngine() {
        engine_.reset();
        context_ = std::make_unique<boost::asio::io_context>();
        ThresholdControllerDeps deps;
        deps.io = context_.get();
        deps.db = &db_;
        deps.clock = [this] {
            ++ticks_;
            return clock_.Now();
        };
        deps.tick = kTick;
        engine_ = std::make_unique<ThresholdController>(deps);
        ticks_ = 0;
    }
    void TearDown() override { engine_.reset(); }  // before its context

    // One tick with its wait armed; then `meanwhile` runs on the engine's
    // context once that wait has completed but before its handler has run.
    // The handler is left queued for the caller's next run_one().
    void WhileACompletedWaitIsQueued(const std::function<void()>& meanwhile) {
        engine_->OnTimer();
        // Armed after the engine's wait, so it expires no earlier.
        boost::asio::steady_timer probe(*context_, kTick);
        probe.async_wait([](const boost::system::error_code&) {});
        std::this_thread::sleep_for(20 * kTick);  // both have expired
        bool ran = false;
        // Behind the reactor in the queue: the run_one() below first takes
        // every expired wait off the timer queue, then runs this.
        boost::asio::post(*context_, [&] {
            ASSERT_EQ(probe.cancel(), 0u) << "the probe's wait, and so the engine's, should have completed";
            meanwhile();
            ran = true;
        });
        ASSERT_EQ(context_->run_one(), 1u);
        ASSERT_TRUE(ran);
        // The engine's completed wait and the probe's, in either order.
        ASSERT_EQ(context_->run_one(), 1u);
        ASSERT_EQ(context_->run_one(), 1u);
    }

    std::unique_ptr<boost::asio::io_context> context_;
    std::atomic<int> ticks_{0};
};

TEST_F(ThresholdTimer, ADirectTickReplacesTheWaitItFindsCompleted) {
    MakeEngine();
    WhileACompletedWaitIsQueued([&] { engine_->OnTimer(); });
    EXPECT_EQ(ticks_, 2) << "the replaced wait ran a tick of its own";
    // One chain goes on: the next tick comes from the wait the direct tick armed.
    ASSERT_EQ(context_->run_one(), 1u);
    EXPECT_EQ(ticks_, 3);
}

TEST_F(ThresholdTimer, AWaitCompletedBeforeTheStopRunsNoTick) {
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "engine destroyed" : "timer stopped");
        MakeEngine();
        WhileACompletedWaitIsQueued([&] {
            if (destroyed)
                engine_.reset();
            else
                engine_->StopTimer();
        });
        EXPECT_EQ(ticks_, 1);
        if (destroyed) continue;
        // A stopped engine's tick arms nothing.
        engine_->OnTimer();
        EXPECT_EQ(ticks_, 2);
        context_->restart();  // it stopped when it ran out of work
        EXPECT_EQ(context_->run_for(std::chrono::seconds(1)), 0u);
        EXPECT_EQ(ticks_, 2);
    }
}

}  // namespace
