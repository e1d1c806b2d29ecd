/*
 * Starts and queries a redis-server process for tests. Redis describes the program to
 * ServerProcess with persistence turned off. RedisRawCommand encodes one command as a RESP array,
 * sends it on a fresh connection and reads until RedisReplyLength sees a complete reply. ReplyAt
 * measures replies recursively, so an array is read together with all its nested items.
 * RedisRawGet and RedisTtl turn that raw reply into a value or a number.
 */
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

int Connect(const std::string& address, int port) { return ConnectWithTimeout(address, port, std::chrono::seconds(5)); }

// Length of the reply starting at `at`, 0 when incomplete.
std::size_t ReplyAt(const std::string& b, std::size_t at) {
    // Simple strings, errors and integers are one line. A bulk string adds n bytes plus CRLF after
    // its header: "$5\r\nhello\r\n" has a 4-byte line and a total of 4+5+2 = 11. A null "$-1\r\n"
    // or "*-1\r\n" is only its header line. An array sums its items, each measured from where the
    // previous one ended.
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
        // b.size() - at cannot underflow, because at < b.size() was checked on entry.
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

namespace {

ServerProcess::Program Redis(std::vector<std::string> extra_args) {
    ServerProcess::Program p;
    p.name = "redis-server";
    p.args = [extra_args = std::move(extra_args)](const std::string& address, int port) {
        // --save "" and --appendonly no turn off both persistence modes. Protected mode is off so
        // clients can connect on a non-loopback bind, and an empty --logfile sends the log to
        // standard output.
        std::vector<std::string> args{"--bind", address, "--port", std::to_string(port), "--save", "",
                                      "--appendonly", "no", "--protected-mode", "no", "--dir", "/tmp",
                                      "--logfile", ""};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        return args;
    };
    p.ready = [](const std::string& address, int port) {
        // Only the exact "+PONG\r\n" counts as ready; an error reply or an empty reply fails the
        // check.
        return RedisRawCommand(address, port, {"PING"}) == "+PONG\r\n";
    };
    p.start_wait = std::chrono::seconds(10);
    p.death_signal = SIGKILL;
    return p;
}

}  // namespace

RedisServer::RedisServer(std::vector<std::string> extra_args) : ServerProcess(Redis(std::move(extra_args))) {}

RedisServer::RedisServer(std::string address, int port) : ServerProcess(Redis({}), std::move(address), port) {}

bool RedisServer::Get(const std::string& key, std::string& value) const {
    return RedisRawGet(address(), port(), key, value);
}

std::string RedisRawCommand(const std::string& address, int port, const std::vector<std::string>& args) {
    const int fd = Connect(address, port);
    if (fd < 0) return std::string();
    // For example, {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"; the length prefixes let
    // arguments contain spaces or CRLF.
    std::string request = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto& a : args) request += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    std::string reply;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[65536];
        // Stops on a complete reply, a peer close or an error; in the last two cases the partial
        // bytes are returned.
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
    // A missing key ("$-1\r\n"), an error reply such as a wrong type, and an unreachable server
    // all give false. For "$5\r\nhello\r\n", the length 5 follows the '$' and the value is the 5
    // bytes after the header.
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
    // TTL answers with an integer reply such as ":42\r\n". An error or an unreachable server gives
    // -3, a value TTL itself never returns.
    if (reply.empty() || reply[0] != ':') return -3;
    return std::strtol(reply.c_str() + 1, nullptr, 10);
}

}  // namespace tavtest
