/*
 * Serves one loopback client on its own thread: Run waits for a connection, reads its first
 * request, then sends the header and repeats the part until the client hangs up, the cap is
 * reached or the destructor sets stop_. The counters and flags are atomics because the test thread
 * reads them while Run writes them.
 */
#include "redis_flood_peer.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tavtest {

RedisFloodPeer::RedisFloodPeer(std::string header, std::string part, std::size_t cap)
    : header_(std::move(header)), part_(std::move(part)), cap_(cap) {
    listen_fd_ = ListenOnLoopback(1, port_, "redis flood peer");
    thread_ = std::thread([this] { Run(); });
}

RedisFloodPeer::~RedisFloodPeer() {
    // stop_ must be set before the join; Run looks at it every 50 ms while polling and after each
    // 100 ms send timeout, so the join returns soon.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

bool RedisFloodPeer::WaitDone(std::chrono::milliseconds timeout) const {
    return Eventually([this] { return done_.load(); }, timeout);
}

void RedisFloodPeer::Run() {
    int fd = -1;
    while (!stop_ && fd < 0) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // Stopped before any client came: done_ is still set so WaitDone does not wait for nothing.
    if (fd < 0) {
        done_ = true;
        return;
    }
    // The request: whatever comes first (its content does not matter).
    char request[4096];
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            // A client that closes or fails before sending anything sets stop_, so no reply is
            // sent.
            if (::recv(fd, request, sizeof request, 0) <= 0) stop_ = true;
            break;
        }
    }
    // A send that waits on a full line gives up now and then to look at
    // the stop flag.
    timeval tv{0, 100 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const auto send_all = [&](const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size() && !stop_) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                sent_ += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                continue;
            } else {
                hung_up_ = true;  // EPIPE or ECONNRESET: the client closed
                return false;
            }
        }
        return !stop_;
    };
    // sent_ includes the header and the cap is checked only before each part, so the last part may
    // overshoot: header 10, part 300, cap 1000 sends four parts, 1210 bytes.
    if (send_all(header_)) {
        while (sent_ < cap_ && send_all(part_)) {
        }
    }
    ::close(fd);
    done_ = true;
}

}  // namespace tavtest
