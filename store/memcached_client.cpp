#include "store/memcached_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>

#include <boost/asio/ip/address.hpp>
#include <libmemcached/memcached.h>

#include "store/cache_helper_keys.h"
#include "store/memcached_reply.h"

namespace {

using Clock = std::chrono::steady_clock;

// memcached reads an expiration above 30 days as an absolute Unix time;
// longer lifetimes are turned into one so they do not expire at once.
constexpr unsigned int kLongestRelativeExpiration = 60 * 60 * 24 * 30;
// The latest absolute time memcached takes: a later one (a lifetime of
// 2^32 - 1 s, from a writer that passed -1) is acknowledged as stored and
// gone at once, so it is held at this one, far away as the writer meant.
constexpr time_t kLatestExpiration = std::numeric_limits<int32_t>::max();

time_t ExpirationOf(unsigned int lifetime, time_t now) {
    if (lifetime <= kLongestRelativeExpiration) return static_cast<time_t>(lifetime);
    return std::min<time_t>(now + static_cast<time_t>(lifetime), kLatestExpiration);
}

// The longest key the memcached text protocol carries.
constexpr std::size_t kLongestProtocolKey = 250;
// Answers are read in pieces of this size.
constexpr std::size_t kReadChunk = 4096;

// Whether the text protocol can carry `key` as one token of a command
// line: 1 to 250 bytes, none of them a blank or a control byte. A blank
// or a line end would split the line and let the value bytes run as
// commands of their own. Bytes above 0x7F (a UTF-8 key of a plug-in) are
// fine: the server splits its lines on blanks only.
bool IsMemcachedKey(const std::string& key) {
    if (key.empty() || key.size() > kLongestProtocolKey) return false;
    for (const char c : key) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    return true;
}

const char kKeyRule[] =
    " (a memcached key is 1 to 245 bytes without blanks or control bytes, so that key + \":time\" fits "
    "its 250)";

const char* Text(int rc) { return memcached_strerror(nullptr, static_cast<memcached_return_t>(rc)); }

// A failed answer as libmemcached names it.
int Code(MemcachedReply::Failure failure) {
    switch (failure) {
        case MemcachedReply::Failure::None: return MEMCACHED_SUCCESS;
        case MemcachedReply::Failure::Protocol: return MEMCACHED_PROTOCOL_ERROR;
        case MemcachedReply::Failure::TooBig: return MEMCACHED_E2BIG;
        case MemcachedReply::Failure::NotStored: return MEMCACHED_NOTSTORED;
        case MemcachedReply::Failure::Error: return MEMCACHED_ERROR;
        case MemcachedReply::Failure::ServerError: return MEMCACHED_SERVER_ERROR;
        case MemcachedReply::Failure::OutOfMemory: return MEMCACHED_SERVER_MEMORY_ALLOCATION_FAILURE;
        case MemcachedReply::Failure::ClientError: return MEMCACHED_CLIENT_ERROR;
    }
    return MEMCACHED_PROTOCOL_ERROR;
}

int WaitFor(int fd, short events, Clock::time_point deadline) {
    pollfd pfd{};
    pfd.fd = fd;
    pfd.events = events;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return MEMCACHED_TIMEOUT;
        const int n = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
        if (n > 0) return MEMCACHED_SUCCESS;  // ready, or an error the next call reports
        if (n < 0 && errno != EINTR) return MEMCACHED_ERRNO;
    }
}

}  // namespace

MemcachedClient::MemcachedClient(const std::string& host, unsigned short port,
                                 std::chrono::milliseconds timeout)
    : timeout_(timeout) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (ec) {
        std::cout << "memcached: \"" << host << "\" is not a numeric address" << std::endl;
        return;
    }
    endpoint_ = boost::asio::ip::tcp::endpoint(address, port);
    valid_address_ = true;
}

MemcachedClient::~MemcachedClient() { Close(); }

void MemcachedClient::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int MemcachedClient::Connect(Deadline deadline) {
    if (!valid_address_) return MEMCACHED_CONNECTION_FAILURE;
    fd_ = ::socket(endpoint_.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return MEMCACHED_CONNECTION_FAILURE;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, endpoint_.data(), static_cast<socklen_t>(endpoint_.size())) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            Close();
            return MEMCACHED_CONNECTION_FAILURE;
        }
        const int rc = WaitFor(fd_, POLLOUT, deadline);
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (rc != MEMCACHED_SUCCESS ||
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
            Close();
            return rc == MEMCACHED_TIMEOUT ? MEMCACHED_TIMEOUT : MEMCACHED_CONNECTION_FAILURE;
        }
    }
    return MEMCACHED_SUCCESS;
}

