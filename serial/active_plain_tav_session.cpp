/*
 * Runs a TCP client session to a numeric IP address and relays bytes between the connection and a
 * sink, with all socket work serialised on one strand. Connect parses the address and posts the
 * open and async_connect to the strand. On success, OnConnect registers the session with the sink
 * and starts a read loop, in which each OnRead hands its block to OnSPData and reads again until
 * the session is closed. Outbound bytes go through two stages: Send copies them into the
 * mutex-guarded pending queue, and Flush merges that queue into one block and posts it to
 * QueueWrite, whose strand-only write queue WriteFront and OnWrite drain one block at a time.
 * Close sets the closed flag under the mutex and posts CloseSocket, which aborts the outstanding
 * operations; every handler captures a shared_ptr, so the session ends when the last of them
 * completes.
 */
#include "serial/active_plain_tav_session.h"

#include <cctype>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <iostream>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace {

std::string TrimSpace(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

ActivePlainTAVSession::ActivePlainTAVSession(asio::io_context& io, int id,
                                             std::weak_ptr<NetworkSPSink> sink)
    : strand_(asio::make_strand(io)), socket_(strand_), id_(id), sink_(std::move(sink)) {}

ActivePlainTAVSession::~ActivePlainTAVSession() { std::printf("quit %d\n", id_); }

void ActivePlainTAVSession::Connect(const std::string& address, unsigned short port) {
    address_ = TrimSpace(address);
    port_ = port;
    boost::system::error_code error;
    const asio::ip::address ip = asio::ip::make_address(address_, error);
    if (error) {
        throw boost::system::system_error(asio::error::invalid_argument,
                                          "not an IP address: '" + address_ + "'");
    }
    // It is taken before anything is posted, so an unshared session throws to the caller, and the
    // posted lambda keeps the session alive until it runs.
    auto self = shared_from_this();  // std::bad_weak_ptr when not shared
    const asio::ip::tcp::endpoint endpoint(ip, port_);
    asio::post(strand_, [this, self, endpoint] {
        // Close may already have run on another thread, and nothing is opened for a closed
        // session.
        if (IsClosed()) return;
        boost::system::error_code open_error;
        socket_.open(endpoint.protocol(), open_error);
        if (open_error) return;  // the session ends; the next supervision pass tries again
        // No child process inherits the connection.
        ::fcntl(socket_.native_handle(), F_SETFD, FD_CLOEXEC);
        // The handler holds self while the connect is pending, and bind_executor runs OnConnect on
        // the strand, where socket_ is touched by one handler at a time.
        socket_.async_connect(endpoint,
                              asio::bind_executor(strand_, [self](const boost::system::error_code& e) {
                                  self->OnConnect(e);
                              }));
    });
}

void ActivePlainTAVSession::OnConnect(const boost::system::error_code& error) {
    // A failed connect ends the session quietly: the supervision makes a
    // new one at its next pass.
    if (error || IsClosed()) return;
    if (auto sink = sink_.lock()) {
        try {
            // A registration that throws is only logged; the session still goes on to read.
            sink->AddNetworkSession(shared_from_this());
        } catch (const std::exception& e) {
            std::cout << "ActivePlainTAVSession " << id_ << " get exception:" << e.what() << std::endl;
        }
    }
    DoRead();
}

void ActivePlainTAVSession::DoRead() {
    // Only one read is outstanding at any time, because DoRead is called only from OnConnect and
    // OnRead, so receive_ is not refilled before the sink has used it.
    socket_.async_read_some(
        asio::buffer(receive_),
        asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& e,
                                                                 std::size_t n) { self->OnRead(e, n); }));
}

void ActivePlainTAVSession::OnRead(const boost::system::error_code& error, std::size_t count) {
    if (error) {
        // The server closed the connection, it broke, or our Close cut it.
        Close();
        return;
    }
    if (auto sink = sink_.lock()) {
        try {
            // The session's id is passed as the port number, and anything the sink throws is
            // swallowed so the read loop goes on.
            sink->OnSPData(id_, receive_.data(), count);
        } catch (const std::exception& e) {
            std::cout << "ActivePlainTAVSession " << id_ << " get exception:" << e.what() << std::endl;
        } catch (...) {
            std::cout << "ActivePlainTAVSession " << id_ << " get exception:unknown" << std::endl;
        }
    }
    // After Close no new read is issued, so the read loop lets go of the session here.
    if (!IsClosed()) DoRead();
}

