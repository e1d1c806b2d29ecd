#include "store/memcached_client.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <ctime>
#include <iostream>

#include <libmemcached/memcached.h>

#include "store/cache_helper_keys.h"

namespace {

// memcached reads an expiration above 30 days as an absolute Unix time;
// longer lifetimes are turned into one so they do not expire at once.
constexpr unsigned int kLongestRelativeExpiration = 60 * 60 * 24 * 30;
// The latest absolute time memcached takes: a later one (a lifetime of
// 2^32 - 1 s, from a writer that passed -1) is acknowledged as stored and
// gone at once, so it is held at this one, far away as the writer meant.
constexpr time_t kLatestExpiration = std::numeric_limits<int32_t>::max();

time_t ExpirationOf(unsigned int lifetime, time_t now) {
    if (lifetime <= kLongestRelativeExpiration) return static_cast<time_t>(lifetime);
    return std::min<time_t>(now + static_cast<time_t>(lifetime), kLatestExpiration);
}

// The longest key the memcached text protocol carries.
constexpr std::size_t kLongestKey = 250;

// Whether the text protocol can carry `key` as one token of a command
// line: 1 to 250 bytes, none of them a blank or a control byte. A blank
// or a line end would split the line and let the value bytes run as
// commands of their own. Bytes above 0x7F (a UTF-8 key of a plug-in) are
// fine: the server splits its lines on blanks only.
bool IsMemcachedKey(const std::string& key) {
    if (key.empty() || key.size() > kLongestKey) return false;
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    return true;
}

// A refused key as it can be shown on one line: control bytes escaped,
// the length of a long one given instead of all of it.
std::string Shown(const std::string& key) {
    constexpr std::size_t kShownBytes = 64;
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < key.size() && i < kShownBytes; ++i) {
        const auto byte = static_cast<unsigned char>(key[i]);
        if (byte < 0x20 || byte == 0x7F || byte == '\\') {
            text += "\\x";
            text += kHex[byte >> 4];
            text += kHex[byte & 0xF];
        } else {
            text += key[i];
        }
    }
    if (key.size() > kShownBytes) text += "... (" + std::to_string(key.size()) + " bytes)";
    return text;
}

const char kKeyRule[] = " (a memcached key is 1 to 250 bytes without blanks or control bytes)";

}  // namespace

MemcachedClient::MemcachedClient(const std::string& host, unsigned short port) {
    memc_ = memcached_create(nullptr);
    if (memc_ == nullptr) {
        std::cout << "memcached_create failed" << std::endl;
        return;
    }
    // Keys chosen by plug-ins are free text. They are checked here
    // (IsMemcachedKey) rather than by libmemcached's key check, which
    // also refuses every byte above 0x7F, so a UTF-8 key that Redis
    // takes would fail here alone.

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
    // A key the protocol cannot carry holds no value; it never reaches
    // the server, where "get a b" would ask for two keys.
    if (memc_ == nullptr || !IsMemcachedKey(key)) return false;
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
    if (!IsMemcachedKey(key)) {
        std::cout << " SetCacheValue fail:" << Shown(key) << kKeyRule << std::endl;
        return false;
    }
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
    // A key of 246 to 250 bytes fits, its companion does not; the value
    // stays stored, as after any other failure of the companion.
    if (!IsMemcachedKey(time_key)) {
        std::cout << "memcached timekey set is failed:" << Shown(time_key) << kKeyRule << std::endl;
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
