// MemcachedClient: the memcached back end of the value cache, one
// libmemcached handle to one server.
//
// Not thread-safe: CacheHelper lends it to one call at a time. It opens no
// connection itself; libmemcached connects with the first command.
//
// It takes every key the text protocol can carry (1 to 250 bytes, no blank
// or control byte; UTF-8 and other bytes above 0x7F are fine). Another key
// never reaches the server: a write of it prints " SetCacheValue fail:"
// with the key and fails, a read of it finds nothing.
#pragma once

#include <cstddef>
#include <string>

#include "store/cache_helper_backend.h"

struct memcached_st;

class MemcachedClient : public CacheHelperBackend {
public:
    static constexpr unsigned short kDefaultPort = 11211;

    // `host` must be a numeric address; CacheHelper checks it first.
    explicit MemcachedClient(const std::string& host, unsigned short port = kDefaultPort);
    ~MemcachedClient() override;
    MemcachedClient(const MemcachedClient&) = delete;
    MemcachedClient& operator=(const MemcachedClient&) = delete;

    bool get(const std::string& key, std::string& value) override;
    bool set(const std::string& key, const char* value, std::size_t length,
             unsigned int lifetime = 0) override;

private:
    memcached_st* memc_ = nullptr;
};
