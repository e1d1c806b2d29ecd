/*
 * Carries out server commands by forwarding each one to the serial-port registry, the board layer
 * or the GPIO singleton. A null registry or board makes the command log its name and do nothing.
 */
#include "comm/device_frame_actions.h"

#include <climits>

#include "comm/comm_log.h"
#include "hal/fsu_base_hal.h"
#include "hal/sp_gpio.h"
#include "serial/dev_manager.h"
#include "device_api/enum_parity.h"

DevManager* DeviceFrameActions::Registry(const char* what) const {
    if (ports_ == nullptr) tav::comm::Log(std::string(what) + ": no serial-port registry");
    return ports_;
}

void DeviceFrameActions::OpenSP(int port, int bit_rate, int char_size, int stop_bits) {
    if (DevManager* dm = Registry("CMD_OPEN_SP")) dm->OpenSP(port, bit_rate, char_size, stop_bits);
}

void DeviceFrameActions::WriteSP(int port, const std::uint8_t* data, int length, int parity) {
    // Parity is passed through NormalizeParity before the registry sees it.
    if (DevManager* dm = Registry("CMD_DATA")) dm->WriteSP(port, data, length, NormalizeParity(parity));
}

void DeviceFrameActions::CloseSP(int port) {
    if (DevManager* dm = Registry("CMD_CLOSE_SP")) dm->CloseSP(port);
}

void DeviceFrameActions::DelayData(int port, unsigned count) {
    // An unsigned count above INT_MAX is clamped to fit the registry's int argument. For example,
    // 3,000,000,000 becomes 2,147,483,647.
    const int n = count > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(count);
    if (DevManager* dm = Registry("CMD_DELAY")) dm->DelayData(port, n);
}

void DeviceFrameActions::WriteGpioNum(int gpio, char value) {
    // GPIO writes go to the SPGpio singleton and never depend on the registry or the board
    // pointer.
    SPGpio::Instance().writeGpioNum(gpio, value);
}

int DeviceFrameActions::WriteBoardDo(int index, char value) {
    if (board_ == nullptr) {
        tav::comm::Log("CMD_WRITE_DO: no board layer");
        // -1 tells the caller that no board layer was given.
        return -1;
    }
    return board_->WriteDO(index, static_cast<char>(static_cast<signed char>(value)));
}

std::shared_ptr<FrameActions> MakeDeviceFrameActions(DevManager* ports, FsuBaseHAL* board) {
    return std::make_shared<DeviceFrameActions>(ports, board);
}
