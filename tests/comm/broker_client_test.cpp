// Broker registration against a local UDP peer: the request on the wire,
// the reply types, the check code, padded replies and replies from
// elsewhere.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "comm/broker_client.h"
#include "support/comm_broker_peer.h"
#include "support/comm_fakes.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Written out from the check-code rule, not computed by the client's code.
const Bytes kRequest = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0xbd};
const Bytes kReply127 = {5,    1,    0,    0x31, 0x32, 0x37, 0x2e, 0x30, 0x2e, 0x30, 0x2e,
                         0x31, 0,    0,    0,    0,    0,    0,    0,    0x7a, 0x07};

class Broker : public ::testing::Test {
protected:
    void SetUp() override {
        client_ = std::make_shared<BrokerClient>(io_.io(), peer_.address(), peer_.port());
        client_->StartReceive();
    }
    void TearDown() override {
        io_.Stop();
        client_.reset();
    }

    // Asks once and waits until the peer has seen the request.
    void Ask() {
        const std::size_t before = peer_.Requests().size();
        client_->SendRegister();
        ASSERT_TRUE(peer_.WaitForRequests(before + 1, 2s));
    }
    // Everything sent to the client before this has been handled once the
    // marker's line shows up: datagrams on loopback keep their order.
    void Sync() {
        const std::size_t marks = log_.Count("INVALID_REQ\n");
        peer_.SendToLastSender(tavtest::CommBrokerPeer::Packet(6, 0, ""));
        ASSERT_TRUE(tavtest::Eventually([&] { return log_.Count("INVALID_REQ\n") > marks; }, 2000ms));
    }
    bool WaitForAddress(const std::string& address) {
        return tavtest::Eventually([&] { return client_->ServerAddress() == address; }, 2000ms);
    }

    tavtest::CommLogCapture log_;
    tavtest::IoThread io_;
    tavtest::CommBrokerPeer peer_{"127.0.0.2"};
    std::shared_ptr<BrokerClient> client_;
};

TEST(BrokerCheckCode, MatchesTheGoldenPackets) {
    broker_cmd request;
    request.bytes[0] = REG_CLIENT_REQ;
    EXPECT_EQ(BrokerClient::MakeCheckCode(request, 0), 1);
    EXPECT_EQ(Bytes(request.bytes.begin(), request.bytes.end()), kRequest);

    broker_cmd reply;
    std::copy(kReply127.begin(), kReply127.end(), reply.bytes.begin());
    EXPECT_EQ(BrokerClient::MakeCheckCode(reply, 1), 1);
    EXPECT_EQ(reply.address(), "127.0.0.1");
    EXPECT_EQ(reply.status(), 1);
    EXPECT_EQ(tavtest::CommBrokerPeer::Packet(5, 1, "127.0.0.1"), kReply127);
}

TEST(BrokerCheckCode, AnyChangedCoveredByteOrSaltFailsTheCheck) {
    for (std::size_t i = 0; i < 19; ++i) {
        broker_cmd p;
        std::copy(kReply127.begin(), kReply127.end(), p.bytes.begin());
        p.bytes[i] ^= 0x01;
        EXPECT_EQ(BrokerClient::MakeCheckCode(p, 1), 0) << "byte " << i;
    }
    Bytes salted = kReply127;
    tavtest::CommBrokerPeer::SealPacket(salted, "^ ?#L");
    broker_cmd p;
    std::copy(salted.begin(), salted.end(), p.bytes.begin());
    EXPECT_EQ(BrokerClient::MakeCheckCode(p, 1), 0);
}

TEST(BrokerConstruction, AnAddressThatIsNotDottedIPv4Throws) {
    boost::asio::io_context io;
    for (const char* bad : {"abc", "", "1.2.3", "localhost", "::1"})
        EXPECT_THROW(BrokerClient(io, bad), boost::system::system_error) << bad;
    BrokerClient ok(io, "127.0.0.1");
    EXPECT_EQ(ok.broker_endpoint().port(), 12000);
    EXPECT_NE(ok.local_port(), 0);
}

TEST_F(Broker, EveryRequestIsTheSameGoldenPacket) {
    Ask();
    Ask();
    const auto requests = peer_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], kRequest);
    EXPECT_EQ(requests[1], kRequest);
    EXPECT_EQ(log_.Count("REG_CLIENT_REQ\n"), 2u);
}

TEST_F(Broker, ReplyWithAServerIsStoredAndTheNextRequestEmptiesIt) {
    peer_.SetReply(kReply127);
    Ask();
    ASSERT_TRUE(WaitForAddress("127.0.0.1"));
    EXPECT_TRUE(log_.Contains("REG_CLIENT_RES Server IP:127.0.0.1\n"));

    peer_.SetReply({});
    client_->SendRegister();
    EXPECT_EQ(client_->ServerAddress(), "");
}

