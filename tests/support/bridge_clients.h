// Real network clients for the bridge and monitor tests: a plain TCP
// client with time-bounded reads, and a Beast WebSocket client whose
// messages are collected by a reader thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace tavtest {

using Bytes = std::vector<std::uint8_t>;

class TcpClient {
public:
    // Connects to 127.0.0.1:port; `rcvbuf` > 0 shrinks the receive buffer
    // first (a client that reads slowly).
    explicit TcpClient(int port, int rcvbuf = 0);
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool Send(const Bytes& bytes);
    // Sends what the peer takes of `n` bytes within `timeout` (a peer that
    // stops reading holds a plain Send for ever); the count sent. Stops at
    // an error or when the peer closed.
    std::size_t SendFor(const std::uint8_t* bytes, std::size_t n, std::chrono::milliseconds timeout);
    // Waits until `n` bytes arrived, the peer closed, or `timeout` passed.
    Bytes Receive(std::size_t n, std::chrono::milliseconds timeout);
    // Everything until nothing more arrives for `quiet`.
    Bytes ReceiveUntilQuiet(std::chrono::milliseconds quiet);
    // True once the peer closed (or reset) the connection; waits up to
    // `timeout`, discarding what still arrives.
    bool WaitClosed(std::chrono::milliseconds timeout);
    // Orderly close, or an abortive one (RST) with `reset`.
    void Close(bool reset = false);

private:
    int fd_ = -1;
};

class WsClient {
public:
    WsClient() = default;
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Connects and completes the handshake; `server` receives the Server
    // field of the response. False when either fails. A client made with
    // `read` false never reads after the handshake (one that falls behind);
    // `rcvbuf` > 0 shrinks its receive buffer first.
    bool Connect(int port, std::string* server = nullptr, bool read = true, int rcvbuf = 0);
    bool Send(const std::string& text);
    // The next message, or nothing when none arrives within `timeout`.
    std::optional<std::string> Next(std::chrono::milliseconds timeout);
    // True once the server ended the connection (within `timeout`).
    bool WaitEnded(std::chrono::milliseconds timeout);
    void CloseFrame();  // orderly WebSocket close
    void Reset();       // TCP reset, no close frame

private:
    void ReadLoop();

    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
    boost::beast::flat_buffer buffer_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> messages_;
    bool ended_ = false;
    bool reading_ = false;
};

}  // namespace tavtest
