// Rows stored per second on a real file (synchronous=FULL, one transaction
// per row, as the daemon stores them). Run by hand:
//   build/tests/store/store_benchmark
// and compare the rows/s column between changes; BM_BareSqlite_Alert is
// the same row through the bare sqlite3 API (one prepared statement, its
// own transaction per row): the ceiling of BM_SaveAlert.
#include <cstring>

#include <sqlite3.h>

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "settings/settings.h"
#include "store/database_helper.h"
#include "support/store_fixture.h"
#include "support/test_support.h"

namespace {

// Members initialize in declaration order (dir, then path, then helper), so path is set before the
// constructor body makes the file. In reverse order the helper is destroyed before the directory
// is removed.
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
    // kIsRate divides the iteration count by elapsed time, so one saved row per iteration gives
    // rows per second.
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
// UseRealTime measures wall-clock time, which includes waits on disk that CPU time would leave
// out.
BENCHMARK(BM_SaveAlert)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSqlite_Alert(benchmark::State& state) {
    BenchDb db;
    // Drops the helper so that only the raw connection below has the file open.
    db.helper.reset();
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(db.path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        state.SkipWithError("open failed");
        // sqlite3_open_v2 can hand back a handle even when it fails, and that handle must still be
        // closed.
        sqlite3_close(raw);
        return;
    }
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(raw,
                       "INSERT INTO \"alert\" (\"data_id\",\"level\",\"signal_name\",\"signal_id\",\"subject\","
                       "\"signal_index\",\"status\",\"end_status\",\"added_datetime\",\"restore_datetime\") "
                       "VALUES (?,?,?,?,?,?,?,?,?,NULL)",
                       -1, &insert, nullptr);
    // The timestamp is formatted once and outlives the loop, which lets it be bound with
    // SQLITE_STATIC.
    const std::string now = boost::posix_time::to_iso_extended_string(boost::posix_time::microsec_clock::local_time());
    // There is no BEGIN, so each step runs in its own autocommit transaction, as SaveObject does
    // per row.
    for (auto _ : state) {
        sqlite3_bind_int(insert, 1, 1001);
        sqlite3_bind_int(insert, 2, 2);
        sqlite3_bind_text(insert, 3, "电池电压", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, "0406101001", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 5, "电池电压过低", -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 6, 0);
        sqlite3_bind_int(insert, 7, 0);
        sqlite3_bind_int(insert, 8, 0);
        sqlite3_bind_text(insert, 9, now.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("store failed");
        // Reset lets the same prepared statement run again; the bindings are set anew on each
        // pass.
        sqlite3_reset(insert);
    }
    // The statement must be finalized before close, because sqlite3_close refuses a connection
    // that still has live statements.
    sqlite3_finalize(insert);
    sqlite3_close(raw);
    Finish(state);
}
BENCHMARK(BM_BareSqlite_Alert)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
    // Fills the first 512 bytes of original_data with one repeated byte value.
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
    // Stored once before the loop, so every timed read finds the key.
    db.helper->SetConfigKey("b_mode", "telecom");
    // DoNotOptimize keeps the returned value from being discarded as unused.
    for (auto _ : state) benchmark::DoNotOptimize(db.helper->GetConfigKey("b_mode"));
    state.counters["reads/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
// There is no UseRealTime here, so these reads are timed in CPU time.
BENCHMARK(BM_GetConfigKey)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which parses benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
