#include "serial/tcp2sp_session.h"

#include <cstdio>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "serial/dev_manager.h"
#include "device_api/enum_parity.h"
#include "serial/sp_bridge_client.h"

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace {

// The serial number of the connection whose client chunk this thread is
// writing to the port right now (0: none). The port hands the copy of that
// chunk back synchronously on the same thread; that copy, and only that
// one, is the client's echo. A number, unlike an address, is never reused
// by a later client.
thread_local std::uint64_t tForwardingFor = 0;

class ForwardingMark {
public:
    explicit ForwardingMark(std::uint64_t conn) : previous_(tForwardingFor) { tForwardingFor = conn; }
    ~ForwardingMark() { tForwardingFor = previous_; }
    ForwardingMark(const ForwardingMark&) = delete;
    ForwardingMark& operator=(const ForwardingMark&) = delete;

private:
    const std::uint64_t previous_;
};

}  // namespace

// One accepted client. The port holds it as its bridge (weak pointer) and
// hands it copies of the traffic; every completion holds it.
class Tcp2SpSession::Connection : public SPBridgeClient {
public:
    Connection(tcp::socket socket, std::weak_ptr<Tcp2SpSession> bridge, std::uint64_t serial)
        : socket(std::move(socket)), serial(serial), bridge_(std::move(bridge)) {}

    void SendSPData(const unsigned char* bytes, std::size_t length) override {
        std::printf("Tcp2SpSession::SendSPData 1\n");
        if (tForwardingFor == serial) return;  // the client's own chunk coming back
        std::printf("Tcp2SpSession::SendSPData 2\n");
        const auto bridge = bridge_.lock();
        if (!bridge || length == 0) return;
        Buffer buffer = boost::make_shared<std::vector<unsigned char>>(bytes, bytes + length);
        auto self = self_.lock();
        if (!self) return;
        asio::post(bridge->strand_, [bridge, self, buffer] { bridge->queue_msg(self, buffer); });
    }

    tcp::socket socket;
    const std::uint64_t serial;  // never 0
    std::array<unsigned char, kReceiveSize> receive{};
    std::deque<Buffer> queue;  // front: being written
    std::size_t queued_bytes = 0;
    // The next read waits for the line queue to shrink (strand only).
    bool read_paused = false;
    // A write to the client failed: it gets nothing more, but what it sent
    // is still read (strand only).
    bool write_failed = false;
    bool ended = false;
    std::weak_ptr<Connection> self_;

private:
    const std::weak_ptr<Tcp2SpSession> bridge_;
};

Tcp2SpSession::Tcp2SpSession(asio::io_context& io, unsigned short tcp_port, int index, int bit_rate,
                             DevManager& registry)
    : registry_(registry),
      index_(index),
      bit_rate_(bit_rate),
      strand_(asio::make_strand(io)),
      acceptor_(strand_),
      retry_timer_(strand_) {
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), tcp_port);
    // The throwing forms: their error text names the step ("bind: Address
    // already in use").
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(kBacklog);
}

Tcp2SpSession::~Tcp2SpSession() {
    {
        std::lock_guard<std::mutex> lock(line_mutex_);
        stopping_ = true;
    }
    line_cv_.notify_all();
    if (line_writer_.joinable()) line_writer_.join();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

unsigned short Tcp2SpSession::local_port() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec).port();
}

void Tcp2SpSession::start() {
    auto self = shared_from_this();
    // The accepted socket takes the acceptor's executor: the bridge's strand.
    acceptor_.async_accept(
        asio::bind_executor(strand_, [self](const boost::system::error_code& ec, tcp::socket socket) {
            self->handle_accept(ec, std::move(socket));
        }));
}

void Tcp2SpSession::retry_accept_later() {
    retry_timer_.expires_after(kAcceptRetry);
    auto self = shared_from_this();
    retry_timer_.async_wait(asio::bind_executor(strand_, [self](const boost::system::error_code&) {
        self->start();
    }));
}

void Tcp2SpSession::handle_accept(const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) return retry_accept_later();
    auto conn = std::make_shared<Connection>(std::move(socket), weak_from_this(), ++last_serial_);
    conn->self_ = conn;
    current_ = conn;
    if (!line_writer_.joinable()) line_writer_ = std::thread([this] { line_writer_loop(); });
    registry_.AttachTcp2SpSession(index_, std::weak_ptr<SPBridgeClient>(conn));
    boost::system::error_code nodelay_error;
    conn->socket.set_option(tcp::no_delay(true), nodelay_error);
    // Small serial chunks must leave at once; a socket that refuses the
    // option is in no state to serve.
    if (nodelay_error) return end_connection(conn);
    read_or_pause(conn);
}

void Tcp2SpSession::do_read(const std::shared_ptr<Connection>& conn) {
    auto self = shared_from_this();
    conn->socket.async_read_some(
        asio::buffer(conn->receive),
        asio::bind_executor(strand_, [self, conn](const boost::system::error_code& ec, std::size_t n) {
            self->handle_read(conn, ec, n);
        }));
}

