/*
 * Parses Redis replies byte by byte as they arrive, so one reply may span any number of parse
 * calls. A state machine reads the type byte, then a line, a length or count, or bulk bytes.
 * finish places each completed value into the innermost open array and yields the whole reply when
 * the outermost array closes. Fixed limits on line length, bulk size, array size and depth reject
 * malformed input. A byte and element budget, charged as storage is reserved, rejects replies too
 * large for it. Every failure resets the parser, and failOverBudget also marks it so the caller
 * can tell the two causes apart.
 */
#include "redisclient/redisparser.h"

#include <algorithm>
#include <limits>

namespace redisclient {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Simple and error lines accept only printable ASCII, from space to tilde.
bool IsPrintable(char c) { return c >= 0x20 && c <= 0x7E; }

// The first room given to a string or an array; then it doubles as the
// bytes or elements arrive, never beyond the announced size.
constexpr std::size_t kFirstStringRoom = 64;
constexpr std::size_t kFirstArrayRoom = 4;

}  // namespace

RedisParser::RedisParser() = default;

// The text must be strict decimal: an optional leading '-', then at least one digit and nothing
// else.
bool RedisParser::bufToLong(const char* text, std::size_t length, long long& out) {
    std::size_t i = 0;
    const bool negative = length > 0 && text[0] == '-';
    if (negative) i = 1;
    if (i == length) return false;  // empty, or a lone '-'
    // Accumulate negatively so that the most negative value fits too.
    long long value = 0;
    constexpr long long kMin = std::numeric_limits<long long>::min();
    for (; i < length; ++i) {
        if (!IsDigit(text[i])) return false;
        const int digit = text[i] - '0';
        // The check runs before multiplying, so value * 10 - digit never goes below the minimum.
        // For "12", value goes 0, -1, -12 and is then negated to 12. "-9223372036854775808" fits
        // only because accumulation is negative.
        if (value < kMin / 10 || value * 10 < kMin + digit) return false;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so a positive text of that magnitude is out of
        // range.
        if (value == kMin) return false;
        value = -value;
    }
    out = value;
    return true;
}

// budget_ and sharedBudget_ survive a reset; only what was charged and parsed is cleared.
void RedisParser::reset() {
    state_ = Start;
    bulkSize_ = 0;
    bulkTotal_ = 0;
    digitCount_ = 0;
    buf_.clear();
    buf_.shrink_to_fit();  // a large broken bulk must not stay reserved
    arrays_.clear();
    replyBytes_ = 0;
    replyElements_ = 0;
    overBudget_ = false;
}

void RedisParser::setBudget(std::size_t bytes, bool shared) {
    // The budget is clamped to kMaxReplyBytes. With shared set, Start stops renewing the budget at
    // each reply, so replies draw on it until renewBudget runs again.
    budget_ = std::min(bytes, kMaxReplyBytes);
    sharedBudget_ = shared;
    renewBudget();
}

void RedisParser::renewBudget() {
    replyBytes_ = 0;
    replyElements_ = 0;
}

std::pair<std::size_t, RedisParser::ParseResult> RedisParser::fail(std::size_t consumed) {
    reset();
    return {consumed, Error};
}

std::pair<std::size_t, RedisParser::ParseResult> RedisParser::failOverBudget(std::size_t consumed) {
    reset();
    // The flag is set after reset, which clears it, so overBudget() reports this failure's cause.
    overBudget_ = true;
    return {consumed, Error};
}

bool RedisParser::countElement() {
    // Every value counts, arrays and their elements alike: "*2\r\n:1\r\n:2\r\n" counts 3.
    if (replyElements_ >= kMaxReplyElements) return false;
    ++replyElements_;
    return true;
}

bool RedisParser::charge(std::size_t bytes) {
    // A refused charge leaves replyBytes_ unchanged.
    if (bytes > budgetLeft()) return false;
    replyBytes_ += bytes;
    return true;
}

