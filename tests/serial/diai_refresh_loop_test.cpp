// DevManager::StartRefresh: which refreshes run, on which timers, on how
// many threads, and where their reports go. One diai_interval second is a
// few milliseconds here.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <json/value.h>

#include "settings/settings.h"
#include "serial/dev_manager.h"
#include "support/hal_fake_board.h"
#include "support/serial_refresh_fakes.h"
#include "support/settings_override.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool WaitUntil(const std::function<bool()>& done, Clock::duration timeout = 3s) {
    const auto end = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

Clock::duration SmallestGap(const std::vector<Clock::time_point>& times) {
    Clock::duration gap = Clock::duration::max();
    for (std::size_t i = 1; i < times.size(); ++i) gap = std::min(gap, times[i] - times[i - 1]);
    return gap;
}

// A DevManager on its own I/O context run by `threads` threads, sampling
// `board` (the rig's scripted board unless another is given) and reporting
// to the rig's sink.
class Rig {
public:
    struct Options {
        int threads = 1;
        Clock::duration second = 2ms;
        std::chrono::microseconds sample_time{0};
        FsuBaseHAL* board = nullptr;
    };

    explicit Rig(Options o)
        : board(&probe, o.sample_time), sink(std::make_shared<tavtest::RecordingIOSink>(&probe)) {
        gHAL = o.board ? o.board : &board;
        RefreshOptions refresh;
        refresh.second = o.second;
        testing::internal::CaptureStdout();
        manager = std::make_unique<DevManager>(io_, gHAL, DevManager::kMaxDelayUnits, refresh);
        testing::internal::GetCapturedStdout();
        manager->SetIODataSink(sink);
        for (int i = 0; i < o.threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Rig() { Stop(); }

    // Ends the threads, then the manager, as start-up does.
    void Stop() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        manager.reset();
    }

    tavtest::ActivityProbe probe;
    tavtest::ScriptedBoard board;
    std::shared_ptr<tavtest::RecordingIOSink> sink;
    std::unique_ptr<DevManager> manager;

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
    std::vector<std::thread> threads_;
};

class DiAiRefreshStart : public ::testing::Test {
protected:
    tavtest::SettingOverrides settings_;  // options this test set, put back after it
    void SetUp() override { ResetSettingsToInitialValues(); }
    void TearDown() override {
        gHAL = nullptr;
        ResetSettingsToInitialValues();
    }
};

TEST_F(DiAiRefreshStart, BoardVersionDecidesWhichRefreshesRun) {
    struct Case {
        int board_version;
        bool di, ai;
    } const cases[] = {{7, false, false}, {6, true, false}, {11, true, false},
                       {1, true, true},   {8, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.board_version);
        settings_.Set(board_version, c.board_version);
        Rig rig({});
        rig.board.SetAI(0, 1.0f);
        rig.manager->StartRefresh();
        if (c.di) {
            ASSERT_TRUE(WaitUntil([&] { return rig.board.di_samples >= 4; }));
            if (c.ai) {
                ASSERT_TRUE(WaitUntil([&] { return rig.board.ai_samples >= 4; }));
            }
        } else {
            std::this_thread::sleep_for(40ms);  // twenty periods
        }
        rig.Stop();

        EXPECT_EQ(rig.board.di_samples > 0, c.di);
        EXPECT_EQ(rig.board.ai_samples > 0, c.ai);
        const auto reports = rig.sink->Reports();
        if (!c.di) {
            EXPECT_TRUE(reports.empty());
        } else if (!c.ai) {
            // The first DI cycle reports on its own, with AI all 0; then
            // nothing changes and 8 s never pass.
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].di, "111111111111");
            EXPECT_EQ(reports[0].ai, (std::array<unsigned short, 8>{}));
        } else {
            // DI runs first but waits for an AI sample; the first AI cycle
            // reports, then the DI refresh sends its own first report.
            ASSERT_EQ(reports.size(), 2u);
            EXPECT_EQ(reports[0].ai[0], 2000);
            EXPECT_EQ(reports[1].ai[0], 2000);
        }
    }
}

