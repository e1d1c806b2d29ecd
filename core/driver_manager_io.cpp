// DriverManager: the board's own inputs. Every status batch of DevManager's
// DI/AI refresh feeds the DI and AI devices, publishes their rule results
// and goes to the central server; the power-meter distribution of the
// type 5 devices is kept for a caller the daemon does not have.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "settings/settings.h"
#include "comm/connection_manager.h"
#include "core/driver_manager.h"
#include "devices/DoorXJL.h"
#include "core/driver_manager_log.h"
#include "core/tav_3rd_controller.h"

using tav::driver::Print;
using tav::driver::PrintError;
using tav::driver::Text;

namespace {

// The batch carries this many AI channels; channels above it are the
// board's virtual inputs and get 20000 + channel instead.
constexpr int kBatchAiChannels = 8;
constexpr int kVirtualAiBase = 20000;
// One power-meter block of ProcessPowerData.
constexpr uint32_t kPowerBlockSize = 248;

}  // namespace

int DriverManager::ProcessIOData(const char* di, int di_count, const unsigned short* ai,
                                 int ai_count) {
    // The door controllers look at their door inputs first.
    std::vector<std::shared_ptr<DoorXJL>> doors;
    std::vector<std::pair<int, std::shared_ptr<TAVDIDevice>>> di_devices;
    std::vector<std::pair<int, std::shared_ptr<TAVAIDevice>>> ai_devices;
    {
        std::lock_guard<std::mutex> lock(poll_mutex_);
        doors = door_devices_;
        di_devices.assign(di_devices_.begin(), di_devices_.end());
        ai_devices.assign(ai_devices_.begin(), ai_devices_.end());
    }

    for (const auto& door : doors) CallDevice(door, "OnDiChange", [&] { door->OnDiChangeEv(); });

    // An installed auxiliary controller sees the batch next and may
    // swallow it.
    TAV3rdController* const third = g3rdController;
    if (third != nullptr &&
        third->SendDeviceData(0, 0, 0, reinterpret_cast<const unsigned char*>(di),
                              di != nullptr ? di_count : 0) == 0)
        return 0;

    for (const auto& entry : di_devices) {
        // Plain names, not structured bindings: a C++17 lambda cannot capture those.
        const int channel = entry.first;
        const std::shared_ptr<TAVDIDevice>& device = entry.second;
        bool first = false;
        if (gFirstTime != 0) {
            std::lock_guard<std::mutex> lock(poll_mutex_);
            bool& seen = io_first_flags_[channel];
            first = !seen;
            seen = true;
        }
        // The device reads the board's latest sample of its channel.
        const char value = ReadDi(channel) ? '1' : '0';
        unsigned char kept = 0;
        CallDevice(device, "OnDiValue", [&] {
            kept = static_cast<unsigned char>(device->OnDiValue(value, first));
        });
        const uint32_t data_id = device->DataId();
        if (log_driver) Print(Text("before run check ", data_id, "\n"));
        PublishRuleResult(data_id);
        if (third != nullptr && third->SendDeviceData(data_id, 0, 0, &kept, 1) == 0) return 0;
    }

    const int batch_channels = std::min(kBatchAiChannels, ai != nullptr ? ai_count : 0);
    for (const auto& entry : ai_devices) {
        const int channel = entry.first;
        const std::shared_ptr<TAVAIDevice>& device = entry.second;
        const uint32_t data_id = device->DataId();
        int16_t raw = 0;
        if (channel > kBatchAiChannels) {
            raw = static_cast<int16_t>(kVirtualAiBase + channel);
        } else if (channel >= 1 && channel <= batch_channels) {
            raw = static_cast<int16_t>(ai[channel - 1]);
        } else {
            // A channel the batch does not carry is never read outside it.
            bool told = false;
            {
                std::lock_guard<std::mutex> lock(poll_mutex_);
                told = std::find(unbatched_ai_ids_.begin(), unbatched_ai_ids_.end(), data_id) !=
                       unbatched_ai_ids_.end();
                if (!told) unbatched_ai_ids_.push_back(data_id);
            }
            if (!told) {
                PrintError(Text("DriverManager::ProcessIOData ai channel ", channel, " of data_id ",
                                data_id, " is not in the batch; the device is skipped\n"));
            }
            continue;
        }
        float value = 0.0f;
        CallDevice(device, "OnAiValue", [&] { value = device->OnAiValue(raw); });
        if (log_driver) Print(Text("ai process ", channel, " ", data_id, " ", value, "\n"));
        PublishRuleResult(data_id);
    }

    ConnectionManager* link = connection();
    if (link == nullptr) return 0;  // nothing sent on: offered again next cycle
    return link->SendPortStatus(di, di_count, ai, ai_count);
}

int DriverManager::ProcessPowerData(const unsigned char* bytes, uint32_t length) {
    if (bytes == nullptr) length = 0;
    for (uint32_t block = 1; block <= length / kPowerBlockSize; ++block) {
        std::shared_ptr<TAVSPDevice> device;
        {
            std::lock_guard<std::mutex> lock(poll_mutex_);
            // Blocks count from 1 while type 5 devices are filed by port
            // index from 0: block i reaches the device of port i + 1.
            const auto it = type5_devices_.find(static_cast<int>(block));
            if (it != type5_devices_.end()) device = it->second;
        }
        if (!device) continue;
        // The device gets a copy: process may write into its buffer.
        std::vector<unsigned char> part(bytes + (block - 1) * kPowerBlockSize,
                                        bytes + block * kPowerBlockSize);
        CallDevice(device, "process", [&] { device->process(part.data(), kPowerBlockSize); });
        PublishRuleResult(device->DataId());
    }
    ConnectionManager* link = connection();
    return link != nullptr ? link->SendPowerStatus(bytes, length) : 0;
}
