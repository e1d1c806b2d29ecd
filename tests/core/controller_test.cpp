// The controller interface as plug-ins see it: the slot of every operation
// and the default bodies of a controller that overrides nothing.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_api/tav_controller.h"
#include "support/plugin_vtable_slot.h"

namespace {

// Implements only what must be implemented.
class BareController : public TAVController {
public:
    // These bodies only return neutral values; no test below calls the three alert operations on
    // this class, so their results are never checked.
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
    // One captured SendParityData call, with the bytes copied into a std::string so the record
    // outlives the caller's buffer.
    struct Write {
        uint32_t id;
        std::string bytes;
        EnumParity parity;
    };
    // Every SendParityData call in arrival order, so a test can check both how many writes
    // happened and what each carried.
    std::vector<Write> writes;
    int SendParityData(uint32_t id, const unsigned char* bytes, uint32_t length,
                       EnumParity parity) override {
        // Building the string from pointer and length keeps the 0x00 in the middle of {0x01, 0x00,
        // 0xff}; a C-string constructor would stop at it and give one byte.
        writes.push_back({id, std::string(reinterpret_cast<const char*>(bytes), length), parity});
        // 17 is only a marker: seeing it come back from SendData shows that the default SendData
        // passes through whatever SendParityData returned.
        return 17;
    }
};

// The default SendData must make exactly one SendParityData call with the same id and bytes and
// kParityNone, and return that call's result.
TEST(ControllerDefaults, SendDataIsAParityWriteWithoutParity) {
    ParityRecorder controller;
    const unsigned char bytes[] = {0x01, 0x00, 0xff};
    // sizeof bytes is 3, so all three bytes, including the zero, must reach the recorder.
    EXPECT_EQ(controller.SendData(42, bytes, sizeof bytes), 17);
    ASSERT_EQ(controller.writes.size(), 1u);
    EXPECT_EQ(controller.writes[0].id, 42u);
    // The explicit length 3 is needed because the literal contains a zero byte that would
    // otherwise end the string after "\x01".
    EXPECT_EQ(controller.writes[0].bytes, std::string("\x01\x00\xff", 3));
    EXPECT_EQ(controller.writes[0].parity, kParityNone);
}

// Reads that return a value have no neutral answer, so their defaults throw std::out_of_range, and
// the message is compared byte for byte.
TEST(ControllerDefaults, ValueReadsReportDataNotReady) {
    BareController controller;
    // Fails the test if the call returns normally; an exception of any type other than
    // std::out_of_range is not caught here and fails the test as well.
    const auto expect_not_ready = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            // EXPECT_STREQ compares the raw UTF-8 bytes of what(), so any change to the message
            // text in the defaults breaks this check.
            EXPECT_STREQ(e.what(), "数据未就绪");
        }
    };
    expect_not_ready([&] { controller.ReadDi(1); });
    expect_not_ready([&] { controller.ReadAi(1); });
    expect_not_ready([&] { controller.Get_SP_Value(7, "temp"); });
}

// Every other operation that has a result answers 0, false or -1 by default and has no visible
// effect.
TEST(ControllerDefaults, OtherOperationsAnswerTheirNeutralValue) {
    BareController controller;
    const unsigned char byte = 0x55;
    // Two default-constructed rule_value entries, so DoBatchCheckThreshold is checked with a
    // non-empty batch.
    const std::vector<rule_value> batch(2);
    EXPECT_EQ(controller.CheckThreshold(1, "v", 0, 1.5f), 0);
    EXPECT_EQ(controller.DoBatchCheckThreshold(1, batch), 0);
    EXPECT_EQ(controller.SaveHistory(1, 0, &byte, 1), 0);
    EXPECT_EQ(controller.OpenPort(1, 9600, 8, 1), 0);
    EXPECT_EQ(controller.ClosePort(1), 0);
    EXPECT_EQ(controller.SendData(1, &byte, 1), 0);
    EXPECT_EQ(controller.DelayData(1, 10), 0);
    // Even with a parity other than kParityNone, the default SendParityData still answers 0.
    EXPECT_EQ(controller.SendParityData(1, &byte, 1, kParityMark), 0);
    EXPECT_EQ(controller.SendDoData(1, '1'), 0);
    EXPECT_EQ(controller.SendDeviceData(1, 5001, &byte, 1), 0);
    EXPECT_FALSE(controller.SaveCache("k", "v", 1, 60));
    EXPECT_FALSE(controller.SaveCache("k", std::string("v")));
    std::string value = "untouched";
    // A failed lookup must leave the out-parameter untouched; the next line checks that
    // "untouched" survives.
    EXPECT_FALSE(controller.GetCacheValue("k", value));
    EXPECT_EQ(value, "untouched");
    // Reserved2 answers 0, while Reserved4 through Reserved8 answer -1; the two groups differ.
    EXPECT_EQ(controller.Reserved2(), 0);
    EXPECT_EQ(controller.Reserved4(), -1);
    EXPECT_EQ(controller.Reserved5(), -1);
    EXPECT_EQ(controller.Reserved6(), -1);
    EXPECT_EQ(controller.Reserved7(), -1);
    EXPECT_EQ(controller.Reserved8(), -1);
    bool ran = false;
    // The callable must not run: ran stays false after Post returns.
    controller.Post([&ran] { ran = true; });
    EXPECT_FALSE(ran);  // the interface itself runs no work
}

