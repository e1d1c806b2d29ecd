/*
 * A scripted memcached-style server for tests that need replies a real server won't give. An
 * acceptor thread polls the listener, numbers each accepted connection, tracks how many are open,
 * and starts one serving thread per connection. Serving threads split the byte stream into
 * requests and append each to requests_ under mu_. Each request is then passed to the script, and
 * the reply is written under that connection's write_mu. SendUnasked shares write_mu and the
 * closed flag with the serving thread, so its bytes never interleave with a reply or go to a
 * closed descriptor.
 */
#include "cache_memcached_peer.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace tavtest {

// The closed flag keeps shutdown and send off a descriptor that was already closed, and whose
// number the system may have given out again.
struct MemcachedScriptedPeer::Connection {
    int fd = -1;
    int number = 0;
    std::mutex write_mu;  // the serving thread and SendUnasked
    bool closed = false;  // under write_mu
};

int ListenOnAddress(const std::string& address, int port, const char* who) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string(who) + ": no socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // Any failure, an address inet_pton rejects included, closes the socket and throws naming
    // `who`.
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string(who) + ": cannot listen on " + address + ":" + std::to_string(port));
    }
    return fd;
}

namespace {

// Takes one whole request off the front of `in`; false when incomplete.
bool TakeRequest(std::string& in, MemcachedScriptedPeer::Request& request) {
    // "set k 0 0 5\r\nhello\r\n" ends its line at 11, reads 5 from the last field, needs 13 + 5 +
    // 2 = 20 bytes, takes "hello" and erases all 20. Any other command is one line.
    const auto eol = in.find("\r\n");
    if (eol == std::string::npos) return false;
    std::string line = in.substr(0, eol);
    std::string data;
    std::size_t used = eol + 2;
    if (line.rfind("set ", 0) == 0) {
        // set <key> <flags> <exptime> <bytes>
        const auto last = line.rfind(' ');
        const std::size_t bytes = std::strtoul(line.c_str() + last + 1, nullptr, 10);
        if (in.size() < used + bytes + 2) return false;
        data = in.substr(used, bytes);
        used += bytes + 2;
    }
    in.erase(0, used);
    request.line = std::move(line);
    request.data = std::move(data);
    return true;
}

}  // namespace

MemcachedScriptedPeer::MemcachedScriptedPeer(Script script) : script_(std::move(script)) {
    listen_fd_ = ListenOnLoopback(64, port_, "scripted memcached peer");
    acceptor_ = std::thread([this] { Accept(); });
}

MemcachedScriptedPeer::MemcachedScriptedPeer(Script script, const std::string& address, int port)
    : script_(std::move(script)), port_(port) {
    listen_fd_ = ListenOnAddress(address, port, "scripted memcached peer");
    acceptor_ = std::thread([this] { Accept(); });
}

// After the acceptor is joined, shutting down each connection not yet closed makes its next recv
// return 0, so its serving loop ends and the join can finish.
MemcachedScriptedPeer::~MemcachedScriptedPeer() {
    stop_ = true;
    acceptor_.join();
    ::close(listen_fd_);
    for (const auto& connection : served_) {
        std::lock_guard<std::mutex> lock(connection->write_mu);
        if (!connection->closed) ::shutdown(connection->fd, SHUT_RDWR);
    }
    for (auto& thread : threads_) thread.join();
}

std::vector<MemcachedScriptedPeer::Request> MemcachedScriptedPeer::Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

bool MemcachedScriptedPeer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    return Eventually([&] { return Requests().size() >= count; }, timeout);
}

bool MemcachedScriptedPeer::SendUnasked(const std::string& bytes) {
    std::shared_ptr<Connection> newest;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Only the most recently accepted connection is looked at.
        if (!served_.empty()) newest = served_.back();
    }
    if (newest == nullptr) return false;
    std::lock_guard<std::mutex> lock(newest->write_mu);
    if (newest->closed) return false;
    // A single send; a partial write also yields false.
    return ::send(newest->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

MemcachedScriptedPeer::Answer MemcachedScriptedPeer::Ordinary(const Request& request) {
    if (request.line.rfind("set ", 0) == 0) return {"STORED\r\n"};
    if (request.line.rfind("get ", 0) == 0) return {"END\r\n"};
    return {"ERROR\r\n"};
}

void MemcachedScriptedPeer::Accept() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        // Numbers start at 1, matching Request::connection.
        connection->number = ++connections_;
        const int open = ++open_;
        // Raises the peak without a lock; on failure compare_exchange_weak reloads `most` and
        // retries. For example, a peak of 2 with 3 now open stores 3, and a later peak of 5 stops
        // the loop.
        for (int most = most_at_once_; open > most && !most_at_once_.compare_exchange_weak(most, open);) {
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            served_.push_back(connection);
        }
        threads_.emplace_back([this, connection] { Serve(connection); });
    }
}

void MemcachedScriptedPeer::Serve(const std::shared_ptr<Connection>& connection) {
    std::string in;
    char buf[65536];
    bool open = true;
    while (open && !stop_) {
        pollfd p{connection->fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::recv(connection->fd, buf, sizeof buf, 0);
        if (n <= 0) break;  // the client hung up
        in.append(buf, static_cast<std::size_t>(n));
        Request request;
        while (open && TakeRequest(in, request)) {
            request.connection = connection->number;
            std::size_t index;
            {
                std::lock_guard<std::mutex> lock(mu_);
                // The index is taken under the same lock as the push, so it equals the request's
                // position in requests_ across all connections.
                index = requests_.size();
                requests_.push_back(request);
            }
            // The script runs outside mu_, so a blocking script stalls neither other connections'
            // recording nor Requests().
            const Answer answer = script_(request, index);
            // write_mu is held across the send and the close, so SendUnasked never writes between
            // them.
            std::lock_guard<std::mutex> lock(connection->write_mu);
            if (!answer.bytes.empty())
                ::send(connection->fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
            if (answer.close) {
                ::close(connection->fd);
                connection->closed = true;
                open = false;
            }
        }
    }
    std::lock_guard<std::mutex> lock(connection->write_mu);
    if (!connection->closed) {
        ::close(connection->fd);
        connection->closed = true;
    }
    // Runs once per connection, whether the client hung up, the script closed it or stop_ ended
    // the loop.
    --open_;
}

}  // namespace tavtest
