// RedisCacheClient: the Redis back end of the value cache, one blocking
// client to one server, replaced by a new one at every reconnection.
//
// Not thread-safe: CacheHelper lends it to one call at a time. While the
// server is unreachable every call makes one connection attempt and
// returns false; once it is back, the next call's attempt succeeds and the
// call after it works.
//
// Each call is held to the time limit and its replies together to
// kCallBudget: a value of cache_keys::kLargestValue and room for the short
// replies around it. Replies beyond it close the connection with a line;
// a well-formed value larger than cache_keys::kLargestValue is refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "store/cache_helper_backend.h"
#include "store/cache_helper_keys.h"

namespace redisclient {
class RedisSyncClient;
}

class RedisCacheClient : public CacheHelperBackend {
public:
    static constexpr unsigned short kDefaultPort = 6379;
    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};
    // What the replies of one call may take together: the largest value
    // and 64 KiB for the status lines of a write's transaction.
    static constexpr std::size_t kCallBudget = cache_keys::kLargestValue + 64 * 1024;

    // Connects at once; a failure is printed and the first call retries.
    RedisCacheClient(const boost::asio::ip::address& address, unsigned short port = kDefaultPort,
                     std::chrono::milliseconds timeout = kDefaultTimeout);
    ~RedisCacheClient() override;
    RedisCacheClient(const RedisCacheClient&) = delete;
    RedisCacheClient& operator=(const RedisCacheClient&) = delete;

    bool get(const std::string& key, std::string& value) override;
    bool set(const std::string& key, const char* value, std::size_t length,
             unsigned int lifetime = 0) override;

private:
    // Drops the client and connects a new one; `failure` is printed when
    // that connect fails too.
    void Reconnect(const char* failure);
    // A new client with this back end's time limit and budget, connected.
    bool Connect();
    // False when the last command failed in the client itself (the
    // connection is gone); the client is then replaced.
    bool StillConnected(const char* failure);

    // Never run: the blocking client only makes blocking socket calls.
    boost::asio::io_context io_;
    boost::asio::ip::address address_;
    unsigned short port_;
    std::chrono::milliseconds timeout_;
    std::shared_ptr<redisclient::RedisSyncClient> client_;
};