TEST_F(DiAiRefreshStart, DIAndAICyclesNeverRunAtTheSameTime) {
    Rig rig({/*threads=*/4, 2ms, /*sample_time=*/300us});
    // Refuse every report so that both refreshes call the sink each cycle.
    rig.sink->QueueAnswers(std::initializer_list<int>(
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    rig.manager->StartRefresh();
    ASSERT_TRUE(WaitUntil([&] { return rig.board.di_samples >= 20 && rig.board.ai_samples >= 20; }));
    rig.Stop();
    EXPECT_GE(rig.sink->Count(), 20u);
    EXPECT_EQ(rig.probe.MaxActive(), 1);
}

TEST_F(DiAiRefreshStart, EachRefreshReArmsDiaiIntervalAfterItsCycleAndStartsOnce) {
    settings_.Set(diai_interval, 5);
    Rig rig({/*threads=*/2, /*second=*/4ms});
    rig.manager->StartRefresh();
    rig.manager->StartRefresh();  // a second start adds no timers
    ASSERT_TRUE(WaitUntil([&] { return rig.board.di_samples >= 4 && rig.board.ai_samples >= 4; }));
    rig.Stop();
    EXPECT_GE(SmallestGap(rig.board.DITimes()), 20ms);
    EXPECT_GE(SmallestGap(rig.board.AITimes()), 20ms);
}

TEST_F(DiAiRefreshStart, AnIntervalOfZeroOrLessCountsAsOneWithAMessage) {
    for (int interval : {0, -3}) {
        SCOPED_TRACE(interval);
        settings_.Set(diai_interval, interval);
        Rig rig({/*threads=*/2, /*second=*/10ms});
        testing::internal::CaptureStdout();
        rig.manager->StartRefresh();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "diai_interval " + std::to_string(interval) + " is not positive, using 1\n");
        ASSERT_TRUE(WaitUntil([&] { return rig.board.di_samples >= 3; }));
        rig.Stop();
        EXPECT_GE(SmallestGap(rig.board.DITimes()), 10ms);
    }
}

TEST_F(DiAiRefreshStart, ReportsWaitForASinkInstalledLater) {
    settings_.Set(board_version, 6);
    Rig rig({});
    rig.manager->SetIODataSink(nullptr);
    rig.manager->StartRefresh();
    ASSERT_TRUE(WaitUntil([&] { return rig.board.di_samples >= 3; }));
    rig.manager->SetIODataSink(rig.sink);
    ASSERT_TRUE(rig.sink->WaitFor(1, 3s));
    rig.Stop();
    EXPECT_EQ(rig.sink->Count(), 1u);
}

TEST_F(DiAiRefreshStart, DestroyingTheManagerEndsTheRefresh) {
    Rig rig({/*threads=*/2});
    rig.manager->StartRefresh();
    ASSERT_TRUE(WaitUntil([&] { return rig.board.di_samples >= 2; }));
    rig.manager.reset();  // the threads go on running
    std::this_thread::sleep_for(10ms);
    const int di = rig.board.di_samples, ai = rig.board.ai_samples;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(rig.board.di_samples, di);
    EXPECT_EQ(rig.board.ai_samples, ai);
}

TEST_F(DiAiRefreshStart, TheBaseBoardsInputFilesReachTheSink) {
    tavtest::FakeBoardTree tree;
    FsuBaseHAL base;
    Json::Value di(Json::arrayValue), ai(Json::arrayValue);
    for (int i = 0; i < 12; ++i) {
        const std::string name = "di" + std::to_string(i + 1);
        tree.AddBoardEntry(name, i == 0 ? "0\n" : "1\n");
        Json::Value entry;
        entry["index"] = i;
        entry["dev"] = "/sys/unicom_su/" + name;
        di.append(entry);
    }
    tree.AddBoardEntry("ai1", "1.0\n");
    Json::Value entry;
    entry["index"] = 0;
    entry["dev"] = "/sys/unicom_su/ai1";
    ai.append(entry);
    Json::Value config(Json::objectValue);
    config["DI"] = di;
    config["AI"] = ai;
    testing::internal::CaptureStdout();
    base.ParseConfig(config);
    testing::internal::GetCapturedStdout();

    Rig rig({/*threads=*/2, 2ms, 0us, &base});
    rig.manager->StartRefresh();
    // Input 0 reads 0: accepted on the second DI sample, and the DI report
    // of that cycle carries it along with the AI value last reported.
    const auto seen = [&] {
        for (const auto& r : rig.sink->Reports())
            if (r.di == "011111111111" && r.ai[0] == 2000) return true;
        return false;
    };
    EXPECT_TRUE(WaitUntil(seen));
    rig.Stop();
    EXPECT_EQ(rig.manager, nullptr);
    EXPECT_EQ(rig.sink->Reports().front().ai[1], 0);  // inputs without a file keep 0
}

}  // namespace
