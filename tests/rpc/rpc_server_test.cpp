// The RPC thread's loop on its own: a failed build is printed and retried
// without reporting readiness, and the server holds its connection limit
// without silent connections shutting everyone else out.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <thrift/server/TThreadedServer.h>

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

// A watcher of the daemon (the soak benchmark) tells the connection
// threads, which come and go with the callers, from the threads made at
// start-up by their name.
TEST_F(RpcServerLoop, ConnectionThreadsCarryTheirNameWhileTheyServe) {
    tav::rpc::RpcServerConfig config;
    config.port = tavtest::FreeTcpPort();
    const auto services = Services();
    config.make_handler = [services] { return std::make_shared<ThriftServerHandler>(services); };
    tav::rpc::RpcServer server(config);
    std::thread loop([&] { server.Run(); });
    {
        auto first = ConnectRpc(config.port);
        auto second = ConnectRpc(config.port);
        EXPECT_EQ(first->RefreshVDevice(1), 0);
        EXPECT_EQ(second->RefreshVDevice(1), 0);
        EXPECT_EQ(tavtest::ThreadsNamed(tav::rpc::kRpcConnectionThreadName), 2);
    }
    EXPECT_TRUE(tavtest::Eventually(
        [] { return tavtest::ThreadsNamed(tav::rpc::kRpcConnectionThreadName) == 0; }, 10s))
        << tavtest::ThreadsNamed(tav::rpc::kRpcConnectionThreadName) << " connection threads left";
    server.Stop();
    loop.join();
}

TEST_F(RpcServerLoop, SilentConnectionsAreClosedSoThatAFullServiceAnswersAgain) {
    tav::rpc::RpcServerConfig config;
    config.port = tavtest::FreeTcpPort();
    config.idle_limit = 1500ms;
    ASSERT_EQ(config.max_clients, 64);
    const auto services = Services();
    config.make_handler = [services] { return std::make_shared<ThriftServerHandler>(services); };
    std::mutex built_mutex;
    std::shared_ptr<apache::thrift::server::TThreadedServer> built;
    config.on_server = [&](const std::shared_ptr<apache::thrift::server::TThreadedServer>& s) {
        std::lock_guard<std::mutex> lock(built_mutex);
        built = s;
    };
    tav::rpc::RpcServer server(config);
    testing::internal::CaptureStdout();
    std::thread loop([&] { server.Run(); });

    // Every place taken: half the callers opened and said nothing, half
    // stopped half-way through a call's header.
    std::vector<rpctest::RpcConnection> idle;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(ConnectRpc(config.port));
        if (i % 2 == 1) {
            const uint8_t part[] = {0x80, 0x01, 0x00};
            idle.back().socket->write(part, sizeof part);
        }
    }
    // The server has taken them all in (it accepts at its own pace, not
    // always in the order they connected).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto in_service = [&] {
        std::lock_guard<std::mutex> lock(built_mutex);
        return built ? built->getConcurrentClientCount() : 0;
    };
    while (in_service() < 64 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    const bool full = in_service() == 64;
    EXPECT_TRUE(full) << in_service() << " connections in service";

    // A caller beyond the limit is answered once silent ones are closed.
    auto late = ConnectRpc(config.port);
    if (full) {
        auto answer = std::async(std::launch::async, [&] { return late->RefreshVDevice(1); });
        const bool answered = answer.wait_for(config.idle_limit + 10s) == std::future_status::ready;
        EXPECT_TRUE(answered) << "still waiting behind silent connections";
        if (!answered) ::shutdown(late.socket->getSocketFD(), SHUT_RDWR);  // lets the call end
        try {
            EXPECT_EQ(answer.get(), 0);
        } catch (const apache::thrift::transport::TTransportException& e) {
            ADD_FAILURE() << e.what();
        }
        // A connection whose calls come closer together than the limit is
        // not silent: it stays served for longer than the limit.
        for (int i = 0; answered && i < 8; ++i) {
            std::this_thread::sleep_for(300ms);
            try {
                EXPECT_EQ(late->RefreshVDevice(2), 0) << i;
            } catch (const apache::thrift::transport::TTransportException& e) {
                ADD_FAILURE() << i << ": " << e.what();
                break;
            }
        }
        // The silent ones were closed by the server.
        uint8_t byte = 0;
        for (std::size_t i : {std::size_t{0}, std::size_t{1}, idle.size() - 1}) {
            if (!answered) break;
            idle[i].socket->setRecvTimeout(10000);
            try {
                EXPECT_EQ(idle[i].socket->read(&byte, 1), 0u) << i;
            } catch (const apache::thrift::transport::TTransportException&) {
                // reset: closed all the same
            }
        }
    }

    server.Stop();
    loop.join();
    const std::string out = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::cout << out;  // with the failures reported while it was captured
    // Said once, though places were freed and taken again.
    const std::string said = "RPC: all 64 connections in use; further callers wait until one closes "
                             "(a connection silent for 1500 ms is closed)\n";
    const auto first = out.find(said);
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(said, first + 1), std::string::npos) << "said more than once:\n" << out;
}

}  // namespace
