// CacheHelper on memcached against a scripted peer: whatever a server
// answers (a wrong status line, garbage, a reply cut short or stalled, a
// value announced longer than sent or over the bound, a value for another
// key, bytes after the reply, an answer nobody asked for), the call fails
// with a line and the daemon goes on, and the next call starts on a clean
// connection. Also the exact commands sent, so that outside programs read
// the entries as before.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "store/cache_helper.h"
#include "store/cache_helper_keys.h"
#include "support/cache_memcached_peer.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using tavtest::MemcachedScriptedPeer;
using Answer = MemcachedScriptedPeer::Answer;

// Long enough for a loopback round trip on a busy machine, short enough
// for the cases that wait for it.
constexpr auto kTimeLimit = 1500ms;

CacheHelperConfig MemcachedOn(int port) {
    CacheHelperConfig config;
    config.driver = "memcached";
    config.memcached_port = static_cast<unsigned short>(port);
    config.timeout = kTimeLimit;
    return config;
}

// Bytes no server sends, the same in every run.
std::string Noise(std::size_t size, bool with_line_ends) {
    std::mt19937 random(7);
    std::string bytes;
    while (bytes.size() < size) {
        const char c = static_cast<char>(random() & 0xFF);
        if (with_line_ends || (c != '\n' && c != '\r')) bytes.push_back(c);
    }
    if (with_line_ends) bytes += "\r\n";
    return bytes;
}

const Answer kStall{};  // no answer at all

struct BadAnswer {
    const char* name;
    Answer answer;
    const char* failure;  // the libmemcached name printed after the message
};

// Answers to a set: only "STORED\r\n", alone, is success.
const std::vector<BadAnswer>& SetAnswers() {
    static const std::vector<BadAnswer> cases = {
        {"OK", {"OK\r\n"}, "PROTOCOL ERROR"},
        {"END", {"END\r\n"}, "PROTOCOL ERROR"},
        {"DELETED", {"DELETED\r\n"}, "PROTOCOL ERROR"},
        {"a value", {"VALUE k 0 1\r\nx\r\nEND\r\n"}, "PROTOCOL ERROR"},
        {"unknown command", {"ERROR\r\n"}, "ERROR was returned by server"},
        {"not stored", {"NOT_STORED\r\n"}, "NOT STORED"},
        {"server error", {"SERVER_ERROR x\r\n"}, "SERVER ERROR"},
        {"item too large", {"SERVER_ERROR object too large for cache\r\n"}, "ITEM TOO BIG"},
        {"out of memory", {"SERVER_ERROR out of memory storing object\r\n"}, "SERVER FAILED TO ALLOCATE OBJECT"},
        {"client error", {"CLIENT_ERROR bad data chunk\r\n"}, "CLIENT ERROR"},
        {"random bytes", {Noise(64, true)}, "PROTOCOL ERROR"},
        {"line without end", {Noise(100 * 1024, false)}, "PROTOCOL ERROR"},
        {"bare line feed", {"STORED\n"}, "PROTOCOL ERROR"},
        {"STORED twice", {"STORED\r\nSTORED\r\n"}, "PROTOCOL ERROR"},
        {"STORED and more", {"STORED\r\nEND"}, "PROTOCOL ERROR"},
        {"cut short, then closed", {"STO", true}, "CONNECTION FAILURE"},
        {"closed without a word", {"", true}, "CONNECTION FAILURE"},
        {"stalled", kStall, "A TIMEOUT OCCURRED"},
        {"stalled in mid-line", {"STO"}, "A TIMEOUT OCCURRED"},
    };
    return cases;
}

TEST(MemcachedScriptedCache, EveryAnswerButStoredFailsTheWriteAndTheNextStartsClean) {
    for (const bool companion : {false, true}) {
        for (const auto& c : SetAnswers()) {
            SCOPED_TRACE(std::string(companion ? "companion: " : "value: ") + c.name);
            // The first connection answers with the case (to the companion
            // only after storing the value); every later one as a server.
            MemcachedScriptedPeer peer([&](const MemcachedScriptedPeer::Request& r, std::size_t index) {
                if (r.connection != 1) return MemcachedScriptedPeer::Ordinary(r);
                return companion && index == 0 ? Answer{"STORED\r\n"} : c.answer;
            });
            CacheHelper cache(MemcachedOn(peer.port()));
            testing::internal::CaptureStdout();
            EXPECT_FALSE(cache.SetCacheValue("k", "v", 1, 0));
            EXPECT_EQ(testing::internal::GetCapturedStdout(),
                      std::string(companion ? "memcached timekey set is failed:" : "memcached set is failed:") +
                          c.failure + "\n");
            // A failed value is never followed by its companion.
            EXPECT_EQ(peer.Requests().size(), companion ? 2u : 1u);

            testing::internal::CaptureStdout();
            EXPECT_TRUE(cache.SetCacheValue("k", "w", 1, 0));
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            const auto requests = peer.Requests();
            ASSERT_EQ(requests.size(), companion ? 4u : 3u);
            for (std::size_t i = requests.size() - 2; i < requests.size(); ++i)
                EXPECT_EQ(requests[i].connection, 2) << "request " << i << " went on the broken connection";
        }
    }
}

