// RedisParser: the incremental reader of Redis replies. It knows bytes,
// not sockets: feed it what arrived, in pieces of any size, and take the
// reply once it is complete.
//
// Replies come from a server, so every length is distrusted: numbers are
// read in 64 bits with an overflow check, and bulk length, array size and
// nesting depth are capped. Caps per item do not bound a whole reply (a
// million elements of a megabyte each), so one reply is also held to a
// budget of memory and of elements; an owner that knows its replies are
// small sets a lower one, and may hold several replies (a pipeline's) to
// one budget together. An announced length or count is only a promise:
// nothing is reserved or counted for it until its bytes or elements
// arrive, and one that can never fit what is left of the budget is
// refused at once. Anything malformed or over a limit is a parse error,
// after which the parser is back at its start with nothing kept of the
// broken reply. Nesting is handled with an explicit stack, not recursion.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "redisclient/redisvalue.h"

namespace redisclient {

class RedisParser {
public:
    enum ParseResult { Complete, Incomplete, Error };

    // The memory one reply may take unless the owner sets another budget:
    // the room of its strings and of its arrays' element slots as they are
    // allocated, and kAllocationCost for each allocation. Far above
    // anything the cache stores (a memcached item holds at most 1 MiB), yet
    // a hostile server cannot take the daemon's memory with one reply.
    static constexpr std::size_t kMaxReplyBytes = 32 * 1024 * 1024;
    static constexpr std::size_t kAllocationCost = 16;
    // Values in one reply, arrays and their elements at every depth.
    static constexpr std::size_t kMaxReplyElements = 1000000;
    // Single items: a longer bulk or larger array can never fit in a reply
    // and is refused as soon as it is announced.
    static constexpr long long kMaxBulkLength = static_cast<long long>(kMaxReplyBytes);
    static constexpr long long kMaxArraySize = static_cast<long long>(kMaxReplyElements);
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

    // Drops any partly read reply. The budget stays as set.
    void reset();

    // Sets the memory budget (counted as for kMaxReplyBytes, and never
    // above it) to `bytes`, between replies. Without `shared` each reply
    // has the whole budget of its own. With `shared` every reply draws on
    // what the replies before it left, elements included, until
    // renewBudget() or reset(): the replies of one pipeline, held
    // together.
    void setBudget(std::size_t bytes, bool shared);
    // A shared budget whole again, for the next group of replies.
    void renewBudget();
    std::size_t budget() const { return budget_; }
    bool sharedBudget() const { return sharedBudget_; }

    // Whether part of a reply has been read but not completed.
    bool inReply() const { return state_ != Start || !arrays_.empty(); }

    // Whether the last Error was a reply over its memory or element budget
    // (as opposed to malformed bytes).
    bool overBudget() const { return overBudget_; }
    // What the reply being read (or, with a shared budget, the replies
    // since it was renewed) has taken of the budget so far.
    std::size_t replyBytes() const { return replyBytes_; }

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
    std::pair<std::size_t, ParseResult> failOverBudget(std::size_t consumed);
    // Counts one more value of the reply; false past kMaxReplyElements.
    bool countElement();
    // Charges `bytes` to the reply's budget; false when they do not fit.
    bool charge(std::size_t bytes);
    // What is left of the budget.
    std::size_t budgetLeft() const { return replyBytes_ < budget_ ? budget_ - replyBytes_ : 0; }
    // Room for `more` bytes in buf_ (a string of at most `limit` bytes),
    // grown geometrically and charged; false over the budget.
    bool growBuf(std::size_t more, std::size_t limit);
    // Room in `open` for one more element, grown and charged likewise.
    bool roomForElement(OpenArray& open);

    State state_ = Start;
    long long bulkSize_ = 0;   // bytes of the bulk still to come
    std::size_t bulkTotal_ = 0;  // its announced length
    std::size_t budget_ = kMaxReplyBytes;
    bool sharedBudget_ = false;
    // What the reply under way has taken; back to 0 with each new reply
    // (with a shared budget, only when it is renewed).
    std::size_t replyBytes_ = 0;
    std::size_t replyElements_ = 0;
    bool overBudget_ = false;
    // The bytes of the string being read: empty, without room, whenever no
    // string is under way, so that all its room is paid for.
    std::vector<char> buf_;
    // The digits of a number line: a sign and 19 digits at most are worth
    // collecting.
    static constexpr std::size_t kMaxNumberLength = 20;
    std::array<char, kMaxNumberLength> digits_{};
    std::size_t digitCount_ = 0;
    std::vector<OpenArray> arrays_;
    RedisValue result_;
};

}  // namespace redisclient
