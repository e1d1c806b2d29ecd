// The power-saving auxiliary controller against a real TAVDevice.db and a
// real memcached: device lookup and settings, the status record under key
// "0", reports of inverters and sensors, the frequency steps (on a fake
// clock), the switch passes and the RPC actions. The inverters and the
// board's inputs are a recording drive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "core/ac_power_save_controller.h"
#include "store/cache_helper.h"
#include "store/database_helper.h"
#include "support/cache_memcached_server.h"
#include "support/store_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Real-time wait, checking ready first and then every 10 ms until it holds or bound has passed;
// only the switch loop thread needs it, since everything else runs on the faked controller clock.
template <class Ready>
bool WaitUntil(Ready ready, std::chrono::milliseconds bound) {
    const auto end = Clock::now() + bound;
    while (!ready()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Records every command and hold; answers each command with `result`.
class RecordingDrive : public ACPowerSaveDrive {
public:
    // Atomic because the switch loop thread may call the drive while a test changes the result.
    std::atomic<int> result{0};

    // Each command becomes one line: data id, action, each parameter byte in decimal, then rounds;
    // "cmd 11 104 132 28 r3" carries bytes 132 and 28, little-endian 28 × 256 + 132 = 7300.
    int DeviceIoControlAndWait(uint32_t data_id, int action, const std::string& parameter,
                               int rounds) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string entry = "cmd " + std::to_string(data_id) + " " + std::to_string(action);
        for (unsigned char c : parameter) entry += " " + std::to_string(c);
        entry += " r" + std::to_string(rounds);
        log_.push_back(entry);
        return result;
    }
    void SetPortHold(uint32_t data_id, bool hold) override {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(std::string(hold ? "hold " : "release ") + std::to_string(data_id));
    }
    // Returns the stored character code itself, so an input set from '1' reads as 49, not 1; an
    // input never set reads -1.
    int8_t GetDI(int index) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = di_.find(index);
        return it != di_.end() ? static_cast<int8_t>(it->second) : static_cast<int8_t>(-1);
    }

    // Inputs 0.. as the characters of `text`.
    void SetInputs(const std::string& text) {
        // Inputs are overwritten by position; any beyond the text keep their earlier values.
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < text.size(); ++i) di_[static_cast<int>(i)] = text[i];
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        // The log is moved out and then cleared, so the next Take starts empty whatever state the
        // move left behind.
        auto out = std::move(log_);
        log_.clear();
        return out;
    }

private:
    std::mutex mutex_;
    std::map<int, char> di_;
    std::vector<std::string> log_;
};

// Each test gets a new database file in its own temporary directory, while one memcached server,
// made on first use by a function-local static, serves every test.
class ACPowerSaveTest : public ::testing::Test {
protected:
    static tavtest::MemcachedServer& Memcached() {
        static tavtest::MemcachedServer server;
        return server;
    }

    void SetUp() override {
        // Settings are global, so they are reset before and after each test.
        ResetSettingsToInitialValues();
        db_path_ = dir_ / "TAVDevice.db";
        tavtest::MakeDatabase(db_path_);
        DatabaseHelperOptions options;
        options.path = db_path_;
        database_ = std::make_unique<DatabaseHelper>(options);
        CacheHelperConfig config;
        config.memcached_port = static_cast<unsigned short>(Memcached().port());
        cache_ = std::make_unique<CacheHelper>(config);
        // A fresh status key per test.
        tavtest::MemcachedCommand(Memcached().port(), "delete 0\r\n");
    }
    void TearDown() override {
        // The controller goes first, so its switch loop is joined before settings are reset and
        // before the drive, cache and database it uses are destroyed.
        controller_.reset();
        ResetSettingsToInitialValues();
    }

    void AddDevice(unsigned data_id, int port, const std::string& model) {
        tavtest::ExecSql(db_path_, "INSERT INTO \"device\" (\"data_id\",\"dev_type\",\"port\","
                                   "\"model\",\"extra_para\",\"threshold_setting\") VALUES (" +
                                       std::to_string(data_id) + ",2," + std::to_string(port) +
                                       ",'" + model + "','','')");
    }
    void SetConfig(const std::string& key, const std::string& value) {
        database_->SetConfigKey(key, value);
    }

