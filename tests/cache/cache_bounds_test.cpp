// What a cache server can make the daemon hold: one call takes at most one
// value's worth from the server, whatever it announces or sends, and
// callers at once share a bounded number of connections, so that sixteen
// of them against a hostile server hold no more than a few values' worth.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "heap_meter.h"
#include "store/cache_helper.h"
#include "store/cache_helper_keys.h"
#include "store/redis_cache_client.h"
#include "support/cache_flood_peer.h"
#include "support/cache_memcached_peer.h"

namespace {

using namespace std::chrono_literals;

constexpr int kCallers = 16;
constexpr std::size_t kMiB = 1024 * 1024;

CacheHelperConfig On(const std::string& driver, int port) {
    CacheHelperConfig config;
    config.driver = driver;
    config.memcached_port = static_cast<unsigned short>(port);
    config.redis_port = static_cast<unsigned short>(port);
    return config;
}

// Runs `call` on kCallers threads at once, `rounds` times each; the
// number of calls that returned true.
template <class Call>
int AllAtOnce(int rounds, Call call) {
    std::atomic<int> succeeded{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kCallers; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < rounds; ++i)
                if (call(t, i)) ++succeeded;
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    return succeeded;
}

TEST(CacheBounds, HostileServerAnsweringWithHugeValuesKeepsTheCallersMemorySmall) {
    const struct {
        const char* name;
        const char* driver;
        tavtest::CacheFloodPeer::Answer answer;
    } cases[] = {
        // Each below the Redis client's own 32 MiB limit of one reply.
        {"Redis: a 33,000,000-byte string to every command", "redis",
         {"$33000000\r\n", 33000000, "\r\n", tavtest::CacheFloodPeer::Requests::kRedisCommands}},
        {"memcached: a 33,000,000-byte value", "memcached", {"VALUE k 0 33000000\r\n", 33000000, "\r\nEND\r\n"}},
        {"memcached: a 4 GB value announced", "memcached", {"VALUE k 0 4000000000\r\n", 33000000, ""}},
        {"memcached: a status line without end", "memcached", {"", 33000000, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavtest::CacheFloodPeer peer(c.answer);
        int succeeded = -1;
        std::size_t held = 0;
        testing::internal::CaptureStdout();
        {
            CacheHelper cache(On(c.driver, peer.port()));
            const std::string value(100, 'v');
            const std::size_t before = heapmeter::InUse();
            heapmeter::ResetPeak();
            succeeded = AllAtOnce(3, [&](int, int) {
                std::string read;
                const bool stored = cache.SetCacheValue("k", value.data(), value.size(), 0);
                const bool found = cache.GetCacheValue("k", read);
                return stored || found;
            });
            held = heapmeter::Peak() - before;
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(succeeded, 0);
        // The most the calls may hold: one value's worth and the short
        // replies around it per connection (there are at most 8).
        EXPECT_LT(held, 8 * RedisCacheClient::kCallBudget + kMiB) << held << " bytes held at the peak";
        EXPECT_GT(peer.Answers(), 0);
        EXPECT_EQ(peer.AnswersSentWhole(), 0) << "a caller read a whole huge answer";
    }
}

// Callers beyond max_connections wait for a connection instead of opening
// more: the bytes they hold together stay max_connections times one call's.
TEST(CacheBounds, CallersAtOnceShareAtMostMaxConnections) {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    tavtest::MemcachedScriptedPeer peer([&](const tavtest::MemcachedScriptedPeer::Request& r, std::size_t) {
        // Every answer waits until the test has looked at the connections.
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, 30s, [&] { return released; });
        return tavtest::MemcachedScriptedPeer::Ordinary(r);
    });
    CacheHelperConfig config = On("memcached", peer.port());
    config.max_connections = 4;
    config.timeout = 30s;  // the waiting callers must outlast the look
    CacheHelper cache(config);
    std::thread release([&] {
        // Four calls reach the server; a fifth would come at once if the
        // callers opened connections of their own.
        EXPECT_TRUE(peer.WaitForRequests(4, 20s));
        EXPECT_FALSE(peer.WaitForRequests(5, 2s));
        {
            std::lock_guard<std::mutex> lock(mu);
            released = true;
        }
        cv.notify_all();
    });
    testing::internal::CaptureStdout();
    const int succeeded = AllAtOnce(1, [&](int t, int) {
        const std::string key = "k" + std::to_string(t);
        return cache.SetCacheValue(key, "v", 1, 0);
    });
    release.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(succeeded, kCallers);
    EXPECT_EQ(peer.Connections(), 4);
    EXPECT_EQ(peer.Requests().size(), 2u * kCallers);
}

}  // namespace
