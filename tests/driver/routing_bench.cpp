// Cost of the receive path per chunk, without the hand-over pause: a chunk
// that continues an exchange, and one that ends a round (rule results
// published to a real memcached, the turn handed to the next device).
// Run by hand: <build>/tests/driver/driver_routing_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/driver_manager.h"
#include "store/cache_helper.h"
#include "store/database_helper.h"
#include "support/cache_memcached_server.h"
#include "support/driver_fixture.h"
#include "support/store_fixture.h"
#include "support/test_support.h"

namespace {

// A device that answers what the benchmark says and keeps nothing.
class BenchDevice : public TAVSPDevice {
public:
    // The value process hands back for every chunk. The first benchmark sets it to 1, and the
    // second leaves it at 0.
    int result = 0;
    // Loading always succeeds and nothing is parsed or kept, so only the manager's own work is
    // timed.
    int LoadFromBuffer(const char*, uint32_t) override { return 1; }
    int RefreshStatus() override { return 1; }
    // The chunk's bytes are ignored. The only effect of a call is the configured result.
    int process(unsigned char*, uint32_t) override { return result; }
};

// Each Create returns a new BenchDevice. Bench registers this provider under model "b", the model
// of both device rows, so its casts to BenchDevice hold.
class BenchProvider : public TAVSPDeviceProvider {
public:
    TAVSPDevice* Create() override { return new BenchDevice(); }
};

// The rule hooks give fixed answers: loads return 1, every check returns 0, setters do nothing and
// the dynamic run always yields the same JSON text. No rule engine's cost enters the timings.
class FixedRules : public DriverThresholds {
public:
    void RegisterDevice(std::uint32_t, std::weak_ptr<VDeviceInterface>) override {}
    int LoadDeviceThreshold(std::uint32_t, const std::string&, const std::string&,
                            const std::string&) override {
        return 1;
    }
    void LoadDynamicConfig(std::uint32_t) override {}
    // This text is what a finished round has to publish, so ending a round always writes the same
    // small JSON value.
    std::string RunDynamicConfig(std::uint32_t) override { return "{\"alarm\":0}"; }
    int CheckThreshold(std::uint32_t, const std::string&, const std::string&, const std::string&, int,
                       float) override {
        return 0;
    }
    int CheckThresholdBool(std::uint32_t, const std::string&, int, const std::string&,
                           const std::string&, const std::string&, const std::string&, int,
                           std::uint16_t) override {
        return 0;
    }
    void SetThreshold(std::uint32_t, const std::string&, const std::string&, int,
                      const std::string&, const std::string&, float) override {}
    void SetAlertDelay(std::uint32_t, const std::string&, float) override {}
    void SetRestoreDelay(std::uint32_t, const std::string&, float) override {}
    float GetValue(std::uint32_t, const std::string&) override { return 0.0f; }
};

// Two devices on board port 1 (key 0), no pause between them.
struct Bench {
    // The database file and its rows must exist before DatabaseHelper opens them. The io_context
    // threads start before the manager, so work it posts during StartOfflineRun has threads to run
    // it.
    Bench() {
        tavtest::MakeDatabase(dir / "TAVDevice.db");
        // Both rows share port 1, dev_type 2 and model 'b', so one port holds two devices that can
        // pass the turn between them.
        tavtest::ExecSql(dir / "TAVDevice.db",
                         "INSERT INTO \"device\" (\"data_id\",\"dev_type\",\"port\",\"model\","
                         "\"extra_para\",\"threshold_setting\") VALUES (1,2,1,'b','',''),(2,2,1,'b','','')");
        DatabaseHelperOptions db_options;
        db_options.path = dir / "TAVDevice.db";
        database = std::make_unique<DatabaseHelper>(db_options);
        CacheHelperConfig cache_config;
        // The cache talks to the test's own memcached on whatever port it took, so the published
        // results reach a real server.
        cache_config.memcached_port = static_cast<unsigned short>(memcached.port());
        cache = std::make_unique<CacheHelper>(cache_config);
        // Two threads run each io_context. They keep running until the guards are reset and the
        // contexts are stopped in the destructor.
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([this] { work.run(); });
            threads.emplace_back([this] { sample.run(); });
        }

