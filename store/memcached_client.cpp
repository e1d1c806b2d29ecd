#include "store/memcached_client.h"

#include <cstdlib>
#include <ctime>
#include <iostream>

#include <libmemcached/memcached.h>

#include "store/cache_helper_keys.h"

namespace {

// memcached reads an expiration above 30 days as an absolute Unix time;
// longer lifetimes are turned into one so they do not expire at once.
constexpr unsigned int kLongestRelativeExpiration = 60 * 60 * 24 * 30;

time_t ExpirationOf(unsigned int lifetime, time_t now) {
    if (lifetime <= kLongestRelativeExpiration) return static_cast<time_t>(lifetime);
    return now + static_cast<time_t>(lifetime);
}

}  // namespace

MemcachedClient::MemcachedClient(const std::string& host, unsigned short port) {
    memc_ = memcached_create(nullptr);
    if (memc_ == nullptr) {
        std::cout << "memcached_create failed" << std::endl;
        return;
    }
    // Keys chosen by plug-ins are free text. In the text protocol a key
    // with a blank or a line end would split the command line and let the
    // value bytes run as commands, so libmemcached must refuse such keys.
    memcached_behavior_set(memc_, MEMCACHED_BEHAVIOR_VERIFY_KEY, 1);

    memcached_return_t rc = MEMCACHED_SUCCESS;
    memcached_server_st* servers = memcached_server_list_append(nullptr, host.c_str(), port, &rc);
    rc = memcached_server_push(memc_, servers);
    if (rc != MEMCACHED_SUCCESS) {
        std::cout << "memcached_server_push failed! rc: " << static_cast<int>(rc) << std::endl;
    }
    memcached_server_list_free(servers);
}

MemcachedClient::~MemcachedClient() {
    if (memc_ != nullptr) memcached_free(memc_);
}

bool MemcachedClient::get(const std::string& key, std::string& value) {
    if (memc_ == nullptr) return false;
    size_t length = 0;
    uint32_t flags = 0;
    memcached_return_t rc = MEMCACHED_SUCCESS;
    char* bytes = memcached_get(memc_, key.data(), key.size(), &length, &flags, &rc);
    if (rc != MEMCACHED_SUCCESS) {
        std::free(bytes);
        return false;
    }
    // An empty value may come back without a buffer.
    if (bytes == nullptr) {
        value.clear();
    } else {
        value.assign(bytes, length);
        std::free(bytes);
    }
    return true;
}

bool MemcachedClient::set(const std::string& key, const char* value, std::size_t length,
                          unsigned int lifetime) {
    if (memc_ == nullptr || (value == nullptr && length != 0)) return false;
    const time_t now = std::time(nullptr);
    const std::string time_key = cache_keys::TimeCompanion(key);
    const std::string time_text = std::to_string(now);
    const time_t expiration = ExpirationOf(lifetime, now);

    memcached_return_t rc = memcached_set(memc_, key.data(), key.size(),
                                          value != nullptr ? value : "", length, expiration, 0);
    if (rc != MEMCACHED_SUCCESS) {
        std::cout << "memcached set is failed:" << memcached_strerror(memc_, rc) << std::endl;
        return false;
    }
    rc = memcached_set(memc_, time_key.data(), time_key.size(), time_text.data(),
                       time_text.size(), expiration, 0);
    if (rc != MEMCACHED_SUCCESS) {
        std::cout << "memcached timekey set is failed:" << memcached_strerror(memc_, rc)
                  << std::endl;
        return false;
    }
    return true;
}
