// A scripted memcached peer, for the answers a real memcached does not give
// on demand: wrong status lines, garbage, a reply cut short, a reply that
// never comes, a value longer or shorter than announced, bytes nobody
// asked for. It reads text-protocol requests ("set" with its data block,
// any other command as one line), records each with the connection it
// came on and answers it as the script says. Each connection is served on
// a thread of its own, so one left unanswered holds no other.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavtest {

// A listening TCP socket on `address`:`port` exactly (IPv4, SO_REUSEADDR,
// close-on-exec), for a peer that must take a daemon's fixed port; throws
// naming `who` when it cannot listen.
int ListenOnAddress(const std::string& address, int port, const char* who);

class MemcachedScriptedPeer {
public:
    struct Request {
        std::string line;  // the command line without its CRLF
        std::string data;  // a set's data block without its CRLF
        int connection;    // 1 for the first connection accepted, and so on
    };
    struct Answer {
        std::string bytes;   // sent as they are, in one write
        bool close = false;  // then the connection is closed
    };
    // Gets each request and the number of requests before it on any
    // connection. An Answer with no bytes and no close leaves the request
    // unanswered. The script runs on the connection's thread and may block.
    using Script = std::function<Answer(const Request& request, std::size_t index)>;

    // On a free port of 127.0.0.1.
    explicit MemcachedScriptedPeer(Script script);
    // On `address`:`port` exactly (the daemon's fixed port).
    MemcachedScriptedPeer(Script script, const std::string& address, int port);
    ~MemcachedScriptedPeer();
    MemcachedScriptedPeer(const MemcachedScriptedPeer&) = delete;
    MemcachedScriptedPeer& operator=(const MemcachedScriptedPeer&) = delete;

    int port() const { return port_; }
    std::vector<Request> Requests() const;
    bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Connections accepted so far, and the most that were open at once.
    int Connections() const { return connections_; }
    int MostAtOnce() const { return most_at_once_; }
    // Connections open now (the peer has not yet seen the client hang up
    // on them, or has not closed them itself).
    int Open() const { return open_; }
    // Sends `bytes` nobody asked for on the newest connection that is still
    // open (a late answer); false when there is none. On loopback the bytes
    // wait in the client's socket when this returns.
    bool SendUnasked(const std::string& bytes);

    // "STORED" to a set, "END" (nothing stored) to a get, "ERROR" else.
    static Answer Ordinary(const Request& request);

private:
    struct Connection;
    void Accept();
    void Serve(const std::shared_ptr<Connection>& connection);

    Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> open_{0};
    std::atomic<int> most_at_once_{0};
    mutable std::mutex mu_;
    std::vector<Request> requests_;
    std::vector<std::shared_ptr<Connection>> served_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace tavtest
