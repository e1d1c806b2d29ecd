// The board's own inputs as the driver manager handles them: every status
// batch feeds the DI and AI devices (first flags, virtual AI channels,
// channels outside the batch), publishes their rule results and goes to a
// real central server; and the power-meter blocks of the type 5 devices.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "support/driver_central_link.h"
#include "support/driver_fake_inputs.h"
#include "support/driver_fixture.h"
#include "support/settings_override.h"

namespace {

using namespace std::chrono_literals;
using drivertest::Bytes;
using drivertest::DriverFixture;
using Probe = DriverManagerProbe;

const char kDi[13] = "101111111111";
// Channel 2 carries a value above 32767: devices take AI values as signed.
const unsigned short kAi[8] = {100, 40000, 3, 4, 5, 6, 7, 800};

// DI devices 20 and 21 share channel 1 and 22 sits on channel 3 (which
// throws); AI devices on channels 2, 9 (a virtual input), 0 (not in the
// batch) and 8.
class InputBatchTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        AddDevice(20, 0, 1, "scripteddi");
        AddDevice(21, 0, 1, "scripteddi");
        AddDevice(22, 0, 3, "scripteddi");
        AddDevice(30, 1, 2, "scriptedai");
        AddDevice(31, 1, 9, "scriptedai");
        AddDevice(32, 1, 0, "scriptedai");
        AddDevice(33, 1, 8, "scriptedai");
        board_.SetDI(0, '1');
        board_.SetDI(2, '0');
        gHAL = &board_;
    }
    void TearDown() override {
        DriverFixture::TearDown();
        gHAL = nullptr;
    }

    void StartWith(DriverManagerOptions options) {
        MakeManager(std::move(options));
        Probe::AddDiProvider(*manager_, "scripteddi",
                             std::make_shared<drivertest::ScriptedDiProvider>(events_));
        Probe::AddAiProvider(*manager_, "scriptedai",
                             std::make_shared<drivertest::ScriptedAiProvider>(events_));
        Probe::AddSpProvider(*manager_, "dev",
                             std::make_shared<drivertest::ScriptedSpProvider>("dev", events_));
        manager_->StartOfflineRun();
        auto* di22 = dynamic_cast<drivertest::ScriptedDiDevice*>(
            thresholds_->Registered(22).get());
        ASSERT_NE(di22, nullptr);
        di22->throw_in_value = true;
    }

    // "di 1 first 20,..., ai -25536 30,...": what the devices were handed.
    std::string Handed() {
        std::string out;
        for (const auto& e : events_.Events()) {
            if (e.what.rfind("di ", 0) != 0 && e.what.rfind("ai ", 0) != 0) continue;
            if (!out.empty()) out += ",";
            out += e.what + " " + std::to_string(e.data_id);
        }
        return out;
    }

    drivertest::DriverBoard board_;
};

TEST_F(InputBatchTest, DevicesGetTheirChannelsAndFirstFlagsOncePerChannel) {
    settings_.Set(gFirstTime, 1);
    StartWith(Options());
    thresholds_->SetRuleResult(20, "door closed");
    thresholds_->SetRuleResult(31, "virtual");

    testing::internal::CaptureStderr();
    manager_->ProcessIOData(kDi, 12, kAi, 8);
    const std::string err = testing::internal::GetCapturedStderr();
    // Channel 1 is marked by its first device; the thrower is still handed
    // its value, and the devices after it go on.
    EXPECT_EQ(Handed(),
              "di 1 first 20,di 1 later 21,di 0 first 22,"
              "ai -25536 30,ai 800 33,ai 20009 31");
    EXPECT_NE(err.find("OnDiValue of data_id 22 threw"), std::string::npos) << err;
    EXPECT_NE(err.find("ai channel 0 of data_id 32 is not in the batch"), std::string::npos) << err;
    EXPECT_EQ(CachedText("20_dc"), "door closed");
    EXPECT_EQ(CachedText("31_dc"), "virtual");
    EXPECT_EQ(thresholds_->Count("run 32"), 0u) << "a skipped device publishes nothing";
    EXPECT_EQ(thresholds_->Count("run 22"), 1u);

    events_.Clear();
    board_.SetDI(0, '0');
    testing::internal::CaptureStderr();
    manager_->ProcessIOData(kDi, 12, kAi, 8);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("not in the batch"), std::string::npos)
        << "told once";
    EXPECT_EQ(Handed(),
              "di 0 later 20,di 0 later 21,di 0 later 22,"
              "ai -25536 30,ai 800 33,ai 20009 31");
}

