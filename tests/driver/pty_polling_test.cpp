// The whole receive road on pseudo-terminals: the fake serial plug-in's
// devices poll simulated field devices through DevManager's real ports, the
// turn passes between them with its pause, and the rule results land in a
// real memcached.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

#include <json/json.h>

#include "settings/settings.h"
#include "core/modbus_crc.h"
#include "hal/fsu_base_hal.h"
#include "serial/dev_manager.h"
#include "serial/sp_data_sink.h"
#include "support/driver_fixture.h"
#include "support/hal_fake_board.h"
#include "support/serial_line_recorder.h"
#include "support/hal_pty_board.h"
#include "support/serial_pty.h"
#include "support/settings_override.h"

namespace {

using namespace std::chrono_literals;
using drivertest::DriverFixture;
using tavtest::FieldDeviceSim;
using Bytes = std::vector<std::uint8_t>;
using Ms = std::chrono::milliseconds;

Bytes WithCrc(Bytes frame) {
    const uint16_t crc = Crc16Modbus(frame.data(), static_cast<uint32_t>(frame.size()));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    return frame;
}

std::string Hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Board ports 1 and 2 (indexes 0 and 1) are pseudo-terminals; meters A
// (data id 101, bus address 1) and B (102, address 2) share port 1 behind a
// simulator; port 2 has no polled device.
class PtyPollingTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        for (int index = 0; index < PortCount(); ++index) lines_.Add(index);
        lines_.Describe(board_);
        gHAL = &board_;
        gDevManager = new DevManager(sample_, gHAL);
        sim_ = std::make_unique<FieldDeviceSim>(lines_[0]);
    }

    void TearDown() override {
        if (gDevManager != nullptr) gDevManager->SetSPDataSink(nullptr);
        ReleaseManager();
        sim_.reset();
        more_sims_.clear();
        delete gDevManager;
        gDevManager = nullptr;
        gHAL = nullptr;
        DriverFixture::TearDown();
    }

    virtual int PortCount() const { return 2; }

    // A meter of the fake serial plug-in at `address` answering `value`.
    void AddMeter(unsigned data_id, int address, int value) { AddMeterOn(1, *sim_, data_id, address, value); }
    void AddMeterOn(int port, FieldDeviceSim& sim, unsigned data_id, int address, int value) {
        const Bytes request = {static_cast<std::uint8_t>(address), 0x03, 0x00, 0x00, 0x00, 0x01};
        const Bytes reply = WithCrc({static_cast<std::uint8_t>(address), 0x03, 0x02, 0x00,
                                     static_cast<std::uint8_t>(value)});
        Json::Value app(Json::objectValue);
        app["addr"] = address;
        app["request"] = Hex(request);
        Json::FastWriter writer;
        AddDevice(data_id, 2, port, "fakesp", writer.write(app));
        sim.AddDevice(address == 1 ? "A" : "B", WithCrc(request), reply);
        thresholds_->SetRuleResult(data_id, "{\"meter\":" + std::to_string(data_id) + "}");
    }

    void StartManager() {
        InstallPlugin("SPPlugins", "fakesp");
        AddMeter(101, 1, 42);
        AddMeter(102, 2, 43);
        gDevManager->OpenSP(0, 9600, 8, 1);
        gDevManager->OpenSP(1, 9600, 8, 1);
        auto options = Options();
        options.refresh_period = std::chrono::hours(1);  // the test runs the passes
        MakeManager(options);
        gDevManager->SetSPDataSink(manager_);
        testing::internal::CaptureStdout();
        manager_->StartOfflineRun();
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(manager_->PolledIds(0), (std::vector<uint32_t>{101, 102}));
    }

    static Ms Gap(const FieldDeviceSim::Exchange& a, const FieldDeviceSim::Exchange& b) {
        return std::chrono::duration_cast<Ms>(b.request_at - a.request_at);
    }

    tavtest::PtyBoardLines lines_;
    FsuBaseHAL board_;
    std::unique_ptr<FieldDeviceSim> sim_;
    std::vector<std::unique_ptr<FieldDeviceSim>> more_sims_;  // ports 2 and up
};

// Six busy ports and one sample thread: every port pauses between its
// devices, and the pauses must not queue behind one another.
class PtyPollingOneThreadTest : public PtyPollingTest {
protected:
    int SampleThreads() const override { return 1; }
    int PortCount() const override { return 6; }
};

