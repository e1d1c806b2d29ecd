// TAVVDevice: defaults, initialisation, the forwarders when the controller
// is gone, the cache helpers, the pending threshold batch and the 7-byte
// time value. The forwarder-to-controller table itself is checked from
// inside a real plug-in (tests/plugins).
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "support/plugin_recording_controller.h"
#include "support/plugin_vtable_slot.h"
#include "vdevice/tav_vdevice.h"
#include "vdevice/ttime.h"

namespace {

using tavtest::RecordingController;

// Minimal concrete device: the loader is a stub, and ParseAppSetting records every settings object
// it receives and returns a chosen answer, so the tests can watch what Init passes on and what
// Init hands back.
class TestDevice : public TAVVDevice {
public:
    // Setting device_type_ is all IsSupportDevice needs; SupportsItsOwnTypeInAnyCase below matches
    // against this string.
    TestDevice() { device_type_ = "Meter-X"; }
    int LoadFromBuffer(const char*, uint32_t) override { return 0; }
    int ParseAppSetting(const Json::Value& settings) override {
        parsed.push_back(settings);
        return parse_answer;
    }
    std::vector<Json::Value> parsed;
    int parse_answer = 1;
    // Returns the protected pending batch by reference, so a test can inspect it and pass the same
    // vector back to DoBatchCheckThreshold.
    std::vector<rule_value>& Pending() { return pending_rules_; }
};

// With no controller and no values, DeviceIoControl answers -2 and Get_Value throws
// std::out_of_range instead of returning a default.
TEST(DeviceDefaults, BareDeviceHasNoControlNoValueAndNoChildren) {
    TestDevice device;
    int used = 0;
    EXPECT_EQ(device.DeviceIoControl(1, nullptr, 0, nullptr, 0, used), -2);
    EXPECT_THROW(device.Get_Value(1, "x"), std::out_of_range);
    EXPECT_TRUE(device.GetAllChildVDevices().empty());
    EXPECT_EQ(device.GetChildVDevice(0), nullptr);
}

// The match ignores case but must cover the whole type: the prefix "meter" and the empty string
// are both rejected.
TEST(DeviceDefaults, SupportsItsOwnTypeInAnyCase) {
    TestDevice device;
    EXPECT_TRUE(device.IsSupportDevice("meter-x"));
    EXPECT_TRUE(device.IsSupportDevice("METER-X"));
    EXPECT_FALSE(device.IsSupportDevice("meter"));
    EXPECT_FALSE(device.IsSupportDevice(""));
}

// Init's return value is whatever ParseAppSetting returns, here 5, and the whole settings object
// reaches it unchanged. SendDelayData then reaches the controller tagged with data id 1234.
TEST(DeviceInit, KeepsControllerAndDataIdThenParsesTheSettings) {
    auto controller = std::make_shared<RecordingController>();
    TestDevice device;
    Json::Value settings;
    settings["appSetting"]["doorId"] = 3;
    device.parse_answer = 5;
    EXPECT_EQ(device.Init(controller, 1234, settings), 5);
    EXPECT_EQ(device.DataId(), 1234u);
    ASSERT_EQ(device.parsed.size(), 1u);
    EXPECT_EQ(device.parsed[0], settings);
    device.SendDelayData(10);
    EXPECT_EQ(controller->LastCall(), "DelayData 1234 10");
}

// InitV takes a parent device instead of a controller. The child still reports its own data id,
// 77, in calls forwarded through the parent's controller.
TEST(DeviceInit, ChildSharesItsParentsController) {
    auto controller = std::make_shared<RecordingController>();
    TestDevice parent, child;
    parent.Init(controller, 1, Json::Value());
    EXPECT_EQ(child.InitV(&parent, 77, Json::Value()), 1);
    EXPECT_EQ(child.DataId(), 77u);
    child.SendDelayData(3);
    EXPECT_EQ(controller->LastCall(), "DelayData 77 3");
}

// The only shared_ptr to the controller dies at the end of the inner block. After that, senders
// return 0, cache calls return false without touching their output, and the threshold work
// callback is never run.
TEST(DeviceForwarders, ControllerGoneMeansNothingSentAndNothingReady) {
    TestDevice device;
    {
        auto controller = std::make_shared<RecordingController>();
        device.Init(controller, 9, Json::Value());
    }
    const unsigned char byte = 1;
    EXPECT_EQ(device.SendSP(1, &byte, 1, false), 0);
    EXPECT_EQ(device.SendDelayData(1), 0);
    EXPECT_EQ(device.SendDoData(0, '1'), 0);
    EXPECT_EQ(device.DoBatchCheckThreshold({}), 0);
    EXPECT_FALSE(device.SaveCache("k", "v", 1, 0));
    std::string value = "untouched";
    EXPECT_FALSE(device.GetCacheValue("k", value));
    EXPECT_EQ(value, "untouched");
    bool ran = false;
    device.CheckThresholdWork([&ran] { ran = true; });
    EXPECT_FALSE(ran);
    // Each reader must throw std::out_of_range with the fixed not-ready message, not return a
    // stale or default value.
    for (auto read : std::vector<std::function<void()>>{
             [&] { device.ReadDi(0); }, [&] { device.ReadAi(0); },
             [&] { device.Get_SP_Value(1, "x"); }}) {
        try {
            read();
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "数据未就绪");
        }
    }
}