TEST_F(InputBatchTest, WithoutFirstTimeNoBatchIsFirst) {
    settings_.Set(gFirstTime, 0);
    StartWith(Options());
    testing::internal::CaptureStderr();
    manager_->ProcessIOData(kDi, 12, kAi, 8);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Handed().find("first"), std::string::npos) << Handed();
}

TEST_F(InputBatchTest, AShortBatchIsNeverReadBeyondItsEnd) {
    StartWith(Options());
    testing::internal::CaptureStderr();
    manager_->ProcessIOData(kDi, 12, kAi, 1);
    const std::string err = testing::internal::GetCapturedStderr();
    // Channels 2 and 8 are not in a batch of one value; 9 is virtual.
    EXPECT_EQ(Handed().substr(Handed().find("ai ")), "ai 20009 31");
    EXPECT_NE(err.find("ai channel 2 of data_id 30"), std::string::npos) << err;
    EXPECT_NE(err.find("ai channel 8 of data_id 33"), std::string::npos) << err;
}

TEST_F(InputBatchTest, TheBatchReachesTheCentralServerAsAStatusFrame) {
    drivertest::CentralLink central;
    auto options = Options();
    options.connection = central.link();
    StartWith(options);
    ASSERT_TRUE(central.WaitOnline());
    testing::internal::CaptureStderr();
    EXPECT_EQ(manager_->ProcessIOData(kDi, 12, kAi, 8), 1);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(central.WaitForType(4, 1));
    const auto frame = central.FramesOfType(4)[0];
    EXPECT_EQ(frame.id, 0u);
    ASSERT_EQ(frame.body.size(), 28u);
    EXPECT_EQ(std::string(frame.body.begin(), frame.body.begin() + 12), "101111111111");
    for (int i = 0; i < 8; ++i) {
        const unsigned value = frame.body[12 + 2 * i] | (frame.body[13 + 2 * i] << 8);
        EXPECT_EQ(value, kAi[i]) << "AI " << i << ", little-endian";
    }
}

TEST_F(InputBatchTest, WithoutALinkTheBatchCountsAsNotSentOn) {
    StartWith(Options());
    testing::internal::CaptureStderr();
    EXPECT_EQ(manager_->ProcessIOData(kDi, 12, kAi, 8), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(Handed().empty()) << "the devices were fed all the same";
}

TEST_F(InputBatchTest, PowerBlocksReachTheTypeFiveDeviceOfTheNextPortAndAllBytesGoUp) {
    // Type 5 devices on ports 2 and 4: port indexes 1 and 3.
    AddDevice(40, 5, 2, "dev");
    AddDevice(41, 5, 4, "dev");
    drivertest::CentralLink central;
    auto options = Options();
    options.connection = central.link();
    StartWith(options);
    ASSERT_TRUE(central.WaitOnline());

    Bytes power(3 * 248 + 10);
    for (std::size_t i = 0; i < power.size(); ++i) power[i] = static_cast<unsigned char>(i / 248 + 1);
    EXPECT_EQ(manager_->ProcessPowerData(power.data(), static_cast<uint32_t>(power.size())), 1);

    const auto blocks = events_.Of("process");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].data_id, 40u);
    EXPECT_EQ(blocks[0].bytes, Bytes(248, 1)) << "block 1 goes to port index 1";
    EXPECT_EQ(blocks[1].data_id, 41u);
    EXPECT_EQ(blocks[1].bytes, Bytes(248, 3));
    EXPECT_EQ(thresholds_->Count("run 40"), 1u);
    ASSERT_TRUE(central.WaitForType(13, 1));
    EXPECT_EQ(central.FramesOfType(13)[0].body, power);
}

}  // namespace
