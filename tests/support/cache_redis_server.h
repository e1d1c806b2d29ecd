// A private redis-server for tests and benchmarks: started on a free
// loopback port (or a fixed address and port), without persistence, and
// stopped by its own process id. Also a few raw helpers that talk to it
// over a plain socket, independent of the client under test.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "server_process.h"

namespace tavtest {

// Stopped with SIGKILL (nothing is persisted); Start brings it back on
// the same port with an empty store.
class RedisServer : public ServerProcess {
public:
    // Starts `redis-server --bind 127.0.0.1 --port <free port>` plus
    // `extra_args` and waits until it answers PING. Throws
    // std::runtime_error when it cannot be started.
    explicit RedisServer(std::vector<std::string> extra_args = {});
    // Listens on `address`:`port` exactly, for a peer that cannot be told
    // another port (the daemon always uses 6379 of cache_server_ip).
    RedisServer(std::string address, int port);

    // The value of `key` read straight from this server.
    bool Get(const std::string& key, std::string& value) const;
};

// Sends one command (name and arguments, binary-safe) to the Redis server
// on address:port and returns the raw reply bytes. Empty when the server
// cannot be reached.
std::string RedisRawCommand(const std::string& address, int port, const std::vector<std::string>& args);
std::string RedisRawCommand(int port, const std::vector<std::string>& args);

// Whether `key` holds a string value, and the value.
bool RedisRawGet(const std::string& address, int port, const std::string& key, std::string& value);
bool RedisRawGet(int port, const std::string& key, std::string& value);

// What TTL reports for `key`: -1 for an entry that never expires, -2 when
// the key is missing, else the seconds left.
long RedisTtl(int port, const std::string& key);

// Length of the first complete reply at the start of `bytes`, 0 when it is
// not complete yet (simple replies, bulk strings and arrays of them).
std::size_t RedisReplyLength(const std::string& bytes);

}  // namespace tavtest
