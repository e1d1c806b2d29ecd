// DriverManager: construction and destruction, the offline start, the
// supervision of the network serial sessions, and the guarded device call.
#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "settings/settings.h"
#include <stdexcept>

#include "core/driver_manager.h"
#include "core/driver_manager_log.h"
#include "store/cache_helper.h"
#include "store/database_helper.h"

using tav::driver::Print;
using tav::driver::PrintError;
using tav::driver::Text;

namespace {

// The environment model's category of spdev_protocol rows.
const char kEnvironmentCategory[] = "机房环境";
// Model of the virtual environment device.
const char kVirtualEnvironment[] = "venv";

}  // namespace

namespace {

// The manager reaches the rest of the daemon only through what it is given.
std::shared_ptr<DriverThresholds> RequireCollaborators(const DriverManagerOptions& options) {
    // The check runs in the constructor's initializer list, so a manager without these
    // collaborators is never built. database() and cache() later dereference the pointers without
    // checking them.
    if (options.database == nullptr || options.cache == nullptr || !options.thresholds)
        throw std::invalid_argument("DriverManager needs a database, a cache and a threshold engine");
    return options.thresholds;
}

}  // namespace

// Both timers are constructed with an expiry, but nothing waits on them until ArmRefreshTimer or
// ArmNetworkTimer arms them.
DriverManager::DriverManager(boost::asio::io_context& sample, boost::asio::io_context& work,
                             DriverManagerOptions options)
    : options_(std::move(options)),
      thresholds_(RequireCollaborators(options_)),
      turn_state_(PollingTurn::Timing{options_.stall_after, options_.claim_lapse,
                                      options_.control_quiet_holder}),
      strand_(boost::asio::make_strand(sample)),
      refresh_timer_(sample, Clock::duration::zero()),
      work_io_context_(work),
      network_timer_(sample, options_.network_period) {}

DriverManager::~DriverManager() {
    // Device code lives in the plug-in libraries: every device goes first,
    // then the providers, and only then are the libraries closed.
    door_devices_.clear();
    type5_devices_.clear();
    for (auto& map : address_maps_) map.clear();
    for (auto& slot : port_devices_) slot.reset();
    sp_devices_.clear();
    socket_devices_.clear();
    di_devices_.clear();
    ai_devices_.clear();
    plugins_.ClearPlugins();
}

DatabaseHelper& DriverManager::database() const { return *options_.database; }

CacheHelper& DriverManager::cache() const { return *options_.cache; }

// This link is used only when the options gave no connection, as connection() shows.
void DriverManager::SetConnection(ConnectionManager* link) { link_ = link; }

