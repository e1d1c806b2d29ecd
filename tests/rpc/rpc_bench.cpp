// Calls per second of a cheap method (RefreshVDevice) through our RPC
// server, next to a bare TThreadedServer with a trivial handler, both on
// loopback in this process, with 1 and 4 client connections. The ratio is
// the figure to watch.
//
//   rpc_bench [seconds per run, default 3]
//
// Our server prints its trace line for every call, as in the daemon (line
// buffered); standard output goes to /dev/null here so the terminal does
// not set the pace. Results go to standard error.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include "rpc/thrift_server.h"
#include "rpc_test_client.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

class TrivialHandler : public tav_api::ApiCallIf {
public:
    int32_t DeviceThresholdFieldChange(const int64_t, const std::string&) override { return 0; }
    int32_t DeviceThresholdChange(const int32_t, const bool) override { return 0; }
    int32_t DeviceDynamicSettingChange(const int64_t) override { return 0; }
    int32_t RefreshVDevice(const int32_t) override { return 0; }
    int32_t DoorControl(const int64_t, const int32_t) override { return 0; }
    int32_t DriverControl(const int32_t, const std::string&, const int32_t) override { return 0; }
    void GetPlugins(std::vector<tav_api::TAVPlugin>&, const int32_t) override {}
    int32_t DoBatchCheckThreshold(const int64_t, const std::vector<tav_api::RuleValue>&) override { return 0; }
    int32_t RefreshNBImei(const std::string&) override { return 0; }
    int32_t DeviceIoControl(const int64_t, const int32_t, const std::string&) override { return 0; }
    int32_t SetDevTypeAlertSetting(const std::string&, const std::string&, const std::string&) override {
        return 0;
    }
    void GetDevTypeAlertSetting(std::vector<tav_api::TAVAlertSetting>&, const std::string&,
                                const std::string&) override {}
    void GetAlertList(std::vector<tav_api::TAVAlert>&, const int32_t, const int32_t) override {}
};

// Calls per second over `clients` connections for `seconds`.
double Measure(int port, int clients, double seconds) {
    std::vector<rpctest::RpcConnection> connections;
    for (int i = 0; i < clients; ++i) connections.push_back(rpctest::ConnectRpc(port));
    std::atomic<long> calls{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (auto& c : connections) {
        threads.emplace_back([&c, &calls, &stop] {
            while (!stop) {
                c->RefreshVDevice(1);
                ++calls;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(calls) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Ours.
    tav::rpc::RpcServerConfig config;
    config.port = tavtest::FreeTcpPort();
    tav::rpc::RpcServer ours(config);
    std::thread ours_thread([&] { ours.Run(); });

    // Bare: the library's defaults and a handler that does nothing.
    const int bare_port = tavtest::FreeTcpPort();
    using namespace apache::thrift;
    auto bare = std::make_shared<server::TThreadedServer>(
        std::make_shared<tav_api::ApiCallProcessor>(std::make_shared<TrivialHandler>()),
        std::make_shared<transport::TServerSocket>("127.0.0.1", bare_port),
        std::make_shared<transport::TBufferedTransportFactory>(),
        std::make_shared<protocol::TBinaryProtocolFactory>());
    std::thread bare_thread([&] { bare->serve(); });

    for (int clients : {1, 4}) {
        // Warm both up, then alternate so that the machine's load falls on both.
        Measure(config.port, clients, 0.3);
        Measure(bare_port, clients, 0.3);
        const double ours_rate = Measure(config.port, clients, seconds);
        const double bare_rate = Measure(bare_port, clients, seconds);
        std::fprintf(stderr, "clients %d: ours %.0f calls/s, bare TThreadedServer %.0f calls/s, ratio %.2f\n",
                     clients, ours_rate, bare_rate, ours_rate / bare_rate);
    }

    ours.Stop();
    bare->stop();
    ours_thread.join();
    bare_thread.join();
    return 0;
}
