// RedisAsyncClient against a real redis-server (queued commands,
// publish/subscribe with redis-cli PUBLISH) and a scripted peer (writes
// gathered, a server that hangs up or talks garbage).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "redisclient/redisasyncclient.h"
#include "support/cache_redis_peer.h"
#include "support/cache_redis_server.h"
#include "support/redis_flood_peer.h"
#include "socket_writes.h"

namespace redisclient {
namespace {

using namespace std::chrono_literals;
using tavtest::RedisScriptedPeer;

// Every client and peer in these tests connects over IPv4 loopback. The one shared server and each
// scripted peer are reached at this address.
const auto kLoopback = boost::asio::ip::make_address("127.0.0.1");

// Things handlers saw, read from the test thread.
class Seen {
public:
    // The notify is sent while the lock is held. A WaitFor blocked on another thread then rechecks
    // the count against the item just pushed.
    void Add(const std::string& item) {
        std::lock_guard<std::mutex> lock(mu_);
        items_.push_back(item);
        cv_.notify_all();
    }
    // The count is cumulative. WaitFor(5) after WaitFor(4) waits for one more item, not five more.
    // A timeout returns false instead of failing, so callers wrap it in ASSERT_TRUE to stop the
    // test there.
    bool WaitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
    }
    // Returns a copy, so the test thread can inspect and sort it while handlers on the io_context
    // thread keep adding.
    std::vector<std::string> Items() {
        std::lock_guard<std::mutex> lock(mu_);
        return items_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> items_;
};

// Builds the string from the payload bytes by length, so bytes such as NUL or CR LF stay as sent.
std::string Text(const std::vector<char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// redis-cli's answer to `args` against the server on `port`.
std::string RedisCli(int port, const std::string& args) {
    // stderr is merged into the captured text, so a failing redis-cli shows up in the compared
    // output. The arguments pass through the shell, which strips the quotes around 'hello world'
    // in the publish tests.
    const std::string command = "redis-cli -h 127.0.0.1 -p " + std::to_string(port) + " " + args + " 2>&1";
    std::string out;
    // If popen fails the result is empty. Every exact comparison against redis-cli output then
    // fails.
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
        ::pclose(p);
    }
    // The text keeps redis-cli's trailing newline. For example, a PUBLISH that reached one
    // subscriber yields "1\n".
    return out;
}

class AsyncClientTest : public ::testing::Test {
protected:
    // One redis-server serves every test in the suite. Keys such as seq and channel subscriptions
    // are shared across tests, so each test resets what it relies on.
    static void SetUpTestSuite() { server_ = new tavtest::RedisServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // io_ runs on its own thread for the whole test. guard_ keeps run() from returning while
        // there is no work yet, such as before the first connect.
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // The clients are destroyed while the io_context thread still runs. After that, dropping
        // the guard and stop() let run() return, and join waits for it.
        clients_.clear();
        guard_.reset();
        io_.stop();
        thread_.join();
    }

