// The reply parser, the request encoder and RedisValue, on bytes alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "redisclient/redisclientimpl.h"
#include "redisclient/redisparser.h"
#include "redisclient/redisvalue.h"

// Declared here and called directly by the last test, so the fuzz entry's checks also run in
// ordinary test runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n);

namespace redisclient {
namespace {

// Str builds a byte-array value, Arr an array and Err an error value. The table's expected results
// are compared to parser output with ==.
RedisValue Str(const std::string& s) { return RedisValue(std::vector<char>(s.begin(), s.end())); }
RedisValue Arr(std::vector<RedisValue> items) { return RedisValue(std::move(items)); }
RedisValue Err(const std::string& s) { return RedisValue::makeError(s); }

// Feeds `pieces` one after the other. Returns the outcome of the last
// feed that ended something (Complete or Error) and the bytes used in all.
struct Fed {
    // This stays Incomplete when no piece ended a reply.
    RedisParser::ParseResult result = RedisParser::Incomplete;
    std::size_t used = 0;
    RedisValue value;
};

// Each piece goes through the same parser, and the bytes it reports as used are added up. Feeding
// stops at the first Complete or Error. On Error, value stays the default RedisValue.
Fed Feed(RedisParser& parser, const std::vector<std::string>& pieces) {
    Fed fed;
    for (const auto& piece : pieces) {
        const auto step = parser.parse(piece.data(), piece.size());
        fed.used += step.first;
        fed.result = step.second;
        if (step.second == RedisParser::Complete) fed.value = parser.result();
        if (step.second != RedisParser::Incomplete) break;
    }
    return fed;
}

struct ParseCase {
    const char* name;
    std::string bytes;
    bool ok;
    // Only read when ok is true. Refused cases leave it default.
    RedisValue expected;
};

// A null array parses to an empty array, not to null. A tab in a status line and non-ASCII bytes
// in an error line are refused. 67108865 is 64 MiB plus one.
std::vector<ParseCase> Table() {
    return {
        {"null bulk", "$-1\r\n", true, RedisValue()},
        {"null array is empty", "*-1\r\n", true, Arr({})},
        {"empty array", "*0\r\n", true, Arr({})},
        {"empty bulk", "$0\r\n\r\n", true, Str("")},
        {"negative integer", ":-17\r\n", true, RedisValue(-17LL)},
        {"64-bit integer", ":4294967296\r\n", true, RedisValue(4294967296LL)},
        {"largest integer", ":9223372036854775807\r\n", true, RedisValue(9223372036854775807LL)},
        {"smallest integer", ":-9223372036854775808\r\n", true,
         RedisValue(std::numeric_limits<long long>::min())},
        {"empty integer", ":\r\n", false, {}},
        {"status", "+OK\r\n", true, Str("OK")},
        {"error", "-ERR unknown\r\n", true, Err("ERR unknown")},
        {"tab in status", "+O\tK\r\n", false, {}},
        {"utf-8 in error", "-ERR \xc3\xa9\r\n", false, {}},
        {"binary bulk", std::string("$5\r\n\r\n\0\xff\n\r\n", 11), true,
         Str(std::string("\r\n\0\xff\n", 5))},
        {"nested arrays", "*2\r\n*1\r\n:1\r\n$1\r\na\r\n", true, Arr({Arr({RedisValue(1LL)}), Str("a")})},
        {"mixed array", "*5\r\n+OK\r\n-E x\r\n:0\r\n$-1\r\n*0\r\n", true,
         Arr({Str("OK"), Err("E x"), RedisValue(0LL), RedisValue(), Arr({})})},
        {"deep then shallow", "*2\r\n*2\r\n*1\r\n:7\r\n:8\r\n:9\r\n", true,
         Arr({Arr({Arr({RedisValue(7LL)}), RedisValue(8LL)}), RedisValue(9LL)})},
        {"unknown type", "?x\r\n", false, {}},
        {"CR without LF", "+OK\rX", false, {}},
        {"bulk longer than announced", "$1\r\nab\r\n", false, {}},
        {"minus inside a number", ":1-2\r\n", false, {}},
        {"lone minus as bulk length", "$-\r\n", false, {}},
        {"integer overflow", ":9223372036854775808\r\n", false, {}},
        {"bulk length below -1", "$-2\r\n", false, {}},
        {"array count below -1", "*-5\r\n", false, {}},
        {"huge bulk length", "$99999999999\r\n", false, {}},
        {"bulk just above the cap", "$67108865\r\n", false, {}},
        {"huge array count", "*100000000\r\n", false, {}},
        {"error inside an array", "*2\r\n:1\r\n!\r\n", false, {}},
    };
}

// Each case is fed whole, in two pieces at every cut, and one byte at a time, each time to a fresh
// parser. For example, the 5 bytes of "+OK\r\n" give 1 + 4 + 1 = 6 feeds.
TEST(RedisParser, TableWholeAndSplitAtEveryByte) {
    for (const auto& c : Table()) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::string>> feeds;
        feeds.push_back({c.bytes});
        for (std::size_t cut = 1; cut < c.bytes.size(); ++cut)
            feeds.push_back({c.bytes.substr(0, cut), c.bytes.substr(cut)});
        std::vector<std::string> single_bytes;
        for (char ch : c.bytes) single_bytes.emplace_back(1, ch);
        feeds.push_back(single_bytes);

        for (const auto& pieces : feeds) {
            RedisParser parser;
            const Fed fed = Feed(parser, pieces);
            // The trace names the first piece's size, so a failure shows which feed broke.
            SCOPED_TRACE("first piece of " + std::to_string(pieces.front().size()) + " bytes");
            if (c.ok) {
                ASSERT_EQ(fed.result, RedisParser::Complete);
                EXPECT_EQ(fed.used, c.bytes.size());
                EXPECT_EQ(fed.value, c.expected) << fed.value.inspect() << " vs " << c.expected.inspect();
                // After a complete reply no partial state may remain in the parser.
                EXPECT_FALSE(parser.inReply());
            } else {
                ASSERT_EQ(fed.result, RedisParser::Error);
                // On an error the count may stop short of the input, since parsing ends at the
                // offending byte.
                EXPECT_LE(fed.used, c.bytes.size());
                EXPECT_FALSE(parser.inReply()) << "an error leaves nothing behind";
            }
        }
    }
}

TEST(RedisParser, CompleteReplyLeavesTheFollowingBytesUnread) {
    RedisParser parser;
    const std::string two = ":1\r\n+second\r\n";
    auto step = parser.parse(two.data(), two.size());
    EXPECT_EQ(step.second, RedisParser::Complete);
    // Only ":1\r\n", 4 bytes, is taken. The status line after it is read by the second call, and
    // empty input gives 0 bytes and Incomplete.
    EXPECT_EQ(step.first, 4u);
    EXPECT_EQ(parser.result(), RedisValue(1LL));
    step = parser.parse(two.data() + 4, two.size() - 4);
    EXPECT_EQ(step.second, RedisParser::Complete);
    EXPECT_EQ(parser.result(), Str("second"));
    EXPECT_EQ(parser.parse(nullptr, 0), std::make_pair(std::size_t{0}, RedisParser::Incomplete));
}

TEST(RedisParser, ErrorCountEndsAtTheOffendingByte) {
    RedisParser parser;
    const std::string bad = "*2\r\n:1\r\n:x\r\n";
    const auto step = parser.parse(bad.data(), bad.size());
    EXPECT_EQ(step.second, RedisParser::Error);
    // The count is 4 for "*2\r\n", 4 for ":1\r\n" and 2 for ":x", which makes 10.
    EXPECT_EQ(step.first, 10u);  // up to and including 'x'
}

TEST(RedisParser, AfterAnErrorNothingOfTheBrokenReplyLeaksIntoTheNext) {
    // A half-filled array must not take the next reply as its element.
    RedisParser parser;
    // The bulk announces 2 bytes, and X stands where CR must follow "ab". The next bulk must then
    // come back as its own reply, not as the third element.
    const std::string broken = "*3\r\n:1\r\n$2\r\nabX";
    EXPECT_EQ(parser.parse(broken.data(), broken.size()).second, RedisParser::Error);
    const std::string next = "$3\r\nkey\r\n";
    const auto step = parser.parse(next.data(), next.size());
    ASSERT_EQ(step.second, RedisParser::Complete);
    EXPECT_EQ(parser.result(), Str("key"));

    // Reset in the middle of a reply, as a client does when it drops the
    // connection.
    const std::string partial = "*2\r\n*1\r\n";
    EXPECT_EQ(parser.parse(partial.data(), partial.size()).second, RedisParser::Incomplete);
    EXPECT_TRUE(parser.inReply());
    parser.reset();
    EXPECT_FALSE(parser.inReply());
    EXPECT_EQ(parser.parse(":5\r\n", 4).second, RedisParser::Complete);
    EXPECT_EQ(parser.result(), RedisValue(5LL));
}

TEST(RedisParser, HostileNestingAndLengthsAreRefusedCheaply) {
    // 100,000 nested arrays: refused at the depth cap, without recursion.
    std::string nested;
    for (int i = 0; i < 100000; ++i) nested += "*1\r\n";
    RedisParser parser;
    auto step = parser.parse(nested.data(), nested.size());
    EXPECT_EQ(step.second, RedisParser::Error);
    // Each "*1\r\n" is 4 bytes. The header one level past kMaxDepth is read and refused, so
    // (kMaxDepth + 1) × 4 bytes are used.
    EXPECT_EQ(step.first, (RedisParser::kMaxDepth + 1) * 4);

    // The deepest allowed nesting still parses.
    std::string deepest;
    for (std::size_t i = 0; i < RedisParser::kMaxDepth; ++i) deepest += "*1\r\n";
    deepest += ":1\r\n";
    // The same parser is reused here, which shows that the refused nesting left nothing behind.
    step = parser.parse(deepest.data(), deepest.size());
    EXPECT_EQ(step.second, RedisParser::Complete);

    // A line that never ends stops at the cap instead of growing.
    std::string endless = "+";
    endless.append(RedisParser::kMaxLineLength + 10, 'a');
    // The status line has no CR LF and runs 10 bytes past kMaxLineLength, so it is refused without
    // waiting for an end.
    EXPECT_EQ(parser.parse(endless.data(), endless.size()).second, RedisParser::Error);
    std::string long_number = ":";
    long_number.append(40, '1');
    // Forty digits are more than any 64-bit integer has, 19 plus a sign, so the number is refused
    // before its line ends.
    EXPECT_EQ(parser.parse(long_number.data(), long_number.size()).second, RedisParser::Error);

    // A large announced array or bulk costs nothing until its elements
    // or bytes come.
    for (const std::string announced : {"*500000\r\n", "$30000000\r\n", "*2\r\n$30000000\r\n"}) {
        EXPECT_EQ(parser.parse(announced.data(), announced.size()).second, RedisParser::Incomplete) << announced;
        // Holding at most two values plus one allocation after each header shows that nothing is
        // reserved from the announced count or length.
        EXPECT_LE(parser.replyBytes(), 2 * sizeof(RedisValue) + RedisParser::kAllocationCost) << announced;
        parser.reset();
    }
}

// Feeds `reply` in reads of 4096 bytes, as the clients do, and watches
// what the parser holds after each.
struct Flood {
    RedisParser::ParseResult result = RedisParser::Incomplete;
    std::size_t used = 0;        // bytes taken when it ended
    std::size_t most_held = 0;   // the most the reply ever took of its budget
    bool over_budget = false;
};

// Reads stop at the first Complete or Error. most_held is sampled after every read, and overBudget
// is taken once feeding stops.
Flood FeedInReads(RedisParser& parser, const std::string& reply) {
    Flood flood;
    for (std::size_t at = 0; at < reply.size() && flood.result == RedisParser::Incomplete; at += 4096) {
        const auto step = parser.parse(reply.data() + at, std::min<std::size_t>(4096, reply.size() - at));
        flood.used += step.first;
        flood.result = step.second;
        flood.most_held = std::max(flood.most_held, parser.replyBytes());
    }
    flood.over_budget = parser.overBudget();
    return flood;
}

// For example, Bulk(3) is "$3\r\nxxx\r\n".
std::string Bulk(std::size_t size, char fill = 'x') {
    return "$" + std::to_string(size) + "\r\n" + std::string(size, fill) + "\r\n";
}

std::string Repeat(const std::string& part, std::size_t times) {
    std::string out;
    out.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

TEST(RedisParser, WholeReplyIsHeldToItsBudget) {
    constexpr std::size_t kMiB = 1024 * 1024;
    const std::size_t budget = 32 * kMiB;  // what one reply may take
    const struct {
        const char* name;
        std::function<std::string()> reply;  // made when its turn comes: some are large
        bool complete;
        std::size_t used_at_most;  // bytes taken before the refusal
    } cases[] = {
        // Every item within its own limit; together over.
        {"forty bulks of 1 MiB", [&] { return "*40\r\n" + Repeat(Bulk(kMiB), 40); }, false, budget + kMiB},
        {"a million announced, 1 MiB each", [&] { return "*1000000\r\n" + Repeat(Bulk(kMiB), 34); }, false,
         budget + kMiB},
        {"arrays of arrays of numbers",
         [] { return "*1000\r\n" + Repeat("*1000\r\n" + Repeat(":1\r\n", 1000), 1000); }, false,
         4 * RedisParser::kMaxReplyElements + 8 * 1000},
        {"status lines of 60 KiB", [] { return "*600\r\n" + Repeat("+" + std::string(60 * 1024, 's') + "\r\n", 600); },
         false, budget + 64 * 1024},
        {"one bulk that can never fit", [&] { return Bulk(budget); }, false, 20},
        {"a second bulk that can no longer fit", [&] { return "*2\r\n" + Bulk(20 * kMiB) + Bulk(20 * kMiB); },
         false, 20 * kMiB + 40},
        // Well within: what the cache could ever read.
        {"twenty bulks of 1 MiB", [&] { return "*20\r\n" + Repeat(Bulk(kMiB), 20); }, true, 0},
        {"one bulk just inside", [&] { return Bulk(budget - 4096); }, true, 0},
        {"a hundred thousand numbers", [] { return "*100000\r\n" + Repeat(":7\r\n", 100000); }, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RedisParser parser;
        const std::string reply = c.reply();
        const Flood flood = FeedInReads(parser, reply);
        // Even a refused reply never holds more than its budget at any read.
        EXPECT_LE(flood.most_held, budget);
        if (c.complete) {
            ASSERT_EQ(flood.result, RedisParser::Complete);
            EXPECT_EQ(flood.used, reply.size());
            EXPECT_FALSE(flood.over_budget);
            // The result is taken so the finished value does not stay in the parser before the
            // next reply.
            parser.result();
        } else {
            ASSERT_EQ(flood.result, RedisParser::Error);
            EXPECT_TRUE(flood.over_budget);
            EXPECT_LE(flood.used, c.used_at_most);
            EXPECT_FALSE(parser.inReply()) << "nothing of the refused reply is kept";
            EXPECT_EQ(parser.replyBytes(), 0u);
        }
        // The next reply starts with a whole budget of its own.
        const std::string next = Bulk(20 * kMiB);
        // A 20 MiB bulk completing after every case shows that each reply starts with a whole
        // budget again.
        EXPECT_EQ(FeedInReads(parser, next).result, RedisParser::Complete);
        EXPECT_EQ(parser.result().toString().size(), 20 * kMiB);
    }
}

// An owner that knows its replies are small holds them to less, one reply
// at a time or a group of replies together (a pipeline's), the next group
// with a whole budget again.
TEST(RedisParser, OwnBudgetHoldsEachReplyOrAGroupTogether) {
    // A bulk of n bytes fed whole costs n + 16 (its one allocation).
    const std::string bulk400 = Bulk(400);
    const struct {
        const char* name;
        bool shared;
        std::vector<std::string> replies;
        std::size_t refused;  // index of the reply refused, or replies.size()
    } cases[] = {
        {"each reply within its own budget", false, {bulk400, bulk400, bulk400, Bulk(984)}, 4},
        {"one reply over", false, {bulk400, Bulk(985)}, 1},
        {"a group within", true, {bulk400, bulk400, Bulk(152)}, 3},
        {"a group over, each reply within", true, {bulk400, bulk400, Bulk(153)}, 2},
        // A line's room doubles as it grows: 400 bytes take 512 + 16.
        {"status lines count too", true, {"+" + std::string(400, 'a') + "\r\n", Bulk(480)}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RedisParser parser;
        parser.setBudget(1000, c.shared);
        for (std::size_t i = 0; i < c.replies.size(); ++i) {
            const std::string& reply = c.replies[i];
            const auto step = parser.parse(reply.data(), reply.size());
            if (i < c.refused) {
                ASSERT_EQ(step.second, RedisParser::Complete) << "reply " << i;
                EXPECT_EQ(step.first, reply.size());
                parser.result();
            } else {
                ASSERT_EQ(step.second, RedisParser::Error) << "reply " << i;
                EXPECT_TRUE(parser.overBudget());
                // Refused on its header: no byte of it was reserved or read.
                if (reply[0] == '$') {
                    // For example, Bulk(985) is refused after its 6-byte header "$985\r\n".
                    EXPECT_EQ(step.first, reply.find('\n') + 1);
                }
                break;
            }
        }
        // The next group (or reply) has the whole budget again.
        parser.renewBudget();
        for (const std::string& reply : {bulk400, bulk400}) {
            const auto step = parser.parse(reply.data(), reply.size());
            EXPECT_EQ(step.second, RedisParser::Complete);
            parser.result();
        }
        EXPECT_EQ(parser.budget(), 1000u);
    }
    // Never above the parser's own limit.
    RedisParser parser;
    // A budget of 1 GiB is clamped to kMaxReplyBytes.
    parser.setBudget(1u << 30, false);
    EXPECT_EQ(parser.budget(), RedisParser::kMaxReplyBytes);
}

TEST(RedisParser, LargeBulkAcrossManyReads) {
    std::string payload(1 << 20, '\0');
    // i × 7 + 3, cut to a char, runs through every byte value, including CR, LF and NUL inside the
    // payload.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);
    const std::string reply = "$" + std::to_string(payload.size()) + "\r\n" + payload + "\r\n";
    RedisParser parser;
    std::size_t used = 0;
    RedisParser::ParseResult result = RedisParser::Incomplete;
    // The 1 MiB payload plus its 12 bytes of framing takes 257 reads of 4096 bytes.
    for (std::size_t at = 0; at < reply.size() && result == RedisParser::Incomplete; at += 4096) {
        const auto step = parser.parse(reply.data() + at, std::min<std::size_t>(4096, reply.size() - at));
        used += step.first;
        result = step.second;
    }
    ASSERT_EQ(result, RedisParser::Complete);
    EXPECT_EQ(used, reply.size());
    EXPECT_EQ(parser.result().toString(), payload);
}

TEST(RedisParser, NumbersAreStrict) {
    const struct {
        const char* text;
        bool ok;
        long long value;
    } cases[] = {{"0", true, 0},           {"-0", true, 0},
                 {"007", true, 7},         {"-1", true, -1},
                 {"", false, 0},           {"-", false, 0},
                 {"1-", false, 0},         {"--1", false, 0},
                 {"+1", false, 0},         {" 1", false, 0},
                 {"4294967296", true, 4294967296LL},
                 {"9223372036854775807", true, 9223372036854775807LL},
                 {"9223372036854775808", false, 0},
                 {"-9223372036854775809", false, 0},
                 {"99999999999999999999", false, 0}};
    for (const auto& c : cases) {
        // 42 marks the output as untouched. A refused text must leave it as it was.
        long long out = 42;
        // Leading zeros and -0 are accepted. A plus sign, a space, an empty text or a lone minus
        // are refused, as is anything outside long long.
        EXPECT_EQ(RedisParser::bufToLong(c.text, std::char_traits<char>::length(c.text), out), c.ok)
            << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 42) << c.text;
    }
}

TEST(RedisEncoder, WritesCountThenEachItemWithItsLength) {
    // The encoding is the element count, then each item as its length and its bytes, each line
    // ended by CR LF.
    const auto get = RedisClientImpl::makeCommand({RedisBuffer("GET"), RedisBuffer("k")});
    EXPECT_EQ(std::string(get.begin(), get.end()), "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n");

    const std::string binary("a\r\n\0b", 5);
    const std::string empty;
    const auto set = RedisClientImpl::makeCommand({RedisBuffer("SET"), RedisBuffer(binary), RedisBuffer(empty)});
    // The binary item keeps its CR LF and NUL because its length is given up front. The empty item
    // is "$0\r\n\r\n". The total comes to 30 bytes.
    EXPECT_EQ(std::string(set.begin(), set.end()),
              std::string("*3\r\n$3\r\nSET\r\n$5\r\na\r\n\0b\r\n$0\r\n\r\n", 30));

    std::deque<RedisBuffer> many(12, RedisBuffer("x"));
    const auto twelve = RedisClientImpl::makeCommand(many);
    EXPECT_EQ(std::string(twelve.begin(), twelve.begin() + 5), "*12\r\n");
    // "*12\r\n" is 5 bytes, and each "$1\r\nx\r\n" is 7, which makes 89 in all.
    EXPECT_EQ(twelve.size(), 5u + 12 * 7);
}

TEST(RedisValueTest, QueriesConversionsAndInspect) {
    const RedisValue null;
    const RedisValue number(-12LL);
    const RedisValue text("abc");
    const RedisValue error = Err("ERR x");
    const RedisValue array = Arr({Str("a"), Str("b")});
    const RedisValue nested = Arr({RedisValue(1LL), Arr({}), RedisValue(), Err("E")});

    EXPECT_TRUE(null.isNull());
    EXPECT_TRUE(number.isInt());
    EXPECT_TRUE(text.isString() && text.isByteArray());
    // An error value also counts as a string, but it is not ok.
    EXPECT_TRUE(error.isString() && error.isError() && !error.isOk());
    EXPECT_TRUE(array.isArray() && array.isOk());

    EXPECT_EQ(number.toInt(), -12);
    // A conversion to a type the value does not hold gives zero or empty instead of failing.
    EXPECT_EQ(text.toInt(), 0);
    EXPECT_EQ(text.toString(), "abc");
    EXPECT_EQ(number.toString(), "");
    EXPECT_EQ(array.toString(), "");
    EXPECT_TRUE(number.toByteArray().empty());
    EXPECT_EQ(array.toArray().size(), 2u);
    EXPECT_TRUE(text.toArray().empty());
    EXPECT_EQ(RedisValue(std::string("x\0y", 3)).toString(), std::string("x\0y", 3));

    EXPECT_EQ(null.inspect(), "(null)");
    EXPECT_EQ(number.inspect(), "-12");
    EXPECT_EQ(text.inspect(), "abc");
    EXPECT_EQ(error.inspect(), "error: ERR x");
    EXPECT_EQ(array.inspect(), "[a, b]");
    EXPECT_EQ(Arr({}).inspect(), "[]");
    // inspect prefixes errors with "error: ", shows null as "(null)" and writes arrays in brackets
    // with ", " between items.
    EXPECT_EQ(nested.inspect(), "[1, [], (null), error: E]");
}

TEST(RedisParser, FuzzEntryAgreesOnTableAndNoiseInputs) {
    // The fuzz target's own check, run on every table case with each
    // piece size and on deterministic noise built from reply fragments.
    for (const auto& c : Table()) {
        for (int chunk = 0; chunk < 16; ++chunk) {
            // The first byte is a value from 0 to 15 and is followed by the case bytes twice. The
            // test passes if the entry returns for every input.
            const std::string input = std::string(1, static_cast<char>(chunk)) + c.bytes + c.bytes;
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
        }
    }
    const char* fragments[] = {"*", "$", ":", "+", "-", "1", "0", "-1", "\r\n", "\r", "\n", "a", "*2\r\n", "$3\r\n"};
    unsigned seed = 12345;
    for (int round = 0; round < 2000; ++round) {
        std::string input(1, static_cast<char>(round));
        for (int k = 0; k < 20; ++k) {
            // A fixed seed and a linear congruential step make the 2000 noise inputs the same on
            // every run, so a failure repeats.
            seed = seed * 1103515245u + 12345u;
            // Bits 16 and up of the seed pick one of the 14 fragments.
            input += fragments[(seed >> 16) % (sizeof fragments / sizeof *fragments)];
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
}

}  // namespace
}  // namespace redisclient