    ACPowerSaveController& Make() {
        ACPowerSaveOptions options;
        // The controller's clock reads offset_, so Advance moves time without waiting; the fixed
        // local time supplies the status record's date and time bytes.
        options.now = [this] { return Clock::time_point(Clock::duration(offset_.load())); };
        options.local_now = [] {
            return boost::posix_time::ptime(boost::gregorian::date(2026, 3, 5),
                                            boost::posix_time::hours(14) +
                                                boost::posix_time::minutes(30) +
                                                boost::posix_time::seconds(15));
        };
        // When started, the switch loop runs every 5 ms, so the loop test sees passes quickly.
        options.switch_period = 5ms;
        // A second Make builds the new controller before the assignment destroys the old one.
        controller_ = std::make_unique<ACPowerSaveController>(*database_, *cache_, drive_, options);
        return *controller_;
    }
    // Adds the duration's ticks to the fake clock; offset_ is atomic since the switch loop thread
    // may read the time.
    void Advance(Clock::duration d) { offset_ += d.count(); }

    std::string Cached(const std::string& key) {
        std::string value;
        tavtest::MemcachedRawGet(Memcached().port(), key, value);
        return value;
    }
    // "title|subject|data id" of every alert row, in order.
    std::vector<std::string> Events() {
        return tavtest::QueryColumn(db_path_, "SELECT signal_name || '|' || subject || '|' || "
                                              "data_id FROM alert ORDER BY id");
    }

    // 81 bytes of 0xEE with the state little-endian at bytes 4 and 5, so -2 gives 0xFE, 0xFF; a
    // length of 80 lets a test show other sizes are ignored.
    static std::vector<unsigned char> InverterReport(int16_t state, int length = 81) {
        std::vector<unsigned char> r(length, 0xEE);
        r[4] = static_cast<unsigned char>(state & 0xFF);
        r[5] = static_cast<unsigned char>((state >> 8) & 0xFF);
        return r;
    }
    // The float goes in host byte order; a kind 0 sensor is read from 19 bytes at offset 8, a kind
    // 1 sensor from 15 bytes at offset 4.
    static std::vector<unsigned char> SensorReport(float t, int length, int offset) {
        std::vector<unsigned char> r(length, 0);
        std::memcpy(&r[offset], &t, 4);
        return r;
    }
    int Report(uint32_t id, const std::vector<unsigned char>& r) {
        // Every report passes 2 and 7 as SendDeviceData's second and third arguments; the reports
        // test shows a call with 0 as the second is never read.
        return controller_->SendDeviceData(id, 2, 7, r.data(), static_cast<int>(r.size()));
    }
    // Two running db600 inverters (11 on port 1, 12 on port 2), a sensor of
    // kind 0 (13 on port 3).
    ACPowerSaveController& MakeRunningSite() {
        // Inverters 11 and 12 on ports 1 and 2, kind 0 sensor 13 on port 3; a time setting of 1
        // puts the step-up waits at 30 s and 60 s, and both inverters report state 1, not the
        // stopped state 3.
        AddDevice(11, 1, "modbus_db600");
        AddDevice(12, 2, "modbus_db600");
        AddDevice(13, 3, "acpowersaver_temperature");
        SetConfig("acpowersave_time", "1");
        SetConfig("acpowersave_temperature", "0.5");
        auto& c = Make();
        Report(11, InverterReport(1));
        Report(12, InverterReport(1));
        return c;
    }
    void Temperature(float t) { Report(13, SensorReport(t, 19, 8)); }

    tavtest::TempDir dir_;
    std::string db_path_;
    std::unique_ptr<DatabaseHelper> database_;
    std::unique_ptr<CacheHelper> cache_;
    RecordingDrive drive_;
    // The fake clock starts 1000 hours past its zero point, far beyond the 11 s and 60 s waits the
    // tests use.
    std::atomic<Clock::rep> offset_{Clock::duration(std::chrono::hours(1000)).count()};
    std::unique_ptr<ACPowerSaveController> controller_;
};

