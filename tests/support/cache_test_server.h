// One cache server for tests that run the same cases on each back end
// (memcached and Redis): started on a free loopback port or a fixed
// address and port, stopped by its process id, read without CacheHelper.
#pragma once

#include <memory>
#include <string>

namespace tavtest {

class CacheTestServer {
public:
    virtual ~CacheTestServer() = default;
    // The cache_driver name of this back end: "memcached" or "redis".
    virtual std::string driver() const = 0;
    virtual const std::string& address() const = 0;
    virtual int port() const = 0;
    virtual bool running() const = 0;
    virtual void Stop() = 0;
    virtual void Start() = 0;  // again, on the same port, empty
    // Whether `key` holds a value, and the value, read straight from the server.
    virtual bool RawGet(const std::string& key, std::string& value) const = 0;
    // Seconds `key` has left: -1 when it never expires, -2 when missing.
    virtual long Ttl(const std::string& key) const = 0;
};

// `driver` is "memcached" or "redis"; throws std::runtime_error when the
// server cannot be started.
std::unique_ptr<CacheTestServer> MakeCacheTestServer(const std::string& driver);
std::unique_ptr<CacheTestServer> MakeCacheTestServer(const std::string& driver, const std::string& address,
                                                     int port);

// The port a daemon uses for `driver` (11211 or 6379).
int DaemonCachePort(const std::string& driver);

}  // namespace tavtest
