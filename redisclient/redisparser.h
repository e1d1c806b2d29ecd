// RedisParser: the incremental reader of Redis replies. It knows bytes,
// not sockets: feed it what arrived, in pieces of any size, and take the
// reply once it is complete.
//
// Replies come from a server, so every length is distrusted: numbers are
// read in 64 bits with an overflow check, and bulk length, array size and
// nesting depth are capped. Anything malformed is a parse error, after
// which the parser is back at its start with nothing kept of the broken
// reply. Nesting is handled with an explicit stack, not recursion.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "redisclient/redisvalue.h"

namespace redisclient {

class RedisParser {
public:
    enum ParseResult { Complete, Incomplete, Error };

    // Far above what the cache stores, and below the server's own 512 MB
    // bulk limit, so a hostile length can not make us reserve it.
    static constexpr long long kMaxBulkLength = 64LL * 1024 * 1024;
    static constexpr long long kMaxArraySize = 1000000;
    static constexpr std::size_t kMaxDepth = 64;
    // Status and error lines of a real server are short; this only stops a
    // line without end from growing for ever.
    static constexpr std::size_t kMaxLineLength = 64 * 1024;

    RedisParser();

    // Feeds `size` bytes. Returns how many were used and the outcome:
    // Complete (the count ends at the reply's last LF; later bytes are
    // left to the caller), Incomplete (all bytes used, the reply goes on),
    // or Error (the count ends at the offending byte; the parser is reset).
    std::pair<std::size_t, ParseResult> parse(const char* data, std::size_t size);

    // Takes the reply completed by the last parse.
    RedisValue result();

    // Drops any partly read reply.
    void reset();

    // Whether part of a reply has been read but not completed.
    bool inReply() const { return state_ != Start || !arrays_.empty(); }

    // An optional '-' then at least one decimal digit, fitting in 64 bits.
    static bool bufToLong(const char* text, std::size_t length, long long& out);

private:
    enum State {
        Start,
        SimpleText,
        SimpleTextEnd,
        ErrorText,
        ErrorTextEnd,
        Number,
        NumberEnd,
        BulkLength,
        BulkLengthEnd,
        BulkData,
        BulkCR,
        BulkLF,
        ArrayCount,
        ArrayCountEnd,
    };

    struct OpenArray {
        std::vector<RedisValue> items;
        long long expected = 0;
    };

    // Hands a finished value to the innermost open array, closing every
    // array it completes; true when the whole reply is complete.
    bool finish(RedisValue value);
    std::pair<std::size_t, ParseResult> fail(std::size_t consumed);

    State state_ = Start;
    long long bulkSize_ = 0;
    std::vector<char> buf_;
    std::vector<OpenArray> arrays_;
    RedisValue result_;
};

}  // namespace redisclient
