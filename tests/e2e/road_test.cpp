// The road of a reading on the real daemon: a simulated meter answers the
// fieldmeter device's poll, the value is cached, reported, checked and
// turned into an alert; and the central server's commands travel the other
// way, to a serial line and to a digital output.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_installation.h"
#include "meter_protocol.h"
#include "support/bridge_clients.h"
#include "support/store_fixture.h"

namespace e2e {
namespace {

constexpr std::uint32_t kMeter = 7;

std::string Text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string Hex(const char* prefix, const fieldmeter::Bytes& bytes) {
    std::string text = prefix;
    char b[4];
    for (auto byte : bytes) {
        std::snprintf(b, sizeof b, "%02X ", byte);
        text += b;
    }
    return text;
}

class E2ERoad : public E2EInstallation {};

// The same road on each cache back end.
class E2ERoadOnCache : public E2EInstallation, public ::testing::WithParamInterface<std::string> {
protected:
    std::string CacheDriver() const override { return GetParam(); }
};

TEST_P(E2ERoadOnCache, PolledValueIsCachedWithTheRoundsRuleResult) {
    AddMeter(kMeter, 1, 1, 235);
    StartDaemon();
    ASSERT_TRUE(Line(1).WaitAnswers(1, 1, 10s)) << "the meter was never polled\n" << Out();
    // The configuration keys of the database reached start-up.
    ExpectInOrder(Out(), {"fsu model tavedge b_mode:2\n", "Load FSU Config OK!\n",
                          "device id:" + std::to_string(kUnitId) + "\n", "sp0  configured in auto mode,pass\n"});
    // The device stores its value; the round's end publishes the rule result.
    EXPECT_TRUE(WaitCached("7_temp", "23.5", 5s)) << Cached("7_temp");
    // A device without dynamic rules publishes a JSON null.
    EXPECT_TRUE(WaitCached("7_dc", "null\n", 5s)) << Cached("7_dc");
    // Every cache write carries the time it was made.
    const long stamped = std::strtol(Cached("7_temp:time").c_str(), nullptr, 10);
    EXPECT_NEAR(static_cast<double>(stamped), static_cast<double>(std::time(nullptr)), 10.0);
    // The refresh pass proves the daemon alive.
    EXPECT_TRUE(WaitCached("feed_php_dog", "tavdevice", 5s)) << Cached("feed_php_dog");

    // Polling goes on: the refresh pass restarts the resting port and the
    // next answer replaces the value.
    Line(1).SetValue(1, 241);
    EXPECT_TRUE(WaitCached("7_temp", "24.1", 10s)) << Cached("7_temp");
    EXPECT_GE(JournalCount(kMeter, "poll"), 2);
    EXPECT_EQ(JournalCount(kMeter, "bad reply"), 0);
}

TEST_F(E2ERoad, ReportReachesTheCentralServerAsType30AndTheCacheUnderTheDataId) {
    AddMeter(kMeter, 1, 1, 235);
    StartDaemon();
    // The broker named the server; the unit logs in with the id of "device_no".
    ASSERT_TRUE(WaitLogin(0, 15s)) << Out();
    EXPECT_GE(broker_->Requests().size(), 1u);
    ASSERT_TRUE(Line(1).WaitAnswers(1, 1, 10s)) << Out();

    ASSERT_TRUE(server_->WaitForFrameType(30, 10s)) << Out();
    const auto reports = FramesOfType(30);
    EXPECT_EQ(reports.front().id, 0u);
    EXPECT_EQ(Text(reports.front().body), "{\"temp\":23.5}");
    EXPECT_TRUE(WaitCached("7", "{\"temp\":23.5}", 5s)) << Cached("7");
}

TEST_F(E2ERoad, ValueOverItsThresholdRaisesAnAlertAndItsReturnRestoresIt) {
    AddMeter(kMeter, 1, 1, 250);
    StartDaemon();
    ASSERT_TRUE(WaitCached("7_temp", "25.0", 10s)) << Out();
    Line(1).SetValue(1, 315);
    ASSERT_TRUE(WaitCached("7_temp", "31.5", 10s));
    // The threshold engine compared the value with the row's own rule.
    ASSERT_TRUE(daemon_->WaitForOutput("data_id: 7 value:31.5 as.value:30", 5s)) << Out();

    const std::string open_alert = "SELECT \"id\" FROM \"alert\" WHERE \"data_id\"=7 AND \"level\"=2 AND "
                                   "\"end_status\"=0";
    const std::string id = WaitRow(open_alert, 10s);
    ASSERT_FALSE(id.empty()) << Out();
    const std::string notice = "GET /welcome/upload_alert/id/" + id + " HTTP/1.1";
    ASSERT_TRUE(web_->WaitForRequests(1, 5s));
    EXPECT_EQ(web_->RequestLines().front(), notice);
    EXPECT_EQ(Query("SELECT \"signal_name\" FROM \"alert\" WHERE \"id\"=" + id), "温度过高");
    EXPECT_EQ(Query("SELECT \"added_datetime\" IS NOT NULL FROM \"alert\" WHERE \"id\"=" + id), "1");

    // Further polls over the threshold add nothing: the alert is open.
    const auto answers = Line(1).Answers(1);
    ASSERT_TRUE(Line(1).WaitAnswers(1, answers + 3, 10s));
    EXPECT_EQ(Query("SELECT count(*) FROM \"alert\""), "1");
    EXPECT_EQ(web_->RequestCount(), 1u);

    // Back to normal: the same alert is closed and announced again.
    Line(1).SetValue(1, 262);
    EXPECT_TRUE(WaitQuery("SELECT \"end_status\" FROM \"alert\" WHERE \"id\"=" + id, "3", 10s)) << Out();
    EXPECT_EQ(Query("SELECT \"restore_datetime\" IS NOT NULL FROM \"alert\" WHERE \"id\"=" + id), "1");
    ASSERT_TRUE(web_->WaitForRequests(2, 5s));
    EXPECT_EQ(web_->RequestLines()[1], notice);
    EXPECT_EQ(Query("SELECT count(*) FROM \"alert\""), "1");
}

TEST_F(E2ERoad, SerialFramesFromTheServerReachTheFieldLineAndItsAnswerGoesBack) {
    AddMeter(kMeter, 1, 1, 235);  // port 2 has no device: the server drives it
    StartDaemon();
    ASSERT_TRUE(WaitLogin(0, 15s)) << Out();

    // CMD_OPEN_SP port index 1 at 9600 bit/s, then CMD_DATA with three bytes.
    server_->SendFrame(1, 1, {0x80, 0x25, 0x00, 0x00});
    server_->SendFrame(2, 1, {0x11, 0x22, 0x33});
    ASSERT_TRUE(Line(2).WaitForeign(3, 5s)) << Out();
    EXPECT_EQ(Line(2).Foreign(), (fieldmeter::Bytes{0x11, 0x22, 0x33}));

    // What the field device answers goes up unchanged as serial-port data
    // of the same port.
    Line(2).Send({0xA1, 0xB2, 0xC3});
    fieldmeter::Bytes up;
    for (int i = 0; i < 100 && up.size() < 3; ++i) {
        up.clear();
        for (const auto& f : FramesOfType(2))
            if (f.id == 1) up.insert(up.end(), f.body.begin(), f.body.end());
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(up, (fieldmeter::Bytes{0xA1, 0xB2, 0xC3})) << Out();
    // The meter's own line saw none of it.
    EXPECT_TRUE(Line(1).Foreign().empty());
}

TEST_F(E2ERoad, DigitalOutputFrameSwitchesTheOutputFile) {
    StartDaemon();
    ASSERT_TRUE(WaitLogin(0, 15s)) << Out();
    ASSERT_EQ(tavtest::ReadFile(Physical(kDoPath)).substr(0, 1), "0");

    // CMD_WRITE_DO: output 1 (index 0 of the board description) on.
    server_->SendFrame(25, 1, {'1'});
    for (int i = 0; i < 100 && tavtest::ReadFile(Physical(kDoPath)).substr(0, 1) != "1"; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tavtest::ReadFile(Physical(kDoPath)).substr(0, 1), "1") << Out();
    EXPECT_TRUE(daemon_->WaitForOutput("写入DO: 45 value:1", 2s)) << Out();

    server_->SendFrame(25, 1, {'0'});
    for (int i = 0; i < 100 && tavtest::ReadFile(Physical(kDoPath)).substr(0, 1) != "0"; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tavtest::ReadFile(Physical(kDoPath)).substr(0, 1), "0") << Out();
}

TEST_F(E2ERoad, ChangedDigitalInputIsReportedToTheServerAsPortStatus) {
    StartDaemon();
    ASSERT_TRUE(WaitLogin(0, 15s)) << Out();

    // The first report carries the input as it is.
    ASSERT_TRUE(server_->WaitForFrameType(4, 10s)) << Out();
    auto status = FramesOfType(4);
    ASSERT_EQ(status.front().body.size(), 28u);
    EXPECT_EQ(status.front().id, 0u);
    EXPECT_EQ(status.front().body[0], '0');

    const std::size_t before = server_->Frames().size();
    tavtest::WriteFile(Physical(kDiPath), "1\n");
    // Debounced over two samples at the 1 s refresh, then reported at once
    // (well before the 8 s periodic report).
    bool seen = false;
    for (int i = 0; i < 120 && !seen; ++i) {
        const auto frames = server_->Frames();
        for (std::size_t j = before; j < frames.size(); ++j)
            if (frames[j].type == 4 && frames[j].body.size() == 28 && frames[j].body[0] == '1') seen = true;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(seen) << "no port status with DI 0 set after the input changed";
}

TEST_F(E2ERoad, BridgeClientAndWebSocketWatcherSeeThePolledPortsTraffic) {
    // "sp2" holds a bit rate: port 2 (index 1) is bridged on TCP 9501.
    constexpr int kBridgePort = 9501;
    ASSERT_TRUE(tavtest::TcpPortFree(kBridgePort)) << "something else listens on the bridge's fixed port";
    tavtest::ExecSql(DbPath(), "INSERT INTO \"config\" (\"key\",\"value\") VALUES ('sp2','9600')");
    AddMeter(kMeter, 2, 1, 235);
    StartDaemon();
    ASSERT_TRUE(daemon_->WaitForOutput("start websocket\n", 15s)) << Out();
    ExpectInOrder(Out(), {"after connection init\n", "sp0  configured in auto mode,pass\n",
                          "sp2 not configured, pass\n", "start websocket\n"});
    EXPECT_EQ(Out().find("sp1 "), std::string::npos) << "port index 1 is bridged, not passed";

    tavtest::WsClient watcher;
    ASSERT_TRUE(watcher.Connect(ws_port_)) << Out();
    ASSERT_TRUE(watcher.Send("2"));
    EXPECT_EQ(watcher.Next(5s), "Switch To Sp:2");
    tavtest::TcpClient bridge(kBridgePort);
    ASSERT_TRUE(bridge.connected());

    // The device's next poll and the meter's answer, as text for the
    // watcher and as raw bytes for the bridge client.
    const fieldmeter::Bytes request = fieldmeter::Request(1);
    const fieldmeter::Bytes reply = fieldmeter::Reply(1, 235);
    std::vector<std::string> seen;
    for (int i = 0; i < 40 && seen.size() < 2; ++i) {
        const auto m = watcher.Next(500ms);
        if (!m) continue;
        if (seen.empty() && *m != Hex("SEND: ", request)) continue;  // from the middle of an exchange
        seen.push_back(*m);
    }
    ASSERT_EQ(seen.size(), 2u) << Out();
    EXPECT_EQ(seen[0], Hex("SEND: ", request));
    EXPECT_EQ(seen[1], Hex("RECV: ", reply));
    fieldmeter::Bytes exchange = request;
    exchange.insert(exchange.end(), reply.begin(), reply.end());
    const fieldmeter::Bytes bridged = bridge.Receive(4 * exchange.size(), 5s);
    EXPECT_NE(std::search(bridged.begin(), bridged.end(), exchange.begin(), exchange.end()), bridged.end())
        << "the bridge client did not see a whole poll and answer";

    // What the bridge client sends goes out on the field line.
    ASSERT_TRUE(bridge.Send({0xFE, 0xED}));
    ASSERT_TRUE(Line(2).WaitForeign(2, 5s)) << Out();
    EXPECT_EQ(Line(2).Foreign(), (fieldmeter::Bytes{0xFE, 0xED}));
    // Polling goes on meanwhile.
    const auto answers = Line(2).Answers(1);
    EXPECT_TRUE(Line(2).WaitAnswers(1, answers + 1, 10s));
}

INSTANTIATE_TEST_SUITE_P(Backends, E2ERoadOnCache, ::testing::Values("memcached", "redis"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace e2e