int MemcachedClient::Ready(Deadline deadline) {
    if (fd_ >= 0) {
        // A kept connection must be silent between calls: a byte waiting
        // is a late answer to an earlier command, and end of file a server
        // that hung up. Either way it is replaced.
        char byte;
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) Close();
    }
    if (fd_ >= 0) return MEMCACHED_SUCCESS;
    return Connect(deadline);
}

int MemcachedClient::Send(const std::string& header, const char* data, std::size_t length,
                          Deadline deadline) {
    static const char kEnd[] = "\r\n";
    iovec parts[3] = {{const_cast<char*>(header.data()), header.size()},
                      {const_cast<char*>(data), length},
                      {const_cast<char*>(kEnd), data != nullptr ? 2u : 0u}};
    iovec* next = parts;
    int left = 3;
    while (left > 0) {
        if (next->iov_len == 0) {
            ++next;
            --left;
            continue;
        }
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = static_cast<std::size_t>(left);
        const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return MEMCACHED_WRITE_FAILURE;
            const int rc = WaitFor(fd_, POLLOUT, deadline);
            if (rc != MEMCACHED_SUCCESS) return rc;
            continue;
        }
        auto sent = static_cast<std::size_t>(n);
        while (left > 0 && sent >= next->iov_len) {
            sent -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + sent;
            next->iov_len -= sent;
        }
    }
    return MEMCACHED_SUCCESS;
}

int MemcachedClient::Await(MemcachedReply& reply, Deadline deadline) {
    char buf[kReadChunk];
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0) return MEMCACHED_CONNECTION_FAILURE;  // the server hung up mid-answer
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return MEMCACHED_READ_FAILURE;
            const int rc = WaitFor(fd_, POLLIN, deadline);
            if (rc != MEMCACHED_SUCCESS) return rc;
            continue;
        }
        const auto step = reply.parse(buf, static_cast<std::size_t>(n));
        if (step.second == MemcachedReply::Failed) return Code(reply.failure());
        if (step.second == MemcachedReply::Complete)
            return step.first == static_cast<std::size_t>(n) ? MEMCACHED_SUCCESS : MEMCACHED_PROTOCOL_ERROR;
    }
}

int MemcachedClient::Store(const std::string& key, const char* data, std::size_t length,
                           long long expiration, Deadline deadline) {
    const std::string header =
        "set " + key + " 0 " + std::to_string(expiration) + " " + std::to_string(length) + "\r\n";
    MemcachedReply reply(MemcachedReply::Kind::Set);
    int rc = Send(header, data != nullptr ? data : "", length, deadline);
    if (rc == MEMCACHED_SUCCESS) rc = Await(reply, deadline);
    return rc;
}

bool MemcachedClient::set(const std::string& key, const char* value, std::size_t length,
                          unsigned int lifetime) {
    if (value == nullptr && length != 0) return false;
    const std::string time_key = cache_keys::TimeCompanion(key);
    // Both keys are checked before anything is sent: a value is never
    // stored without its companion for want of room in the key.
    if (!IsMemcachedKey(key) || !IsMemcachedKey(time_key)) {
        std::cout << " SetCacheValue fail:" << cache_keys::Shown(key) << kKeyRule << std::endl;
        return false;
    }
    const time_t now = std::time(nullptr);
    const std::string time_text = std::to_string(now);
    const time_t expiration = ExpirationOf(lifetime, now);
    const Deadline deadline = Clock::now() + timeout_;

    int rc = Ready(deadline);
    if (rc == MEMCACHED_SUCCESS) rc = Store(key, value, length, expiration, deadline);
    if (rc != MEMCACHED_SUCCESS) {
        Close();
        std::cout << "memcached set is failed:" << Text(rc) << std::endl;
        return false;
    }
    rc = Store(time_key, time_text.data(), time_text.size(), expiration, deadline);
    if (rc != MEMCACHED_SUCCESS) {
        Close();
        std::cout << "memcached timekey set is failed:" << Text(rc) << std::endl;
        return false;
    }
    return true;
}

bool MemcachedClient::get(const std::string& key, std::string& value) {
    // A key the protocol cannot carry holds no value; it never reaches
    // the server, where "get a b" would ask for two keys.
    if (!IsMemcachedKey(key)) return false;
    const Deadline deadline = Clock::now() + timeout_;
    int rc = Ready(deadline);
    if (rc != MEMCACHED_SUCCESS) {
        // A server away says so at every write; reads stay quiet.
        return false;
    }
    MemcachedReply reply(MemcachedReply::Kind::Get, key);
    rc = Send("get " + key + "\r\n", nullptr, 0, deadline);
    if (rc == MEMCACHED_SUCCESS) rc = Await(reply, deadline);
    if (rc != MEMCACHED_SUCCESS) {
        Close();
        std::cout << "memcached get is failed:" << Text(rc) << std::endl;
        return false;
    }
    if (reply.found()) value = std::move(reply.value());
    return reply.found();
}
