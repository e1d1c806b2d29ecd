// The device kinds other than serial: the one operation the daemon calls on
// each, in its slot, and their base answers.
#include <gtest/gtest.h>

#include "vdevice/tav_ai_device.h"
#include "vdevice/tav_di_device.h"
#include "vdevice/tav_socket_device.h"
#include "support/plugin_vtable_slot.h"

namespace {

using tavtest::VtableSlot;

class Di : public TAVDIDevice {
public:
    int LoadFromBuffer(const char*, uint32_t) override { return 0; }
};
class Ai : public TAVAIDevice {
public:
    int LoadFromBuffer(const char*, uint32_t) override { return 0; }
};
class Socket : public TAVSocketDevice {
public:
    int LoadFromBuffer(const char*, uint32_t) override { return 0; }
};

TEST(DeviceKinds, BaseAnswersPassTheSampleOn) {
    Di di;
    EXPECT_EQ(di.OnDiValue('1', true), '1');
    EXPECT_EQ(di.OnDiValue('0', false), '0');
    Ai ai;
    EXPECT_EQ(ai.OnAiValue(-1234), -1234.0f);
    Socket socket;
    socket.Refresh();
}

TEST(DeviceKinds, CalledOperationsKeepTheirSlots) {
    EXPECT_EQ(VtableSlot(&TAVDIDevice::OnDiValue), 23);
    EXPECT_EQ(VtableSlot(&TAVAIDevice::OnAiValue), 23);
    EXPECT_EQ(VtableSlot(&TAVSocketDevice::Refresh), 26);  // the fourth it adds
}

}  // namespace
