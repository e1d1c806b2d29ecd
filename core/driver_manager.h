// DriverManager: the one controller of the daemon (gDriverManager).
//
// It loads the device plug-ins (its DriverPlugins member), creates one device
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
//    bytes may already arrive), rows_, env_model_ids_, the polling turn
//    (turn_state_), last_report_, io_first_flags_ and the current-device
//    slots;
//  - network_mutex_: network_sessions_.
// Each device has a call mutex of its own, held around every single call
// into it, so that two threads never run one device's code at once. Every
// such call is guarded: an exception is logged with the data id and the
// daemon goes on.
//
// Control calls run their stages on the calling thread, not on strand_:
// the claim, each ask for the port's turn and the hand-over of the turn are
// each one section under poll_mutex_, and the waits between them hold no
// lock. No stage waits for a pool thread, so a caller that is itself a
// sample thread (a rule action during OnSPData or ProcessIOData) can never
// block the stage it waits for, even with a single sample thread. Two
// holders of one port are ruled out by the state itself: a turn is handed
// out only while the port has no claim and no holder, and a control call
// that takes the turn clears every other holder of the port.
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
#include <optional>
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
#include "core/polling_turn.h"
#include "core/threshold_alert_lookup.h"
#include "device_api/tav_controller.h"
#include "serial/active_plain_tav_session.h"
#include "serial/io_data_sink.h"
#include "serial/sp_data_sink.h"
#include "store/persistent.h"

class CacheHelper;
class ConnectionManager;
class DatabaseHelper;
class DevManager;
class FsuBaseHAL;
class DoorXJL;

// Where the manager's collaborators and timings come from. The daemon uses
// the defaults; tests replace the collaborators and shorten the timings.
struct DriverManagerOptions {
    using Duration = std::chrono::steady_clock::duration;

    // Pause after a finished round before the next device of a port is asked.
    Duration hand_over_pause = std::chrono::milliseconds(500);
    // Period of the network serial-session supervision.
    Duration network_period = std::chrono::seconds(60);
    // Period of the refresh pass; zero: refresh_interval seconds (5 s when 0).
    Duration refresh_period = Duration::zero();
    // A holder that has received nothing for this long is stalled.
    Duration stall_after = std::chrono::seconds(11);
    // A control call's claim of a port lapses after this long.
    Duration claim_lapse = std::chrono::seconds(3);
    // Control calls: the pause between two asks for a port's turn (also
    // taken once a forced take-over has happened, and between the status
    // polls of DeviceIoControlAndWait); the wait after a forced take-over;
    // and how long a holder must have heard nothing to lose the turn at an
    // ask.
    Duration control_pause = std::chrono::milliseconds(200);
    Duration control_forced_wait = std::chrono::seconds(2);
    Duration control_quiet_holder = std::chrono::seconds(2);

    // Folder holding DIPlugins, AIPlugins, SPPlugins and SocketPlugins.
    std::string plugin_root = ".";
    // Required: the manager keeps alerts, devices and history here, caches
    // here, and checks values with this engine.
    DatabaseHelper* database = nullptr;
    CacheHelper* cache = nullptr;
    std::shared_ptr<DriverThresholds> thresholds;
    // The serial-port registry and the board layer; null: the unit has none
    // (port operations do nothing, inputs read as absent).
    DevManager* ports = nullptr;
    FsuBaseHAL* board = nullptr;
    // The central-server link of device reports and input status; null:
    // the one given by SetConnection (start-up makes the link after the
    // manager).
    ConnectionManager* connection = nullptr;
    // Serial-port bytes for the central server; empty: the link above.
    std::function<void(int port, const unsigned char* bytes, std::uint32_t length)> send_sp_data;
};