// Runs in order: load plugins, collect the environment models, find the virtual environment row,
// register and create every row, create the linked devices, then start network supervision and the
// refresh timer.
void DriverManager::StartOfflineRun() {
    if (log_driver) Print("StartOfflineRun\n");
    plugins_.LoadPlugins(options_.plugin_root);

    std::vector<std::string> env_models;
    if (env_mode != 0) {
        // Only rows in env_mode use this. The virtual model is excluded so that venv's own alerts
        // are never redirected to itself.
        for (const auto& protocol : database().GetAllObjects<spdev_protocol>(0, -1)) {
            if (protocol->category == kEnvironmentCategory &&
                protocol->driver != kVirtualEnvironment) {
                env_models.push_back(protocol->driver);
                Print(Text("env model pushed ", protocol->driver, "\n"));
            }
        }
    }
    if (log_driver) Print(Text("envModelVec size is ", env_models.size(), "\n"));

    const std::vector<DeviceRow> rows = database().GetAllObjects<device>(0, -1);
    for (const auto& row : rows) {
        // Only the first "venv" row sets the virtual device's id and threshold text.
        if (row->model != kVirtualEnvironment) continue;
        venv_data_id_ = row->data_id;
        venv_threshold_setting_ = row->threshold_setting;
        if (log_driver) {
            Print(Text(" venv_data_id_ is ", venv_data_id_, " venv_threshold_setting:",
                       venv_threshold_setting_, "\n"));
        }
        break;
    }

    for (const auto& row : rows) {
        {
            std::lock_guard<std::mutex> lock(poll_mutex_);
            // A duplicate data id does not replace the stored row, but the duplicate still goes
            // through CreateFromRow below.
            rows_.emplace(row->data_id, row);  // the first row of a data id wins
        }
        if (log_driver) Print(Text("model is ", row->model, "\n"));
        if (env_mode != 0 &&
            std::find(env_models.begin(), env_models.end(), row->model) != env_models.end()) {
            {
                // Devices made above may already raise alerts, which read it.
                std::lock_guard<std::mutex> lock(poll_mutex_);
                env_model_ids_.push_back(row->data_id);
            }
            Print(Text(row->data_id, " pushed\n"));
        }
        CreateFromRow(row);
    }

    // Runs only after every row has been through CreateFromRow.
    for (int port_key : linked_ports_) CreateLinkedSpDevice(port_key, true);

    // Only a negative interval with no period in the options prints this. A zero interval prints
    // nothing.
    if (refresh_interval < 0 && options_.refresh_period == Clock::duration::zero())
        Print(Text("refresh_interval ", refresh_interval, " is not positive, using 5\n"));
    refresh_started_ = true;
    // Network supervision starts on the work context, not on the sample strand. shared_from_this
    // requires that the manager is owned by a shared_ptr.
    boost::asio::post(work_io_context_, [self = shared_from_this()] { self->StartNetworkSessions(); });
    ArmRefreshTimer(RefreshPeriod());
}

void DriverManager::ArmRefreshTimer(Clock::duration after) {
    // Once Stop has run, the timer is never armed again.
    if (stopping_) return;
    refresh_timer_.expires_after(after);
    // The handler runs on strand_, so RefreshDevice calls never overlap. The captured self keeps
    // the manager alive until the handler has run.
    refresh_timer_.async_wait(boost::asio::bind_executor(
        strand_, [self = shared_from_this()](const boost::system::error_code& error) {
            self->RefreshDevice(error);
        }));
}

void DriverManager::StartNetworkSessions() {
    if (stopping_) return;
    try {
        ConnectNetworkSessions();
    } catch (const std::exception& e) {
        PrintError(Text("DriverManager: network supervision threw: ", e.what(), "\n"));
    }
    // Whatever happened above, the supervision goes on.
    ArmNetworkTimer();
}

void DriverManager::ConnectNetworkSessions() {
    for (const auto& row : database().GetAllObjects<network_sp>(0, -1)) {
        if (row->ip.empty() || row->port == 0) continue;
        // Session ids are the row id plus 10000; row 3 gets session 10003.
        const int id = static_cast<int>(row->id) + 10000;
        {
            std::lock_guard<std::mutex> lock(network_mutex_);
            // operator[] adds an empty entry for a new id. An empty entry counts as expired, so
            // the first pass connects that row.
            auto& entry = network_sessions_[id];
            // An entry that still points to a live session skips the row. The lock ends before
            // connecting, so no connect runs while network_mutex_ is held.
            if (!entry.expired()) continue;
        }
        // One bad row must not keep the other rows from connecting, nor
        // stop the supervision.
        try {
            // The manager is passed only as a weak_ptr sink, so a session does not keep the
            // manager alive.
            auto session = std::make_shared<ActivePlainTAVSession>(
                work_io_context_, id, std::weak_ptr<NetworkSPSink>(shared_from_this()));
            // The port travels as 16 bits: 65536 + P connects to P.
            session->Connect(row->ip, static_cast<unsigned short>(row->port));
        } catch (const boost::system::system_error&) {
            Print(Text("network_sp row ", row->id, ": invalid address '", row->ip, "'\n"));
        } catch (const std::exception& e) {
            Print(Text("network_sp row ", row->id, ": ", e.what(), "\n"));
        }
    }
}

