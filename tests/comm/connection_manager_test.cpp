// ConnectionManager with a server at server_addr (127.0.0.2), a server the
// broker may name (127.0.0.3, same port) and a broker peer (127.0.0.4), all
// with the check period scaled down.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "comm/connection_manager.h"
#include "comm/frame.h"
#include "comm/modem_ports.h"
#include "support/comm_broker_peer.h"
#include "support/comm_central_server.h"
#include "support/comm_fakes.h"
#include "support/comm_tls.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;
using tavtest::CommBrokerPeer;
using tavtest::CommCentralServer;
using tavtest::Eventually;

// Check period used by every fixture manager. The rebuild test bounds a reconnect by kPeriod +
// kBrokerWait + 700ms, that is 300 + 100 + 700 = 1100ms after the drop.
constexpr auto kPeriod = 300ms;
constexpr auto kBrokerWait = 100ms;

// True when the parts appear in `text` in this order.
bool InOrder(const std::string& text, const std::vector<std::string>& parts) {
    // Each search starts just past the end of the previous match, so matches cannot overlap. For
    // "abcab" with {"ab", "ab"}, the second "ab" is found at 3 and the result is true; adding a
    // third "ab" makes it false. An empty parts list is true.
    std::size_t pos = 0;
    for (const auto& p : parts) {
        pos = text.find(p, pos);
        if (pos == std::string::npos) return false;
        pos += p.size();
    }
    return true;
}

// Tests pass port 0 here and then read the port actually used back through port(), so a second
// server can share it on another address.
CommCentralServer::Options At(const std::string& address, unsigned short port) {
    CommCentralServer::Options o;
    o.address = address;
    o.port = port;
    return o;
}

// Fixture for the tests below. Members are destroyed in reverse order, so manager_ goes first,
// then the io thread, the broker peer and the TLS context, and log_ last; the log capture
// therefore outlives everything that might still write to it.
class Manager : public ::testing::Test {
protected:
    // The manager is released before the io thread stops. gModemSpIndex and gModemSpIndex2 are
    // globals that outlive each test, so they go back to -1; the modem-port test sets the first to
    // 3.
    void TearDown() override {
        manager_.reset();
        io_.Stop();
        gModemSpIndex = gModemSpIndex2 = -1;
    }

    // The port is passed as a number but stored as a string. The 50ms keepalive keeps frames
    // flowing, and the 10s silence limit keeps a session from ending on silence within a test.
    ConnectionOptions Options(const std::string& server_addr, unsigned short port) {
        ConnectionOptions o;
        o.server_addr = server_addr;
        o.server_port = std::to_string(port);
        o.broker_server_ip = broker_.address();
        o.broker_port = broker_.port();
        o.check_period = kPeriod;
        o.broker_wait = kBrokerWait;
        o.ssl = &ssl_;
        o.session.timing.keepalive_period = 50ms;
        o.session.timing.silence_limit = 10s;
        o.session.dispatch.device_id = 77;
        o.session.actions = std::make_shared<tavtest::RecordingFrameActions>();
        return o;
    }
    // Replaces any earlier manager; the broker-answer loop resets manager_ itself before each new
    // case.
    void Make(ConnectionOptions o) {
        manager_ = std::make_shared<ConnectionManager>(io_.io(), std::move(o));
    }
    bool Online(std::chrono::milliseconds t = 5000ms) {
        return Eventually([&] { return manager_->IsOnline(); }, t);
    }
    // Sends one CMD_DEVICE_DATA frame whose id serves as a marker, so the server's frame list
    // shows which sends arrived. The tests expect 1 even while no session exists.
    int SendMarker(std::uint32_t id) {
        const FrameBytes f = BuildFrame(CMD_DEVICE_DATA, id, "m", 1);
        return manager_->SendData(f.data(), static_cast<std::uint32_t>(f.size()));
    }

    tavtest::CommLogCapture log_;
    boost::asio::ssl::context ssl_ = tavtest::MakeDeviceSslContext(tavtest::CommPkiDir());
    CommBrokerPeer broker_{"127.0.0.4"};
    tavtest::IoThread io_;
    std::shared_ptr<ConnectionManager> manager_;
};

