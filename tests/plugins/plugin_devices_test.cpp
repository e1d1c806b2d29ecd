// Devices that real plug-ins make, built on our device library, driven
// through their providers with a recording controller: every forwarder of
// the library reaches the controller call it stands for, and the fake
// devices behave as their settings script them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "core/driver_plugins.h"
#include "support/plugin_fixture.h"
#include "support/plugin_recording_controller.h"
#include "support/test_support.h"

namespace {

using tavtest::ReadJournal;
using tavtest::RecordingController;

// The plug-in compares only the action number, so a different value here would fall through to
// "control_result" (0 by default), and every forwarder case would read back the untouched -999.
constexpr int kActionForward = 100;  // see fake_kit.h
// Every device is initialised with this id, so controller calls that carry a data id begin with 7,
// e.g. "DelayData 7 150".
constexpr uint32_t kDataId = 7;

// Each test installs the four fake plug-ins under a fresh temporary root and loads them. All
// devices append to one shared journal file that the tests read back.
class PluginDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* kind : {"fakesp", "fakedi", "fakeai", "fakesock"}) {
            // Anything other than the first three kinds lands in SocketPlugins. That is only
            // "fakesock" here.
            const std::string folder = std::string(kind) == "fakesp"    ? "SPPlugins"
                                       : std::string(kind) == "fakedi"  ? "DIPlugins"
                                       : std::string(kind) == "fakeai"  ? "AIPlugins"
                                                                        : "SocketPlugins";
            tavtest::InstallPlugin(kind, root_ / (folder + "/" + kind + ".so"));
        }
        plugins_.LoadPlugins(root_.path());
        // Stops the test at once if any install or load failed. Later lookups with at() would
        // throw otherwise.
        ASSERT_EQ(plugins_.Libraries().size(), 4u);
    }

    // Settings object with a journal and the given extra "appSetting" members.
    Json::Value Settings(Json::Value app = Json::Value(Json::objectValue)) {
        // Set after the caller's members, so it overrides any "journal" they passed. `app` is
        // taken by value, so the caller's object is unchanged.
        app["journal"] = journal_;
        Json::Value settings;
        settings["appSetting"] = app;
        return settings;
    }

    template <class Device>
    std::shared_ptr<Device> Made(Device* raw, const Json::Value& settings) {
        // Takes ownership of the raw pointer from Create before Init runs. Init makes the device
        // journal its "Init 7 ..." line.
        std::shared_ptr<Device> device(raw);
        device->Init(controller_, kDataId, settings);
        return device;
    }

    std::shared_ptr<TAVSPDevice> Serial(Json::Value app = Json::Value(Json::objectValue)) {
        return Made(plugins_.SpProviders().at("fakesp")->Create(), Settings(app));
    }

    // Calls one forwarder from inside the plug-in; returns its result.
    static int Forward(TAVVDevice& device, const std::string& name, int* status = nullptr) {
        // -999 marks "nothing written". A forwarder that throws returns -7 without calling
        // WriteInt, so `result` keeps this value.
        int result = -999, used = 0;
        const int rc = device.DeviceIoControl(kActionForward, name.data(),
                                              static_cast<int>(name.size()), &result,
                                              sizeof result, used);
        if (status != nullptr) *status = rc;
        return result;
    }

    // Members initialise in declaration order, so root_ must come before journal_, whose path is
    // built from it.
    tavtest::TempDir root_{"tav-plugin-devices"};
    std::string journal_ = root_ / "journal.txt";
    DriverPlugins plugins_;
    std::shared_ptr<RecordingController> controller_ = std::make_shared<RecordingController>();
};

// One row per forwarder. It pairs the name the plug-in dispatches on with the single call string
// the recording controller should log.
struct ForwarderCase {
    const char* forwarder;
    const char* controller_call;
    int result;  // what the forwarder hands back, from the scripted controller answers
};

// The device's own view (0-based channels, its data id implied) against the
// controller's (1-based channels, data id passed).
const ForwarderCase kCommonForwarders[] = {
    {"SendSP", "SendDeviceData 7 5001 010203", 1},
    {"SendDelayData", "DelayData 7 150", 1},
    {"SendDoData", "SendDoData 3 1", 1},
    {"ReadDi", "ReadDi 5", 1},
    {"ReadAi", "ReadAi 1", 25},
    {"Get_SP_Value", "Get_SP_Value 9 temp", 42},
    {"CheckThreshold", "DoBatchCheckThreshold 7 [door_open_status|开门状态|1|1]", 1},
    {"CheckThresholdWork", "Post", 1},
    {"SaveCache", "SaveCache k 616263 60", 1},
    {"GetCacheValue", "GetCacheValue k", 3},
};

