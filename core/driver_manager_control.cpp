// DriverManager: synchronous device control. A control call asks one
// device, named by its data id, to carry out an action and waits for its
// answer. Digital and analogue inputs are called at once. A polled serial
// device must fit its command into the port's polling turn: an even action
// claims the port, waits until the exchange under way is over (or takes the
// turn by force), gives the device the turn and then runs its action; an
// odd action runs at once and touches no polling state.
//
// Every stage runs on the calling thread (see driver_manager.h): the state
// changes of a stage are one section under poll_mutex_, the waits between
// asks hold no lock, and the device's own call runs under its call mutex.
#include <algorithm>
#include <climits>
#include <string>
#include <thread>

#include "core/driver_manager.h"
#include "core/driver_manager_log.h"

using tav::driver::PrintError;
using tav::driver::Text;

namespace {

// Asks for the turn before a forced take-over (the last ask forces it).
constexpr int kTurnAsks = 20;
// A result of the action asking to send it once more.
constexpr int kSendAgain = 2;
// Status polls per round of DeviceIoControlAndWait, and the poll answer
// meaning "not done yet".
constexpr int kStatusPolls = 5;
constexpr int kStillBusy = -1;
// What a device that threw during its control call answers.
constexpr int kDeviceFailed = -1;

int PortKeyOfRow(int port) { return port <= 10000 ? port - 1 : port; }

// The status action that goes with an action (wrapping, never overflowing).
int StatusAction(int action) { return static_cast<int>(static_cast<unsigned>(action) + 1u); }

}  // namespace

int DriverManager::DeviceIoControl(uint32_t data_id, int action, const void* in, int in_len,
                                   void* out, int out_len, int& used) {
    const DeviceRow row = Row(data_id);
    if (!row) return -3;
    switch (row->dev_type) {
        case 0:
            return ControlInputDevice(di_devices_, row, action, in, in_len, out, out_len, used);
        case 1:
            return ControlInputDevice(ai_devices_, row, action, in, in_len, out, out_len, used);
        case 2:
            break;
        default:
            return -3;  // only inputs and polled serial devices take control calls
    }

    const int port_key = PortKeyOfRow(row->port);
    std::shared_ptr<TAVVDevice> device;
    {
        std::lock_guard<std::mutex> lock(poll_mutex_);
        const std::vector<PolledDevice> devices = DevicesOfPort(port_key);
        if (devices.empty()) return -5;
        for (const auto& polled : devices) {
            if (polled.id == data_id) {
                device = polled.device;
                break;
            }
        }
    }
    if (!device) return -3;

    // Odd actions do not use the line: no claim, no turn.
    const bool takes_turn = action % 2 == 0;
    if (takes_turn && ClaimPort(port_key, data_id)) WaitForTurn(port_key, data_id);
    return RunControl(device, data_id, port_key, takes_turn, action, in, in_len, out, out_len, used);
}

template <class Map>
int DriverManager::ControlInputDevice(const Map& devices, const DeviceRow& row, int action,
                                      const void* in, int in_len, void* out, int out_len,
                                      int& used) {
    std::shared_ptr<TAVVDevice> device;
    {
        std::lock_guard<std::mutex> lock(poll_mutex_);
        const auto range = devices.equal_range(row->port);
        if (range.first == range.second) return -5;
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second->DataId() == row->data_id) {
                device = it->second;
                break;
            }
        }
    }
    if (!device) return -3;
    return RunControl(device, row->data_id, 0, false, action, in, in_len, out, out_len, used);
}

bool DriverManager::ClaimPort(int port_key, uint32_t data_id) {
    std::lock_guard<std::mutex> lock(poll_mutex_);
    return turn_state_.Claim(port_key, data_id, Clock::now());
}

void DriverManager::WaitForTurn(int port_key, uint32_t data_id) {
    for (int ask = 0; ask < kTurnAsks; ++ask) {
        PollingTurn::Answer answer;
        bool forced_before = false;
        {
            std::lock_guard<std::mutex> lock(poll_mutex_);
            answer = turn_state_.Ask(port_key, IdsOf(DevicesOfPort(port_key)), data_id, ask, kTurnAsks,
                                     Clock::now());
            forced_before = turn_state_.Forced();
        }
        switch (answer) {
            case PollingTurn::Answer::kBusy:
                std::this_thread::sleep_for(options_.control_pause);
                continue;
            case PollingTurn::Answer::kForced:
                // Let the holder's last bytes go by before the command.
                std::this_thread::sleep_for(options_.control_forced_wait);
                return;
            case PollingTurn::Answer::kFree:
                if (forced_before) std::this_thread::sleep_for(options_.control_pause);
                return;
        }
    }
}

int DriverManager::RunControl(const std::shared_ptr<TAVVDevice>& device, uint32_t data_id,
                              int port_key, bool takes_turn, int action, const void* in,
                              int in_len, void* out, int out_len, int& used) {
    if (takes_turn) {
        std::lock_guard<std::mutex> lock(poll_mutex_);
        // One holder per port: whoever else holds the turn (a restart of the
        // port while this call waited, say) loses it.
        turn_state_.Take(port_key, IdsOf(DevicesOfPort(port_key)), data_id, Clock::now());
    }
    int result = kDeviceFailed;
    const bool ran = CallDevice(device, "DeviceIoControl", [&] {
        result = device->DeviceIoControl(action, in, in_len, out, out_len, used);
    });
    if (!ran) {
        PrintError(Text("DriverManager::DeviceIoControl data_id:", data_id, " action:", action,
                        " failed in the device, result ", kDeviceFailed, "\n"));
        result = kDeviceFailed;
    }
    // A command queued for a network port leaves at once.
    if (takes_turn) FlushNetworkPort(data_id);
    return result;
}

int DriverManager::DeviceIoControlString(uint32_t data_id, int action,
                                         const std::string& parameter) {
    int answer = 0;
    int used = 0;
    const int in_len = static_cast<int>(std::min<std::size_t>(parameter.size(), INT_MAX));
    const int result = DeviceIoControl(data_id, action, parameter.data(), in_len, &answer,
                                       static_cast<int>(sizeof answer), used);
    return result < 0 ? result : answer;
}

int DriverManager::DeviceIoControlAndWait(uint32_t data_id, int action,
                                          const std::string& parameter, int rounds) {
    int result = 0;
    int round = 0;
    do {
        result = DeviceIoControlString(data_id, action, parameter);
        if (result >= 0) {
            if (result == kSendAgain) {
                std::this_thread::sleep_for(options_.control_pause);
                result = DeviceIoControlString(data_id, action, parameter);
                if (result < 0) return result;
            }
            for (int poll = 0; poll < kStatusPolls; ++poll) {
                std::this_thread::sleep_for(options_.control_pause);
                result = DeviceIoControlString(data_id, StatusAction(action), "");
                if (result != kStillBusy) break;
            }
            if (result == 0) return 0;
        }
    } while (++round < rounds);
    return result;
}

void DriverManager::SetPortHold(uint32_t data_id, bool hold) {
    const DeviceRow row = Row(data_id);
    if (!row) return;
    std::lock_guard<std::mutex> lock(poll_mutex_);
    turn_state_.Hold(PortKeyOfRow(row->port), hold);
}
