// A hostile cache server on loopback: it answers every request
// on every connection with `header` and then `body_bytes` filler bytes,
// sent as fast as the client takes them from a small buffer of its own
// (so the test process holds nothing of it), until the client hangs up.
// What a request holds does not matter: each read that brings bytes is
// answered once. Each connection is served on a thread of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavtest {

class CacheFloodPeer {
public:
    enum class Requests { kEachRead, kRedisCommands };
    struct Answer {
        std::string header;
        std::size_t body_bytes = 0;
        std::string trailer;
        Requests requests = Requests::kEachRead;
    };

    // On a free port of 127.0.0.1.
    explicit CacheFloodPeer(Answer answer);
    // On `address`:`port` exactly (a daemon's fixed port).
    CacheFloodPeer(Answer answer, const std::string& address, int port);
    ~CacheFloodPeer();
    CacheFloodPeer(const CacheFloodPeer&) = delete;
    CacheFloodPeer& operator=(const CacheFloodPeer&) = delete;

    int port() const { return port_; }
    int Connections() const { return connections_; }
    // Answers begun, on all connections.
    int Answers() const { return answers_; }
    // Filler bytes sent, on all connections (an answer's bytes the client
    // never read are partly counted: what the loopback line held).
    std::size_t BodyBytesSent() const { return sent_; }
    // Answers whose whole body went out: the client read all of it.
    int AnswersSentWhole() const { return whole_; }

private:
    void Accept();
    void Serve(int fd);

    Answer answer_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> answers_{0};
    std::atomic<int> whole_{0};
    std::atomic<std::size_t> sent_{0};
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace tavtest
