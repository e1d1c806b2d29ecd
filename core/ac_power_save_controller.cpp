/*
 * Runs the two-inverter power-save logic: a switch loop thread samples digital inputs and starts
 * or stops each inverter, device reports update inverter states and the room temperature, and a
 * temperature report may step the shared frequency for both running inverters. All controller
 * fields sit behind mutex_, while run_mutex_ and run_cv_ only coordinate the loop thread with
 * start() and the destructor. Each path decides under the lock, releases it, and only then issues
 * device commands through the drive and writes events. Every state change ends by re-stamping the
 * 29-byte status record and writing it to the cache.
 */
#include "core/ac_power_save_controller.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "core/driver_manager.h"
#include "hal/fsu_base_hal.h"
#include "store/cache_helper.h"
#include "store/database_helper.h"
#include "store/persistent.h"
#include "vdevice/ttime.h"

namespace {

// Cache key under which StampAndCache stores the status record.
constexpr const char* kStatusKey = "0";
// An inverter is commanded at most once per this long.
constexpr auto kCommandGap = std::chrono::seconds(11);
// The frequency steps down at most once per this long.
constexpr auto kStepDownGap = std::chrono::seconds(60);
// Frequencies move only between these bounds in steps of kFrequencyStep: from 7000, five steps up
// (7300, 7600, 7900, 8200) reach 8500.
constexpr int16_t kMinFrequency = 7000;
constexpr int16_t kMaxFrequency = 8500;
constexpr int16_t kFrequencyStep = 300;
// Inverter state meaning stopped; it matches the slot default, so an inverter counts as stopped
// until its first report.
constexpr int kStopped = 3;
constexpr int kRounds = 3;
// Actions of the inverters.
constexpr int kActionRun = 100;
// Stop and frequency actions; the start path sends the frequency action before the run action.
constexpr int kActionStop = 102;
constexpr int kActionFrequency = 104;
// Report sizes.
constexpr int kInverterReport = 81;
// Sensor report lengths for sensor kinds 0 and 1; any other length is ignored.
constexpr int kSensorReport0 = 19;
constexpr int kSensorReport1 = 15;

// Writes and reads 32-bit values least significant byte first whatever the host order, so the
// record layout is fixed.
void PutLe32(unsigned char* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t GetLe32(const unsigned char* in) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[i]) << (8 * i);
    return v;
}
// memcpy reinterprets the bits without breaking strict aliasing.
float FloatOf(uint32_t bits) {
    float f = 0.0f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
uint32_t BitsOf(float f) {
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}
// Two-byte little-endian frequency: 7000 is 0x1B58, so the bytes are 0x58 then 0x1B.
std::string FrequencyParameter(int16_t f) {
    const auto u = static_cast<uint16_t>(f);
    return std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
}

// Base-10 integer at the start of the text; 0 when there is none.
long LeadingInteger(const std::string& text) {
    // errno is cleared first so an ERANGE left by an earlier call is not mistaken for this
    // overflow; on overflow the result is 0, which callers treat as unset.
    errno = 0;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    return errno == 0 ? v : 0;
}

}  // namespace

// ---- the daemon's drive ----

int DaemonPowerSaveDrive::DeviceIoControlAndWait(uint32_t data_id, int action,
                                                 const std::string& parameter, int rounds) {
    // Both drive calls pass straight through to the driver manager; DI values come from the board.
    return manager_.DeviceIoControlAndWait(data_id, action, parameter, rounds);
}
void DaemonPowerSaveDrive::SetPortHold(uint32_t data_id, bool hold) {
    manager_.SetPortHold(data_id, hold);
}
int8_t DaemonPowerSaveDrive::GetDI(int index) { return board_.GetDI(index); }

// ---- construction ----

