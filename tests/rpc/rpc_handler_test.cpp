// The methods of the handler over a real client: device control (a
// recording target, and the real driver manager with a scripted device),
// the actions for data id 0, the output write from JSON, and the alert
// methods on a real TAVDevice.db and memcached.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <thrift/TApplicationException.h>

#include "rpc_fixture.h"
#include "support/hal_fake_board.h"

namespace {

using namespace std::chrono_literals;
using rpctest::RpcFixture;
using Probe = DriverManagerProbe;

// Tests the RPC handler's methods through a real client, against a server that the fixture starts
// on a free loopback port. Each test first sets the fixture's fakes or overrides one entry of
// Services(): the device control's scripted result and output, the board's presence and write
// result, the auxiliary controller, or the database. It then calls StartServer and checks both the
// answers and what the fakes recorded. Device control is checked against the recording fake and
// also against a real driver manager. Alerts and alert settings go through the fixture's
// TAVDevice.db and its threshold engine. TearDown stops the server before the engine is reset.
class RpcHandler : public RpcFixture {};

// ---- device control ----

struct ControlCase {
    // Signed 64 bits, so that ids past 32 bits and negative ids can be sent.
    int64_t data_id;
    int result;  // what the device control call returns
    int out;     // what it writes to the output area
    // The expected answer of both DeviceIoControl and DoorControl for this case.
    int expected;
    // Whether both calls should show up in the fake's record, which is 2 entries or none.
    bool reaches_device;
};

// The answer is the 4 bytes the device wrote when the call's result is non-negative, and the
// result itself when it is negative. For example, in {12, 5, 0, 0}, the fake returns 5 and writes
// 0, so the client gets 0.
TEST_F(RpcHandler, DeviceControlAnswersTheOutputOrTheNegativeCode) {
    StartServer();
    const std::vector<ControlCase> cases = {
        {12, 0, 7, 7, true},           // the device's answer is what it wrote
        {12, 5, 0, 0, true},           // not the call's own non-negative result
        {12, -2, 9, -2, true},         // negative codes pass whatever the output holds
        {12, -3, 9, -3, true},
        {12, -5, 9, -5, true},
        {4294967295LL, 0, 1, 1, true},
        {4294967296LL, 0, 1, -3, false},  // not cut to 32 bits (that would be device 0)
        {4294967297LL, 0, 1, -3, false},  // ... or device 1
        {-1, 0, 1, -3, false},
    };
    for (const auto& c : cases) {
        control_.result = c.result;
        control_.out = c.out;
        // The fake's record grows across all cases, so only the entries added by this case are
        // compared.
        const std::size_t before = control_.Calls().size();
        EXPECT_EQ(client_->DeviceIoControl(c.data_id, 4, "ab"), c.expected) << c.data_id;
        // DoorControl goes to the same device control with no input area; the null_input check
        // below confirms this.
        EXPECT_EQ(client_->DoorControl(c.data_id, 3), c.expected) << c.data_id;
        const auto calls = control_.Calls();
        // Ids above 4294967295 and negative ids are answered with -3 before the device control is
        // called.
        ASSERT_EQ(calls.size() - before, c.reaches_device ? 2u : 0u) << c.data_id;
        if (!c.reaches_device) continue;
        // The id fits in 32 bits here, so the cast matches the fake's uint32_t parameter.
        EXPECT_EQ(calls[before].data_id, static_cast<uint32_t>(c.data_id));
        EXPECT_EQ(calls[before].action, 4);
        EXPECT_EQ(calls[before].input, "ab");
        EXPECT_EQ(calls[before + 1].action, 3);
        EXPECT_TRUE(calls[before + 1].null_input);
    }
}

// With no device_control in the services, the handler falls back to the global driver manager,
// which is still null here, so both calls answer kNothingServes.
TEST_F(RpcHandler, DeviceControlBeforeTheDriverManagerExistsAnswersNothingServes) {
    auto services = Services();
    services.device_control = nullptr;  // the daemon's: gDriverManager, still empty
    ASSERT_EQ(gDriverManager, nullptr);
    StartServer(services);
    EXPECT_EQ(client_->DeviceIoControl(1001, 2, ""), tav::rpc::kNothingServes);
    EXPECT_EQ(client_->DoorControl(1001, 2), tav::rpc::kNothingServes);
}

// Start-up publishes the driver manager while RPC calls may already be
// running on their own threads: each call sees it absent or whole.
TEST_F(RpcHandler, DeviceControlReachesTheDriverManagerPublishedWhileCallsAreRunning) {
    auto services = Services();
    services.device_control = nullptr;  // the daemon's: gDriverManager
    ASSERT_EQ(gDriverManager, nullptr);
    StartServer(services);
    // The manager is built but not yet published; calls still see the global as null.
    MakeManager(Options());
    // Its destructor clears the global when the test ends, so that later tests find gDriverManager
    // null, as they assert.
    struct Unpublish {
        ~Unpublish() { tav::rpc::PublishDriverManager(nullptr); }
    } unpublish;

    std::atomic<bool> stop{false};
    std::atomic<int> before{0};
    std::atomic<int> after{0};
    std::atomic<int> other{0};
    std::vector<std::thread> callers;
    // Three callers, each with its own connection, keep calling during the switch.
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&] {
            auto c = rpctest::ConnectRpc(port_);
            while (!stop) {
                // kNothingServes is counted as "before" and -3 as "after". Any other answer counts
                // as "other", which must stay 0.
                const int answer = c->DoorControl(99, 3);
                (answer == tav::rpc::kNothingServes ? before : answer == -3 ? after : other)++;
            }
        });
    }
    // One deadline bounds both waits, so a stuck server fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (before < 30 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // Published once at least 30 calls have seen no manager.
    tav::rpc::PublishDriverManager(manager_);
    // The count of "after" is taken here, and the loop below waits for 30 more answers that arrive
    // once publishing has returned.
    const int seen = after;
    while (after < seen + 30 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    stop = true;
    for (auto& t : callers) t.join();
    EXPECT_GE(before, 30);
    EXPECT_GE(after, 30);  // no device 99: the manager itself answered
    EXPECT_EQ(other, 0);
    // Read with atomic_load because the RPC threads read the same global.
    EXPECT_EQ(std::atomic_load(&gDriverManager), manager_);
}

