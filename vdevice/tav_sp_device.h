// TAVSPDevice: a device polled on a serial port.
//
// The daemon gives the device its port's polling turn (RefreshStatus),
// hands it the bytes that arrive while it holds the turn (process) and
// resets it when it stalls. The base keeps the exchange bookkeeping and a
// bounded receive buffer that subclasses fill and parse themselves.
//
// Added virtual operations, in contract order: RefreshStatus, process,
// IsProcessing, IsStalled, SendData, SendParityData, OpenPort, ClosePort.
#pragma once

#include <chrono>
#include <cstdint>

#include "device_api/enum_parity.h"
#include "vdevice/tav_vdevice.h"

class TAVSPDevice : public TAVVDevice {
public:
    static constexpr uint32_t kReceiveBufferSize = 4096;

    TAVSPDevice();
    ~TAVSPDevice() override;

    // Ends the exchange and empties the receive buffer.
    void Reset() override;
    // Starts from a fresh exchange state, then initialises as TAVVDevice.
    int Init(std::weak_ptr<TAVController> controller, uint32_t data_id,
             const Json::Value& settings) override;

    // The device's turn has come. The base marks an exchange as started and
    // empties the receive buffer; it sends nothing itself, so it returns 0.
    // A subclass calls it first, then sends its request and returns non-zero.
    virtual int RefreshStatus();
    // Bytes received while the device holds the turn. The base only notes
    // the time of arrival (it does not store the bytes; subclasses append
    // them with AppendReceived) and returns 0: with no protocol of its own
    // the exchange is over.
    virtual int process(unsigned char* bytes, uint32_t length);
    // Whether an exchange started and has not been reset.
    virtual bool IsProcessing();
    // Whether the exchange has heard nothing for stall_after_.
    virtual bool IsStalled();
    // A write without parity: controller SendData(data id, ...).
    virtual int SendData(const unsigned char* bytes, uint32_t length);
    // A write with this parity for this write only.
    virtual int SendParityData(const unsigned char* bytes, uint32_t length, EnumParity parity);
    // Opens the device's port at bit_rate_, 8 data bits, 1 stop bit.
    virtual int OpenPort();
    virtual int ClosePort();

protected:
    // Appends a received chunk to the receive buffer. A chunk that would not
    // fit is refused whole (false) and the buffer stays as it was, so a
    // runaway peer can never write past the buffer.
    bool AppendReceived(const unsigned char* bytes, uint32_t length);
    void ClearReceived() { recv_length_ = 0; }

    unsigned char recv_buffer_[kReceiveBufferSize] = {};
    uint32_t recv_length_ = 0;  // never above kReceiveBufferSize
    // Set by a subclass while a command of its own is under way; the base
    // never changes it.
    int busy_ = 0;
    int bit_rate_ = 9600;
    // How long an exchange may hear nothing before IsStalled says so.
    std::chrono::steady_clock::duration stall_after_ = std::chrono::seconds(11);

private:
    bool processing_ = false;
    std::chrono::steady_clock::time_point last_activity_{};
};
