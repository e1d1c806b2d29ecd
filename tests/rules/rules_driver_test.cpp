// A rule-only device's rule in the driver manager, on real peers: its
// script reads a serial device's value through the threshold engine, the
// refresh pass publishes the result under "<id>_dc" in memcached, alerts go
// to TAVDevice.db with their notices to a web listener, and the action
// reaches another device once per holding period.
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <json/reader.h>

#include "comm/http_tool.h"
#include "core/dynamic_config_factory.h"
#include "core/threshold_controller.h"
#include "support/comm_fakes.h"
#include "support/driver_fixture.h"
#include "support/hal_fake_board.h"
#include "support/http_listener.h"
#include "support/settings_override.h"

namespace {

using namespace std::chrono_literals;
using drivertest::DriverFixture;
using drivertest::EventLog;
using drivertest::ScriptedSpDevice;

// A scripted serial device with one readable value, "temp".
class ValueDevice : public ScriptedSpDevice {
public:
    // Keeps a reference to the test's temperature rather than a copy, so a later write to temp_ in
    // the test changes what every created device reports.
    ValueDevice(const std::string& type, EventLog& log, std::atomic<float>& temp)
        : ScriptedSpDevice(type, log), temp_(temp) {
        refresh_result = 0;  // starts no exchange: its port stays free for control calls
    }
    // Reads the atomic on each call, so the test thread can change the value while the driver's
    // threads are polling it.
    float Get_Value(uint32_t, const std::string& name) const override {
        // Any name other than "temp" throws out_of_range, the same exception type the rules
        // fixture's value lookup throws for a value it does not have.
        if (name != "temp") throw std::out_of_range("数据未就绪");
        return temp_.load();
    }

private:
    std::atomic<float>& temp_;
};

// Registered under the type "meter" in Start, so each "meter" device the manager builds comes from
// Create. Every device it makes shares one event log and one temperature.
class ValueProvider : public TAVSPDeviceProvider {
public:
    ValueProvider(EventLog& log, std::atomic<float>& temp) : log_(log), temp_(temp) {}
    TAVSPDevice* Create() override { return new ValueDevice("meter", log_, temp_); }

private:
    EventLog& log_;
    std::atomic<float>& temp_;
};

class RulesInTheDriver : public DriverFixture {
protected:
    // The base SetUp runs first because the settings, the database and the sample I/O used below
    // come from it.
    void SetUp() override {
        DriverFixture::SetUp();
        // Points the web port setting at the local listener, so alert notices sent through
        // HttpTool::GetOnce arrive at web_ and can be counted.
        settings_.Set(web_port, web_.Port());
        database_->SetAlertNoticeTransport(&HttpTool::GetOnce);
        ThresholdControllerDeps deps;
        deps.io = &sample_;
        deps.db = database_.get();
        // The engine only needs the sample I/O and the database at this point. The manager and the
        // rule factory are attached in Start, because the manager does not exist yet.
        engine_ = std::make_unique<ThresholdController>(deps);
    }

    // The order matters: the engine link goes into the options before MakeManager, and
    // SetAlertTarget and the rule factory need manager_ to exist. The "meter" provider must be
    // added before StartOfflineRun, or devices 7 and 8 would have nothing to build them.
    void Start() {
        auto options = Options();
        options.thresholds = ThresholdEngineLink(*engine_);
        // Short periods keep the test fast. With a 50 ms refresh, the 600 ms hold in the first
        // test spans about 12 passes.
        options.refresh_period = 50ms;
        options.control_pause = 20ms;
        options.control_quiet_holder = 100ms;
        options.control_forced_wait = 100ms;
        MakeManager(options);
        engine_->SetAlertTarget(manager_);
        engine_->SetDynamicRuleFactory(MakeDynamicConfigFactory(*database_, *engine_, manager_));
        DriverManagerProbe::AddSpProvider(*manager_, "meter", std::make_shared<ValueProvider>(events_, temp_));
        // The start-up printout is captured and thrown away, so it stays out of the test output.
        testing::internal::CaptureStdout();
        manager_->StartOfflineRun();
        testing::internal::GetCapturedStdout();
    }

    std::string Sql(const std::string& query) { return tavtest::QueryText(DbPath(), query); }
    // The where clause is pasted in verbatim, so Count("1") counts every alert row.
    int Count(const std::string& where) { return std::stoi(Sql("SELECT count(*) FROM \"alert\" WHERE " + where)); }

    // The published rule result, parsed; null until there is one.
    static Json::Value Published(const std::string& key) {
        const std::string text = CachedText(key);
        Json::Value root;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        // Text that is missing or not yet valid JSON yields a null value. PublishedLevel then
        // returns false and Eventually keeps polling.
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return Json::Value();
        return root;
    }
    // Needs exactly one published item, named "heat" after the rule's dc_name, whose level and
    // message text both match.
    static bool PublishedLevel(const std::string& key, int level, const std::string& value) {
        const Json::Value r = Published(key);
        return r.isArray() && r.size() == 1 && r[0]["name"].asString() == "heat" &&
               r[0]["level"].asInt() == level && r[0]["value"].asString() == value;
    }

