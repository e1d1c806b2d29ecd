#include "cache_memcached_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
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
    timeval timeout{2, 0};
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

bool ReplyComplete(const std::string& reply) {
    if (reply.rfind("VALUE", 0) == 0) {
        return reply.size() >= 5 && reply.compare(reply.size() - 5, 5, "END\r\n") == 0;
    }
    return reply.find("\r\n") != std::string::npos;
}

}  // namespace

MemcachedServer::MemcachedServer(std::vector<std::string> extra_args)
    : extra_args_(std::move(extra_args)) {
    // A port that was free a moment ago may be taken by the time memcached
    // binds it; a few tries make that race harmless.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeTcpPort();
        if (Launch()) return;
    }
    throw std::runtime_error("memcached could not be started");
}

MemcachedServer::MemcachedServer(std::string address, int port)
    : address_(std::move(address)), port_(port) {
    Start();
}

MemcachedServer::~MemcachedServer() { Stop(); }

bool MemcachedServer::Get(const std::string& key, std::string& value) const {
    return MemcachedRawGet(address_, port_, key, value);
}

void MemcachedServer::Start() {
    if (running()) return;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (Launch()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // port still in TIME_WAIT
    }
    throw std::runtime_error("memcached could not be restarted");
}

bool MemcachedServer::Launch() {
    std::vector<std::string> args{"memcached", "-l", address_, "-p", std::to_string(port_),
                                  "-U", "0", "-m", "16"};
    // memcached refuses to run as root unless told which user to be.
    if (::geteuid() == 0) {
        args.push_back("-u");
        args.push_back("root");
    }
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The server must not outlive a test run that is killed.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, STDIN_FILENO);
            ::dup2(null_fd, STDOUT_FILENO);
            ::dup2(null_fd, STDERR_FILENO);
        }
        ::execvp("memcached", argv.data());
        ::_exit(127);
    }
    pid_ = pid;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // exited: port taken or no binary
            pid_ = -1;
            return false;
        }
        if (MemcachedCommand(address_, port_, "version\r\n").rfind("VERSION", 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    return false;
}

void MemcachedServer::Stop() {
    if (pid_ <= 0) return;
    // memcached holds nothing worth keeping here, and a polite SIGTERM
    // costs most of a second per server; tests stop and restart it often.
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string MemcachedCommand(int port, const std::string& request) {
    return MemcachedCommand("127.0.0.1", port, request);
}

std::string MemcachedCommand(const std::string& address, int port, const std::string& request) {
    const int fd = Connect(address, port);
    if (fd < 0) return std::string();
    std::string reply;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        char buf[4096];
        while (!ReplyComplete(reply)) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

long MemcachedTtl(int port, const std::string& key) {
    const std::string reply = MemcachedCommand(port, "mg " + key + " t\r\n");
    if (reply.rfind("EN", 0) == 0) return -2;
    const auto t = reply.find(" t");
    if (reply.rfind("HD", 0) != 0 || t == std::string::npos) return -3;
    return std::strtol(reply.c_str() + t + 2, nullptr, 10);
}

bool MemcachedRawGet(int port, const std::string& key, std::string& value) {
    return MemcachedRawGet("127.0.0.1", port, key, value);
}

bool MemcachedRawGet(const std::string& address, int port, const std::string& key,
                     std::string& value) {
    const std::string reply = MemcachedCommand(address, port, "get " + key + "\r\n");
    if (reply.rfind("VALUE", 0) != 0) return false;
    const auto header_end = reply.find("\r\n");
    const auto last_space = reply.rfind(' ', header_end);
    const std::size_t length = std::strtoul(reply.c_str() + last_space + 1, nullptr, 10);
    value = reply.substr(header_end + 2, length);
    return true;
}

}  // namespace tavtest
