// Cache writes per second through CacheHelper next to a bare libmemcached
// loop doing the same two writes (value, then its ":time" companion)
// against the same private memcached. The ratio is the figure to watch:
// CacheHelper should keep at least 0.9 of the bare rate.
//
//   build/tests/cache/cache_benchmark [--benchmark_min_time=2]
#include <benchmark/benchmark.h>

#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include <libmemcached/memcached.h>
#include <unistd.h>

#include "store/cache_helper.h"
#include "store/cache_helper_keys.h"
#include "support/cache_memcached_server.h"

namespace {

// Set by main to a server living on its stack; both benchmarks read its port, so they may run only
// from main, after that assignment.
tavtest::MemcachedServer* g_server = nullptr;

// Times SetCacheValue with lifetime 0 on one fixed key, so each iteration overwrites the same
// entry; the value is range(0) bytes of 'v', 64 or 4096.
void CacheHelperWrites(benchmark::State& state) {
    CacheHelperConfig config;
    config.memcached_port = static_cast<unsigned short>(g_server->port());
    CacheHelper cache(config);
    const std::string value(static_cast<std::size_t>(state.range(0)), 'v');
    for (auto _ : state) {
        if (!cache.SetCacheValue("bench_helper", value.data(), value.size(), 0)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    // kIsRate divides the iteration count by elapsed seconds; with UseRealTime that is wall-clock
    // time, so 50,000 iterations in 2 s report 25,000 writes/s.
    state.counters["writes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void BareLibmemcachedWrites(benchmark::State& state) {
    memcached_st* memc = memcached_create(nullptr);
    // Asks libmemcached to check each key before sending it.
    memcached_behavior_set(memc, MEMCACHED_BEHAVIOR_VERIFY_KEY, 1);
    memcached_return_t rc;
    memcached_server_st* servers = memcached_server_list_append(
        nullptr, "127.0.0.1", static_cast<in_port_t>(g_server->port()), &rc);
    memcached_server_push(memc, servers);
    memcached_server_list_free(servers);
    const std::string value(static_cast<std::size_t>(state.range(0)), 'v');
    const std::string key = "bench_bare";
    for (auto _ : state) {
        // Both strings are rebuilt in every iteration, so their cost is counted in each write
        // pair.
        const std::string time_key = cache_keys::TimeCompanion(key);
        const std::string stamp = std::to_string(std::time(nullptr));
        // Expiration and flags are 0; the || stops at a failed value write, so its companion is
        // then not written.
        if (memcached_set(memc, key.data(), key.size(), value.data(), value.size(), 0, 0) !=
                MEMCACHED_SUCCESS ||
            memcached_set(memc, time_key.data(), time_key.size(), stamp.data(), stamp.size(), 0,
                          0) != MEMCACHED_SUCCESS) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.counters["writes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    // Freed only after the counter is set, once the timed loop has ended.
    memcached_free(memc);
}

// Each write loop runs at 64 and 4096 bytes on wall-clock time, so time spent waiting on the
// server counts.
BENCHMARK(BareLibmemcachedWrites)->Arg(64)->Arg(4096)->UseRealTime();
BENCHMARK(CacheHelperWrites)->Arg(64)->Arg(4096)->UseRealTime();

// Prints the usual table, then CacheHelper's rate over the bare rate per
// value size.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter()
        : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Only plain iteration runs that finished without SkipWithError are kept, so aggregate
            // rows and failed writes never enter the ratio.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const auto counter = run.counters.find("writes/s");
            if (counter == run.counters.end()) continue;
            const std::string name = run.benchmark_name();
            const auto first = name.find('/');
            // The size is the text between the first two slashes: for
            // "CacheHelperWrites/64/real_time" first is 17, the next slash is at 20, giving "64".
            const std::string size = name.substr(first + 1, name.find('/', first + 1) - first - 1);
            (name.rfind("CacheHelper", 0) == 0 ? helper_ : bare_)[size] = counter->second.value;
        }
    }
    // Pairs each helper rate with the bare rate of the same size; a missing or non-positive bare
    // rate is skipped, so the ratio never divides by zero.
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [size, helper] : helper_) {
            const auto bare = bare_.find(size);
            if (bare == bare_.end() || bare->second <= 0) continue;
            std::cout << "value " << size << " bytes: CacheHelper " << helper << " writes/s, bare "
                      << bare->second << " writes/s, ratio " << helper / bare->second
                      << " (goal: at least 0.9)" << std::endl;
        }
    }

private:
    // Keyed by size as text, so the map orders "4096" before "64".
    std::map<std::string, double> helper_, bare_;
};

}  // namespace

// The server is made after Initialize has parsed the flags and stays up until main returns.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tavtest::MemcachedServer server;
    g_server = &server;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
