// MemcachedClient: the memcached back end of the value cache, a small
// client of the memcached text protocol for the two commands the cache
// uses, on one TCP connection to one server.
//
//   set <key> 0 <exptime> <bytes>\r\n<data>\r\n   answered "STORED\r\n"
//   get <key>\r\n                                  answered "END\r\n", or
//       "VALUE <key> <flags> <bytes>\r\n<data>\r\nEND\r\n"
//
// Not thread-safe: CacheHelper lends it to one call at a time. The
// connection is made by the first call that needs it. Each call (the two
// writes of a set together) is held to one time limit, connecting
// included. Any answer other than the exact one expected (see
// MemcachedReply: a wrong status line, garbage, a line without end, a
// value for another key or over cache_keys::kLargestValue), an answer cut
// short or stalled, and bytes after the answer fail the call and close
// the connection; so do bytes that wait on a kept connection before a
// call (a late answer to an earlier one). The next call connects anew, so
// no stray byte is ever read as the answer to a later command.
//
// It takes every key the text protocol can carry (1 to 250 bytes, no blank
// or control byte; UTF-8 and other bytes above 0x7F are fine) whose
// companion fits too. Another key never reaches the server: a write of it
// prints " SetCacheValue fail:" with the key and fails, a read of it finds
// nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "store/cache_helper_backend.h"

class MemcachedReply;

class MemcachedClient : public CacheHelperBackend {
public:
    static constexpr unsigned short kDefaultPort = 11211;
    // A server that accepts and never answers must not hold the caller for
    // ever; the same limit as the Redis back end's.
    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

    // `host` must be a numeric address (CacheHelper checks it first);
    // another text leaves a client whose every call fails.
    explicit MemcachedClient(const std::string& host, unsigned short port = kDefaultPort,
                             std::chrono::milliseconds timeout = kDefaultTimeout);
    ~MemcachedClient() override;
    MemcachedClient(const MemcachedClient&) = delete;
    MemcachedClient& operator=(const MemcachedClient&) = delete;

    bool get(const std::string& key, std::string& value) override;
    bool set(const std::string& key, const char* value, std::size_t length,
             unsigned int lifetime = 0) override;

private:
    using Deadline = std::chrono::steady_clock::time_point;
    // Each step returns a libmemcached return code (MEMCACHED_SUCCESS or
    // the failure), so that failures are named as libmemcached names them.
    int Ready(Deadline deadline);
    int Connect(Deadline deadline);
    int Store(const std::string& key, const char* data, std::size_t length, long long expiration,
              Deadline deadline);
    int Send(const std::string& header, const char* data, std::size_t length, Deadline deadline);
    // Reads until `reply` is complete; bytes beyond it are a failure.
    int Await(MemcachedReply& reply, Deadline deadline);
    void Close();

    boost::asio::ip::tcp::endpoint endpoint_;
    bool valid_address_ = false;
    std::chrono::milliseconds timeout_;
    int fd_ = -1;
};