TEST_F(Manager, TheFirstCheckGoesToTheServerTheBrokerNames) {
    CommCentralServer fallback(At("127.0.0.2", 0));
    CommCentralServer named(At("127.0.0.3", fallback.port()));
    broker_.SetReply(CommBrokerPeer::Packet(5, 1, "127.0.0.3"));
    Make(Options("127.0.0.2", fallback.port()));
    // Nothing has been checked yet, so the manager does not start out marked offline.
    EXPECT_FALSE(manager_->offline);
    manager_->StartCheck();
    ASSERT_TRUE(Online());
    EXPECT_TRUE(named.WaitForHandshakes(1, 5000ms));
    EXPECT_EQ(fallback.Accepted(), 0u);
    // The log must show the broker exchange before the check begins on the named address, and the
    // first offline line with count 1.
    EXPECT_TRUE(InOrder(log_.Text(), {"CheckConnection\n", "REG_CLIENT_REQ\n",
                                      "REG_CLIENT_RES Server IP:127.0.0.3\n",
                                      "开始检查链接，服务器地址是:127.0.0.3\n",
                                      "CheckConnection Connect first\n\n", "第1次离线\n"}))
        << log_.Text();
}

TEST_F(Manager, WithoutAUsableBrokerAnswerTheCheckUsesServerAddr) {
    struct Case {
        const char* name;
        Bytes reply;
    };
    // Flips the lowest bit of byte 20 of an otherwise valid reply, giving the "wrong check code"
    // case.
    Bytes damaged = CommBrokerPeer::Packet(5, 1, "127.0.0.3");
    damaged[20] ^= 1;
    const Case cases[] = {
        {"silent", {}},
        {"wrong check code", damaged},
        {"no server available", CommBrokerPeer::Packet(5, 0, "127.0.0.3")},
        {"status 1, empty address", CommBrokerPeer::Packet(5, 1, "")},
    };
    // Each case gets fresh servers and a fresh manager; manager_ is reset and the log cleared at
    // the end so the next case's log check cannot match an earlier one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CommCentralServer fallback(At("127.0.0.2", 0));
        CommCentralServer named(At("127.0.0.3", fallback.port()));
        broker_.SetReply(c.reply);
        Make(Options("127.0.0.2", fallback.port()));
        manager_->StartCheck();
        ASSERT_TRUE(Online());
        EXPECT_TRUE(fallback.WaitForHandshakes(1, 5000ms));
        EXPECT_EQ(named.Accepted(), 0u);
        EXPECT_TRUE(log_.Contains("开始检查链接，服务器地址是:127.0.0.2\n"));
        manager_.reset();
        log_.Clear();
    }
}

TEST_F(Manager, OfflineCountsRiseUntilAServerAppearsThenDropToZero) {
    // Nothing listens on this port yet, so each check fails and the offline count climbs.
    const int port = tavtest::FreeTcpPort();
    Make(Options("127.0.0.2", static_cast<unsigned short>(port)));
    manager_->StartCheck();
    ASSERT_TRUE(Eventually([&] { return log_.Contains("第3次离线\n"); }, 5000ms));
    // The server is started on the same port only after the third failure is logged.
    CommCentralServer server(At("127.0.0.2", static_cast<unsigned short>(port)));
    ASSERT_TRUE(Online());
    ASSERT_TRUE(Eventually([&] { return log_.Contains("第0次离线\n"); }, 5000ms));
    const std::string text = log_.Text();
    // Each check between failures logs "Online:0", and the one after the server appears logs
    // "Online:1" before the count falls back to 0.
    EXPECT_TRUE(InOrder(text, {"CheckConnection Connect first\n\n", "第1次离线\n",
                               "Online:0 Debug ", "第2次离线\n", "Online:0 Debug ", "第3次离线\n",
                               "Online:1 Debug ", "第0次离线\n"}))
        << text;
    EXPECT_EQ(manager_->offline_count(), 0);
}

TEST_F(Manager, AHealthyLinkIsLeftAloneWithoutAskingTheBroker) {
    CommCentralServer server(At("127.0.0.2", 0));
    Make(Options("127.0.0.2", server.port()));
    manager_->StartCheck();
    ASSERT_TRUE(Online());
    // At least two checks have found the link up, yet the broker was asked only once and the
    // server accepted once, so a healthy session is not replaced.
    ASSERT_TRUE(Eventually([&] { return log_.Count("第0次离线\n") >= 2; }, 5000ms));
    EXPECT_EQ(broker_.Requests().size(), 1u);
    EXPECT_EQ(server.Accepted(), 1u);
}

