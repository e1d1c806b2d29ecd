// The controller services devices call: device reports (a real memcached
// and a real central server), the watchdog key, stalls ending in a real
// "comm_fail" alert row, the alert redirect of environment-model devices,
// history rows, batch checks and the threshold forwarders.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "core/threshold_controller.h"
#include "store/persistent.h"
#include "support/driver_central_link.h"
#include "support/driver_fixture.h"
#include "support/store_fixture.h"
#include "support/test_support.h"
#include "support/settings_override.h"

namespace {

using namespace std::chrono_literals;
using drivertest::Bytes;
using drivertest::DriverFixture;
using Probe = DriverManagerProbe;

class ServicesTest : public DriverFixture {
protected:
    // MakeManager and the scripted provider for model "dev" have to come before StartOfflineRun,
    // which creates the devices. Captured stdout is thrown away, so start-up logging stays out of
    // the test output.
    void StartWith(DriverManagerOptions options) {
        MakeManager(std::move(options));
        AddScriptedProvider("dev");
        testing::internal::CaptureStdout();
        manager_->StartOfflineRun();
        testing::internal::GetCapturedStdout();
    }
    // Returns the query's result as text, read directly from the test database file.
    std::string Sql(const std::string& query) { return tavtest::QueryText(DbPath(), query); }
    // stoul throws if the count query returns no number, which makes a broken alert table fail the
    // test loudly.
    std::size_t AlertRows() { return static_cast<std::size_t>(std::stoul(Sql("SELECT count(*) FROM alert"))); }
};

TEST_F(ServicesTest, AReportIsCachedUnderItsDataIdAndReachesTheCentralServer) {
    AddDevice(7, 2, 1, "dev");
    drivertest::CentralLink central;
    auto options = Options();
    options.connection = central.link();
    StartWith(options);
    // The report is sent only after the link is up, so a missing frame cannot be blamed on timing.
    ASSERT_TRUE(central.WaitOnline());

    // The bytes include 0x00, 0x0A, 0x0D and values above 0x7F, so both the cache and the frame
    // have to carry binary data unchanged.
    const Bytes report = {0x01, 0x00, 0x7F, 0x80, 0xFF, 'a', 'b', 0x00, 0x0A, 0x0D};
    // The device library's forwarder: the road a plug-in's report takes.
    EXPECT_EQ(Scripted(7)->SendSP(0, report.data(), 10, false), 1);

    // Building the string from the iterator range keeps the embedded zero byte. Comparing all 10
    // bytes proves nothing was cut short at the NUL.
    EXPECT_EQ(CachedText("7"), std::string(report.begin(), report.end()));
    EXPECT_EQ(tavtest::MemcachedTtl(Memcached().port(), "7"), -1) << "a report never expires";
    ASSERT_TRUE(central.WaitForType(30, 1));
    const auto frame = central.FramesOfType(30)[0];
    EXPECT_EQ(frame.id, 0u);
    EXPECT_EQ(frame.body, report) << "the data id is not in the frame";
    // The body is 10 bytes, so the frame is 10 + 12 = 22 bytes.
    EXPECT_EQ(12 + frame.body.size(), 22u);

    // A report of a data id without a row goes the same way.
    EXPECT_EQ(manager_->SendDeviceData(99, 3, report.data(), 2), 1);
    EXPECT_EQ(CachedText("99"), std::string(report.begin(), report.begin() + 2));
    ASSERT_TRUE(central.WaitForType(30, 2));
}

TEST_F(ServicesTest, AReportWhileTheCentralServerIsAwayIsStillCachedAndReturnsOne) {
    AddDevice(7, 2, 1, "dev");
    StartWith(Options());  // no link at all
    const Bytes report = {1, 2, 3};
    EXPECT_EQ(manager_->SendDeviceData(7, 0, report.data(), 3), 1);
    // The report is cached even with no link configured, and the call still returns 1.
    EXPECT_EQ(CachedText("7"), "\x01\x02\x03");
}

TEST_F(ServicesTest, AReportProvesTheHolderAliveAndClearsItsStalls) {
    AddDevice(7, 2, 1, "dev");
    StartWith(Options());
    // Device 7 holds the turn, so the refresh pass checks it for silence.
    Probe::SetTurn(*manager_, 7, true);
    // Moving the last receive 12 s into the past is enough for one refresh pass to count a stall.
    Probe::AgeLastRx(*manager_, 7, 12s);
    Probe::RunRefreshPass(*manager_);
    ASSERT_EQ(Probe::StallCount(*manager_, 7), 1);
    ASSERT_TRUE(manager_->HoldsTurn(7)) << "the only device of the port is asked again";

    Probe::AgeLastRx(*manager_, 7, 12s);
    const Bytes report = {9};
    // A report counts as hearing from the device. It clears the stall count and the silence, so
    // the next pass finds nothing to act on.
    manager_->SendDeviceData(7, 0, report.data(), 1);
    EXPECT_EQ(Probe::StallCount(*manager_, 7), 0);
    events_.Clear();
    Probe::RunRefreshPass(*manager_);
    EXPECT_EQ(events_.Sequence(), "") << "a device that just reported is not stalled";
}

TEST_F(ServicesTest, EveryRefreshPassFeedsTheWatchdogKey) {
    auto options = Options();
    options.refresh_period = 50ms;
    StartWith(options);
    // The watchdog key counts as fed only while it holds exactly "tavdevice".
    const auto fed = [] { return CachedText("feed_php_dog") == "tavdevice"; };
    ASSERT_TRUE(tavtest::Eventually(fed, 3000ms));
    // Gone, and back with the next pass.
    tavtest::MemcachedCommand(Memcached().port(), "delete feed_php_dog\r\n");
    ASSERT_FALSE(fed());
    EXPECT_TRUE(tavtest::Eventually(fed, 3000ms));
}

TEST_F(ServicesTest, WhatDevicesCacheStaysExceptACardsUser) {
    AddDevice(7, 2, 1, "dev");
    StartWith(Options());
    // A plug-in's value in the text form (which passes 60 s), one whose
    // plug-in passes -1, and a door card's user, through the device
    // library's forwarders and the controller, as plug-ins reach them.
    ASSERT_TRUE(manager_->SaveCache("7_temp", "21.5"));
    // -1 cast to uint32_t is 4294967295. The value and its ":time" key still get no expiry.
    ASSERT_TRUE(Scripted(7)->SaveCache("7_total", "1234", 4, static_cast<uint32_t>(-1)));
    const char user[4] = {42, 0, 0, 0};
    // Card user keys are the one case that keeps the 60 s lifetime given by the caller.
    ASSERT_TRUE(Scripted(7)->SaveCache("cardno_0001234567", user, 4, 60));
    for (const char* key : {"7_temp", "7_temp:time", "7_total", "7_total:time"})
        EXPECT_EQ(tavtest::MemcachedTtl(Memcached().port(), key), -1) << key << " would vanish once the device went quiet";
    for (const char* key : {"cardno_0001234567", "cardno_0001234567:time"}) {
        // A TTL of 55 to 60 s leaves room for seconds that pass between the write and this check.
        const long ttl = tavtest::MemcachedTtl(Memcached().port(), key);
        EXPECT_GE(ttl, 55) << key;
        EXPECT_LE(ttl, 60) << key;
    }
}

// The real threshold engine and alert store behind the manager.
class CommFailTest : public ServicesTest {
protected:
    // The engine is built after the base SetUp, because it needs the fixture's sample_ context and
    // database_.
    void SetUp() override {
        ServicesTest::SetUp();
        ThresholdControllerDeps deps;
        deps.io = &sample_;
        deps.db = database_.get();
        engine_ = std::make_unique<ThresholdController>(deps);
    }
    DriverManagerOptions EngineOptions() {
        auto options = Options();
        options.thresholds = ThresholdEngineLink(*engine_);
        return options;
    }
    // The alert target can only be set once StartWith has created manager_.
    void StartWithEngine() {
        StartWith(EngineOptions());
        engine_->SetAlertTarget(manager_);
    }

