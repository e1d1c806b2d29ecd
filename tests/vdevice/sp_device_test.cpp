// TAVSPDevice: the exchange bookkeeping, the bounded receive buffer and
// the slots of the serial operations.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/plugin_recording_controller.h"
#include "support/plugin_vtable_slot.h"
#include "vdevice/tav_sp_device.h"

namespace {

using tavtest::RecordingController;

// Test double that exposes the protected receive buffer and sets the stall time, so the tests can
// call AppendReceived directly and wait milliseconds instead of the default eleven seconds.
class SerialDevice : public TAVSPDevice {
public:
    explicit SerialDevice(std::chrono::milliseconds stall = std::chrono::seconds(11)) {
        stall_after_ = stall;
    }
    int LoadFromBuffer(const char*, uint32_t) override { return 0; }
    bool Append(const std::vector<unsigned char>& bytes) {
        return AppendReceived(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    uint32_t Buffered() const { return recv_length_; }
    const unsigned char* Buffer() const { return recv_buffer_; }
};

// Returns n bytes counting up from first and wrapping past 255, so the chunks can be told apart.
std::vector<unsigned char> Bytes(std::size_t n, unsigned char first = 0) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(first + i);
    return v;
}

TEST(ReceiveBuffer, FiveThousandBytesNeverGoPastTheBuffer) {
    SerialDevice device;
    std::size_t accepted = 0;
    // Chunks 0 to 39 fill 4000 bytes; chunk 40 would need 4100 of the 4096, so it is refused
    // whole, and so is every later chunk.
    for (int chunk = 0; chunk < 50; ++chunk) {  // 50 x 100 bytes
        if (device.Append(Bytes(100, static_cast<unsigned char>(chunk)))) accepted += 100;
        ASSERT_LE(device.Buffered(), TAVSPDevice::kReceiveBufferSize);
    }
    EXPECT_EQ(accepted, 4000u);
    EXPECT_EQ(device.Buffered(), 4000u);
    // Index 3999 is the last byte of chunk 39, whose bytes run from 39 to 39 + 99.
    EXPECT_EQ(device.Buffer()[3999], static_cast<unsigned char>(39 + 99));  // last whole chunk

    SerialDevice whole;
    // A chunk larger than the whole buffer is refused without storing any part of it.
    EXPECT_FALSE(whole.Append(Bytes(5000)));
    EXPECT_EQ(whole.Buffered(), 0u);
}

TEST(ReceiveBuffer, FillsExactlyToItsSize) {
    SerialDevice device;
    EXPECT_TRUE(device.Append(Bytes(4095)));
    EXPECT_TRUE(device.Append(Bytes(1)));
    EXPECT_EQ(device.Buffered(), 4096u);
    // At 4096 no room is left, so even one byte is refused, while an empty chunk still succeeds
    // and changes nothing.
    EXPECT_FALSE(device.Append(Bytes(1)));
    EXPECT_TRUE(device.Append({}));
    EXPECT_EQ(device.Buffered(), 4096u);
}

TEST(Exchange, RefreshStartsAndResetEndsWithAnEmptyBuffer) {
    SerialDevice device;
    // These bytes were buffered before the turn began, so RefreshStatus drops them.
    device.Append(Bytes(10));
    EXPECT_FALSE(device.IsProcessing());
    EXPECT_EQ(device.RefreshStatus(), 0);  // the base sends nothing itself
    EXPECT_TRUE(device.IsProcessing());
    EXPECT_EQ(device.Buffered(), 0u);

    device.Append(Bytes(10));
    unsigned char chunk[3] = {1, 2, 3};
    EXPECT_EQ(device.process(chunk, sizeof chunk), 0);
    EXPECT_EQ(device.Buffered(), 10u);  // the base leaves storing to the device
    device.Reset();
    EXPECT_FALSE(device.IsProcessing());
    EXPECT_EQ(device.Buffered(), 0u);
}

TEST(Exchange, StallsAfterSilenceOnlyWhileProcessing) {
    // A 60 ms stall time, so each 80 ms sleep below goes past the limit.
    SerialDevice device(std::chrono::milliseconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_FALSE(device.IsStalled());  // no exchange yet
    device.RefreshStatus();
    EXPECT_FALSE(device.IsStalled());
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_TRUE(device.IsStalled());
    unsigned char byte = 0;
    device.process(&byte, 1);  // hearing something restarts the wait
    EXPECT_FALSE(device.IsStalled());
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_TRUE(device.IsStalled());
    device.Reset();
    EXPECT_FALSE(device.IsStalled());
}

TEST(Exchange, InitStartsFromAFreshExchange) {
    auto controller = std::make_shared<RecordingController>();
    SerialDevice device;
    device.RefreshStatus();
    device.Append(Bytes(5));
    // Init runs while an exchange is under way and bytes are buffered, to show that it clears
    // both.
    device.Init(controller, 3, Json::Value());
    EXPECT_FALSE(device.IsProcessing());
    EXPECT_EQ(device.Buffered(), 0u);
    EXPECT_EQ(device.OpenPort(), 1);
    // OpenPort passes the data id given to Init, the default bit rate of 9600 and the fixed 8 data
    // bits and 1 stop bit.
    EXPECT_EQ(controller->LastCall(), "OpenPort 3 9600 8 1");
}

// The numbers are positions in the plug-in contract's table; reordering or inserting virtual
// operations in TAVSPDevice or its bases would move them.
TEST(SerialLayout, OperationsKeepTheirSlots) {
    using D = TAVSPDevice;
    using tavtest::VtableSlot;
    EXPECT_EQ(VtableSlot(&D::Reset), 10);
    EXPECT_EQ(VtableSlot(&D::Init), 12);
    EXPECT_EQ(VtableSlot(&D::RefreshStatus), 23);
    EXPECT_EQ(VtableSlot(&D::process), 24);
    EXPECT_EQ(VtableSlot(&D::IsProcessing), 25);
    EXPECT_EQ(VtableSlot(&D::IsStalled), 26);
    EXPECT_EQ(VtableSlot(&D::SendData), 27);
    EXPECT_EQ(VtableSlot(&D::SendParityData), 28);
    EXPECT_EQ(VtableSlot(&D::OpenPort), 29);
    EXPECT_EQ(VtableSlot(&D::ClosePort), 30);
}

}  // namespace
