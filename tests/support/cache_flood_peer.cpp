/*
 * Runs a loopback server that answers requests with a header, a large run of filler bytes and a
 * trailer, counting what goes out. An acceptor thread polls the listening socket and starts one
 * serving thread per connection. Each serving thread records its descriptor under mu_ so the
 * destructor can shut it down. A shared atomic stop flag, checked between short polls and
 * timed-out sends, lets all threads end. Counters are atomics, updated by every connection thread.
 */
#include "cache_flood_peer.h"
#include "cache_memcached_peer.h"
#include "test_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace tavtest {

namespace {

// Takes the whole Redis commands off the front of `in`; their number.
int TakeCommands(std::string& in) {
    // Parses RESP arrays: "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n" reads count 2, then bulk strings of 3
    // and 1 bytes, ends at offset 20, erases those 20 bytes and counts 1.
    int commands = 0;
    for (;;) {
        if (in.empty() || in[0] != '*') return commands;
        auto eol = in.find("\r\n");
        if (eol == std::string::npos) return commands;
        const long count = std::strtol(in.c_str() + 1, nullptr, 10);
        std::size_t at = eol + 2;
        for (long i = 0; i < count; ++i) {
            if (at >= in.size() || in[at] != '$') return commands;
            eol = in.find("\r\n", at);
            if (eol == std::string::npos) return commands;
            const std::size_t len = std::strtoul(in.c_str() + at + 1, nullptr, 10);
            // A bulk string needs its data plus CRLF in the buffer. When it is incomplete, the
            // partial command stays in `in` for the next read.
            if (in.size() < eol + 2 + len + 2) return commands;
            at = eol + 2 + len + 2;
        }
        in.erase(0, at);
        ++commands;
    }
}

}  // namespace

CacheFloodPeer::CacheFloodPeer(Answer answer) : answer_(std::move(answer)) {
    listen_fd_ = ListenOnLoopback(64, port_, "cache flood peer");
    acceptor_ = std::thread([this] { Accept(); });
}

CacheFloodPeer::CacheFloodPeer(Answer answer, const std::string& address, int port)
    : answer_(std::move(answer)), port_(port) {
    listen_fd_ = ListenOnAddress(address, port, "cache flood peer");
    acceptor_ = std::thread([this] { Accept(); });
}

// The acceptor is joined first so fds_ and threads_ stop growing. Shutting every socket down makes
// blocked sends and receives return, so the joins end; descriptors are closed only after the
// joins.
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
        // The 20 ms poll lets the loop notice stop_ without a connection arriving.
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
    // Returns false on a send error or when stop_ cuts the loop short. EAGAIN from the 50 ms send
    // timeout just retries, after a fresh look at stop_.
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
    const auto answer_one = [&] {
        // answers_ counts an answer when it begins, whole_ only after the trailer went out, so
        // their difference counts cut-off answers.
        ++answers_;
        if (!send_all(answer_.header.data(), answer_.header.size(), false)) return false;
        std::size_t left = answer_.body_bytes;
        while (left > 0) {
            const std::size_t part = std::min(left, filler.size());
            if (!send_all(filler.data(), part, true)) return false;
            left -= part;
        }
        if (!send_all(answer_.trailer.data(), answer_.trailer.size(), false)) return false;
        ++whole_;
        return true;
    };
    char request[4096];
    std::string in;
    bool open = true;
    while (open && !stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(fd, request, sizeof request, 0);
        if (n <= 0) break;
        // With kEachRead, each successful recv gets one answer whatever it holds. In Redis mode, a
        // read that completes no command gets none.
        int requests = 1;
        if (answer_.requests == Requests::kRedisCommands) {
            in.append(request, static_cast<std::size_t>(n));
            requests = TakeCommands(in);
        }
        for (int i = 0; i < requests && open; ++i) open = answer_one();
    }
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace tavtest
