// An auxiliary controller installed in g3rdController: device reports and
// input batches reach it before the driver manager handles them, and it can
// swallow them; the power-saving controller commands real (scripted)
// inverters through the manager's synchronous control.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "core/ac_power_save_controller.h"
#include "core/driver_manager_modem_host.h"
#include "core/tav_3rd_controller.h"
#include "support/driver_central_link.h"
#include "support/driver_fake_inputs.h"
#include "support/driver_fixture.h"

namespace {

using namespace std::chrono_literals;
using drivertest::Bytes;
using drivertest::DriverFixture;
using Probe = DriverManagerProbe;

// Records what it is offered; answers `answer`, or 0 for the data id
// `swallow_id` when set.
class RecordingThird : public TAV3rdController {
public:
    // One offer holds the arguments of one SendDeviceData call, with the data copied into Bytes so
    // it survives the caller's buffer.
    struct Offer {
        uint32_t data_id;
        int kind;
        int tag;
        Bytes bytes;
    };
    // The fields are atomic because the test changes them while manager threads may be calling
    // SendDeviceData.
    std::atomic<int> answer{1};
    // The default -1 never equals a uint32_t id cast to long long (0 to 4294967295), so nothing is
    // swallowed until the test sets an id.
    std::atomic<long long> swallow_id{-1};

    int SendDeviceData(uint32_t data_id, int kind, int tag, const unsigned char* data,
                       int length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        offers_.push_back({data_id, kind, tag, Bytes(data, data + length)});
        // Swallowing is checked first, so the matching id gets 0 whatever answer holds.
        if (static_cast<long long>(data_id) == swallow_id) return 0;
        return answer;
    }
    int HandleAction(int64_t, int, const std::string&) override { return 0; }
    void start() override {}

    // Returns a copy taken under the lock, so the test can read offers while new ones keep
    // arriving.
    std::vector<Offer> Offers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return offers_;
    }

private:
    std::mutex mutex_;
    std::vector<Offer> offers_;
};

class ThirdControllerTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        gHAL = &board_;
    }
    // g3rdController is cleared before power_save_ is destroyed, since it may point at that
    // controller. gHAL is cleared only after the base teardown.
    void TearDown() override {
        g3rdController = nullptr;
        power_save_.reset();
        DriverFixture::TearDown();
        gHAL = nullptr;
    }
    // All four providers are registered before StartOfflineRun, because devices of the rows'
    // models are created there.
    void StartWith(DriverManagerOptions options) {
        MakeManager(std::move(options));
        AddScriptedProvider("dev");
        AddScriptedProvider("modbus_db600");
        Probe::AddDiProvider(*manager_, "scripteddi",
                             std::make_shared<drivertest::ScriptedDiProvider>(events_));
        Probe::AddAiProvider(*manager_, "scriptedai",
                             std::make_shared<drivertest::ScriptedAiProvider>(events_));
        testing::internal::CaptureStdout();
        manager_->StartOfflineRun();
        testing::internal::GetCapturedStdout();
    }
    // Keeps only "di " and "ai " events, each with its data id appended, for example "di 1 later
    // 20".
    std::vector<std::string> Handed() {
        std::vector<std::string> out;
        for (const auto& e : events_.Events())
            if (e.what.rfind("di ", 0) == 0 || e.what.rfind("ai ", 0) == 0)
                out.push_back(e.what + " " + std::to_string(e.data_id));
        return out;
    }

    drivertest::DriverBoard board_;
    RecordingThird third_;
    std::unique_ptr<ACPowerSaveController> power_save_;
};

