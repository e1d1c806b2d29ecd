// CheckThreshold calls per second, for a device whose values stay normal
// and for one that crosses its threshold on every call, on 1 and 10
// threads (each thread its own device). The alert target answers at once,
// so the figures are the engine's own cost.
//
//   build-threshold/tests/threshold/threshold_benchmark
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "settings/settings.h"
#include "core/threshold_controller.h"
#include "store/database_helper.h"
#include "support/store_fixture.h"
#include "support/test_support.h"

namespace {

class NullTarget : public TAVController {
public:
    int AddAlert(uint32_t, int, const std::string&, const std::string&, const std::string&, uint16_t) override {
        return 1;
    }
    bool RestoreAlert(uint32_t, int, const std::string&, uint16_t) override { return true; }
    bool HasAlert(uint32_t, int, const std::string&, uint16_t) override { return false; }
};

std::string Rule(const std::string& type, const std::string& value, const std::string& signal) {
    return "{\"block\":false,\"type\":\"" + type + "\",\"level\":2,\"value\":\"" + value +
           "\",\"msg\":\"m\",\"signal_name\":\"n\",\"signal_id\":\"" + signal + "\",\"timeout\":0}";
}

// One engine for the whole run, with 64 devices: 32 with rules of their
// own for "temperature" and "battery_value", the rest with their model's.
struct Bench {
    Bench() {
        test_alert = 1;
        tavtest::MakeDatabase(dir / "TAVDevice.db");
        tavtest::ExecSql(dir / "TAVDevice.db",
                         "INSERT INTO device_threshold (dev_type,var_name,setting) VALUES ('ups','temperature','[" +
                             Rule("upper", "30", "T") + "," + Rule("lower", "-10", "L") + "]')");
        DatabaseHelperOptions options;
        options.path = dir / "TAVDevice.db";
        db = std::make_unique<DatabaseHelper>(options);
        ThresholdControllerDeps deps;
        deps.io = &io;
        deps.db = db.get();
        engine = std::make_unique<ThresholdController>(deps);
        engine->SetAlertTarget(target);
        const std::string own = "{\"temperature\":[" + Rule("upper", "30", "T") + "," + Rule("lower", "-10", "L") +
                                "],\"battery_value\":[" + Rule("upper", "30", "B") + "]}";
        for (uint32_t id = 1; id <= 32; ++id) engine->LoadDeviceThreshold(id, "ups", own, "");
        for (uint32_t id = 33; id <= 64; ++id) engine->LoadDeviceThreshold(id, "ups", "{}", "");
    }
    tavtest::TempDir dir{"tav-threshold-bench"};
    boost::asio::io_context io;
    std::unique_ptr<DatabaseHelper> db;
    std::shared_ptr<NullTarget> target = std::make_shared<NullTarget>();
    std::unique_ptr<ThresholdController> engine;
};

// Made by the first benchmark that needs it, destroyed (its folder with
// it) when the run is over.
std::unique_ptr<Bench>& SharedSlot() {
    static std::unique_ptr<Bench> bench;
    return bench;
}

Bench& Shared() {
    if (!SharedSlot()) SharedSlot() = std::make_unique<Bench>();
    return *SharedSlot();
}

// Own rules, values stay normal (keys in state 0: no store call).
void BM_CheckNormal_OwnRules(benchmark::State& state) {
    ThresholdController& engine = *Shared().engine;
    const uint32_t id = 1 + static_cast<uint32_t>(state.thread_index());
    for (auto _ : state) benchmark::DoNotOptimize(engine.CheckThreshold(id, "ups", "temperature", "", 1, 20.0f));
    state.SetItemsProcessed(state.iterations());
}

// Own rules through the alias (battery_3_value -> battery_value).
void BM_CheckNormal_Alias(benchmark::State& state) {
    ThresholdController& engine = *Shared().engine;
    const uint32_t id = 1 + static_cast<uint32_t>(state.thread_index());
    for (auto _ : state) benchmark::DoNotOptimize(engine.CheckThreshold(id, "ups", "battery_3_value", "", 1, 20.0f));
    state.SetItemsProcessed(state.iterations());
}

// The model's rules.
void BM_CheckNormal_ModelRules(benchmark::State& state) {
    ThresholdController& engine = *Shared().engine;
    const uint32_t id = 33 + static_cast<uint32_t>(state.thread_index());
    for (auto _ : state) benchmark::DoNotOptimize(engine.CheckThreshold(id, "ups", "temperature", "", 1, 20.0f));
    state.SetItemsProcessed(state.iterations());
}

// Every call crosses the threshold: a raise, then a restore, and so on.
void BM_CheckCrossing(benchmark::State& state) {
    ThresholdController& engine = *Shared().engine;
    const uint32_t id = 1 + static_cast<uint32_t>(state.thread_index());
    bool high = false;
    for (auto _ : state) {
        high = !high;
        benchmark::DoNotOptimize(engine.CheckThreshold(id, "ups", "temperature", "", 2, high ? 40.0f : 20.0f));
    }
    state.SetItemsProcessed(state.iterations());
}

// The alias through the regular expressions each time: what memoizing saves.
void BM_AliasRegexOnly(benchmark::State& state) {
    ThresholdAliases aliases;
    for (auto _ : state) benchmark::DoNotOptimize(aliases.Match("battery_3_value"));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CheckNormal_OwnRules)->Threads(1)->Threads(10)->UseRealTime();
BENCHMARK(BM_CheckNormal_Alias)->Threads(1)->Threads(10)->UseRealTime();
BENCHMARK(BM_CheckNormal_ModelRules)->Threads(1)->Threads(10)->UseRealTime();
BENCHMARK(BM_CheckCrossing)->Threads(1)->Threads(10)->UseRealTime();
BENCHMARK(BM_AliasRegexOnly);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    SharedSlot().reset();
    return 0;
}
