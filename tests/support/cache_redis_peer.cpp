/*
 * Implements the scripted Redis peer. The constructor binds a loopback listener and starts Run on
 * a thread of its own. Run polls the listener and every client socket, cuts whole RESP arrays of
 * bulk strings out of each client's buffer, and passes each one to the script. Requests are
 * appended to requests_ under mu_, so Requests and WaitForRequests can read them from the test
 * thread; the connection and read counts are atomics. The destructor sets stop_ and joins, which
 * waits for at most one 50 ms poll before the listener is closed.
 */
#include "cache_redis_peer.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tavtest {

namespace {

// Takes one whole request off the front of `in`; false when incomplete.
bool TakeRequest(std::string& in, std::vector<std::string>& request) {
    // Parses "*<count>\r\n" followed by count items of "$<len>\r\n<bytes>\r\n". For example,
    // "*1\r\n$4\r\nPING\r\n" yields {"PING"} and erases 14 bytes. Nothing is consumed until the
    // whole array is buffered, so a request split across reads is tried again after the next recv.
    if (in.empty() || in[0] != '*') return false;
    auto eol = in.find("\r\n");
    if (eol == std::string::npos) return false;
    const long count = std::strtol(in.c_str() + 1, nullptr, 10);
    std::size_t at = eol + 2;
    std::vector<std::string> items;
    for (long i = 0; i < count; ++i) {
        if (at >= in.size() || in[at] != '$') return false;
        eol = in.find("\r\n", at);
        if (eol == std::string::npos) return false;
        const std::size_t len = std::strtoul(in.c_str() + at + 1, nullptr, 10);
        // Needs the item header, len data bytes and the trailing CRLF; the trailer is skipped by
        // position and not checked.
        if (in.size() < eol + 2 + len + 2) return false;
        items.push_back(in.substr(eol + 2, len));
        at = eol + 2 + len + 2;
    }
    in.erase(0, at);
    request = std::move(items);
    return true;
}

}  // namespace

RedisScriptedPeer::RedisScriptedPeer(Script script) : script_(std::move(script)) {
    listen_fd_ = ListenOnLoopback(16, port_, "scripted redis peer");
    thread_ = std::thread([this] { Run(); });
}

RedisScriptedPeer::~RedisScriptedPeer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

std::vector<std::vector<std::string>> RedisScriptedPeer::Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

// Polls every 10 ms, and checks once more after the deadline so a request that arrives during the
// last sleep still counts.
bool RedisScriptedPeer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (Requests().size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Requests().size() >= count;
}

RedisScriptedPeer::Answer RedisScriptedPeer::Ordinary(const std::vector<std::string>& request) {
    if (!request.empty() && request[0] == "GET") return {"$-1\r\n"};
    return {"+OK\r\n"};
}

void RedisScriptedPeer::Run() {
    struct Client {
        int fd;
        std::string in;
    };
    std::vector<Client> clients;
    while (!stop_) {
        std::vector<pollfd> fds;
        fds.push_back({listen_fd_, POLLIN, 0});
        for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
        // The 50 ms timeout bounds how long the destructor waits for stop_ to be seen; timeouts
        // and poll errors both just start the next round.
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                clients.push_back({fd, std::string()});
                ++connections_;
            }
        }
        // fds[i] matches clients[i - 1] because an accepted client is only appended at the end. A
        // socket accepted above has no fds entry yet and is first polled in the next round.
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Client& c = clients[i - 1];
            char buf[65536];
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            // A hangup or error reads 0 or -1 and closes the client; bytes still buffered for that
            // client are not parsed.
            bool closed = n <= 0;
            if (n > 0) {
                c.in.append(buf, static_cast<std::size_t>(n));
                ++reads_;
            }
            std::vector<std::string> request;
            while (!closed && TakeRequest(c.in, request)) {
                std::size_t index;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    // The index is taken under the lock, so it counts requests across all
                    // connections; the script itself runs outside the lock.
                    index = requests_.size();
                    requests_.push_back(request);
                }
                const Answer answer = script_(request, index);
                if (!answer.bytes.empty()) ::send(c.fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
                // After a closing answer, the loop stops, and any further requests already
                // buffered on that connection are dropped.
                if (answer.close) closed = true;
            }
            if (closed) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
        // Closed clients are removed only after the loop, so fds and clients stay aligned while it
        // runs.
        std::vector<Client> open;
        for (auto& c : clients)
            if (c.fd >= 0) open.push_back(std::move(c));
        clients.swap(open);
    }
    for (auto& c : clients) ::close(c.fd);
}

}  // namespace tavtest