// Ports 1 and 2 take inverters and 3 and 4 sensors; port 5 and unknown models are skipped. md500
// and temperature_sp2 mean kind 1, db600 and acpowersaver_temperature kind 0. The only event is
// the start event, with data id 0.
TEST_F(ACPowerSaveTest, ConstructionFindsTheDevicesLaterRowsWinningAndStoresTheStartEvent) {
    AddDevice(5, 1, "modbus_md500");
    AddDevice(6, 1, "modbus_db600");  // later row on port 1 wins, kind 0
    AddDevice(7, 2, "modbus_db600");
    AddDevice(8, 3, "temperature_sp2");
    AddDevice(9, 4, "acpowersaver_temperature");
    AddDevice(10, 5, "modbus_db600");   // not a port the controller uses
    AddDevice(14, 1, "fieldmeter");     // other models are ignored
    auto& c = Make();
    EXPECT_EQ(c.Inverter(1), 6u);
    EXPECT_EQ(c.Inverter(2), 7u);
    EXPECT_EQ(c.InverterKind(), 0);
    EXPECT_EQ(c.Sensor(1), 8u);
    EXPECT_EQ(c.Sensor(2), 9u);
    EXPECT_EQ(c.SensorKind(), 0) << "the last sensor row sets the kind";
    EXPECT_EQ(Events(), std::vector<std::string>{"系统启动|节能变频控制器启动|0"});
}

// A zero, missing, empty or non-numeric setting falls back to 10 and 0.15, while any other number,
// negatives included, is taken as is; each case clears the config table and builds a fresh
// controller.
TEST_F(ACPowerSaveTest, SettingsFallBackWhenZeroMissingOrNotANumber) {
    struct Case {
        const char* time;
        const char* temperature;
        int want_time;
        float want_temperature;
    } cases[] = {
        {nullptr, nullptr, 10, 0.15f}, {"0", "0", 10, 0.15f},     {"", "", 10, 0.15f},
        {"abc", "x", 10, 0.15f},       {"25", "0.75", 25, 0.75f}, {"-3", "-1.5", -3, -1.5f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.time ? k.time : "(missing)");
        tavtest::ExecSql(db_path_, "DELETE FROM config");
        if (k.time) SetConfig("acpowersave_time", k.time);
        if (k.temperature) SetConfig("acpowersave_temperature", k.temperature);
        auto& c = Make();
        EXPECT_EQ(c.PowerSaveTime(), k.want_time);
        EXPECT_FLOAT_EQ(c.PowerSaveTemperature(), k.want_temperature);
    }
}

TEST_F(ACPowerSaveTest, TheStatusRecordIsCachedUnderKeyZeroWithItsFieldsInPlace) {
    SetConfig("acpowersave_time", "17");
    SetConfig("acpowersave_temperature", "0.25");
    Make();
    const std::string v = Cached("0");
    // Layout: zero int at 0, enable int at 4, time as a little-endian int at 8, temperature float
    // at 12, six input flags at 16 to 21 ('1' before any pass), and date and time bytes at 22 to
    // 28 with the year as its last two digits.
    ASSERT_EQ(v.size(), 29u);
    const auto* b = reinterpret_cast<const unsigned char*>(v.data());
    EXPECT_EQ(std::string(v.data(), 8), std::string(8, '\0')) << "zero, then enable 0";
    EXPECT_EQ(b[8] | b[9] << 8 | b[10] << 16 | b[11] << 24, 17);
    float t = 0;
    std::memcpy(&t, b + 12, 4);
    EXPECT_FLOAT_EQ(t, 0.25f);
    EXPECT_EQ(v.substr(16, 6), "111111");
    // 2026-03-05 14:30:15, a Thursday.
    EXPECT_EQ(std::vector<unsigned char>(b + 22, b + 29),
              (std::vector<unsigned char>{26, 3, 5, 14, 30, 15, 4}));
    // A second key, "0:time", is written beside the record.
    EXPECT_FALSE(Cached("0:time").empty());
}

