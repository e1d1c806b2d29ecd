// CacheHelper on Redis, beyond the cases every back end shares: error
// replies of the server, broken connections and reconnection, the exact
// commands sent (scripted peer), and a server away at start-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "cache_fixture.h"
#include "store/cache_helper.h"
#include "store/cache_helper_keys.h"
#include "store/redis_cache_client.h"
#include "support/cache_redis_peer.h"
#include "support/cache_redis_server.h"

namespace {

using tavtest::RedisScriptedPeer;
using Requests = std::vector<std::vector<std::string>>;

// Only the driver and the port are set; every other field keeps its CacheHelperConfig default.
CacheHelperConfig RedisOn(int port) {
    CacheHelperConfig config;
    config.driver = "redis";
    config.redis_port = static_cast<unsigned short>(port);
    return config;
}

// server_ is declared before cache_, so it is initialized first; cache_ is built from the shared
// fixture's redis config.
class RedisCacheHelperTest : public cachetest::CacheBackendTest {
protected:
    tavtest::CacheTestServer& server_ = ServerFor("redis");
    CacheHelper cache_{ConfigFor("redis")};
};

// The ":" check confirms RPUSH got an integer reply, so the list exists before it is read as a
// string.
TEST_F(RedisCacheHelperTest, ErrorReplyToAReadIsNoValue) {
    // A key of another type: the server answers GET with WRONGTYPE.
    ASSERT_EQ(tavtest::RedisRawCommand(server_.port(), {"RPUSH", "a-list", "x"}).substr(0, 1), ":");
    // The "old" sentinel shows that a failed read leaves the output untouched.
    std::string value = "old";
    EXPECT_FALSE(cache_.GetCacheValue("a-list", value));
    EXPECT_EQ(value, "old");
    // The integer overload must fail the same way and leave 7 in place.
    int number = 7;
    EXPECT_FALSE(cache_.GetCacheValue("a-list", number));
    EXPECT_EQ(number, 7);
    // The connection is still in step.
    ASSERT_TRUE(cache_.SetCacheValue("after-error", "ok", 2, 0));
    // A value written after the error reads back, so the error reply did not leave a stray answer
    // on the connection.
    EXPECT_TRUE(cache_.GetCacheValue("after-error", value));
    EXPECT_EQ(value, "ok");
}

// A read takes one value of at most the bound from the server: a larger
// one, written by another program, is refused; a reply beyond what one
// call may hold closes the connection, and the next call reconnects.
TEST_F(RedisCacheHelperTest, ValuesOverTheBoundAreNotTaken) {
    // The printed lines hard-code 1048577, 1048576 and 1088 KiB. Changing kLargestValue or the
    // call budget means changing these strings too.
    const std::size_t largest = cache_keys::kLargestValue;
    const struct {
        const char* name;
        std::size_t size;
        bool found;
        const char* printed;
    } cases[] = {
        {"the largest value", largest, true, ""},
        {"one byte more", largest + 1, false,
         " GetCacheValue fail:big (a value of 1048577 bytes; the cache takes at most 1048576)\n"},
        {"more than a call may hold", RedisCacheClient::kCallBudget, false,
         "RedisSyncClient::command Exception:[RedisClient] Parser error: the replies of one call above 1088 KiB or "
         "1000000 elements\n"},
    };
    // Each case overwrites "big" and then checks that a normal write and read still work. This
    // covers both the kept connection and the one made anew after the budget case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stored(c.size, 's');
        // A raw SET goes around CacheHelper, so no ":time" companion is written; the read must not
        // depend on one.
        ASSERT_EQ(tavtest::RedisRawCommand(server_.port(), {"SET", "big", stored}), "+OK\r\n");
        std::string value = "old";
        testing::internal::CaptureStdout();
        EXPECT_EQ(cache_.GetCacheValue("big", value), c.found);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        // EXPECT_TRUE on == keeps gtest from printing megabyte-long strings when it fails.
        EXPECT_TRUE(value == (c.found ? stored : "old"));
        // The connection is in step (or was made anew).
        ASSERT_TRUE(cache_.SetCacheValue("after", "ok", 2, 0));
        EXPECT_TRUE(cache_.GetCacheValue("after", value));
        EXPECT_EQ(value, "ok");
    }
}

