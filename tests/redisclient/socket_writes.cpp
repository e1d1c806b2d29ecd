/*
 * Counts the send and sendmsg calls this program makes that move bytes to a watched loopback port.
 * The functions defined here take the place of the C library's for this program; each forwards to
 * the next definition and then passes its result to Note. SocketWriteCounter and the wrappers
 * share two atomics: the constructor claims the port and zeroes the count, the destructor releases
 * the port, and Count reads the count.
 */
#include "socket_writes.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <stdexcept>

namespace {

std::atomic<int> g_port{0};  // 0: nothing watched
std::atomic<int> g_writes{0};

template <class Fn>
Fn Next(const char* name) {
    // The definition after this program's: the C library's, or a
    // sanitizer's wrapper of it.
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

void Note(int fd, ssize_t sent) {
    const int port = g_port.load();
    // Failed calls and calls that sent nothing never count.
    if (port == 0 || sent <= 0) return;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Only IPv4 peers are considered; a descriptor without a peer makes getpeername fail, and the
    // call is ignored.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.ss_family != AF_INET)
        return;
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    if (ntohl(in.sin_addr.s_addr) == INADDR_LOOPBACK && ntohs(in.sin_port) == port) ++g_writes;
}

}  // namespace

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    // The static resolves the next definition only once, on the first call.
    static const auto next = Next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
    const ssize_t sent = next(fd, message, flags);
    Note(fd, sent);
    return sent;
}

extern "C" ssize_t send(int fd, const void* bytes, size_t length, int flags) {
    static const auto next = Next<ssize_t (*)(int, const void*, size_t, int)>("send");
    const ssize_t sent = next(fd, bytes, length, flags);
    Note(fd, sent);
    return sent;
}

namespace tavtest {

SocketWriteCounter::SocketWriteCounter(int port) {
    int idle = 0;
    // compare_exchange only succeeds while the port is 0, so constructing a second counter while
    // one is alive throws.
    if (!g_port.compare_exchange_strong(idle, port)) throw std::logic_error("a write counter is already watching");
    g_writes = 0;
}

SocketWriteCounter::~SocketWriteCounter() { g_port = 0; }

int SocketWriteCounter::Count() const { return g_writes.load(); }

}  // namespace tavtest
