#include "redisclient/redissyncclient.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>
#include <stdexcept>

#include <boost/asio/buffer.hpp>
#include <boost/system/system_error.hpp>

namespace redisclient {

namespace {

// The reply is read in pieces of this size and parsed as it arrives.
constexpr std::size_t kReadChunk = 4096;

}  // namespace

RedisSyncClient::RedisSyncClient(boost::asio::io_context& io)
    : pimpl(std::make_shared<RedisClientImpl>(io)) {
    pimpl->errorHandler = [](const std::string& message) { throw std::runtime_error(message); };
}

RedisSyncClient::~RedisSyncClient() { pimpl->close(); }

void RedisSyncClient::installErrorHandler(std::function<void(const std::string&)> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    pimpl->errorHandler = std::move(handler);
}

void RedisSyncClient::setTimeout(std::chrono::milliseconds timeout) {
    std::lock_guard<std::mutex> lock(mutex_);
    timeout_ = timeout;
}

RedisSyncClient::State RedisSyncClient::state() const { return pimpl->state; }

std::chrono::steady_clock::time_point RedisSyncClient::deadlineFromNow() const {
    if (timeout_.count() <= 0) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::now() + timeout_;
}

bool RedisSyncClient::waitReady(bool for_write, std::chrono::steady_clock::time_point deadline,
                                boost::system::error_code& ec) {
    pollfd pfd{};
    pfd.fd = pimpl->socket.native_handle();
    pfd.events = for_write ? POLLOUT : POLLIN;
    for (;;) {
        int wait_ms = -1;
        if (deadline != std::chrono::steady_clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ec = boost::asio::error::timed_out;
                return false;
            }
            wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        const int n = ::poll(&pfd, 1, wait_ms);
        if (n > 0) return true;  // ready, or an error the next call reports
        if (n < 0 && errno != EINTR) {
            ec = boost::system::error_code(errno, boost::system::system_category());
            return false;
        }
    }
}

bool RedisSyncClient::connect(const boost::asio::ip::tcp::endpoint& endpoint, std::string& errmsg) {
    std::lock_guard<std::mutex> lock(mutex_);
    const State current = pimpl->state;
    if (current == State::Connected || current == State::Subscribed) {
        errmsg = std::string("RedisSyncClient::connect called on socket with state ") +
                 RedisClientImpl::stateName(current);
        return false;
    }
    auto& socket = pimpl->socket;
    boost::system::error_code ec;
    if (socket.is_open()) socket.close(ec);
    ec.clear();
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    // Non-blocking underneath, so that connect, write and read can all be
    // held to the time limit with poll.
    if (!ec) socket.non_blocking(true, ec);
    if (!ec) {
        const auto deadline = deadlineFromNow();
        if (::connect(socket.native_handle(), endpoint.data(),
                      static_cast<socklen_t>(endpoint.size())) != 0) {
            if (errno == EINPROGRESS || errno == EINTR) {
                if (waitReady(true, deadline, ec)) {
                    int so_error = 0;
                    socklen_t len = sizeof so_error;
                    ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &len);
                    if (so_error != 0) ec = boost::system::error_code(so_error, boost::system::system_category());
                }
            } else {
                ec = boost::system::error_code(errno, boost::system::system_category());
            }
        }
    }
    if (ec) {
        errmsg = ec.message();
        boost::system::error_code ignored;
        socket.close(ignored);  // a later connect on this client may try again
        return false;
    }
    pimpl->parser.reset();
    pimpl->state = State::Connected;
    return true;
}

bool RedisSyncClient::connect(const boost::asio::ip::address& address, unsigned short port,
                              std::string& errmsg) {
    return connect(boost::asio::ip::tcp::endpoint(address, port), errmsg);
}

std::size_t RedisSyncClient::readSome(char* into, std::size_t size,
                                      std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = pimpl->socket.read_some(boost::asio::buffer(into, size), ec);
        if (!ec && n > 0) return n;
        if (ec == boost::asio::error::would_block || (!ec && n == 0)) {
            if (waitReady(false, deadline, ec)) continue;
        }
        throw boost::system::system_error(ec, "read_some");
    }
}

RedisValue RedisSyncClient::command(std::string cmd, std::deque<RedisBuffer> args) {
    std::lock_guard<std::mutex> lock(mutex_);  // released on every path, throws included
    const State current = pimpl->state;
    if (current != State::Connected) {
        pimpl->errorHandler(std::string("RedisClient::command called with invalid state ") +
                            RedisClientImpl::stateName(current));
        return RedisValue::makeError(std::string());
    }

    bool failed = false;
    try {
        const auto deadline = deadlineFromNow();
        args.push_front(RedisBuffer(cmd));
        const std::vector<char> request = RedisClientImpl::makeCommand(args);
        // A handler that returns instead of throwing still ends the command.
        auto failure = [this, &failed](const std::string& message) {
            failed = true;
            pimpl->errorHandler(message);
        };
        std::size_t written = 0;
        while (written < request.size()) {
            boost::system::error_code ec;
            written += pimpl->socket.write_some(
                boost::asio::buffer(request.data() + written, request.size() - written), ec);
            if (ec == boost::asio::error::would_block) {
                if (waitReady(true, deadline, ec)) continue;
            }
            if (ec) {
                failure(ec.message());
                break;
            }
        }

        std::array<char, kReadChunk> buf;
        while (!failed) {
            const std::size_t n = readSome(buf.data(), buf.size(), deadline);
            std::size_t pos = 0;
            while (pos < n && !failed) {
                const auto step = pimpl->parser.parse(buf.data() + pos, n - pos);
                pos += step.first;
                if (step.second == RedisParser::Error) {
                    failure("[RedisClient] Parser error");
                } else if (step.second == RedisParser::Complete) {
                    // One request, one reply: anything more means the
                    // stream is no longer in step with our requests.
                    if (pos != n) {
                        failure("[RedisClient] Protocol error: bytes after the reply");
                    } else {
                        return pimpl->parser.result();
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        // runtime_error from the error handler or the read, and also
        // anything else (an allocation failure): none may leave the call.
        std::cout << "RedisSyncClient::command Exception:" << e.what() << std::endl;
    }
    pimpl->dropConnection();
    return RedisValue::makeError(std::string());
}

}  // namespace redisclient