TEST_F(RpcHandler, DeviceIoControlReachesAPolledDeviceInItsPortsTurn) {
    AddDevice(1, 2, 1, "dev");
    AddDevice(2, 2, 1, "dev");
    MakeManager(Options());
    AddScriptedProvider("dev", [](drivertest::ScriptedSpDevice& d) { d.control_out = 7; });
    // The offline run's printing is captured and then thrown away.
    testing::internal::CaptureStdout();
    manager_->StartOfflineRun();
    testing::internal::GetCapturedStdout();
    auto services = Services();
    // Forwards straight to manager_, not through the global.
    services.device_control = [this](uint32_t id, int action, const void* in, int in_len, void* out,
                                     int out_len, int& used) {
        return manager_->DeviceIoControl(id, action, in, in_len, out, out_len, used);
    };
    StartServer(services);

    // An even action takes the port's turn for the device and runs there.
    EXPECT_EQ(client_->DeviceIoControl(2, 4, "on"), 7);
    // Exactly one control event for device 2, carrying the parameter's bytes.
    const auto controls = events_.Of("control 4", 2);
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].bytes, (drivertest::Bytes{'o', 'n'}));
    EXPECT_EQ(Probe::Holders(*manager_, 0), (std::vector<uint32_t>{2}));
    // The device's own negative code, and data ids no device has.
    Scripted(1)->control_default = -2;
    EXPECT_EQ(client_->DoorControl(1, 3), -2);
    EXPECT_EQ(client_->DoorControl(99, 3), -3);
    EXPECT_EQ(client_->DeviceIoControl(99, 4, ""), -3);
}

// ---- data id 0 ----

TEST_F(RpcHandler, OtherActionsForDataIdZeroDoNothing) {
    StartServer();
    for (int action : {0, 100, 103, 107}) {
        // For these actions the line "before enter g3rdController" is still printed, but with no
        // auxiliary controller nothing follows it.
        const std::string out = Printed([&] { EXPECT_EQ(client_->DeviceIoControl(0, action, "p"), 0); });
        EXPECT_EQ(out, "ApiCallProcessor\nhello\nThriftServerHandler::DeviceIoControl data_id:0 action:" +
                           std::to_string(action) + " parameter:p\nbefore enter g3rdController\n");
    }
    // None of these actions reaches device control, the board or exit.
    EXPECT_TRUE(control_.Calls().empty());
    EXPECT_TRUE(board_.writes.empty());
    EXPECT_EQ(exits_, 0);
}

