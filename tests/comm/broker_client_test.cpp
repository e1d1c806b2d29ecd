// Broker registration against a local UDP peer: the request on the wire,
// the reply types, the check code and who may answer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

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

TEST_F(Broker, DamagedShortOrForeignRepliesAreIgnoredSilently) {
    Ask();
    Bytes damaged = kReply127;
    damaged[10] = '9';
    peer_.SendToLastSender(damaged);
    peer_.SendToLastSender(Bytes(kReply127.begin(), kReply127.begin() + 20));
    // The same valid reply from another port of the broker's host.
    peer_.SendToLastSender(kReply127, true);
    // A valid packet whose address is no dotted IPv4 address.
    peer_.SendToLastSender(tavtest::CommBrokerPeer::Packet(5, 1, "evil.example"));
    Sync();
    EXPECT_EQ(client_->ServerAddress(), "");
    EXPECT_FALSE(log_.Contains("REG_CLIENT_RES"));
}

TEST_F(Broker, LongDatagramsAreIgnoredEvenWithAValidPacketInFront) {
    Ask();
    // A valid packet followed by more bytes, one and 4,000 of them: only a
    // datagram of exactly 21 bytes is a packet.
    for (std::size_t extra : {std::size_t{1}, std::size_t{4000}}) {
        Bytes longer = tavtest::CommBrokerPeer::Packet(5, 1, "127.0.0.9");
        longer.insert(longer.end(), extra, 0xAB);
        peer_.SendToLastSender(longer);
    }
    Sync();
    EXPECT_EQ(client_->ServerAddress(), "");
    EXPECT_FALSE(log_.Contains("REG_CLIENT_RES"));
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
