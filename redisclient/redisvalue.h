// RedisValue: one reply of a Redis server. It holds null, a 64-bit
// integer, a byte string or an array of replies; an error reply is a byte
// string with the error flag set (so is the empty error value the clients
// return for a failure of their own).
#pragma once

#include <string>
#include <vector>

#include <boost/variant.hpp>

namespace redisclient {

class RedisValue {
public:
    struct NullTag {
        bool operator==(const NullTag&) const { return true; }
    };
    struct ErrorTag {};

    RedisValue();                                    // null
    RedisValue(long long number);                    // NOLINT
    RedisValue(std::vector<char> bytes);             // NOLINT
    RedisValue(std::vector<char> bytes, ErrorTag);   // an error reply
    RedisValue(std::vector<RedisValue> array);       // NOLINT
    RedisValue(const char* text);                    // NOLINT
    RedisValue(const std::string& text);             // NOLINT

    // An error value carrying `text`.
    static RedisValue makeError(const std::string& text);

    bool isNull() const;
    bool isInt() const;
    bool isString() const;
    bool isByteArray() const;
    bool isArray() const;
    bool isError() const { return error_; }
    bool isOk() const { return !error_; }

    // Each conversion yields an empty result (0 for toInt) when the value
    // holds another alternative.
    std::vector<char> toByteArray() const;
    std::string toString() const;
    long long toInt() const;
    std::vector<RedisValue> toArray() const;

    // The value as text for messages: "(null)", the number, the bytes,
    // "[a, b]" for arrays, "error: ..." for errors.
    std::string inspect() const;

    // Borrowing access, for callers that must not copy large replies.
    const std::vector<char>* bytes() const;
    const std::vector<RedisValue>* array() const;

    bool operator==(const RedisValue& other) const;
    bool operator!=(const RedisValue& other) const { return !(*this == other); }

private:
    boost::variant<NullTag, long long, std::vector<char>, std::vector<RedisValue>> value_;
    bool error_ = false;
};

}  // namespace redisclient