    // Starts at 25, below the script's 30, so the rule's first result is 0 and it publishes level
    // 0 "normal".
    std::atomic<float> temp_{25.0f};
    tavtest::HttpListener web_;
    std::unique_ptr<ThresholdController> engine_;  // released after the manager
};

// Device 7 supplies the value the script reads, device 8 receives the action, and 50 is the
// rule-only device. The dc_config maps result 0 to level 0 and result 1 to level 2. The ac_config
// sends cmdid "0015001" to device 8 when the result equals 1.
TEST_F(RulesInTheDriver, RuleOverAnotherDevicesValueRaisesRestoresAndActsOnce) {
    AddDevice(7, 2, 1, "meter");
    AddDevice(8, 2, 2, "meter");
    AddDevice(50, 6, 0, "rule");
    tavtest::ExecSql(
        DbPath(),
        "INSERT INTO \"device_dynamic_config\" (\"data_id\",\"dc_name\",\"dc_script\",\"dc_config\",\"ac_config\") "
        "VALUES (50,'heat','[7,temp] > 30',"
        "'[{\"level\":0,\"op\":\"=\",\"value\":0,\"msg\":\"normal\"},"
        "{\"level\":2,\"op\":\"=\",\"value\":1,\"msg\":\"too hot\",\"signal_name\":\"hot\","
        "\"signal_id\":\"001301001\",\"time\":0,\"restore_time\":0}]',"
        "'[{\"operator\":\"=\",\"comparevalue\":1,\"deviceid\":8,\"cmdid\":\"0015001\",\"cmdparam\":\"on\"}]')");
    Start();

    // Waits for the first refresh pass to publish before checking that no alert exists yet.
    ASSERT_TRUE(tavtest::Eventually([] { return PublishedLevel("50_dc", 0, "normal"); }, 5000ms))
        << CachedText("50_dc");
    EXPECT_EQ(Count("1"), 0);

    // 35 > 30 makes the script's result 1, which selects the level 2 item.
    temp_ = 35.0f;
    // end_status 0 marks the alert that is still open.
    ASSERT_TRUE(tavtest::Eventually([&] { return Count("\"end_status\"=0") == 1; }, 5000ms));
    EXPECT_EQ(Sql("SELECT \"data_id\" || ' ' || \"level\" || ' ' || \"signal_id\" || ' ' || \"subject\" FROM "
                  "\"alert\""),
              "50 2 001301001 too hot");
    ASSERT_TRUE(tavtest::Eventually([] { return PublishedLevel("50_dc", 2, "too hot"); }, 5000ms));
    // The first request on the listener is the notice for the new alert.
    ASSERT_TRUE(web_.WaitForRequests(1, std::chrono::seconds(5)));
    // Waits for one "control 320" event recorded against device 8. The bytes it carries are the
    // cmdid from ac_config.
    ASSERT_TRUE(events_.WaitFor("control 320", 1, 5000ms, 8));
    const auto call = events_.Of("control 320", 8)[0];
    EXPECT_EQ(std::string(call.bytes.begin(), call.bytes.end()), "0015001");
    // Many more passes while it holds: no second call, no second alert.
    std::this_thread::sleep_for(600ms);
    // A single call across many refresh passes shows the action runs once per holding period, not
    // once per pass.
    EXPECT_EQ(events_.Of("control 320", 8).size(), 1u);
    EXPECT_EQ(Count("1"), 1);

    // Back at 25, the result returns to 0: the open alert is closed and a second notice is sent.
    temp_ = 25.0f;
    ASSERT_TRUE(tavtest::Eventually([&] { return Count("\"end_status\"=3") == 1; }, 5000ms));
    ASSERT_TRUE(web_.WaitForRequests(2, std::chrono::seconds(5)));
    // The second request names alert id 1, the only alert row so far.
    EXPECT_EQ(web_.RequestLines()[1], "GET /welcome/upload_alert/id/1 HTTP/1.1");
    ASSERT_TRUE(tavtest::Eventually([] { return PublishedLevel("50_dc", 0, "normal"); }, 5000ms));

    // A new holding period: a new call and a new alert.
    temp_ = 36.0f;
    // The rise to 36 after the restore starts a new holding period, so a second control call is
    // expected.
    ASSERT_TRUE(events_.WaitFor("control 320", 2, 5000ms, 8));
    ASSERT_TRUE(tavtest::Eventually([&] { return Count("\"end_status\"=0") == 1; }, 5000ms));
    // Two rows in total: the first is closed and the second is open.
    EXPECT_EQ(Count("1"), 2);
}

// Device 17 is never added, so the reference cannot be read. The dc_config and ac_config are both
// empty.
TEST_F(RulesInTheDriver, AnOfflineReferenceIsPublishedAsTheRulesFailure) {
    AddDevice(50, 6, 0, "rule");
    tavtest::ExecSql(DbPath(),
                     "INSERT INTO \"device_dynamic_config\" (\"data_id\",\"dc_name\",\"dc_script\",\"dc_config\","
                     "\"ac_config\") VALUES (50,'heat','[17,temp] > 30','','')");
    Start();
    // The failure is published as a level 0 result whose message carries the missing id, 17, and
    // the not-online text.
    ASSERT_TRUE(tavtest::Eventually([] { return PublishedLevel("50_dc", 0, "失败:17数据未在线"); }, 5000ms))
        << CachedText("50_dc");
}

}  // namespace

// Any serial path the manager asks for lies below a private root.
int main(int argc, char** argv) {
    // Installed before any test runs, so every manager created by the tests opens its serial paths
    // below the private root.
    tavtest::InstallFakeSystemRoot();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
