// A back end of the value cache: one server connection that CacheHelper
// lends to one call at a time.
//
// memcached is built in (MemcachedClient); another store plugs in here by
// implementing this interface and being chosen in CacheHelper's
// constructor by its exact cache_driver name.
#pragma once

#include <cstddef>
#include <string>

class CacheHelperBackend {
public:
    virtual ~CacheHelperBackend() = default;

    // True with `value` replaced by the stored bytes when `key` holds a
    // value; false, with `value` untouched, when it holds none or the read
    // failed.
    virtual bool get(const std::string& key, std::string& value) = 0;

    // Stores `length` bytes under `key`, then the Unix time of the write
    // under key + ":time". A value that fails is not followed by its
    // companion. `lifetime` in seconds applies to both entries; 0 means
    // they never expire. True only when both writes were accepted.
    virtual bool set(const std::string& key, const char* value, std::size_t length,
                     unsigned int lifetime) = 0;
};
