// CacheHelper with its memcached back end, against a real memcached that
// the test program starts on a free loopback port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "store/cache_helper.h"
#include "store/cache_helper_keys.h"
#include "cache_fixture.h"
#include "support/settings_override.h"

namespace {


std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The cases every back end must pass, run on memcached and on Redis.
class CacheHelperTest : public cachetest::CacheBackendTest,
                        public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override { ASSERT_TRUE(server_.running()); }

    static CacheHelperConfig Config(const std::string& ip = "127.0.0.1") { return ConfigFor(GetParam(), ip); }
    bool RawGet(const std::string& key, std::string& value) { return server_.RawGet(key, value); }
    bool RawHas(const std::string& key) {
        std::string ignored;
        return RawGet(key, ignored);
    }
    long Ttl(const std::string& key) { return server_.Ttl(key); }

    tavtest::CacheTestServer& server_ = ServerFor(GetParam());
    CacheHelper cache_{Config()};
};

// What only memcached shows: its key check and its address forms.
class MemcachedCacheHelperTest : public cachetest::CacheBackendTest {
protected:
    static CacheHelperConfig Config(const std::string& driver = "memcached", const std::string& ip = "127.0.0.1") {
        return ConfigFor(driver, ip);
    }
    bool RawGet(const std::string& key, std::string& value) { return server_.RawGet(key, value); }
    bool RawHas(const std::string& key) {
        std::string ignored;
        return RawGet(key, ignored);
    }

    tavtest::CacheTestServer& server_ = ServerFor("memcached");
    CacheHelper cache_{Config()};
};

TEST_P(CacheHelperTest, ValueAndItsTimeAreWrittenTogether) {
    const std::string report("\x07\x00\x00\x00\x01\x02\x03\x04\x05\x06", 10);
    const long t0 = std::time(nullptr);
    ASSERT_TRUE(cache_.SetCacheValue("7", report.data(), report.size(), 0));
    const long t1 = std::time(nullptr);

    std::string stored, stamp;
    ASSERT_TRUE(RawGet("7", stored));
    EXPECT_EQ(stored, report);
    ASSERT_TRUE(RawGet("7:time", stamp));
    EXPECT_EQ(stamp, std::to_string(std::strtol(stamp.c_str(), nullptr, 10)));  // plain digits
    const long written = std::strtol(stamp.c_str(), nullptr, 10);
    EXPECT_GE(written, t0);
    EXPECT_LE(written, t1);

    std::string read = "old";
    EXPECT_TRUE(cache_.GetCacheValue("7", read));
    EXPECT_EQ(read, report);
}

TEST_P(CacheHelperTest, BinaryAndEmptyValuesRoundTrip) {
    std::string all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nul", std::string("\x00\x01\x00", 3)},
        {"empty", std::string()},
        {"crlf", std::string("\r\nEND\r\n", 7)},
        {"all", all_bytes + all_bytes},
    };
    for (const auto& [key, value] : cases) {
        ASSERT_TRUE(cache_.SetCacheValue(key, value.data(), value.size(), 0)) << key;
        std::string read = "old";
        EXPECT_TRUE(cache_.GetCacheValue(key, read)) << key;
        EXPECT_EQ(read, value) << key;
        EXPECT_TRUE(RawHas(key + ":time")) << key;
    }
}

TEST_P(CacheHelperTest, TextFormStoresTheBytesWithoutTerminator) {
    const std::string board = "{\"AI\":{\"0\":1.5},\"DI\":{\"0\":1},\"DO\":{}}";
    ASSERT_TRUE(cache_.SetCacheValue("s105", board));
    std::string stored;
    ASSERT_TRUE(RawGet("s105", stored));
    EXPECT_EQ(stored, board);
}

