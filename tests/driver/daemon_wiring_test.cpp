// The daemon itself: start-up makes the driver manager, whose offline start
// loads the plug-ins, creates the devices of TAVDevice.db and connects the
// network serial ports.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_fixture.h"
#include "support/driver_tcp_peer.h"
#include "support/plugin_fixture.h"
#include "support/store_fixture.h"

namespace {

using namespace std::chrono_literals;

class DriverDaemon : public tavtest::DaemonInstallTest {
protected:
    // One polled device (data id 7, fakesp) on the network serial port 10003,
    // which `server` plays; its request goes out at each turn.
    void InstallNetworkDevice(const drivertest::TcpPeer& server) {
        const std::string db = dir_ / "TAVDevice.db";
        tavtest::MakeDatabase(db);
        tavtest::ExecSql(db,
                         "INSERT INTO \"device\" (\"data_id\",\"dev_type\",\"port\",\"model\","
                         "\"extra_para\",\"threshold_setting\") VALUES "
                         "(7,2,10003,'fakesp-x','{\"request\":\"0103000A0001\"}','')");
        tavtest::ExecSql(db, "INSERT INTO \"network_sp\" (\"id\",\"ip\",\"port\") VALUES (3,'127.0.0.1'," +
                                 std::to_string(server.port()) + ")");
        tavtest::InstallPlugin("fakesp", dir_ / "SPPlugins/fakesp.so");
    }

    static std::size_t Count(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
        return n;
    }

    // Nothing listens there: the refresh pass's cache write fails at once.
    static constexpr const char* kNoCache = "cache_server_ip=127.0.0.254\n";
};

TEST_F(DriverDaemon, OfflineStartCreatesTheDevicesAndConnectsTheNetworkPorts) {
    drivertest::TcpPeer serial_server;
    const std::string db = dir_ / "TAVDevice.db";
    tavtest::MakeDatabase(db);
    tavtest::ExecSql(db,
                     "INSERT INTO \"device\" (\"data_id\",\"dev_type\",\"port\",\"model\","
                     "\"extra_para\",\"threshold_setting\") VALUES "
                     "(7,2,10003,'fakesp-x','{}',''),(8,3,1,'ups','','')");
    tavtest::ExecSql(db, "INSERT INTO \"network_sp\" (\"id\",\"ip\",\"port\") VALUES (3,'127.0.0.1'," +
                             std::to_string(serial_server.port()) + ")");
    tavtest::InstallPlugin("fakesp", dir_ / "SPPlugins/fakesp.so");
    // The refresh pass stays away: the test runs no cache server.
    WriteConf("log_driver=\nrefresh_interval=3600\n");

    tavtest::ChildProcess daemon(Options());
    // The last line looked at below: the whole offline start has printed.
    ASSERT_TRUE(daemon.WaitForOutput("model is ups\n", 10s))
        << daemon.Out() << daemon.Err();
    ExpectInOrder(daemon.Out(), {"before driver init\n", "after driver init\n", "StartOfflineRun\n",
                                 "Driver fakesp is loaded successfully\n", "envModelVec size is 0\n",
                                 "model is fakesp-x\n", " CreateSpDevice data_id:7Port:10003 extra_para:{}\n",
                                 "model is ups\n"});
    EXPECT_TRUE(serial_server.WaitAccepted(1, 10s)) << daemon.Out() << daemon.Err();
    daemon.Kill();
}

TEST_F(DriverDaemon, ANegativeRefreshIntervalFallsBackToTheDefaultPeriod) {
    drivertest::TcpPeer serial_server;
    InstallNetworkDevice(serial_server);
    WriteConf(std::string("log_driver=\nrefresh_interval=-1\n") + kNoCache);

    tavtest::ChildProcess daemon(Options());
    ASSERT_TRUE(daemon.WaitForOutput("model is fakesp-x\n", 10s)) << daemon.Out() << daemon.Err();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(daemon.WaitForOutput("refresh_interval -1 is not positive, using 5\n", 5s))
        << daemon.Out().substr(0, 4000);
    // The first pass comes one default period (5 s) after the offline start;
    // a timer re-armed without a pause would have run thousands by now.
    std::this_thread::sleep_until(started + 2s);
    EXPECT_LE(Count(daemon.Out(), "refresh 10003 test 1\n"), 1u);
    EXPECT_TRUE(daemon.WaitForOutput("refresh 10003 test 1\n", 15s)) << "the refresh pass never ran";
    daemon.Kill();
}

TEST_F(DriverDaemon, ThreadCountsOfZeroAreRaisedToOneAndTheDevicesArePolled) {
    drivertest::TcpPeer serial_server;
    InstallNetworkDevice(serial_server);
    WriteConf(std::string("refresh_interval=1\n") + kNoCache, 0);

    tavtest::ChildProcess daemon(Options());
    ASSERT_TRUE(daemon.WaitForOutput("after connection init", 10s)) << daemon.Out() << daemon.Err();
    EXPECT_TRUE(daemon.WaitForOutput("work_thread_num 0 is not positive, using 1\n", 5s)) << daemon.Out();
    ExpectInOrder(daemon.Out(), {"sample_thread_num 0 is not positive, using 1\n",
                                 "work_thread_num 0 is not positive, using 1\n"});
    // The refresh pass (sample pool) gives the device its turn, and its
    // request reaches the network serial port (work pool).
    const std::vector<unsigned char> request = {0x01, 0x03, 0x00, 0x0A, 0x00, 0x01, 0xA4, 0x08};
    ASSERT_TRUE(serial_server.WaitReceived(0, request.size(), 15s)) << daemon.Out() << daemon.Err();
    const auto received = serial_server.Received(0);
    EXPECT_EQ(std::vector<unsigned char>(received.begin(), received.begin() + request.size()), request);
    daemon.Kill();
}

}  // namespace
