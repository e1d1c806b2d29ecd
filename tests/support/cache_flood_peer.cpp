#include "cache_flood_peer.h"
#include "cache_memcached_peer.h"
#include "test_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tavtest {

CacheFloodPeer::CacheFloodPeer(std::string header, std::size_t body_bytes)
    : header_(std::move(header)), body_bytes_(body_bytes) {
    listen_fd_ = ListenOnLoopback(64, port_, "cache flood peer");
    acceptor_ = std::thread([this] { Accept(); });
}

CacheFloodPeer::CacheFloodPeer(std::string header, std::size_t body_bytes, const std::string& address, int port)
    : header_(std::move(header)), body_bytes_(body_bytes), port_(port) {
    listen_fd_ = ListenOnAddress(address, port, "cache flood peer");
    acceptor_ = std::thread([this] { Accept(); });
}

CacheFloodPeer::~CacheFloodPeer() {
    stop_ = true;
    acceptor_.join();
    ::close(listen_fd_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : threads_) thread.join();
    for (const int fd : fds_) ::close(fd);
}

void CacheFloodPeer::Accept() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        {
            std::lock_guard<std::mutex> lock(mu_);
            fds_.push_back(fd);
        }
        threads_.emplace_back([this, fd] { Serve(fd); });
    }
}

void CacheFloodPeer::Serve(int fd) {
    // A send that waits on a full line gives up now and then to look at
    // the stop flag.
    timeval tv{0, 50 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const std::string filler(64 * 1024, 'x');
    const auto send_all = [&](const char* bytes, std::size_t size, bool body) {
        std::size_t done = 0;
        while (done < size && !stop_) {
            const ssize_t n = ::send(fd, bytes + done, size - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                if (body) sent_ += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                continue;
            } else {
                return false;  // EPIPE or ECONNRESET: the client closed
            }
        }
        return done == size;
    };
    char request[4096];
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (::recv(fd, request, sizeof request, 0) <= 0) break;
        ++answers_;
        if (!send_all(header_.data(), header_.size(), false)) break;
        std::size_t left = body_bytes_;
        while (left > 0) {
            const std::size_t part = std::min(left, filler.size());
            if (!send_all(filler.data(), part, true)) break;
            left -= part;
        }
        if (left > 0) break;
        ++whole_;
    }
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace tavtest