bool RedisParser::growBuf(std::size_t more, std::size_t limit) {
    const std::size_t need = buf_.size() + more;
    const std::size_t room = buf_.capacity();
    if (need <= room) return true;
    // The buffer at least doubles and starts at kFirstStringRoom, but never grows beyond the
    // larger of the need and the limit. For a 10-byte bulk arriving in one piece: room 0, need 10,
    // max(0, 10, 64) = 64, capped at max(10, 10) = 10, so exactly 10 bytes are reserved.
    const std::size_t grown = std::min(std::max({room * 2, need, kFirstStringRoom}), std::max(limit, need));
    // Only the growth is charged, plus kAllocationCost when the buffer had no storage yet.
    if (!charge(grown - room + (room == 0 ? kAllocationCost : 0))) return false;
    buf_.reserve(grown);
    return true;
}

bool RedisParser::roomForElement(OpenArray& open) {
    std::vector<RedisValue>& items = open.items;
    const std::size_t room = items.capacity();
    if (items.size() < room) return true;
    // Slots double from kFirstArrayRoom, capped at the announced count: for 10 elements, 0 -> 4 ->
    // 8 -> 10. Each growth is charged per slot, and the first one also pays kAllocationCost.
    const std::size_t grown =
        std::min(std::max(room * 2, kFirstArrayRoom), static_cast<std::size_t>(open.expected));
    if (!charge((grown - room) * sizeof(RedisValue) + (room == 0 ? kAllocationCost : 0))) return false;
    items.reserve(grown);
    return true;
}

RedisValue RedisParser::result() {
    RedisValue value = std::move(result_);
    // An empty value is left behind, so the next reply starts clean.
    result_ = RedisValue();
    return value;
}

bool RedisParser::finish(RedisValue value) {
    // Returning to Start and clearing buf_ readies the parser for the next element or reply.
    state_ = Start;
    buf_.clear();
    while (!arrays_.empty()) {
        OpenArray& top = arrays_.back();
        top.items.push_back(std::move(value));
        // While the innermost array is not full, more elements follow. A full array becomes a
        // value itself and goes to its parent: "*2\r\n*1\r\n:5\r\n:6\r\n" closes the inner array
        // at :5 and returns true only at :6.
        if (static_cast<long long>(top.items.size()) < top.expected) return false;
        value = RedisValue(std::move(top.items));
        arrays_.pop_back();
    }
    result_ = std::move(value);
    return true;
}

