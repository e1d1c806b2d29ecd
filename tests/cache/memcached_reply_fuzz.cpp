// libFuzzer target for the reader of memcached answers. The first byte
// picks the answer expected (bit 0: a set, or a get of the key "k") and the
// size of the pieces the rest is fed in (bits 1 to 6); the outcome must be
// the same as when the same bytes arrive at once, and no value taken may
// exceed the bound.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <tuple>

#include "store/cache_helper_keys.h"
#include "store/memcached_reply.h"

namespace {

struct Outcome {
    MemcachedReply::Result result = MemcachedReply::Incomplete;
    MemcachedReply::Failure failure = MemcachedReply::Failure::None;
    std::size_t used = 0;  // up to the end of the answer, or where it went wrong
    bool found = false;
    std::string value;

    bool operator==(const Outcome& o) const {
        return std::tie(result, failure, used, found, value) == std::tie(o.result, o.failure, o.used, o.found, o.value);
    }
    bool operator!=(const Outcome& o) const { return !(*this == o); }
};

Outcome Read(MemcachedReply::Kind kind, const char* data, std::size_t size, std::size_t chunk) {
    MemcachedReply reply(kind, "k");
    Outcome outcome;
    for (std::size_t off = 0; off < size && outcome.result == MemcachedReply::Incomplete; off += chunk) {
        const std::size_t n = std::min(chunk, size - off);
        const auto step = reply.parse(data + off, n);
        if (step.first > n) std::abort();
        if (step.second == MemcachedReply::Incomplete && step.first != n) std::abort();  // all used
        outcome.result = step.second;
        outcome.used = off + step.first;
    }
    outcome.failure = reply.failure();
    outcome.found = reply.found();
    outcome.value = reply.value();
    if (outcome.value.size() > cache_keys::kLargestValue) std::abort();
    if (outcome.found && (kind != MemcachedReply::Kind::Get || outcome.result != MemcachedReply::Complete))
        std::abort();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
    if (n < 2) return 0;
    const auto kind = d[0] & 1 ? MemcachedReply::Kind::Get : MemcachedReply::Kind::Set;
    const std::size_t chunk = (d[0] >> 1) % 64 + 1u;
    const char* data = reinterpret_cast<const char*>(d + 1);
    if (Read(kind, data, n - 1, n - 1) != Read(kind, data, n - 1, chunk)) std::abort();
    return 0;
}
