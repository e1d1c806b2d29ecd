// The cycles of the DI/AI refresh, run by hand against a board the test
// sets, a recording sink and a clock the test moves.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "serial/ai_scaling.h"
#include "serial/diai_refresh.h"
#include "support/serial_refresh_fakes.h"
#include "support/settings_override.h"

namespace {

using namespace std::chrono_literals;
using tavtest::IOReport;

TEST(AIScaling, UnitsAreAThousandthOfTwoAndNeverWrapOrComeFromNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        std::optional<unsigned short> scaled;
    } const cases[] = {
        {0.0f, 0},
        {0.5f, 1000},
        {1.0f, 2000},
        // Dyadic fractions keep the single-precision steps exact.
        {155.0f / 2048, 151},
        {154.0f / 2048, 150},
        {32.7675f, 65535},
        // Beyond 16 bits the value saturates instead of wrapping (40.0
        // would otherwise read as 14464).
        {40.0f, 65535},
        {1e30f, 65535},
        {inf, 65535},
        // Negative products are 0; the board's -1.0 for a missing input,
        // anything below it and NaN leave the previous value.
        {-0.5f, 0},
        {-0.9998f, 0},
        {-1.0f, std::nullopt},
        {-5.0f, std::nullopt},
        {-inf, std::nullopt},
        {nan, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(tav::ScaleAI(c.value), c.scaled);
    }
}

class DiAiCycles : public ::testing::Test {
protected:
    tavtest::SettingOverrides settings_;  // options this test set, put back after it
    void SetUp() override { ResetSettingsToInitialValues(); }
    void TearDown() override { ResetSettingsToInitialValues(); }

    // One cycle; true when it offered a report (accepted or not).
    bool DI() {
        const auto before = sink_.Count();
        state_.RunDI(board_, &sink_);
        return sink_.Count() > before;
    }
    bool AI() {
        const auto before = sink_.Count();
        state_.RunAI(board_, &sink_);
        return sink_.Count() > before;
    }
    IOReport Last() { return sink_.Reports().back(); }