std::pair<std::size_t, RedisParser::ParseResult> RedisParser::parse(const char* data,
                                                                    std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        switch (state_) {
            case Start:
                digitCount_ = 0;
                if (arrays_.empty() && !sharedBudget_) renewBudget();  // a new reply, a budget of its own
                // The element is counted and its slot in the open array paid for before its type
                // byte is checked.
                if (!countElement() || (!arrays_.empty() && !roomForElement(arrays_.back())))
                    return failOverBudget(i + 1);
                switch (c) {
                    case '+': state_ = SimpleText; break;
                    case '-': state_ = ErrorText; break;
                    case ':': state_ = Number; break;
                    case '$': state_ = BulkLength; bulkSize_ = 0; break;
                    case '*': state_ = ArrayCount; break;
                    default: return fail(i + 1);
                }
                break;

            case SimpleText:
            case ErrorText:
                if (c == '\r') {
                    state_ = state_ == SimpleText ? SimpleTextEnd : ErrorTextEnd;
                } else if (IsPrintable(c) && buf_.size() < kMaxLineLength) {
                    if (!growBuf(1, kMaxLineLength)) return failOverBudget(i + 1);
                    buf_.push_back(c);
                } else {
                    return fail(i + 1);
                }
                break;

            case SimpleTextEnd:
            case ErrorTextEnd: {
                if (c != '\n') return fail(i + 1);
                RedisValue value = state_ == SimpleTextEnd
                                       ? RedisValue(std::move(buf_))
                                       : RedisValue(std::move(buf_), RedisValue::ErrorTag());
                buf_ = std::vector<char>();
                if (finish(std::move(value))) return {i + 1, Complete};
                break;
            }

            case Number:
            case BulkLength:
            case ArrayCount:
                if (c == '\r') {
                    // A line with no characters, like ":\r\n", is malformed. A lone '-' passes
                    // here and fails in bufToLong.
                    if (digitCount_ == 0) return fail(i + 1);
                    state_ = state_ == Number ? NumberEnd
                             : state_ == BulkLength ? BulkLengthEnd
                                                    : ArrayCountEnd;
                } else if ((IsDigit(c) || (c == '-' && digitCount_ == 0)) &&
                           digitCount_ < digits_.size()) {
                    // '-' is accepted only as the first character, and no more characters are kept
                    // than digits_ holds.
                    digits_[digitCount_++] = c;
                } else {
                    return fail(i + 1);
                }
                break;

            case NumberEnd: {
                long long n = 0;
                if (c != '\n' || !bufToLong(digits_.data(), digitCount_, n)) return fail(i + 1);
                if (finish(RedisValue(n))) return {i + 1, Complete};
                break;
            }

            case BulkLengthEnd: {
                long long n = 0;
                if (c != '\n' || !bufToLong(digits_.data(), digitCount_, n)) return fail(i + 1);
                // A length of -1 is the null bulk and completes as a default RedisValue.
                if (n == -1) {
                    if (finish(RedisValue())) return {i + 1, Complete};
                } else if (n < -1 || n > kMaxBulkLength) {
                    return fail(i + 1);
                } else if (n == 0) {
                    state_ = BulkCR;
                } else if (static_cast<std::size_t>(n) + kAllocationCost > budgetLeft()) {
                    return failOverBudget(i + 1);  // it can never fit what is left
                } else {
                    // Nothing reserved yet: the bytes are paid for as they come.
                    bulkSize_ = n;
                    bulkTotal_ = static_cast<std::size_t>(n);
                    state_ = BulkData;
                }
                break;
            }

            case BulkData: {
                const std::size_t take =
                    std::min(static_cast<std::size_t>(bulkSize_), size - i);
                if (!growBuf(take, bulkTotal_)) return failOverBudget(i + 1);
                buf_.insert(buf_.end(), data + i, data + i + take);
                bulkSize_ -= static_cast<long long>(take);
                i += take - 1;
                // BulkCR and BulkLF check the CR LF after the data, including for a zero-length
                // bulk.
                if (bulkSize_ == 0) state_ = BulkCR;
                break;
            }

            case BulkCR:
                if (c != '\r') return fail(i + 1);
                state_ = BulkLF;
                break;

            case BulkLF: {
                if (c != '\n') return fail(i + 1);
                RedisValue value(std::move(buf_));
                buf_ = std::vector<char>();
                if (finish(std::move(value))) return {i + 1, Complete};
                break;
            }

            case ArrayCountEnd: {
                long long n = 0;
                if (c != '\n' || !bufToLong(digits_.data(), digitCount_, n)) return fail(i + 1);
                // A null array (-1) is delivered as an empty one.
                if (n == 0 || n == -1) {
                    if (finish(RedisValue(std::vector<RedisValue>()))) return {i + 1, Complete};
                } else if (n < -1 || n > kMaxArraySize || arrays_.size() >= kMaxDepth) {
                    return fail(i + 1);
                } else if (static_cast<std::size_t>(n) > kMaxReplyElements - replyElements_ ||
                           static_cast<std::size_t>(n) * sizeof(RedisValue) + kAllocationCost >
                               budgetLeft()) {
                    return failOverBudget(i + 1);  // its elements can never fit what is left
                } else {
                    // No room yet: the slots are paid for as the elements come.
                    OpenArray open;
                    open.expected = n;
                    arrays_.push_back(std::move(open));
                    // Its elements are parsed from Start, and finish fills this array with each
                    // one as it completes.
                    state_ = Start;
                }
                break;
            }
        }
    }
    // Every byte was consumed without completing a reply, and the state carries over to the next
    // call.
    return {size, Incomplete};
}

}  // namespace redisclient
