#include "support/http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace tavtest {

namespace {

const char* Reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// Waits up to 50 ms for `fd` to become readable; the callers loop so that
// they notice a stop in time.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
}

}  // namespace

HttpListener::HttpListener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("HttpListener: socket");
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // the system picks a free port
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("HttpListener: bind/listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
}

HttpListener::~HttpListener() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    // The acceptor has ended: nobody adds connections any more.
    for (auto& t : connections_)
        if (t.joinable()) t.join();
    ::close(listen_fd_);
}

void HttpListener::Respond(int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    body_ = body;
}

void HttpListener::SetDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    delay_ = delay;
}

void HttpListener::SetStall(bool stall) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stall_ = stall;
    }
    changed_.notify_all();
}

std::vector<std::string> HttpListener::RequestLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::size_t HttpListener::RequestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

bool HttpListener::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
}

int HttpListener::MaxConcurrent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_in_flight_;
}

void HttpListener::Accept() {
    while (!stopping_) {
        if (!Readable(listen_fd_)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.emplace_back([this, fd] { Serve(fd); });
    }
}

bool HttpListener::Pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void HttpListener::Serve(int fd) {
    std::string head;
    char buf[1024];
    // Read the request head (a GET has no body worth waiting for).
    while (!stopping_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        if (!Readable(fd)) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    if (head.find("\r\n") == std::string::npos) {
        ::close(fd);
        return;
    }
    std::chrono::milliseconds delay;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(head.substr(0, head.find("\r\n")));
        ++in_flight_;
        max_in_flight_ = std::max(max_in_flight_, in_flight_);
        delay = delay_;
    }
    changed_.notify_all();
    bool answer = Pause(delay);
    if (answer) {
        // A stalled service keeps the client waiting until it is released.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !stall_ || stopping_; });
        answer = !stopping_;
    }
    std::string response;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        response = "HTTP/1.1 " + std::to_string(status_) + " " + Reason(status_) +
                   "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body_.size()) +
                   "\r\nConnection: close\r\n\r\n" + body_;
        --in_flight_;
    }
    if (answer) {
        std::size_t sent = 0;
        while (sent < response.size()) {
            const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
}

}  // namespace tavtest