TEST_F(RpcHandler, BoardPictureIsPrintedAndCachedUnderS105) {
    StartServer();
    // Action 105 prints the board's JSON after "dStr:" and stores it in the cache under s105.
    const std::string out = Printed([&] { EXPECT_EQ(client_->DeviceIoControl(0, 105, ""), 0); });
    const std::string picture = board_.ToJson();
    EXPECT_NE(out.find("dStr:" + picture), std::string::npos) << out;
    EXPECT_EQ(CachedText("s105"), picture);
    const std::string time = CachedText("s105:time");
    ASSERT_FALSE(time.empty());
    // s105:time holds the store time in Unix seconds; a 30 s tolerance allows for slow runs.
    EXPECT_NEAR(std::stoll(time), static_cast<long long>(std::time(nullptr)), 30);
}

TEST_F(RpcHandler, RebootRunsTheRebootCommandAndAnswersZero) {
    tavtest::FakeBoardTree tree;
    const std::string marker = tree.Physical("/rebooted");
    // The marker is removed first, so that a line left over from an earlier run cannot satisfy the
    // check.
    std::remove(marker.c_str());
    tree.WriteSystemFile("/sbin/reboot", "#!/bin/sh\necho called >> " + tavtest::ShellQuote(marker) + "\n");
    ASSERT_EQ(::chmod(tree.Physical("/sbin/reboot").c_str(), 0755), 0);
    auto services = Services();
    // With no reboot service, the handler runs /sbin/reboot through the path seam, which the fake
    // tree redirects to the script written above.
    services.reboot = nullptr;  // the daemon's: /sbin/reboot through the path seam
    StartServer(services);
    EXPECT_EQ(client_->DeviceIoControl(0, 102, ""), 0);
    EXPECT_EQ(tavtest::ReadFile(marker), "called\n");
    tree.Remove("/sbin/reboot");
}

TEST_F(RpcHandler, ExitIsAskedForAndNothingElse) {
    StartServer();
    // The fixture's exit only counts the request and returns, so the answer is not checked.
    client_->DeviceIoControl(0, 101, "");
    EXPECT_EQ(exits_, 1);
}