TEST(MemcachedScriptedCache, EveryBrokenAnswerFailsTheReadAndTheNextStartsClean) {
    const std::vector<BadAnswer> cases = {
        {"OK", {"OK\r\n"}, "PROTOCOL ERROR"},
        {"STORED", {"STORED\r\n"}, "PROTOCOL ERROR"},
        {"DELETED", {"DELETED\r\n"}, "PROTOCOL ERROR"},
        {"unknown command", {"ERROR\r\n"}, "ERROR was returned by server"},
        {"server error", {"SERVER_ERROR x\r\n"}, "SERVER ERROR"},
        {"random bytes", {Noise(64, true)}, "PROTOCOL ERROR"},
        {"line without end", {Noise(100 * 1024, false)}, "PROTOCOL ERROR"},
        {"value for another key", {"VALUE other 0 1\r\nx\r\nEND\r\n"}, "PROTOCOL ERROR"},
        {"key that only starts alike", {"VALUE kk 0 1\r\nx\r\nEND\r\n"}, "PROTOCOL ERROR"},
        {"flags not a number", {"VALUE k zero 1\r\nx\r\nEND\r\n"}, "PROTOCOL ERROR"},
        {"flags over 32 bits", {"VALUE k 4294967296 1\r\nx\r\nEND\r\n"}, "PROTOCOL ERROR"},
        {"negative length", {"VALUE k 0 -1\r\nx\r\nEND\r\n"}, "PROTOCOL ERROR"},
        {"length beyond 64 bits", {"VALUE k 0 99999999999999999999999\r\n"}, "PROTOCOL ERROR"},
        {"a field too many", {"VALUE k 0 1 5\r\nx\r\nEND\r\n"}, "PROTOCOL ERROR"},
        {"two blanks", {"VALUE k  0 1\r\nx\r\nEND\r\n"}, "PROTOCOL ERROR"},
        // Refused on its header: no wait for bytes that never come, no room.
        {"one byte over the bound", {"VALUE k 0 " + std::to_string(cache_keys::kLargestValue + 1) + "\r\n"},
         "ITEM TOO BIG"},
        {"4 GB announced", {"VALUE k 0 4000000000\r\n"}, "ITEM TOO BIG"},
        {"longer than sent, then closed", {"VALUE k 0 5\r\nab", true}, "CONNECTION FAILURE"},
        {"longer than sent", {"VALUE k 0 5\r\nab"}, "A TIMEOUT OCCURRED"},
        {"shorter than announced", {"VALUE k 0 1\r\nxy\r\nEND\r\n"}, "PROTOCOL ERROR"},
        {"data without its CRLF", {"VALUE k 0 1\r\nxEND\r\n"}, "PROTOCOL ERROR"},
        {"no END, closed", {"VALUE k 0 1\r\nx\r\n", true}, "CONNECTION FAILURE"},
        {"no END", {"VALUE k 0 1\r\nx\r\n"}, "A TIMEOUT OCCURRED"},
        {"something else than END", {"VALUE k 0 1\r\nx\r\nEN D\r\n"}, "PROTOCOL ERROR"},
        {"two values", {"VALUE k 0 1\r\nx\r\nVALUE k 0 1\r\ny\r\nEND\r\n"}, "PROTOCOL ERROR"},
        {"bytes after END", {"VALUE k 0 1\r\nx\r\nEND\r\nEND\r\n"}, "PROTOCOL ERROR"},
        {"bytes after a miss", {"END\r\nSTORED\r\n"}, "PROTOCOL ERROR"},
        {"cut short, then closed", {"VAL", true}, "CONNECTION FAILURE"},
        {"stalled", kStall, "A TIMEOUT OCCURRED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemcachedScriptedPeer peer([&](const MemcachedScriptedPeer::Request& r, std::size_t) {
            if (r.connection != 1) return Answer{"VALUE k 0 2\r\nok\r\nEND\r\n"};
            return c.answer;
        });
        CacheHelper cache(MemcachedOn(peer.port()));
        std::string value = "old";
        testing::internal::CaptureStdout();
        EXPECT_FALSE(cache.GetCacheValue("k", value));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("memcached get is failed:") + c.failure + "\n");
        EXPECT_EQ(value, "old");

        testing::internal::CaptureStdout();
        EXPECT_TRUE(cache.GetCacheValue("k", value));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(value, "ok");
        const auto requests = peer.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].connection, 2);
    }
}

