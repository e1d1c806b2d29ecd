/*
 * Lends a small pool of cache server connections, one per call, to the Get and Set calls. The
 * constructor checks the driver and the address, then makes the first back end. Borrow hands out
 * an idle connection, makes a new one while fewer than max_connections exist, or waits on
 * given_back_ until the call's time limit. GiveBack returns a connection to idle_. Discard
 * destroys a connection whose call threw and frees its slot in made_; both wake one waiter. Every
 * call catches exceptions and reports false.
 */
#include "store/cache_helper.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>

#include <boost/asio/ip/address.hpp>

#include "settings/settings.h"
#include "store/cache_helper_keys.h"
#include "store/memcached_client.h"
#include "store/redis_cache_client.h"

// Only the driver and the address come from the settings; the ports, the pool size and the time
// limit keep their defaults.
CacheHelperConfig CacheHelperConfig::FromSettings() {
    CacheHelperConfig config;
    config.driver = cache_driver;
    config.server_ip = cache_server_ip;
    return config;
}

CacheHelper& CacheHelper::Instance() {
    // A function-local static is made exactly once even when several
    // threads ask at the same time; the object is deliberately leaked.
    static CacheHelper* const instance = new CacheHelper(CacheHelperConfig::FromSettings());
    return *instance;
}

CacheHelper::CacheHelper(const CacheHelperConfig& config) : config_(config) {
    // The comparison is exact, so "Redis" counts as unknown; known_driver_ later decides what a
    // write returns without a client.
    known_driver_ = config.driver == "memcached" || config.driver == "redis";
    if (!known_driver_) {
        std::cout << "CacheHelper: unknown cache_driver \"" << config.driver
                  << "\" (expected \"memcached\" or \"redis\"); nothing is cached" << std::endl;
        return;
    }
    boost::system::error_code ec;
    // Only a numeric address passes here: no name is looked up, so a host name leaves the service
    // without a client.
    boost::asio::ip::make_address(config.server_ip, ec);
    if (ec) {
        std::cout << "CacheHelper: cache_server_ip \"" << config.server_ip
                  << "\" is not a numeric IPv4 or IPv6 address (" << ec.message()
                  << "); the cache has no server" << std::endl;
        return;
    }
    // The first back end is made now: the Redis one connects at once, so a
    // server away at start-up is reported then; the memcached one connects
    // with the first call.
    auto first = MakeBackend();
    // When the first back end cannot be made, has_client_ stays false for the life of the service,
    // and every later Borrow returns null without trying again.
    if (first == nullptr) return;
    has_client_ = true;
    // made_ already counts the connection made here, so a limit of 0 is raised to 1 to match it.
    if (config_.max_connections == 0) config_.max_connections = 1;
    idle_.push_back(std::move(first));
    made_ = 1;
}

CacheHelper::~CacheHelper() = default;

std::unique_ptr<CacheHelperBackend> CacheHelper::MakeBackend() const {
    try {
        if (config_.driver == "memcached")
            return std::make_unique<MemcachedClient>(config_.server_ip, config_.memcached_port, config_.timeout);
        return std::make_unique<RedisCacheClient>(boost::asio::ip::make_address(config_.server_ip),
                                                  config_.redis_port, config_.timeout);
    } catch (const std::exception& e) {
        std::cout << "CacheHelper: no cache client: " << e.what() << std::endl;
    }
    return nullptr;
}

std::unique_ptr<CacheHelperBackend> CacheHelper::Borrow() {
    if (!has_client_) return nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    // The deadline is fixed once, so wakeups that lose the race for a returned connection do not
    // stretch the total wait past the time limit.
    const auto deadline = std::chrono::steady_clock::now() + config_.timeout;
    for (;;) {
        if (!idle_.empty()) {
            auto backend = std::move(idle_.back());
            idle_.pop_back();
            return backend;
        }
        if (made_ < config_.max_connections) {
            // Every connection is busy: a new one, made outside the mutex
            // (the Redis back end connects while it is made).
            ++made_;
            lock.unlock();
            auto backend = MakeBackend();
            if (backend == nullptr) Discard(nullptr);
            return backend;
        }
        // This fails only on a timeout with still no connection and no free slot; a wakeup, or a
        // connection returned right at the deadline, goes round the loop to take it.
        if (given_back_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            made_ >= config_.max_connections) {
            lock.unlock();
            std::cout << "CacheHelper: all " << config_.max_connections << " cache connections stayed busy for "
                      << config_.timeout.count() << " ms; the call fails" << std::endl;
            return nullptr;
        }
    }
}

void CacheHelper::GiveBack(std::unique_ptr<CacheHelperBackend> backend) {
    if (backend == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(backend));
    }
    given_back_.notify_one();
}

void CacheHelper::Discard(std::unique_ptr<CacheHelperBackend> backend) {
    // The connection is closed before the mutex is taken, so closing it never delays other
    // callers.
    backend.reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --made_;
    }
    given_back_.notify_one();
}

bool CacheHelper::GetCacheValue(const std::string& key, std::string& value) {
    std::unique_ptr<CacheHelperBackend> backend;
    try {
        backend = Borrow();
        if (backend == nullptr) return false;
        const bool found = backend->get(key, value);
        GiveBack(std::move(backend));
        return found;
    } catch (...) {
        // A back end that threw is discarded rather than given back, because its connection state
        // is unknown.
        if (backend != nullptr) Discard(std::move(backend));
        return false;
    }
}

bool CacheHelper::GetCacheValue(const std::string& key, int& value) {
    std::string bytes;
    // A value shorter than an int fails; a longer one gives its first bytes, so a 6-byte value
    // yields its first 4.
    if (!GetCacheValue(key, bytes) || bytes.size() < sizeof(int)) return false;
    std::memcpy(&value, bytes.data(), sizeof(int));
    return true;
}

bool CacheHelper::SetCacheValue(const std::string& key, const char* bytes, std::size_t length,
                                unsigned int lifetime) {
    // Without a client, an unknown driver reports success and a known driver whose back end failed
    // reports failure.
    if (!has_client_) return !known_driver_;
    // The same limits on both back ends, checked before anything is sent:
    // a key whose companion would not fit memcached's keys would leave a
    // value without its time there, and a value larger than a read takes
    // could never be read back.
    if (key.size() > cache_keys::kLongestKey) {
        std::cout << " SetCacheValue fail:" << cache_keys::Shown(key) << " (a cache key is at most "
                  << cache_keys::kLongestKey << " bytes, so that key + \":time\" fits memcached's 250)" << std::endl;
        return false;
    }
    if (length > cache_keys::kLargestValue) {
        std::cout << " SetCacheValue fail:" << cache_keys::Shown(key) << " (a value of " << length
                  << " bytes; the cache takes at most " << cache_keys::kLargestValue << ")" << std::endl;
        return false;
    }
    std::unique_ptr<CacheHelperBackend> backend;
    try {
        backend = Borrow();
        if (backend == nullptr) return false;
        // For example, "cardno_0000012345" written with 60 expires after 60 s, while "17_dc"
        // written with 90 is stored with 0 and never expires.
        const unsigned int applied = cache_keys::KeepsItsLifetime(key) ? lifetime : 0;
        const bool stored = backend->set(key, bytes, length, applied);
        GiveBack(std::move(backend));
        return stored;
    } catch (...) {
        if (backend != nullptr) Discard(std::move(backend));
        return false;
    }
}

bool CacheHelper::SetCacheValue(const std::string& key, const std::string& value) {
    // The 60 s only takes effect on "cardno_" keys.
    return SetCacheValue(key, value.data(), value.size(), 60);
}
