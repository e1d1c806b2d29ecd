/*
 * Test-side network endpoints built on raw POSIX sockets and Boost.Beast. TcpClient owns one
 * blocking socket descriptor and bounds every wait with poll and a deadline recomputed on each
 * pass. WsClient does its connect and handshake synchronously, then, when reading, hands the
 * stream to a private io_context run on its own thread. From then on every stream operation is
 * posted to that thread. Received messages go into a queue that Next and WaitEnded take from under
 * a mutex and condition variable.
 */
#include "support/bridge_clients.h"

#include <arpa/inet.h>
#include <cerrno>
#include <future>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>

namespace tavtest {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Any failure leaves fd_ at -1, which connected() reports. The receive buffer is sized before
// connect so the smaller size applies from the start of the connection.
TcpClient::TcpClient(int port, int rcvbuf) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

TcpClient::~TcpClient() { Close(); }

bool TcpClient::Send(const Bytes& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE
        // ending the test process. A partial send resumes at the new offset, and a return of 0
        // counts as failure.
        const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t TcpClient::SendFor(const std::uint8_t* bytes, std::size_t n, std::chrono::milliseconds timeout) {
    std::size_t off = 0;
    const auto end = Clock::now() + timeout;
    while (off < n && fd_ >= 0) {
        // MSG_DONTWAIT makes a full send buffer return EAGAIN instead of blocking past the
        // deadline. The loop then polls for POLLOUT with the time that is left.
        const ssize_t sent = ::send(fd_, bytes + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            off += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Close();  // the peer is gone: callers that loop on connected() stop
            break;
        }
        // The time left is recomputed on each pass: with a 100 ms timeout and 70 ms already spent,
        // poll waits at most 30 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return off;
}

Bytes TcpClient::Receive(std::size_t n, std::chrono::milliseconds timeout) {
    Bytes out;
    const auto end = Clock::now() + timeout;
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        unsigned char buf[65536];
        // It asks only for what is still missing, so bytes beyond `n` stay in the socket for the
        // next call. For example, n = 10 with 4 bytes collected reads at most 6.
        const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
        // 0 means the peer closed. What arrived so far is returned, shorter than `n`.
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

Bytes TcpClient::ReceiveUntilQuiet(std::chrono::milliseconds quiet) {
    Bytes out;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // The quiet window restarts after every chunk, so the total wait has no bound while data
        // keeps arriving.
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
        unsigned char buf[65536];
        const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

bool TcpClient::WaitClosed(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        unsigned char buf[65536];
        // 0 (orderly close) and a negative return (reset) both count as closed. Data that still
        // arrives is dropped, and the wait goes on with the time left.
        if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
}

void TcpClient::Close(bool reset) {
    if (fd_ < 0) return;
    if (reset) {
        // Linger on with a zero timeout makes close() abort the connection with RST instead of
        // sending FIN.
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd_);
    fd_ = -1;
}

// The close is posted so it runs on the thread that owns the pending read. Closing the socket ends
// that read with an error, its handler sets ended_, and run() returns once no work is left, so
// join can finish.
WsClient::~WsClient() {
    asio::post(ioc_, [this] {
        boost::system::error_code ignored;
        ws_.next_layer().close(ignored);
    });
    if (thread_.joinable()) thread_.join();
}

bool WsClient::Connect(int port, std::string* server, bool read, int rcvbuf) {
    boost::system::error_code ec;
    ws_.next_layer().open(tcp::v4(), ec);
    if (ec) return false;
    if (rcvbuf > 0) ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(rcvbuf), ec);
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
                             ec);
    if (ec) return false;
    websocket::response_type res;
    // The handshake runs synchronously before any thread exists, so nothing else touches the
    // stream yet.
    ws_.handshake(res, "127.0.0.1", "/", ec);
    if (ec) return false;
    if (server) *server = std::string(res[boost::beast::http::field::server]);
    reading_ = read;
    if (!read) return true;
    // The first read must be queued before run() starts; with no pending work, run() would return
    // at once and the thread would end.
    ReadLoop();
    thread_ = std::thread([this] { ioc_.run(); });
    return true;
}

void WsClient::ReadLoop() {
    // Runs on the io thread and holds mu_ while it changes messages_ and ended_, pairing with the
    // waiters in Next and WaitEnded. Any error, a local close included, stops the loop for good.
    ws_.async_read(buffer_, [this](const boost::system::error_code& ec, std::size_t) {
        std::lock_guard<std::mutex> lock(mu_);
        if (ec) {
            ended_ = true;
            cv_.notify_all();
            return;
        }
        messages_.push_back(boost::beast::buffers_to_string(buffer_.data()));
        // The whole buffer is consumed so each message starts from an empty buffer.
        buffer_.consume(buffer_.size());
        cv_.notify_all();
        ReadLoop();
    });
}

bool WsClient::Send(const std::string& text) {
    if (!reading_) {  // nothing else uses the stream
        boost::system::error_code ec;
        ws_.write(asio::buffer(text), ec);
        return !ec;
    }
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    // With a read pending on the io thread, the write must run there too. The shared copy keeps
    // the text alive until the write completes, and the promise carries the result back.
    auto copy = std::make_shared<std::string>(text);
    asio::post(ioc_, [this, done, copy] {
        ws_.async_write(asio::buffer(*copy), [done, copy](const boost::system::error_code& ec, std::size_t) {
            done->set_value(!ec);
        });
    });
    // After 5 seconds it gives up and returns false; the posted write may still complete later.
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
    return result.get();
}

std::optional<std::string> WsClient::Next(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    // Messages queued before the end are still handed out; nothing is returned only when the queue
    // is empty after a timeout or the end.
    cv_.wait_for(lock, timeout, [this] { return !messages_.empty() || ended_; });
    if (messages_.empty()) return std::nullopt;
    std::string m = std::move(messages_.front());
    messages_.pop_front();
    return m;
}

bool WsClient::WaitEnded(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return ended_; });
}

void WsClient::CloseFrame() {
    asio::post(ioc_, [this] {
        // The completion result is ignored; the read loop's handler observes the end of the
        // connection.
        ws_.async_close(websocket::close_code::normal, [](const boost::system::error_code&) {});
    });
}

void WsClient::Reset() {
    asio::post(ioc_, [this] {
        boost::system::error_code ignored;
        // A zero linger makes the close send RST, as in TcpClient::Close(true).
        ws_.next_layer().set_option(asio::socket_base::linger(true, 0), ignored);
        ws_.next_layer().close(ignored);
    });
}

}  // namespace tavtest
