// ACPowerSaveController: the auxiliary controller of a site cooled by two
// air-conditioning inverters. It starts and stops the inverters from the
// board's digital inputs and steps their frequency with the room
// temperature reported by a sensor, and keeps a 29-byte status record in
// the cache under key "0" for the programs of the unit.
//
// Devices: inverters of model "modbus_db600" (kind 0) or "modbus_md500"
// (kind 1) on ports 1 and 2; temperature sensors "acpowersaver_temperature"
// (kind 0) or "temperature_sp2" (kind 1) on ports 3 and 4 (only the first
// one is read). A data id of 0 means the site has no such device; such an
// inverter is never commanded.
//
// Threads: reports arrive on the threads that deliver them, actions on an
// RPC thread, and the switch loop runs on a thread of its own. One mutex
// guards the fields; it is never held across a device command (those wait
// for the device, whose answer comes back through SendDeviceData).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/date_time/posix_time/ptime.hpp>

#include "core/tav_3rd_controller.h"

class CacheHelper;
class DatabaseHelper;
class DriverManager;
class FsuBaseHAL;

// What the controller commands and reads.
class ACPowerSaveDrive {
public:
    virtual ~ACPowerSaveDrive() = default;
    virtual int DeviceIoControlAndWait(uint32_t data_id, int action, const std::string& parameter,
                                       int rounds) = 0;
    virtual void SetPortHold(uint32_t data_id, bool hold) = 0;
    // '0' or '1' as last sampled; anything else when the input is unknown.
    virtual int8_t GetDI(int index) = 0;
};

// The daemon's drive: the driver manager and the board.
class DaemonPowerSaveDrive : public ACPowerSaveDrive {
public:
    DaemonPowerSaveDrive(DriverManager& manager, FsuBaseHAL& board)
        : manager_(manager), board_(board) {}
    int DeviceIoControlAndWait(uint32_t data_id, int action, const std::string& parameter,
                               int rounds) override;
    void SetPortHold(uint32_t data_id, bool hold) override;
    int8_t GetDI(int index) override;

private:
    DriverManager& manager_;
    FsuBaseHAL& board_;
};

struct ACPowerSaveOptions {
    using Clock = std::chrono::steady_clock;
    // Measures the waits between commands and adjustments; empty: the steady clock.
    std::function<Clock::time_point()> now;
    // Stamps the status record; empty: the local time.
    std::function<boost::posix_time::ptime()> local_now;
    // Pause of the switch loop between two passes.
    std::chrono::milliseconds switch_period{100};
};

class ACPowerSaveController final : public TAV3rdController {
public:
    using Clock = ACPowerSaveOptions::Clock;
    static constexpr std::size_t kStatusSize = 29;
    using StatusRecord = std::array<unsigned char, kStatusSize>;

    // Stores the start-up event, finds the inverters and the sensors among
    // the device rows, reads the two settings and caches the first record.
    ACPowerSaveController(DatabaseHelper& database, CacheHelper& cache, ACPowerSaveDrive& drive,
                          ACPowerSaveOptions options = ACPowerSaveOptions());
    // Ends the switch loop and waits for it.
    ~ACPowerSaveController();
    ACPowerSaveController(const ACPowerSaveController&) = delete;
    ACPowerSaveController& operator=(const ACPowerSaveController&) = delete;

    // Reads inverter states and the temperature from device reports (kind
    // 2); may step the frequency. Always 1: nothing is swallowed.
    int SendDeviceData(uint32_t data_id, int kind, int tag, const unsigned char* data,
                       int length) override;
    // Actions 100..115 change the cached record; always 0.
    int HandleAction(int64_t data_id, int action, const std::string& parameter) override;
    // Starts the switch loop on a thread of its own (once).
    void start() override;

    // The switch loop: passes until the controller is destroyed.
    void switch_detection();
    // One pass of the loop without the pause.
    void SwitchPass();

    // ---- views, for diagnostics and tests ----
    StatusRecord Status() const;
    uint32_t Inverter(int n) const;
    uint32_t Sensor(int n) const { return n == 1 ? sensor1_ : sensor2_; }
    int InverterKind() const { return inverter_kind_; }
    int SensorKind() const { return sensor_kind_; }
    int InverterState(int n) const;
    int16_t Frequency() const;
    float Temperature() const;
    float LastTemperature() const;
    int PowerSaveTime() const;
    float PowerSaveTemperature() const;

private:
    struct InverterSlot {
        uint32_t data_id = 0;
        int state = 3;  // 3: stopped
        int run_wanted = 0;
        std::optional<Clock::time_point> last_command;
        int inputs[3] = {0, 0, 0};  // DI indexes
        int flag_offset = 0;        // first switch flag in the record
        int number = 1;
        const char* name = "";
    };

    Clock::time_point Now() const;
    // Whole time since `then`; unset counts as long ago.
    bool AtLeast(const std::optional<Clock::time_point>& then, Clock::duration d,
                 Clock::time_point now) const;
    void SwitchInverter(InverterSlot& slot);
    void AdjustFrequency();
    void StampAndCache();  // sets the status time and caches the record
    StatusRecord BuildRecordLocked() const;
    void AddEvent(uint32_t data_id, const std::string& title, const std::string& text);

    DatabaseHelper& database_;
    CacheHelper& cache_;
    ACPowerSaveDrive& drive_;
    ACPowerSaveOptions options_;

    mutable std::mutex mutex_;
    int32_t enable_ = 0;
    int32_t power_save_time_ = 10;           // minutes
    float power_save_temperature_ = 0.15f;   // a temperature difference
    unsigned char switch_flags_[6] = {'1', '1', '1', '1', '1', '1'};
    std::array<unsigned char, 7> status_time_{};
    int inverter_kind_ = 0;
    int sensor_kind_ = 0;
    uint32_t sensor1_ = 0, sensor2_ = 0;
    InverterSlot slots_[2];
    float last_temperature_ = 0.0f;
    float temperature_ = 0.0f;
    std::optional<Clock::time_point> last_adjustment_;
    int16_t frequency_ = 7000;

    std::mutex run_mutex_;
    std::condition_variable run_cv_;
    bool stopping_ = false;
    std::thread thread_;
};