TEST_F(ThirdControllerTest, ADeviceReportIsOfferedFirstAndASwallowedOneGoesNoFurther) {
    AddDevice(7, 2, 1, "dev");
    drivertest::CentralLink central;
    auto options = Options();
    options.connection = central.link();
    StartWith(options);
    ASSERT_TRUE(central.WaitOnline());
    // The controller is installed only after start-up, so only the calls below are offered to it.
    g3rdController = &third_;

    const Bytes report = {1, 2, 3, 4};
    third_.answer = 0;
    // The 0 from the controller is what the caller gets back.
    EXPECT_EQ(manager_->SendDeviceData(7, 42, report.data(), 4), 0);
    ASSERT_EQ(third_.Offers().size(), 1u);
    const auto offer = third_.Offers()[0];
    EXPECT_EQ(offer.data_id, 7u);
    EXPECT_EQ(offer.kind, 2);
    EXPECT_EQ(offer.tag, 42) << "the tag is handed on";
    EXPECT_EQ(offer.bytes, report);
    EXPECT_EQ(CachedText("7"), "") << "a swallowed report is not cached";

    third_.answer = 1;
    // The road a plug-in's report takes.
    EXPECT_EQ(Scripted(7)->SendSP(0, report.data(), 4, false), 1);
    EXPECT_EQ(CachedText("7"), std::string("\x01\x02\x03\x04", 4));
    ASSERT_TRUE(central.WaitForType(30, 1));
    // Only one type-30 frame exists although two reports were offered, so the swallowed one never
    // reached the server.
    EXPECT_EQ(central.FramesOfType(30).size(), 1u) << "only the report let through was sent";
    EXPECT_EQ(third_.Offers().size(), 2u);
}

TEST_F(ThirdControllerTest, AnInputBatchIsOfferedWholeThenEachDiResultAndEitherMaySwallow) {
    // Two DI devices sit on ports 1 and 2, and one AI device on port 1.
    AddDevice(20, 0, 1, "scripteddi");
    AddDevice(21, 0, 2, "scripteddi");
    AddDevice(30, 1, 1, "scriptedai");
    StartWith(Options());
    board_.SetDI(0, '1');
    board_.SetDI(1, '0');
    g3rdController = &third_;
    // The 13-byte array leaves room for the terminating zero. Only 12 bytes are passed.
    const char di[13] = "100000000000";
    const unsigned short ai[8] = {5, 0, 0, 0, 0, 0, 0, 0};

    // Swallowed whole: no device is fed.
    third_.swallow_id = 0;
    EXPECT_EQ(manager_->ProcessIOData(di, 12, ai, 8), 0);
    ASSERT_EQ(third_.Offers().size(), 1u);
    EXPECT_EQ(third_.Offers()[0].kind, 0);
    EXPECT_EQ(third_.Offers()[0].tag, 0);
    EXPECT_EQ(third_.Offers()[0].bytes, Bytes(di, di + 12));
    EXPECT_TRUE(Handed().empty());

    // Let through: each DI device's byte follows its rule result.
    third_.swallow_id = -1;
    EXPECT_EQ(manager_->ProcessIOData(di, 12, ai, 8), 0) << "no link: not sent on";
    auto offers = third_.Offers();
    // There are four offers: the first batch, the second batch whole, then one for each DI device.
    ASSERT_EQ(offers.size(), 4u);
    EXPECT_EQ(offers[2].data_id, 20u);
    EXPECT_EQ(offers[2].bytes, Bytes{'1'}) << "the byte the device returned";
    EXPECT_EQ(offers[3].data_id, 21u);
    EXPECT_EQ(offers[3].bytes, Bytes{'0'});
    // Device 20's rule results were run exactly once before its result byte was offered.
    EXPECT_EQ(thresholds_->Count("run 20"), 1u) << "published before the offer";
    // The AI device receives 5, the first value of ai.
    EXPECT_EQ(Handed(), (std::vector<std::string>{"di 1 later 20", "di 0 later 21", "ai 5 30"}));

    // Swallowed at the first DI device: the rest of the batch is skipped.
    events_.Clear();
    // Swallowing device 20's result skips device 21 and the AI device.
    third_.swallow_id = 20;
    EXPECT_EQ(manager_->ProcessIOData(di, 12, ai, 8), 0);
    EXPECT_EQ(Handed(), std::vector<std::string>{"di 1 later 20"});
}

