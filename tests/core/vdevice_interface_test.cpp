// VDeviceInterface: the members the daemon defines for the device library
// and the plug-ins.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "device_api/vdevice_interface.h"
#include "support/plugin_vtable_slot.h"

namespace {

// A device class that overrides nothing it does not have to.
class BareDevice : public VDeviceInterface {
public:
    // The constructor sets the protected data_id_ and device_type_ directly, and
    // AccessorsAndRoundDone expects DataId() and DeviceType() to return exactly these values.
    BareDevice() {
        data_id_ = 31;
        device_type_ = "Bare";
    }
    // Each LoadFromBuffer call is stored with its explicit length, so zero bytes survive and whole
    // buffers can be compared.
    std::vector<std::string> loads;
    int load_answer = 1;
    int LoadFromBuffer(const char* bytes, uint32_t length) override {
        loads.emplace_back(bytes, length);
        return load_answer;
    }
};

TEST(VDeviceInterfaceDefaults, ControlIsNotImplemented) {
    BareDevice device;
    char out[8] = {};
    int used = 5;
    // The default DeviceIoControl answers -2 and does not touch the used count, so the 5 set
    // beforehand comes back unchanged.
    EXPECT_EQ(device.DeviceIoControl(1, "x", 1, out, sizeof out, used), -2);
    EXPECT_EQ(used, 5);
}

TEST(VDeviceInterfaceDefaults, ValueIsNotReady) {
    BareDevice device;
    try {
        device.Get_Value(31, "temp");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "数据未就绪");
    }
}

TEST(VDeviceInterfaceDefaults, LoadFromCacheHandsOverTheWholeText) {
    BareDevice device;
    EXPECT_EQ(device.LoadFromCache(""), 1);
    const std::string binary("\x00\x01\x00\x02", 4);
    device.load_answer = 0;
    // The text holds zero bytes, so this checks that LoadFromCache passes the string's full
    // length, and that it returns LoadFromBuffer's answer (1 for the empty text, then 0).
    EXPECT_EQ(device.LoadFromCache(binary), 0);
    ASSERT_EQ(device.loads.size(), 2u);
    EXPECT_EQ(device.loads[0].size(), 0u);
    EXPECT_EQ(device.loads[1], binary);
}

TEST(VDeviceInterfaceDefaults, AccessorsAndRoundDone) {
    BareDevice device;
    EXPECT_EQ(device.DataId(), 31u);
    EXPECT_EQ(device.DeviceType(), "Bare");
    EXPECT_FALSE(device.UseControllerDb());
    device.RoundDone();
}

TEST(VDeviceInterfaceLayout, OperationsKeepTheirSlots) {
    using D = VDeviceInterface;
    using tavtest::VtableSlot;
    // Slots 0 to 7 fix the order of the virtual members, so adding or reordering one shifts these
    // numbers and fails here.
    EXPECT_EQ(VtableSlot(&D::Get_Value), 0);
    EXPECT_EQ(VtableSlot(&D::LoadFromCache), 1);
    EXPECT_EQ(VtableSlot(&D::LoadFromBuffer), 2);
    EXPECT_EQ(VtableSlot(&D::DataId), 3);
    EXPECT_EQ(VtableSlot(&D::DeviceType), 4);
    EXPECT_EQ(VtableSlot(&D::DeviceIoControl), 5);
    EXPECT_EQ(VtableSlot(&D::RoundDone), 6);
    EXPECT_EQ(VtableSlot(&D::UseControllerDb), 7);
}

}  // namespace
