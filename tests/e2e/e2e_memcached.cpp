/*
 * Runs a memcached child process for the tests and talks to it in the text protocol over
 * short-lived TCP connections. Start retries Launch, which forks and execs memcached on
 * address_:kPort and then polls a version command until it answers. Stop kills and reaps the child
 * by pid_, which is -1 whenever none runs. Command opens one connection per request and reads
 * until ReplyComplete judges the reply whole, and Get parses a get reply out of that text.
 */
#include "e2e_memcached.h"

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
#include <vector>

namespace e2e {

namespace {

// Returns a connected socket or -1; the 2 s send and receive timeouts bound every later send and
// recv on it, so an unresponsive server ends a Command instead of blocking the test.
int Connect(const std::string& address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A get hit is complete only once END\r\n follows the data block; any other reply, such as VERSION
// or a bare END for a miss, is one line.
bool ReplyComplete(const std::string& reply) {
    if (reply.rfind("VALUE", 0) == 0)
        return reply.size() >= 5 && reply.compare(reply.size() - 5, 5, "END\r\n") == 0;
    return reply.find("\r\n") != std::string::npos;
}

}  // namespace

E2EMemcached::E2EMemcached(std::string address) : address_(std::move(address)) { Start(); }

E2EMemcached::~E2EMemcached() { Stop(); }

void E2EMemcached::Start() {
    // A running child makes Start do nothing, so it can be called repeatedly.
    if (pid_ > 0) return;
    // The port may still be in TIME_WAIT from the previous run.
    for (int attempt = 0; attempt < 30; ++attempt) {
        if (Launch()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Reached after 30 failed launches, about 3 s of pauses plus each launch's own probing.
    throw std::runtime_error("memcached could not be started on " + address_ + ":11211");
}

bool E2EMemcached::Launch() {
    // -U 0 turns off the UDP listener and -m 16 caps memory at 16 MB, leaving only TCP on kPort.
    std::vector<std::string> args{"memcached", "-l", address_, "-p", std::to_string(kPort),
                                  "-U", "0", "-m", "16"};
    if (::geteuid() == 0) {  // memcached refuses root unless told which user to be
        args.push_back("-u");
        args.push_back("root");
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a killed test
        // If the parent died before prctl took effect, the death signal would never come, so the
        // child exits instead.
        if (::getppid() != parent) ::_exit(127);
        // The server's output goes to /dev/null so it stays out of the test output.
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
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // the address is taken, or no binary
            pid_ = -1;
            return false;
        }
        // A reply starting with VERSION shows the server is listening; a refused connection gives
        // an empty reply, and polling continues every 20 ms for up to 5 s.
        if (Command("version\r\n").rfind("VERSION", 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Timed out: the child is killed and reaped, leaving pid_ at -1 for the next attempt.
    Stop();
    return false;
}

void E2EMemcached::Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // A wait interrupted by a signal is retried so the killed child is reaped before pid_ is
    // cleared.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string E2EMemcached::Command(const std::string& request) const {
    const int fd = Connect(address_, kPort);
    if (fd < 0) return std::string();
    std::string reply;
    // A short send yields an empty reply; recv stops at end of stream, an error or the 2 s
    // timeout, possibly leaving a partial reply.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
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

bool E2EMemcached::Get(const std::string& key, std::string& value) const {
    const std::string reply = Command("get " + key + "\r\n");
    if (reply.rfind("VALUE", 0) != 0) return false;
    const auto header_end = reply.find("\r\n");
    // The byte count is the last field of the VALUE header. For VALUE 7_temp 0
    // 4\r\n23.5\r\nEND\r\n, header_end is 16, length 4 and the value 23.5.
    const auto last_space = reply.rfind(' ', header_end);
    const std::size_t length = std::strtoul(reply.c_str() + last_space + 1, nullptr, 10);
    value = reply.substr(header_end + 2, length);
    return true;
}

}  // namespace e2e