// Only a device built on TAVSPDevice compiles these branches of Forward. On the other kinds these
// names fall through to -100, so they run on the serial device alone.
const ForwarderCase kSerialForwarders[] = {
    {"SendParityData", "SendParityData 7 09 3", 1},
    {"SendData", "SendParityData 7 aa55 0", 1},  // the controller's own SendData
    {"OpenPort", "OpenPort 7 9600 8 1", 1},
    {"ClosePort", "ClosePort 7", 1},
};

// The cached "abc" makes GetCacheValue answer its length, 3.
TEST_F(PluginDeviceTest, EveryForwarderReachesItsControllerCall) {
    controller_->cache["k"] = "abc";
    std::vector<std::shared_ptr<TAVVDevice>> devices{
        Serial(),
        Made(plugins_.DiProviders().at("fakedi")->Create(), Settings()),
        Made(plugins_.AiProviders().at("fakeai")->Create(), Settings()),
        Made(plugins_.SocketProviders().at("fakesock")->Create(), Settings()),
    };
    for (const auto& device : devices) {
        for (const auto& c : kCommonForwarders) {
            // Clearing before each case means exactly one recorded call is expected per forwarder.
            controller_->ClearCalls();
            EXPECT_EQ(Forward(*device, c.forwarder), c.result) << device->DeviceType() << " " << c.forwarder;
            EXPECT_EQ(controller_->Calls(), std::vector<std::string>{c.controller_call})
                << device->DeviceType() << " " << c.forwarder;
        }
    }
    for (const auto& c : kSerialForwarders) {
        controller_->ClearCalls();
        // devices[0] is the serial device from Serial().
        EXPECT_EQ(Forward(*devices[0], c.forwarder), c.result) << c.forwarder;
        EXPECT_EQ(controller_->Calls(), std::vector<std::string>{c.controller_call}) << c.forwarder;
    }
}

TEST_F(PluginDeviceTest, CacheIntegerComesBackInTheUnitsByteOrder) {
    const int user_id = 0x01020304;
    // Stores the int's four bytes in host order. GetCacheInt must hand back the same value,
    // 0x01020304.
    controller_->cache["k"] = std::string(reinterpret_cast<const char*>(&user_id), 4);
    auto device = Serial();
    EXPECT_EQ(Forward(*device, "GetCacheInt"), user_id);
    // Two bytes cannot fill an int, so GetCacheInt fails and Forward answers -1.
    controller_->cache["k"] = "ab";  // too short for an int
    EXPECT_EQ(Forward(*device, "GetCacheInt"), -1);
}

TEST_F(PluginDeviceTest, ForwardersOfADeviceWhoseControllerIsGone) {
    auto device = Serial();
    // Drops the fixture's only reference to the controller. SendSP and OpenPort still return 0.
    // ReadDi throws out_of_range, which DeviceIoControl catches, journals and turns into -7.
    controller_.reset();
    EXPECT_EQ(Forward(*device, "SendSP"), 0);
    EXPECT_EQ(Forward(*device, "OpenPort"), 0);
    int status = 0;
    Forward(*device, "ReadDi", &status);
    EXPECT_EQ(status, -7);
    const auto journal = ReadJournal(journal_);
    EXPECT_EQ(journal.back(), "forward ReadDi threw 数据未就绪");
}

// The device appends CRC 0x0BC4 low byte first, giving "c40b". With parity 0 it sends through
// SendData, which the controller logs as SendParityData.
TEST_F(PluginDeviceTest, SerialDeviceRunsItsScriptedExchange) {
    Json::Value app;
    app["request"] = "01 03 00 00 00 02";
    app["report_type"] = 9;
    auto device = Serial(app);
    EXPECT_EQ(device->RefreshStatus(), 1);
    EXPECT_EQ(controller_->LastCall(), "SendParityData 7 010300000002c40b 0");

    // A reply with its CRC, in two chunks: the exchange goes on after the
    // first and ends after the second, with a report of the whole reply.
    unsigned char first[] = {0x01, 0x03, 0x04, 0x00};
    unsigned char second[] = {0x0a, 0x00, 0x14, 0xda, 0x3e};
    // After 4 bytes, byte 1 is 0x03, with no exception bit set. So the expected length is 5 + byte
    // 2 (4) = 9, and 4 < 9 returns 1. The second chunk makes 9 bytes; the CRC over the first 7
    // matches "da3e", so the reply is reported with tag 9.
    EXPECT_EQ(device->process(first, sizeof first), 1);
    EXPECT_EQ(device->process(second, sizeof second), 0);
    EXPECT_EQ(controller_->LastCall(), "SendDeviceData 7 9 010304000a0014da3e");

    // The same reply with a broken CRC is not reported.
    controller_->ClearCalls();
    // Starts a fresh exchange. Its send is cleared next, so only calls caused by process would
    // remain.
    device->RefreshStatus();
    controller_->ClearCalls();
    // The last byte is 3f instead of 3e, so the CRC check fails. The buffer is still cleared and
    // process returns 0.
    unsigned char broken[] = {0x01, 0x03, 0x04, 0x00, 0x0a, 0x00, 0x14, 0xda, 0x3f};
    EXPECT_EQ(device->process(broken, sizeof broken), 0);
    EXPECT_TRUE(controller_->Calls().empty());

    device->Reset();
    const auto journal = ReadJournal(journal_);
    // Journal order: Init, RefreshStatus, the two process lines, reply, then the second exchange's
    // lines, "crc error" and Reset.
    ASSERT_GE(journal.size(), 7u);
    EXPECT_EQ(journal[0].rfind("Init 7 {\"appSetting\":", 0), 0u) << journal[0];
    EXPECT_EQ(journal[1], "RefreshStatus");
    EXPECT_EQ(journal[2], "process 01030400");
    EXPECT_EQ(journal[4], "reply 010304000a0014da3e");
    EXPECT_EQ(journal[journal.size() - 2], "crc error");
    EXPECT_EQ(journal.back(), "Reset");
}