int ActivePlainTAVSession::Send(const void* bytes, int length) {
    // A negative length queues an empty block and still returns 1.
    if (length < 0) length = 0;
    const auto* begin = static_cast<const unsigned char*>(bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return 0;
    // With 60000 bytes pending, a 6000-byte Send would reach 66000 > 65536, so it is refused whole
    // and the earlier bytes stay.
    if (pending_bytes_ + static_cast<std::size_t>(length) > kMaxPendingBytes) {
        std::cout << "ActivePlainTAVSession " << id_ << " pending limit reached, " << length
                  << " bytes dropped" << std::endl;
        return 0;
    }
    pending_.push_back(std::make_shared<std::vector<unsigned char>>(begin, begin + length));
    pending_bytes_ += static_cast<std::size_t>(length);
    return 1;
}

void ActivePlainTAVSession::Flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || pending_.empty()) return;
    Block block;
    // A lone block is reused as it is, without copying.
    if (pending_.size() == 1) {
        block = pending_.front();
    } else {
        block = std::make_shared<std::vector<unsigned char>>();
        block->reserve(pending_bytes_);
        for (const auto& part : pending_) block->insert(block->end(), part->begin(), part->end());
    }
    pending_.clear();
    pending_bytes_ = 0;
    // Posted (never run inline) while the mutex is held: the strand runs
    // the blocks in flush order even when a flush from the strand itself
    // follows one from another thread.
    asio::post(strand_, [self = shared_from_this(), block] { self->QueueWrite(block); });
}

void ActivePlainTAVSession::QueueWrite(Block block) {
    if (IsClosed()) return;
    // The front block stays counted until its write completes; for example, 260000 queued plus a
    // 4000-byte block gives 264000 > 262144, which closes the session.
    if (queued_bytes_ + block->size() > kMaxQueuedBytes) {
        std::cout << "ActivePlainTAVSession " << id_ << " server does not read, closing" << std::endl;
        Close();
        return;
    }
    // A write is started only from an empty queue; otherwise OnWrite picks up the block, so two
    // async_writes never overlap on the socket.
    const bool idle = write_queue_.empty();
    queued_bytes_ += block->size();
    write_queue_.push_back(std::move(block));
    if (idle) WriteFront();
}

void ActivePlainTAVSession::WriteFront() {
    Block front = write_queue_.front();
    // The handler captures front, which keeps the buffer alive even if CloseSocket clears
    // write_queue_ before the write completes.
    asio::async_write(socket_, asio::buffer(*front),
                      asio::bind_executor(strand_, [self = shared_from_this(), front](
                                                       const boost::system::error_code& e, std::size_t) {
                          self->OnWrite(e);
                      }));
}

void ActivePlainTAVSession::OnWrite(const boost::system::error_code& error) {
    if (error) {
        Close();
        return;
    }
    if (write_queue_.empty()) return;  // dropped by CloseSocket meanwhile
    // Bytes are uncounted only once their write has completed.
    queued_bytes_ -= write_queue_.front()->size();
    write_queue_.pop_front();
    if (!write_queue_.empty() && !IsClosed()) WriteFront();
}

void ActivePlainTAVSession::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is set once, which makes every later Close a no-op.
        if (closed_) return;
        closed_ = true;
        pending_.clear();
        pending_bytes_ = 0;
    }
    // The socket belongs to the strand; pending operations then complete
    // with an error and let go of the session.
    std::shared_ptr<ActivePlainTAVSession> self;
    try {
        self = shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        CloseSocket();  // not shared (never connected): nothing else runs
        return;
    }
    // Close may run on any thread, while socket_ and write_queue_ belong to the strand, so the
    // socket work is posted there.
    asio::post(strand_, [self] { self->CloseSocket(); });
}

void ActivePlainTAVSession::CloseSocket() {
    try {
        boost::system::error_code ignored;
        socket_.close(ignored);
    } catch (const std::exception& e) {
        std::cout << "ActivePlainTAVSession " << id_ << " get exception:" << e.what() << std::endl;
    }
    // The queued blocks are dropped here; a write still in flight keeps its own copy of the
    // pointer.
    write_queue_.clear();
    queued_bytes_ = 0;
}

bool ActivePlainTAVSession::IsClosed() const {
    // closed_ is written from other threads, so even this read takes the mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}
