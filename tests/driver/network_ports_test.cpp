// The network serial ports of table network_sp, end to end through the
// driver manager: supervision, the bad row, reconnection, the flush points
// and the replacement of a session.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/driver_fixture.h"
#include "support/test_support.h"
#include "support/driver_tcp_peer.h"

namespace {

using namespace std::chrono_literals;
using drivertest::Bytes;
using drivertest::DriverFixture;
using drivertest::TcpPeer;
using Probe = DriverManagerProbe;

using tavtest::Eventually;

class NetworkPortsTest : public DriverFixture {
protected:
    void StartCapturingAll(DriverManagerOptions options) {
        MakeManager(std::move(options));
        AddScriptedProvider("dev");
        testing::internal::CaptureStdout();
        manager_->StartOfflineRun();
    }
    std::string StopCapturing() { return testing::internal::GetCapturedStdout(); }

    TcpPeer peer_;
};

TEST_F(NetworkPortsTest, EveryGoodRowConnectsAndABadOneIsReportedAndSkipped) {
    TcpPeer second;
    AddNetworkSp(3, "127.0.0.1", peer_.port());
    AddNetworkSp(4, "not-an-ip", peer_.port());
    AddNetworkSp(5, " 127.0.0.1 ", 65536 + second.port());  // 16 bits of the port
    AddNetworkSp(6, "", peer_.port());                         // no address: skipped
    AddNetworkSp(7, "127.0.0.1", 0);                           // no port: skipped
    AddNetworkSp(8, "   ", peer_.port());                      // blanks are not empty
    StartCapturingAll(Options());
    const bool connected = Eventually([&] {
        return manager_->HasNetworkSession(10003) && manager_->HasNetworkSession(10005);
    });
    std::this_thread::sleep_for(100ms);
    const std::string out = StopCapturing();
    ASSERT_TRUE(connected) << out;
    EXPECT_EQ(peer_.Accepted(), 1u);
    EXPECT_EQ(second.Accepted(), 1u);
    EXPECT_NE(out.find("network_sp row 4: invalid address 'not-an-ip'\n"), std::string::npos) << out;
    EXPECT_NE(out.find("network_sp row 8: invalid address '   '\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("row 6"), std::string::npos);
    EXPECT_EQ(out.find("row 7"), std::string::npos);
}

TEST_F(NetworkPortsTest, ADroppedConnectionIsRebuiltAtTheNextSupervisionPass) {
    AddNetworkSp(4, "not-an-ip", 1);  // reported at every pass, never in the way
    AddNetworkSp(3, "127.0.0.1", peer_.port());
    auto options = Options();
    options.network_period = 300ms;
    StartCapturingAll(options);
    ASSERT_TRUE(peer_.WaitAccepted(1, 3s));
    ASSERT_TRUE(Eventually([&] { return manager_->HasNetworkSession(10003); }));
    peer_.Send({0x10, 0x20});
    ASSERT_TRUE(Eventually([&] { return Sent().size() == 1; }));
    std::this_thread::sleep_for(700ms);  // passes that find the session alive leave it alone
    EXPECT_EQ(peer_.Accepted(), 1u);
    peer_.CloseNewest();
    ASSERT_TRUE(Eventually([&] { return !manager_->HasNetworkSession(10003); }));
    const bool rebuilt = peer_.WaitAccepted(2, 3s) &&
                         Eventually([&] { return manager_->HasNetworkSession(10003); });
    const std::string out = StopCapturing();
    ASSERT_TRUE(rebuilt) << out;
    EXPECT_NE(out.find("quit 10003\n"), std::string::npos);
    EXPECT_NE(out.find("network_sp row 4: invalid address"), std::string::npos);
    // Bytes received before the close reached the routing: port 10003 has
    // no device, so they went on as serial-port data of that port.
    EXPECT_EQ(Sent()[0].port, 10003);
    EXPECT_EQ(Sent()[0].bytes, (Bytes{0x10, 0x20}));
}

TEST_F(NetworkPortsTest, ARefusingServerIsTriedAgainAtEveryPass) {
    AddNetworkSp(3, "127.0.0.1", tavtest::FreeTcpPort());
    auto options = Options();
    options.network_period = 200ms;
    StartCapturingAll(options);
    std::this_thread::sleep_for(900ms);
    manager_->Stop();
    std::this_thread::sleep_for(100ms);
    const std::string out = StopCapturing();
    std::size_t quits = 0;
    for (std::size_t at = out.find("quit 10003\n"); at != std::string::npos;
         at = out.find("quit 10003\n", at + 1))
        ++quits;
    EXPECT_GE(quits, 3u) << out;
    EXPECT_LE(quits, 6u) << out;
    EXPECT_EQ(out.find_first_not_of("quit 10003\n"), std::string::npos) << "nothing else: " << out;
    EXPECT_FALSE(manager_->HasNetworkSession(10003));
}

TEST_F(NetworkPortsTest, RequestsLeaveOnlyAtTheFlushPoints) {
    AddNetworkSp(3, "127.0.0.1", peer_.port());
    AddDevice(8, 2, 10003, "dev");
    AddDevice(9, 2, 10003, "dev");
    auto options = Options();
    options.hand_over_pause = 100ms;
    StartCapturingAll(options);
    const bool connected = Eventually([&] { return manager_->HasNetworkSession(10003); });
    StopCapturing();
    ASSERT_TRUE(connected);
    auto d8 = Scripted(8);
    auto d9 = Scripted(9);
    d8->request = {0x08, 0x03};
    d9->request = {0x09, 0x03};

    // A write queues; a flush sends it, unchanged and without parity.
    const Bytes write = {0xAA, 0x55};
    EXPECT_EQ(manager_->SendParityData(8, write.data(), 2, kParityMark), 1);
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(peer_.Received(0).empty());
    manager_->FlushNetworkPort(8);
    ASSERT_TRUE(peer_.WaitReceived(0, 2, 2s));
    EXPECT_EQ(peer_.Received(0), write);

    // A new turn from the refresh pass: the request leaves at once.
    Probe::RunRefreshPass(*manager_);
    ASSERT_TRUE(peer_.WaitReceived(0, 4, 2s));
    EXPECT_EQ(peer_.Received(0), (Bytes{0xAA, 0x55, 0x08, 0x03}));

    // The server answers in two pieces: the first continues the exchange,
    // the second ends it and the turn passes to 9, whose request leaves.
    d8->process_results = {1, 0};
    peer_.Send({0x08});
    ASSERT_TRUE(events_.WaitFor("process", 1, 2s, 8));
    peer_.Send({0x03});
    ASSERT_TRUE(peer_.WaitReceived(0, 6, 2s));
    EXPECT_EQ(peer_.Received(0), (Bytes{0xAA, 0x55, 0x08, 0x03, 0x09, 0x03}));
    EXPECT_TRUE(manager_->HoldsTurn(9));
}

TEST_F(NetworkPortsTest, ANewerSessionOfAPortReplacesTheOlder) {
    AddNetworkSp(3, "127.0.0.1", peer_.port());
    StartCapturingAll(Options());
    const bool connected = peer_.WaitAccepted(1, 3s) &&
                           Eventually([&] { return manager_->HasNetworkSession(10003); });
    ASSERT_TRUE(connected) << StopCapturing();

    auto newer = std::make_shared<ActivePlainTAVSession>(work_, 10003,
                                                         std::weak_ptr<NetworkSPSink>(manager_));
    newer->Connect("127.0.0.1", peer_.port());
    const bool older_ended = peer_.WaitEnded(1, 3s);
    std::this_thread::sleep_for(100ms);
    const std::string out = StopCapturing();
    ASSERT_TRUE(older_ended) << out;
    EXPECT_EQ(out, "quit 10003\n");
    EXPECT_TRUE(manager_->HasNetworkSession(10003));

    // The newer one carries the traffic in both directions.
    peer_.Send({0x42});
    ASSERT_TRUE(Eventually([&] { return Sent().size() == 1; }));
    EXPECT_EQ(Sent()[0].port, 10003);
    newer.reset();  // the manager keeps only a weak pointer; the reads keep it alive
    EXPECT_TRUE(manager_->HasNetworkSession(10003));
}

}  // namespace