void DriverManager::ArmNetworkTimer() {
    // Stop sets stopping_ first and then cancels under this same mutex. So either the check here
    // sees stopping_, or the wait armed here is the one Stop cancels.
    std::lock_guard<std::mutex> lock(network_timer_mutex_);
    if (stopping_) return;
    network_timer_.expires_after(options_.network_period);
    // Not on the strand; the pending wait keeps the manager alive, and every
    // outcome but our own Stop runs the supervision again.
    network_timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
        // The error code is ignored. After a cancel by Stop, stopping_ is true and nothing runs.
        if (!self->stopping_) self->StartNetworkSessions();
    });
}

void DriverManager::ClearDevices() {
    // The containers are swapped out under the lock and the local copies are destroyed when the
    // function returns. This way device destructors never run while poll_mutex_ is held.
    // polled_ids_ is cleared in place.
    refresh_started_ = false;
    decltype(di_devices_) di;
    decltype(ai_devices_) ai;
    decltype(sp_devices_) sp;
    decltype(socket_devices_) sockets;
    {
        std::lock_guard<std::mutex> lock(poll_mutex_);
        di.swap(di_devices_);
        ai.swap(ai_devices_);
        sp.swap(sp_devices_);
        polled_ids_.clear();
        sockets.swap(socket_devices_);
    }
    // The devices go here, outside the lock.
}

void DriverManager::Stop() {
    // stopping_ is set before either cancel, so ArmRefreshTimer, ArmNetworkTimer and
    // StartNetworkSessions see it and do not re-arm.
    stopping_ = true;
    refresh_started_ = false;
    {
        std::lock_guard<std::mutex> lock(network_timer_mutex_);
        network_timer_.cancel();
    }
    // The refresh timer is armed on the strand; cancel it there.
    boost::asio::post(strand_, [self = shared_from_this()] { self->refresh_timer_.cancel(); });
}

bool DriverManager::CallDevice(const std::shared_ptr<TAVVDevice>& device, const char* what,
                               const std::function<void()>& call) {
    // Each device has its own recursive mutex. Calls into one device are serialised across
    // threads, and a nested call on the same device and thread does not deadlock.
    std::lock_guard<std::recursive_mutex> lock(CallMutexOf(device.get()));
    try {
        call();
        // Returns true only when the call finished without throwing. Any exception is logged with
        // the call's name and the data id, then false is returned.
        return true;
    } catch (const std::exception& e) {
        PrintError(Text("DriverManager: ", what, " of data_id ", device->DataId(),
                        " threw: ", e.what(), "\n"));
    } catch (...) {
        PrintError(Text("DriverManager: ", what, " of data_id ", device->DataId(),
                        " threw an unknown exception\n"));
    }
    return false;
}

std::recursive_mutex& DriverManager::CallMutexOf(const TAVVDevice* device) {
    std::lock_guard<std::mutex> lock(poll_mutex_);
    // The map is keyed by the device's address, and the mutex is created on first use under
    // poll_mutex_.
    auto& slot = call_mutexes_[device];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    return *slot;  // entries are never removed while the manager lives
}

DriverManager::DeviceRow DriverManager::Row(uint32_t data_id) const {
    std::lock_guard<std::mutex> lock(poll_mutex_);
    const auto it = rows_.find(data_id);
    // An unknown data id gives an empty DeviceRow, which callers test with !row.
    return it != rows_.end() ? it->second : DeviceRow();
}

std::vector<uint32_t> DriverManager::PolledIds(int port_key) const {
    std::vector<uint32_t> ids;
    std::lock_guard<std::mutex> lock(poll_mutex_);
    // The ids are copied out under the lock, so the caller gets a snapshot.
    for (const auto& polled : DevicesOfPort(port_key)) ids.push_back(polled.id);
    return ids;
}

bool DriverManager::HoldsTurn(uint32_t data_id) const {
    std::lock_guard<std::mutex> lock(poll_mutex_);
    return turn_state_.Holds(data_id);
}

std::vector<unsigned> DriverManager::env_model_ids() const {
    std::lock_guard<std::mutex> lock(poll_mutex_);
    // Returns a copy taken under the lock, because StartOfflineRun may still be appending.
    return env_model_ids_;
}

bool DriverManager::HasNetworkSession(int port) const { return SessionOfPort(port) != nullptr; }