// With the auxiliary controller present, every data-id-0 action goes to it, including exit (101)
// and output write (106).
TEST_F(RpcHandler, AuxiliaryControllerTakesEveryDataIdZeroAction) {
    aux_present_ = true;
    aux_.answer = 42;
    // An output of 6 makes device control's answer recognisable for data id 3, as distinct from
    // the controller's 42.
    control_.out = 6;
    StartServer();
    std::string out = Printed([&] { EXPECT_EQ(client_->DeviceIoControl(0, 101, "q"), 42); });
    EXPECT_NE(out.find("before enter g3rdController\nenter g3rdController\nthrift ret is 42\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(client_->DeviceIoControl(0, 106, R"({"doId":1,"value":1})"), 42);
    // The controller took 101 and 106, so exit was not counted and the board wrote nothing.
    EXPECT_EQ(exits_, 0);
    EXPECT_TRUE(board_.writes.empty());
    // Other data ids are device control, controller or not.
    EXPECT_EQ(client_->DeviceIoControl(3, 2, ""), 6);
    EXPECT_EQ(aux_.actions, (std::vector<std::string>{"0 101 q", R"(0 106 {"doId":1,"value":1})"}));
}

TEST_F(RpcHandler, BoardActionsWithoutABoardAnswerNothingServes) {
    // The board service then returns nullptr, so actions 105 and 106 have nothing to act on.
    board_present_ = false;
    StartServer();
    EXPECT_EQ(client_->DeviceIoControl(0, 105, ""), tav::rpc::kNothingServes);
    EXPECT_EQ(client_->DeviceIoControl(0, 106, R"({"doId":1,"value":1})"), tav::rpc::kNothingServes);
}

struct WriteCase {
    const char* parameter;
    int write_result;
    // The answer is 0 when the write succeeds and 1 when the parameter is unusable or the board's
    // write fails.
    int expected;
    // The writes the board should record, as an output index and the character '0' or '1'.
    std::vector<std::pair<int, char>> writes;
};

// doId may be a number or a digit string, and value may be 0 or 1 as a number or a string.
// Anything else, including "4294967296" as doId, answers 1 without a write.
TEST_F(RpcHandler, DigitalOutputWriteFromJson) {
    StartServer();
    const std::vector<WriteCase> cases = {
        {"", 0, 1, {}},
        {"{", 0, 1, {}},
        {R"({"doId":3,"value":0})", 0, 0, {{3, '0'}}},
        {R"({"doId":3,"value":1})", 0, 0, {{3, '1'}}},
        {R"({"doId":"3","value":"0"})", 0, 0, {{3, '0'}}},
        {R"({"doId":"0","value":"1"} // comment)", 0, 0, {{0, '1'}}},
        {R"({"doId":3,"value":1.0})", 0, 0, {{3, '1'}}},
        // A level that is not 0 or 1 is refused and no output is touched:
        // read as a number, true, "on" and 0.5 were 0 and switched the
        // relay off when the caller asked for it on. A caller's other
        // numbers (2) had no stated meaning; they now get the answer every
        // caller already takes for an unusable parameter.
        {R"({"doId":1,"value":true})", 0, 1, {}},
        {R"({"doId":1,"value":false})", 0, 1, {}},
        {R"({"doId":1,"value":"on"})", 0, 1, {}},
        {R"({"doId":1,"value":"off"})", 0, 1, {}},
        {R"({"doId":1,"value":0.5})", 0, 1, {}},
        {R"({"doId":"3","value":2})", 0, 1, {}},
        {R"({"doId":1,"value":-1})", 0, 1, {}},
        {R"({"doId":1,"value":"2"})", 0, 1, {}},
        {R"({"doId":1,"value":"01"})", 0, 1, {}},
        {R"({"doId":1,"value":" 1"})", 0, 1, {}},
        {R"({"doId":1,"value":"1x"})", 0, 1, {}},
        {R"({"doId":1,"value":""})", 0, 1, {}},
        {R"({"doId":1,"value":[1]})", 0, 1, {}},
        {R"({"doId":1,"value":{}})", 0, 1, {}},
        {R"({"value":1})", 0, 1, {}},
        {R"({"doId":2})", 0, 1, {}},
        {R"({"doId":null,"value":1})", 0, 1, {}},
        {"null", 0, 1, {}},
        // Not a whole output number in range: no output is touched.
        {R"({"doId":"x","value":1})", 0, 1, {}},
        {R"({"doId":"2x","value":1})", 0, 1, {}},
        {R"({"doId":2.5,"value":1})", 0, 1, {}},
        {R"({"doId":-1,"value":1})", 0, 1, {}},
        {R"({"doId":"4294967296","value":1})", 0, 1, {}},
        // The board could not write it.
        {R"({"doId":9,"value":1})", -1, 1, {{9, '1'}}},
        {R"({"doId":9,"value":1})", 1, 1, {{9, '1'}}},
    };
    for (const auto& c : cases) {
        // The board's record accumulates, so it is cleared for each case.
        board_.writes.clear();
        board_.write_result = c.write_result;
        // A board write result of either -1 or 1 gives the answer 1, even though the write was
        // recorded.
        EXPECT_EQ(client_->DeviceIoControl(0, 106, c.parameter), c.expected) << c.parameter;
        EXPECT_EQ(board_.writes, c.writes) << c.parameter;
    }
    // JSON of the wrong shape: the library's exception reaches the caller.
    for (const char* shape : {"[1,2]", "5", "\"text\""}) {
        EXPECT_THROW(client_->DeviceIoControl(0, 106, shape), apache::thrift::TApplicationException)
            << shape;
    }
}

// ---- alerts and alert settings ----

TEST_F(RpcHandler, AlertPagesNewestFirst) {
    std::string sql;
    // These are 25 alerts with ids 1 to 25. Status is i % 2, so odd ids have status 1. Only id 25
    // has a NULL restore time.
    for (int i = 1; i <= 25; ++i) {
        const std::string restore = i == 25 ? "NULL" : "'2021-03-03 10:00:00'";
        sql += "INSERT INTO \"alert\" VALUES (" + std::to_string(i) + ", 7, 2, 'name" + std::to_string(i) +
               "', 'sig', 'subject" + std::to_string(i) + "', 1, " + std::to_string(i % 2) +
               ", 0, '2021-03-02 09:05:03', " + restore + ");";
    }
    tavtest::ExecSql(DbPath(), sql);
    StartServer();

    std::vector<tav_api::TAVAlert> page;
    // The third argument is an offset into the list, newest first, and a page holds 20. Offset 0
    // gives ids 25 to 6, 20 gives 5 to 1, and 25 gives nothing.
    client_->GetAlertList(page, 0, 0);
    ASSERT_EQ(page.size(), 20u);
    EXPECT_EQ(page.front().id, 25);
    EXPECT_EQ(page.back().id, 6);
    // The alert's subject carries the stored name column, and msg carries the stored subject
    // column.
    EXPECT_EQ(page.front().subject, "name25");
    EXPECT_EQ(page.front().msg, "subject25");
    EXPECT_EQ(page.front().status, 1);
    EXPECT_EQ(page.front().added_datetime, "2021-03-02 09:05:03");
    // A NULL restore time comes back as an empty string.
    EXPECT_EQ(page.front().restore_datetime, "");
    EXPECT_EQ(page[1].restore_datetime, "2021-03-03 10:00:00");

    client_->GetAlertList(page, 0, 20);
    ASSERT_EQ(page.size(), 5u);
    EXPECT_EQ(page.front().id, 5);
    EXPECT_EQ(page.back().id, 1);
    client_->GetAlertList(page, 0, 25);
    EXPECT_TRUE(page.empty());

    // A non-zero status selects the alerts whose status is 0.
    client_->GetAlertList(page, 1, 0);
    // Status 0 is i % 2 == 0, which holds for the even ids 2 to 24: that makes 12 alerts, and the
    // newest is 24.
    ASSERT_EQ(page.size(), 12u);
    for (const auto& a : page) EXPECT_EQ(a.status, 0) << a.id;
    EXPECT_EQ(page.front().id, 24);
}

TEST_F(RpcHandler, AlertWithoutAddTimeShowsTheSpecialValue) {
    tavtest::ExecSql(DbPath(), "INSERT INTO \"alert\" VALUES (1, 7, 2, 'n', 'i', 's', 1, 0, 0, NULL, NULL)");
    StartServer();
    std::vector<tav_api::TAVAlert> page;
    client_->GetAlertList(page, 0, 0);
    ASSERT_EQ(page.size(), 1u);
    // A NULL add time comes back as this fixed text, not as an empty string.
    EXPECT_EQ(page[0].added_datetime, "not-a-date-time");
    EXPECT_EQ(page[0].restore_datetime, "");
}

TEST_F(RpcHandler, DeviceTypeAlertSettingsAreReadFromTheStoredRow) {
    // The rows hold an empty array, two rules mixing numbers and strings, text that is not JSON,
    // and an array whose element is not an object.
    tavtest::ExecSql(DbPath(),
                     "INSERT INTO \"device_threshold\" (\"dev_type\",\"var_name\",\"setting\") VALUES "
                     "('ups','empty','[]'),"
                     "('ups','temp','[{\"level\":\"2\",\"value\":35.5},"
                     "{\"type\":\"upper\",\"level\":3,\"value\":\"40\",\"msg\":\"hot\","
                     "\"signal_name\":\"T\",\"signal_id\":\"0123\",\"timeout\":\"15\"}]'),"
                     "('ups','bad','not json'),"
                     "('ups','shape','[1]')");
    StartServer();
    std::vector<tav_api::TAVAlertSetting> settings;

    std::string out = Printed([&] { client_->GetDevTypeAlertSetting(settings, "ups", "empty"); });
    EXPECT_TRUE(settings.empty());
    EXPECT_NE(out.find("GetDevTypeAlertSetting ok\n"), std::string::npos) << out;

    // Strings such as "2", "40" and "15" are read as numbers. Fields that are missing default to 0
    // or an empty string.
    client_->GetDevTypeAlertSetting(settings, "ups", "temp");
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings[0].level, 2);
    EXPECT_DOUBLE_EQ(settings[0].value, 35.5);
    EXPECT_EQ(settings[0].timeout, 0);
    EXPECT_EQ(settings[0].type, "");
    EXPECT_EQ(settings[0].msg, "");
    EXPECT_EQ(settings[0].signal_name, "");
    EXPECT_EQ(settings[0].signal_id, "");
    EXPECT_EQ(settings[1].type, "upper");
    EXPECT_EQ(settings[1].level, 3);
    EXPECT_DOUBLE_EQ(settings[1].value, 40.0);
    EXPECT_EQ(settings[1].msg, "hot");
    EXPECT_EQ(settings[1].signal_name, "T");
    EXPECT_EQ(settings[1].signal_id, "0123");
    EXPECT_EQ(settings[1].timeout, 15);

    // Text that is not JSON gives an empty list.
    client_->GetDevTypeAlertSetting(settings, "ups", "bad");
    EXPECT_TRUE(settings.empty());

    // A row that does not exist also gives an empty list, but prints "fail" instead of "ok".
    out = Printed([&] { client_->GetDevTypeAlertSetting(settings, "ups", "none"); });
    EXPECT_TRUE(settings.empty());
    EXPECT_NE(out.find("GetDevTypeAlertSetting fail\n"), std::string::npos) << out;

    // An array element that is not an object raises an exception, which reaches the client.
    EXPECT_THROW(client_->GetDevTypeAlertSetting(settings, "ups", "shape"),
                 apache::thrift::TApplicationException);
}

TEST_F(RpcHandler, SettingADeviceTypeAlertStoresItAndReplacesTheEnginesRules) {
    StartServer();
    // This is an upper limit of 30 at level 2, so 35.0 is expected to break it and CheckThreshold
    // to answer 1.
    const std::string rule = R"([{"block":false,"type":"upper","level":2,"value":"30","signal_id":"T1"}])";
    EXPECT_EQ(client_->SetDevTypeAlertSetting("ups", "temp", rule), 0);
    EXPECT_EQ(tavtest::QueryText(DbPath(), "SELECT \"setting\" FROM \"device_threshold\" WHERE "
                                           "\"dev_type\"='ups' AND \"var_name\"='temp'"),
              rule);
    // The rule has reached the engine, not only the stored row.
    EXPECT_EQ(engine_->CheckThreshold(7, "ups", "temp", "", 1, 35.0f), 1);

    // Not JSON: stored all the same, the engine keeps its rules.
    EXPECT_EQ(client_->SetDevTypeAlertSetting("ups", "temp", "{oops"), 0);
    EXPECT_EQ(tavtest::QueryColumn(DbPath(), "SELECT \"setting\" FROM \"device_threshold\" WHERE "
                                             "\"var_name\"='temp'"),
              std::vector<std::string>{"{oops"});
    EXPECT_EQ(engine_->CheckThreshold(8, "ups", "temp", "", 1, 35.0f), 1);

    // A new rule set replaces the old one.
    EXPECT_EQ(client_->SetDevTypeAlertSetting("ups", "temp",
                                              R"([{"block":false,"type":"upper","level":2,"value":"50","signal_id":"T1"}])"),
              0);
    // With the limit now at 50, 35.0 no longer breaks it, so the answer is 0.
    EXPECT_EQ(engine_->CheckThreshold(9, "ups", "temp", "", 1, 35.0f), 0);
}

TEST_F(RpcHandler, SettingWithoutAUsableDatabaseAnswersMinusOne) {
    DatabaseHelperOptions options;
    // The folder does not exist, so the database cannot be opened.
    options.path = dir_ / "missing/folder/TAVDevice.db";
    DatabaseHelper unusable(options);
    auto services = Services();
    services.database = [&unusable] { return &unusable; };
    StartServer(services);
    // Setting answers -1, and the alert list comes back empty.
    EXPECT_EQ(client_->SetDevTypeAlertSetting("ups", "temp", "[]"), -1);
    std::vector<tav_api::TAVAlert> page;
    client_->GetAlertList(page, 0, 0);
    EXPECT_TRUE(page.empty());
}

// These methods answer 0 or an empty list whatever their arguments, and they never call device
// control.
TEST_F(RpcHandler, FixedAnswers) {
    StartServer();
    EXPECT_EQ(client_->DeviceThresholdFieldChange(4294967296LL, "v"), 0);
    EXPECT_EQ(client_->DeviceThresholdChange(-1, false), 0);
    EXPECT_EQ(client_->DeviceDynamicSettingChange(-9), 0);
    EXPECT_EQ(client_->RefreshVDevice(1), 0);
    EXPECT_EQ(client_->DoBatchCheckThreshold(5, {tav_api::RuleValue(), tav_api::RuleValue()}), 0);
    EXPECT_EQ(client_->RefreshNBImei("860000000000000"), 0);
    std::vector<tav_api::TAVPlugin> plugins;
    for (int type : {0, 1, 2, 3, -1}) {
        client_->GetPlugins(plugins, type);
        EXPECT_TRUE(plugins.empty());
    }
    EXPECT_TRUE(control_.Calls().empty());
}

}  // namespace
