// The daemon's own road for the board's inputs: start-up hands DevManager's
// DI/AI refresh to the driver manager, whose batches feed the DI devices of
// a plug-in and reach a local central server as input-status frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/comm_central_server.h"
#include "support/comm_tls.h"
#include "support/daemon_fixture.h"
#include "support/plugin_fixture.h"
#include "support/store_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

using tavtest::Eventually;

class DiAiDaemon : public tavtest::DaemonInstallTest {
protected:
    void SetUp() override {
        DaemonInstallTest::SetUp();
        // The local central server trusts the link's own test authority.
        for (const char* f : {"rootca.pem", "device.crt", "device.key"})
            tavtest::WriteFile(dir_ / f, tavtest::ReadFile(tavtest::CommPkiDir() + "/" + f));
    }

    // Input-status frames whose first DI byte is `di0`.
    std::size_t StatusFramesWith(const tavtest::CommCentralServer& server, char di0) {
        const auto frames = server.Frames();
        return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [&](const auto& f) {
            return f.type == 4 && f.body.size() == 28 && f.body[0] == static_cast<unsigned char>(di0);
        }));
    }
};

TEST_F(DiAiDaemon, BoardInputsReachTheDiDevicesAndTheCentralServer) {
    tavtest::CommCentralServer::Options so;
    so.address = "127.0.0.11";
    tavtest::CommCentralServer server(so);

    // Two inputs on GPIO value files below the private root.
    tavtest::WriteFile(dir_ / "tavedge_config.json",
                       R"({"DI":[{"index":0,"dev":"/sys/class/gpio/gpio5/value"},)"
                       R"({"index":1,"dev":"/sys/class/gpio/gpio6/value"}]})");
    tavtest::WriteFile(root_ / "sys/class/gpio/gpio5/value", "1\n");
    tavtest::WriteFile(root_ / "sys/class/gpio/gpio6/value", "0\n");

    const std::string journal = dir_ / "di.journal";
    const std::string db = dir_ / "TAVDevice.db";
    tavtest::MakeDatabase(db);
    tavtest::ExecSql(db,
                     "INSERT INTO \"device\" (\"data_id\",\"dev_type\",\"port\",\"model\","
                     "\"extra_para\",\"threshold_setting\") VALUES (20,0,1,'fakedi','{\"journal\":\"" +
                         journal + "\"}','')");
    tavtest::InstallPlugin("fakedi", dir_ / "DIPlugins/fakedi.so");
    // No broker answers on 127.0.0.12: the link falls back to server_addr.
    WriteConf("server_addr=127.0.0.11\nserver_port=" + server.port_text() +
              "\nbroker_server_ip=127.0.0.12\nrefresh_interval=3600\n");

    tavtest::ChildProcess daemon(Options({"--first_time"}));
    ASSERT_TRUE(server.WaitForHandshakes(1, 15000ms)) << daemon.Out() << daemon.Err();
    // Reports made before the link was up are gone; a change of the second
    // input is accepted after two samples and reported at once.
    tavtest::WriteFile(root_ / "sys/class/gpio/gpio6/value", "1\n");
    ASSERT_TRUE(Eventually([&] { return StatusFramesWith(server, '1') > 0; }, 6000ms))
        << daemon.Out() << daemon.Err();
    const auto frames = server.Frames();
    const auto status = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.type == 4; });
    ASSERT_NE(status, frames.end());
    EXPECT_EQ(status->id, 0u);

    tavtest::WriteFile(root_ / "sys/class/gpio/gpio5/value", "0\n");
    ASSERT_TRUE(Eventually([&] { return StatusFramesWith(server, '0') > 0; }, 6000ms))
        << daemon.Out() << daemon.Err();

    const auto lines = tavtest::ReadJournal(journal);
    const auto first = std::find(lines.begin(), lines.end(), "OnDiValue 1 first");
    ASSERT_NE(first, lines.end()) << "with first_time the first batch is marked";
    EXPECT_NE(std::find(first, lines.end(), "OnDiValue 0"), lines.end());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "OnDiValue 1 first"), 1);
    EXPECT_TRUE(daemon.Running());
    daemon.Kill();
}

}  // namespace
