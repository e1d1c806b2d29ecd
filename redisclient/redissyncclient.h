// RedisSyncClient: the blocking Redis client. One command at a time: the
// request goes out in one write, the reply is read and parsed as it
// arrives, and the call returns the reply.
//
// A failure of the connection itself (write, read, a reply that cannot be
// parsed, bytes that follow the reply, the time limit) closes the
// connection and makes the state Unconnected, so a half-read reply can
// never be taken for the answer to a later command; such a command
// returns an error value with empty text. An error reply of the server is
// not a failure: it comes back as a value with the error flag set.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "redisclient/redisbuffer.h"
#include "redisclient/redisclientimpl.h"
#include "redisclient/redisvalue.h"

namespace redisclient {

class RedisSyncClient {
public:
    using State = RedisClientImpl::State;

    // A server that accepts and never answers must not hold the caller
    // (and the cache mutex with it) for ever.
    static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

    // Needs no running io_context: only blocking socket calls are made.
    explicit RedisSyncClient(boost::asio::io_context& io);
    ~RedisSyncClient();
    RedisSyncClient(const RedisSyncClient&) = delete;
    RedisSyncClient& operator=(const RedisSyncClient&) = delete;

    // True when connected; false with the reason in `errmsg`.
    bool connect(const boost::asio::ip::tcp::endpoint& endpoint, std::string& errmsg);
    bool connect(const boost::asio::ip::address& address, unsigned short port, std::string& errmsg);

    // Sends `cmd` with `args` and returns the reply. On a client that is
    // not connected the error handler gets "RedisClient::command called
    // with invalid state <state>" (the default handler throws it as
    // std::runtime_error out of this call).
    RedisValue command(std::string cmd, std::deque<RedisBuffer> args);

    // Sends every command (name first) in one write, then reads their
    // replies in order: one round trip for all. Failures as in command();
    // after a failure every reply is an error value with empty text.
    std::vector<RedisValue> pipeline(std::vector<std::deque<RedisBuffer>> commands);

    // Replaces the error handler; the default one throws std::runtime_error.
    void installErrorHandler(std::function<void(const std::string&)> handler);

    // Time limit of a connect and of a whole command; zero waits for ever.
    void setTimeout(std::chrono::milliseconds timeout);

    // The memory all the replies of one command or pipeline may take
    // together (counted as the parser counts its budget, at most its 32
    // MiB); a call whose replies go beyond it fails and drops the
    // connection. 0, the default: each reply has the parser's 32 MiB.
    void setCallBudget(std::size_t bytes);

    State state() const;

private:
    // Waits until the socket is ready to read (or write) or the deadline
    // passes; false with `ec` set on the time limit or a poll error.
    bool waitReady(bool for_write, std::chrono::steady_clock::time_point deadline,
                   boost::system::error_code& ec);
    std::size_t readSome(char* into, std::size_t size, std::chrono::steady_clock::time_point deadline);
    bool sendAll(const std::vector<char>& request, std::chrono::steady_clock::time_point deadline,
                 boost::system::error_code& ec);
    void applyTimeout(boost::system::error_code& ec);
    std::chrono::steady_clock::time_point deadlineFromNow() const;

    std::mutex mutex_;
    std::shared_ptr<RedisClientImpl> pimpl;
    std::chrono::milliseconds timeout_ = kDefaultTimeout;
};

}  // namespace redisclient