// The keys hold a blank, a CRLF, a NUL, and nothing at all. Each is stored and read back exactly,
// and its companion is found under the same bytes plus ":time". For the empty key, that is ":time"
// alone.
TEST_F(RedisCacheHelperTest, KeysAreBinarySafe) {
    for (const std::string& key : {std::string("a b"), std::string("a\r\nb"), std::string("a\0b", 3), std::string()}) {
        ASSERT_TRUE(cache_.SetCacheValue(key, "v", 1, 0));
        std::string value;
        EXPECT_TRUE(cache_.GetCacheValue(key, value));
        EXPECT_EQ(value, "v");
        // RawGet reads the server directly, proving the companion was written under the binary key
        // plus ":time".
        EXPECT_TRUE(server_.RawGet(key + ":time", value));
    }
}

// After a restart the kept socket is dead. The first read fails with the command-exception line,
// not the connection-error line an unreachable server gives. The next calls work on a new
// connection.
TEST_F(RedisCacheHelperTest, ServerRestartedMidRunIsReconnected) {
    ASSERT_TRUE(cache_.SetCacheValue("k", "before", 6, 0));
    server_.Stop();
    server_.Start();
    testing::internal::CaptureStdout();
    std::string value = "old";
    EXPECT_FALSE(cache_.GetCacheValue("k", value));  // meets the dead connection, reconnects
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind(…, 0) == 0 is a prefix check: the output must start with the exception text.
    EXPECT_EQ(out.rfind("RedisSyncClient::command Exception:", 0), 0u) << out;
    // The connection-error text must not appear, because connecting again succeeded.
    EXPECT_EQ(out.find("连接Redis出错"), std::string::npos) << out;
    EXPECT_EQ(value, "old");
    EXPECT_TRUE(cache_.SetCacheValue("k", "after", 5, 0));
    EXPECT_TRUE(cache_.GetCacheValue("k", value));
    EXPECT_EQ(value, "after");
}