TEST_F(Manager, ADroppedLinkIsRebuiltWithinOnePeriodAndNothingOfTheOutageArrives) {
    CommCentralServer server(At("127.0.0.2", 0));
    Make(Options("127.0.0.2", server.port()));
    // Before the first session exists.
    EXPECT_EQ(SendMarker(1), 1);
    manager_->StartCheck();
    ASSERT_TRUE(Online());
    ASSERT_TRUE(server.WaitForFrames(1, 5000ms));
    EXPECT_EQ(SendMarker(2), 1);
    ASSERT_TRUE(server.WaitForFrames(2, 5000ms));

    // Closing the server side of the link is what the manager must notice and repair.
    server.CloseNewest();
    ASSERT_TRUE(Eventually([&] { return !manager_->IsOnline(); }, 5000ms));
    const auto dropped = std::chrono::steady_clock::now();
    // During the outage: accepted, dropped, never sent later.
    EXPECT_EQ(SendMarker(3), 1);
    EXPECT_EQ(manager_->SendPortStatus("111111111111", 12, nullptr, 0), 1);
    EXPECT_EQ(manager_->SendPowerStatus("p", 1), 1);
    manager_->SendSPData(1, "x", 1);

    ASSERT_TRUE(server.WaitForHandshakes(2, 5000ms));
    ASSERT_TRUE(Online());
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, kPeriod + kBrokerWait + 700ms);
    EXPECT_EQ(SendMarker(4), 1);
    ASSERT_TRUE(server.WaitForFrames(4, 5000ms));
    // Waits a little longer so that any late outage frame would show up and break the count of
    // exactly four.
    std::this_thread::sleep_for(100ms);
    const auto frames = server.Frames();
    ASSERT_EQ(frames.size(), 4u);
    // Expected list: the first login, marker 2, a second login after the rebuild, then marker 4;
    // markers 1 and 3 and the status sends never arrive.
    EXPECT_EQ(frames[0].type, CMD_LOGIN);
    EXPECT_EQ(frames[1].id, 2u);
    EXPECT_EQ(frames[2].type, CMD_LOGIN);
    EXPECT_EQ(frames[2].connection, 1);
    EXPECT_EQ(frames[3].id, 4u);
    // The replaced session is gone once its handlers have run.
    EXPECT_TRUE(Eventually([&] { return log_.Count("~TAVSession called") == 1; }, 3000ms));
}

TEST_F(Manager, SendersDoNotWaitWhileTheCheckWaitsForTheBroker) {
    // No server listens on this port, so the check stays on the failing path.
    ConnectionOptions o = Options("127.0.0.2", static_cast<unsigned short>(tavtest::FreeTcpPort()));
    // The broker wait is long beside the bound on a send, so that a send
    // held by the check shows however busy the machine is.
    o.broker_wait = 5s;
    Make(o);
    manager_->StartCheck();
    // Once the broker has been asked, the check is inside its five-second broker wait.
    ASSERT_TRUE(broker_.WaitForRequests(1, 2000ms));
    // Twenty rounds of both send kinds, each bounded at 1000ms, run while the check is still
    // waiting.
    for (int i = 0; i < 20; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        SendMarker(9);
        manager_->SendSPData(2, "ab", 2);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(log_.Contains("开始检查链接"));  // still inside the broker wait
}

TEST_F(Manager, AFailedLookupNeitherStopsTheCheckingNorTheThread) {
    CommCentralServer server(At("127.0.0.2", 0));
    ConnectionOptions o = Options("127.0.0.2", server.port());
    // The counter sits behind a shared_ptr so the lambda copy held by the manager and the test
    // read the same count.
    auto lookups = std::make_shared<std::atomic<int>>(0);
    // The first and the third lookups fail.
    o.resolve = [lookups](TAVSession& s, const std::string& host, const std::string& port) {
        const int n = ++*lookups;
        if (n == 1 || n == 3) throw std::runtime_error("resolve: Host not found");
        s.resolve(host, port);
    };
    Make(o);
    manager_->StartCheck();
    ASSERT_TRUE(Online());
    // Lookup 1 threw and the check after it connected on lookup 2.
    EXPECT_EQ(*lookups, 2);
    EXPECT_TRUE(log_.Contains("CheckConnection resolve: Host not found\n"));
    ASSERT_TRUE(server.WaitForHandshakes(1, 5000ms));
    server.CloseNewest();
    ASSERT_TRUE(server.WaitForHandshakes(2, 5000ms));  // lookup 3 failed, lookup 4 connected
    EXPECT_EQ(*lookups, 4);
    ASSERT_TRUE(Online());
}

TEST_F(Manager, ModemPortsAreNotForwardedAndLeaveNoBroker) {
    // Set before Make, so the manager is built knowing port 3 is a modem port.
    gModemSpIndex = 3;
    CommCentralServer server(At("127.0.0.2", 0));
    Make(Options("127.0.0.2", server.port()));
    EXPECT_EQ(manager_->broker(), nullptr);
    manager_->StartCheck();
    ASSERT_TRUE(Online());
    manager_->SendSPData(3, "m", 1);
    manager_->SendSPData(2, "s", 1);
    // Two frames means the login plus exactly one data frame; the port-3 send is not among them.
    ASSERT_TRUE(server.WaitForFrames(2, 5000ms));
    std::this_thread::sleep_for(100ms);
    const auto frames = server.Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].type, CMD_DATA);
    EXPECT_EQ(frames[1].id, 2u);
    EXPECT_TRUE(broker_.Requests().empty());
}

