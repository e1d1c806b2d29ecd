// DriverManager: the one controller of the daemon (gDriverManager).
//
// It loads the device plug-ins (its DriverPlugins base), creates one device
// object per row of the `device` table and owns them, passes each serial
// port's polling turn among the devices on it, keeps the network serial
// sessions of table network_sp connected, and serves the controller
// operations through which every device reaches the rest of the daemon.
//
// Ports: a row's port is a board serial port for 1..10000 (port 1 is index
// 0 of DevManager) and a network serial port above 10000 (10000 + network_sp
// id). The port key, which indexes the polling state, is the port minus 1
// up to 10000 and the port itself above; the port index is always port - 1.
//
// Threads. Bytes arrive on sample threads (board ports) and work threads
// (network sessions); the refresh pass runs on strand_; devices call back
// from all of these. Two locks guard the shared state, and neither is ever
// held across a call into a device, a sleep or a database or cache round
// trip:
//  - poll_mutex_: the device maps (filled during the offline start while
//    bytes may already arrive), rows_, env_model_ids_, and the polling
//    state turn_, last_rx_, port_claims_, claim_times_, port_hold_,
//    stall_counts_, last_report_, io_first_flags_ and the current-device
//    slots;
//  - network_mutex_: network_sessions_.
// Each device has a call mutex of its own, held around every single call
// into it, so that two threads never run one device's code at once. Every
// such call is guarded: an exception is logged with the data id and the
// daemon goes on.
//
// Durations (hand-over pause, stall and claim ages, timers) use the steady
// clock. Must be owned by a std::shared_ptr (devices get a weak pointer to
// it, and pending timers hold a strong one).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <json/value.h>

#include "core/driver_manager_thresholds.h"
#include "core/driver_plugins.h"
#include "core/tav_controller.h"
#include "serial/active_plain_tav_session.h"
#include "serial/sp_data_sink.h"
#include "store/persistent.h"

class CacheHelper;
class DatabaseHelper;
class DoorXJL;

// Where the manager's collaborators and timings come from. The daemon uses
// the defaults; tests replace the collaborators and shorten the timings.
struct DriverManagerOptions {
    using Duration = std::chrono::steady_clock::duration;

    // Pause on the delivering thread before the next device of a port is asked.
    Duration hand_over_pause = std::chrono::milliseconds(500);
    // Period of the network serial-session supervision.
    Duration network_period = std::chrono::seconds(60);
    // Period of the refresh pass; zero: refresh_interval seconds (5 s when 0).
    Duration refresh_period = Duration::zero();
    // A holder that has received nothing for this long is stalled.
    Duration stall_after = std::chrono::seconds(11);
    // A control call's claim of a port lapses after this long.
    Duration claim_lapse = std::chrono::seconds(3);

    // Folder holding DIPlugins, AIPlugins, SPPlugins and SocketPlugins.
    std::string plugin_root = ".";
    // Null: the process-wide instances.
    DatabaseHelper* database = nullptr;
    CacheHelper* cache = nullptr;
    std::shared_ptr<DriverThresholds> thresholds;
    // Serial-port bytes for the central server; empty: gConnectionManager.
    std::function<void(int port, const unsigned char* bytes, std::uint32_t length)> send_sp_data;
};

