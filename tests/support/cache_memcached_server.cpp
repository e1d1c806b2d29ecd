/*
 * Starts and queries a memcached process for tests. Memcached describes the program to
 * ServerProcess: its command-line arguments, a readiness probe that sends "version", a start wait
 * and a stop signal. MemcachedServer hands that description to ServerProcess. MemcachedCommand
 * opens one connection per request, sends the whole request and reads until ReplyComplete sees the
 * end of the reply. MemcachedTtl and MemcachedRawGet parse that text, and return a sentinel or
 * false instead of throwing when the server cannot be reached.
 */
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

int Connect(const std::string& address, int port) { return ConnectWithTimeout(address, port, std::chrono::seconds(2)); }

// A reply starting with VALUE (a get hit) is whole only once it ends in "END\r\n", because its
// data block may itself contain line ends. Any other reply, such as "EN\r\n" or "VERSION ...\r\n",
// is a single line. An empty string counts as incomplete.
bool ReplyComplete(const std::string& reply) {
    if (reply.rfind("VALUE", 0) == 0) {
        return reply.size() >= 5 && reply.compare(reply.size() - 5, 5, "END\r\n") == 0;
    }
    return reply.find("\r\n") != std::string::npos;
}

}  // namespace

namespace {

ServerProcess::Program Memcached(std::vector<std::string> extra_args) {
    ServerProcess::Program p;
    p.name = "memcached";
    // -U 0 turns UDP off and -m 16 caps memory at 16 megabytes. extra_args is moved into the
    // lambda, so each start rebuilds the same list for the given address and port.
    p.args = [extra_args = std::move(extra_args)](const std::string& address, int port) {
        std::vector<std::string> args{"-l", address, "-p", std::to_string(port), "-U", "0", "-m", "16"};
        // memcached refuses to run as root unless told which user to be.
        if (::geteuid() == 0) {
            args.push_back("-u");
            args.push_back("root");
        }
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        return args;
    };
    p.ready = [](const std::string& address, int port) {
        // An unreachable server gives an empty reply, which fails the prefix check, so the server
        // is not ready.
        return MemcachedCommand(address, port, "version\r\n").rfind("VERSION", 0) == 0;
    };
    p.start_wait = std::chrono::seconds(5);
    p.death_signal = SIGTERM;
    return p;
}

}  // namespace

MemcachedServer::MemcachedServer(std::vector<std::string> extra_args)
    : ServerProcess(Memcached(std::move(extra_args))) {}

MemcachedServer::MemcachedServer(std::string address, int port)
    : ServerProcess(Memcached({}), std::move(address), port) {}

bool MemcachedServer::Get(const std::string& key, std::string& value) const {
    return MemcachedRawGet(address(), port(), key, value);
}

std::string MemcachedCommand(int port, const std::string& request) {
    return MemcachedCommand("127.0.0.1", port, request);
}

std::string MemcachedCommand(const std::string& address, int port, const std::string& request) {
    const int fd = Connect(address, port);
    if (fd < 0) return std::string();
    std::string reply;
    // A short send counts as failure: the socket is closed and an empty reply is returned without
    // reading.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        char buf[4096];
        // Stops on a complete reply, a peer close or an error; in the last two cases a partial
        // reply is returned as it stands.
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
    // For meta get, "EN" means the key is missing (-2). A hit answers "HD" with the requested
    // flag, so the number after " t" is parsed: "HD t-1\r\n" gives -1. Anything else, including an
    // empty reply, gives -3.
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
    // A hit looks like "VALUE key flags bytes\r\n<data>\r\nEND\r\n", and the byte count is the
    // last field of the header line. For example, "VALUE k 0 5\r\nhello\r\nEND\r\n" gives length 5
    // and value "hello".
    if (reply.rfind("VALUE", 0) != 0) return false;
    const auto header_end = reply.find("\r\n");
    const auto last_space = reply.rfind(' ', header_end);
    const std::size_t length = std::strtoul(reply.c_str() + last_space + 1, nullptr, 10);
    value = reply.substr(header_end + 2, length);
    return true;
}

}  // namespace tavtest