// The server is stopped before CacheHelper is built. The constructor prints its connection-error
// line but still holds a client. Each later call tries to connect again and prints its own line.
TEST(RedisCacheHelperStart, ServerAwayAtStartUpIsTriedAgainAtEveryCall) {
    tavtest::RedisServer server;
    server.Stop();
    testing::internal::CaptureStdout();
    CacheHelper cache(RedisOn(server.port()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " CacheHelper 连接Redis出错\n");
    // A client exists despite the failed connect. This is what lets later calls retry instead of
    // failing for good.
    EXPECT_TRUE(cache.HasClient());

    std::string value = "old";
    // Two rounds show that one failed retry does not stop the next.
    for (int i = 0; i < 2; ++i) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(cache.GetCacheValue("k", value));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), " GetCacheValue 连接Redis出错\n");
        testing::internal::CaptureStdout();
        EXPECT_FALSE(cache.SetCacheValue("k", "v", 1, 0));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), " SetCacheValue 连接Redis出错\n");
    }
    EXPECT_EQ(value, "old");

    // Once the server is back, the first write still returns false, yet prints nothing. Only the
    // write after it stores the value, so recovery costs one extra call.
    server.Start();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cache.SetCacheValue("k", "v", 1, 0));  // this call's attempt succeeds
    EXPECT_TRUE(cache.SetCacheValue("k", "v", 1, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(cache.GetCacheValue("k", value));
    EXPECT_EQ(value, "v");
}

// A server's answers to the write's transaction: MULTI, both SETs queued,
// EXEC with both outcomes.
RedisScriptedPeer::Answer Transactional(const std::vector<std::string>& r) {
    // An empty request goes to the peer's ordinary handling, like MULTI and everything else not
    // matched below.
    if (r.empty()) return RedisScriptedPeer::Ordinary(r);
    // Inside the transaction, each SET is only queued.
    if (r[0] == "SET") return {"+QUEUED\r\n"};
    // EXEC reports both SETs as done: two "+OK" in one array.
    if (r[0] == "EXEC") return {"*2\r\n+OK\r\n+OK\r\n"};
    return RedisScriptedPeer::Ordinary(r);
}

// What the back end sends and how it takes each answer, on a scripted peer.
struct ScriptCase {
    const char* name;
    // The peer's reply to MULTI.
    const char* multi_answer;
    const char* value_answer;     // to the SET of the value
    const char* companion_answer; // to the SET of key + ":time"
    const char* exec_answer;
    // What SetCacheValue must return.
    bool result;
    // The exact stdout of the call.
    const char* printed;
    int connections;  // 2 when the back end reconnected
};

// Refusals of the value keep the connection. A refused or failed companion, or a broken reply,
// leads to a second connection. A server that rejects MULTI and EXEC but answers both SETs with
// "+OK" counts as success.
TEST(RedisCacheHelperScripted, WriteAnswersTable) {
    const char* const ok = "+OK\r\n";
    const char* const queued = "+QUEUED\r\n";
    const char* const aborted = "-EXECABORT Transaction discarded because of previous errors.\r\n";
    const ScriptCase cases[] = {
        {"both accepted", ok, queued, queued, "*2\r\n+OK\r\n+OK\r\n", true, "", 1},
        {"value refused: the whole is discarded", ok, "-OOM command not allowed\r\n", queued, aborted, false,
         " SetCacheValue fail:k\n", 1},
        {"read-only replica", ok, "-READONLY You can't write against a read only replica.\r\n", queued, aborted,
         false, " SetCacheValue fail:k\n", 1},
        {"companion refused", ok, queued, "-NOPERM no\r\n", aborted, false, " SetCacheValue fail:k\n", 2},
        {"value fails when executed", ok, queued, queued, "*2\r\n-ERR no\r\n+OK\r\n", false,
         " SetCacheValue fail:k\n", 1},
        {"companion fails when executed", ok, queued, queued, "*2\r\n+OK\r\n-ERR no\r\n", false,
         " SetCacheValue fail:k\n", 2},
        {"transaction not executed", ok, queued, queued, "*-1\r\n", false, " SetCacheValue fail:k\n", 1},
        {"server without transactions", "-ERR unknown command 'MULTI'\r\n", ok, ok,
         "-ERR unknown command 'EXEC'\r\n", true, "", 1},
        {"value reply broken", ok, "+O\tK\r\n", queued, aborted, false,
         "RedisSyncClient::command Exception:[RedisClient] Parser error\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Value and companion are told apart by the key argument: "k", or anything else (here
        // "k:time").
        RedisScriptedPeer peer([&c](const std::vector<std::string>& r, std::size_t) {
            if (r.size() >= 2 && r[0] == "SET")
                return RedisScriptedPeer::Answer{r[1] == "k" ? c.value_answer : c.companion_answer};
            if (!r.empty() && r[0] == "MULTI") return RedisScriptedPeer::Answer{c.multi_answer};
            if (!r.empty() && r[0] == "EXEC") return RedisScriptedPeer::Answer{c.exec_answer};
            return RedisScriptedPeer::Ordinary(r);
        });
        CacheHelper cache(RedisOn(peer.port()));
        testing::internal::CaptureStdout();
        EXPECT_EQ(cache.SetCacheValue("k", "v", 1, 0), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        // One write: the whole transaction, sent at once.
        EXPECT_TRUE(peer.WaitForRequests(4, std::chrono::seconds(1)));
        const Requests requests = peer.Requests();
        ASSERT_EQ(requests.size(), 4u);
        EXPECT_EQ(requests[0], std::vector<std::string>{"MULTI"});
        EXPECT_EQ(requests[1][0], "SET");
        EXPECT_EQ(requests[1][1], "k");
        EXPECT_EQ(requests[2][1], "k:time");
        EXPECT_EQ(requests[3], std::vector<std::string>{"EXEC"});
        // The peer took the whole transaction in a single read.
        EXPECT_EQ(peer.Reads(), 1);
        // The connection count is polled for up to 100 × 10 ms. The second connection may reach
        // the peer only after SetCacheValue has returned.
        for (int i = 0; i < 100 && peer.Connections() < c.connections; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(peer.Connections(), c.connections);
    }
}

// Of the three writes, only the card mapping with a time limit of 60 carries "EX". The text form
// and the zero time limit send a plain SET.
TEST(RedisCacheHelperScripted, OnlyACardMappingIsSentWithAnExpiry) {
    RedisScriptedPeer peer([](const std::vector<std::string>& r, std::size_t) { return Transactional(r); });
    CacheHelper cache(RedisOn(peer.port()));
    const long before = std::time(nullptr);
    ASSERT_TRUE(cache.SetCacheValue("feed_php_dog", "tavdevice"));  // the text form: 60 s, not applied
    ASSERT_TRUE(cache.SetCacheValue("7", std::string("\0\1", 2).data(), 2, 0));
    ASSERT_TRUE(cache.SetCacheValue("cardno_0001234567", "\x2a\0\0\0", 4, 60));
    const long after = std::time(nullptr);
    Requests requests;
    // Only SETs are kept; MULTI and EXEC are dropped.
    for (const auto& r : peer.Requests())
        if (!r.empty() && r[0] == "SET") requests.push_back(r);
    // Six SETs: a value and a companion for each of the three writes.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0], (std::vector<std::string>{"SET", "feed_php_dog", "tavdevice"}));
    ASSERT_EQ(requests[1].size(), 3u);
    EXPECT_EQ(requests[1][1], "feed_php_dog:time");
    // The companion holds the current time in decimal seconds, between before and after. The
    // to_string round trip rules out padding or trailing text.
    const long stamp = std::stol(requests[1][2]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(requests[1][2], std::to_string(stamp));
    EXPECT_EQ(requests[2], (std::vector<std::string>{"SET", "7", std::string("\0\1", 2)}));
    // Three elements means the companion of "7" is sent without an expiry.
    EXPECT_EQ(requests[3].size(), 3u);
    // The card mapping gets "EX 60", and its companion gets the same expiry.
    EXPECT_EQ(requests[4], (std::vector<std::string>{"SET", "cardno_0001234567", std::string("\x2a\0\0\0", 4), "EX", "60"}));
    ASSERT_EQ(requests[5].size(), 5u);
    EXPECT_EQ(requests[5][1], "cardno_0001234567:time");
    EXPECT_EQ(requests[5][3], "EX");
    EXPECT_EQ(requests[5][4], "60");
}

TEST(RedisCacheHelperScripted, SilentServerHoldsOnlyTheCallWaitingOnIt) {
    // The peer never answers anything about "stuck": that call waits for
    // its time limit, while calls of other threads go on, each on a
    // connection of its own.
    RedisScriptedPeer peer([](const std::vector<std::string>& r, std::size_t) {
        // This matches both "SET stuck" and "SET stuck:time". An empty Answer means the peer sends
        // no reply.
        if (r.size() >= 2 && r[1].rfind("stuck", 0) == 0) return RedisScriptedPeer::Answer{};
        return Transactional(r);
    });
    CacheHelper cache(RedisOn(peer.port()));
    // stuck_done turns true only when the stuck call returns. It is checked before get() to show
    // the free calls finished while that call still waited.
    std::atomic<bool> stuck_done{false};
    testing::internal::CaptureStdout();
    auto stuck = std::async(std::launch::async, [&] {
        const bool stored = cache.SetCacheValue("stuck", "v", 1, 0);
        stuck_done = true;
        return stored;
    });
    // The test waits until the stuck call's first request has reached the peer, so the free calls
    // surely start while it is pending.
    ASSERT_TRUE(peer.WaitForRequests(1, std::chrono::seconds(5)));
    for (int i = 0; i < 3; ++i) {
        const std::string key = "free" + std::to_string(i);
        EXPECT_TRUE(cache.SetCacheValue(key, "v", 1, 0)) << key;
        std::string value;
        EXPECT_FALSE(cache.GetCacheValue(key, value));  // the peer has no values
    }
    EXPECT_FALSE(stuck_done.load()) << "the other calls waited for the silent one";
    // get() blocks until the stuck call reaches its time limit, and the call must report failure.
    EXPECT_FALSE(stuck.get());
    // The captured output is discarded unchecked.
    testing::internal::GetCapturedStdout();
    // The stuck connection, its replacement, and one for all the free calls.
    for (int i = 0; i < 100 && peer.Connections() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Each connection counted here is one the peer accepted, polled the same way as above.
    EXPECT_EQ(peer.Connections(), 3);
}

// Error and integer replies keep the connection. A reply cut off by a close, or an extra unasked
// reply, leaves the connection out of step. The count then reaches 2 without a further call.
TEST(RedisCacheHelperScripted, ReadAnswersTable) {
    const struct {
        const char* name;
        RedisScriptedPeer::Answer answer;
        bool found;
        std::string value;
        int connections;
    } cases[] = {
        {"value", {std::string("$3\r\na\0b\r\n", 9)}, true, std::string("a\0b", 3), 1},
        {"empty value", {"$0\r\n\r\n"}, true, "", 1},
        {"missing", {"$-1\r\n"}, false, "old", 1},
        {"error reply", {"-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"}, false, "old", 1},
        {"integer instead of bytes", {":5\r\n"}, false, "old", 1},
        {"dies in mid-reply", {"$10\r\nabc", true}, false, "old", 2},
        {"two replies", {"$1\r\na\r\n$1\r\nb\r\n"}, false, "old", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer gives the same answer to every request, whatever the command.
        RedisScriptedPeer peer([&c](const std::vector<std::string>&, std::size_t) { return c.answer; });
        CacheHelper cache(RedisOn(peer.port()));
        std::string value = "old";
        testing::internal::CaptureStdout();
        EXPECT_EQ(cache.GetCacheValue("k", value), c.found);
        // Only the result and the value are checked; the output is discarded.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(value, c.value);
        for (int i = 0; i < 100 && peer.Connections() < c.connections; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(peer.Connections(), c.connections);
    }
}

}  // namespace