class DriverManager : public DriverPlugins,
                      public TAVController,
                      public SPDataSink,
                      public NetworkSPSink,
                      public std::enable_shared_from_this<DriverManager> {
public:
    using Clock = std::chrono::steady_clock;
    using DeviceRow = boost::shared_ptr<device>;
    using SpDeviceMap = std::map<int, std::shared_ptr<TAVSPDevice>>;
    // A polled device with the data id it was made for (read without
    // calling into the device).
    struct PolledDevice {
        std::shared_ptr<TAVSPDevice> device;
        uint32_t id = 0;
    };

    // Port indexes 0..15 have a current-device slot and an address map of
    // their own; every other index shares the last one.
    static constexpr int kAddressSlots = 17;
    // The bus address whose device takes every routed frame.
    static constexpr int kCatchAllAddress = 255;

    // `main` passes gSampleIoContext and gWorkIoContext. Reads nothing.
    DriverManager(boost::asio::io_context& sample, boost::asio::io_context& work,
                  DriverManagerOptions options = DriverManagerOptions());
    // Releases the devices, then the providers, then closes the libraries.
    ~DriverManager() override;
    DriverManager(const DriverManager&) = delete;
    DriverManager& operator=(const DriverManager&) = delete;

    // ---- offline start (driver_manager_start.cpp) ----

    // Plug-in scan, device rows, environment model, device creation, the
    // first refresh and the network supervision. Once, on the main thread,
    // while the pools run.
    void StartOfflineRun();
    // Connects every network_sp row without a live session, then runs
    // again after the network period.
    void StartNetworkSessions();
    // Releases the DI, AI, polled serial and socket devices and stops the
    // refresh pass from re-arming.
    void ClearDevices();
    // Ends both timers so that the manager can be released. The daemon
    // never calls it (it runs until killed); tests do.
    void Stop();

    // ---- receive path and polling turn (driver_manager_serial.cpp) ----

    // Bytes received on a port key (board port index, or network port
    // number), on the delivering thread. The bytes are used during the call
    // only.
    void OnSPData(int port_key, const unsigned char* bytes, std::size_t length) override;
    void AddNetworkSession(const std::shared_ptr<ActivePlainTAVSession>& session) override;
    // Writes what the data id's network session has queued.
    void FlushNetworkPort(uint32_t data_id);
    // Current-device slot and address map of a port index. The references
    // stay valid for the manager's life; while other threads may run, read
    // or change them only under poll_mutex_ (the manager does).
    std::shared_ptr<TAVSPDevice>& PortDevice(int port_index);
    SpDeviceMap& AddressMap(int port_index);
    static int AddressSlot(int port_index);

    // Frame routing of the serial monitor: on strand_.
    void RouteSPFrame(int port_index, unsigned char* bytes, uint32_t length);
    // Copies the frame and hands its routing to strand_.
    void SendSPCmd(int port_index, const unsigned char* bytes, std::size_t length) override;

    // ---- refresh pass (driver_manager_refresh.cpp) ----

    void RefreshDevice(const boost::system::error_code& error);
    void StartRefreshTimer();
    void ReportCommFail(uint32_t data_id);

    // ---- controller operations ----

    // Port and channel operations (driver_manager_ports.cpp).
    int OpenPort(uint32_t data_id, int bit_rate, int char_size, int stop_bits) override;
    int ClosePort(uint32_t data_id) override;
    int DelayData(uint32_t data_id, int count) override;
    int SendParityData(uint32_t data_id, const unsigned char* bytes, uint32_t length,
                       EnumParity parity) override;
    int SendDoData(int index, char value) override;
    bool ReadDi(int index) override;
    float ReadAi(int index) override;

    // Services (driver_manager_services.cpp). The alert services, history,
    // batch checks, threshold settings, device reports and values of other
    // devices are added with the rest of the controller services; until
    // then the alert operations store nothing and the others keep the
    // interface's defaults.
    int CheckThreshold(uint32_t data_id, const std::string& var_name, int index,
                       float value) override;
    int AddAlert(uint32_t data_id, int level, const std::string& signal_name,
                 const std::string& signal_id, const std::string& subject,
                 uint16_t index) override;
    bool RestoreAlert(uint32_t data_id, int level, const std::string& signal_id,
                      uint16_t index) override;
    bool HasAlert(uint32_t data_id, int level, const std::string& signal_id,
                  uint16_t index) override;
    bool SaveCache(const std::string& key, const char* bytes, uint32_t length,
                   uint32_t lifetime_seconds) override;
    bool SaveCache(const std::string& key, const std::string& value) override;
    bool GetCacheValue(const std::string& key, std::string& value) override;
    void Post(std::function<void()> work) override;

    // ---- read-only views, for diagnostics and tests ----

    DeviceRow Row(uint32_t data_id) const;
    // Data ids of the polled devices of a port key, in polling order.
    std::vector<uint32_t> PolledIds(int port_key) const;
    bool HoldsTurn(uint32_t data_id) const;
    unsigned venv_data_id() const { return venv_data_id_; }
    std::vector<unsigned> env_model_ids() const;
    const std::vector<unsigned>& type6_ids() const { return type6_ids_; }
    // Whether a live session is registered under the network port number.
    bool HasNetworkSession(int port) const;

private:
    friend struct DriverManagerProbe;  // tests look at and set the polling state
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    template <class K>
    using DeviceOf = typename std::remove_pointer<decltype(std::declval<K&>().Create())>::type;

    // ---- creation (driver_manager_create.cpp) ----
    void CreateFromRow(const DeviceRow& row);
    template <class K>
    std::shared_ptr<DeviceOf<K>> CreateFromProvider(const std::string& key);
    void CreateDiDevice(const DeviceRow& row);
    void CreateAiDevice(const DeviceRow& row);
    void CreateSpDevice(const DeviceRow& row, const std::string& provider_key,
                        const std::string& driver);
    void CreateSocketDevice(const DeviceRow& row);
    void CreateLinkedSpDevice(int port_key, bool start);
    // Init through the device's call mutex; false when it threw.
    bool InitDevice(const std::shared_ptr<TAVVDevice>& device, uint32_t data_id,
                    const Json::Value& settings);
    // Files a polled serial device under its port key with its turn state;
    // the caller holds poll_mutex_.
    void FilePolledDevice(int port_key, const std::shared_ptr<TAVSPDevice>& device, uint32_t data_id);
    // The built-in door controller behind a serial device, if it is one.
    static std::shared_ptr<DoorXJL> AsDoorController(const std::shared_ptr<TAVSPDevice>& device);

    // ---- polling turn (driver_manager_serial.cpp) ----
    void OnHookedPortData(int port_key, std::vector<unsigned char>& bytes);
    // Publishes the rule results of the device's children, then its own.
    void PublishRoundResults(const PolledDevice& holder);
    void PublishRuleResult(uint32_t data_id);
    // Gives the turn to the devices of `devices` from `first` on, in order,
    // until one starts an exchange (RefreshStatus non-zero). False when none
    // did (the port rests).
    bool StartTurnFrom(const std::vector<PolledDevice>& devices, std::size_t first);
    std::vector<PolledDevice> DevicesOfPort(int port_key) const;  // poll_mutex_ held
    bool IsHooked(int port_key) const;
    void SendSPDataUp(int port_key, const unsigned char* bytes, uint32_t length);
    std::shared_ptr<ActivePlainTAVSession> SessionOfPort(int port) const;
    void ConnectNetworkSessions();
    void ArmRefreshTimer(Clock::duration after);
    Clock::duration RefreshPeriod() const;

    // ---- refresh pass (driver_manager_refresh.cpp) ----
    void RefreshPass();
    void RefreshPort(int port_key);
    void ArmNetworkTimer();

    // Runs `call` under the device's call mutex; an exception is logged
    // with the data id and `what`, and the result is false.
    bool CallDevice(const std::shared_ptr<TAVVDevice>& device, const char* what,
                    const std::function<void()>& call);
    std::recursive_mutex& CallMutexOf(const TAVVDevice* device);

    DatabaseHelper& database() const;
    CacheHelper& cache() const;

    DriverManagerOptions options_;
    std::shared_ptr<DriverThresholds> thresholds_;

    // ---- fields of the controller ----
    std::map<int, std::vector<DeviceRow>> linked_rows_;
    std::vector<int> linked_ports_;
    Strand strand_;
    std::multimap<int, std::shared_ptr<TAVDIDevice>> di_devices_;
    std::multimap<int, std::shared_ptr<TAVAIDevice>> ai_devices_;
    std::map<int, std::shared_ptr<TAVSPDevice>> type5_devices_;
    std::map<unsigned, Clock::time_point> last_rx_;
    std::map<unsigned, Clock::time_point> last_report_;
    std::map<unsigned, bool> turn_;
    std::map<int, bool> port_hold_;
    bool control_forced_ = false;
    std::multimap<int, std::shared_ptr<TAVSPDevice>> sp_devices_;
    std::vector<int> sp_ports_;
    std::map<unsigned, std::shared_ptr<TAVSocketDevice>> socket_devices_;
    std::map<unsigned, int> stall_counts_;
    std::array<SpDeviceMap, kAddressSlots> address_maps_;
    std::array<std::shared_ptr<TAVSPDevice>, kAddressSlots> port_devices_;
    std::map<unsigned, DeviceRow> rows_;
    boost::asio::steady_timer refresh_timer_;
    std::atomic<bool> refresh_started_{false};
    boost::asio::io_context& work_io_context_;
    std::map<int, unsigned> port_claims_;
    std::map<int, Clock::time_point> claim_times_;
    boost::mutex mutex_;  // held by the refresh pass around the rule-only devices
    std::vector<unsigned> type6_ids_;
    std::vector<std::shared_ptr<DoorXJL>> door_devices_;
    unsigned venv_data_id_ = 0;
    std::vector<unsigned> env_model_ids_;
    boost::asio::steady_timer network_timer_;
    std::map<int, std::weak_ptr<ActivePlainTAVSession>> network_sessions_;
    std::map<int, bool> io_first_flags_;
    std::string venv_threshold_setting_;

    // ---- guards ----
    mutable std::mutex poll_mutex_;
    mutable std::mutex network_mutex_;
    std::mutex network_timer_mutex_;  // arming against Stop
    std::map<const TAVVDevice*, std::unique_ptr<std::recursive_mutex>> call_mutexes_;  // poll_mutex_
    std::map<const TAVVDevice*, uint32_t> polled_ids_;                                  // poll_mutex_
    std::atomic<bool> stopping_{false};
};
