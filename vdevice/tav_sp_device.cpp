/*
 * Implements the serial device's exchange state. RefreshStatus empties the receive buffer, marks
 * an exchange as under way and stamps the time, process restamps it, and Reset or Init end the
 * exchange. IsStalled compares the time since the last stamp with stall_after_, and only while an
 * exchange is under way. The send and port operations forward to the controller with the device's
 * data id and return 0 when it is gone.
 */
#include "vdevice/tav_sp_device.h"

#include <cstring>

TAVSPDevice::TAVSPDevice() = default;
TAVSPDevice::~TAVSPDevice() = default;

void TAVSPDevice::Reset() {
    processing_ = false;
    ClearReceived();
}

int TAVSPDevice::Init(std::weak_ptr<TAVController> controller, uint32_t data_id,
                      const Json::Value& settings) {
    processing_ = false;
    ClearReceived();
    return TAVVDevice::Init(std::move(controller), data_id, settings);
}

int TAVSPDevice::RefreshStatus() {
    ClearReceived();
    processing_ = true;
    last_activity_ = std::chrono::steady_clock::now();
    return 0;
}

int TAVSPDevice::process(unsigned char* /*bytes*/, uint32_t /*length*/) {
    last_activity_ = std::chrono::steady_clock::now();
    return 0;
}

bool TAVSPDevice::IsProcessing() { return processing_; }

bool TAVSPDevice::IsStalled() {
    // Before any RefreshStatus, last_activity_ holds the clock's epoch, but processing_ is false
    // then, so that stamp never decides the answer.
    return processing_ && std::chrono::steady_clock::now() - last_activity_ >= stall_after_;
}

int TAVSPDevice::SendData(const unsigned char* bytes, uint32_t length) {
    const auto controller = Controller();
    return controller ? controller->SendData(data_id_, bytes, length) : 0;
}

int TAVSPDevice::SendParityData(const unsigned char* bytes, uint32_t length, EnumParity parity) {
    const auto controller = Controller();
    return controller ? controller->SendParityData(data_id_, bytes, length, parity) : 0;
}

int TAVSPDevice::OpenPort() {
    const auto controller = Controller();
    return controller ? controller->OpenPort(data_id_, bit_rate_, 8, 1) : 0;
}

int TAVSPDevice::ClosePort() {
    const auto controller = Controller();
    return controller ? controller->ClosePort(data_id_) : 0;
}

bool TAVSPDevice::AppendReceived(const unsigned char* bytes, uint32_t length) {
    // The test compares with the room left instead of adding to recv_length_, so a huge length
    // cannot wrap the sum; recv_length_ never exceeds the size, so the subtraction cannot
    // underflow. With 4000 stored, 96 bytes fit and 97 are refused.
    if (length > kReceiveBufferSize - recv_length_) return false;
    // An empty chunk copies nothing, so bytes is not read in that case.
    if (length != 0) std::memcpy(recv_buffer_ + recv_length_, bytes, length);
    recv_length_ += length;
    return true;
}
