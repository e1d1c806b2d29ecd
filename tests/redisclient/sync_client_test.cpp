// RedisSyncClient against a real redis-server and against scripted peers
// that break the protocol in the ways a real server does only by accident.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "redisclient/redissyncclient.h"
#include "support/cache_redis_peer.h"
#include "support/cache_redis_server.h"
#include "support/redis_flood_peer.h"
#include "support/test_support.h"

namespace redisclient {
namespace {

using namespace std::chrono_literals;
using tavtest::RedisScriptedPeer;
using State = RedisSyncClient::State;

const auto kLoopback = boost::asio::ip::make_address("127.0.0.1");

class SyncClientTest : public ::testing::Test {
protected:
    // One server serves the whole suite; SetUp starts it again if an earlier test left it stopped.
    static void SetUpTestSuite() { server_ = new tavtest::RedisServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_->running()) server_->Start();
    }

    // A client connected to `port` (the suite's server by default).
    std::unique_ptr<RedisSyncClient> Connected(int port = 0) {
        // Every client shares io_. EXPECT rather than ASSERT is used here, because gtest's ASSERT
        // macros only work in functions returning void; on failure the client is still returned.
        auto client = std::make_unique<RedisSyncClient>(io_);
        std::string error;
        EXPECT_TRUE(client->connect(kLoopback, static_cast<unsigned short>(port != 0 ? port : server_->port()), error))
            << error;
        return client;
    }

