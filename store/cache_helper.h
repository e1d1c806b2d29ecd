// CacheHelper: the one access point of the daemon to the key-value cache
// that other programs on the unit read (device reports, rule results, door
// states, card lookups, the proof of life, the board's I/O picture).
//
// The back end is chosen once, when the service is made, by the exact
// cache_driver text. Every write also stores key + ":time" with the Unix
// time of the write. A call borrows a server connection of its own for
// its whole duration; the service's mutex guards only the lending, never a
// server round trip, so a slow or silent server holds only the callers
// that wait on it. Connections are made as callers meet at the same time
// and kept for the next ones, up to max_connections; a caller that finds
// them all lent waits for one, at most the time limit of a call, and then
// fails. What one call may take from the server is bounded (a value of
// cache_keys::kLargestValue), so callers at once hold at most
// max_connections times that, whatever the server sends.
//
// Keys are at most cache_keys::kLongestKey bytes and values at most
// cache_keys::kLargestValue, on both back ends alike: a longer key or a
// larger value is refused before anything is written, with a line
// " SetCacheValue fail:" naming the key.
//
// No cache call ever throws: a failure is a false result (and a line on
// standard output where the back end says so).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/cache_helper_backend.h"

struct CacheHelperConfig {
    std::string driver = "memcached";  // "memcached" or "redis", exactly
    std::string server_ip = "127.0.0.1";
    unsigned short memcached_port = 11211;
    unsigned short redis_port = 6379;
    // The most server connections made at once; further callers wait.
    std::size_t max_connections = 8;
    // The time limit of one call's round trips (connecting included), and
    // the longest a caller waits for a connection to be free.
    std::chrono::milliseconds timeout{5000};

    // The options cache_driver and cache_server_ip with the fixed ports.
    static CacheHelperConfig FromSettings();
};

class CacheHelper {
public:
    // The process-wide service, made from the settings on the first call.
    // Safe to call first from any thread; it is never destroyed, because
    // device threads may still write while the process exits.
    static CacheHelper& Instance();

    // A service of its own, for tools and tests. A server_ip that is not a
    // numeric IPv4 or IPv6 address, or an unknown driver, is reported once
    // here and leaves the service without a client.
    explicit CacheHelper(const CacheHelperConfig& config);
    ~CacheHelper();
    CacheHelper(const CacheHelper&) = delete;
    CacheHelper& operator=(const CacheHelper&) = delete;

    // True with `value` replaced by the stored bytes when the key holds a
    // value; false with `value` untouched otherwise.
    bool GetCacheValue(const std::string& key, std::string& value);
    // The first four bytes of the stored value in the unit's byte order;
    // false, with `value` untouched, when fewer than four are stored.
    bool GetCacheValue(const std::string& key, int& value);

    // Stores `length` bytes under `key` and the time under key + ":time".
    // Neither entry expires, whatever `lifetime` says, except those of the
    // card-to-user mappings ("cardno_..."), which expire after `lifetime`
    // seconds (0: never); see cache_keys::KeepsItsLifetime. True when both
    // writes were accepted. A key over cache_keys::kLongestKey bytes or a
    // value over cache_keys::kLargestValue is refused with nothing
    // written. With an unknown driver nothing is stored and the result is
    // true, as there is nothing to fail.
    bool SetCacheValue(const std::string& key, const char* bytes, std::size_t length,
                       unsigned int lifetime);
    // The bytes of `value` (no terminator) with a lifetime of 60 s.
    bool SetCacheValue(const std::string& key, const std::string& value);

    // Whether a back end was made.
    bool HasClient() const { return has_client_; }

private:
    // A connection no other call uses: an idle one, a new one while fewer
    // than max_connections exist, or the first one given back within the
    // time limit. Null without a back end, when a new one cannot be made
    // or when none came free in time.
    std::unique_ptr<CacheHelperBackend> Borrow();
    void GiveBack(std::unique_ptr<CacheHelperBackend> backend);
    // For a connection a call left in an unknown state (it threw).
    void Discard(std::unique_ptr<CacheHelperBackend> backend);
    std::unique_ptr<CacheHelperBackend> MakeBackend() const;

    CacheHelperConfig config_;
    bool has_client_ = false;
    std::mutex mutex_;  // guards idle_ and made_ only
    std::condition_variable given_back_;
    std::vector<std::unique_ptr<CacheHelperBackend>> idle_;
    std::size_t made_ = 0;  // connections that exist, idle or lent
    // cache_driver named a back end this service knows; a known back end
    // without a client fails its writes, an unknown one accepts them.
    bool known_driver_ = false;
};