// Entries stay until overwritten, whatever lifetime their writer passes:
// readers show a device's last value however old it is. Only a card's
// mapping to its user lapses, so that a card handed on is looked up again.
TEST_P(CacheHelperTest, OnlyCardMappingsExpire) {
    constexpr long kNever = -1;
    constexpr unsigned kMinusOne = 0xFFFFFFFFu;  // what a plug-in passing -1 sends
    constexpr long kFortyDays = 40L * 24 * 3600;
    const struct {
        std::string key;
        unsigned lifetime;
        long lowest, highest;  // seconds left as the server reports them
    } cases[] = {
        {"7", 0, kNever, kNever},                   // a device's report
        {"7_dc", 90, kNever, kNever},               // its rule result
        {"feed_php_dog", 60, kNever, kNever},       // the proof of life
        {"s105", 60, kNever, kNever},               // the board's I/O picture
        {"1001_temp", 60, kNever, kNever},          // a plug-in's value
        {"1001_forever", kMinusOne, kNever, kNever},
        {"0", 0, kNever, kNever},                   // the auxiliary status
        {"cardno_0001234567", 60, 55, 60},
        {"cardno_0000000001", 0, kNever, kNever},
        // Beyond 30 days the lifetime travels to memcached as a point in
        // time; its clock ticks once a second, so it may count one more.
        {"cardno_0000000002", 40 * 24 * 3600, kFortyDays - 5, kFortyDays + 1},
        // Far away on both back ends (memcached holds no time past 2038),
        // never gone at once.
        {"cardno_0000000003", kMinusOne, 365L * 24 * 3600, 1L << 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(cache_.SetCacheValue(c.key, "v", 1, c.lifetime));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        for (const std::string& k : {c.key, c.key + ":time"}) {
            const long ttl = Ttl(k);
            EXPECT_GE(ttl, c.lowest) << k;
            EXPECT_LE(ttl, c.highest) << k;
        }
        std::string value;
        EXPECT_TRUE(cache_.GetCacheValue(c.key, value));
    }
    // The text form passes 60 s: the same rule.
    ASSERT_TRUE(cache_.SetCacheValue("s105", "{}"));
    EXPECT_EQ(Ttl("s105"), kNever);
    ASSERT_TRUE(cache_.SetCacheValue("cardno_0000000004", std::string("\x2a\0\0\0", 4)));
    EXPECT_GE(Ttl("cardno_0000000004"), 55);
    EXPECT_LE(Ttl("cardno_0000000004"), 60);
}

TEST_P(CacheHelperTest, ShortLifetimeExpiresAndTheNextLookupMisses) {
    // A card-to-user mapping must be looked up again once its lifetime ends.
    const int user = 42;
    ASSERT_TRUE(cache_.SetCacheValue("cardno_0001234567", reinterpret_cast<const char*>(&user),
                                     sizeof user, 1));
    int read = 0;
    EXPECT_TRUE(cache_.GetCacheValue("cardno_0001234567", read));
    EXPECT_EQ(read, 42);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    read = -1;
    EXPECT_FALSE(cache_.GetCacheValue("cardno_0001234567", read));
    EXPECT_EQ(read, -1);
    EXPECT_FALSE(RawHas("cardno_0001234567:time"));
}

// A value larger than a read takes could never be read back: it is
// refused before anything is written, on both back ends alike (memcached
// refuses such items by default anyway).
TEST_P(CacheHelperTest, ValueOverTheBoundIsRefusedWithNothingWritten) {
    const std::size_t largest = cache_keys::kLargestValue;
    for (const std::size_t size : {largest + 1, 2 * largest}) {
        SCOPED_TRACE(size);
        const std::string huge(size, 'x');
        testing::internal::CaptureStdout();
        EXPECT_FALSE(cache_.SetCacheValue("big", huge.data(), huge.size(), 0));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  " SetCacheValue fail:big (a value of " + std::to_string(size) + " bytes; the cache takes at most " +
                      std::to_string(largest) + ")\n");
        EXPECT_FALSE(RawHas("big"));
        EXPECT_FALSE(RawHas("big:time"));
    }
}

// A key whose companion would not fit memcached's 250 bytes would leave
// the value there without its time: refused before anything is written,
// on both back ends, so that a plug-in's key behaves alike on either.
TEST_P(CacheHelperTest, KeyWhoseCompanionWouldNotFitIsRefusedWithNothingWritten) {
    for (const std::size_t size : {246, 248, 250}) {
        SCOPED_TRACE(size);
        const std::string key(size, 'k');
        testing::internal::CaptureStdout();
        EXPECT_FALSE(cache_.SetCacheValue(key, "v", 1, 0));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  " SetCacheValue fail:" + std::string(64, 'k') + "... (" + std::to_string(size) +
                      " bytes) (a cache key is at most 245 bytes, so that key + \":time\" fits memcached's 250)\n");
        EXPECT_FALSE(RawHas(key));
        EXPECT_FALSE(RawHas(key + ":time"));
    }
    const std::string longest(cache_keys::kLongestKey, 'k');  // companion of exactly 250 bytes
    testing::internal::CaptureStdout();
    EXPECT_TRUE(cache_.SetCacheValue(longest, "v", 1, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(RawHas(longest));
    EXPECT_TRUE(RawHas(longest + ":time"));
}

TEST_F(MemcachedCacheHelperTest, KeysThatWouldSplitTheCommandLineAreRefused) {
    // The value bytes must never reach the server as commands of their
    // own, and a read must never ask for other keys or run a command.
    ASSERT_TRUE(cache_.SetCacheValue("a", "A", 1, 0));
    ASSERT_TRUE(cache_.SetCacheValue("b", "B", 1, 0));
    const std::string smuggled = "set evil 0 0 1\r\nX\r\n";
    const struct {
        std::string key;
        const char* shown;  // as the message shows it
    } cases[] = {
        {"a b", "a b"},
        {"a\r\nflush_all", "a\\x0d\\x0aflush_all"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"a\tb", "a\\x09b"},
        {"a\x7f", "a\\x7f"},
        {"", ""},
        {std::string(251, 'k'), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown != nullptr ? c.shown : "251 bytes");
        testing::internal::CaptureStdout();
        EXPECT_FALSE(cache_.SetCacheValue(c.key, smuggled.data(), smuggled.size(), 0));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind(" SetCacheValue fail:", 0), 0u) << out;
        EXPECT_EQ(Count(out, "\n"), 1u) << out;
        if (c.shown != nullptr) {
            EXPECT_EQ(out.rfind(std::string(" SetCacheValue fail:") + c.shown + " (", 0), 0u) << out;
        } else {
            EXPECT_NE(out.find("... (251 bytes)"), std::string::npos) << out;
        }
        std::string value = "old";
        testing::internal::CaptureStdout();
        EXPECT_FALSE(cache_.GetCacheValue(c.key, value));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(value, "old");
    }
    EXPECT_FALSE(RawHas("evil"));
    std::string value;
    EXPECT_TRUE(RawGet("a", value)) << "a read ran flush_all";
    EXPECT_TRUE(cache_.SetCacheValue("fine", "ok", 2, 0));  // the connection still works
}