    static tavtest::RedisServer* server_;
    boost::asio::io_context io_;  // never run: the client only blocks
};

tavtest::RedisServer* SyncClientTest::server_ = nullptr;

TEST_F(SyncClientTest, OneMebibyteBinaryValueRoundTrips) {
    auto client = Connected();
    // A 1 MiB value holding every byte value, including NUL, CR and LF; for example i = 300 gives
    // 39300 ^ 1 = 39301, whose low byte is 133.
    std::string value(1 << 20, '\0');
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>((i * 131) ^ (i >> 8));
    // A key containing CRLF only survives if arguments are sent as length-prefixed bulk strings.
    const std::string key = "big\r\nkey";
    RedisValue reply = client->command("SET", {key, value});
    ASSERT_TRUE(reply.isOk()) << reply.inspect();
    EXPECT_EQ(reply.toString(), "OK");

    reply = client->command("GET", {key});
    ASSERT_TRUE(reply.isString());
    EXPECT_TRUE(reply.toString() == value);
    std::string raw;
    // Reads the key through the server helper, so the stored bytes are checked and not only the
    // client's own round trip.
    ASSERT_TRUE(server_->Get(key, raw));
    EXPECT_TRUE(raw == value);
    EXPECT_EQ(client->state(), State::Connected);
}

TEST_F(SyncClientTest, EveryKindOfReplyFromARealServer) {
    auto client = Connected();
    client->command("DEL", {"n", "list"});
    // The key was just deleted, so INCRBY starts from 0 and returns -5.
    EXPECT_EQ(client->command("INCRBY", {"n", "-5"}), RedisValue(-5LL));
    EXPECT_TRUE(client->command("GET", {"missing"}).isNull());
    client->command("RPUSH", {"list", "a", "", "c"});
    const RedisValue list = client->command("LRANGE", {"list", "0", "-1"});
    // The empty list element shows as nothing between two commas.
    EXPECT_EQ(list.inspect(), "[a, , c]");

    // An error reply is the server's answer, not a failure: the
    // connection stays usable.
    const RedisValue wrong = client->command("GET", {"list"});
    EXPECT_TRUE(wrong.isError());
    // rfind with position 0 only matches at the start, so this checks that the error begins with
    // WRONGTYPE.
    EXPECT_EQ(wrong.toString().rfind("WRONGTYPE", 0), 0u) << wrong.toString();
    const RedisValue unknown = client->command("NOSUCHCOMMAND", {});
    EXPECT_TRUE(unknown.isError());
    EXPECT_EQ(client->state(), State::Connected);
    EXPECT_EQ(client->command("PING", {}).toString(), "PONG");
}

TEST_F(SyncClientTest, PipelineAnswersEveryCommandInOrder) {
    auto client = Connected();
    const std::vector<RedisValue> replies =
        client->pipeline({{"DEL", "p"}, {"MULTI"}, {"SET", "p", "1"}, {"INCR", "p"}, {"EXEC"}, {"GET", "p"}});
    ASSERT_EQ(replies.size(), 6u);
    EXPECT_EQ(replies[2].toString(), "QUEUED");
    EXPECT_EQ(replies[4].inspect(), "[OK, 2]");
    EXPECT_EQ(replies[5].toString(), "2");
    EXPECT_TRUE(client->pipeline({}).empty());
    EXPECT_EQ(client->state(), State::Connected);
}

TEST_F(SyncClientTest, CommandBeforeConnectThrowsAndNeverLocksUp) {
    RedisSyncClient client(io_);
    for (int i = 0; i < 3; ++i) {  // a lock left taken would hang the second call
        try {
            client.command("GET", {"k"});
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            // The same message comes back on each pass, which shows that the earlier throws
            // released whatever the command holds.
            EXPECT_STREQ(e.what(), "RedisClient::command called with invalid state Unconnected");
        }
    }
    // A handler that returns makes the command return an empty error value.
    std::vector<std::string> seen;
    // Once a handler is installed, the command reports through it and returns an error value
    // instead of throwing.
    client.installErrorHandler([&seen](const std::string& m) { seen.push_back(m); });
    const RedisValue reply = client.command("GET", {"k"});
    EXPECT_TRUE(reply.isError());
    EXPECT_EQ(reply.toString(), "");
    EXPECT_EQ(seen, std::vector<std::string>{"RedisClient::command called with invalid state Unconnected"});
}

TEST_F(SyncClientTest, ConnectFailuresAreReportedAndTheClientMayTryAgain) {
    RedisSyncClient client(io_);
    std::string error;
    // Nothing listens on this port, so connect returns false with a message, and the state stays
    // Unconnected for a later attempt.
    EXPECT_FALSE(client.connect(kLoopback, static_cast<unsigned short>(tavtest::FreeTcpPort()), error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(client.state(), State::Unconnected);

    error.clear();
    ASSERT_TRUE(client.connect(kLoopback, static_cast<unsigned short>(server_->port()), error)) << error;
    EXPECT_EQ(client.command("PING", {}).toString(), "PONG");
    // A second connect on a connected client fails with this message but leaves the existing
    // connection working.
    EXPECT_FALSE(client.connect(kLoopback, static_cast<unsigned short>(server_->port()), error));
    EXPECT_EQ(error, "RedisSyncClient::connect called on socket with state Connected");
    EXPECT_EQ(client.command("PING", {}).toString(), "PONG");
}

TEST_F(SyncClientTest, RestartedServerFailsOneCommandThenANewConnectionWorks) {
    auto client = Connected();
    ASSERT_TRUE(client->command("SET", {"k", "v"}).isOk());
    // The restart breaks the client's connection, and the client only notices when the next
    // command fails.
    server_->Stop();
    server_->Start();
    // The client prints the exception to stdout, so stdout is captured to check the text.
    testing::internal::CaptureStdout();
    const RedisValue reply = client->command("GET", {"k"});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(reply.isError());
    EXPECT_EQ(reply.toString(), "");
    EXPECT_EQ(out.rfind("RedisSyncClient::command Exception:", 0), 0u) << out;
    EXPECT_EQ(client->state(), State::Unconnected);

    std::string error;
    ASSERT_TRUE(client->connect(kLoopback, static_cast<unsigned short>(server_->port()), error)) << error;
    EXPECT_TRUE(client->command("GET", {"k"}).isNull());  // the new server is empty
}

TEST_F(SyncClientTest, ConcurrentCommandsAreSerialised) {
    auto client = Connected();
    client->command("DEL", {"counter"});
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // 6 threads × 200 INCR give 1200. ECHO of a string unique to the iteration checks that no
    // thread receives another thread's reply.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const std::string own = "own" + std::to_string(i);
                if (!client->command("INCR", {"counter"}).isInt()) ++bad;
                if (client->command("ECHO", {own}).toString() != own) ++bad;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(client->command("GET", {"counter"}).toString(), "1200");
}

// Replies a real server does not send on demand.
struct BrokenReplyCase {
    const char* name;
    RedisScriptedPeer::Answer answer;
    const char* printed;  // what follows "RedisSyncClient::command Exception:"
};

TEST(SyncClientBrokenPeer, EveryBrokenReplyDropsTheConnection) {
    // The bulk header announces 10 bytes, but only 3 arrive before the peer closes.
    // 9223372036854775808 is one above the largest signed 64-bit integer.
    const BrokenReplyCase cases[] = {
        {"dies in mid-reply", {"$10\r\nabc", true}, "read_some: End of file"},
        {"closes without a word", {"", true}, "read_some: End of file"},
        {"garbage", {"hello\r\n"}, "[RedisClient] Parser error"},
        {"hostile bulk length", {"$99999999999\r\n"}, "[RedisClient] Parser error"},
        {"hostile array count", {"*100000000\r\n"}, "[RedisClient] Parser error"},
        {"overflowing integer", {":9223372036854775808\r\n"}, "[RedisClient] Parser error"},
        {"two replies to one request", {"$1\r\na\r\n$1\r\nb\r\n"},
         "[RedisClient] Protocol error: bytes after the reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RedisScriptedPeer peer([&c](const std::vector<std::string>&, std::size_t) { return c.answer; });
        boost::asio::io_context io;
        RedisSyncClient client(io);
        std::string error;
        ASSERT_TRUE(client.connect(kLoopback, static_cast<unsigned short>(peer.port()), error)) << error;
        testing::internal::CaptureStdout();
        const RedisValue reply = client.command("GET", {"k"});
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(reply.isError());
        EXPECT_EQ(reply.toString(), "");
        EXPECT_EQ(out, std::string("RedisSyncClient::command Exception:") + c.printed + "\n");
        // The rest of the broken reply must never answer a later command.
        EXPECT_EQ(client.state(), State::Unconnected);
        // The dropped client is Unconnected, so the next command throws without sending anything;
        // the peer therefore saw only one request.
        EXPECT_THROW(client.command("GET", {"other"}), std::runtime_error);
        EXPECT_EQ(peer.Requests().size(), 1u);
    }
}

TEST(SyncClientBrokenPeer, PipelineWithABrokenOrSurplusReplyFailsEveryCommand) {
    const BrokenReplyCase cases[] = {
        {"garbage in the second reply", {"+OK\r\nhello\r\n"}, "[RedisClient] Parser error"},
        {"a reply more than asked", {"+OK\r\n+OK\r\n+OK\r\n"}, "[RedisClient] Protocol error: bytes after the reply"},
        {"dies after the first reply", {"+OK\r\n", true}, "read_some: End of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole answer comes back to the first request of the two.
        RedisScriptedPeer peer([&c](const std::vector<std::string>&, std::size_t index) {
            // The first request gets every scripted byte, and the second gets the empty answer.
            return index == 0 ? c.answer : RedisScriptedPeer::Answer{};
        });
        boost::asio::io_context io;
        RedisSyncClient client(io);
        std::string error;
        ASSERT_TRUE(client.connect(kLoopback, static_cast<unsigned short>(peer.port()), error)) << error;
        testing::internal::CaptureStdout();
        // One broken or surplus reply makes every reply in the pipeline an error, not only the one
        // it belongs to.
        const std::vector<RedisValue> replies = client.pipeline({{"SET", "a", "1"}, {"SET", "b", "2"}});
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(replies.size(), 2u);
        for (const auto& reply : replies) {
            EXPECT_TRUE(reply.isError());
            EXPECT_EQ(reply.toString(), "");
        }
        EXPECT_EQ(out, std::string("RedisSyncClient::command Exception:") + c.printed + "\n");
        EXPECT_EQ(client.state(), State::Unconnected);
    }
}

// One reply that never ends, each item within its own limit: the client
// gives up once the reply passes the parser's budget and closes the
// connection, long before the peer's cap of five budgets.
TEST(SyncClientBrokenPeer, EndlessReplyIsCutAtTheReplyBudget) {
    constexpr std::size_t kMiB = 1024 * 1024;
    // Each item is a 1 MiB bulk string. Both headers announce more than 32 items: 100 × 1 MiB is
    // 100 MiB. The peer stops after 5 × 32 MiB = 160 MiB.
    const std::string bulk = "$" + std::to_string(kMiB) + "\r\n" + std::string(kMiB, 'x') + "\r\n";
    const std::size_t budget = 32 * kMiB;  // what one reply may take
    for (const char* header : {"*1000000\r\n", "*100\r\n"}) {
        SCOPED_TRACE(header);
        tavtest::RedisFloodPeer peer(header, bulk, 5 * budget);
        boost::asio::io_context io;
        RedisSyncClient client(io);
        client.setTimeout(30s);  // the budget, not the time limit, must end it
        std::string error;
        ASSERT_TRUE(client.connect(kLoopback, static_cast<unsigned short>(peer.port()), error)) << error;
        testing::internal::CaptureStdout();
        const RedisValue reply = client.command("GET", {"k"});
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(reply.isError());
        EXPECT_EQ(out, "RedisSyncClient::command Exception:[RedisClient] Parser error: a reply above 32 MiB or "
                       "1000000 elements\n");
        EXPECT_EQ(client.state(), State::Unconnected);
        // Waits until the peer has stopped sending, by the client hanging up or by reaching its
        // cap.
        ASSERT_TRUE(peer.WaitDone(30s));
        EXPECT_TRUE(peer.ClientHungUp()) << "the client took all " << peer.Sent() << " bytes";
        // What the loopback line holds may come on top of the budget.
        EXPECT_LT(peer.Sent(), 2 * budget);
    }
}

// With a budget for each call, the replies of one pipeline are held to it
// together, each within it or not; every call starts with the whole of it.
TEST(SyncClientBrokenPeer, CallBudgetHoldsAPipelinesRepliesTogether) {
    // Every GET is answered with 1500 bytes: 1516 of the budget each.
    RedisScriptedPeer peer([](const std::vector<std::string>&, std::size_t) {
        // Two replies take 2 × 1516 = 3032 bytes of a 4096-byte call budget. Three take 4548,
        // which passes it.
        return RedisScriptedPeer::Answer{"$1500\r\n" + std::string(1500, 'v') + "\r\n"};
    });
    boost::asio::io_context io;
    RedisSyncClient client(io);
    client.setCallBudget(4096);
    std::string error;
    ASSERT_TRUE(client.connect(kLoopback, static_cast<unsigned short>(peer.port()), error)) << error;
    // Three successful calls in a row show that each call starts again with the full 4096.
    for (int call = 0; call < 3; ++call) {
        SCOPED_TRACE(call);
        const std::vector<RedisValue> replies = client.pipeline({{"GET", "a"}, {"GET", "b"}});
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[1].toString(), std::string(1500, 'v'));
    }
    // A single command fits the same budget.
    EXPECT_EQ(client.command("GET", {"a"}).toString().size(), 1500u);

    testing::internal::CaptureStdout();
    const std::vector<RedisValue> replies = client.pipeline({{"GET", "a"}, {"GET", "b"}, {"GET", "c"}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "RedisSyncClient::command Exception:[RedisClient] Parser error: the replies of one call above 4 KiB or "
              "1000000 elements\n");
    // Every reply of the pipeline that passed the budget is an error, including the ones that fit.
    for (const auto& reply : replies) EXPECT_TRUE(reply.isError());
    EXPECT_EQ(client.state(), State::Unconnected);
}

TEST(SyncClientBrokenPeer, SilentServerIsGivenUpAfterTheTimeLimit) {
    // The empty answer leaves the peer silent, so only the client's time limit can end the call.
    RedisScriptedPeer peer([](const std::vector<std::string>&, std::size_t) { return RedisScriptedPeer::Answer{}; });
    boost::asio::io_context io;
    RedisSyncClient client(io);
    client.setTimeout(300ms);
    std::string error;
    ASSERT_TRUE(client.connect(kLoopback, static_cast<unsigned short>(peer.port()), error)) << error;
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    const RedisValue reply = client.command("GET", {"k"});
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(reply.isError());
    // The lower bound allows timer slack below the 300 ms limit; the upper bound catches a time
    // limit that never fires.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(out, "RedisSyncClient::command Exception:read_some: Connection timed out\n");
    EXPECT_EQ(client.state(), State::Unconnected);
}

TEST(SyncClientBrokenPeer, RequestBytesAreExactlyTheEncodedCommand) {
    RedisScriptedPeer peer([](const std::vector<std::string>& r, std::size_t) { return RedisScriptedPeer::Ordinary(r); });
    boost::asio::io_context io;
    RedisSyncClient client(io);
    std::string error;
    ASSERT_TRUE(client.connect(kLoopback, static_cast<unsigned short>(peer.port()), error)) << error;
    // The length is given explicitly because a C string would end at the NUL.
    const std::string binary("a\0\r\n", 4);
    EXPECT_EQ(client.command("SET", {"k", binary, "EX", "60"}).toString(), "OK");
    EXPECT_TRUE(client.command("GET", {"k"}).isNull());
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The peer's decoded request matches the arguments byte for byte, binary value included, with
    // no extra arguments.
    EXPECT_EQ(requests[0], (std::vector<std::string>{"SET", "k", binary, "EX", "60"}));
    EXPECT_EQ(requests[1], (std::vector<std::string>{"GET", "k"}));
}

}  // namespace
}  // namespace redisclient
