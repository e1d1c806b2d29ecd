/*
 * The blocking client's calls, each under `mutex_`. `connect` opens a non-blocking socket so that
 * connecting can be held to the deadline with `poll`, then turns it back to blocking with
 * `SO_RCVTIMEO` and `SO_SNDTIMEO` taken from the timeout. `pipeline` (and `command`, which wraps
 * one command in it) builds every command into one buffer and sends it with `sendAll`. It then
 * reads 4096-byte chunks with `readSome` and feeds them to the parser in `pimpl` until there are
 * as many replies as commands. A failed send, read, parse, trailing bytes or the deadline drops
 * the connection and returns one empty error value per command.
 */
#include "redisclient/redissyncclient.h"

#include <poll.h>
#include <sys/time.h>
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
    // This default handler's throw leaves `pipeline` only from its state check. Every later
    // failure is raised inside the try block, and the catch there takes it.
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
    boost::system::error_code ignored;
    if (pimpl->state == State::Connected) applyTimeout(ignored);
}

void RedisSyncClient::setCallBudget(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // 0 gives each reply the parser's whole per-reply budget. Any other value is shared, so all
    // the replies of one call draw on `bytes` together, which the parser holds to
    // `kMaxReplyBytes`.
    if (bytes == 0) {
        pimpl->parser.setBudget(RedisParser::kMaxReplyBytes, false);
    } else {
        pimpl->parser.setBudget(bytes, true);
    }
}

RedisSyncClient::State RedisSyncClient::state() const { return pimpl->state; }

std::chrono::steady_clock::time_point RedisSyncClient::deadlineFromNow() const {
    // A zero or negative timeout yields the maximum time point. `waitReady` treats it as no limit
    // (`poll` with -1), and the `EINTR` check in `readSome` always passes against it.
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
            // Adding 1 ms makes up for the truncation of `duration_cast`. With 1.7 ms left, count
            // is 1 and the wait is 2 ms, so `poll` does not wake just before the deadline. The cap
            // at 2^30 keeps the value within an int.
            wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        const int n = ::poll(&pfd, 1, wait_ms);
        // Readiness here includes `POLLERR` or `POLLHUP`. A return of 0 (poll timed out) or
        // `EINTR` loops back, so the remaining time is recomputed and a passed deadline gives
        // `timed_out`.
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
    // Any other state may reconnect; a socket still open from before is closed first.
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
        // On a non-blocking socket the handshake normally goes on after `EINPROGRESS`. After
        // `EINTR` it also continues on its own, so both wait until the socket is writable.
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
        // The state is left unchanged, so it still permits a later connect.
        socket.close(ignored);  // a later connect on this client may try again
        return false;
    }
    // Blocking from here on, each call held to the time limit by the
    // socket's own timeouts: one system call per read, as fast as it gets.
    socket.non_blocking(false, ec);
    if (!ec) applyTimeout(ec);
    if (ec) {
        errmsg = ec.message();
        boost::system::error_code ignored;
        socket.close(ignored);
        return false;
    }
    // Clears anything half-parsed from an earlier connection before the state says Connected.
    pimpl->parser.reset();
    pimpl->state = State::Connected;
    return true;
}

void RedisSyncClient::applyTimeout(boost::system::error_code& ec) {
    timeval tv{};
    // A zero timeout leaves `tv` zeroed, which for these options means no limit. For example, 2500
    // ms gives 2 s and 500000 µs. The options bound each system call, not a whole command;
    // `pipeline` checks the whole-call deadline itself.
    if (timeout_.count() > 0) {
        tv.tv_sec = static_cast<time_t>(timeout_.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout_.count() % 1000) * 1000);
    }
    const int fd = pimpl->socket.native_handle();
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
    }
}

bool RedisSyncClient::connect(const boost::asio::ip::address& address, unsigned short port,
                              std::string& errmsg) {
    return connect(boost::asio::ip::tcp::endpoint(address, port), errmsg);
}

std::size_t RedisSyncClient::readSome(char* into, std::size_t size,
                                      std::chrono::steady_clock::time_point deadline) {
    boost::system::error_code ec;
    for (;;) {
        // A blocking `recv`: the receive timeout makes it fail with `EAGAIN`/`EWOULDBLOCK`, and 0
        // means the peer closed. Every failure is thrown as `system_error`, which `pipeline`
        // catches.
        const ssize_t n = ::recv(pimpl->socket.native_handle(), into, size, 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
            ec = boost::asio::error::eof;
        } else if (errno == EINTR) {
            // A signal retries only while the deadline has not passed; without a deadline it
            // always retries.
            if (std::chrono::steady_clock::now() < deadline) continue;
            ec = boost::asio::error::timed_out;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            ec = boost::asio::error::timed_out;  // the socket's receive timeout
        } else {
            ec = boost::system::error_code(errno, boost::system::system_category());
        }
        throw boost::system::system_error(ec, "read_some");
    }
}

