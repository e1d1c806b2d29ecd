/*
 * A reply value: a `boost::variant` of null, integer, bytes or array, plus an error flag that sits
 * beside any of them. Queries use the pointer form of `boost::get`, which yields null for any
 * other alternative. Accessors therefore return empty defaults instead of throwing, and `is*`
 * tests just compare those pointers.
 */
#include "redisclient/redisvalue.h"

#include <utility>

namespace redisclient {

RedisValue::RedisValue() : value_(NullTag()) {}
RedisValue::RedisValue(long long number) : value_(number) {}
RedisValue::RedisValue(std::vector<char> bytes) : value_(std::move(bytes)) {}
RedisValue::RedisValue(std::vector<char> bytes, ErrorTag) : value_(std::move(bytes)), error_(true) {}
RedisValue::RedisValue(std::vector<RedisValue> array) : value_(std::move(array)) {}
// `text` must be non-null and NUL-terminated, since its length is counted with `char_traits`.
RedisValue::RedisValue(const char* text) : value_(std::vector<char>(text, text + std::char_traits<char>::length(text))) {}
RedisValue::RedisValue(const std::string& text) : value_(std::vector<char>(text.begin(), text.end())) {}

RedisValue RedisValue::makeError(const std::string& text) {
    return RedisValue(std::vector<char>(text.begin(), text.end()), ErrorTag());
}

bool RedisValue::isNull() const { return boost::get<NullTag>(&value_) != nullptr; }
bool RedisValue::isInt() const { return boost::get<long long>(&value_) != nullptr; }
bool RedisValue::isString() const { return bytes() != nullptr; }
// Same test as `isString`; an error value carrying text answers true to both.
bool RedisValue::isByteArray() const { return bytes() != nullptr; }
bool RedisValue::isArray() const { return array() != nullptr; }

const std::vector<char>* RedisValue::bytes() const { return boost::get<std::vector<char>>(&value_); }
const std::vector<RedisValue>* RedisValue::array() const {
    return boost::get<std::vector<RedisValue>>(&value_);
}

std::vector<char> RedisValue::toByteArray() const {
    const auto* b = bytes();
    // Returns a copy; `bytes()` gives access without one.
    return b != nullptr ? *b : std::vector<char>();
}

std::string RedisValue::toString() const {
    const auto* b = bytes();
    return b != nullptr ? std::string(b->begin(), b->end()) : std::string();
}

long long RedisValue::toInt() const {
    const auto* n = boost::get<long long>(&value_);
    return n != nullptr ? *n : 0;
}

std::vector<RedisValue> RedisValue::toArray() const {
    const auto* a = array();
    return a != nullptr ? *a : std::vector<RedisValue>();
}

std::string RedisValue::inspect() const {
    // The flag is tested first, so an error value always shows with the "error: " prefix whatever
    // it holds.
    if (error_) return "error: " + toString();
    if (isNull()) return "(null)";
    if (isInt()) return std::to_string(toInt());
    if (isString()) return toString();
    // Only arrays reach here, all other alternatives having returned above. Elements recurse, so
    // an array of 1 and "a" gives "[1, a]".
    std::string text = "[";
    const auto& items = *array();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) text += ", ";
        text += items[i].inspect();
    }
    return text + "]";
}

bool RedisValue::operator==(const RedisValue& other) const {
    // The flag takes part, so an error "x" differs from the string "x". `NullTag`'s equality makes
    // any two nulls equal.
    return error_ == other.error_ && value_ == other.value_;
}

}  // namespace redisclient
