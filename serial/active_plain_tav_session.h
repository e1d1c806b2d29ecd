// ActivePlainTAVSession: the unit's TCP client of one network serial-port
// server (a row of table network_sp). The session stands for the serial
// port numbered 10000 + row id; the bytes pass through unchanged in both
// directions, with no framing, parity or login.
//
// Ownership: held by std::shared_ptr; the pending connect, read and write
// keep it alive, and whoever registers it keeps only a weak pointer. It
// ends (printing "quit <id>") when its last operation lets go.
//
// Threads: the socket and the write queue belong to the session's strand on
// the I/O context it is given. Send, Flush and Close may be called from any
// thread: the pending queue and the closed flag sit under a mutex, and a
// flushed block is posted to the strand while that mutex is held, so blocks
// leave in the order they were flushed, whoever flushed them.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

class ActivePlainTAVSession;

// Where a session reports. The driver manager sits above the serial layer,
// so sessions reach it through this narrow interface.
class NetworkSPSink {
public:
    virtual ~NetworkSPSink() = default;
    // The session has just connected; called once, on the session's strand.
    virtual void AddNetworkSession(const std::shared_ptr<ActivePlainTAVSession>& session) = 0;
    // A block the server sent, with the session's port number, on the
    // session's strand. The bytes are valid during the call only; the next
    // read starts when it returns.
    virtual void OnSPData(int port, const unsigned char* bytes, std::size_t length) = 0;
};

class ActivePlainTAVSession : public std::enable_shared_from_this<ActivePlainTAVSession> {
public:
    using Block = std::shared_ptr<std::vector<unsigned char>>;

    static constexpr std::size_t kReceiveSize = 4096;
    // Bytes Send may queue before the next Flush. A device queues one
    // request per turn, so this is far above normal use; beyond it Send
    // refuses the new bytes.
    static constexpr std::size_t kMaxPendingBytes = 64 * 1024;
    // Flushed bytes waiting for the connection. A server that stops reading
    // would otherwise grow this for ever; beyond it the session is closed
    // (and replaced at the next supervision pass).
    static constexpr std::size_t kMaxQueuedBytes = 256 * 1024;

    // Runs on `io` (the driver manager passes the work context) as port
    // number `id`. Does not connect.
    ActivePlainTAVSession(boost::asio::io_context& io, int id, std::weak_ptr<NetworkSPSink> sink);
    virtual ~ActivePlainTAVSession();
    ActivePlainTAVSession(const ActivePlainTAVSession&) = delete;
    ActivePlainTAVSession& operator=(const ActivePlainTAVSession&) = delete;

    int id() const { return id_; }

    // Trims white space from both ends of `address`, reads it as an IPv6 or
    // IPv4 address (no name lookup) and starts connecting. Throws
    // boost::system::system_error (invalid argument) for any other text and
    // std::bad_weak_ptr when the session is not owned by a shared_ptr.
    void Connect(const std::string& address, unsigned short port);

    // Queues a copy of the bytes; nothing is written until Flush. 1 when
    // queued, 0 when refused (closed, or kMaxPendingBytes reached).
    int Send(const void* bytes, int length);
    // Writes everything queued since the last Flush as one block.
    void Flush();
    // Closes the connection once; later calls do nothing.
    void Close();

    bool IsClosed() const;

protected:
    // One flushed block onto the write queue, on the strand. Tests override
    // it to see the blocks, then call it.
    virtual void QueueWrite(Block block);

private:
    void OnConnect(const boost::system::error_code& error);
    void DoRead();
    void OnRead(const boost::system::error_code& error, std::size_t count);
    void WriteFront();
    void OnWrite(const boost::system::error_code& error);
    void CloseSocket();

    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::socket socket_;
    const int id_;
    const std::weak_ptr<NetworkSPSink> sink_;
    std::string address_;
    unsigned short port_ = 0;

    mutable std::mutex mutex_;  // pending_, pending_bytes_, closed_
    std::deque<Block> pending_;
    std::size_t pending_bytes_ = 0;
    bool closed_ = false;

    // Strand only.
    std::deque<Block> write_queue_;
    std::size_t queued_bytes_ = 0;
    std::array<unsigned char, kReceiveSize> receive_{};
};
