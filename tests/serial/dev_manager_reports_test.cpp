// DevManager's power-meter records, report builders and byte check.
#include <chrono>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "serial/dev_manager.h"
#include "support/settings_override.h"

namespace {

using namespace std::chrono_literals;

// Settings are reset before and after each test, so any pd_count set here is gone by the next
// test.
class DevManagerReports : public ::testing::Test {
protected:
    tavtest::SettingOverrides settings_;  // options this test set, put back after it
    void SetUp() override { ResetSettingsToInitialValues(); }
    void TearDown() override { ResetSettingsToInitialValues(); }

    // The manager and what its construction printed.
    std::pair<std::unique_ptr<DevManager>, std::string> Make(RefreshOptions refresh = {}) {
        // Only the construction output is captured. Make returns it so tests can compare the exact
        // start-up lines.
        testing::internal::CaptureStdout();
        // Builds on the global gHAL board with the default delay bound. io_ is never run, so
        // nothing queued on it executes.
        auto manager = std::make_unique<DevManager>(io_, gHAL, DevManager::kMaxDelayUnits, refresh);
        return {std::move(manager), testing::internal::GetCapturedStdout()};
    }

    boost::asio::io_context io_;
};

// pd_count is clamped to 0..4 with a message. For example, 5 becomes 4 and -1 becomes 0, while
// values already in range print nothing.
TEST_F(DevManagerReports, PdCountIsLimitedToTheFourRecordsThereIsRoomFor) {
    struct Case {
        int pd_count;
        int used;
        std::string message;
    } const cases[] = {
        {3, 3, ""},
        {0, 0, ""},
        {4, 4, ""},
        {5, 4, "pd_count 5 out of range 0..4, using 4\n"},
        {1000000, 4, "pd_count 1000000 out of range 0..4, using 4\n"},
        {-1, 0, "pd_count -1 out of range 0..4, using 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pd_count);
        settings_.Set(pd_count, c.pd_count);
        auto [manager, out] = Make();
        // The clamp message comes before the line the manager always prints when it is
        // constructed.
        EXPECT_EQ(out, c.message + "开始完成设备管理！\n");
        EXPECT_EQ(manager->PowerMeterCount(), c.used);
    }
}

TEST_F(DevManagerReports, ReportsShowTheRefreshStateAndEmptyMeters) {
    auto [manager, out] = Make();
    // A fresh manager reports 8 ai, 12 di and 6 do entries.
    EXPECT_EQ(manager->GetIOReport(),
              "{\"ai\":[0,0,0,0,0,0,0,0],\"di\":[49,49,49,49,49,49,49,49,49,49,49,49],"
              "\"do\":[0,0,0,0,0,0]}\n");
    EXPECT_EQ(manager->GetPowerReport(0),
              "{\"esxValue\":[0.0,0.0,0.0,0.0],\"freValue\":[0.0],\"ixRmsValue\":[0.0,0.0,0.0,0.0],"
              "\"pfxValue\":[0.0,0.0,0.0,0.0],\"pxValue\":[0.0,0.0,0.0,0.0],"
              "\"uxRmsValue\":[0.0,0.0,0.0]}\n");
    // Meters 0 to 3 are all empty, so meter 3's report matches meter 0's.
    EXPECT_EQ(manager->GetPowerReport(3), manager->GetPowerReport(0));
    // Indexes outside 0..3, above or below, give an empty string rather than a report.
    EXPECT_EQ(manager->GetPowerReport(4), "");
    EXPECT_EQ(manager->GetPowerReport(-1), "");
    EXPECT_EQ(DevManager::GetOnlineReport(), "[\"online\"]\n");
}

// Taking 0xAB123456 byte by byte from the low end gives p0=56, p1=34, p2=12 and p3=ab. It matches
// when c equals p0, b equals p1 and a equals p2, while p3 is printed but never compared. Hex
// values below 0x10 are printed padded to two places with a space.
TEST_F(DevManagerReports, ThePowerByteCheckComparesAgainstTheWordsUpperBytes) {
    struct Case {
        unsigned char a, b, c;
        std::uint32_t p;
        bool match;
        const char* printed;
    } const cases[] = {
        {0x12, 0x34, 0x56, 0xAB123456u, true, "a:12 b:34 c:56 vs p0:56 p1:34 p2:12 p3:ab\n"},
        {0x56, 0x34, 0x12, 0x00123456u, false, "a:56 b:34 c:12 vs p0:56 p1:34 p2:12 p3: 0\n"},
        {0x01, 0x02, 0x03, 0x00010204u, false, "a: 1 b: 2 c: 3 vs p0: 4 p1: 2 p2: 1 p3: 0\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(DevManager::MatchPowerBytes(c.a, c.b, c.c, c.p), c.match);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    }
}

// With RefreshOptions.second set to 20 ms, the poll's initial one-"second" wait lasts 20 ms. Only
// the lower bound is checked.
TEST_F(DevManagerReports, ThePowerPollWaitsOneSecondFirst) {
    RefreshOptions refresh;
    refresh.second = 20ms;
    auto [manager, out] = Make(refresh);
    const auto start = std::chrono::steady_clock::now();
    manager->PollPowerMeters();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
