// A local TCP server standing in for a network serial-port server (header
// only): listens on 127.0.0.1 and an ephemeral port, accepts any number of
// connections, records what each one sends and can answer on, or close,
// the newest. Everything runs on one private thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace drivertest {

// Shares its state by thread. connections_ is touched only on the io thread, through posted
// handlers. accepted_, ended_ and received_ are guarded by mutex_, and changed_ is notified after
// each change so the Wait methods can block on them from the test thread.
class TcpPeer {
public:
    using Bytes = std::vector<unsigned char>;

    // Port 0 lets the system pick a free port, read back from the bound endpoint. The first accept
    // is queued before the thread calls run, and guard_ keeps run from returning while nothing is
    // pending.
    TcpPeer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        Accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    // The closes are posted because connections_ belongs to the io thread. Closing cancels the
    // pending accept and reads, whose handlers then see an error. Resetting guard_ lets run return
    // once that work drains, and join waits for it.
    ~TcpPeer() {
        boost::asio::post(io_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            for (auto& c : connections_) c->socket.close(ignored);
        });
        guard_.reset();
        thread_.join();
    }
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    unsigned short port() const { return port_; }

    std::size_t Accepted() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return accepted_;
    }
    std::size_t Ended() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }
    // Everything connection `index` sent (in arrival order).
    Bytes Received(std::size_t index) const {
        std::lock_guard<std::mutex> lock(mutex_);
        // An index with no connection yet yields empty bytes rather than throwing.
        return index < received_.size() ? received_[index] : Bytes();
    }
    bool WaitAccepted(std::size_t count, std::chrono::milliseconds timeout) const {
        return Wait(timeout, [&] { return accepted_ >= count; });
    }
    bool WaitEnded(std::size_t count, std::chrono::milliseconds timeout) const {
        return Wait(timeout, [&] { return ended_ >= count; });
    }
    bool WaitReceived(std::size_t index, std::size_t bytes, std::chrono::milliseconds timeout) const {
        // The index is checked first because received_ only gains a slot when a connection is
        // accepted.
        return Wait(timeout, [&] { return index < received_.size() && received_[index].size() >= bytes; });
    }

    // Writes to, or closes, the newest connection.
    void Send(const Bytes& bytes) {
        // The bytes are copied into a shared buffer that the completion handler holds, together
        // with the connection, so both stay alive until async_write finishes.
        auto data = std::make_shared<Bytes>(bytes);
        boost::asio::post(io_, [this, data] {
            // Nothing is sent if no connection has been accepted yet.
            if (connections_.empty()) return;
            auto c = connections_.back();
            boost::asio::async_write(c->socket, boost::asio::buffer(*data),
                                     [c, data](boost::system::error_code, std::size_t) {});
        });
    }
    void CloseNewest() {
        boost::asio::post(io_, [this] {
            if (connections_.empty()) return;
            boost::system::error_code ignored;
            // Closing cancels the connection's pending read, whose handler then counts the
            // connection in ended_.
            connections_.back()->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            connections_.back()->socket.close(ignored);
        });
    }

private:
    // Each connection's buffer is reused by every read. index is the connection's place in accept
    // order and its slot in received_.
    struct Connection {
        explicit Connection(boost::asio::io_context& io) : socket(io) {}
        boost::asio::ip::tcp::socket socket;
        std::size_t index = 0;
        unsigned char buffer[4096];
    };

    template <class Ready>
    bool Wait(std::chrono::milliseconds timeout, Ready ready) const {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked under the lock before waiting and after each wakeup. The result
        // is its last value, so false means the timeout expired.
        return changed_.wait_for(lock, timeout, ready);
    }

    void Accept() {
        auto c = std::make_shared<Connection>(io_);
        // Each successful accept re-arms Accept, so any number of connections are taken. An error,
        // such as the acceptor being closed, ends the chain.
        acceptor_.async_accept(c->socket, [this, c](boost::system::error_code error) {
            if (error) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The index and its received_ slot are made under one lock, so every index handed
                // out has a slot.
                c->index = accepted_++;
                received_.emplace_back();
            }
            // No lock is needed here, since only the io thread reads or writes connections_.
            connections_.push_back(c);
            changed_.notify_all();
            Read(c);
            Accept();
        });
    }

    void Read(const std::shared_ptr<Connection>& c) {
        // Each completion appends n bytes to the connection's record and reads again. The first
        // error, whether end of stream, reset or close, adds one to ended_ and ends the chain, so
        // a connection is counted at most once.
        c->socket.async_read_some(boost::asio::buffer(c->buffer),
                                  [this, c](boost::system::error_code error, std::size_t n) {
                                      {
                                          std::lock_guard<std::mutex> lock(mutex_);
                                          if (error) {
                                              ++ended_;
                                          } else {
                                              auto& r = received_[c->index];
                                              r.insert(r.end(), c->buffer, c->buffer + n);
                                          }
                                      }
                                      changed_.notify_all();
                                      if (!error) Read(c);
                                  });
    }

    boost::asio::io_context io_;
    // Declared after io_ so it is built from an io_ that already exists.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
    // Its constructor uses io_, which is why it comes after io_ in declaration order.
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::thread thread_;
    std::vector<std::shared_ptr<Connection>> connections_;  // io thread only

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::size_t accepted_ = 0;
    std::size_t ended_ = 0;
    std::vector<Bytes> received_;
};

}  // namespace drivertest
