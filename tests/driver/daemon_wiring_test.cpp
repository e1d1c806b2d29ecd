// The daemon itself: start-up makes the driver manager, whose offline start
// loads the plug-ins, creates the devices of TAVDevice.db and connects the
// network serial ports.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/daemon_fixture.h"
#include "support/driver_tcp_peer.h"
#include "support/plugin_fixture.h"
#include "support/store_fixture.h"

namespace {

using namespace std::chrono_literals;

class DriverDaemon : public tavtest::DaemonInstallTest {};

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

}  // namespace