// Records every call of an operation that has a result, to see that the
// operations without one do nothing at all by default.
class CallWatcher : public TAVController {
public:
    // Names of the overridden operations that were called, in call order; the test expects this to
    // stay empty.
    std::vector<std::string> calls;

    int AddAlert(uint32_t, int, const std::string&, const std::string&, const std::string&, uint16_t) override {
        return Note("AddAlert", 0);
    }
    bool RestoreAlert(uint32_t, int, const std::string&, uint16_t) override { return Note("RestoreAlert", false); }
    bool HasAlert(uint32_t, int, const std::string&, uint16_t) override { return Note("HasAlert", false); }
    int CheckThreshold(uint32_t, const std::string&, int, float) override { return Note("CheckThreshold", 0); }
    int DoBatchCheckThreshold(uint32_t, const std::vector<rule_value>&) override {
        return Note("DoBatchCheckThreshold", 0);
    }
    int SaveHistory(uint32_t, int, const unsigned char*, uint32_t) override { return Note("SaveHistory", 0); }
    int OpenPort(uint32_t, int, int, int) override { return Note("OpenPort", 0); }
    int ClosePort(uint32_t) override { return Note("ClosePort", 0); }
    int SendData(uint32_t, const unsigned char*, uint32_t) override { return Note("SendData", 0); }
    int DelayData(uint32_t, int) override { return Note("DelayData", 0); }
    int SendParityData(uint32_t, const unsigned char*, uint32_t, EnumParity) override {
        return Note("SendParityData", 0);
    }
    int SendDoData(int, char) override { return Note("SendDoData", 0); }
    bool ReadDi(int) override { return Note("ReadDi", false); }
    float ReadAi(int) override { return Note("ReadAi", 0.0f); }
    float Get_SP_Value(uint32_t, const std::string&) override { return Note("Get_SP_Value", 0.0f); }
    int SendDeviceData(uint32_t, int, const unsigned char*, uint32_t) override { return Note("SendDeviceData", 0); }
    bool SaveCache(const std::string&, const char*, uint32_t, uint32_t) override { return Note("SaveCache", false); }
    bool SaveCache(const std::string&, const std::string&) override { return Note("SaveCache", false); }
    bool GetCacheValue(const std::string&, std::string&) override { return Note("GetCacheValue", false); }
    int Reserved2() override { return Note("Reserved2", 0); }
    // Post has no result, so the value Note returns is discarded; the call is still recorded.
    void Post(std::function<void()>) override { Note("Post", 0); }
    int Reserved4() override { return Note("Reserved4", 0); }
    int Reserved5() override { return Note("Reserved5", 0); }
    int Reserved6() override { return Note("Reserved6", 0); }
    int Reserved7() override { return Note("Reserved7", 0); }
    int Reserved8() override { return Note("Reserved8", 0); }

private:
    // Records the name and returns result unchanged, so each override stays one expression; T is
    // deduced from the second argument, so 0.0f keeps float and false keeps bool.
    template <class T>
    T Note(const char* name, T result) {
        calls.push_back(name);
        return result;
    }
};

// The defaults of the operations without a result must not reach any overridden operation, which
// would show up in calls.
TEST(ControllerDefaults, OperationsWithoutAResultDoNothing) {
    // A plug-in may call these on a controller that does not override
    // them: they must neither throw nor act through another operation.
    CallWatcher controller;
    EXPECT_NO_THROW(controller.Reserved1());
    EXPECT_NO_THROW(controller.Reserved3(1, 2.0, "x"));
    EXPECT_NO_THROW(controller.SetThreshold(1, "v", "high", 1, "s", "msg", 1.0f));
    EXPECT_NO_THROW(controller.SetAlertDelay(1, "s", 1.0f));
    EXPECT_NO_THROW(controller.SetRestoreDelay(1, "s", 1.0f));
    // The streamed message is only evaluated when the expectation fails, that is when calls is
    // non-empty, so front() is valid there and names the first operation reached.
    EXPECT_TRUE(controller.calls.empty()) << controller.calls.front();
}

// Plug-ins built separately reach each operation through its vtable position, so the expected slot
// of each entry is its index in this list.
TEST(ControllerLayout, OperationsKeepTheirSlots) {
    using C = TAVController;
    using tavtest::VtableSlot;
    // The two SaveCache overloads need a static_cast to pick one; the byte-buffer overload must
    // sit directly before the text overload.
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
    // Pins the list at 31 entries so that removing an operation from the interface, or adding one,
    // shows up here.
    ASSERT_EQ(slots.size(), 31u);
    // Streaming the name tells which operation moved; all later entries shift with it.
    for (std::size_t i = 0; i < slots.size(); ++i)
        EXPECT_EQ(slots[i].second, static_cast<long>(i)) << slots[i].first;
}

}  // namespace
