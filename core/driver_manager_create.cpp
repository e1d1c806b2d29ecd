// DriverManager: one device object per `device` row, made by the provider
// of the row's model, initialised with its settings object, registered with
// the threshold engine and filed where the polling turn and the services
// find it. Runs on the main thread during the offline start, while bytes may
// already arrive: every map is filled under poll_mutex_.
#include <algorithm>
#include <exception>
#include <type_traits>

#include "settings/settings.h"
#include "core/driver_manager.h"
#include "devices/DoorXJL.h"
#include "core/driver_manager_log.h"
#include "core/driver_manager_settings.h"

using tav::driver::DeviceKind;
using tav::driver::LinkedRole;
using tav::driver::Print;
using tav::driver::PrintError;
using tav::driver::Text;

namespace {

int PortKeyOf(int port) { return port <= 10000 ? port - 1 : port; }

}  // namespace

void DriverManager::CreateFromRow(const DeviceRow& row) {
    switch (row->dev_type) {
        case 0:
            CreateDiDevice(row);
            thresholds_->LoadDynamicConfig(row->data_id);
            break;
        case 1:
            CreateAiDevice(row);
            thresholds_->LoadDynamicConfig(row->data_id);
            break;
        case 2:
        case 5: {
            thresholds_->LoadDynamicConfig(row->data_id);
            if (tav::driver::LinkedRoleOf(row->model) != LinkedRole::None) {
                // The rows of a linked device become one device after all rows.
                const int port_key = PortKeyOf(row->port);
                auto& rows = linked_rows_[port_key];
                if (rows.empty()) linked_ports_.push_back(port_key);
                rows.push_back(row);
                break;
            }
            const auto split = tav::driver::SplitSerialModel(row->model);
            CreateSpDevice(row, split.first, split.second);
            break;
        }
        case 4:
            CreateSocketDevice(row);
            break;
        case 6:
            thresholds_->LoadDynamicConfig(row->data_id);
            type6_ids_.push_back(row->data_id);
            break;
        default:
            break;  // type 3 and unknown types make nothing
    }
}

template <class K>
std::shared_ptr<DriverManager::DeviceOf<K>> DriverManager::CreateFromProvider(const std::string& key) {
    const DriverPlugins::ProviderMap<K>* providers = nullptr;
    if constexpr (std::is_same_v<K, TAVDIDeviceProvider>) providers = &plugins_.DiProviders();
    if constexpr (std::is_same_v<K, TAVAIDeviceProvider>) providers = &plugins_.AiProviders();
    if constexpr (std::is_same_v<K, TAVSPDeviceProvider>) providers = &plugins_.SpProviders();
    if constexpr (std::is_same_v<K, TAVSocketDeviceProvider>) providers = &plugins_.SocketProviders();
    const auto it = providers->find(key);
    if (it == providers->end() || !it->second) return nullptr;
    try {
        // Wrapped at once: this also links the device's own shared-from-this.
        return std::shared_ptr<DeviceOf<K>>(it->second->Create());
    } catch (const std::exception& e) {
        PrintError(Text("DriverManager: provider ", key, " threw: ", e.what(), "\n"));
    } catch (...) {
        PrintError(Text("DriverManager: provider ", key, " threw an unknown exception\n"));
    }
    return nullptr;
}

bool DriverManager::InitDevice(const std::shared_ptr<TAVVDevice>& device, uint32_t data_id,
                               const Json::Value& settings) {
    // Throws std::bad_weak_ptr when the manager is not owned by a shared_ptr.
    const std::weak_ptr<TAVController> self = std::static_pointer_cast<TAVController>(shared_from_this());
    return CallDevice(device, "Init", [&] { device->Init(self, data_id, settings); });
}

void DriverManager::CreateDiDevice(const DeviceRow& row) {
    if (log_driver) {
        Print(Text("CreateDiDevice data_id:", row->data_id, "Port:", row->port,
                   " extra_para:", row->extra_para, "\n"));
    }
    auto device = CreateFromProvider<TAVDIDeviceProvider>(row->model);
    if (!device) return;
    if (!InitDevice(device, row->data_id,
                    tav::driver::BuildDeviceSettings(*row, DeviceKind::DigitalInput, "")))
        return;
    thresholds_->RegisterDevice(row->data_id, device);
    std::lock_guard<std::mutex> lock(poll_mutex_);
    di_devices_.emplace(row->port, device);
}

void DriverManager::CreateAiDevice(const DeviceRow& row) {
    if (log_driver) {
        Print(Text("CreateAiDevice data_id:", row->data_id, "Port:", row->port,
                   " extra_para:", row->extra_para, "\n"));
    }
    auto device = CreateFromProvider<TAVAIDeviceProvider>(row->model);
    if (!device) return;
    if (!InitDevice(device, row->data_id,
                    tav::driver::BuildDeviceSettings(*row, DeviceKind::AnalogueInput, "")))
        return;
    thresholds_->RegisterDevice(row->data_id, device);
    std::lock_guard<std::mutex> lock(poll_mutex_);
    ai_devices_.emplace(row->port, device);
}

