#include "store/cache_helper.h"

#include <cstring>
#include <exception>
#include <iostream>

#include <boost/asio/ip/address.hpp>

#include "settings/settings.h"
#include "store/memcached_client.h"
#include "store/redis_cache_client.h"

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

CacheHelper::CacheHelper(const CacheHelperConfig& config) {
    known_driver_ = config.driver == "memcached" || config.driver == "redis";
    if (!known_driver_) {
        std::cout << "CacheHelper: unknown cache_driver \"" << config.driver
                  << "\" (expected \"memcached\" or \"redis\"); nothing is cached" << std::endl;
        return;
    }
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(config.server_ip, ec);
    if (ec) {
        std::cout << "CacheHelper: cache_server_ip \"" << config.server_ip
                  << "\" is not a numeric IPv4 or IPv6 address (" << ec.message()
                  << "); the cache has no server" << std::endl;
        return;
    }
    try {
        if (config.driver == "memcached") {
            backend_ = std::make_unique<MemcachedClient>(config.server_ip, config.memcached_port);
        } else {
            backend_ = std::make_unique<RedisCacheClient>(address, config.redis_port);
        }
    } catch (const std::exception& e) {
        std::cout << "CacheHelper: no cache client: " << e.what() << std::endl;
        backend_.reset();
    }
}

CacheHelper::~CacheHelper() = default;

bool CacheHelper::GetCacheValue(const std::string& key, std::string& value) {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        return backend_ != nullptr && backend_->get(key, value);
    } catch (...) {
        return false;
    }
}

bool CacheHelper::GetCacheValue(const std::string& key, int& value) {
    std::string bytes;
    if (!GetCacheValue(key, bytes) || bytes.size() < sizeof(int)) return false;
    std::memcpy(&value, bytes.data(), sizeof(int));
    return true;
}

bool CacheHelper::SetCacheValue(const std::string& key, const char* bytes, std::size_t length,
                                unsigned int lifetime) {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (backend_ == nullptr) return !known_driver_;
        return backend_->set(key, bytes, length, lifetime);
    } catch (...) {
        return false;
    }
}

bool CacheHelper::SetCacheValue(const std::string& key, const std::string& value) {
    return SetCacheValue(key, value.data(), value.size(), 60);
}
