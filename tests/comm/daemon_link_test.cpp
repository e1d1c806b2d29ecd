// The daemon's own link: start-up builds the connection manager, asks the
// broker on port 12000, and the first check logs in to the server the
// broker names with the unit's certificate and device id.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/comm_broker_peer.h"
#include "support/comm_central_server.h"
#include "support/comm_tls.h"
#include "support/daemon_fixture.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

class DaemonLink : public tavtest::DaemonInstallTest {
protected:
    void SetUp() override {
        DaemonInstallTest::SetUp();
        // The local central server trusts the link's own test authority.
        for (const char* f : {"rootca.pem", "device.crt", "device.key"})
            tavtest::WriteFile(dir_ / f, tavtest::ReadFile(tavtest::CommPkiDir() + "/" + f));
    }
    void WriteConf(const std::string& extra) {
        DaemonInstallTest::WriteConf("device_id=4321\n" + extra, 1);
    }
};

TEST_F(DaemonLink, FirstCheckLogsInToTheServerTheBrokerNames) {
    tavtest::CommBrokerPeer broker("127.0.0.5", 12000);
    tavtest::CommCentralServer::Options so;
    so.address = "127.0.0.6";
    tavtest::CommCentralServer server(so);
    broker.SetReply(tavtest::CommBrokerPeer::Packet(5, 1, "127.0.0.6"));
    // server_addr names a host with no server: only the broker's answer
    // leads to the link.
    WriteConf("server_addr=127.0.0.7\nserver_port=" + server.port_text() +
              "\nbroker_server_ip=127.0.0.5\n");
    tavtest::ChildProcess daemon(Options({"--first_time"}));
    ASSERT_TRUE(server.WaitForFrames(1, 15000ms)) << daemon.Out() << daemon.Err();
    const auto login = server.Frames()[0];
    EXPECT_EQ(login.type, 29u);
    EXPECT_EQ(login.id, 4321u);
    EXPECT_TRUE(login.body.empty());
    EXPECT_NE(server.ClientSubject(0).find("CN=tav-device"), std::string::npos);
    ASSERT_TRUE(daemon.WaitForOutput("登录正常！", 5000ms)) << daemon.Out();
    EXPECT_EQ(broker.Requests().size(), 1u);
    const std::string out = daemon.Out();
    const auto made = out.find("after connection init");
    const auto check = out.find("CheckConnection\nREG_CLIENT_REQ\n");
    ASSERT_NE(made, std::string::npos);
    ASSERT_NE(check, std::string::npos) << out;
    EXPECT_LT(made, check);
    EXPECT_NE(out.find("开始检查链接，服务器地址是:127.0.0.6\nCheckConnection Connect first\n\n"),
              std::string::npos)
        << out;
    daemon.Kill();
}

TEST_F(DaemonLink, ABrokerAddressThatDoesNotParseEndsStartUp) {
    WriteConf("broker_server_ip=abc\n");
    const auto r = tavtest::RunToEnd(Options(), 20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.err.find("Exception: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("after connection init"), std::string::npos);
}

}  // namespace