class DriverManager : public TAVController,
                      public OpenAlertLookup,
                      public SPDataSink,
                      public NetworkSPSink,
                      public IODataSink,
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
    // Throws std::invalid_argument without a database, cache or engine.
    DriverManager(boost::asio::io_context& sample, boost::asio::io_context& work,
                  DriverManagerOptions options);
    // The central-server link, made after the manager; set once before the
    // pools run.
    void SetConnection(ConnectionManager* link);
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

    // Services (driver_manager_services.cpp). Checks of a data id without
    // a device row answer 0. Alerts of an environment-model device belong
    // to the virtual environment device while env_mode is set.
    int CheckThreshold(uint32_t data_id, const std::string& var_name, int index,
                       float value) override;
    // Every value of the batch, in order; the results or'ed, low 8 bits.
    int DoBatchCheckThreshold(uint32_t data_id, const std::vector<rule_value>& batch) override;
    void SetThreshold(uint32_t data_id, const std::string& var_name, const std::string& type,
                      int level, const std::string& signal_id, const std::string& msg,
                      float value) override;
    void SetAlertDelay(uint32_t data_id, const std::string& signal_id, float seconds) override;
    void SetRestoreDelay(uint32_t data_id, const std::string& signal_id, float seconds) override;
    // Throws std::out_of_range ("<id>数据未在线") for a data id without a
    // registered device.
    float Get_SP_Value(uint32_t data_id, const std::string& var_name) override;
    int AddAlert(uint32_t data_id, int level, const std::string& signal_name,
                 const std::string& signal_id, const std::string& subject,
                 uint16_t index) override;
    bool RestoreAlert(uint32_t data_id, int level, const std::string& signal_id,
                      uint16_t index) override;
    bool HasAlert(uint32_t data_id, int level, const std::string& signal_id,
                  uint16_t index) override;
    // HasAlert with a store failure told apart (for the threshold engine).
    std::optional<bool> FindOpenAlert(uint32_t data_id, int level, const std::string& signal_id,
                                      uint16_t index) override;
    // One device_history row (while save_history is set): 1 stored, 0 not.
    // Data longer than the row's field is refused; the rest of the field
    // after shorter data is zero.
    int SaveHistory(uint32_t data_id, int unused, const unsigned char* bytes,
                    uint32_t length) override;
    // A device report: the device counts as alive, its bytes are cached
    // under the decimal data id and sent to the central server as a frame
    // of type 30, id 0. Returns 1.
    int SendDeviceData(uint32_t data_id, int tag, const unsigned char* bytes,
                       uint32_t length) override;
    bool SaveCache(const std::string& key, const char* bytes, uint32_t length,
                   uint32_t lifetime_seconds) override;
    bool SaveCache(const std::string& key, const std::string& value) override;
    bool GetCacheValue(const std::string& key, std::string& value) override;
    void Post(std::function<void()> work) override;

    // ---- the board's inputs (driver_manager_io.cpp) ----

    // One status batch of the board's DI and AI (from DevManager's refresh,
    // on a sample thread): the DI and AI devices get their values, their
    // rule results are published, and the batch goes to the central server.
    // Non-zero when the batch was sent on.
    int ProcessIOData(const char* di, int di_count, const unsigned short* ai,
                      int ai_count) override;
    // Power-meter blocks of 248 bytes for the type 5 devices, then the
    // whole buffer to the central server. Nothing in the daemon calls it.
    int ProcessPowerData(const unsigned char* bytes, uint32_t length);

    // ---- synchronous device control (driver_manager_control.cpp) ----

    // Runs the device's own DeviceIoControl and answers its result; -3 no
    // device row / kind not controllable / no such device on the port or
    // channel, -5 nothing of the row's kind on it, -2 the device has no
    // control operation, -1 the device threw. An even action on a polled
    // serial device first claims the port and waits (on the calling thread,
    // never on a pool) until the port's exchange is over or taken over, and
    // leaves the device holding the port's turn.
    int DeviceIoControl(uint32_t data_id, int action, const void* in, int in_len, void* out,
                        int out_len, int& used);
    // The parameter's bytes in, one int out: the result when negative,
    // otherwise the int the device wrote (0 when it wrote none).
    int DeviceIoControlString(uint32_t data_id, int action, const std::string& parameter);
    // The action, once more after a pause when it answers 2, then up to five
    // status polls (action + 1) until one answers other than -1; 0 when a
    // poll answered 0, else the next round, at most `rounds` rounds (at
    // least one). Returns the last result.
    int DeviceIoControlAndWait(uint32_t data_id, int action, const std::string& parameter,
                               int rounds);
    // Holds (or releases) the polling of the data id's port.
    void SetPortHold(uint32_t data_id, bool hold);

    // ---- read-only views, for diagnostics and tests ----

    DeviceRow Row(uint32_t data_id) const;
    // Data ids of the polled devices of a port key, in polling order.
    std::vector<uint32_t> PolledIds(int port_key) const;
    bool HoldsTurn(uint32_t data_id) const;
    unsigned venv_data_id() const { return venv_data_id_; }
    std::vector<unsigned> env_model_ids() const;
    const std::vector<unsigned>& type6_ids() const { return type6_ids_; }
    // Hand-over pauses that have ended, whether or not the turn passed.
    std::uint64_t handovers_ended() const { return handovers_ended_.load(); }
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
    // The end of the hand-over pause: the successor gets the turn if the
    // holder still has it and no claim or hold arrived meanwhile.
    void HandOverTurn(int port_key, uint32_t holder_id, const PolledDevice& successor);
    // Publishes the rule results of the device's children, then its own.
    void PublishRoundResults(const PolledDevice& holder);
    void PublishRuleResult(uint32_t data_id);
    // Gives the turn to the devices of `devices` from `first` on, in order,
    // until one starts an exchange (RefreshStatus non-zero). False when none
    // did (the port rests).
    // A device is given the turn only while the port has no other holder
    // and no control call claims it.
    bool StartTurnFrom(int port_key, const std::vector<PolledDevice>& devices, std::size_t first);
    static std::vector<uint32_t> IdsOf(const std::vector<PolledDevice>& devices);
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

    // ---- services ----
    // The data id an alert of `data_id` is stored under.
    uint32_t AlertOwner(uint32_t data_id) const;
    ConnectionManager* connection() const;

    // ---- control stages ----
    // Stage A: claims the port for the data id; false when it holds the
    // claim already (the wait for the turn is skipped).
    bool ClaimPort(int port_key, uint32_t data_id);
    // Stage B: asks for the turn until the port is free or taken by force.
    void WaitForTurn(int port_key, uint32_t data_id);
    // Stage C: for an even action the device takes the port's turn first.
    int RunControl(const std::shared_ptr<TAVVDevice>& device, uint32_t data_id, int port_key,
                   bool takes_turn, int action, const void* in, int in_len, void* out, int out_len,
                   int& used);
    template <class Map>
    int ControlInputDevice(const Map& devices, const DeviceRow& row, int action, const void* in,
                           int in_len, void* out, int out_len, int& used);

    // Runs `call` under the device's call mutex; an exception is logged
    // with the data id and `what`, and the result is false.
    bool CallDevice(const std::shared_ptr<TAVVDevice>& device, const char* what,
                    const std::function<void()>& call);
    std::recursive_mutex& CallMutexOf(const TAVVDevice* device);

    DatabaseHelper& database() const;
    CacheHelper& cache() const;

    // First, so that it goes last: the devices' code lives in its libraries.
    DriverPlugins plugins_;
    DriverManagerOptions options_;
    std::shared_ptr<DriverThresholds> thresholds_;
    PollingTurn turn_state_;  // poll_mutex_

    // ---- fields of the controller ----
    std::map<int, std::vector<DeviceRow>> linked_rows_;
    std::vector<int> linked_ports_;
    Strand strand_;
    std::multimap<int, std::shared_ptr<TAVDIDevice>> di_devices_;
    std::multimap<int, std::shared_ptr<TAVAIDevice>> ai_devices_;
    std::map<int, std::shared_ptr<TAVSPDevice>> type5_devices_;
    std::map<unsigned, Clock::time_point> last_report_;
    std::multimap<int, std::shared_ptr<TAVSPDevice>> sp_devices_;
    std::vector<int> sp_ports_;
    std::map<unsigned, std::shared_ptr<TAVSocketDevice>> socket_devices_;
    std::array<SpDeviceMap, kAddressSlots> address_maps_;
    std::array<std::shared_ptr<TAVSPDevice>, kAddressSlots> port_devices_;
    std::map<unsigned, DeviceRow> rows_;
    boost::asio::steady_timer refresh_timer_;
    std::atomic<bool> refresh_started_{false};
    boost::asio::io_context& work_io_context_;
    boost::mutex mutex_;  // held by the refresh pass around the rule-only devices
    std::vector<unsigned> type6_ids_;
    std::vector<std::shared_ptr<DoorXJL>> door_devices_;
    unsigned venv_data_id_ = 0;
    std::vector<unsigned> env_model_ids_;
    boost::asio::steady_timer network_timer_;
    std::map<int, std::weak_ptr<ActivePlainTAVSession>> network_sessions_;
    std::map<int, bool> io_first_flags_;
    std::string venv_threshold_setting_;
    std::vector<unsigned> unbatched_ai_ids_;  // AI devices told they are skipped; poll_mutex_

    // ---- guards ----
    mutable std::mutex poll_mutex_;
    mutable std::mutex network_mutex_;
    std::mutex network_timer_mutex_;  // arming against Stop
    std::map<const TAVVDevice*, std::unique_ptr<std::recursive_mutex>> call_mutexes_;  // poll_mutex_
    std::map<const TAVVDevice*, uint32_t> polled_ids_;                                  // poll_mutex_
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> handovers_ended_{0};
    std::atomic<ConnectionManager*> link_{nullptr};
};
