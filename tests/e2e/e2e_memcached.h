// A private memcached for the daemon under test.
//
// The daemon reaches memcached on the fixed port 11211 of cache_server_ip,
// so this one listens on 11211 of an address of its own in 127.0.0.0/8,
// apart from any memcached the host runs on 127.0.0.1. It is stopped by its
// own process id (SIGKILL: its contents never matter) and can be started
// again on the same address, empty.
#pragma once

#include <string>
#include <sys/types.h>

namespace e2e {

class E2EMemcached {
public:
    static constexpr int kPort = 11211;

    // Starts it; throws std::runtime_error when it does not come up.
    explicit E2EMemcached(std::string address);
    ~E2EMemcached();
    E2EMemcached(const E2EMemcached&) = delete;
    E2EMemcached& operator=(const E2EMemcached&) = delete;

    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_; }

    void Stop();
    void Start();

    // The value of `key` read straight from the server; false when the
    // key holds none or the server cannot be reached.
    bool Get(const std::string& key, std::string& value) const;

private:
    bool Launch();
    std::string Command(const std::string& request) const;

    std::string address_;
    pid_t pid_ = -1;
};

}  // namespace e2e
