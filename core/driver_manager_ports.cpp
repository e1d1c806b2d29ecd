// DriverManager: the port and channel operations of the controller
// interface. A device names its port by its data id; board ports go to
// DevManager by index, network ports to their session (or nowhere: a
// network port is never opened, closed or delayed).
#include "settings/settings.h"
#include "core/driver_manager.h"
#include "core/driver_manager_log.h"
#include "hal/fsu_base_hal.h"
#include "serial/dev_manager.h"

using tav::driver::Print;
using tav::driver::Text;

namespace {

bool IsNetworkPort(int port) { return port > 10000; }

}  // namespace

int DriverManager::OpenPort(uint32_t data_id, int bit_rate, int char_size, int stop_bits) {
    const DeviceRow row = Row(data_id);
    if (!row) return 0;
    if (IsNetworkPort(row->port)) return 1;  // its session connects by itself
    const int index = row->port - 1;
    if (log_driver) Print(Text("DriverManager::OpenPort data_id:", data_id, " port:", index, "\n"));
    if (options_.ports != nullptr) options_.ports->OpenSP(index, bit_rate, char_size, stop_bits);
    return 1;
}

int DriverManager::ClosePort(uint32_t data_id) {
    const DeviceRow row = Row(data_id);
    if (!row) return 0;
    if (IsNetworkPort(row->port)) return 1;
    const int index = row->port - 1;
    if (log_driver) Print(Text("DriverManager::ClosePort data_id:", data_id, " port:", index, "\n"));
    if (options_.ports != nullptr) options_.ports->CloseSP(index);
    return 1;
}

int DriverManager::DelayData(uint32_t data_id, int count) {
    const DeviceRow row = Row(data_id);
    if (!row) return 0;
    if (!IsNetworkPort(row->port) && options_.ports != nullptr)
        options_.ports->DelayData(row->port - 1, count);
    return 1;
}

int DriverManager::SendParityData(uint32_t data_id, const unsigned char* bytes, uint32_t length,
                                  EnumParity parity) {
    const DeviceRow row = Row(data_id);
    if (!row) return 0;
    if (!IsNetworkPort(row->port)) {
        if (options_.ports != nullptr)
            options_.ports->WriteSP(row->port - 1, bytes, static_cast<int>(length), parity);
        return 1;
    }
    // A network port carries the bytes unchanged (no parity); they leave at
    // the next flush of the port. Without a live session they are dropped.
    if (const auto session = SessionOfPort(row->port))
        session->Send(bytes, static_cast<int>(length));
    return 1;
}

int DriverManager::SendDoData(int index, char value) {
    return options_.ports != nullptr ? options_.ports->WriteDO(index - 1, value) : 0;
}

bool DriverManager::ReadDi(int index) {
    return options_.board != nullptr && options_.board->GetDI(index - 1) == '1';
}

float DriverManager::ReadAi(int index) {
    return options_.board != nullptr ? options_.board->GetAI(index - 1) : -1.0f;
}
