// A private memcached server for tests and benchmarks: started on a free
// loopback port (or a fixed address and port), stopped by its own process id.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "server_process.h"

namespace tavtest {

// Stopped with SIGKILL (its contents never matter); Start brings it back
// on the same port with an empty store.
class MemcachedServer : public ServerProcess {
public:
    // Starts `memcached -l 127.0.0.1 -p <free port> -U 0 -m 16` plus
    // `extra_args` and waits until it answers "version". Throws
    // std::runtime_error when it cannot be started.
    explicit MemcachedServer(std::vector<std::string> extra_args = {});
    // Listens on `address`:`port` exactly, for a peer that cannot be told
    // another port (the daemon always uses 11211 of cache_server_ip).
    MemcachedServer(std::string address, int port);

    // The value of `key` read straight from this server.
    bool Get(const std::string& key, std::string& value) const;
};

// Sends one text-protocol request ("mg key t\r\n", "get key\r\n", ...) to
// the memcached on 127.0.0.1:port and returns the whole reply: up to the
// first line end, or up to "END\r\n" for a reply that starts with "VALUE".
// Empty when the server cannot be reached.
std::string MemcachedCommand(int port, const std::string& request);
std::string MemcachedCommand(const std::string& address, int port, const std::string& request);

// The remaining lifetime of `key` as memcached reports it ("mg <key> t"):
// -1 for an entry that never expires, -2 when the key is missing.
long MemcachedTtl(int port, const std::string& key);

// Whether `key` holds a value, and the value, read without CacheHelper.
bool MemcachedRawGet(int port, const std::string& key, std::string& value);
bool MemcachedRawGet(const std::string& address, int port, const std::string& key,
                     std::string& value);

}  // namespace tavtest
