// libFuzzer target for the Redis reply parser. The first byte picks the
// size of the pieces the rest is fed in (bits 0 to 5) and, with bit 7, a
// small budget shared by all the replies, as a blocking client's call
// holds a pipeline's; the replies and errors seen must be the same as when
// the same bytes arrive at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "redisclient/redisparser.h"

namespace {

// Every reply or error the parser reports for `data`, fed in pieces of
// `chunk` bytes; parsing goes on after each of them as a client would
// after reconnecting.
std::vector<std::string> Outcomes(const char* data, std::size_t size, std::size_t chunk, bool shared) {
    using redisclient::RedisParser;
    RedisParser parser;
    if (shared) parser.setBudget(2048, true);
    std::vector<std::string> seen;
    for (std::size_t off = 0; off < size; off += chunk) {
        const std::size_t n = std::min(chunk, size - off);
        std::size_t pos = 0;
        while (pos < n) {
            const auto step = parser.parse(data + off + pos, n - pos);
            if (step.first == 0 && n - pos != 0) std::abort();  // must always progress
            pos += step.first;
            if (step.second == RedisParser::Complete) {
                const auto value = parser.result();
                seen.push_back((value.isError() ? "E" : "V") + value.inspect());
            } else if (step.second == RedisParser::Error) {
                seen.push_back("!");
            }
        }
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
    if (n < 2) return 0;
    const std::size_t chunk = d[0] % 64 + 1u;
    const bool shared = (d[0] & 0x80) != 0;
    const char* data = reinterpret_cast<const char*>(d + 1);
    if (Outcomes(data, n - 1, n - 1, shared) != Outcomes(data, n - 1, chunk, shared)) std::abort();
    return 0;
}