TEST(MemcachedScriptedCache, WellFormedReadsAreTakenAndKeepTheConnection) {
    const std::string largest(cache_keys::kLargestValue, '\x5a');
    const struct {
        const char* name;
        std::string answer;
        bool found;
        std::string value;
    } cases[] = {
        {"miss", "END\r\n", false, "old"},
        {"value holding CRLF and END", "VALUE k 7 9\r\na\r\nEND\r\nb\r\nEND\r\n", true, "a\r\nEND\r\nb"},
        {"empty value, highest flags", "VALUE k 4294967295 0\r\n\r\nEND\r\n", true, ""},
        {"binary value", "VALUE k 0 3\r\n" + std::string("\0\xff\n", 3) + "\r\nEND\r\n", true, std::string("\0\xff\n", 3)},
        {"the largest value", "VALUE k 0 " + std::to_string(largest.size()) + "\r\n" + largest + "\r\nEND\r\n", true,
         largest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemcachedScriptedPeer peer([&](const MemcachedScriptedPeer::Request&, std::size_t) { return Answer{c.answer}; });
        CacheHelper cache(MemcachedOn(peer.port()));
        for (int i = 0; i < 2; ++i) {
            std::string value = "old";
            testing::internal::CaptureStdout();
            EXPECT_EQ(cache.GetCacheValue("k", value), c.found);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            EXPECT_TRUE(value == c.value);
        }
        EXPECT_EQ(peer.Connections(), 1);
        const auto requests = peer.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].line, "get k");
    }
}

// A late answer waits on the kept connection before the next call: it
// must never be read as that call's answer. Nor may a server that hung up
// between calls fail the next one.
TEST(MemcachedScriptedCache, BytesWaitingBeforeACallMeanAFreshConnection) {
    const struct {
        const char* name;
        std::string late;  // sent unasked after the first call
        bool close;        // the first answer closes instead
    } cases[] = {
        {"a late value", "VALUE k 0 3\r\nbad\r\nEND\r\n", false},
        {"a late STORED", "STORED\r\n", false},
        {"hung up after answering", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing is stored: every get is a miss.
        MemcachedScriptedPeer peer([&](const MemcachedScriptedPeer::Request& r, std::size_t index) {
            if (index == 0) return Answer{"END\r\n", c.close};
            return MemcachedScriptedPeer::Ordinary(r);
        });
        CacheHelper cache(MemcachedOn(peer.port()));
        std::string value = "old";
        testing::internal::CaptureStdout();
        EXPECT_FALSE(cache.GetCacheValue("k", value));
        if (c.close) {
            EXPECT_TRUE(tavtest::Eventually([&] { return peer.Open() == 0; }, 5s));
        } else {
            EXPECT_TRUE(peer.SendUnasked(c.late));
        }
        EXPECT_FALSE(cache.GetCacheValue("k", value));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(value, "old");
        const auto requests = peer.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].line, "get k");
        EXPECT_EQ(requests[1].connection, 2);
    }
}

// The commands on the wire: entries stay what outside programs have always
// read (flags 0, the expiration rules, the companion holding the time).
TEST(MemcachedScriptedCache, WritesSendExactlyTwoSetsWithFlagsZero) {
    MemcachedScriptedPeer peer([](const MemcachedScriptedPeer::Request& r, std::size_t) {
        return MemcachedScriptedPeer::Ordinary(r);
    });
    CacheHelper cache(MemcachedOn(peer.port()));
    const std::string report("\x07\x00\r\nset x 0 0 1\r\n", 17);
    const long before = std::time(nullptr);
    ASSERT_TRUE(cache.SetCacheValue("7", report.data(), report.size(), 90));
    ASSERT_TRUE(cache.SetCacheValue("cardno_0001234567", "\x2a\0\0\0", 4, 60));
    ASSERT_TRUE(cache.SetCacheValue("cardno_0000000002", "\x2a\0\0\0", 4, 40 * 24 * 3600));
    const long after = std::time(nullptr);
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].line, "set 7 0 0 17");
    EXPECT_TRUE(requests[0].data == report);
    EXPECT_EQ(requests[1].line, "set 7:time 0 0 " + std::to_string(requests[1].data.size()));
    const long stamp = std::stol(requests[1].data);
    EXPECT_EQ(requests[1].data, std::to_string(stamp));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(requests[2].line, "set cardno_0001234567 0 60 4");
    EXPECT_EQ(requests[3].line.rfind("set cardno_0001234567:time 0 60 ", 0), 0u) << requests[3].line;
    // Beyond 30 days memcached reads a point in time.
    const std::string far = requests[4].line.substr(std::string("set cardno_0000000002 0 ").size());
    EXPECT_GE(std::stol(far), before + 40L * 24 * 3600);
    EXPECT_LE(std::stol(far), after + 40L * 24 * 3600);
    for (const auto& r : requests) EXPECT_EQ(r.connection, 1);
}

}  // namespace
