// The RPC thread's loop on its own: a failed build is printed and retried
// without reporting readiness, and the server holds its connection limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "rpc_fixture.h"

namespace {

using namespace std::chrono_literals;
using rpctest::ConnectRpc;

class RpcServerLoop : public rpctest::RpcFixture {};

TEST_F(RpcServerLoop, FailedBuildsArePrintedAndRetriedAndOnlyASuccessfulOneIsReported) {
    std::atomic<int> builds{0};
    std::atomic<int> reported{0};
    std::promise<int> first_report;
    tav::rpc::RpcServerConfig config;
    config.port = tavtest::FreeTcpPort();
    config.retry_pause = 100ms;
    const auto services = Services();
    config.make_handler = [&]() -> std::shared_ptr<tav_api::ApiCallIf> {
        if (++builds <= 2) throw std::runtime_error("no handler yet");
        return std::make_shared<ThriftServerHandler>(services);
    };
    config.on_built = [&] {
        if (reported++ == 0) first_report.set_value(builds);
    };
    tav::rpc::RpcServer server(config);
    testing::internal::CaptureStdout();
    std::thread loop([&] { server.Run(); });
    auto report = first_report.get_future();
    ASSERT_EQ(report.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(report.get(), 3);  // the two failed builds reported nothing
    auto client = ConnectRpc(config.port);
    EXPECT_EQ(client->RefreshVDevice(1), 0);
    server.Stop();
    loop.join();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string round = "in thrift_server get exception:no handler yet\nsleep 3 seconds to retry\n"
                              "sleep 3 seconds, now retry\n";
    EXPECT_EQ(out.substr(0, 2 * round.size()), round + round) << out;
    EXPECT_EQ(reported, 1);
}

TEST_F(RpcServerLoop, ConnectionsPastTheLimitWaitUntilOneCloses) {
    tav::rpc::RpcServerConfig config;
    config.port = tavtest::FreeTcpPort();
    config.max_clients = 2;
    const auto services = Services();
    config.make_handler = [services] { return std::make_shared<ThriftServerHandler>(services); };
    tav::rpc::RpcServer server(config);
    std::thread loop([&] { server.Run(); });

    auto first = std::make_unique<rpctest::RpcConnection>(ConnectRpc(config.port));
    EXPECT_EQ((*first)->RefreshVDevice(1), 0);
    auto second = ConnectRpc(config.port);
    EXPECT_EQ(second->RefreshVDevice(1), 0);

    // The third is not accepted while two are open.
    auto third = ConnectRpc(config.port);
    auto answer = std::async(std::launch::async, [&] { return third->RefreshVDevice(1); });
    EXPECT_EQ(answer.wait_for(500ms), std::future_status::timeout);
    first->transport->close();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 0);

    server.Stop();
    loop.join();
}

}  // namespace