TEST_F(Manager, PortStatusFramesHaveTheFixedLayout) {
    CommCentralServer server(At("127.0.0.2", 0));
    Make(Options("127.0.0.2", server.port()));
    manager_->StartCheck();
    ASSERT_TRUE(Online());
    // Twelve status characters plus eight 16-bit values give a 28-byte body. ai[0] = 1 puts 1 at
    // byte 12, so the low byte comes first, and -1 fills bytes 26 and 27 with 0xff.
    const std::int16_t ai[8] = {1, 2, 3, 4, 5, 6, 7, -1};
    EXPECT_EQ(manager_->SendPortStatus("010101010101", 12, ai, 8), 1);
    ASSERT_TRUE(server.WaitForFrames(2, 5000ms));
    const auto f = server.Frames()[1];
    EXPECT_EQ(f.type, CMD_PORT_STATUS);
    ASSERT_EQ(f.body.size(), 28u);
    EXPECT_EQ(std::string(f.body.begin(), f.body.begin() + 12), "010101010101");
    EXPECT_EQ(f.body[12], 1);
    EXPECT_EQ(f.body[26], 0xff);
    EXPECT_EQ(f.body[27], 0xff);
}

TEST_F(Manager, ACancelledCheckEndsTheChecking) {
    // Port 1 is never contacted, since this part of the test starts no check.
    Make(Options("127.0.0.2", 1));
    // An aborted wait is handled as the end of checking: only the "CheckConnection" line is
    // logged, and no later check or broker request follows within three periods.
    manager_->CheckConnection(boost::asio::error::operation_aborted);
    std::this_thread::sleep_for(3 * kPeriod);
    EXPECT_EQ(log_.Text(), "CheckConnection\n");
    EXPECT_TRUE(broker_.Requests().empty());

    // Destroying the manager cancels its pending wait for good.
    manager_->StartCheck();
    // The second check is pending in its broker wait when the manager is dropped; three periods
    // later there is still one request and only two "CheckConnection" lines.
    ASSERT_TRUE(broker_.WaitForRequests(1, 2000ms));
    manager_.reset();
    std::this_thread::sleep_for(3 * kPeriod);
    EXPECT_EQ(broker_.Requests().size(), 1u);
    EXPECT_EQ(log_.Count("CheckConnection\n"), 2u);
}

TEST_F(Manager, NoAddressAtAllMakesNoSession) {
    // With an empty server address and no broker answer, checks keep running but never begin a
    // connection, create a session or count an offline round.
    Make(Options("", 1));
    manager_->StartCheck();
    ASSERT_TRUE(Eventually([&] { return log_.Count("CheckConnection\n") >= 3; }, 5000ms));
    EXPECT_FALSE(log_.Contains("开始检查链接"));
    EXPECT_EQ(manager_->current_session(), nullptr);
    EXPECT_EQ(manager_->offline_count(), 0);
}

TEST(ManagerConstruction, ABrokerAddressThatDoesNotParseThrows) {
    boost::asio::io_context io;
    ConnectionOptions o;
    // "abc" does not parse as an IP address, so construction fails with a system_error.
    o.broker_server_ip = "abc";
    boost::asio::ssl::context ssl(boost::asio::ssl::context::tls);
    o.ssl = &ssl;
    EXPECT_THROW(ConnectionManager(io, o), boost::system::system_error);
    // Without a TLS context there is no link to make.
    o.broker_server_ip = "127.0.0.1";
    // Without a TLS context the constructor rejects the options with invalid_argument, even with a
    // valid broker address.
    o.ssl = nullptr;
    EXPECT_THROW(ConnectionManager(io, o), std::invalid_argument);
}

}  // namespace
