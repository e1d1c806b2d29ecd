// RedisClientImpl: the connection object both Redis clients share: the
// socket, the reply parser, the state and the error handler, and for the
// asynchronous client its queues and subscription tables.
//
// The blocking client uses only the socket's blocking calls, under its own
// mutex. The asynchronous client runs every handler of a connection on the
// connection's strand; each pending operation holds the object alive.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "redisclient/redisbuffer.h"
#include "redisclient/redisparser.h"
#include "redisclient/redisvalue.h"

namespace redisclient {

class RedisClientImpl : public std::enable_shared_from_this<RedisClientImpl> {
public:
    enum class State { Unconnected, Connecting, Connected, Subscribed, Closed };

    using ReplyHandler = std::function<void(RedisValue)>;
    using MessageHandler = std::function<void(std::vector<char>)>;
    using ConnectHandler = std::function<void(bool, const std::string&)>;

    explicit RedisClientImpl(boost::asio::io_context& io);
    ~RedisClientImpl();
    RedisClientImpl(const RedisClientImpl&) = delete;
    RedisClientImpl& operator=(const RedisClientImpl&) = delete;

    // "*<items>\r\n" then "$<length>\r\n<bytes>\r\n" per item, the command
    // name first, in one buffer.
    static std::vector<char> makeCommand(const std::deque<RedisBuffer>& items);
    static const char* stateName(State state);

    // Shuts the socket down and closes it, forgets the subscriptions;
    // the state becomes Closed. Nothing when already Closed.
    void close();
    // The closing itself, for a state already set to Closed.
    void closeSocket();

    // Passes the value's text to the error handler.
    void reportError(const RedisValue& error);

    // What to report after the parser refused a reply: malformed bytes,
    // or a reply over the parser's budget.
    std::string parserFailure() const;

    // Closes the socket after a failure of the connection itself and
    // clears everything read or queued for it, so that nothing half read
    // can be taken for a later reply. The state becomes Unconnected: the
    // owner may connect again.
    void dropConnection();

    // ---- the asynchronous client (all on the strand) ----
    void asyncConnect(const boost::asio::ip::tcp::endpoint& endpoint, ConnectHandler handler);
    void queueCommand(std::vector<char> request, ReplyHandler handler);
    // Registers the message handler and sends "subscribe"/"psubscribe"
    // (`command`) for `channel`. Returns the subscription's id.
    std::size_t subscribe(const std::string& command, const std::string& channel,
                          MessageHandler message, ReplyHandler reply);
    void singleShotSubscribe(const std::string& command, const std::string& channel,
                             MessageHandler message, ReplyHandler reply);
    void unsubscribe(const std::string& command, std::size_t id, const std::string& channel,
                     ReplyHandler reply);

    boost::asio::io_context& io;
    boost::asio::io_context::strand strand;
    boost::asio::ip::tcp::socket socket;
    RedisParser parser;
    std::function<void(const std::string&)> errorHandler;
    std::atomic<State> state{State::Unconnected};

private:
    void onConnect(const boost::system::error_code& ec, const ConnectHandler& handler);
    void startWrite();
    void onWrite(const boost::system::error_code& ec, std::size_t generation);
    void startRead();
    void onRead(const boost::system::error_code& ec, std::size_t size, std::size_t generation);
    void dispatchReply(RedisValue reply);
    void dispatchMessage(const std::string& key, const std::vector<char>& payload);
    // A failure of the asynchronous connection: drop it, answer every
    // waiting reply handler with an error value, then tell the error
    // handler.
    void fail(const std::string& message);
    void sendOnStrand(const std::string& command, const std::string& channel, ReplyHandler reply);
    // Whether the connection takes a request now. When it does not, the
    // request's handler gets an error value naming the state, except for
    // a client its owner closed.
    bool acceptsRequests(const ReplyHandler& handler);
    void enterSubscribed();

    std::array<char, 4096> buf_{};
    std::atomic<std::size_t> subscribeSeq_{0};
    std::queue<ReplyHandler> handlers_;
    std::deque<std::vector<char>> dataQueued_;
    bool writing_ = false;
    // Counts connections (and their ends): completions of an earlier one
    // are recognised and ignored.
    std::size_t generation_ = 0;
    std::multimap<std::string, std::pair<std::size_t, MessageHandler>> subscriptions_;
    std::multimap<std::string, MessageHandler> oneShotSubscriptions_;
};

}  // namespace redisclient
