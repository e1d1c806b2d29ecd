// A scripted Redis peer on a free loopback port, for the failures a real
// server does not show on demand: error replies to chosen commands,
// garbage, a connection closed in mid-reply, a server that never answers.
// Each request (an array of bulk strings) is recorded and answered by the
// script; connections are served on one thread of the peer's own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavtest {

class RedisScriptedPeer {
public:
    struct Answer {
        std::string bytes;   // sent as they are
        bool close = false;  // then the connection is closed
    };
    // Gets each request (command name first) and the number of requests
    // seen before it on any connection. An Answer with no bytes and no
    // close leaves the request unanswered.
    using Script = std::function<Answer(const std::vector<std::string>& request, std::size_t index)>;

    explicit RedisScriptedPeer(Script script);
    ~RedisScriptedPeer();
    RedisScriptedPeer(const RedisScriptedPeer&) = delete;
    RedisScriptedPeer& operator=(const RedisScriptedPeer&) = delete;

    int port() const { return port_; }
    std::vector<std::vector<std::string>> Requests() const;
    int Connections() const { return connections_; }
    // Reads that brought request bytes, on all connections.
    int Reads() const { return reads_; }
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    // Answers every request with "+OK", GET with a null reply.
    static Answer Ordinary(const std::vector<std::string>& request);

private:
    void Run();
    Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> reads_{0};
    mutable std::mutex mu_;
    std::vector<std::vector<std::string>> requests_;
    std::thread thread_;
};

}  // namespace tavtest
