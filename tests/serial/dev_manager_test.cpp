// The serial-port registry and its port calls.
#include <atomic>

#include <gtest/gtest.h>

#include "serial/dev_manager.h"
#include "serial/sp_dev.h"
#include "serial/sp_receiver.h"
#include "serial_fixture.h"
#include "support/settings_override.h"
#include "support/test_support.h"

namespace serialtest {
namespace {

// Each test builds its manager through Manager(), which also gives it the fixture's data sink.
class DevManagerRegistry : public SerialFixture {
protected:
    // The manager is destroyed before the fixture's own teardown, because it holds the fixture's
    // board through a raw pointer and owns port threads.
    void TearDown() override {
        manager_.reset();
        SerialFixture::TearDown();
    }
    // Expects the construction printout to be the single start-up line, then sets the sink. A
    // second call replaces the earlier manager.
    DevManager& Manager(int max_delay_units = DevManager::kMaxDelayUnits) {
        testing::internal::CaptureStdout();
        manager_ = std::make_unique<DevManager>(io_, board_.get(), max_delay_units);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "开始完成设备管理！\n");
        manager_->SetSPDataSink(sink_);
        return *manager_;
    }
    std::unique_ptr<DevManager> manager_;
};

const unsigned char kBytes[] = {0x01, 0x02, 0x03};

// Port 2 is listed in sp_monitor, so the port calls below leave it alone. OpenSP and CloseSP
// report 1, WriteSP and GetBaudRate report 0, and no line call is made.
TEST_F(DevManagerRegistry, MonitoredPortsAreLeftAlone) {
    auto& line = AddLine(2);
    UseBoard("dgm");  // every port object has a read thread: creation is visible
    settings_.Set(sp_monitor, {2});
    settings_.Set(log_dev, 1);
    DevManager& dm = Manager();
    // A baseline thread count. On this board each port object starts a read thread, so a new
    // object shows as one more thread.
    const int threads = ThreadCount();

    testing::internal::CaptureStdout();
    EXPECT_EQ(dm.OpenSP(2, 9600, 8, 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "OpenSP index: 2 bit_rate 9600 char_size 8 stop_bit_size 1\n");
    EXPECT_EQ(dm.WriteSP(2, kBytes, 3, kParityNone), 0);
    EXPECT_EQ(dm.GetBaudRate(2), 0);
    EXPECT_EQ(dm.CloseSP(2), 1);
    dm.DelayData(2, 1000);
    // No new thread means none of the calls above created a port object.
    EXPECT_EQ(ThreadCountSettled(threads), threads);  // no port object
    EXPECT_TRUE(ops_.Calls().empty());

    // Attaching makes the object, but nothing opens the line, so nothing
    // reaches the bridge.
    auto bridge = std::make_shared<tavtest::RecordingBridge>(log_);
    // Attaching a bridge does create the object, but it never opens the line.
    dm.AttachTcp2SpSession(2, bridge);
    EXPECT_EQ(ThreadCountSettled(threads + 1), threads + 1);
    line.Send({0x09});
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(log_.Events().empty());
    // The byte sent on the line reaches neither the bridge nor comes back on the line.
    EXPECT_TRUE(line.ReceiveUntilQuiet(10ms).empty());
}

// GetBaudRate creates the port at 115200. A second OpenSP at the same rate leaves the line
// settings alone.
TEST_F(DevManagerRegistry, NewPortsStartAt115200AndReopenOnlyOnANewRate) {
    auto& line = AddLine(0);
    UseBoard("unicom_su");
    DevManager& dm = Manager();
    EXPECT_EQ(dm.GetBaudRate(0), 115200);
    EXPECT_EQ(dm.OpenSP(0, 9600, 8, 1), 1);
    const auto changes = ops_.LineChanges().size();
    EXPECT_EQ(dm.OpenSP(0, 9600, 8, 1), 1);
    EXPECT_EQ(ops_.LineChanges().size(), changes);
    EXPECT_EQ(dm.GetBaudRate(0), 9600);
    EXPECT_EQ(dm.WriteSP(0, kBytes, 3, kParityNone), 1);
    EXPECT_EQ(line.Receive(3, 1s), (Bytes{1, 2, 3}));
    EXPECT_EQ(dm.CloseSP(0), 1);
    // Closing keeps the port object; it is only marked not open.
    EXPECT_FALSE(dm.GetSPDev(0)->is_open());
    // GetSPDev returns the same object on every call.
    EXPECT_EQ(dm.GetSPDev(0), dm.GetSPDev(0));
}

TEST_F(DevManagerRegistry, IndexesOutsideTheBoardCreateNothing) {
    UseBoard("dgm");
    settings_.Set(log_dev, 1);
    DevManager& dm = Manager();
    const int threads = ThreadCount();
    // 0xFFFFFFFF converted to int becomes -1 on the usual two's-complement targets.
    for (int index : {-1, DevManager::kMaxPorts, 10000, static_cast<int>(0xFFFFFFFFu)}) {
        const std::string n = std::to_string(index);
        testing::internal::CaptureStdout();
        EXPECT_EQ(dm.OpenSP(index, 9600, 8, 1), 0);
        EXPECT_EQ(dm.WriteSP(index, kBytes, 3, kParityNone), 0);
        // CloseSP reports 1 even for an index that has no port, while printing that it failed.
        EXPECT_EQ(dm.CloseSP(index), 1);
        dm.DelayData(index, 10);
        EXPECT_EQ(dm.GetBaudRate(index), 0);
        dm.AttachWsSession(index, std::make_shared<tavtest::RecordingWatcher>(log_));
        EXPECT_EQ(dm.GetSPDev(index), nullptr);
        // With log_dev set, each call prints a line, but GetBaudRate, AttachWsSession and GetSPDev
        // print nothing.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "OpenSP index: " + n + " bit_rate 9600 char_size 8 stop_bit_size 1\n" +
                      "WriteSP " + n + " failed\nCloseSP " + n + " failed\nDelayData " + n + " failed\n");
    }
    EXPECT_EQ(ThreadCountSettled(threads), threads);
    // The highest served index still works (the WebSocket monitor's port 29).
    EXPECT_NE(dm.GetSPDev(DevManager::kMaxPorts - 1), nullptr);
    // Asking for kMaxPorts - 1 creates exactly one port object.
    EXPECT_EQ(ThreadCountSettled(threads + 1), threads + 1);
}

// Eight threads spin on go so their first OpenSP calls overlap as closely as possible.
TEST_F(DevManagerRegistry, RacingFirstOpensMakeOnePortOpenedOnce) {
    AddLine(5);
    UseBoard("unicom_su");
    DevManager& dm = Manager();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<int> results(8);
    std::vector<std::shared_ptr<SPDev>> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            results[i] = dm.OpenSP(5, 9600, 8, 1);
            seen[i] = dm.GetSPDev(5);
        });
    go = true;
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(results[i], 1);
        EXPECT_EQ(seen[i], seen[0]);
    }
    // Every thread sees the same object, and the line is opened once.
    EXPECT_EQ(ops_.Calls(LineCall::Open).size(), 1u);
}