    // Outlives the manager: released after TearDown has stopped every thread.
    std::unique_ptr<ThresholdController> engine_;
};

TEST_F(CommFailTest, FromTheThirdStallInARowACommFailRuleRaisesARealAlert) {
    // The threshold setting holds one comm_fail rule at level 2 with signal id 001001001001. That
    // rule is what the third stall triggers.
    AddDevice(7, 2, 1, "dev", "",
              R"({"comm_fail":[{"block":false,"type":"lower","level":2,"value":"0",)"
              R"("msg":"通信中断","signal_name":"comm","signal_id":"001001001001","timeout":0}]})");
    StartWithEngine();
    Probe::SetTurn(*manager_, 7, true);
    // Each pass ages device 7 by 11 s again and expects one reset, then a refresh, with the stall
    // count rising 1, 2, 3.
    for (int stall = 1; stall <= 3; ++stall) {
        events_.Clear();
        // Eleven seconds of silence, as the steady clock sees it.
        Probe::AgeLastRx(*manager_, 7, 11s);
        Probe::RunRefreshPass(*manager_);
        EXPECT_EQ(events_.Sequence(), "reset 7,refresh 7") << "stall " << stall;
        EXPECT_EQ(Probe::StallCount(*manager_, 7), stall);
        if (stall < 3) {
            // Waiting 100 ms lets posted work finish, so an alert stored early by the first or
            // second stall would be seen here.
            std::this_thread::sleep_for(100ms);  // what was posted has run
            EXPECT_EQ(AlertRows(), 0u) << "stall " << stall;
        }
    }
    ASSERT_TRUE(tavtest::Eventually([&] { return AlertRows() == 1; }, 3000ms));
    // The expected row reads as data id 7, level 2, the rule's signal id, signal index 1 and
    // end_status 0.
    EXPECT_EQ(Sql("SELECT data_id || ' ' || level || ' ' || signal_id || ' ' || signal_index || ' ' || "
                  "end_status FROM alert"),
              "7 2 001001001001 1 0");
    // The subject has to contain the rule's msg text.
    EXPECT_NE(Sql("SELECT subject FROM alert").find("通信中断"), std::string::npos);
}

TEST_F(CommFailTest, ASilentHolderIsResetByTheTimedPassesUntilItsAlertIsRaised) {
    AddDevice(7, 2, 1, "dev", "",
              R"({"comm_fail":[{"block":false,"type":"lower","level":1,"value":"0",)"
              R"("msg":"离线","signal_name":"comm","signal_id":"001001001002","timeout":0}]})");
    auto options = EngineOptions();
    options.refresh_period = 50ms;
    // A 50 ms refresh period with a 150 ms stall threshold lets three stalls, and with them the
    // alert, come within a few hundred milliseconds.
    options.stall_after = 150ms;  // the daemon's 11 s, scaled down
    StartWith(options);
    engine_->SetAlertTarget(manager_);
    // The device asks on every turn and never hears back.
    ASSERT_TRUE(tavtest::Eventually([&] { return AlertRows() == 1; }, 5000ms));
    EXPECT_GE(events_.Of("reset", 7).size(), 3u);
    EXPECT_EQ(Sql("SELECT data_id || ' ' || signal_id FROM alert"), "7 001001001002");
    // Later stalls find the alert open and store no second one.
    const std::size_t resets = events_.Of("reset", 7).size();
    ASSERT_TRUE(tavtest::Eventually([&] { return events_.Of("reset", 7).size() >= resets + 2; }, 3000ms));
    EXPECT_EQ(AlertRows(), 1u);
}

TEST_F(CommFailTest, AlertsOfEnvironmentModelDevicesBelongToTheVirtualEnvironment) {
    // "temp" and "venv" are put in the same protocol group. "ups" is not, so device 13 falls
    // outside it.
    AddProtocol("机房环境", "temp");
    AddProtocol("机房环境", "venv");
    AddDevice(900, 3, 1, "venv");
    AddDevice(12, 3, 1, "temp");
    AddDevice(13, 3, 1, "ups");
    struct Case {
        int env_mode;
        unsigned alert_of;
        unsigned stored_under;
    };
    // With env_mode 1, an alert of 12 (in the group) is stored under 900, the "venv" device.
    // Alerts of 13 (outside the group) and of 900 itself stay under their own id. With env_mode 0,
    // 12 stays 12.
    const Case cases[] = {{1, 12, 900}, {1, 13, 13}, {1, 900, 900}, {0, 12, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE("env_mode " + std::to_string(c.env_mode) + ", alert of " +
                     std::to_string(c.alert_of));
        // The manager is released and started again each round, so it reads the new env_mode. The
        // alert table is emptied so each query sees one row.
        ReleaseManager();
        tavtest::ExecSql(DbPath(), "DELETE FROM alert");
        settings_.Set(env_mode, c.env_mode);
        StartWith(EngineOptions());

        EXPECT_EQ(manager_->AddAlert(c.alert_of, 2, "temp", "T01", "hot", 1), 1);
        EXPECT_EQ(Sql("SELECT data_id FROM alert"), std::to_string(c.stored_under));
        // Lookups use the original data id but still find the row stored under the redirected one.
        EXPECT_TRUE(manager_->HasAlert(c.alert_of, 2, "T01", 1));
        EXPECT_EQ(manager_->FindOpenAlert(c.alert_of, 2, "T01", 1), std::optional<bool>(true));
        // Restoring sets end_status to 3. FindOpenAlert then answers false, not an empty optional.
        EXPECT_TRUE(manager_->RestoreAlert(c.alert_of, 2, "T01", 1));
        EXPECT_EQ(Sql("SELECT end_status FROM alert"), "3");
        EXPECT_FALSE(manager_->HasAlert(c.alert_of, 2, "T01", 1));
        EXPECT_EQ(manager_->FindOpenAlert(c.alert_of, 2, "T01", 1), std::optional<bool>(false));
    }
}

TEST_F(ServicesTest, HistoryRowsHoldTheDataThenZerosAndLongerDataIsRefused) {
    StartWith(Options());
    const Bytes five = {1, 2, 3, 4, 5};
    // While save_history is off, the call returns 0 and writes no row.
    EXPECT_EQ(manager_->SaveHistory(7, 0, five.data(), 5), 0) << "save_history is off";
    EXPECT_EQ(Sql("SELECT count(*) FROM device_history"), "0");

    settings_.Set(save_history, 1);
    // The row always holds kOriginalDataSize (32768) bytes: the five data bytes, then zeros, as
    // the hex of the first 7 bytes shows.
    EXPECT_EQ(manager_->SaveHistory(7, 123, five.data(), 5), 1);
    EXPECT_EQ(Sql("SELECT data_id || ' ' || length(original_data) || ' ' || "
                  "hex(substr(original_data, 1, 7)) FROM device_history"),
              "7 32768 01020304050000");
    // From byte 6 on, 32768 - 5 = 32763 zero bytes follow.
    EXPECT_EQ(Sql("SELECT substr(original_data, 6) = zeroblob(32763) FROM device_history"), "1");
    EXPECT_NE(Sql("SELECT added_datetime FROM device_history"), "NULL");

    const Bytes full(kOriginalDataSize, 0xAB);
    // Data of exactly kOriginalDataSize bytes is accepted, and its last byte sits at SQLite
    // position 32768.
    EXPECT_EQ(manager_->SaveHistory(8, 0, full.data(), kOriginalDataSize), 1);
    EXPECT_EQ(Sql("SELECT hex(substr(original_data, 32768, 1)) FROM device_history WHERE data_id = 8"),
              "AB");

    const Bytes longer(kOriginalDataSize + 1, 0xCD);
    testing::internal::CaptureStderr();
    // One byte more is refused with 0 and a stderr line naming the data id and length. The row
    // count stays at 2.
    EXPECT_EQ(manager_->SaveHistory(9, 0, longer.data(), kOriginalDataSize + 1), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SaveHistory data_id:9 length:32769"),
              std::string::npos);
    EXPECT_EQ(Sql("SELECT count(*) FROM device_history"), "2");
}

TEST_F(ServicesTest, ABatchChecksStatesAndValuesInOrderAndOrsTheLowEightBits) {
    AddDevice(7, 2, 1, "dev");
    StartWith(Options());
    // The fake engine returns these values per variable. 0x100 has no bits in the low eight, so
    // the batch result is 0x02 | 0x01 = 0x03.
    thresholds_->SetCheckResult("door", 0x100);
    thresholds_->SetCheckResult("temp", 0x02);
    thresholds_->SetCheckResult("smoke", 0x01);
    std::vector<rule_value> batch(3);
    batch[0].is_bool = true;
    batch[0].var_name = "door";
    batch[0].subject = "门开";
    // The bool check receives 1, not 1.9.
    batch[0].value = 1.9f;
    batch[0].level = 3;
    batch[0].signal_id = "D01";
    batch[0].signal_name = "门";
    batch[0].index = 2;
    batch[1].var_name = "temp";
    batch[1].subject = "机房";
    batch[1].value = 31.5f;
    batch[1].index = 1;
    // The third entry copies the door entry, so only its name and value differ.
    batch[2] = batch[0];
    batch[2].var_name = "smoke";
    batch[2].value = 0.0f;

    EXPECT_EQ(manager_->DoBatchCheckThreshold(7, batch), 0x03);
    std::vector<std::string> checks;
    // Only check calls are kept. Other calls the fake records are filtered out.
    for (const auto& call : thresholds_->Calls())
        if (call.rfind("bool ", 0) == 0 || call.rfind("check ", 0) == 0) checks.push_back(call);
    EXPECT_EQ(checks, (std::vector<std::string>{
                          "bool 7 [] 3 door D01 门 门开 1 2",  // the fraction is dropped
                          "check 7 dev temp机房 1 31.5",       // subject as the prefix
                          "bool 7 [] 3 smoke D01 门 门开 0 2",
                      }));

    const std::size_t before = thresholds_->Calls().size();
    // For a data id with no device row, the batch returns 0 without asking the engine, and so does
    // a single CheckThreshold.
    EXPECT_EQ(manager_->DoBatchCheckThreshold(99, batch), 0) << "no device row";
    EXPECT_EQ(thresholds_->Calls().size(), before);
    EXPECT_EQ(manager_->CheckThreshold(99, "temp", 1, 40.0f), 0);
    EXPECT_EQ(thresholds_->Calls().size(), before);
}

TEST_F(ServicesTest, ThresholdSettingsAndValuesOfOtherDevicesGoToTheEngine) {
    AddDevice(7, 2, 1, "dev");
    StartWith(Options());
    thresholds_->SetValue(9, "temp", 21.5f);
    manager_->SetThreshold(7, "temp", "upper", 2, "T01", "高温", 30.5f);
    manager_->SetAlertDelay(7, "T01", 5.5f);
    manager_->SetRestoreDelay(7, "T01", 7.0f);
    // Through the device library, as a plug-in asks.
    EXPECT_EQ(Scripted(7)->Get_SP_Value(9, "temp"), 21.5f);
    // Reading a data id with no registered device throws out_of_range, with a message that starts
    // with that id.
    try {
        manager_->Get_SP_Value(10, "temp");
        ADD_FAILURE() << "a data id without a registered device has no value";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "10数据未在线");
    }
    // Each forwarded call reaches the engine exactly once, and 7.0 prints as "7". The request for
    // data id 10 is recorded too, even though the call threw.
    for (const char* line : {"set 7 temp upper 2 T01 高温 30.5", "alert delay 7 T01 5.5",
                             "restore delay 7 T01 7", "value 9 temp", "value 10 temp"})
        EXPECT_EQ(thresholds_->Count(line), 1u) << line;
}

}  // namespace