ACPowerSaveController::ACPowerSaveController(DatabaseHelper& database, CacheHelper& cache,
                                             ACPowerSaveDrive& drive, ACPowerSaveOptions options)
    : database_(database), cache_(cache), drive_(drive), options_(std::move(options)) {
    // Slot 0 reads DI 0, 1 and 4 into flags 0..2; slot 1 reads DI 2, 3 and 5 into flags 3..5 of
    // the six-byte switch flags.
    slots_[0].number = 1;
    slots_[0].name = "1#变频器";
    slots_[0].inputs[0] = 0;
    slots_[0].inputs[1] = 1;
    slots_[0].inputs[2] = 4;
    slots_[0].flag_offset = 0;
    slots_[1].number = 2;
    slots_[1].name = "2#变频器";
    slots_[1].inputs[0] = 2;
    slots_[1].inputs[1] = 3;
    slots_[1].inputs[2] = 5;
    slots_[1].flag_offset = 3;

    AddEvent(0, "系统启动", "节能变频控制器启动");

    // Later matching rows overwrite earlier ones, so the last inverter or sensor row seen decides
    // inverter_kind_ or sensor_kind_ for both slots.
    for (const auto& row : database_.GetAllObjects<device>(0, -1)) {
        if (!row) continue;
        if (row->model == "modbus_db600" || row->model == "modbus_md500") {
            const int kind = row->model == "modbus_db600" ? 0 : 1;
            // A row on any other port is ignored, leaving that slot's data_id at 0.
            if (row->port == 1 || row->port == 2) {
                slots_[row->port - 1].data_id = row->data_id;
                inverter_kind_ = kind;
            }
        } else if (row->model == "acpowersaver_temperature" || row->model == "temperature_sp2") {
            const int kind = row->model == "acpowersaver_temperature" ? 0 : 1;
            if (row->port == 3) {
                sensor1_ = row->data_id;
                sensor_kind_ = kind;
            } else if (row->port == 4) {
                sensor2_ = row->data_id;
                sensor_kind_ = kind;
            }
        }
    }
    std::cout << "db600_data_id_:" << slots_[0].data_id << " db600_1_data_id_:" << slots_[1].data_id
              << std::endl;
    std::cout << "temperature_data_id_:" << sensor1_ << " temperature_1_data_id_:" << sensor2_
              << std::endl;

    // An unparsable, zero or out-of-range value falls back to 10 minutes; "15abc" gives 15.
    const long minutes = LeadingInteger(database_.GetConfigKey("acpowersave_time"));
    power_save_time_ = minutes != 0 && minutes >= INT32_MIN && minutes <= INT32_MAX
                           ? static_cast<int32_t>(minutes)
                           : 10;
    const float difference = std::strtof(database_.GetConfigKey("acpowersave_temperature").c_str(),
                                         nullptr);
    // strtof gives 0 for unparsable text, so empty or zero falls back to 0.15.
    power_save_temperature_ = difference != 0.0f ? difference : 0.15f;

    // Caches a first record before any pass, stamped with the current local time.
    StampAndCache();
}

ACPowerSaveController::~ACPowerSaveController() {
    {
        // stopping_ is set under run_mutex_ so the loop's predicate cannot miss it between
        // checking and waiting.
        std::lock_guard<std::mutex> lock(run_mutex_);
        stopping_ = true;
    }
    run_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

ACPowerSaveController::Clock::time_point ACPowerSaveController::Now() const {
    // An injected clock lets the waits between commands be driven without real time passing.
    return options_.now ? options_.now() : Clock::now();
}

bool ACPowerSaveController::AtLeast(const std::optional<Clock::time_point>& then,
                                    Clock::duration d, Clock::time_point now) const {
    // An unset time point always passes, so the first command or adjustment is never delayed by
    // it.
    return !then || now - *then >= d;
}

void ACPowerSaveController::AddEvent(uint32_t data_id, const std::string& title,
                                     const std::string& text) {
    database_.AddEventAlert(data_id, title, text);
}

// ---- the status record ----

ACPowerSaveController::StatusRecord ACPowerSaveController::BuildRecordLocked() const {
    // Layout: bytes 0..3 stay zero, 4..7 enable, 8..11 minutes, 12..15 float bits of the
    // temperature difference, 16..21 switch flags, 22..28 status time. Caller must hold mutex_.
    StatusRecord record{};
    PutLe32(&record[4], static_cast<uint32_t>(enable_));
    PutLe32(&record[8], static_cast<uint32_t>(power_save_time_));
    PutLe32(&record[12], BitsOf(power_save_temperature_));
    std::memcpy(&record[16], switch_flags_, 6);
    std::memcpy(&record[22], status_time_.data(), 7);
    return record;
}

ACPowerSaveController::StatusRecord ACPowerSaveController::Status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return BuildRecordLocked();
}

void ACPowerSaveController::StampAndCache() {
    StatusRecord record;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const boost::posix_time::ptime now = options_.local_now
                                                 ? options_.local_now()
                                                 : boost::posix_time::second_clock::local_time();
        status_time_ = get_ttime(now);
        record = BuildRecordLocked();
    }
    // The cache write happens after the lock is released, from the copy taken under it.
    cache_.SetCacheValue(kStatusKey, reinterpret_cast<const char*>(record.data()), record.size(), 0);
}

// ---- views ----

uint32_t ACPowerSaveController::Inverter(int n) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // n == 1 selects slot 0; any other value selects slot 1.
    return slots_[n == 1 ? 0 : 1].data_id;
}
int ACPowerSaveController::InverterState(int n) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_[n == 1 ? 0 : 1].state;
}
int16_t ACPowerSaveController::Frequency() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frequency_;
}
float ACPowerSaveController::Temperature() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return temperature_;
}
float ACPowerSaveController::LastTemperature() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_temperature_;
}
int ACPowerSaveController::PowerSaveTime() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return power_save_time_;
}
float ACPowerSaveController::PowerSaveTemperature() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return power_save_temperature_;
}