// Inverters start at state 3; only an 81-byte report changes one and only a 19-byte report from
// the first kind 0 sensor sets the temperature, each call returning 1 either way.
TEST_F(ACPowerSaveTest, ReportsSetInverterStatesAndTheTemperatureOnlyAtTheirExactSizes) {
    AddDevice(11, 1, "modbus_db600");
    AddDevice(12, 2, "modbus_db600");
    AddDevice(13, 3, "acpowersaver_temperature");
    AddDevice(14, 4, "acpowersaver_temperature");
    auto& c = Make();
    EXPECT_EQ(c.InverterState(1), 3);

    EXPECT_EQ(Report(11, InverterReport(-2, 80)), 1);
    EXPECT_EQ(c.InverterState(1), 3) << "80 bytes change nothing";
    EXPECT_EQ(Report(11, InverterReport(-2)), 1);
    EXPECT_EQ(c.InverterState(1), -2) << "signed 16-bit at byte 4";
    EXPECT_EQ(Report(12, InverterReport(3)), 1);
    EXPECT_EQ(c.InverterState(2), 3);

    EXPECT_EQ(Report(13, SensorReport(24.5f, 18, 8)), 1);
    EXPECT_EQ(c.Temperature(), 0.0f);
    EXPECT_EQ(Report(13, SensorReport(24.5f, 19, 8)), 1);
    EXPECT_FLOAT_EQ(c.Temperature(), 24.5f);
    EXPECT_EQ(Report(14, SensorReport(30.0f, 19, 8)), 1);
    EXPECT_FLOAT_EQ(c.Temperature(), 24.5f) << "the second sensor is not read";
    // A batch (kind 0) is never read, even from an inverter's data id.
    const auto r = InverterReport(9);
    // With 0 as the second argument the report is ignored even at the right size.
    EXPECT_EQ(c.SendDeviceData(11, 0, 0, r.data(), 81), 1);
    EXPECT_EQ(c.InverterState(1), -2);
    // Inverter 1 runs (state -2 is not 3): the first reading steps it alone.
    EXPECT_EQ(drive_.Take(), std::vector<std::string>{"cmd 11 104 132 28 r3"});
}

TEST_F(ACPowerSaveTest, ASensorOfKindOneReadsFifteenBytesWithTheValueAtByteFour) {
    AddDevice(13, 3, "temperature_sp2");
    auto& c = Make();
    Report(13, SensorReport(21.0f, 19, 8));
    EXPECT_EQ(c.Temperature(), 0.0f);
    Report(13, SensorReport(21.0f, 15, 4));
    EXPECT_FLOAT_EQ(c.Temperature(), 21.0f);
}

// Without device rows every inverter id stays 0, and a report from data id 0 updates only inverter
// 1.
TEST_F(ACPowerSaveTest, WithoutDeviceRowsReportsOfDataIdZeroAreTakenAsTheInverters) {
    auto& c = Make();
    EXPECT_EQ(c.Inverter(1), 0u);
    Report(0, InverterReport(1));
    EXPECT_EQ(c.InverterState(1), 1);
    EXPECT_EQ(c.InverterState(2), 3);
}

// The frequency starts at 7000 and moves 300 at a time within 7000 to 8500; with time 1 a warmer
// room steps up after 30 s, any other after 60 s, and a drop of at least 0.5 from the last step's
// temperature steps down once 60 s have passed.
TEST_F(ACPowerSaveTest, TheFrequencyStepsUpWithTimeAndDownOnACoolingRoomWithinItsBounds) {
    auto& c = MakeRunningSite();  // acpowersave_time 1 min, threshold 0.5
    // Never adjusted: counts as long ago, so the first reading steps up.
    Temperature(25.0f);
    EXPECT_EQ(c.Frequency(), 7300);
    EXPECT_EQ(drive_.Take(), (std::vector<std::string>{"cmd 11 104 132 28 r3", "cmd 12 104 132 28 r3"}))
        << "7300 little-endian to both inverters";
    EXPECT_FLOAT_EQ(c.LastTemperature(), 25.0f);

    // 29 s later a warmer room: not yet 30 x 1 min... (30 s); inverters were
    // commanded under 11 s ago anyway at first.
    Advance(29s);
    Temperature(26.0f);
    EXPECT_EQ(c.Frequency(), 7300);
    Advance(1s);
    Temperature(26.0f);
    EXPECT_EQ(c.Frequency(), 7600) << "30 x acpowersave_time with a warmer room";

    // Not warmer: only at 60 x acpowersave_time.
    Advance(59s);
    Temperature(26.0f);
    EXPECT_EQ(c.Frequency(), 7600);
    Advance(1s);
    Temperature(26.0f);
    EXPECT_EQ(c.Frequency(), 7900);

    // A drop of the threshold steps down, but only 60 s after the last step.
    Advance(30s);
    Temperature(25.5f);
    EXPECT_EQ(c.Frequency(), 7900);
    Advance(30s);
    Temperature(25.5f);
    EXPECT_EQ(c.Frequency(), 7600);
    // A drop below the threshold does not.
    Advance(61s);
    Temperature(25.1f);
    EXPECT_EQ(c.Frequency(), 7900) << "no drop of 0.5: 61 s >= 60 x 1 min... steps up";

    // Capped at 8500.
    for (int i = 0; i < 6; ++i) {
        Advance(60s);
        Temperature(25.1f);
    }
    // From 7900 two steps reach 8500; the other four readings leave it capped.
    EXPECT_EQ(c.Frequency(), 8500);
    // And never below 7000.
    for (int i = 0; i < 8; ++i) {
        Advance(60s);
        Temperature(static_cast<float>(20 - i));
    }
    // Each reading is 1 degree below the last, 60 s apart, so five steps take 8500 down to 7000
    // and the last three are held at the floor.
    EXPECT_EQ(c.Frequency(), 7000);
    const auto events = Events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1], "变频控制器调节|第1变频器原频率:7000 新频率:7300 原温度:0 新温度:25|11");
    EXPECT_EQ(events[2], "变频控制器调节|第2变频器原频率:7000 新频率:7300 原温度:0 新温度:25|12")
        << "both events name the values from before the step";
}

