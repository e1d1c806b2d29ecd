// Rows stored per second on a real file (synchronous=FULL, one transaction
// per row, as the daemon stores them). Run by hand:
//   build/tests/store/store_benchmark
// and compare the rows/s column between changes.
#include <cstring>

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "settings/settings.h"
#include "store/database_helper.h"
#include "support/store_fixture.h"
#include "support/test_support.h"

namespace {

struct BenchDb {
    BenchDb() {
        tavtest::MakeDatabase(path);
        DatabaseHelperOptions o;
        o.path = path;
        helper = std::make_unique<DatabaseHelper>(o);
    }
    tavtest::TempDir dir{"tav-store-bench"};
    std::string path = dir / "TAVDevice.db";
    std::unique_ptr<DatabaseHelper> helper;
};

void Finish(benchmark::State& state) {
    state.counters["rows/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SaveAlert(benchmark::State& state) {
    BenchDb db;
    alert a;
    a.data_id = 1001;
    a.level = 2;
    a.signal_name = "电池电压";
    a.signal_id = "0406101001";
    a.subject = "电池电压过低";
    a.added_datetime = boost::posix_time::microsec_clock::local_time();
    for (auto _ : state)
        if (db.helper->SaveObject(a) == 0) state.SkipWithError("store failed");
    Finish(state);
}
BENCHMARK(BM_SaveAlert)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SaveDoorRecord(benchmark::State& state) {
    BenchDb db;
    door_record r;
    r.data_id = 7;
    r.card_no = "0012345678";
    r.action = "开关门记录";
    r.desc = "开启";
    r.added_datetime = boost::posix_time::microsec_clock::local_time();
    for (auto _ : state)
        if (db.helper->SaveObject(r) == 0) state.SkipWithError("store failed");
    Finish(state);
}
BENCHMARK(BM_SaveDoorRecord)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SaveHistory(benchmark::State& state) {
    BenchDb db;
    auto h = std::make_unique<device_history>();
    h->data_id = 9;
    std::memset(h->original_data, 0x5A, 512);
    h->added_datetime = boost::posix_time::microsec_clock::local_time();
    for (auto _ : state)
        if (db.helper->SaveObject(*h) == 0) state.SkipWithError("store failed");
    Finish(state);
}
BENCHMARK(BM_SaveHistory)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Reading a present key: the start-up and auxiliary-controller path.
void BM_GetConfigKey(benchmark::State& state) {
    BenchDb db;
    db.helper->SetConfigKey("b_mode", "telecom");
    for (auto _ : state) benchmark::DoNotOptimize(db.helper->GetConfigKey("b_mode"));
    state.counters["reads/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetConfigKey)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