void DriverManager::CreateSpDevice(const DeviceRow& row, const std::string& provider_key,
                                   const std::string& driver) {
    const std::string& key = provider_key.empty() ? row->model : provider_key;
    if (log_driver) {
        Print(Text(" CreateSpDevice data_id:", row->data_id, "Port:", row->port,
                   " extra_para:", row->extra_para, "\n"));
    }
    auto device = CreateFromProvider<TAVSPDeviceProvider>(key);
    if (!device) {
        if (log_driver) {
            Print(Text("data_id:", row->data_id, "Port:", row->port, " Model: ", row->model,
                       " created failed"));
        }
        return;
    }

    if (log_driver) Print(Text("threshold:", row->threshold_setting, "\n"));
    const Json::Value settings = tav::driver::BuildDeviceSettings(*row, DeviceKind::Serial, driver);
    if (!settings.isMember("thresholdSetting")) Print("parse thresholdSetting failed\n");
    bool has_addr = false;
    int address = tav::driver::BusAddress(settings["appSetting"], has_addr);
    if (has_addr && log_driver) Print(Text("addr:", address, "\n"));

    // A door controller keeps its users and records in the manager's database.
    if (auto door = AsDoorController(device)) door->SetDatabase(&database());
    if (!InitDevice(device, row->data_id, settings)) return;

    const int port_index = row->port - 1;
    if (row->dev_type == 5) {
        // Only the first device of a port index is kept; a later one is
        // dropped before anything, the threshold engine included, knows it.
        std::lock_guard<std::mutex> lock(poll_mutex_);
        if (type5_devices_.count(port_index) != 0) return;
    }
    thresholds_->RegisterDevice(row->data_id, device);
    thresholds_->LoadDeviceThreshold(row->data_id, row->model, row->threshold_setting, "");

    std::lock_guard<std::mutex> lock(poll_mutex_);
    turn_state_.AddUnpolled(row->data_id);
    if (row->dev_type == 5) {
        type5_devices_.emplace(port_index, device);
        return;
    }
    if (address == 0) address = kCatchAllAddress;
    AddressMap(port_index)[address] = device;
    FilePolledDevice(PortKeyOf(row->port), device, row->data_id);
    if (row->model == "doorxjl") {
        if (auto door = AsDoorController(device)) door_devices_.push_back(door);
    }
}

void DriverManager::CreateSocketDevice(const DeviceRow& row) {
    auto device = CreateFromProvider<TAVSocketDeviceProvider>(row->model);
    if (!device) {
        if (log_driver) {
            Print(Text("CreateSocketDevice data_id:", row->data_id, " Model: ", row->model,
                       " created failed"));
        }
        return;
    }
    if (!InitDevice(device, row->data_id,
                    tav::driver::BuildDeviceSettings(*row, DeviceKind::Socket, "")))
        return;
    {
        // The first device of a data id is kept; a later one is dropped right
        // after its Init, before it reports or is registered.
        std::lock_guard<std::mutex> lock(poll_mutex_);
        if (socket_devices_.count(row->data_id) != 0) return;
    }
    CallDevice(device, "Refresh", [&] { device->Refresh(); });
    thresholds_->RegisterDevice(row->data_id, device);
    std::lock_guard<std::mutex> lock(poll_mutex_);
    socket_devices_.emplace(row->data_id, device);
}

void DriverManager::FilePolledDevice(int port_key, const std::shared_ptr<TAVSPDevice>& device,
                                     uint32_t data_id) {
    polled_ids_[device.get()] = data_id;
    sp_devices_.emplace(port_key, device);
    if (std::find(sp_ports_.begin(), sp_ports_.end(), port_key) == sp_ports_.end())
        sp_ports_.push_back(port_key);
    // A new device waits for its turn; its stall clock starts now.
    turn_state_.AddPolled(data_id, Clock::now());
}

void DriverManager::CreateLinkedSpDevice(int port_key, bool start) {
    Json::Value settings;
    DeviceRow rc_row;
    if (!tav::driver::BuildLinkedSettings(linked_rows_[port_key], settings, rc_row)) return;
    const std::string key = rc_row->model.substr(0, rc_row->model.size() - 3);
    auto device = CreateFromProvider<TAVSPDeviceProvider>(key);
    if (!device) return;
    const uint32_t data_id = rc_row->data_id;
    if (!InitDevice(device, data_id, settings)) return;

    // The children serve the "-ac" and "-dc" data ids; the linked device
    // itself is not registered.
    std::vector<std::shared_ptr<TAVVDevice>> children;
    CallDevice(device, "GetAllChildVDevices", [&] { children = device->GetAllChildVDevices(); });
    for (const auto& child : children) {
        if (child) thresholds_->RegisterDevice(child->DataId(), child);
    }
    {
        std::lock_guard<std::mutex> lock(poll_mutex_);
        FilePolledDevice(port_key, device, data_id);
        if (start) turn_state_.SetTurn(data_id, true);
    }
    if (!start || IsHooked(port_key)) return;
    CallDevice(device, "RefreshStatus", [&] { device->RefreshStatus(); });
    FlushNetworkPort(data_id);
}

std::shared_ptr<DoorXJL> DriverManager::AsDoorController(const std::shared_ptr<TAVSPDevice>& device) {
    return std::dynamic_pointer_cast<DoorXJL>(device);
}