// memcached takes every key Redis takes that its text protocol can carry:
// a plug-in's key in UTF-8, any byte above 0x7F, up to the longest key
// whose companion still fits.
TEST_P(CacheHelperTest, KeysBeyondAsciiAreStoredAndReadBack) {
    const std::string longest = std::string(241, 'k') + "\xe6\xb8\xa9";  // 244 + ":time" = 249 bytes
    for (const std::string& key : {std::string("1001_\xe6\xb8\xa9\xe5\xba\xa6"),  // 1001_温度
                                   std::string("caf\xc3\xa9"), std::string("\x80\xff"), longest}) {
        SCOPED_TRACE(key);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(cache_.SetCacheValue(key, "21.5", 4, 0));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        std::string value;
        EXPECT_TRUE(cache_.GetCacheValue(key, value));
        EXPECT_EQ(value, "21.5");
        EXPECT_TRUE(RawHas(key));
        EXPECT_TRUE(RawHas(key + ":time"));
    }
}

TEST_P(CacheHelperTest, MissingKeyAndShortIntegerLeaveTheTargetUntouched) {
    std::string text = "old";
    EXPECT_FALSE(cache_.GetCacheValue("never-written", text));
    EXPECT_EQ(text, "old");

    ASSERT_TRUE(cache_.SetCacheValue("int", std::string("\x04\x03\x02\x01\xff", 5)));
    int number = 0;
    EXPECT_TRUE(cache_.GetCacheValue("int", number));
    EXPECT_EQ(number, 0x01020304);
    ASSERT_TRUE(cache_.SetCacheValue("short", std::string("\x04\x03\x02", 3)));
    number = -5;
    EXPECT_FALSE(cache_.GetCacheValue("short", number));
    EXPECT_EQ(number, -5);
}

TEST_P(CacheHelperTest, UnknownDriverCreatesNoClientAndSaysSoOnce) {
    for (const std::string driver : {"Redis", "memcache", "MEMCACHED", ""}) {
        testing::internal::CaptureStdout();
        CacheHelper cache(ConfigFor(driver));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "CacheHelper: unknown cache_driver \"" + driver +
                           "\" (expected \"memcached\" or \"redis\"); nothing is cached\n");
        EXPECT_FALSE(cache.HasClient());
        std::string value = "old";
        testing::internal::CaptureStdout();
        EXPECT_TRUE(cache.SetCacheValue("unknown-driver", "v", 1, 0));
        EXPECT_FALSE(cache.GetCacheValue("unknown-driver", value));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(value, "old");
        EXPECT_FALSE(RawHas("unknown-driver"));
    }
}