TEST_F(ThirdControllerTest, ThePowerSaveControllerReadsInverterReportsAndStartsThemThroughTheManager) {
    AddDevice(11, 2, 1, "modbus_db600");
    AddDevice(12, 2, 2, "modbus_db600");
    auto options = Options();
    // A short control pause keeps the synchronous commands quick in the test.
    options.control_pause = 20ms;
    StartWith(options);
    // The test sets the controller's clock by hand. It starts at 1000000 s and only moves when the
    // test adds to it.
    auto now = std::make_shared<std::atomic<long long>>(1000000);
    DaemonPowerSaveDrive drive(*manager_, board_);
    ACPowerSaveOptions power_options;
    power_options.now = [now] {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load()));
    };
    testing::internal::CaptureStdout();
    power_save_ = std::make_unique<ACPowerSaveController>(*database_, *cache_, drive, power_options);
    g3rdController = power_save_.get();

    // A running inverter 2 reports through the manager.
    Bytes report(81, 0);
    // Byte 4 set to 1 makes the controller read inverter 2 as running.
    report[4] = 1;
    EXPECT_EQ(Scripted(12)->SendSP(0, report.data(), 81, false), 1);
    EXPECT_EQ(power_save_->InverterState(2), 1);
    EXPECT_EQ(CachedText("12"), std::string(report.begin(), report.end()))
        << "the controller swallows nothing";

    // Inputs 0,1,4 ask inverter 1 to run; 2,3,5 ask inverter 2 to stop.
    for (int i = 0; i < 6; ++i) board_.SetDI(i, i == 0 || i == 2 || i == 3 ? '1' : '0');
    // The first pass already acts, since inverter 2 was never commanded before.
    power_save_->SwitchPass();
    *now += 11;
    // With the events cleared, the control list holds only what the second pass sent.
    events_.Clear();
    power_save_->SwitchPass();
    testing::internal::GetCapturedStdout();

    // Each entry reads "control <code> <data id> <byte count>".
    std::vector<std::string> controls;
    for (const auto& e : events_.Events())
        if (e.what.rfind("control ", 0) == 0)
            controls.push_back(e.what + " " + std::to_string(e.data_id) + " " +
                               std::to_string(e.bytes.size()));
    ASSERT_GE(controls.size(), 4u);
    // The second pass's first command goes to data id 11 and carries 2 bytes.
    EXPECT_EQ(controls[0], "control 104 11 2");
    EXPECT_EQ(events_.Of("control 104")[0].bytes, (Bytes{0x58, 0x1B})) << "7000, little-endian";
    // Codes 100 and 102 carry no bytes and go to data ids 11 and 12.
    EXPECT_NE(std::find(controls.begin(), controls.end(), "control 100 11 0"), controls.end());
    EXPECT_NE(std::find(controls.begin(), controls.end(), "control 102 12 0"), controls.end());
    EXPECT_FALSE(Probe::PortHeld(*manager_, 0)) << "the hold is released";
    EXPECT_FALSE(Probe::PortHeld(*manager_, 1));
    // Inverter 2 was stopped at the first pass already (never commanded
    // before) and again 11 s later, as it still reports running.
    EXPECT_EQ(tavtest::QueryColumn(DbPath(), "SELECT signal_name || ' ' || data_id FROM alert "
                                             "WHERE data_id <> 0 ORDER BY id"),
              (std::vector<std::string>{"变频控制器停止 12", "变频控制器启动 11", "变频控制器停止 12"}));
}

// The modem link's host: a connect starts the refresh pass, once.
TEST_F(ThirdControllerTest, TheModemHostStartsTheRefreshPassOfAManagerThatHasNone) {
    // The manager is made but not started, so no refresh pass is running before the host starts
    // one.
    MakeManager(Options());
    // The watchdog key is deleted, so its return proves a pass ran.
    tavtest::MemcachedCommand(Memcached().port(), "delete feed_php_dog\r\n");
    DriverManagerModemHost host(*manager_);
    host.StartRefreshTimer();
    // A second start is called as well. The test checks only that the key comes back.
    host.StartRefreshTimer();
    ASSERT_TRUE(tavtest::Eventually([] { return CachedText("feed_php_dog") == "tavdevice"; }, 5s))
        << "the first pass runs at once";
}

}  // namespace