        DriverManagerOptions options;
        // A zero pause leaves the hand-over wait out of the timings. The hour-long periods keep
        // the timed network and refresh passes from firing during a run.
        options.hand_over_pause = std::chrono::milliseconds(0);
        options.network_period = std::chrono::hours(1);
        options.refresh_period = std::chrono::hours(1);
        options.plugin_root = dir / "plugins";
        options.database = database.get();
        options.cache = cache.get();
        options.thresholds = std::make_shared<FixedRules>();
        // Outgoing serial data is dropped, so no write cost enters the measurement.
        options.send_sp_data = [](int, const unsigned char*, std::uint32_t) {};
        manager = std::make_shared<DriverManager>(sample, work, options);
        // The provider has to be in place before StartOfflineRun, which creates the devices of the
        // "b" rows from it.
        DriverManagerProbe::AddSpProvider(*manager, "b", std::make_shared<BenchProvider>());
        manager->StartOfflineRun();
        first = std::static_pointer_cast<BenchDevice>(DriverManagerProbe::SpDevice(*manager, 1));
        second = std::static_pointer_cast<BenchDevice>(DriverManagerProbe::SpDevice(*manager, 2));
    }
    // The teardown order matters: the manager stops its timers first, then the guards and contexts
    // go, and only then are the threads joined. Joining earlier would block forever on the guarded
    // run() calls.
    ~Bench() {
        manager->Stop();
        // The cancelled timers let go of the manager on the sample threads.
        while (manager.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        manager.reset();
        // With the guards gone, run() may return once the queues drain. stop() then ends them at
        // once.
        guard.reset();
        sample_guard.reset();
        work.stop();
        sample.stop();
        for (auto& t : threads) t.join();
    }

    // Declaration order sets the lifetimes. The temp dir and memcached are built first and
    // destroyed last. The io_contexts come before the guards that take their executors.
    tavtest::TempDir dir{"tav-driver-bench"};
    tavtest::MemcachedServer memcached;
    boost::asio::io_context sample;
    boost::asio::io_context work;
    // Without the guard, a thread could find no work queued and return from run() before the
    // manager posts anything.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{work.get_executor()};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> sample_guard{
        sample.get_executor()};
    std::vector<std::thread> threads;
    std::unique_ptr<DatabaseHelper> database;
    std::unique_ptr<CacheHelper> cache;
    std::shared_ptr<DriverManager> manager;
    std::shared_ptr<BenchDevice> first, second;
};

// Device 1 is given the turn and answers 1. Every chunk of range(0) bytes of 0x55 is fed to key 0,
// the key of board port 1.
void BM_ChunkContinuingAnExchange(benchmark::State& state) {
    Bench bench;
    bench.first->result = 1;
    DriverManagerProbe::SetTurn(*bench.manager, 1, true);
    const std::vector<unsigned char> chunk(static_cast<std::size_t>(state.range(0)), 0x55);
    for (auto _ : state) bench.manager->OnSPData(0, chunk.data(), chunk.size());
    // The byte count is iterations times the chunk size, so with Arg(4096) and 1000 iterations the
    // report rests on 4,096,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Chunk sizes of 8, 256 and 4096 bytes show how the cost grows with length.
BENCHMARK(BM_ChunkContinuingAnExchange)->Arg(8)->Arg(256)->Arg(4096);

// Each device answers 0 here. Every 7-byte chunk then ends a round: rule results go to memcached
// and the turn moves on to the other device.
void BM_ChunkEndingARound(benchmark::State& state) {
    Bench bench;
    // sp_loop is set before the first chunk and cleared at the end, so anything that runs later in
    // the same process finds it empty again.
    sp_loop = {0};  // the two devices pass the turn back and forth
    DriverManagerProbe::SetTurn(*bench.manager, 1, true);
    const std::vector<unsigned char> chunk(7, 0x55);
    for (auto _ : state) bench.manager->OnSPData(0, chunk.data(), chunk.size());
    sp_loop.clear();
}
BENCHMARK(BM_ChunkEndingARound);

}  // namespace

BENCHMARK_MAIN();