    // A client connected to `port`, whose errors are recorded in `errors_`.
    RedisAsyncClient& Connect(int port = 0) {
        // Each client is held by unique_ptr, so the reference returned below stays valid when a
        // later Connect grows the vector.
        clients_.push_back(std::make_unique<RedisAsyncClient>(io_));
        RedisAsyncClient& client = *clients_.back();
        // The error handler is installed before connect, so any error raised later in the test
        // lands in errors_.
        client.installErrorHandler([this](const std::string& m) { errors_.Add(m); });
        // The connect callback runs on the io_context thread. The promise hands its result to the
        // test thread.
        std::promise<std::pair<bool, std::string>> done;
        // Port 0 stands for the shared server's port. Scripted and flood peers pass their own
        // port.
        client.connect(kLoopback, static_cast<unsigned short>(port != 0 ? port : server_->port()),
                       [&done](bool ok, const std::string& m) { done.set_value({ok, m}); });
        auto f = done.get_future();
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        const auto result = f.get();
        EXPECT_TRUE(result.first) << result.second;
        EXPECT_EQ(result.second, "");
        return client;
    }
    // Waits until `redis-cli PUBSUB NUMSUB channel` counts `count` subscribers.
    bool WaitSubscribers(const std::string& channel, int count) {
        // Polls for up to 200 × 20 ms, about 4 s. redis-cli prints the channel and its count on
        // separate lines, so zero subscribers of both must read exactly "both\n0\n".
        for (int i = 0; i < 200; ++i) {
            if (RedisCli(server_->port(), "PUBSUB NUMSUB " + channel) == channel + "\n" + std::to_string(count) + "\n")
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static tavtest::RedisServer* server_;
    // io_ is declared before guard_ so that the work guard is made from an already constructed
    // context.
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
        boost::asio::make_work_guard(io_);
    std::thread thread_;
    Seen errors_;
    // clients_ is the last member, so on destruction the clients also go before io_.
    std::vector<std::unique_ptr<RedisAsyncClient>> clients_;
};

tavtest::RedisServer* AsyncClientTest::server_ = nullptr;

// Calling connect on a client that is already Connected must be refused with this exact text.
// Nothing is expected to listen on loopback port 1, so the second client's connect fails and it
// stays Unconnected.
TEST_F(AsyncClientTest, ConnectReportsSuccessAndRefusesASecondConnect) {
    RedisAsyncClient& client = Connect();
    EXPECT_TRUE(client.isConnected());
    std::promise<std::string> second;
    client.connect(kLoopback, static_cast<unsigned short>(server_->port()),
                   [&second](bool ok, const std::string& m) { second.set_value((ok ? "true " : "false ") + m); });
    EXPECT_EQ(second.get_future().get(), "false RedisAsyncClient::connect called on socket with state Connected");

    RedisAsyncClient refused(io_);
    std::promise<std::pair<bool, std::string>> failed;
    refused.connect(kLoopback, 1, [&failed](bool ok, const std::string& m) { failed.set_value({ok, m}); });
    const auto result = failed.get_future().get();
    EXPECT_FALSE(result.first);
    EXPECT_FALSE(result.second.empty());
    EXPECT_EQ(refused.state(), RedisAsyncClient::State::Unconnected);
}

TEST_F(AsyncClientTest, ThousandQueuedCommandsAnswerInOrder) {
    RedisAsyncClient& client = Connect();
    // DEL has no handler. It resets the counter left by earlier runs against the shared server,
    // and because replies come in order it lands before the first INCR.
    client.command("DEL", {"seq"});
    Seen replies;
    for (int i = 0; i < 1000; ++i) {
        // Replies arrive in the order the commands were queued, so the i-th recorded value must be
        // i + 1.
        client.command("INCR", {"seq"}, [&replies](RedisValue v) { replies.Add(std::to_string(v.toInt())); });
    }
    ASSERT_TRUE(replies.WaitFor(1000));
    const auto items = replies.Items();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(items[static_cast<std::size_t>(i)], std::to_string(i + 1));
    EXPECT_TRUE(errors_.Items().empty());
}

TEST_F(AsyncClientTest, SubscribeReceivesWhatRedisCliPublishes) {
    RedisAsyncClient& client = Connect();
    Seen messages, confirmations;
    // Both subscriptions share one connection. The third field of each confirmation is the
    // connection's running total of subscriptions, so news gets 1 and sensor.* gets 2.
    client.subscribe("news", [&](std::vector<char> m) { messages.Add("news:" + Text(m)); },
                     [&](RedisValue v) { confirmations.Add(v.inspect()); });
    client.psubscribe("sensor.*", [&](std::vector<char> m) { messages.Add("pattern:" + Text(m)); },
                      [&](RedisValue v) { confirmations.Add(v.inspect()); });
    ASSERT_TRUE(confirmations.WaitFor(2));
    EXPECT_EQ(confirmations.Items(), (std::vector<std::string>{"[subscribe, news, 1]", "[psubscribe, sensor.*, 2]"}));
    EXPECT_EQ(client.state(), RedisAsyncClient::State::Subscribed);

    // redis-cli prints how many subscribers a PUBLISH reached. sensor.7 matches the pattern and
    // gives 1, while other matches nothing and gives 0. The message handler receives only the
    // payload, so the prefixes tell which handler ran.
    EXPECT_EQ(RedisCli(server_->port(), "PUBLISH news 'hello world'"), "1\n");
    EXPECT_EQ(RedisCli(server_->port(), "PUBLISH sensor.7 23.5"), "1\n");
    EXPECT_EQ(RedisCli(server_->port(), "PUBLISH other x"), "0\n");
    ASSERT_TRUE(messages.WaitFor(2));
    EXPECT_EQ(messages.Items(), (std::vector<std::string>{"news:hello world", "pattern:23.5"}));
    EXPECT_TRUE(errors_.Items().empty());
}

TEST_F(AsyncClientTest, SingleShotFiresOnceAndUnsubscribeStopsOnlyItsHandler) {
    RedisAsyncClient& client = Connect();
    Seen messages, confirmations;
    // A single-shot handler is expected to see only the first matching message: once:a but not
    // once:b, and one.*:c but not one.y's d.
    client.singleShotSubscribe("once", [&](std::vector<char> m) { messages.Add("once:" + Text(m)); },
                               [&](RedisValue v) { confirmations.Add(v.inspect()); });
    client.singleShotPSubscribe("one.*", [&](std::vector<char> m) { messages.Add("one.*:" + Text(m)); },
                                [&](RedisValue v) { confirmations.Add(v.inspect()); });
    const auto first = client.subscribe("both", [&](std::vector<char> m) { messages.Add("first:" + Text(m)); },
                                        [&](RedisValue v) { confirmations.Add(v.inspect()); });
    const auto second = client.subscribe("both", [&](std::vector<char> m) { messages.Add("second:" + Text(m)); },
                                         [&](RedisValue v) { confirmations.Add(v.inspect()); });
    // Two handlers on the same channel get handles with distinct ids, so each can be unsubscribed
    // alone. Together with the two single-shot subscriptions, four confirmations are expected.
    EXPECT_NE(first.id, second.id);
    ASSERT_TRUE(confirmations.WaitFor(4));

    RedisCli(server_->port(), "PUBLISH once a");
    RedisCli(server_->port(), "PUBLISH once b");
    RedisCli(server_->port(), "PUBLISH one.x c");
    RedisCli(server_->port(), "PUBLISH one.y d");
    RedisCli(server_->port(), "PUBLISH both 1");
    // Five publishes yield four messages: once:a, one.*:c, first:1 and second:1.
    ASSERT_TRUE(messages.WaitFor(4));

    // One of two handlers of a channel goes; the other keeps its messages.
    client.unsubscribe(first);
    // After unsubscribe(first) only the second handler remains, so this publish adds just
    // second:2.
    RedisCli(server_->port(), "PUBLISH both 2");
    ASSERT_TRUE(messages.WaitFor(5));
    // Removing the channel's last handler is expected to end the subscription on the server. The
    // poll waits until NUMSUB reports 0, after which PUBLISH reaches nobody.
    client.unsubscribe(second);
    ASSERT_TRUE(WaitSubscribers("both", 0));
    EXPECT_EQ(RedisCli(server_->port(), "PUBLISH both 3"), "0\n");
    // The pause gives any stray delivery time to arrive before the list is checked.
    std::this_thread::sleep_for(100ms);
    auto items = messages.Items();
    std::sort(items.begin(), items.begin() + 4);  // the handlers of one message may run in either order
    // After sorting the first four, the expected order is first:1, once:a, one.*:c, second:1.
    // second:2 stays fifth because it was published only after the fourth message had arrived.
    EXPECT_EQ(items, (std::vector<std::string>{"first:1", "once:a", "one.*:c", "second:1", "second:2"}));
    EXPECT_TRUE(errors_.Items().empty());
}

TEST_F(AsyncClientTest, ServerClosingTheConnectionCallsTheErrorHandler) {
    RedisAsyncClient& client = Connect();
    Seen replies;
    // Waiting for this reply means the server has already handled a command on this connection
    // before it is killed.
    client.command("CLIENT", {"SETNAME", "doomed"}, [&](RedisValue v) { replies.Add(v.inspect()); });
    ASSERT_TRUE(replies.WaitFor(1));
    // With only the SKIPME filter, CLIENT KILL drops every client except redis-cli itself. The
    // printed count of 1 means this client was the only other one.
    EXPECT_EQ(RedisCli(server_->port(), "CLIENT KILL SKIPME yes"), "1\n");
    ASSERT_TRUE(errors_.WaitFor(1));
    EXPECT_FALSE(errors_.Items().front().empty());
    // isConnected may turn false a little after the error handler runs, so it is polled for up to
    // 100 × 10 ms.
    for (int i = 0; i < 100 && client.isConnected(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(client.isConnected());
}

// Requests queued while a write is under way go out together in the next
// one. The client's thread is held until all of them are queued, so what
// the client can gather does not depend on how fast each thread runs.
TEST_F(AsyncClientTest, QueuedRequestsGoOutInFewWrites) {
    RedisScriptedPeer peer([](const std::vector<std::string>& r, std::size_t) { return RedisScriptedPeer::Ordinary(r); });
    tavtest::SocketWriteCounter writes(peer.port());
    RedisAsyncClient& client = Connect(peer.port());
    Seen replies;
    {
        // Open's destructor releases the gate when the block ends, after the 1000 commands are
        // queued.
        std::promise<void> gate;
        struct Open {
            std::promise<void>& gate;
            ~Open() { gate.set_value(); }
        } open{gate};
        // The posted handler blocks the io_context thread on the shared future, so no write can
        // start before the gate opens.
        boost::asio::post(io_, [held = gate.get_future().share()] { held.wait(); });
        for (int i = 0; i < 1000; ++i)
            client.command("SET", {"k", std::to_string(i)}, [&](RedisValue v) { replies.Add(v.toString()); });
    }
    ASSERT_TRUE(replies.WaitFor(1000));
    EXPECT_EQ(peer.Requests().size(), 1000u);
    EXPECT_EQ(peer.Requests().back(), (std::vector<std::string>{"SET", "k", "999"}));
    EXPECT_EQ(replies.Items(), std::vector<std::string>(1000, "OK"));
    // The first request alone, then the other 999 in one gathering write
    // (64 calls in all: Asio hands at most 16 buffers to one call); one
    // write per request would be 1000.
    EXPECT_GT(writes.Count(), 0) << "the client's writes were not seen";
    // The bound of 100 leaves room above the expected 64 calls while staying far below the 1000 of
    // one write per request.
    EXPECT_LT(writes.Count(), 100) << "the requests were not gathered";
}

TEST_F(AsyncClientTest, BrokenPeerFailsWaitingHandlersAndReportsWhy) {
    const struct {
        const char* name;
        RedisScriptedPeer::Answer answer;
        const char* error;  // empty: any text
    } cases[] = {
        {"garbage", {"?what\r\n"}, "[RedisClient] Parser error"},
        {"hang-up in mid-reply", {"$10\r\nabc", true}, ""},
        {"reply nobody asked for", {"+OK\r\n+OK\r\n"}, "[RedisClient] unexpected message: OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer ignores what was asked and answers with the case's bytes. The case with true as
        // the answer's second field is the one that hangs up.
        RedisScriptedPeer peer([&c](const std::vector<std::string>&, std::size_t) { return c.answer; });
        Seen errors, replies;
        // Each case uses a fresh peer and a fresh client that lives only for that loop pass, while
        // the io_context thread keeps running.
        RedisAsyncClient client(io_);
        client.installErrorHandler([&](const std::string& m) { errors.Add(m); });
        std::promise<bool> connected;
        client.connect(kLoopback, static_cast<unsigned short>(peer.port()),
                       [&](bool ok, const std::string&) { connected.set_value(ok); });
        ASSERT_TRUE(connected.get_future().get());
        client.command("GET", {"k"}, [&](RedisValue v) { replies.Add(v.inspect()); });
        client.command("GET", {"k"}, [&](RedisValue v) { replies.Add(v.inspect()); });
        ASSERT_TRUE(errors.WaitFor(1));
        // Both GET handlers must be called, either with a reply or with an error, after the
        // connection fails.
        ASSERT_TRUE(replies.WaitFor(2)) << "a waiting handler was forgotten";
        std::this_thread::sleep_for(100ms);  // a failure is reported once, not again by a later completion
        // An empty expected error means any text is accepted. The count of errors is still checked
        // to be exactly one.
        if (*c.error != '\0') {
            EXPECT_EQ(errors.Items().front(), c.error);
        }
        EXPECT_EQ(errors.Items().size(), 1u);
        for (const auto& r : replies.Items()) {
            if (r == "OK") continue;  // the one reply that did come
            EXPECT_EQ(r.rfind("error: ", 0), 0u) << r;
        }
        EXPECT_FALSE(client.isConnected());
    }
}

TEST_F(AsyncClientTest, EndlessReplyIsCutAtTheReplyBudget) {
    constexpr std::size_t kMiB = 1024 * 1024;
    // Each bulk is its 1 MiB payload plus a 10-byte header and a 2-byte trailer. The announced
    // array of 100 such bulks is about 100 MiB, over three times the 32 MiB budget.
    const std::string bulk = "$" + std::to_string(kMiB) + "\r\n" + std::string(kMiB, 'x') + "\r\n";
    const std::size_t budget = 32 * kMiB;  // what one reply may take
    tavtest::RedisFloodPeer peer("*100\r\n", bulk, 5 * budget);
    RedisAsyncClient& client = Connect(peer.port());
    Seen replies;
    client.command("GET", {"k"}, [&](RedisValue v) {
        // The handler records either the error text or the size of the inspected value. A budget
        // that failed to cut in would show up as a size.
        replies.Add(v.isError() ? "error: " + v.toString() : "a value of " + std::to_string(v.inspect().size()) + " bytes");
    });
    ASSERT_TRUE(replies.WaitFor(1, 30s));
    // The same text must reach the waiting command's handler as an error reply, and the error
    // handler exactly once.
    const std::string failure = "[RedisClient] Parser error: a reply above 32 MiB or 1000000 elements";
    EXPECT_EQ(replies.Items(), std::vector<std::string>{"error: " + failure});
    ASSERT_TRUE(errors_.WaitFor(1));
    EXPECT_EQ(errors_.Items(), std::vector<std::string>{failure});
    EXPECT_FALSE(client.isConnected());
    ASSERT_TRUE(peer.WaitDone(30s));
    EXPECT_TRUE(peer.ClientHungUp()) << "the client took all " << peer.Sent() << " bytes";
    // Fewer than 64 MiB sent means the client hung up soon after the budget was spent, instead of
    // reading the rest of the flood.
    EXPECT_LT(peer.Sent(), 2 * budget);
}

TEST_F(AsyncClientTest, RequestsRacingAFailingConnectionAreAnsweredWithAnError) {
    // The peer hangs up at the first request. Commands keep coming from
    // this thread while the connection fails on the io_context's thread,
    // and after: whatever state each one meets, it is answered.
    RedisScriptedPeer peer([](const std::vector<std::string>&, std::size_t) {
        // Every request gets this answer, which is the hang-up case.
        return RedisScriptedPeer::Answer{"", true};
    });
    RedisAsyncClient& client = Connect(peer.port());
    Seen replies;
    const auto record = [&replies](RedisValue v) { replies.Add((v.isError() ? "error: " : "value: ") + v.toString()); };
    // sent counts the requests made. Each one must end in exactly one recorded reply.
    std::size_t sent = 0, after_failure = 0;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // The loop keeps sending for 50 more iterations after the error handler first fired, or stops
    // after 10 s. This way requests meet the connection both while it fails and after.
    while (after_failure < 50 && std::chrono::steady_clock::now() < give_up) {
        if (!errors_.Items().empty()) ++after_failure;
        client.command("GET", {"k"}, record);
        client.publish("news", "x", record);
        sent += 2;
    }
    ASSERT_EQ(after_failure, 50u) << "the connection never failed";
    // Subscriptions meet the same connection.
    client.subscribe("news", [&](std::vector<char>) { replies.Add("message"); }, record);
    client.singleShotPSubscribe("n*", [&](std::vector<char>) { replies.Add("message"); }, record);
    sent += 2;
    ASSERT_TRUE(replies.WaitFor(sent)) << replies.Items().size() << " of " << sent << " answered";
    std::this_thread::sleep_for(100ms);  // nothing is answered twice
    const auto items = replies.Items();
    EXPECT_EQ(items.size(), sent);
    for (const auto& r : items) EXPECT_EQ(r.rfind("error: ", 0), 0u) << r;
    EXPECT_EQ(items.back(), "error: RedisClient::command called with invalid state Unconnected");
    // If a refused subscribe had switched the client into subscribed mode, the state here would
    // not be Unconnected.
    EXPECT_EQ(client.state(), RedisAsyncClient::State::Unconnected) << "a refused subscription subscribed";
    EXPECT_EQ(errors_.Items().size(), 1u);

    // A client that never connected answers the same way.
    RedisAsyncClient idle(io_);
    std::promise<std::string> refused;
    // A client that never connected answers a command with the same error through its handler.
    idle.command("PING", {}, [&refused](RedisValue v) { refused.set_value(v.inspect()); });
    EXPECT_EQ(refused.get_future().get(), "error: RedisClient::command called with invalid state Unconnected");
}

TEST_F(AsyncClientTest, DestroyedClientCallsNoHandlerOfItsOwner) {
    // seen is held by shared_ptr and captured by value, so it outlives the client and any handler
    // that still runs late.
    auto seen = std::make_shared<Seen>();
    {
        RedisAsyncClient client(io_);
        client.installErrorHandler([seen](const std::string& m) { seen->Add("error " + m); });
        std::promise<bool> connected;
        client.connect(kLoopback, static_cast<unsigned short>(server_->port()),
                       [&](bool ok, const std::string&) { connected.set_value(ok); });
        ASSERT_TRUE(connected.get_future().get());
        // No one subscribes to gone, so every real reply to these publishes is 0.
        for (int i = 0; i < 1000; ++i) client.publish("gone", "x", [seen](RedisValue v) { seen->Add(v.inspect()); });
    }  // replies still on their way meet a closed client
    std::this_thread::sleep_for(300ms);
    // Any recorded item other than "0" would be an error or a failed reply from the destroyed
    // client. Recording nothing at all also passes.
    for (const auto& item : seen->Items()) EXPECT_EQ(item, "0");  // no error, no failed reply
}

TEST_F(AsyncClientTest, ReconnectsAfterAFailure) {
    RedisAsyncClient& client = Connect();
    // TYPE normal with SKIPME yes drops every ordinary client except redis-cli, which includes
    // this one.
    RedisCli(server_->port(), "CLIENT KILL TYPE normal SKIPME yes");
    ASSERT_TRUE(errors_.WaitFor(1));
    for (int i = 0; i < 100 && client.isConnected(); ++i) std::this_thread::sleep_for(10ms);
    std::promise<bool> again;
    // The same client object is connected again once it has left Connected. A PING then proves the
    // new connection works.
    client.connect(kLoopback, static_cast<unsigned short>(server_->port()),
                   [&](bool ok, const std::string&) { again.set_value(ok); });
    ASSERT_TRUE(again.get_future().get());
    std::promise<std::string> pong;
    client.command("PING", {}, [&](RedisValue v) { pong.set_value(v.toString()); });
    EXPECT_EQ(pong.get_future().get(), "PONG");
}

}  // namespace
}  // namespace redisclient
