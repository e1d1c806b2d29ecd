// RedisBuffer: one argument of a Redis command, a view of the caller's
// bytes. Nothing is copied, so the bytes must outlive the command call
// that takes the buffer.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace redisclient {

struct RedisBuffer {
    RedisBuffer() = default;
    RedisBuffer(const char* bytes, std::size_t length) : data(bytes), size(length) {}
    RedisBuffer(const char* text) : data(text), size(std::strlen(text)) {}  // NOLINT: implicit on purpose
    RedisBuffer(const std::string& text) : data(text.data()), size(text.size()) {}  // NOLINT
    RedisBuffer(const std::vector<char>& bytes) : data(bytes.data()), size(bytes.size()) {}  // NOLINT

    const char* data = "";
    std::size_t size = 0;
};

}  // namespace redisclient