bool RedisSyncClient::sendAll(const std::vector<char>& request,
                              std::chrono::steady_clock::time_point deadline,
                              boost::system::error_code& ec) {
    std::size_t done = 0;
    while (done < request.size()) {
        // `MSG_NOSIGNAL` makes a closed peer give an `EPIPE` error instead of raising `SIGPIPE`. A
        // return of 0 is also reported as `EPIPE`.
        const ssize_t n = ::send(pimpl->socket.native_handle(), request.data() + done,
                                 request.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            // tried again below, within the time limit
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ec = boost::asio::error::timed_out;  // the socket's send timeout
            return false;
        } else {
            ec = boost::system::error_code(n < 0 ? errno : EPIPE, boost::system::system_category());
            return false;
        }
        // Each `send` blocks at most the socket's send timeout, so the whole-call deadline is
        // checked between partial sends.
        if (done < request.size() && std::chrono::steady_clock::now() >= deadline) {
            ec = boost::asio::error::timed_out;
            return false;
        }
    }
    return true;
}

RedisValue RedisSyncClient::command(std::string cmd, std::deque<RedisBuffer> args) {
    // One command is a pipeline of one: the same limits, checks and messages.
    args.push_front(RedisBuffer(cmd));
    std::vector<std::deque<RedisBuffer>> one;
    one.push_back(std::move(args));
    // `front()` has an element: `pipeline` with one command returns either its single reply or one
    // error value.
    return pipeline(std::move(one)).front();
}

std::vector<RedisValue> RedisSyncClient::pipeline(std::vector<std::deque<RedisBuffer>> commands) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RedisValue> replies;
    // One empty-text error value per command, the result of every failed call.
    const auto failed_all = [&commands] {
        return std::vector<RedisValue>(commands.size(), RedisValue::makeError(std::string()));
    };
    const State current = pimpl->state;
    if (current != State::Connected) {
        pimpl->errorHandler(std::string("RedisClient::command called with invalid state ") +
                            RedisClientImpl::stateName(current));
        return failed_all();
    }
    // An empty call sends nothing and leaves the shared budget as it was.
    if (commands.empty()) return replies;
    pimpl->parser.renewBudget();  // the replies of this call, held together

    bool failed = false;
    try {
        // One deadline covers the send and every read of the call.
        const auto deadline = deadlineFromNow();
        std::vector<char> request;
        for (const auto& args : commands) {
            const std::vector<char> one = RedisClientImpl::makeCommand(args);
            request.insert(request.end(), one.begin(), one.end());
        }
        // `failed` is set before the handler runs. A handler that returns stops the loops, and one
        // that throws lands in the catch below; both end with the connection dropped.
        auto failure = [this, &failed](const std::string& message) {
            failed = true;
            pimpl->errorHandler(message);
        };
        boost::system::error_code ec;
        if (!sendAll(request, deadline, ec)) failure(ec.message());

        std::array<char, kReadChunk> buf;
        while (!failed) {
            // Checked before each read because the socket timeout bounds only one `recv`. Without
            // it, a server sending a byte now and then could stretch the call without limit.
            if (std::chrono::steady_clock::now() >= deadline) {
                throw boost::system::system_error(boost::asio::error::timed_out, "read_some");
            }
            const std::size_t n = readSome(buf.data(), buf.size(), deadline);
            std::size_t pos = 0;
            while (pos < n && !failed) {
                // `parse` may stop at the end of one reply inside the chunk; the rest of the chunk
                // is fed again for the next reply of the pipeline. Incomplete uses all the bytes,
                // so `pos` reaches `n`.
                const auto step = pimpl->parser.parse(buf.data() + pos, n - pos);
                pos += step.first;
                if (step.second == RedisParser::Error) {
                    failure(pimpl->parserFailure());
                } else if (step.second == RedisParser::Complete) {
                    replies.push_back(pimpl->parser.result());
                    if (replies.size() == commands.size()) {
                        // As many replies as requests and nothing after.
                        if (pos != n) {
                            failure("[RedisClient] Protocol error: bytes after the reply");
                        } else {
                            return replies;
                        }
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        // Catches `readSome`'s errors, the read deadline and the default handler's
        // `runtime_error`, and reports them on stdout.
        std::cout << "RedisSyncClient::command Exception:" << e.what() << std::endl;
    }
    // Every path that did not return the replies ends here, so a half-read reply can never answer
    // a later call.
    pimpl->dropConnection();
    return failed_all();
}

}  // namespace redisclient
