// Receive throughput and hand-over latency of a stream port.
//
// A pseudo-terminal master writes at full speed; the port reads chunks of
// up to 2048 bytes and pauses 200 ms after each, so it can never deliver
// more than 2048 B x 5 / s = 10240 B/s. A pty pushes back instead of
// dropping, so nothing is lost; on a real UART at 115200 bit/s the excess
// would overflow the driver's buffer.
//
// Run: <build>/tests/serial/serial_receive_bench
#include <atomic>
#include <chrono>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <json/value.h>

#include "settings/settings.h"
#include "hal/fsu_base_hal.h"
#include "serial/sp_data_sink.h"
#include "serial/sp_dev.h"
#include "support/hal_fake_board.h"
#include "support/serial_pty.h"

namespace {

using Clock = std::chrono::steady_clock;

class CountingSink : public SPDataSink {
public:
    void OnSPData(int, const unsigned char*, std::size_t length) override {
        std::lock_guard<std::mutex> lock(mu);
        bytes += length;
        chunks += 1;
        max_chunk = std::max(max_chunk, length);
        last = Clock::now();
    }
    std::mutex mu;
    std::size_t bytes = 0, chunks = 0, max_chunk = 0;
    Clock::time_point last{};
};

// One stream port on a pty, read by one sample thread.
struct Rig {
    Rig() {
        line.LinkAs("/dev/ttyBENCH0");
        Json::Value config;
        config["SP"][0]["index"] = 0;
        config["SP"][0]["dev"] = "/dev/ttyBENCH0";
        board.ParseConfig(config);
        gHAL = &board;
        sink = std::make_shared<CountingSink>();
        runner = std::thread([this] { io.run(); });
        port = std::make_shared<SPDev>(io, 0, SPDev::LineNames{board.GetSPDevName(0), board.BoardName()});
        port->SetDataSink(sink);
        port->open(115200, 8, 1);
    }
    ~Rig() {
        port->close();
        port.reset();
        guard.reset();
        io.stop();
        runner.join();
        gHAL = nullptr;
    }
    tavtest::FakeBoardTree tree;
    tavtest::PtyPair line;
    FsuBaseHAL board;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::thread runner;
    std::shared_ptr<CountingSink> sink;
    std::shared_ptr<SPDev> port;
};

void BM_ReceiveAtFullSpeed(benchmark::State& state) {
    const auto run_for = std::chrono::milliseconds(state.range(0));
    for (auto _ : state) {
        Rig rig;
        std::atomic<bool> stop{false};
        std::size_t offered = 0;
        std::thread writer([&] {
            const std::vector<unsigned char> block(512, 0x55);
            const int fd = rig.line.MasterFd();  // non-blocking
            while (!stop) {
                const ssize_t n = ::write(fd, block.data(), block.size());
                if (n > 0) {
                    offered += static_cast<std::size_t>(n);
                } else {
                    pollfd p{fd, POLLOUT, 0};  // the pty is full: it pushes back
                    ::poll(&p, 1, 10);
                }
            }
        });
        const auto start = Clock::now();
        std::this_thread::sleep_for(run_for);
        std::size_t bytes, chunks, max_chunk;
        {
            std::lock_guard<std::mutex> lock(rig.sink->mu);
            bytes = rig.sink->bytes;
            chunks = rig.sink->chunks;
            max_chunk = rig.sink->max_chunk;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        stop = true;
        writer.join();
        state.SetIterationTime(seconds);
        state.counters["delivered_Bps"] = bytes / seconds;
        state.counters["ceiling_Bps"] = 2048.0 * 5;
        state.counters["chunks_per_s"] = chunks / seconds;
        state.counters["max_chunk_B"] = static_cast<double>(max_chunk);
        state.counters["offered_B"] = static_cast<double>(offered);
    }
}
BENCHMARK(BM_ReceiveAtFullSpeed)->Arg(3000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Time from the far end's write to the driver-manager hand-over on an idle
// line, sampled 10 times, each after the 200 ms pause has passed.
void BM_HandOverLatency(benchmark::State& state) {
    for (auto _ : state) {
        Rig rig;
        std::vector<double> ms;
        for (int i = 0; i < 10; ++i) {
            std::size_t before;
            {
                std::lock_guard<std::mutex> lock(rig.sink->mu);
                before = rig.sink->chunks;
            }
            const auto sent = Clock::now();
            rig.line.Send({0xA5});
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(rig.sink->mu);
                    if (rig.sink->chunks > before) {
                        ms.push_back(std::chrono::duration<double, std::milli>(rig.sink->last - sent).count());
                        break;
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        double sum = 0, worst = 0;
        for (double v : ms) {
            sum += v;
            worst = std::max(worst, v);
        }
        state.SetIterationTime(sum / 1000.0);
        state.counters["mean_ms"] = sum / ms.size();
        state.counters["max_ms"] = worst;
    }
}
BENCHMARK(BM_HandOverLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    tavtest::InstallFakeSystemRoot();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