// ---- reports ----

int ACPowerSaveController::SendDeviceData(uint32_t data_id, int kind, int, const unsigned char* data,
                                          int length) {
    std::cout << "ACPowerSaveController::SendDeviceData " << data_id << " len:" << length
              << std::endl;
    // Every path returns 1, including ignored kinds, null data and unknown ids.
    if (kind != 2 || data == nullptr) return 1;
    bool adjust = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (InverterSlot& slot : slots_) {
            if (data_id != slot.data_id) continue;
            if (length == kInverterReport) {
                // State is the little-endian 16-bit value at bytes 4 and 5 of an 81-byte report;
                // other lengths leave it unchanged.
                slot.state = static_cast<int16_t>(data[4] | (data[5] << 8));
                std::cout << slot.number << "# transformer state:" << slot.state << std::endl;
            }
            return 1;
        }
        // Only the first sensor drives the temperature; reports from the second are ignored.
        if (data_id != sensor1_) return 1;
        if (sensor_kind_ == 0 && length == kSensorReport0) {
            temperature_ = FloatOf(GetLe32(data + 8));
        } else if (sensor_kind_ == 1 && length == kSensorReport1) {
            temperature_ = FloatOf(GetLe32(data + 4));
        } else {
            return 1;
        }
        // Skips adjustment only when both inverters are stopped; AdjustFrequency runs after the
        // lock is dropped because it takes mutex_ itself and waits on devices.
        adjust = !(slots_[0].state == kStopped && slots_[1].state == kStopped);
    }
    if (adjust) AdjustFrequency();
    return 1;
}

void ACPowerSaveController::AdjustFrequency() {
    struct Command {
        uint32_t data_id;
        int number;
    };
    std::vector<Command> commands;
    int16_t from = 0;
    int16_t to = 0;
    float from_temperature = 0.0f;
    float new_temperature = 0.0f;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = Now();
        from = frequency_;
        int f = frequency_;
        // Step down needs a drop of at least the configured difference from the baseline and 60 s
        // since the last adjustment.
        if (last_temperature_ - temperature_ >= power_save_temperature_ &&
            AtLeast(last_adjustment_, kStepDownGap, now)) {
            if (f > kMinFrequency) f -= kFrequencyStep;
        } else {
            // Unset counts as long ago.
            const long long s =
                last_adjustment_
                    ? std::chrono::duration_cast<std::chrono::seconds>(now - *last_adjustment_).count()
                    : INT64_MAX / 2;
            const long long base = power_save_time_;
            // With the default 10 minutes: after 300 s a rising temperature steps up, after 600 s
            // any temperature does.
            if ((s >= 30 * base && temperature_ > last_temperature_) || s >= 60 * base)
                f += kFrequencyStep;
            if (f > kMaxFrequency) f = kMaxFrequency;
        }
        // No change means no command, and the baseline temperature is kept.
        if (f == frequency_) return;
        to = static_cast<int16_t>(f);
        from_temperature = last_temperature_;
        new_temperature = temperature_;
        // Commands are only collected here; an inverter skipped by its command gap misses this
        // step, and if none is commanded the frequency stays unchanged so a later report retries.
        for (InverterSlot& slot : slots_) {
            if (slot.data_id == 0 || slot.state == kStopped ||
                !AtLeast(slot.last_command, kCommandGap, now))
                continue;
            slot.last_command = now;
            commands.push_back({slot.data_id, slot.number});
        }
    }
    for (const Command& c : commands) {
        const int result =
            drive_.DeviceIoControlAndWait(c.data_id, kActionFrequency, FrequencyParameter(to), kRounds);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // State is updated before the result is checked, so a failed command still restarts
            // the adjustment timer.
            last_adjustment_ = Now();
            frequency_ = to;
            last_temperature_ = new_temperature;
        }
        if (result < 0) continue;  // a failed command is no adjustment to report
        std::ostringstream text;
        text.precision(9);
        // Both inverters' events name the values from before the step.
        text << "第" << c.number << "变频器原频率:" << from << " 新频率:" << to
             << " 原温度:" << from_temperature << " 新温度:" << new_temperature;
        AddEvent(c.data_id, "变频控制器调节", text.str());
    }
}

// ---- the switch loop ----

void ACPowerSaveController::start() {
    std::cout << "ACPowerSaveController::start" << std::endl;
    std::lock_guard<std::mutex> lock(run_mutex_);
    // A second start, or a start after destruction began, does nothing.
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { switch_detection(); });
}