// The board defines outputs 0 and 1, but only gpio44 exists in the tree. Index 7 is not defined at
// all.
TEST_F(DevManagerRegistry, WriteDOAlwaysReportsOne) {
    tree_.AddGpio(44, "0");
    board_ = std::make_unique<FsuBaseHAL>();
    Json::Value config;
    config["DO"][0]["index"] = 0;
    config["DO"][0]["dev"] = "/sys/class/gpio/gpio44/value";
    config["DO"][1]["index"] = 1;
    config["DO"][1]["dev"] = "/sys/class/gpio/gpio45/value";
    testing::internal::CaptureStdout();
    board_->ParseConfig(config);
    gHAL = board_.get();
    // Built directly on gHAL rather than through Manager(), so no sink is set and the printout
    // stays captured.
    DevManager dm(io_, gHAL);
    EXPECT_EQ(dm.WriteDO(0, '1'), 1);
    EXPECT_EQ(dm.WriteDO(1, '1'), 1);  // the file is missing: the board says 1
    EXPECT_EQ(dm.WriteDO(7, '1'), 1);  // no such output: the board says -1
    testing::internal::GetCapturedStdout();
    // The write to output 0 reached the file.
    EXPECT_EQ(tree_.GpioValue(44), "1");
}

TEST_F(DevManagerRegistry, DelayDataHoldsThePortAndIsCapped) {
    AddLine(0);
    UseBoard("unicom_su");
    settings_.Set(log_dev, 1);
    // A bound of 400 units lasting 200 ms makes one unit 0.5 ms, so 200 units hold the port for
    // 100 ms.
    DevManager& dm = Manager(400);  // a bound of 200 ms keeps the test short
    ASSERT_EQ(dm.OpenSP(0, 9600, 8, 1), 1);
    testing::internal::CaptureStdout();
    // Nothing held for counts of zero or less (a wrap would hold for days).
    auto start = std::chrono::steady_clock::now();
    // Counts of zero or less return at once. The 500 ms limit leaves room for a slow machine.
    dm.DelayData(0, 0);
    dm.DelayData(0, -3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    start = std::chrono::steady_clock::now();
    dm.DelayData(0, 200);  // 100 ms
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    // Capped to 200 ms: uncapped, the hold would last for days.
    start = std::chrono::steady_clock::now();
    // 0x7FFFFFFF is capped to the bound of 400 units, that is 200 ms. This cap is the only thing
    // printed.
    dm.DelayData(0, 0x7FFFFFFF);
    const auto held = std::chrono::steady_clock::now() - start;
    EXPECT_GE(held, 200ms);
    EXPECT_LT(held, 5s);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DelayData 0 count 2147483647 capped to 400\n");
    dm.CloseSP(0);
}

TEST_F(DevManagerRegistry, FieldDeviceAnswersThroughTheRegistry) {
    auto& line = AddLine(3);
    UseBoard("unicom_su");
    DevManager& dm = Manager();
    tavtest::FieldDeviceSim meter(line);
    meter.AddReply({0x01, 0x03, 0x00, 0x00}, {0x01, 0x03, 0x02, 0x12, 0x34});
    ASSERT_EQ(dm.OpenSP(3, 9600, 8, 1), 1);
    ASSERT_EQ(dm.WriteSP(3, Bytes{0x01, 0x03, 0x00, 0x00}.data(), 4, kParityNone), 1);
    ASSERT_TRUE(log_.WaitFor(TrafficEvent::Sink, 1, 2s));
    Bytes got;
    // The reply may arrive in several sink events, so the bytes are rebuilt from all events up to
    // 20 times, 50 ms apart, about one second at most.
    for (int i = 0; i < 20 && got.size() < 5; ++i) {
        got.clear();
        for (const auto& e : log_.Events(TrafficEvent::Sink)) got.insert(got.end(), e.bytes.begin(), e.bytes.end());
        if (got.size() < 5) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(got, (Bytes{0x01, 0x03, 0x02, 0x12, 0x34}));
    EXPECT_EQ(meter.Received(), (Bytes{0x01, 0x03, 0x00, 0x00}));
    dm.CloseSP(3);
}

// The link that drives a port's device has a slot of its own: it hears
// every chunk the port receives whoever holds the watcher slot, and only
// its holder clears it.
TEST_F(DevManagerRegistry, TheReceiverHearsThePortBesideItsWatcherAndOnlyItsHolderClearsIt) {
    // OnReceived runs on the port's read thread while the test reads Got, so both take the mutex.
    class Collect : public SPReceiver {
    public:
        void OnReceived(const unsigned char* bytes, std::size_t n) override {
            std::lock_guard<std::mutex> lock(mutex);
            got.insert(got.end(), bytes, bytes + n);
        }
        Bytes Got() {
            std::lock_guard<std::mutex> lock(mutex);
            return got;
        }
        std::mutex mutex;
        Bytes got;
    };
    auto& line = AddLine(4);
    UseBoard("unicom_su");
    DevManager& dm = Manager();
    ASSERT_EQ(dm.OpenSP(4, 9600, 8, 1), 1);
    auto older = std::make_shared<Collect>();
    auto link = std::make_shared<Collect>();
    dm.AttachReceiver(4, older);
    // The second attach takes the receiver slot from older.
    dm.AttachReceiver(4, link);
    dm.DetachReceiver(4, older.get());  // no longer its slot: nothing happens
    dm.AttachWsSession(4, std::make_shared<tavtest::RecordingWatcher>(log_));
    // Attaching and then detaching a watcher must leave the receiver slot untouched.
    dm.DetachWsSession(4);

    line.Send({0x0D, 0x0A, 0x4F, 0x4B});
    ASSERT_TRUE(tavtest::Eventually([&] { return link->Got().size() >= 4; }, 3s));
    EXPECT_EQ(link->Got(), (Bytes{0x0D, 0x0A, 0x4F, 0x4B}));
    EXPECT_TRUE(older->Got().empty());
    EXPECT_TRUE(log_.WaitFor(TrafficEvent::Sink, 1, 2s)) << "the driver manager still gets them";

    // After link detaches, the next byte still reaches the sink as a second event, but link's
    // count stays at 4.
    dm.DetachReceiver(4, link.get());
    line.Send({0x01});
    ASSERT_TRUE(log_.WaitFor(TrafficEvent::Sink, 2, 2s));
    EXPECT_EQ(link->Got().size(), 4u);
    dm.CloseSP(4);
}

// Reads up to five characters and parses them as a decimal, so "1234567" gives 12345. A value
// above 16 bits is truncated: 70000 & 0xFFFF is 4464, but the printout shows 70000. A missing file
// gives 0 and a failure line.
TEST_F(DevManagerRegistry, ReadI2CDevReadsADecimalOfFiveBytes) {
    UseBoard("unicom_su");
    settings_.Set(log_dev, 1);
    DevManager& dm = Manager();
    tree_.WriteSystemFile("/sys/i2c/a", "12345\n");
    tree_.WriteSystemFile("/sys/i2c/b", "70000");
    tree_.WriteSystemFile("/sys/i2c/c", "1234567");
    testing::internal::CaptureStdout();
    EXPECT_EQ(dm.ReadI2CDev("/sys/i2c/a"), 12345);
    EXPECT_EQ(dm.ReadI2CDev("/sys/i2c/b"), 70000 & 0xFFFF);
    EXPECT_EQ(dm.ReadI2CDev("/sys/i2c/c"), 12345);
    EXPECT_EQ(dm.ReadI2CDev("/sys/i2c/none"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ReadI2CDev 12345\nReadI2CDev 70000\nReadI2CDev 12345\n"
              "ReadI2CDev 读取 /sys/i2c/none 失败！\n");
}

// Constructed without Manager(), so port 1 is made before any sink is set. The sink set later
// reaches it and port 2, and setting nullptr clears both.
TEST_F(DevManagerRegistry, TheSinkReachesPortsMadeBeforeAndAfterItIsGiven) {
    AddLine(1);
    AddLine(2);
    UseBoard("unicom_su");
    testing::internal::CaptureStdout();
    DevManager dm(io_, board_.get());
    testing::internal::GetCapturedStdout();
    const auto before = dm.GetSPDev(1);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->DataSink(), nullptr);
    EXPECT_EQ(before->dev_name(), board_->GetSPDevName(1)) << "the line comes from the board it was given";
    dm.SetSPDataSink(sink_);
    const auto after = dm.GetSPDev(2);
    EXPECT_EQ(before->DataSink(), sink_);
    EXPECT_EQ(after->DataSink(), sink_);
    dm.SetSPDataSink(nullptr);
    EXPECT_EQ(before->DataSink(), nullptr);
    EXPECT_EQ(after->DataSink(), nullptr);
}

// With no board, a port object still exists but has an empty line name. OpenSP fails and returns
// 0, WriteDO still reports 1, and StartRefresh returns at once.
TEST_F(DevManagerRegistry, WithoutABoardPortsHaveNoLineAndNothingIsSampled) {
    testing::internal::CaptureStdout();
    DevManager dm(io_, nullptr);
    testing::internal::GetCapturedStdout();
    const auto port = dm.GetSPDev(0);
    ASSERT_TRUE(port);
    EXPECT_EQ(port->dev_name(), "");
    EXPECT_EQ(dm.OpenSP(0, 9600, 8, 1), 0);
    EXPECT_EQ(dm.WriteDO(0, 1), 1);
    dm.StartRefresh();  // nothing to sample: returns at once
}

}  // namespace
}  // namespace serialtest