// Stopped inverter 12 is skipped, then commanded once it runs; with both stopped nothing is
// decided even after 600 s and a 40 degree reading.
TEST_F(ACPowerSaveTest, StoppedOrRecentlyCommandedInvertersAreSkipped) {
    auto& c = MakeRunningSite();
    Report(12, InverterReport(3));
    Temperature(25.0f);
    EXPECT_EQ(drive_.Take(), std::vector<std::string>{"cmd 11 104 132 28 r3"});
    Advance(60s);
    Report(12, InverterReport(1));
    // Inverter 2 was never commanded: now it is; inverter 1 as well (60 s).
    Temperature(25.0f);
    EXPECT_EQ(drive_.Take().size(), 2u);
    // 60 s after the first step with no warmer room, so one step up from 7300.
    EXPECT_EQ(c.Frequency(), 7600);
    // Both stopped: nothing is decided.
    Report(11, InverterReport(3));
    Report(12, InverterReport(3));
    Advance(600s);
    Temperature(40.0f);
    EXPECT_EQ(c.Frequency(), 7600);
    EXPECT_TRUE(drive_.Take().empty());
}

// A failed command still leaves the new frequency 7300 and reaches both inverters; only no event
// is stored for it.
TEST_F(ACPowerSaveTest, AFailedAdjustmentIsNotStoredAsAnEvent) {
    auto& c = MakeRunningSite();
    drive_.result = -3;
    Temperature(25.0f);
    EXPECT_EQ(drive_.Take().size(), 2u);
    EXPECT_EQ(c.Frequency(), 7300);
    EXPECT_EQ(Events().size(), 1u) << "only the start-up event";
}

// The controller acts on a run ask only after it has lasted 11 s; it then holds the port, sets
// 7000 (bytes 88, 27: 27 × 256 + 88 = 7000), sends run action 100 and releases.
TEST_F(ACPowerSaveTest, AFirstAskToRunStartsAStoppedInverterElevenSecondsLaterInOrder) {
    AddDevice(11, 1, "modbus_db600");
    AddDevice(12, 2, "modbus_db600");
    auto& c = Make();
    drive_.SetInputs("100001");  // inverter 1: 1,0,0 (run); inverter 2: 0,0,1
    c.SwitchPass();
    EXPECT_TRUE(drive_.Take().empty()) << "the first ask waits";
    EXPECT_EQ(Cached("0").substr(16, 6), "100001") << "inputs 0,1,4 then 2,3,5";
    Advance(10s);
    c.SwitchPass();
    EXPECT_TRUE(drive_.Take().empty());
    Advance(1s);
    c.SwitchPass();
    EXPECT_EQ(drive_.Take(), (std::vector<std::string>{"hold 11", "cmd 11 104 88 27 r3",
                                                        "cmd 11 100 r3", "release 11"}));
    EXPECT_EQ(c.Frequency(), 7000);
    EXPECT_EQ(Events().back(), "变频控制器启动|1#变频器节能变频控制器启动|11");

    // Still stopped by its reports: tried again only 11 s later.
    c.SwitchPass();
    EXPECT_TRUE(drive_.Take().empty());
    Advance(11s);
    c.SwitchPass();
    EXPECT_EQ(drive_.Take().size(), 4u);

    // Running, then the inputs ask it to stop: action 102.
    Report(11, InverterReport(1));
    drive_.SetInputs("110001");
    Advance(11s);
    c.SwitchPass();
    EXPECT_EQ(drive_.Take(),
              (std::vector<std::string>{"hold 11", "cmd 11 102 r3", "release 11"}));
    EXPECT_EQ(Events().back(), "变频控制器停止|1#变频器节能变频控制器停止|11");
}

