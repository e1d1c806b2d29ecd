// RedisAsyncClient: the asynchronous Redis client. Commands are queued
// with a reply handler and written and read on the io_context, the queued
// requests going out together in one gathering write; replies come back
// in order. It also offers publish/subscribe with message handlers per
// channel or pattern.
//
// Every handler of a connection runs on the connection's strand. Failures
// go to the error handler (the default one throws std::runtime_error out
// of the thread that runs the io_context): install one that does not.
// After a failure the connection is closed, every reply handler still
// waiting receives an error value, and the client may connect again.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "redisclient/redisbuffer.h"
#include "redisclient/redisclientimpl.h"
#include "redisclient/redisvalue.h"

namespace redisclient {

class RedisAsyncClient {
public:
    using State = RedisClientImpl::State;
    using ReplyHandler = RedisClientImpl::ReplyHandler;
    using MessageHandler = RedisClientImpl::MessageHandler;
    using ConnectHandler = RedisClientImpl::ConnectHandler;

    // What a subscription returns, for unsubscribing it later.
    struct Handle {
        std::size_t id = 0;
        std::string channel;
    };

    explicit RedisAsyncClient(boost::asio::io_context& io);
    ~RedisAsyncClient();
    RedisAsyncClient(const RedisAsyncClient&) = delete;
    RedisAsyncClient& operator=(const RedisAsyncClient&) = delete;

    // Calls `handler` with (true, "") once connected, else with false and
    // the reason. Only an unconnected or closed client connects.
    void connect(const boost::asio::ip::tcp::endpoint& endpoint, ConnectHandler handler);
    void connect(const boost::asio::ip::address& address, unsigned short port, ConnectHandler handler);

    bool isConnected() const;
    State state() const;
    // Whether commands may be sent now (state Connected). Only a hint: the
    // connection may fail right after the look.
    bool stateValid() const;

    void installErrorHandler(std::function<void(const std::string&)> handler);

    // Queues `cmd` with `args` (the bytes are copied at once); `handler`
    // gets the reply. A command that reaches the strand when the client is
    // not connected (never was, or its connection failed meanwhile) gets
    // an error value "RedisClient::command called with invalid state ...".
    void command(std::string cmd, std::deque<RedisBuffer> args, ReplyHandler handler = nullptr);
    void publish(const std::string& channel, const RedisBuffer& msg, ReplyHandler handler = nullptr);

    // Message handlers get each payload of the channel (or the pattern's
    // channels); `handler` gets the server's confirmation. The client
    // stays Subscribed from then on. A subscription that reaches the
    // strand when the client is neither Connected nor Subscribed is not
    // made, and `handler` gets an error value as a command would.
    Handle subscribe(const std::string& channel, MessageHandler msgHandler,
                     ReplyHandler handler = nullptr);
    Handle psubscribe(const std::string& pattern, MessageHandler msgHandler,
                      ReplyHandler handler = nullptr);
    // As above, for the first message only.
    void singleShotSubscribe(const std::string& channel, MessageHandler msgHandler,
                             ReplyHandler handler = nullptr);
    void singleShotPSubscribe(const std::string& pattern, MessageHandler msgHandler,
                              ReplyHandler handler = nullptr);
    // Removes the subscription's handler; the server is told once no
    // handler of that channel or pattern is left.
    void unsubscribe(const Handle& handle);
    void punsubscribe(const Handle& handle);

private:
    std::shared_ptr<RedisClientImpl> pimpl;
};

}  // namespace redisclient
