#include "support/http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace tavtest {

namespace {

// Any status without its own case is sent with the phrase "Status".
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

// True when the client has closed its end (or reset it): it no longer
// waits for an answer.
bool ClientGone(int fd) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    // Peeks one byte without consuming it or blocking. 0 is an orderly close, and EAGAIN or
    // EWOULDBLOCK means the client is still open with nothing to send.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The value of a Content-Length header line, or 0.
std::size_t ContentLength(const std::vector<std::string>& headers) {
    // Matches the name case-insensitively and the first matching line wins. strtoul skips leading
    // spaces and stops at the first non-digit, so "Content-Length: 12" gives 12 and a non-numeric
    // value gives 0.
    for (const std::string& h : headers) {
        const std::string name = "content-length:";
        if (h.size() < name.size()) continue;
        std::string lower = h.substr(0, name.size());
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower == name) return static_cast<std::size_t>(std::strtoul(h.c_str() + name.size(), nullptr, 10));
    }
    return 0;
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
    // The destructor does not run when the constructor throws, so the socket is closed here before
    // throwing.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("HttpListener: bind/listen on 127.0.0.1");
    }
    // getsockname reports the port the system chose, in network byte order.
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
}

HttpListener::~HttpListener() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ is set under the mutex, so a waiter between its predicate check and its wait
        // cannot miss the notify that follows.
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

void HttpListener::SetStall(bool stall, const std::string& only_containing) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stall_ = stall;
        stall_only_ = only_containing;
    }
    changed_.notify_all();
}

// Replaces the count rather than adding to it: DropNext(2) then DropNext(1) drops only one
// request.
void HttpListener::DropNext(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_next_ = count;
}

std::vector<std::string> HttpListener::RequestLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    for (const Request& r : requests_) lines.push_back(r.line);
    return lines;
}

std::vector<HttpListener::Request> HttpListener::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t HttpListener::RequestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

bool HttpListener::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::vector<std::string> HttpListener::AnsweredLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
}

bool HttpListener::WaitForAnswered(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answered_.size() >= count; });
}

int HttpListener::MaxConcurrent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return max_in_flight_;
}

void HttpListener::Accept() {
    // Readable's 50 ms timeout bounds how long the acceptor takes to see stopping_.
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
    // Returns true once the whole delay has passed, or false as soon as stopping_ is set. A zero
    // delay checks the predicate once and returns true unless the server is stopping.
    return !changed_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void HttpListener::Serve(int fd) {
    std::string in;
    char buf[1024];
    // Read the request head, then as much body as it announces.
    auto receive = [&] {
        if (!Readable(fd)) return true;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    // Reads until the blank line ending the head, 64 KiB, a stop, or a close by the peer. A quiet
    // poll returns true, so the loop keeps waiting.
    while (!stopping_ && in.find("\r\n\r\n") == std::string::npos && in.size() < 65536)
        if (!receive()) break;
    const std::size_t head_end = in.find("\r\n\r\n");
    // Without any CRLF there is no request line, so the connection is closed without being
    // recorded. With a CRLF but no blank line, the whole input is parsed as the head and no body
    // is read.
    if (in.find("\r\n") == std::string::npos) {
        ::close(fd);
        return;
    }
    Request request;
    {
        const std::string head = in.substr(0, head_end);
        std::size_t at = head.find("\r\n");
        request.line = head.substr(0, at);
        // With the head "GET / HTTP/1.1\r\nHost: a\r\nX: b", the line is "GET / HTTP/1.1" and the
        // headers are "Host: a" and "X: b". The last header runs to the end of the head because
        // next is npos.
        while (at != std::string::npos && at < head.size()) {
            const std::size_t next = head.find("\r\n", at + 2);
            const std::size_t length = next == std::string::npos ? std::string::npos : next - at - 2;
            request.headers.push_back(head.substr(at + 2, length));
            at = next;
        }
    }
    if (head_end != std::string::npos) {
        // The announced body is capped at 1 MiB and counted from just past the four-byte blank
        // line.
        const std::size_t want = std::min<std::size_t>(ContentLength(request.headers), 1 << 20);
        while (!stopping_ && in.size() - head_end - 4 < want)
            if (!receive()) break;
        // If the client closed early, the body is whatever arrived, which may be shorter than
        // announced.
        request.body = in.substr(head_end + 4, want);
    }
    std::chrono::milliseconds delay;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        // A dropped request is still recorded, but it is closed unanswered and never counted as in
        // flight.
        if (drop_next_ > 0) {
            --drop_next_;
            changed_.notify_all();
            ::close(fd);
            return;
        }
        ++in_flight_;
        // max_in_flight_ is the highest number of recorded, undropped requests being handled at
        // the same time.
        max_in_flight_ = std::max(max_in_flight_, in_flight_);
        delay = delay_;
    }
    changed_.notify_all();
    bool answer = Pause(delay);
    if (answer) {
        // A stalled service keeps the client waiting until it is released.
        std::unique_lock<std::mutex> lock(mutex_);
        // An empty stall_only_ matches every line, since find("") returns 0. Otherwise only lines
        // containing it wait until stalling is switched off or the server stops.
        changed_.wait(lock, [&] {
            return !stall_ || stopping_ || request.line.find(stall_only_) == std::string::npos;
        });
        // A request released by shutdown is not answered.
        answer = !stopping_;
    }
    std::string response;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The status and body are read when the answer is built, not when the request arrived, so
        // a Respond call made meanwhile changes this answer.
        response = "HTTP/1.1 " + std::to_string(status_) + " " + Reason(status_) +
                   "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body_.size()) +
                   "\r\nConnection: close\r\n\r\n" + body_;
        // Decremented on every path past the drop check, whether or not an answer is sent.
        --in_flight_;
    }
    if (answer && !ClientGone(fd)) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The line is recorded as answered before the bytes are sent, so a WaitForAnswered
            // caller may wake before the client receives anything.
            answered_.push_back(request.line);
        }
        changed_.notify_all();
        std::size_t sent = 0;
        while (sent < response.size()) {
            // MSG_NOSIGNAL makes a send to a closed client fail with an error instead of raising
            // SIGPIPE.
            const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
}

}  // namespace tavtest