void Tcp2SpSession::handle_read(const std::shared_ptr<Connection>& conn,
                                const boost::system::error_code& ec, std::size_t n) {
    if (conn->ended) return;
    if (ec) return end_connection(conn);  // end of stream included
    queue_line(conn, n);
    read_or_pause(conn);
}

// Push back: the next chunk is read only while it still fits in the line
// queue; until then the client's bytes wait in TCP.
void Tcp2SpSession::read_or_pause(const std::shared_ptr<Connection>& conn) {
    if (!line_has_room()) {
        conn->read_paused = true;
        return;
    }
    conn->read_paused = false;
    do_read(conn);
}

void Tcp2SpSession::queue_line(const std::shared_ptr<Connection>& conn, std::size_t n) {
    LineChunk chunk{conn->serial, std::vector<unsigned char>(conn->receive.begin(), conn->receive.begin() + n)};
    line_charged_ += line_charge(n);
    {
        std::lock_guard<std::mutex> lock(line_mutex_);
        to_line_.push_back(std::move(chunk));
    }
    line_cv_.notify_one();
}

// The bridge's own thread: a port write waits for the line (a bounded
// time, but seconds at a low bit rate), which must not hold a sample thread.
void Tcp2SpSession::line_writer_loop() {
    for (;;) {
        LineChunk chunk;
        {
            std::unique_lock<std::mutex> lock(line_mutex_);
            line_cv_.wait(lock, [this] { return stopping_ || !to_line_.empty(); });
            if (stopping_) return;
            chunk = std::move(to_line_.front());
            to_line_.pop_front();
        }
        {
            const ForwardingMark mark(chunk.from);
            // Opening before every chunk puts back the bridge's line settings
            // if something else changed them meanwhile.
            if (registry_.OpenSP(index_, bit_rate_, 8, 1) != 0)
                registry_.WriteSP(index_, chunk.bytes.data(), static_cast<int>(chunk.bytes.size()), kParityNone);
        }
        // Never lock the bridge here: the last reference must not be let go
        // on this thread, whose destructor joins it.
        const std::size_t charged = line_charge(chunk.bytes.size());
        chunk.bytes = {};  // the bytes are gone before the room is given back
        asio::post(strand_, [bridge = weak_from_this(), charged] {
            if (auto self = bridge.lock()) self->line_written(charged);
        });
    }
}

// The queue shrank: whoever waited for room goes on, the client being
// served or, when none is, the next accept.
void Tcp2SpSession::line_written(std::size_t charged) {
    line_charged_ -= charged;
    if (!line_has_room()) return;
    if (current_) {
        if (current_->read_paused && !current_->ended) read_or_pause(current_);
    } else if (accept_paused_) {
        accept_paused_ = false;
        start();
    }
}

void Tcp2SpSession::queue_msg(const std::shared_ptr<Connection>& conn, Buffer buffer) {
    // Copies for a finished client, or one that cannot take them, are dropped.
    if (conn->ended || conn->write_failed) return;
    if (conn->queued_bytes + buffer->size() > kMaxQueuedBytes) {
        std::printf("Tcp2SpSession %d: client does not keep up (%zu bytes queued), closed\n", index_,
                    conn->queued_bytes);
        return end_connection(conn);
    }
    conn->queued_bytes += buffer->size();
    conn->queue.push_back(std::move(buffer));
    if (conn->queue.size() == 1) do_write(conn);
}

void Tcp2SpSession::do_write(const std::shared_ptr<Connection>& conn) {
    auto self = shared_from_this();
    // The completion holds the buffer too: an ended connection drops its
    // queue while the aborted write may still be winding down.
    const Buffer front = conn->queue.front();
    asio::async_write(conn->socket, asio::buffer(*front),
                      asio::bind_executor(strand_, [self, conn, front](const boost::system::error_code& ec,
                                                                       std::size_t) { self->handle_write(conn, ec); }));
}

void Tcp2SpSession::handle_write(const std::shared_ptr<Connection>& conn, const boost::system::error_code& ec) {
    if (conn->ended) return;
    if (ec) {
        // Typically the client has left (a one-shot sender whose port
        // traffic found nobody). Bytes it sent before leaving may still
        // wait to be read, because the line queue is full: they go to the
        // line all the same, and the connection ends when its reading does.
        conn->write_failed = true;
        conn->queue.clear();
        conn->queued_bytes = 0;
        return;
    }
    conn->queued_bytes -= conn->queue.front()->size();
    conn->queue.pop_front();
    if (!conn->queue.empty()) do_write(conn);
}

void Tcp2SpSession::end_connection(const std::shared_ptr<Connection>& conn) {
    // Read and write may both fail for one connection; only the first
    // ending counts, so one connection ends in exactly one new accept.
    if (conn->ended) return;
    conn->ended = true;
    boost::system::error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
    conn->socket.close(ignored);
    conn->queue.clear();
    conn->queued_bytes = 0;
    if (current_ != conn) return;
    current_.reset();
    registry_.DetachTcp2SpSession(index_);
    // A client that left with the line queue full: the next one waits in
    // the listen backlog until the line has taken enough.
    if (!line_has_room()) {
        accept_paused_ = true;
        return;
    }
    start();
}
