// A hostile Redis peer on a free loopback port: it answers the first
// request of its one client with a reply that never ends, a header and
// then the same part again and again, as fast as the client takes it,
// until the client hangs up or `cap` bytes are out (then it closes).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace tavtest {

class RedisFloodPeer {
public:
    RedisFloodPeer(std::string header, std::string part, std::size_t cap);
    ~RedisFloodPeer();
    RedisFloodPeer(const RedisFloodPeer&) = delete;
    RedisFloodPeer& operator=(const RedisFloodPeer&) = delete;

    int port() const { return port_; }
    // Waits until the flood has ended; false when it goes on after `timeout`.
    bool WaitDone(std::chrono::milliseconds timeout) const;
    // Reply bytes sent before the client hung up (or the cap): the client
    // read at most these.
    std::size_t Sent() const { return sent_; }
    // Whether the flood ended because the client closed the connection.
    bool ClientHungUp() const { return hung_up_; }

private:
    void Run();

    std::string header_;
    std::string part_;
    std::size_t cap_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> hung_up_{false};
    std::atomic<std::size_t> sent_{0};
    std::thread thread_;
};

}  // namespace tavtest
