// DriverManager: the refresh pass, every refresh period on strand_. It feeds
// the watchdog key, publishes the rule-only devices, refreshes the socket
// devices and keeps every serial port polling: a resting port is
// restarted, a claim older than the claim lapse is dropped, and a holder
// that has heard nothing for the stall time is reset and loses the turn.
#include <exception>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/thread/locks.hpp>

#include "settings/settings.h"
#include "core/driver_manager.h"
#include "core/driver_manager_log.h"
#include "store/cache_helper.h"
#include "store/cache_helper_keys.h"

using tav::driver::Print;
using tav::driver::PrintError;
using tav::driver::Text;

namespace {

// From the third stall in a row on, every stall posts a "comm_fail" check.
constexpr int kStallsBeforeReport = 2;

}  // namespace

DriverManager::Clock::duration DriverManager::RefreshPeriod() const {
    if (options_.refresh_period != Clock::duration::zero()) return options_.refresh_period;
    // 0 means the default; so does a negative period, which would re-arm
    // at once for ever (the offline start says so once).
    return std::chrono::seconds(refresh_interval > 0 ? refresh_interval : 5);
}

void DriverManager::StartRefreshTimer() {
    if (refresh_started_.exchange(true)) return;
    boost::asio::post(strand_, [self = shared_from_this()] {
        self->ArmRefreshTimer(Clock::duration::zero());
    });
}

void DriverManager::ReportCommFail(uint32_t data_id) {
    const DeviceRow row = Row(data_id);
    if (!row) return;
    thresholds_->CheckThreshold(data_id, row->model, "comm_fail", "", 1, 0.0f);
}

void DriverManager::RefreshDevice(const boost::system::error_code&) {
    if (stopping_) return;
    try {
        RefreshPass();
    } catch (const std::exception& e) {
        PrintError(Text("DriverManager: refresh pass threw: ", e.what(), "\n"));
    } catch (...) {
        PrintError("DriverManager: refresh pass threw an unknown exception\n");
    }
    // Whatever happened above, polling must go on.
    if (refresh_started_) ArmRefreshTimer(RefreshPeriod());
}

void DriverManager::RefreshPass() {
    // Programs outside the daemon watch this key as its proof of life.
    cache().SetCacheValue(cache_keys::kFeedDog, cache_keys::kFeedDogValue,
                          std::char_traits<char>::length(cache_keys::kFeedDogValue),
                          cache_keys::kFeedDogLifetime);

    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        for (unsigned data_id : type6_ids_) PublishRuleResult(data_id);
    }

    std::vector<std::shared_ptr<TAVSocketDevice>> sockets;
    std::vector<int> ports;
    {
        std::lock_guard<std::mutex> lock(poll_mutex_);
        for (const auto& entry : socket_devices_) sockets.push_back(entry.second);
        ports = sp_ports_;
    }
    for (const auto& device : sockets) CallDevice(device, "Refresh", [&] { device->Refresh(); });

    for (int port_key : ports) RefreshPort(port_key);
}

void DriverManager::RefreshPort(int port_key) {
    if (log_driver) Print(Text("refresh ", port_key, " test 1\n"));
    if (IsHooked(port_key)) return;

    const Clock::time_point now = Clock::now();
    std::vector<PolledDevice> devices;
    std::size_t holder_at = 0;
    bool stalled = false;
    std::string examined;
    {
        std::lock_guard<std::mutex> lock(poll_mutex_);
        devices = DevicesOfPort(port_key);
        const PollingTurn::PortCheck check = turn_state_.Check(port_key, IdsOf(devices), now);
        if (check.skip || devices.empty()) return;
        holder_at = check.holder_at;
        stalled = check.stalled;
        if (log_driver) {
            for (std::size_t i = 0; i < devices.size() && i <= holder_at; ++i) {
                examined += Text("RefreshDevice:", port_key, " data_id:", devices[i].id, " status:",
                                 i == holder_at ? 1 : 0, "\n");
            }
        }
    }
    if (!examined.empty()) Print(examined);

    if (holder_at == devices.size()) {
        StartTurnFrom(port_key, devices, 0);  // the port rests: restart it
        return;
    }
    if (!stalled) return;

    const auto holder = devices[holder_at].device;
    const uint32_t holder_id = devices[holder_at].id;
    CallDevice(holder, "Reset", [&] { holder->Reset(); });
    int stalls = 0;
    {
        std::lock_guard<std::mutex> lock(poll_mutex_);
        stalls = turn_state_.Stall(holder_id);
    }
    if (stalls > kStallsBeforeReport && Row(holder_id)) {
        Post([self = shared_from_this(), holder_id] { self->ReportCommFail(holder_id); });
    }
    // The turn passes on: from the first device (the stalled one included)
    // when the holder was the last, else to the devices after it.
    const bool last = holder_at + 1 == devices.size();
    StartTurnFrom(port_key, devices, last ? 0 : holder_at + 1);
}