TEST_F(Broker, ReplyTypesAndStatuses) {
    Ask();
    peer_.SendToLastSender(tavtest::CommBrokerPeer::Packet(5, 0, "127.0.0.9"));
    ASSERT_TRUE(tavtest::Eventually([&] { return log_.Contains("没有可用处理服务器\n"); }, 2000ms));
    EXPECT_EQ(client_->ServerAddress(), "");

    peer_.SendToLastSender(tavtest::CommBrokerPeer::Packet(7, 1, "127.0.0.9"));
    Sync();
    EXPECT_EQ(client_->ServerAddress(), "");
    EXPECT_FALSE(log_.Contains("127.0.0.9"));

    // Status 1 with nothing in the address field: no server after all.
    peer_.SendToLastSender(tavtest::CommBrokerPeer::Packet(5, 1, ""));
    ASSERT_TRUE(tavtest::Eventually([&] { return log_.Contains("REG_CLIENT_RES Server IP:\n"); }, 2000ms));
    EXPECT_EQ(client_->ServerAddress(), "");
}

TEST_F(Broker, DamagedOrShortRepliesAreIgnoredSilently) {
    Ask();
    Bytes damaged = kReply127;
    damaged[10] = '9';
    peer_.SendToLastSender(damaged);
    peer_.SendToLastSender(Bytes(kReply127.begin(), kReply127.begin() + 20));
    peer_.SendToLastSender({});
    // A valid packet whose address is no dotted IPv4 address.
    peer_.SendToLastSender(tavtest::CommBrokerPeer::Packet(5, 1, "evil.example"));
    // Padded, but its first 21 bytes are not a packet: the check code is
    // that of the bytes one further on.
    Bytes shifted = {0};
    const Bytes valid = tavtest::CommBrokerPeer::Packet(5, 1, "127.0.0.9");
    shifted.insert(shifted.end(), valid.begin(), valid.end());
    peer_.SendToLastSender(shifted);
    Sync();
    EXPECT_EQ(client_->ServerAddress(), "");
    EXPECT_FALSE(log_.Contains("REG_CLIENT_RES"));
}

// Brokers in the field answer from another socket than the one asked, or
// from behind a NAT: the check code decides, not the source. A forged reply
// can at most name a server, and the central link still verifies that
// server's certificate.
TEST_F(Broker, AValidReplyIsTakenWhoeverSendsIt) {
    peer_.SetReply(tavtest::CommBrokerPeer::Packet(5, 1, "127.0.0.4"), true);
    Ask();
    EXPECT_TRUE(WaitForAddress("127.0.0.4"));  // the broker's host, another port

    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::udp::socket stranger(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.7"), 0));
    const asio::ip::udp::endpoint client(asio::ip::address_v4::loopback(), client_->local_port());
    stranger.send_to(asio::buffer(tavtest::CommBrokerPeer::Packet(5, 1, "127.0.0.5")), client);
    EXPECT_TRUE(WaitForAddress("127.0.0.5"));  // another host
    Bytes damaged = tavtest::CommBrokerPeer::Packet(5, 1, "127.0.0.6");
    damaged[19] ^= 0xFF;
    stranger.send_to(asio::buffer(damaged), client);
    Sync();
    EXPECT_EQ(client_->ServerAddress(), "127.0.0.5");  // but never without its check code
}

TEST_F(Broker, ALongerDatagramIsCutToItsFirst21BytesThenChecked) {
    Ask();
    struct Case {
        std::size_t extra;
        std::uint8_t fill;
        const char* address;
    } cases[] = {{1, 0x00, "127.0.0.9"}, {1, 0xAB, "127.0.0.10"}, {4000, 0xAB, "10.20.30.40"}};
    for (const Case& c : cases) {
        Bytes longer = tavtest::CommBrokerPeer::Packet(5, 1, c.address);
        longer.insert(longer.end(), c.extra, c.fill);
        peer_.SendToLastSender(longer);
        EXPECT_TRUE(WaitForAddress(c.address)) << c.extra << " bytes more";
    }
    // The other replies keep their meaning when padded too.
    Bytes none = tavtest::CommBrokerPeer::Packet(5, 0, "127.0.0.11");
    none.resize(64, 0x11);
    const std::size_t before = log_.Count("没有可用处理服务器\n");
    peer_.SendToLastSender(none);
    EXPECT_TRUE(tavtest::Eventually([&] { return log_.Count("没有可用处理服务器\n") > before; }, 2000ms));
    Sync();
    EXPECT_EQ(client_->ServerAddress(), "10.20.30.40");
}

TEST_F(Broker, AFullFifteenCharacterAddressIsKept) {
    Ask();
    peer_.SendToLastSender(tavtest::CommBrokerPeer::Packet(5, 1, "255.255.255.254"));
    EXPECT_TRUE(WaitForAddress("255.255.255.254"));
}

TEST_F(Broker, ALateReplyStillSetsTheAddress) {
    Ask();
    Ask();
    // The answer to the first request arrives after the second was sent.
    peer_.SendToLastSender(tavtest::CommBrokerPeer::Packet(5, 1, "127.0.0.3"));
    EXPECT_TRUE(WaitForAddress("127.0.0.3"));
}

}  // namespace
