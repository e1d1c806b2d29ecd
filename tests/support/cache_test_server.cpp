#include "cache_test_server.h"

#include <stdexcept>

#include "cache_memcached_server.h"
#include "cache_redis_server.h"

namespace tavtest {

namespace {

class MemcachedTestServer : public CacheTestServer {
public:
    MemcachedTestServer() : server_(std::make_unique<MemcachedServer>()) {}
    MemcachedTestServer(const std::string& address, int port)
        : server_(std::make_unique<MemcachedServer>(address, port)) {}
    std::string driver() const override { return "memcached"; }
    const std::string& address() const override { return server_->address(); }
    int port() const override { return server_->port(); }
    bool running() const override { return server_->running(); }
    void Stop() override { server_->Stop(); }
    void Start() override { server_->Start(); }
    bool RawGet(const std::string& key, std::string& value) const override { return server_->Get(key, value); }
    long Ttl(const std::string& key) const override { return MemcachedTtl(server_->port(), key); }

private:
    std::unique_ptr<MemcachedServer> server_;
};

class RedisTestServer : public CacheTestServer {
public:
    RedisTestServer() : server_(std::make_unique<RedisServer>()) {}
    RedisTestServer(const std::string& address, int port) : server_(std::make_unique<RedisServer>(address, port)) {}
    std::string driver() const override { return "redis"; }
    const std::string& address() const override { return server_->address(); }
    int port() const override { return server_->port(); }
    bool running() const override { return server_->running(); }
    void Stop() override { server_->Stop(); }
    void Start() override { server_->Start(); }
    bool RawGet(const std::string& key, std::string& value) const override { return server_->Get(key, value); }
    long Ttl(const std::string& key) const override { return RedisTtl(server_->port(), key); }

private:
    std::unique_ptr<RedisServer> server_;
};

}  // namespace

std::unique_ptr<CacheTestServer> MakeCacheTestServer(const std::string& driver) {
    if (driver == "memcached") return std::make_unique<MemcachedTestServer>();
    if (driver == "redis") return std::make_unique<RedisTestServer>();
    throw std::runtime_error("no test server for cache driver " + driver);
}

std::unique_ptr<CacheTestServer> MakeCacheTestServer(const std::string& driver, const std::string& address,
                                                     int port) {
    if (driver == "memcached") return std::make_unique<MemcachedTestServer>(address, port);
    if (driver == "redis") return std::make_unique<RedisTestServer>(address, port);
    throw std::runtime_error("no test server for cache driver " + driver);
}

int DaemonCachePort(const std::string& driver) { return driver == "redis" ? 6379 : 11211; }

}  // namespace tavtest