TEST_P(CacheHelperTest, AddressThatIsNotNumericLeavesTheCacheWithoutServer) {
    for (const std::string ip : {"localhost", "not an address", "127.0.0.1:11211", ""}) {
        testing::internal::CaptureStdout();
        std::unique_ptr<CacheHelper> cache;
        EXPECT_NO_THROW(cache = std::make_unique<CacheHelper>(Config(ip)));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("CacheHelper: cache_server_ip \"" + ip +
                                "\" is not a numeric IPv4 or IPv6 address (",
                            0),
                  0u)
            << out;
        EXPECT_EQ(Count(out, "\n"), 1u);
        EXPECT_FALSE(cache->HasClient());
        std::string value = "old";
        testing::internal::CaptureStdout();
        EXPECT_FALSE(cache->SetCacheValue("k", "v", 1, 0));
        EXPECT_FALSE(cache->GetCacheValue("k", value));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

TEST_F(MemcachedCacheHelperTest, Ipv6LoopbackIsAccepted) {
    testing::internal::CaptureStdout();
    CacheHelper cache(Config("memcached", "::1"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(cache.HasClient());
}

TEST_P(CacheHelperTest, ServerOutageFailsEachCallAndRecovers) {
    ASSERT_TRUE(cache_.SetCacheValue("k", "before", 6, 0));
    server_.Stop();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cache_.SetCacheValue("k", "during", 6, 0));
    const std::string out = testing::internal::GetCapturedStdout();
    std::string value = "old";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(cache_.GetCacheValue("k", value));
    const std::string read_out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(value, "old");
    if (GetParam() == "memcached") {
        EXPECT_EQ(out.rfind("memcached set is failed:", 0), 0u) << out;
    } else {
        // The broken connection is reported, then every call makes one
        // connection attempt while the server is away.
        EXPECT_EQ(out.rfind("RedisSyncClient::command Exception:", 0), 0u) << out;
        EXPECT_NE(out.find(" SetCacheValue 连接Redis出错\n"), std::string::npos) << out;
        EXPECT_EQ(read_out, " GetCacheValue 连接Redis出错\n");
    }

    server_.Start();
    // Both back ends connect anew at the next call; the loop only waits for
    // the restarted server to listen.
    bool recovered = false;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 50 && !recovered; ++i) {
        recovered = cache_.SetCacheValue("k", "after", 5, 0);
        if (!recovered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(recovered);
    EXPECT_TRUE(cache_.GetCacheValue("k", value));
    EXPECT_EQ(value, "after");
}

TEST_P(CacheHelperTest, ConcurrentCallersShareOneConnectionSafely) {
    constexpr int kThreads = 8, kWrites = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &failures] {
            for (int i = 0; i < kWrites; ++i) {
                const std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
                const std::string value = key + std::string(i % 50, '#');
                if (!cache_.SetCacheValue(key, value.data(), value.size(), 0)) ++failures;
                std::string read;
                if (!cache_.GetCacheValue(key, read) || read != value) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    std::string value;
    ASSERT_TRUE(RawGet("t7_149", value));
    EXPECT_EQ(value, "t7_149" + std::string(149 % 50, '#'));
}

// What 16 threads see that ask for the process-wide service at the same
// moment, in a process where nobody asked before: "" when they all got the
// same object and it was made once (one construction message), otherwise
// what went wrong.
std::string AskForTheServiceAtOnce() {
    tavtest::SettingOverrides settings;
    settings.Set(cache_driver, "no-such-driver");  // keeps the test off any real server
    testing::internal::CaptureStdout();
    std::atomic<bool> go{false};
    std::vector<CacheHelper*> seen(16, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&go, &seen, i] {
            while (!go) std::this_thread::yield();
            seen[i] = &CacheHelper::Instance();
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    const std::string out = testing::internal::GetCapturedStdout();

    std::string problems;
    const std::size_t objects = std::set<CacheHelper*>(seen.begin(), seen.end()).size();
    if (objects != 1) problems += std::to_string(objects) + " objects were handed out\n";
    const std::size_t made = Count(out, "unknown cache_driver \"no-such-driver\"");
    if (made != 1) problems += "made " + std::to_string(made) + " times; the output was:\n" + out;
    if (&CacheHelper::Instance() != seen.front()) problems += "a later call got another object\n";
    if (CacheHelper::Instance().HasClient()) problems += "the service has a client for an unknown driver\n";
    return problems;
}

[[noreturn]] void ExitWith(const std::string& problems) {
    std::fputs(problems.c_str(), stderr);
    std::_Exit(problems.empty() ? 0 : 1);
}

// The process-wide service: made once, from the settings, whichever thread
// asks first. Once made it stays for the life of the process, so only a
// process where nothing asked yet can show how it is made, whatever else
// this program ran before (or runs again under --gtest_repeat). Each check
// runs in a child that starts the program afresh ("threadsafe": not forked
// from a process whose earlier tests may have left threads holding locks),
// and a few children give a race between the callers more chances to show.
TEST(CacheHelperInstance, IsMadeOnceWhenManyThreadsAskAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int child = 0; child < 5; ++child) {
        EXPECT_EXIT(ExitWith(AskForTheServiceAtOnce()), ::testing::ExitedWithCode(0), "") << "child " << child;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, CacheHelperTest, ::testing::Values("memcached", "redis"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