// GetCacheInt reads the first four bytes little-endian: 2a 00 00 00 gives 42, and 01 01 00 00
// gives 1 + 256 = 257, with the extra bytes ignored. Fewer than four bytes, an empty value or a
// missing key return false and leave value at -1.
TEST(DeviceCache, IntegerNeedsAtLeastFourBytes) {
    auto controller = std::make_shared<RecordingController>();
    controller->cache["four"] = std::string("\x2a\x00\x00\x00", 4);
    controller->cache["six"] = std::string("\x01\x01\x00\x00\xff\xff", 6);
    controller->cache["three"] = std::string("\x2a\x00\x00", 3);
    controller->cache["empty"] = std::string();
    TestDevice device;
    device.Init(controller, 1, Json::Value());
    const struct {
        const char* key;
        bool found;
        int value;
    } cases[] = {{"four", true, 42}, {"six", true, 257}, {"three", false, -1},
                 {"empty", false, -1}, {"missing", false, -1}};
    for (const auto& c : cases) {
        int value = -1;
        EXPECT_EQ(device.GetCacheInt(c.key, value), c.found) << c.key;
        EXPECT_EQ(value, c.value) << c.key;
    }
}

// CheckThreshold only appends to the pending batch; nothing reaches the controller until
// DoBatchCheckThreshold is called. The index is truncated to 16 bits, so 70000 becomes 70000 -
// 65536 = 4464, as the recorded call shows.
TEST(DeviceThresholds, CheckThresholdCollectsMeasuredValuesForOneBatch) {
    auto controller = std::make_shared<RecordingController>();
    TestDevice device;
    device.Init(controller, 5, Json::Value());
    device.CheckThreshold("door_open_status", "开门状态", 1.0f, 1);
    device.CheckThreshold("temp", "温度", 21.5f, 70000);  // index is 16 bits
    ASSERT_EQ(device.Pending().size(), 2u);
    const rule_value& first = device.Pending()[0];
    EXPECT_FALSE(first.is_bool);
    EXPECT_EQ(first.var_name, "door_open_status");
    EXPECT_EQ(first.subject, "开门状态");
    EXPECT_EQ(first.value, 1.0f);
    EXPECT_EQ(first.index, 1);
    EXPECT_EQ(device.Pending()[1].index, static_cast<uint16_t>(70000));
    EXPECT_TRUE(controller->Calls().empty());  // collecting reaches nobody
    EXPECT_EQ(device.DoBatchCheckThreshold(device.Pending()), 1);
    EXPECT_EQ(controller->LastCall(),
              "DoBatchCheckThreshold 5 [door_open_status|开门状态|1|1][temp|温度|21.5|4464]");
}

// Slot numbers follow declaration order. Reordering or inserting a virtual shifts them, and code
// built against the earlier layout would then call the wrong method.
TEST(DeviceLayout, OperationsKeepTheirSlots) {
    using D = TAVVDevice;
    using tavtest::VtableSlot;
    // Slots 8 and 9 are the two destructors.
    EXPECT_EQ(VtableSlot(&D::Reset), 10);
    EXPECT_EQ(VtableSlot(&D::InitV), 11);
    EXPECT_EQ(VtableSlot(&D::Init), 12);
    EXPECT_EQ(VtableSlot(&D::ParseAppSetting), 13);
    EXPECT_EQ(VtableSlot(&D::IsSupportDevice), 14);
    EXPECT_EQ(VtableSlot(&D::GetChildVDevice), 15);
    EXPECT_EQ(VtableSlot(&D::GetAllChildVDevices), 16);
    EXPECT_EQ(VtableSlot(&D::SendSP), 17);
    EXPECT_EQ(VtableSlot(&D::SendDelayData), 18);
    EXPECT_EQ(VtableSlot(&D::SendDoData), 19);
    EXPECT_EQ(VtableSlot(&D::ReadDi), 20);
    EXPECT_EQ(VtableSlot(&D::ReadAi), 21);
    EXPECT_EQ(VtableSlot(&D::Get_SP_Value), 22);
    EXPECT_EQ(VtableSlot(&D::DeviceIoControl), 5);  // inherited slots stay put
}

// Byte 0 is the year minus 2000, clamped to 0 below 2000, so 2024 gives 0x18 = 24 and 1999 gives
// 0. The last byte is the weekday with Sunday as 0, so 2000-01-01, a Saturday, gives 6.
TEST(TTime, SevenBytesOfTheLocalTime) {
    using boost::posix_time::time_from_string;
    const struct {
        const char* time;
        std::array<unsigned char, 7> bytes;
    } cases[] = {
        {"2024-03-10 14:05:09", {0x18, 3, 10, 14, 5, 9, 0}},  // a Sunday
        {"2000-01-01 00:00:00", {0, 1, 1, 0, 0, 0, 6}},
        {"2031-12-31 23:59:59", {31, 12, 31, 23, 59, 59, 3}},
        {"1999-12-31 23:59:59", {0, 12, 31, 23, 59, 59, 5}},  // clamped year
    };
    for (const auto& c : cases) EXPECT_EQ(get_ttime(time_from_string(c.time)), c.bytes) << c.time;
    // A default-constructed ptime is not a date, and get_ttime answers it with all seven bytes
    // zero.
    EXPECT_EQ(get_ttime(boost::posix_time::ptime()), (std::array<unsigned char, 7>{}));
}

}  // namespace
