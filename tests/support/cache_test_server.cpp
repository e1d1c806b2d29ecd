/*
 * Adapts MemcachedServer and RedisServer to the back-end neutral CacheTestServer interface.
 * TestServerOf owns one server, forwards start, stop and reads to it, and answers Ttl through that
 * back end's TTL helper. Make picks the server type from the driver name and passes either nothing
 * or an address and port to its constructor, so both factory overloads share one dispatch.
 */
#include "cache_test_server.h"

#include <stdexcept>

#include "cache_memcached_server.h"
#include "cache_redis_server.h"

namespace tavtest {

namespace {

// A memcached or Redis test server seen through the back-end neutral view.
template <class Server>
class TestServerOf : public CacheTestServer {
public:
    using TtlOf = long (*)(int port, const std::string& key);
    TestServerOf(std::string driver, TtlOf ttl, std::unique_ptr<Server> server)
        : driver_(std::move(driver)), ttl_(ttl), server_(std::move(server)) {}
    std::string driver() const override { return driver_; }
    const std::string& address() const override { return server_->address(); }
    int port() const override { return server_->port(); }
    bool running() const override { return server_->running(); }
    void Stop() override { server_->Stop(); }
    void Start() override { server_->Start(); }
    bool RawGet(const std::string& key, std::string& value) const override { return server_->Get(key, value); }
    long Ttl(const std::string& key) const override { return ttl_(server_->port(), key); }

private:
    const std::string driver_;
    const TtlOf ttl_;
    std::unique_ptr<Server> server_;
};

// Where is either empty or (address, port). An unknown driver throws before any server starts, and
// a server that fails to start throws from its own constructor.
template <class... Where>
std::unique_ptr<CacheTestServer> Make(const std::string& driver, const Where&... where) {
    if (driver == "memcached")
        return std::make_unique<TestServerOf<MemcachedServer>>(driver, &MemcachedTtl,
                                                               std::make_unique<MemcachedServer>(where...));
    if (driver == "redis")
        return std::make_unique<TestServerOf<RedisServer>>(driver, &RedisTtl, std::make_unique<RedisServer>(where...));
    throw std::runtime_error("no test server for cache driver " + driver);
}

}  // namespace

std::unique_ptr<CacheTestServer> MakeCacheTestServer(const std::string& driver) { return Make(driver); }

std::unique_ptr<CacheTestServer> MakeCacheTestServer(const std::string& driver, const std::string& address,
                                                     int port) {
    return Make(driver, address, port);
}

// Any driver other than "redis" maps to 11211.
int DaemonCachePort(const std::string& driver) { return driver == "redis" ? 6379 : 11211; }

}  // namespace tavtest