// Inverter 12 is kind 1 and port 1 has no row; a kind 1 start is hold, frequency, release, with no
// run command, and failed results store no event.
TEST_F(ACPowerSaveTest, FailedStartsAndInvertersWithoutARowLeaveNoEvents) {
    AddDevice(12, 2, "modbus_md500");  // kind 1; no inverter on port 1
    auto& c = Make();
    drive_.result = -3;
    drive_.SetInputs("101000");  // both ask to run (inputs 0,1,4 and 2,3,5: 1,0,0)
    c.SwitchPass();
    Advance(11s);
    c.SwitchPass();
    // Kind 1 sends no run command; data id 0 is never commanded.
    EXPECT_EQ(drive_.Take(), (std::vector<std::string>{"hold 12", "cmd 12 104 88 27 r3",
                                                        "release 12"}));
    for (int i = 0; i < 3; ++i) {
        Advance(11s);
        c.SwitchPass();
    }
    EXPECT_EQ(Events().size(), 1u) << "no start is claimed that failed";
    // Three retries of three lines each, one every 11 s.
    EXPECT_EQ(drive_.Take().size(), 9u) << "retried every 11 s";
    // Kind 1 inverters are never stopped by the inputs.
    Report(12, InverterReport(1));
    drive_.SetInputs("000000");
    Advance(11s);
    c.SwitchPass();
    EXPECT_TRUE(drive_.Take().empty());
}

// Each case deletes key "0" first, so the record read back was written by that action; effects of
// earlier cases stay in the controller, so the ignored "ab" still reads 45.
TEST_F(ACPowerSaveTest, ActionsChangeTheCachedRecordAndShortParametersAreIgnored) {
    auto& c = Make();
    // The value as four little-endian bytes, the way the record stores its ints.
    auto le32 = [](uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    float f = 1.25f;
    uint32_t fbits = 0;
    // The float's bit pattern, so action 103's parameter and the expected bytes are the float in
    // host order.
    std::memcpy(&fbits, &f, 4);
    struct Case {
        int action;
        std::string parameter;
        std::size_t offset;
        std::string want;  // bytes at the offset afterwards
    } cases[] = {
        {100, "", 4, le32(1)},
        {101, "", 4, le32(0)},
        {102, le32(45), 8, le32(45)},
        {102, "ab", 8, le32(45)},  // too short: ignored
        {103, le32(fbits), 12, le32(fbits)},
        {103, "", 12, le32(fbits)},
        {104, "", 16, std::string(1, '\0')},
        {105, "", 16, std::string(1, '\1')},
        {106, "", 17, std::string(1, '\0')},
        {109, "", 18, std::string(1, '\1')},
        {110, "", 19, std::string(1, '\0')},
        {113, "", 20, std::string(1, '\1')},
        {114, "", 21, std::string(1, '\0')},
        {115, "", 21, std::string(1, '\1')},
        {99, "", 4, le32(0)},
        {116, "", 16, std::string(1, '\1')},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.action);
        tavtest::MemcachedCommand(Memcached().port(), "delete 0\r\n");
        EXPECT_EQ(c.HandleAction(0, k.action, k.parameter), 0);
        const std::string v = Cached("0");
        ASSERT_EQ(v.size(), 29u) << "every action caches the record";
        EXPECT_EQ(v.substr(k.offset, k.want.size()), k.want);
    }
    // After all cases the settings hold the last accepted values, time 45 and temperature 1.25.
    EXPECT_EQ(c.PowerSaveTime(), 45);
    EXPECT_FLOAT_EQ(c.PowerSaveTemperature(), 1.25f);
}

// start runs the switch loop on its own thread; with "010101" the six flags read in input order 0,
// 1, 4, 2, 3, 5 give '0', '1', '0' then '0', '1', '1', that is "010011".
TEST_F(ACPowerSaveTest, TheSwitchLoopRunsOnItsOwnThreadUntilTheControllerGoes) {
    auto& c = Make();
    drive_.SetInputs("010101");
    c.start();
    c.start();  // a second start starts nothing more
    ASSERT_TRUE(WaitUntil([&] { return Cached("0").substr(16, 6) == "010011"; }, 5s))
        << "inputs 0,1,4 then 2,3,5";
    // An action's flags last until the next pass.
    c.HandleAction(0, 104, "");
    ASSERT_TRUE(WaitUntil([&] { return Cached("0").substr(16, 1) == "0"; }, 5s));
    controller_.reset();  // joins the loop
}

}  // namespace
