// The RPC service of the real daemon: the start-up hand-shake, both
// clients, device control in the daemon's polling, exit and reboot, and a
// busy port that is retried until it is free.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thrift/transport/TTransportException.h>

#include "rpc_test_client.h"
#include "support/daemon_fixture.h"
#include "support/plugin_fixture.h"
#include "support/store_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using rpctest::ConnectRpc;

// A listener of the test's own on 127.0.0.1:port, holding the port.
class PortBlocker {
public:
    explicit PortBlocker(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // not held by the daemon too
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
    }
    ~PortBlocker() { Release(); }
    bool ok() const { return ok_; }
    void Release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

class RpcDaemon : public tavtest::DaemonInstallTest {
protected:
    void SetUp() override {
        DaemonInstallTest::SetUp();
        tavtest::MakeDatabase(dir_ / "TAVDevice.db");
    }
    // Runs the Python client with `args` after the generated code's folder
    // and the port, without a shell: the checkout's path may hold anything.
    tavtest::RunResult Python(std::vector<std::string> args) {
        tavtest::ProcessOptions options;
        options.program = TAV_PYTHON3;
        options.args = {std::string(TAV_SOURCE_DIR) + "/tests/rpc/rpc_client.py", TAV_API_GEN_PY,
                        std::to_string(thrift_port_)};
        options.args.insert(options.args.end(), args.begin(), args.end());
        return tavtest::RunToEnd(options, 60s);
    }
    // Runs the Python client's checks against the daemon.
    int PythonCheck(std::string& output) {
        const auto r = Python({"check"});
        output = r.out + r.err;
        return r.timed_out ? -1 : r.status;
    }
};

TEST_F(RpcDaemon, StartUpWaitsForTheServerAndBothClientsAreServed) {
    WriteConf("refresh_interval=3600\n");
    tavtest::ChildProcess daemon(Options());
    ASSERT_TRUE(daemon.WaitForOutput("before driver init\n", 15s)) << daemon.Out() << daemon.Err();
    ExpectInOrder(daemon.Out(), {"Load FSU Config OK!\n", "thrift server start success\n", "device id:",
                                 "before driver init\n"});

    auto client = ConnectRpc(thrift_port_);
    std::vector<tav_api::TAVPlugin> plugins;
    client->GetPlugins(plugins, 2);
    EXPECT_TRUE(plugins.empty());
    EXPECT_EQ(client->DeviceIoControl(0, 100, "x"), 0);
    // Start-up goes on printing on the main thread meanwhile, so the
    // server's lines come in order but not necessarily side by side.
    ASSERT_TRUE(daemon.WaitForOutput("before enter g3rdController\n", 15s)) << daemon.Out();
    ExpectInOrder(daemon.Out(), {"ApiCallProcessor\n", "hello\n",
                                 "ThriftServerHandler::DeviceIoControl data_id:0 action:100 parameter:x\n",
                                 "before enter g3rdController\n"});

    std::string output;
    EXPECT_EQ(PythonCheck(output), 0) << output << daemon.Out();
    // One call from a shell, as the README shows it.
    const auto call = Python({"call", "DoorControl", "424242", "2"});
    EXPECT_EQ(call.status, 0) << call.err;
    EXPECT_EQ(call.out + call.err, "-3\n");
    daemon.Kill();
}

TEST_F(RpcDaemon, DeviceIoControlReachesThePluginDeviceOfTheRunningDaemon) {
    const std::string journal = dir_ / "fakesp.journal";
    tavtest::ExecSql(dir_ / "TAVDevice.db",
                     "INSERT INTO \"device\" (\"data_id\",\"dev_type\",\"port\",\"model\","
                     "\"extra_para\",\"threshold_setting\") VALUES "
                     "(7,2,1,'fakesp','{\"journal\":\"" + journal +
                         "\",\"control_result\":-2}',''),"
                         "(8,2,1,'fakedup','{}','')");
    tavtest::InstallPlugin("fakesp", dir_ / "SPPlugins/fakesp.so");
    tavtest::InstallPlugin("dup_a", dir_ / "SPPlugins/dup_a.so");
    WriteConf("log_driver=\nrefresh_interval=3600\n");
    tavtest::ChildProcess daemon(Options());
    ASSERT_TRUE(daemon.WaitForOutput("model is fakedup\n", 15s))
        << daemon.Out() << daemon.Err();

    auto client = ConnectRpc(thrift_port_);
    // An even action waits for the port's turn, then the device answers.
    EXPECT_EQ(client->DeviceIoControl(7, 4, "open"), -2);
    EXPECT_NE(tavtest::ReadFile(journal).find("DeviceIoControl 4 open\n"), std::string::npos)
        << tavtest::ReadFile(journal);
    EXPECT_EQ(client->DoorControl(7, 6), -2);
    EXPECT_NE(tavtest::ReadFile(journal).find("DeviceIoControl 6 \n"), std::string::npos);
    // The device's written answer (its build variant, 1) is the result.
    EXPECT_EQ(client->DeviceIoControl(8, 101, ""), 1);
    EXPECT_EQ(client->DeviceIoControl(9, 4, ""), -3);
    EXPECT_EQ(client->DeviceIoControl(4294967303LL, 4, ""), -3);  // 7 + 2^32
    daemon.Kill();
}

TEST_F(RpcDaemon, ExitActionEndsTheDaemonWithStatusZeroAndNoReply) {
    tavtest::ChildProcess daemon(Options());
    ASSERT_TRUE(daemon.WaitForOutput("thrift server start success\n", 15s)) << daemon.Out() << daemon.Err();
    auto client = ConnectRpc(thrift_port_);
    EXPECT_THROW(client->DeviceIoControl(0, 101, ""), apache::thrift::transport::TTransportException);
    ASSERT_TRUE(daemon.WaitForExit(10s)) << daemon.Out();
    EXPECT_EQ(daemon.Status(), 0) << daemon.Out() << daemon.Err();
    // The request's own lines were flushed before the end.
    EXPECT_NE(daemon.Out().find("ThriftServerHandler::DeviceIoControl data_id:0 action:101"), std::string::npos);
}

TEST_F(RpcDaemon, RebootActionRunsTheRebootCommandOfTheRoot) {
    const std::string marker = root_ / "rebooted";
    tavtest::WriteFile(root_ / "sbin/reboot", "#!/bin/sh\necho reboot >> " + tavtest::ShellQuote(marker) + "\n");
    ASSERT_EQ(::chmod((root_ / "sbin/reboot").c_str(), 0755), 0);
    tavtest::ChildProcess daemon(Options());
    ASSERT_TRUE(daemon.WaitForOutput("thrift server start success\n", 15s)) << daemon.Out() << daemon.Err();
    auto client = ConnectRpc(thrift_port_);
    EXPECT_EQ(client->DeviceIoControl(0, 102, ""), 0);
    EXPECT_EQ(tavtest::ReadFile(marker), "reboot\n");
    EXPECT_TRUE(daemon.Running());
    daemon.Kill();
}

TEST_F(RpcDaemon, BusyPortIsRetriedEveryThreeSecondsAndServedOnceFree) {
    PortBlocker blocker(thrift_port_);
    ASSERT_TRUE(blocker.ok());
    tavtest::ChildProcess daemon(Options());
    // The hand-shake says the server is built; listening comes after.
    ASSERT_TRUE(daemon.WaitForOutput("thrift server start success\n", 15s)) << daemon.Out() << daemon.Err();
    ASSERT_TRUE(daemon.WaitForOutput("sleep 3 seconds, now retry\n", 15s)) << daemon.Out();
    ExpectInOrder(daemon.Out(), {"in thrift_server get exception:", "sleep 3 seconds to retry\n",
                                 "sleep 3 seconds, now retry\n"});
    blocker.Release();
    const auto freed = std::chrono::steady_clock::now();
    auto client = ConnectRpc(thrift_port_, 15s);
    EXPECT_LT(std::chrono::steady_clock::now() - freed, 10s);
    try {
        EXPECT_EQ(client->RefreshVDevice(1), 0);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << "\n" << daemon.Out();
    }
    daemon.Kill();
}

}  // namespace