// Parity 3 routes the request through SendParityData, and "05" gains CRC "7f43". bit_rate replaces
// the default 9600 in OpenPort.
TEST_F(PluginDeviceTest, SerialDeviceUsesItsScriptedParityBitRateAndAnswers) {
    Json::Value app;
    app["request"] = "05";
    app["parity"] = 3;
    app["bit_rate"] = 19200;
    app["refresh_result"] = 2;
    app["control_result"] = 44;
    app["load_result"] = 0;
    auto device = Serial(app);
    EXPECT_EQ(device->RefreshStatus(), 2);
    EXPECT_EQ(controller_->LastCall(), "SendParityData 7 057f43 3");
    device->OpenPort();
    EXPECT_EQ(controller_->LastCall(), "OpenPort 7 19200 8 1");
    int used = 0;
    // Action 3 is neither forward (100) nor variant (101), so it answers control_result_. The null
    // `out` is skipped by WriteInt.
    EXPECT_EQ(device->DeviceIoControl(3, "go", 2, nullptr, 0, used), 44);
    // LoadFromCache is expected to reach the plug-in's LoadFromBuffer with both bytes. It answers
    // the scripted 0.
    EXPECT_EQ(device->LoadFromCache(std::string("\x00\x01", 2)), 0);
    const auto journal = ReadJournal(journal_);
    EXPECT_EQ(journal[journal.size() - 2], "DeviceIoControl 3 go");
    EXPECT_EQ(journal.back(), "LoadFromBuffer 2 0001");
}

TEST_F(PluginDeviceTest, SerialDeviceWithNothingToSendAnswersZero) {
    auto device = Serial();
    // No "request" parses to an empty vector, so RefreshStatus returns 0 before sending anything.
    EXPECT_EQ(device->RefreshStatus(), 0);
    EXPECT_TRUE(controller_->Calls().empty());
}

TEST_F(PluginDeviceTest, InputAndSocketDevicesAnswerAsScripted) {
    Json::Value di_app;
    di_app["invert"] = true;
    std::shared_ptr<TAVDIDevice> di =
        Made(plugins_.DiProviders().at("fakedi")->Create(), Settings(di_app));
    EXPECT_EQ(di->OnDiValue('1', true), '0');
    EXPECT_EQ(di->OnDiValue('0', false), '1');

    Json::Value ai_app;
    ai_app["scale"] = 0.5;
    ai_app["offset"] = -2.0;
    std::shared_ptr<TAVAIDevice> ai =
        Made(plugins_.AiProviders().at("fakeai")->Create(), Settings(ai_app));
    // 100 * 0.5 + (-2.0) = 48.
    EXPECT_FLOAT_EQ(ai->OnAiValue(100), 48.0f);

    Json::Value sock_app;
    sock_app["report"] = "be ef";
    sock_app["report_type"] = 30;
    std::shared_ptr<TAVSocketDevice> sock =
        Made(plugins_.SocketProviders().at("fakesock")->Create(), Settings(sock_app));
    sock->Refresh();
    // "be ef" parses to the bytes be and ef, which are reported with tag 30.
    EXPECT_EQ(controller_->LastCall(), "SendDeviceData 7 30 beef");

    const auto journal = ReadJournal(journal_);
    const std::vector<std::string> events(journal.begin(), journal.end());
    // Searches the whole journal, because the relative order of lines from different devices is
    // not asserted.
    auto has = [&](const std::string& line) {
        return std::find(events.begin(), events.end(), line) != events.end();
    };
    EXPECT_TRUE(has("OnDiValue 1 first"));
    // No " first" suffix, because `first` was false.
    EXPECT_TRUE(has("OnDiValue 0"));
    EXPECT_TRUE(has("OnAiValue 100"));
    EXPECT_TRUE(has("Refresh"));
}

}  // namespace