void ACPowerSaveController::switch_detection() {
    std::cout << "ACPowerSaveController::switch_detection" << std::endl;
    for (;;) {
        SwitchPass();
        std::unique_lock<std::mutex> lock(run_mutex_);
        // The first pass runs before any wait; wait_for returns true once stopping_ is set, ending
        // the loop even mid-pause.
        if (run_cv_.wait_for(lock, options_.switch_period, [this] { return stopping_; })) return;
    }
}

void ACPowerSaveController::SwitchPass() {
    SwitchInverter(slots_[0]);
    SwitchInverter(slots_[1]);
    StampAndCache();
}

void ACPowerSaveController::SwitchInverter(InverterSlot& slot) {
    unsigned char inputs[3];
    for (int i = 0; i < 3; ++i) inputs[i] = static_cast<unsigned char>(drive_.GetDI(slot.inputs[i]));
    // Only the input pattern '1','0','0' asks for running; unknown inputs count as not running.
    const bool run = inputs[0] == '1' && inputs[1] == '0' && inputs[2] == '0';
    enum class Plan { None, Start, Stop } plan = Plan::None;
    uint32_t data_id = 0;
    int kind = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::memcpy(&switch_flags_[slot.flag_offset], inputs, 3);
        const Clock::time_point now = Now();
        data_id = slot.data_id;
        kind = inverter_kind_;
        if (run) {
            if (slot.run_wanted == 0) {
                // The first ask to run waits a full command gap.
                slot.run_wanted = 1;
                slot.last_command = now;
            }
            // While running is asked for, each pass resets the baseline to the current
            // temperature.
            last_temperature_ = temperature_;
            if (data_id != 0 && slot.state == kStopped && AtLeast(slot.last_command, kCommandGap, now)) {
                slot.last_command = now;
                last_adjustment_ = now;
                // A start always resets the shared frequency to the minimum and restarts the
                // adjustment timer.
                frequency_ = kMinFrequency;
                plan = Plan::Start;
            }
        } else {
            slot.run_wanted = 0;
            // Only kind 0 inverters are stopped by command; kind 1 inverters are left as they are.
            if (kind == 0 && data_id != 0 && slot.state != kStopped &&
                AtLeast(slot.last_command, kCommandGap, now)) {
                slot.last_command = now;
                plan = Plan::Stop;
            }
        }
    }
    if (plan == Plan::None) return;
    bool done = true;
    // The port is held for the whole command sequence and released whatever the outcome.
    drive_.SetPortHold(data_id, true);
    if (plan == Plan::Start) {
        done = drive_.DeviceIoControlAndWait(data_id, kActionFrequency,
                                             FrequencyParameter(kMinFrequency), kRounds) >= 0;
        // Kind 1 receives only the frequency command; for kind 0 both commands must succeed.
        if (kind == 0)
            done = drive_.DeviceIoControlAndWait(data_id, kActionRun, "", kRounds) >= 0 && done;
    } else {
        done = drive_.DeviceIoControlAndWait(data_id, kActionStop, "", kRounds) >= 0;
    }
    drive_.SetPortHold(data_id, false);
    // Only a command the inverter took is an event; a failed one is tried
    // again after the command gap.
    if (!done) return;
    if (plan == Plan::Start)
        AddEvent(data_id, "变频控制器启动", std::string(slot.name) + "节能变频控制器启动");
    else
        AddEvent(data_id, "变频控制器停止", std::string(slot.name) + "节能变频控制器停止");
}

// ---- actions ----

int ACPowerSaveController::HandleAction(int64_t, int action, const std::string& parameter) {
    std::cout << "ACPowerSaveController action:" << action << " parameter:" << parameter
              << std::endl;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto* p = reinterpret_cast<const unsigned char*>(parameter.data());
        switch (action) {
        case 100: enable_ = 1; break;
        case 101: enable_ = 0; break;
        case 102:
            // A parameter too short to hold the value is ignored.
            if (parameter.size() >= 4) power_save_time_ = static_cast<int32_t>(GetLe32(p));
            break;
        case 103:
            if (parameter.size() >= 4) power_save_temperature_ = FloatOf(GetLe32(p));
            break;
        default:
            // Each pair of actions sets one flag: action 107 gives flag (107-104)/2 = 1 the value
            // 1, and action 106 gives it 0.
            if (action >= 104 && action <= 115) {
                const int flag = (action - 104) / 2;
                switch_flags_[flag] = static_cast<unsigned char>((action - 104) % 2);
            }
            break;
        }
    }
    // The record is re-cached for every action, including unknown ones.
    StampAndCache();
    return 0;
}