TEST_F(PtyPollingOneThreadTest, PortsTurnInParallel) {
    constexpr int kPorts = 6;
    constexpr std::size_t kRounds = 3;
    for (int port = 0; port < kPorts; ++port) sp_loop.push_back(port);
    InstallPlugin("SPPlugins", "fakesp");
    std::vector<FieldDeviceSim*> sims = {sim_.get()};
    for (int index = 1; index < kPorts; ++index) {
        more_sims_.push_back(std::make_unique<FieldDeviceSim>(lines_[index]));
        sims.push_back(more_sims_.back().get());
    }
    for (int index = 0; index < kPorts; ++index) {
        gDevManager->OpenSP(index, 9600, 8, 1);
        AddMeterOn(index + 1, *sims[index], 300 + 10 * index + 1, 1, 40);
        AddMeterOn(index + 1, *sims[index], 300 + 10 * index + 2, 2, 41);
    }
    auto options = Options();
    options.refresh_period = std::chrono::hours(1);
    MakeManager(options);
    gDevManager->SetSPDataSink(manager_);
    testing::internal::CaptureStdout();
    manager_->StartOfflineRun();
    testing::internal::GetCapturedStdout();

    const auto start = std::chrono::steady_clock::now();
    DriverManagerProbe::RunRefreshPass(*manager_);
    // Each hand-over pauses 0.5 s. Pauses that took the one sample thread
    // in turn would need 6 x 3 x 0.5 = 9 s for three hand-overs per port;
    // pauses kept side by side need about 3 x 0.7 s.
    for (int index = 0; index < kPorts; ++index) {
        SCOPED_TRACE(index);
        EXPECT_TRUE(sims[index]->WaitExchanges(kRounds + 1, 6s) &&
                    std::chrono::steady_clock::now() - start < 6s)
            << sims[index]->Order();
    }
}

TEST_F(PtyPollingTest, TwoMetersAlternateWithThePauseAndThePortRestsAfterTheLast) {
    StartManager();
    DriverManagerProbe::RunRefreshPass(*manager_);
    ASSERT_TRUE(sim_->WaitExchanges(2, 5s)) << sim_->Order();
    std::this_thread::sleep_for(1500ms);  // room for a wrong third request
    EXPECT_EQ(sim_->Order(), "A,B");
    const auto exchanges = sim_->Exchanges();
    // A's reply travels, is read (with the port's read pause), ends A's
    // round; then 0.5 s pass before B is asked.
    EXPECT_GE(Gap(exchanges[0], exchanges[1]), 500ms);
    EXPECT_LT(Gap(exchanges[0], exchanges[1]), 1500ms);
    EXPECT_FALSE(manager_->HoldsTurn(101));
    EXPECT_FALSE(manager_->HoldsTurn(102));
    EXPECT_EQ(CachedText("101_dc"), "{\"meter\":101}");
    EXPECT_EQ(CachedText("102_dc"), "{\"meter\":102}");

    // The next refresh pass restarts the resting port from A.
    DriverManagerProbe::RunRefreshPass(*manager_);
    ASSERT_TRUE(sim_->WaitExchanges(4, 5s)) << sim_->Order();
    EXPECT_EQ(sim_->Order(), "A,B,A,B");
}

TEST_F(PtyPollingTest, WithSpLoopTheTurnWrapsRoundThePort) {
    settings_.Set(sp_loop, {0});
    StartManager();
    DriverManagerProbe::RunRefreshPass(*manager_);
    ASSERT_TRUE(sim_->WaitExchanges(5, 8s)) << sim_->Order();
    const auto exchanges = sim_->Exchanges();
    EXPECT_EQ(sim_->Order().substr(0, 9), "A,B,A,B,A");
    for (std::size_t i = 1; i < exchanges.size(); ++i) EXPECT_GE(Gap(exchanges[i - 1], exchanges[i]), 500ms);
}

TEST_F(PtyPollingTest, BytesOnAPortWithoutPolledDevicesGoUpAsTheyCame) {
    StartManager();
    const Bytes noise = {0x7E, 0x00, 0xFF, 0x13, 0x11};
    lines_[1].Send(noise);
    for (int i = 0; i < 200 && Sent().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].port, 1);
    EXPECT_EQ(Sent()[0].bytes, noise);
}

TEST_F(PtyPollingTest, AMarkParityWriteOnPortTwoGoesToIndexOne) {
    AddDevice(103, 2, 2, "nosuch");  // a row is all SendParityData needs
    tavtest::RecordingLineOps ops;
    gDevManager->OpenSP(1, 9600, 8, 1);
    MakeManager(Options());
    testing::internal::CaptureStdout();
    manager_->StartOfflineRun();
    testing::internal::GetCapturedStdout();

    const Bytes address = {0x09};
    EXPECT_EQ(manager_->SendParityData(103, address.data(), 1, kParityMark), 1);
    EXPECT_EQ(lines_[1].Receive(1, 2000ms), address);
    bool mark = false;
    for (const auto& call : ops.Calls(tavtest::LineCall::TcSetAttr)) {
        const tcflag_t c = call.settings.c_cflag;
        mark = mark || ((c & CMSPAR) && (c & PARENB) && (c & PARODD));
    }
    EXPECT_TRUE(mark) << "the line was set to mark parity for the write";
    EXPECT_TRUE(sim_->Exchanges().empty()) << "nothing went to port 1";
}

}  // namespace
