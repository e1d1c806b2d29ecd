#include "cache_redis_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "test_support.h"

namespace tavtest {

namespace {

int Connect(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        ::close(fd);
        return -1;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Length of the reply starting at `at`, 0 when incomplete.
std::size_t ReplyAt(const std::string& b, std::size_t at) {
    if (at >= b.size()) return 0;
    const auto eol = b.find("\r\n", at);
    if (eol == std::string::npos) return 0;
    const std::size_t line = eol + 2 - at;
    const char type = b[at];
    if (type == '+' || type == '-' || type == ':') return line;
    const long n = std::strtol(b.c_str() + at + 1, nullptr, 10);
    if (type == '$') {
        if (n < 0) return line;
        const std::size_t total = line + static_cast<std::size_t>(n) + 2;
        return b.size() - at >= total ? total : 0;
    }
    if (type == '*') {
        std::size_t total = line;
        for (long i = 0; i < n; ++i) {
            const std::size_t item = ReplyAt(b, at + total);
            if (item == 0) return 0;
            total += item;
        }
        return total;
    }
    return line;  // not a reply we know: hand it back whole
}

}  // namespace

std::size_t RedisReplyLength(const std::string& bytes) { return ReplyAt(bytes, 0); }

RedisServer::RedisServer(std::vector<std::string> extra_args) : extra_args_(std::move(extra_args)) {
    // A port that was free a moment ago may be taken by the time the
    // server binds it; a few tries make that race harmless.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeTcpPort();
        if (Launch()) return;
    }
    throw std::runtime_error("redis-server could not be started");
}

RedisServer::RedisServer(std::string address, int port) : address_(std::move(address)), port_(port) {
    Start();
}

RedisServer::~RedisServer() { Stop(); }

bool RedisServer::Get(const std::string& key, std::string& value) const {
    return RedisRawGet(address_, port_, key, value);
}

void RedisServer::Start() {
    if (running()) return;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (Launch()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // port still in TIME_WAIT
    }
    throw std::runtime_error("redis-server could not be restarted");
}

bool RedisServer::Launch() {
    std::vector<std::string> args{"redis-server", "--bind", address_, "--port", std::to_string(port_),
                                  "--save", "", "--appendonly", "no", "--protected-mode", "no",
                                  "--dir", "/tmp", "--logfile", ""};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The server must not outlive a test run that is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, STDIN_FILENO);
            ::dup2(null_fd, STDOUT_FILENO);
            ::dup2(null_fd, STDERR_FILENO);
        }
        ::execvp("redis-server", argv.data());
        ::_exit(127);
    }
    pid_ = pid;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // exited: port taken or no binary
            pid_ = -1;
            return false;
        }
        if (RedisRawCommand(address_, port_, {"PING"}) == "+PONG\r\n") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    return false;
}

void RedisServer::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string RedisRawCommand(const std::string& address, int port, const std::vector<std::string>& args) {
    const int fd = Connect(address, port);
    if (fd < 0) return std::string();
    std::string request = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto& a : args) request += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    std::string reply;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[65536];
        while (RedisReplyLength(reply) == 0) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

std::string RedisRawCommand(int port, const std::vector<std::string>& args) {
    return RedisRawCommand("127.0.0.1", port, args);
}

bool RedisRawGet(const std::string& address, int port, const std::string& key, std::string& value) {
    const std::string reply = RedisRawCommand(address, port, {"GET", key});
    if (reply.empty() || reply[0] != '$' || reply.rfind("$-1", 0) == 0) return false;
    const auto header_end = reply.find("\r\n");
    const std::size_t length = std::strtoul(reply.c_str() + 1, nullptr, 10);
    value = reply.substr(header_end + 2, length);
    return true;
}

bool RedisRawGet(int port, const std::string& key, std::string& value) {
    return RedisRawGet("127.0.0.1", port, key, value);
}

long RedisTtl(int port, const std::string& key) {
    const std::string reply = RedisRawCommand(port, {"TTL", key});
    if (reply.empty() || reply[0] != ':') return -3;
    return std::strtol(reply.c_str() + 1, nullptr, 10);
}

}  // namespace tavtest