    tavtest::FakeSteadyClock clock_;
    tavtest::ScriptedBoard board_;
    tavtest::RecordingIOSink sink_;
    DiAiRefresh state_{clock_.Fn()};
};

TEST_F(DiAiCycles, AnInputIsAcceptedAfterTwoEqualSamplesInARow) {
    struct Case {
        const char* name;
        std::string input0;     // what input 0 reads, cycle by cycle
        std::string accepted;   // its debounced value after each cycle
        std::string reported;   // 'y' when that cycle reported
    } const cases[] = {
        {"reads 0 from the start", "000", "100", "nyn"},
        {"one-cycle dip", "011", "111", "nnn"},
        {"accepted, then flips back", "0011", "1001", "nyny"},
        {"a dip restarts the count", "0100", "1110", "nnny"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavtest::ScriptedBoard board;
        tavtest::RecordingIOSink sink;
        DiAiRefresh state(clock_.Fn());
        state.MarkAISampled();          // the DI refresh reports on its own
        state.RunDI(board, &sink);      // first report: never sent before
        ASSERT_EQ(sink.Count(), 1u);

        std::string accepted, reported;
        for (char v : c.input0) {
            board.SetDI(std::string(1, v));
            const auto before = sink.Count();
            state.RunDI(board, &sink);  // the clock stands still: only changes report
            accepted += state.DebouncedDI()[0];
            reported += sink.Count() > before ? 'y' : 'n';
        }
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(reported, c.reported);
    }
}

TEST_F(DiAiCycles, DIReportsCarryTheRawSampleAndAIReportsTheAcceptedValues) {
    board_.SetAI(0, 1.0f);
    EXPECT_FALSE(DI());  // nothing is reported before AI has been sampled
    EXPECT_TRUE(AI());
    EXPECT_EQ(Last().di, "111111111111");
    EXPECT_EQ(Last().ai[0], 2000);
    EXPECT_TRUE(DI());   // first DI report
    EXPECT_EQ(Last().ai[0], 2000);

    board_.SetDI("10");  // input 1 starts its count
    EXPECT_FALSE(DI());
    board_.SetDI("00");  // input 1 accepted; input 0 dips for the first time
    ASSERT_TRUE(DI());
    EXPECT_EQ(Last().di, "001111111111");
    EXPECT_EQ(std::string(state_.DebouncedDI().data(), 12), "101111111111");

    // An AI report (due here by the AI move) carries the accepted values.
    board_.SetAI(0, 0.0f);
    ASSERT_TRUE(AI());
    EXPECT_EQ(Last().di, "101111111111");
    EXPECT_EQ(Last().ai[0], 0);
}

TEST_F(DiAiCycles, AnAnalogueMoveOfMoreThan150UnitsReportsAtOnce) {
    board_.SetAI(0, 0.0f);
    DI();
    ASSERT_TRUE(AI());  // reported AI: all 0

    board_.SetAI(0, 154.0f / 2048);  // 150 units
    EXPECT_FALSE(AI());
    EXPECT_EQ(state_.ScaledAI()[0], 150);
    board_.SetAI(0, 155.0f / 2048);  // 151 units
    ASSERT_TRUE(AI());
    EXPECT_EQ(Last().ai[0], 151);
    EXPECT_EQ(state_.ReportedAI()[0], 151);

    // Downwards counts too, and so does any of the eight inputs.
    board_.SetAI(0, 0.0f);
    EXPECT_TRUE(AI());
    board_.SetAI(7, 0.5f);
    ASSERT_TRUE(AI());
    EXPECT_EQ(Last().ai[7], 1000);

    // A move of 150 waits for the 8-second rule.
    board_.SetAI(7, 0.5f + 154.0f / 2048 / 2);  // well inside 150 units
    board_.SetAI(0, 154.0f / 2048);
    clock_.Advance(7999ms);
    EXPECT_FALSE(AI());
    clock_.Advance(1ms);
    ASSERT_TRUE(AI());
    EXPECT_EQ(Last().ai[0], 150);
}

TEST_F(DiAiCycles, InputsWithoutAValueKeepTheirLastScaledValue) {
    board_.SetAI(0, 0.5f);
    DI();
    ASSERT_TRUE(AI());
    for (float nothing : {-1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        board_.SetAI(0, nothing);
        EXPECT_FALSE(AI());
        EXPECT_EQ(state_.ScaledAI()[0], 1000);
    }
    // An input the board never had stays 0.
    EXPECT_EQ(state_.ScaledAI()[3], 0);
}

TEST_F(DiAiCycles, EachRefreshReportsEveryEightSecondsOnItsOwnTime) {
    // Cycles one second apart, DI first, nothing changing.
    std::vector<int> di_at, ai_at;
    for (int t = 0; t <= 17; ++t) {
        if (DI()) di_at.push_back(t);
        if (AI()) ai_at.push_back(t);
        clock_.Advance(1s);
    }
    EXPECT_EQ(ai_at, (std::vector<int>{0, 8, 16}));
    EXPECT_EQ(di_at, (std::vector<int>{1, 9, 17}));
}

TEST_F(DiAiCycles, WithFiveSecondCyclesTheTimeRuleReportsEverySecondCycle) {
    std::vector<int> di_at, ai_at;
    for (int cycle = 0; cycle < 7; ++cycle) {
        if (DI()) di_at.push_back(cycle);
        if (AI()) ai_at.push_back(cycle);
        clock_.Advance(5s);
    }
    EXPECT_EQ(ai_at, (std::vector<int>{0, 2, 4, 6}));
    EXPECT_EQ(di_at, (std::vector<int>{1, 3, 5}));
}

TEST_F(DiAiCycles, ARefusedReportIsOfferedAgainAtTheNextCycle) {
    board_.SetAI(0, 1.0f);
    DI();
    sink_.QueueAnswers({0});
    ASSERT_TRUE(AI());  // refused
    EXPECT_EQ(state_.ReportedAI()[0], 0);
    // The DI report carries the AI values last handed on, so still 0.
    sink_.QueueAnswers({0});
    ASSERT_TRUE(DI());  // refused too
    EXPECT_EQ(Last().ai[0], 0);
    EXPECT_TRUE(AI());  // accepted now
    EXPECT_EQ(state_.ReportedAI()[0], 2000);
    EXPECT_TRUE(DI());  // accepted now
    EXPECT_FALSE(AI());
    EXPECT_FALSE(DI());

    // A refused change is not forgotten either, and the refusal does not
    // restart the 8 seconds.
    clock_.Advance(3s);
    board_.SetAI(0, 0.5f);
    sink_.QueueAnswers({0});
    EXPECT_TRUE(AI());
    EXPECT_TRUE(AI());
    EXPECT_FALSE(AI());
    EXPECT_EQ(state_.ReportedAI()[0], 1000);

    board_.SetDI("0");
    DI();
    sink_.QueueAnswers({0});
    EXPECT_TRUE(DI());   // accepted change, refused
    EXPECT_TRUE(DI());   // no new change and only 3 s old, but the change is still unreported
    EXPECT_EQ(Last().di, "011111111111");
    EXPECT_FALSE(DI());
}

TEST_F(DiAiCycles, ASinkThatThrowsOrIsMissingCountsAsRefused) {
    DI();
    sink_.QueueAnswers({tavtest::RecordingIOSink::kThrow});
    testing::internal::CaptureStdout();
    EXPECT_TRUE(AI());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ProcessIOData failed: driver manager broke\n");
    EXPECT_TRUE(AI());

    DiAiRefresh state(clock_.Fn());
    state.RunDI(board_, nullptr);
    state.RunAI(board_, nullptr);  // nowhere to go
    const auto before = sink_.Count();
    state.RunAI(board_, &sink_);
    EXPECT_EQ(sink_.Count(), before + 1);
}

TEST_F(DiAiCycles, AFailedDISampleReportsTheLastGoodSampleOnTimeAlone) {
    board_.SetDI("0");
    EXPECT_FALSE(DI());  // AI never sampled: no report
    board_.FailDI(true);
    board_.SetDI("1");
    ASSERT_TRUE(DI());   // never sent: due, even before any AI sample
    EXPECT_EQ(Last().di, "011111111111");
    EXPECT_EQ(Last().ai, (std::array<unsigned short, 8>{}));
    clock_.Advance(7s);
    EXPECT_FALSE(DI());
    clock_.Advance(1s);
    EXPECT_TRUE(DI());
    EXPECT_EQ(state_.DebouncedDI()[0], '1');  // a failed sample counts nothing
}

TEST_F(DiAiCycles, AFailedAISampleNeitherScalesNorReports) {
    DI();
    board_.FailAI(true);
    board_.SetAI(0, 1.0f);
    EXPECT_FALSE(AI());
    EXPECT_EQ(state_.ScaledAI()[0], 0);
    EXPECT_FALSE(DI());  // AI still counts as never sampled
    board_.FailAI(false);
    ASSERT_TRUE(AI());
    EXPECT_EQ(Last().ai[0], 2000);
}

TEST_F(DiAiCycles, UnderLogDevTheAICycleShowsValuesAndTheAgeOfItsLastReport) {
    settings_.Set(log_dev, 1);
    board_.SetAI(0, 0.5f);
    DI();
    testing::internal::CaptureStdout();
    AI();
    std::string expected = "AI[0]'s value is 0.5\nai_[0]:1000\n";
    for (int i = 1; i < 8; ++i) expected += "AI[" + std::to_string(i) + "]'s value is -1\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected + "last ai send diff -1\n");

    clock_.Advance(3500ms);
    testing::internal::CaptureStdout();
    AI();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\nlast ai send diff 3\n"), std::string::npos) << out;
}

}  // namespace
