// The controller interface as plug-ins see it: the slot of every operation
// and the default bodies of a controller that overrides nothing.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "device_api/tav_controller.h"
#include "support/plugin_vtable_slot.h"

namespace {

// Implements only what must be implemented.
class BareController : public TAVController {
public:
    int AddAlert(uint32_t, int, const std::string&, const std::string&, const std::string&,
                 uint16_t) override {
        return 0;
    }
    bool RestoreAlert(uint32_t, int, const std::string&, uint16_t) override { return false; }
    bool HasAlert(uint32_t, int, const std::string&, uint16_t) override { return false; }
};

// Additionally records the parity writes, to see what SendData turns into.
class ParityRecorder : public BareController {
public:
    struct Write {
        uint32_t id;
        std::string bytes;
        EnumParity parity;
    };
    std::vector<Write> writes;
    int SendParityData(uint32_t id, const unsigned char* bytes, uint32_t length,
                       EnumParity parity) override {
        writes.push_back({id, std::string(reinterpret_cast<const char*>(bytes), length), parity});
        return 17;
    }
};

TEST(ControllerDefaults, SendDataIsAParityWriteWithoutParity) {
    ParityRecorder controller;
    const unsigned char bytes[] = {0x01, 0x00, 0xff};
    EXPECT_EQ(controller.SendData(42, bytes, sizeof bytes), 17);
    ASSERT_EQ(controller.writes.size(), 1u);
    EXPECT_EQ(controller.writes[0].id, 42u);
    EXPECT_EQ(controller.writes[0].bytes, std::string("\x01\x00\xff", 3));
    EXPECT_EQ(controller.writes[0].parity, kParityNone);
}

TEST(ControllerDefaults, ValueReadsReportDataNotReady) {
    BareController controller;
    const auto expect_not_ready = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "数据未就绪");
        }
    };
    expect_not_ready([&] { controller.ReadDi(1); });
    expect_not_ready([&] { controller.ReadAi(1); });
    expect_not_ready([&] { controller.Get_SP_Value(7, "temp"); });
}

TEST(ControllerDefaults, OtherOperationsAnswerTheirNeutralValue) {
    BareController controller;
    const unsigned char byte = 0x55;
    const std::vector<rule_value> batch(2);
    EXPECT_EQ(controller.CheckThreshold(1, "v", 0, 1.5f), 0);
    EXPECT_EQ(controller.DoBatchCheckThreshold(1, batch), 0);
    EXPECT_EQ(controller.SaveHistory(1, 0, &byte, 1), 0);
    EXPECT_EQ(controller.OpenPort(1, 9600, 8, 1), 0);
    EXPECT_EQ(controller.ClosePort(1), 0);
    EXPECT_EQ(controller.SendData(1, &byte, 1), 0);
    EXPECT_EQ(controller.DelayData(1, 10), 0);
    EXPECT_EQ(controller.SendParityData(1, &byte, 1, kParityMark), 0);
    EXPECT_EQ(controller.SendDoData(1, '1'), 0);
    EXPECT_EQ(controller.SendDeviceData(1, 5001, &byte, 1), 0);
    EXPECT_FALSE(controller.SaveCache("k", "v", 1, 60));
    EXPECT_FALSE(controller.SaveCache("k", std::string("v")));
    std::string value = "untouched";
    EXPECT_FALSE(controller.GetCacheValue("k", value));
    EXPECT_EQ(value, "untouched");
    EXPECT_EQ(controller.Reserved2(), 0);
    EXPECT_EQ(controller.Reserved4(), -1);
    EXPECT_EQ(controller.Reserved5(), -1);
    EXPECT_EQ(controller.Reserved6(), -1);
    EXPECT_EQ(controller.Reserved7(), -1);
    EXPECT_EQ(controller.Reserved8(), -1);
    bool ran = false;
    controller.Post([&ran] { ran = true; });
    EXPECT_FALSE(ran);  // the interface itself runs no work
    controller.Reserved1();
    controller.Reserved3(1, 2.0);
    controller.SetThreshold(1, "v", "high", 1, "s", "msg", 1.0f);
    controller.SetAlertDelay(1, "s", 1.0f);
    controller.SetRestoreDelay(1, "s", 1.0f);
}

TEST(ControllerLayout, OperationsKeepTheirSlots) {
    using C = TAVController;
    using tavtest::VtableSlot;
    const std::vector<std::pair<const char*, long>> slots = {
        {"CheckThreshold", VtableSlot(&C::CheckThreshold)},
        {"DoBatchCheckThreshold", VtableSlot(&C::DoBatchCheckThreshold)},
        {"AddAlert", VtableSlot(&C::AddAlert)},
        {"RestoreAlert", VtableSlot(&C::RestoreAlert)},
        {"HasAlert", VtableSlot(&C::HasAlert)},
        {"SaveHistory", VtableSlot(&C::SaveHistory)},
        {"SetThreshold", VtableSlot(&C::SetThreshold)},
        {"SetAlertDelay", VtableSlot(&C::SetAlertDelay)},
        {"SetRestoreDelay", VtableSlot(&C::SetRestoreDelay)},
        {"OpenPort", VtableSlot(&C::OpenPort)},
        {"ClosePort", VtableSlot(&C::ClosePort)},
        {"SendData", VtableSlot(&C::SendData)},
        {"DelayData", VtableSlot(&C::DelayData)},
        {"SendParityData", VtableSlot(&C::SendParityData)},
        {"Reserved1", VtableSlot(&C::Reserved1)},
        {"SendDoData", VtableSlot(&C::SendDoData)},
        {"ReadDi", VtableSlot(&C::ReadDi)},
        {"ReadAi", VtableSlot(&C::ReadAi)},
        {"Get_SP_Value", VtableSlot(&C::Get_SP_Value)},
        {"SendDeviceData", VtableSlot(&C::SendDeviceData)},
        {"SaveCache(bytes)",
         VtableSlot(static_cast<bool (C::*)(const std::string&, const char*, uint32_t, uint32_t)>(
             &C::SaveCache))},
        {"SaveCache(text)",
         VtableSlot(static_cast<bool (C::*)(const std::string&, const std::string&)>(&C::SaveCache))},
        {"GetCacheValue", VtableSlot(&C::GetCacheValue)},
        {"Reserved2", VtableSlot(&C::Reserved2)},
        {"Reserved3", VtableSlot(&C::Reserved3)},
        {"Post", VtableSlot(&C::Post)},
        {"Reserved4", VtableSlot(&C::Reserved4)},
        {"Reserved5", VtableSlot(&C::Reserved5)},
        {"Reserved6", VtableSlot(&C::Reserved6)},
        {"Reserved7", VtableSlot(&C::Reserved7)},
        {"Reserved8", VtableSlot(&C::Reserved8)},
    };
    ASSERT_EQ(slots.size(), 31u);
    for (std::size_t i = 0; i < slots.size(); ++i)
        EXPECT_EQ(slots[i].second, static_cast<long>(i)) << slots[i].first;
}

}  // namespace
