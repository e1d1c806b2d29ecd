// DriverManager: the receive path of every port and the hand-over of its
// polling turn, the network serial-session registry, and the frame routing
// of the serial monitor.
//
// At most one device of a port key holds its turn; every byte received on
// the port goes to that device. When it reports its round finished the
// turn passes, after a pause kept by a timer, to the next device.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/dispatch.hpp>

#include "settings/settings.h"
#include "comm/connection_manager.h"
#include "core/driver_manager.h"
#include "core/driver_manager_log.h"
#include "core/modbus_crc.h"
#include "store/cache_helper.h"
#include "store/cache_helper_keys.h"

using tav::driver::Print;
using tav::driver::Text;

namespace {

bool Listed(const std::vector<int>& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

int DriverManager::AddressSlot(int port_index) {
    return (port_index >= 0 && port_index < kAddressSlots - 1) ? port_index : kAddressSlots - 1;
}

std::shared_ptr<TAVSPDevice>& DriverManager::PortDevice(int port_index) {
    return port_devices_[AddressSlot(port_index)];
}

DriverManager::SpDeviceMap& DriverManager::AddressMap(int port_index) {
    return address_maps_[AddressSlot(port_index)];
}

bool DriverManager::IsHooked(int port_key) const {
    return enable_sp_hook != 0 && Listed(sp_monitor, port_key);
}

std::vector<DriverManager::PolledDevice> DriverManager::DevicesOfPort(int port_key) const {
    std::vector<PolledDevice> devices;
    const auto range = sp_devices_.equal_range(port_key);
    for (auto it = range.first; it != range.second; ++it)
        devices.push_back({it->second, polled_ids_.at(it->second.get())});
    return devices;
}

void DriverManager::SendSPDataUp(int port_key, const unsigned char* bytes, uint32_t length) {
    if (options_.send_sp_data) {
        options_.send_sp_data(port_key, bytes, length);
    } else if (ConnectionManager* link = connection()) {
        link->SendSPData(port_key, bytes, length);
    }
}

void DriverManager::OnSPData(int port_key, const unsigned char* data, std::size_t size) {
    // Devices take their bytes as a writable buffer; they get a copy, so the
    // port's own buffer is never touched.
    const uint32_t length = static_cast<uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
    std::vector<unsigned char> bytes(data, data + length);

    if (IsHooked(port_key)) {
        OnHookedPortData(port_key, bytes);
        return;
    }

    std::vector<PolledDevice> devices;
    std::size_t holder_at = 0;
    {
        std::lock_guard<std::mutex> lock(poll_mutex_);
        devices = DevicesOfPort(port_key);
        if (!devices.empty()) {
            holder_at = turn_state_.HolderOf(IdsOf(devices));
            // Nobody holds the turn: the bytes belong to no exchange.
            if (holder_at == devices.size()) return;
            turn_state_.Heard(devices[holder_at].id, Clock::now());
        }
    }
    if (devices.empty()) {
        // No device is polled on this port: the bytes are the central
        // server's (start-up included, before the port's devices exist).
        SendSPDataUp(port_key, bytes.data(), length);
        return;
    }

    const PolledDevice holder_entry = devices[holder_at];
    const std::shared_ptr<TAVSPDevice>& holder = holder_entry.device;
    const uint32_t holder_id = holder_entry.id;
    int result = 0;
    // A device that throws has its round ended: the port goes on polling
    // the others, and the device is asked again at its next turn.
    CallDevice(holder, "process", [&] { result = holder->process(bytes.data(), length); });
    if (result != 0) {
        FlushNetworkPort(holder_id);
        return;
    }

    if (log_driver) Print(Text(" data_id:", holder_id, " return false;\n"));
    PublishRoundResults(holder_entry);

    PolledDevice successor;
    {
        std::lock_guard<std::mutex> lock(poll_mutex_);
        const std::optional<std::size_t> next =
            turn_state_.FinishRound(port_key, IdsOf(devices), holder_at, Listed(sp_loop, port_key));
        if (!next) return;
        successor = devices[*next];
    }

    // The pause is a timer on the port's turn: the delivering sample thread
    // goes back to the pool, so every port turns in parallel whatever the
    // number of sample threads.
    auto timer = std::make_shared<boost::asio::steady_timer>(strand_.get_inner_executor(),
                                                             options_.hand_over_pause);
    timer->async_wait([self = shared_from_this(), timer, port_key, holder_id,
                       successor](const boost::system::error_code&) {
        self->HandOverTurn(port_key, holder_id, successor);
    });
}

void DriverManager::HandOverTurn(int port_key, uint32_t holder_id, const PolledDevice& successor) {
    bool passed = false;
    {
        std::lock_guard<std::mutex> lock(poll_mutex_);
        passed = turn_state_.EndHandOver(port_key, holder_id, successor.id);
    }
    if (!passed) {
        ++handovers_ended_;
        return;
    }
    CallDevice(successor.device, "RefreshStatus", [&] { successor.device->RefreshStatus(); });
    FlushNetworkPort(successor.id);
    ++handovers_ended_;
}

void DriverManager::OnHookedPortData(int port_key, std::vector<unsigned char>& bytes) {
    std::shared_ptr<TAVSPDevice> device;
    {
        std::lock_guard<std::mutex> lock(poll_mutex_);
        device = PortDevice(port_key);
    }
    if (!device) return;
    CallDevice(device, "process", [&] {
        // Two 4-byte messages of the monitored line arrive as one chunk.
        if (bytes.size() == 8) {
            device->process(bytes.data(), 4);
            device->process(bytes.data() + 4, 4);
        } else {
            device->process(bytes.data(), static_cast<uint32_t>(bytes.size()));
        }
    });
}

void DriverManager::PublishRoundResults(const PolledDevice& holder) {
    std::vector<std::shared_ptr<TAVVDevice>> children;
    CallDevice(holder.device, "GetAllChildVDevices",
               [&] { children = holder.device->GetAllChildVDevices(); });
    for (const auto& child : children) {
        if (child) PublishRuleResult(child->DataId());
    }
    PublishRuleResult(holder.id);
}

void DriverManager::PublishRuleResult(uint32_t data_id) {
    std::string text;
    try {
        text = thresholds_->RunDynamicConfig(data_id);
    } catch (const std::exception& e) {
        tav::driver::PrintError(Text("DriverManager: dynamic rules of data_id ", data_id,
                                     " threw: ", e.what(), "\n"));
        return;
    } catch (...) {
        tav::driver::PrintError(
            Text("DriverManager: dynamic rules of data_id ", data_id, " threw an unknown exception\n"));
        return;
    }
    if (text.empty()) return;
    const std::string key = cache_keys::DynamicResult(data_id);
    if (!cache().SetCacheValue(key, text.data(), text.size(), cache_keys::kDynamicResultLifetime) &&
        log_driver)
        Print(Text("DriverManager set data_id ", data_id, " dynamic config memcache fail\n"));
}

std::vector<uint32_t> DriverManager::IdsOf(const std::vector<PolledDevice>& devices) {
    std::vector<uint32_t> ids;
    ids.reserve(devices.size());
    for (const auto& polled : devices) ids.push_back(polled.id);
    return ids;
}

bool DriverManager::StartTurnFrom(int port_key, const std::vector<PolledDevice>& devices,
                                  std::size_t first) {
    for (std::size_t i = first; i < devices.size(); ++i) {
        const auto& device = devices[i].device;
        const uint32_t data_id = devices[i].id;
        {
            std::lock_guard<std::mutex> lock(poll_mutex_);
            // A control call may have claimed the port, or taken its turn,
            // since the caller looked: the port is no longer ours to hand out.
            if (!turn_state_.Give(port_key, IdsOf(devices), data_id, Clock::now())) return false;
        }
        int started = 0;
        CallDevice(device, "RefreshStatus", [&] { started = device->RefreshStatus(); });
        if (started != 0) {
            FlushNetworkPort(data_id);
            std::lock_guard<std::mutex> lock(poll_mutex_);
            turn_state_.Heard(data_id, Clock::now());
            return true;
        }
        std::lock_guard<std::mutex> lock(poll_mutex_);
        turn_state_.SetTurn(data_id, false);
    }
    return false;
}

// ---- network serial sessions ----

void DriverManager::AddNetworkSession(const std::shared_ptr<ActivePlainTAVSession>& session) {
    if (!session) return;
    std::shared_ptr<ActivePlainTAVSession> older;
    {
        std::lock_guard<std::mutex> lock(network_mutex_);
        auto& entry = network_sessions_[session->id()];
        older = entry.lock();
        entry = session;
    }
    if (older && older != session) older->Close();
}

std::shared_ptr<ActivePlainTAVSession> DriverManager::SessionOfPort(int port) const {
    std::lock_guard<std::mutex> lock(network_mutex_);
    const auto it = network_sessions_.find(port);
    return it != network_sessions_.end() ? it->second.lock() : nullptr;
}

void DriverManager::FlushNetworkPort(uint32_t data_id) {
    const DeviceRow row = Row(data_id);
    if (!row || row->port <= 10000) return;
    if (const auto session = SessionOfPort(row->port)) session->Flush();
}

// ---- frame routing of the serial monitor ----

void DriverManager::RouteSPFrame(int port_index, unsigned char* bytes, uint32_t length) {
    if (length == 0) return;
    std::shared_ptr<TAVSPDevice> device;
    {
        std::lock_guard<std::mutex> lock(poll_mutex_);
        const SpDeviceMap& map = AddressMap(port_index);
        const bool catch_all = map.count(kCatchAllAddress) != 0;
        int address = 0;
        if (bytes[0] != '~') {
            if (!CheckModbusCrc(bytes, length % 65536)) return;
            address = catch_all ? kCatchAllAddress : bytes[0];
        } else {
            if (length <= 5) return;
            address = catch_all ? kCatchAllAddress : bytes[4] - '0';
        }
        const auto it = map.find(address);
        device = it != map.end() ? it->second : nullptr;
        PortDevice(port_index) = device;
    }
    if (device) CallDevice(device, "process", [&] { device->process(bytes, length); });
}

void DriverManager::SendSPCmd(int port_index, const unsigned char* bytes, std::size_t length) {
    if (log_driver) Print(Text("DriverManager::SendSPCmd ", port_index, " len: ", length, "\n"));
    // The routing runs later, on the strand: it works on its own copy, so
    // the caller may reuse its buffer at once.
    const uint32_t size = static_cast<uint32_t>(std::min<std::size_t>(length, UINT32_MAX));
    auto frame = std::make_shared<std::vector<unsigned char>>(bytes, bytes + size);
    boost::asio::dispatch(strand_, [self = shared_from_this(), port_index, frame] {
        self->RouteSPFrame(port_index, frame->data(), static_cast<uint32_t>(frame->size()));
    });
}
