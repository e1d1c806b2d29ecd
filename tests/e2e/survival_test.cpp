// What the road must survive on the real daemon: its cache server going
// away and coming back, the central server dropping the link, a field
// device falling silent, and the process being killed in the middle of
// alert writes.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_installation.h"
#include "rpc_test_client.h"
#include "support/cache_flood_peer.h"
#include "support/cache_memcached_peer.h"
#include "support/store_fixture.h"

namespace e2e {
namespace {

constexpr std::uint32_t kMeter = 7;

class E2ESurvival : public E2EInstallation {};
// The same outage on each cache back end.
class E2ESurvivalOnCache : public E2EInstallation, public ::testing::WithParamInterface<std::string> {
protected:
    std::string CacheDriver() const override { return GetParam(); }
};
// Cases that need the daemon's real stall time (11 s, three times over).
class E2ESlow : public E2EInstallation {};
// A hostile server in the place of the daemon's Redis.
class E2ESurvivalOnRedis : public E2EInstallation {
protected:
    std::string CacheDriver() const override { return "redis"; }
};

// The highest resident size of process `pid` so far, in KiB (VmHWM).
long PeakResidentKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

TEST_P(E2ESurvivalOnCache, CacheServerStoppedAndRestartedWhileTheDaemonRuns) {
    AddMeter(kMeter, 1, 1, 235);
    StartDaemon();
    ASSERT_TRUE(WaitCached("7_temp", "23.5", 10s)) << Out();

    cache_->Stop();
    // Polling goes on while every cache write fails.
    const auto answers = Line(1).Answers(1);
    ASSERT_TRUE(Line(1).WaitAnswers(1, answers + 2, 10s)) << Out();
    ASSERT_TRUE(daemon_->Running());

    cache_->Start();  // the same address, empty
    Line(1).SetValue(1, 242);
    EXPECT_TRUE(WaitCached("7_temp", "24.2", 10s)) << Cached("7_temp") << "\n" << Out();
    // A device without dynamic rules publishes a JSON null.
    EXPECT_TRUE(WaitCached("7_dc", "null\n", 5s)) << Cached("7_dc");
    EXPECT_TRUE(WaitCached("feed_php_dog", "tavdevice", 5s)) << Cached("feed_php_dog");
    EXPECT_TRUE(daemon_->Running());
}

// A memcached that answers nonsense, cuts its answers short or never
// answers: every write fails with a line, the daemon keeps running and
// polling, and the real memcached back in its place gets the values.
TEST_F(E2ESurvival, MemcachedAnsweringNonsenseNeitherEndsNorStopsTheDaemon) {
    using Answer = tavtest::MemcachedScriptedPeer::Answer;
    const std::vector<Answer> answers = {
        {"OK\r\n"},   {"END\r\n"},           {"DELETED\r\n"},         {"\x93\x01\xfe garbage\x7f\r\n"},
        {"STO", true}, {"STORED\r\nSTORED\r\n"}, {"VALUE 7 0 4000000000\r\n"},
    };
    constexpr std::size_t kNeverAnswered = 3;  // one write waits out its time limit
    AddMeter(kMeter, 1, 1, 235);
    cache_->Stop();  // the scripted server takes its address and port
    auto peer = std::make_unique<tavtest::MemcachedScriptedPeer>(
        [&answers](const tavtest::MemcachedScriptedPeer::Request&, std::size_t index) {
            return index == kNeverAnswered ? Answer{} : answers[index % answers.size()];
        },
        CacheAddress(), tavtest::DaemonCachePort("memcached"));
    StartDaemon();
    // Every answer twice over, and the never answered write given up.
    ASSERT_TRUE(peer->WaitForRequests(2 * answers.size() + 1, 30s)) << Out();
    EXPECT_TRUE(daemon_->WaitForOutput("memcached set is failed:A TIMEOUT OCCURRED\n", 10s)) << Out();
    EXPECT_TRUE(daemon_->WaitForOutput("memcached set is failed:PROTOCOL ERROR\n", 5s)) << Out();
    EXPECT_TRUE(daemon_->WaitForOutput("memcached set is failed:CONNECTION FAILURE\n", 5s)) << Out();
    const auto polled = Line(1).Answers(1);
    ASSERT_TRUE(Line(1).WaitAnswers(1, polled + 2, 10s)) << Out();
    ASSERT_TRUE(daemon_->Running()) << Out();
    EXPECT_GT(peer->Connections(), 2);

    peer.reset();
    cache_->Start();  // the same address, empty
    Line(1).SetValue(1, 242);
    EXPECT_TRUE(WaitCached("7_temp", "24.2", 15s)) << Cached("7_temp") << "\n" << Out();
    EXPECT_TRUE(WaitCached("7_dc", "null\n", 5s)) << Cached("7_dc");
    EXPECT_TRUE(daemon_->Running());
}

// A Redis that answers every command with a 33,000,000-byte string (below
// the client's own limit of one reply), under the polling and sixteen
// local callers of the board picture at once: each answer is refused on
// its header, the daemon stays small and runs on, and once the real
// server is back the values arrive.
TEST_F(E2ESurvivalOnRedis, ServerAnsweringWithHugeStringsLeavesTheDaemonSmall) {
    AddMeter(kMeter, 1, 1, 235);
    cache_->Stop();
    auto peer = std::make_unique<tavtest::CacheFloodPeer>(
        tavtest::CacheFloodPeer::Answer{"$33000000\r\n", 33000000, "\r\n", tavtest::CacheFloodPeer::Requests::kRedisCommands},
        CacheAddress(), tavtest::DaemonCachePort("redis"));
    StartDaemon();
    ASSERT_TRUE(tavtest::Eventually([&] { return peer->Answers() >= 10; }, 20s)) << Out();
    const long before = PeakResidentKib(daemon_->pid());

    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 16; ++i) {
        callers.emplace_back([&] {
            try {
                auto client = rpctest::ConnectRpc(thrift_port_);
                for (int k = 0; k < 3; ++k)
                    if (client->DeviceIoControl(0, 105, "") == 0) ++answered;
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(answered.load(), 48);
    ASSERT_TRUE(daemon_->Running()) << Out();
    const long peak = PeakResidentKib(daemon_->pid());
    std::cout << "daemon's peak resident size: " << before << " KiB, then with the callers " << peak << " KiB"
              << std::endl;
    // One such reply read whole would be 33 MB, sixteen callers' 500 MB and
    // more; what the calls may hold is a few MB. (The figure at rest
    // differs from build to build: a sanitizer's is ten times larger.)
    EXPECT_LT(peak - before, 32 * 1024) << Out();
    EXPECT_EQ(peer->AnswersSentWhole(), 0);
    EXPECT_TRUE(daemon_->WaitForOutput("Parser error: the replies of one call above 1088 KiB", 5s)) << Out();

    peer.reset();
    cache_->Start();
    Line(1).SetValue(1, 242);
    EXPECT_TRUE(WaitCached("7_temp", "24.2", 15s)) << Cached("7_temp") << "\n" << Out();
    EXPECT_TRUE(daemon_->Running());
}

TEST_F(E2ESurvival, CentralServerDropsTheLinkAndTheDaemonIsBackWithinOneCheckPeriod) {
    StartDaemon();
    ASSERT_TRUE(WaitLogin(0, 15s)) << Out();
    const std::size_t asked = broker_->Requests().size();

    const auto dropped = std::chrono::steady_clock::now();
    server_->CloseNewest();
    ASSERT_TRUE(WaitLogin(1, 20s)) << Out();
    const auto back = std::chrono::steady_clock::now() - dropped;
    // The next check comes at most one check period (10 s) after the last
    // one and waits 1 s for the broker before it connects; the rest is
    // room for the handshake on a busy machine.
    EXPECT_LT(back, 13s) << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms";
    std::cout << "link back after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms" << std::endl;
    EXPECT_GT(broker_->Requests().size(), asked) << "the broker was not asked again";

    // The new link carries commands.
    server_->SendFrame(25, 1, {'1'});
    for (int i = 0; i < 100 && tavtest::ReadFile(Physical(kDoPath)).substr(0, 1) != "1"; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tavtest::ReadFile(Physical(kDoPath)).substr(0, 1), "1") << Out();
}

TEST_F(E2ESlow, SilentDeviceIsResetAtEachStallAndReportedFromItsThird) {
    AddMeter(kMeter, 1, 1, 235);
    StartDaemon();
    ASSERT_TRUE(WaitCached("7_temp", "23.5", 10s)) << Out();
    const std::string comm_fail_alerts = "SELECT \"id\" FROM \"alert\" WHERE \"data_id\"=7 AND \"level\"=1 AND "
                                         "\"end_status\"=0 AND \"signal_id\" LIKE '" +
                                         std::string(kCommFailSignal) + "%'";

    const auto silent_at = std::chrono::steady_clock::now();
    Line(1).SetSilent(1, true);
    ASSERT_TRUE(WaitJournal(kMeter, "reset", 1, 20s)) << Out();
    // Not before the device has heard nothing for the stall time (11 s).
    EXPECT_GE(std::chrono::steady_clock::now() - silent_at, 10s);
    const int polls = JournalCount(kMeter, "poll");

    ASSERT_TRUE(WaitJournal(kMeter, "reset", 2, 15s)) << Out();
    std::this_thread::sleep_for(4s);  // well before the third stall
    EXPECT_TRUE(QueryColumn(comm_fail_alerts).empty()) << "comm_fail raised before the third stall";

    ASSERT_TRUE(WaitJournal(kMeter, "reset", 3, 15s)) << Out();
    // The third stall checks "comm_fail" (value 0) against the model's
    // rule, which stores its alert and announces it.
    const std::string id = WaitRow(comm_fail_alerts, 5s);
    ASSERT_FALSE(id.empty()) << "no comm_fail alert after the third stall\n" << Out();
    EXPECT_EQ(Query("SELECT \"signal_name\" FROM \"alert\" WHERE \"id\"=" + id), "通信中断");
    ASSERT_TRUE(web_->WaitForRequests(1, 5s));
    EXPECT_EQ(web_->RequestLines().front(), "GET /welcome/upload_alert/id/" + id + " HTTP/1.1");
    // Each stall handed the turn on, and the device was asked again.
    EXPECT_GE(JournalCount(kMeter, "poll"), polls + 2);

    // The device answers again and its values flow.
    Line(1).SetSilent(1, false);
    Line(1).SetValue(1, 242);
    EXPECT_TRUE(WaitCached("7_temp", "24.2", 20s)) << Out();
}

TEST_F(E2ESurvival, SigkillDuringAlertWritesLeavesAnIntactDatabaseWithEveryNotifiedAlert) {
    // Four meters on two looping ports; each answer swings over and under
    // the threshold, so every poll raises or restores an alert.
    const auto swing = [](std::uint64_t n) { return static_cast<std::int16_t>(n % 2 == 0 ? 315 : 250); };
    AddMeter(7, 1, 1, 250);
    AddMeter(8, 1, 2, 250);
    AddMeter(9, 2, 1, 250);
    AddMeter(10, 2, 2, 250);
    for (int port : {1, 2})
        for (std::uint8_t address : {1, 2}) Line(port).SetSchedule(address, swing);
    StartDaemon("sp_loop=0\nsp_loop=1\n");

    ASSERT_TRUE(web_->WaitForRequests(16, 30s)) << Out();
    daemon_->Kill(SIGKILL);
    ASSERT_TRUE(daemon_->WaitForExit(5s));
    std::this_thread::sleep_for(200ms);  // notices already on the wire are read

    EXPECT_EQ(Query("PRAGMA integrity_check"), "ok");
    std::map<std::string, int> notices;  // alert id -> notices received
    const std::string prefix = "GET /welcome/upload_alert/id/";
    for (const auto& line : web_->RequestLines()) {
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        ++notices[line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size())];
    }
    ASSERT_GE(notices.size(), 8u);
    for (const auto& [id, count] : notices) {
        // A stored alert is announced once, its restore once more.
        EXPECT_LE(count, 2) << "alert " << id;
        EXPECT_EQ(Query("SELECT count(*) FROM \"alert\" WHERE \"id\"=" + id), "1")
            << "alert " << id << " was announced but is not in the database";
        if (count == 2) {
            EXPECT_EQ(Query("SELECT \"end_status\" FROM \"alert\" WHERE \"id\"=" + id), "3")
                << "alert " << id << " was announced restored but is open in the database";
        }
    }
}

TEST_F(E2ESurvival, BlockNumbersBeyondTheSigned64BitRangeLeaveTheOtherRulesOfTheirRows) {
    // Such a "block" is not zero, so its element is off like any other;
    // neither a model row nor a device's own setting may stop the start.
    const std::string off_rule = "\"type\":\"upper\",\"level\":3,\"value\":\"10\",\"msg\":\"off\","
                                 "\"signal_id\":\"0418009\",\"timeout\":0}";
    tavtest::ExecSql(DbPath(), "INSERT INTO \"device_threshold\" (\"dev_type\",\"var_name\",\"setting\") VALUES "
                               "('fieldmeter','humid','[{\"block\":18446744073709551615," + off_rule + "]'),"
                               "('fieldmeter','volt','[{\"block\":1e19," + off_rule + "]')");
    std::string own = kTempRule;  // {"temp":[<the level-2 rule>]}
    own.insert(own.find('[') + 1, "{\"block\":18446744073709551615," + off_rule + ",");
    AddMeter(kMeter, 1, 1, 315, own);
    StartDaemon();

    const std::string open_alert = "SELECT \"level\" FROM \"alert\" WHERE \"data_id\"=7 AND \"end_status\"=0";
    EXPECT_EQ(WaitRow(open_alert, 15s), "2") << Out();
    EXPECT_EQ(QueryColumn(open_alert), std::vector<std::string>{"2"});
    EXPECT_TRUE(daemon_->Running()) << Out();
    EXPECT_EQ(daemon_->Err().find("Exception"), std::string::npos) << daemon_->Err();
}

INSTANTIATE_TEST_SUITE_P(Backends, E2ESurvivalOnCache, ::testing::Values("memcached", "redis"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace e2e
