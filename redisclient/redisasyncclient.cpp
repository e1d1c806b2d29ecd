#include "redisclient/redisasyncclient.h"

#include <stdexcept>

#include <boost/asio/post.hpp>

namespace redisclient {

namespace {

bool MaySubscribe(RedisClientImpl::State state) {
    return state == RedisClientImpl::State::Connected || state == RedisClientImpl::State::Subscribed;
}

}  // namespace

RedisAsyncClient::RedisAsyncClient(boost::asio::io_context& io)
    : pimpl(std::make_shared<RedisClientImpl>(io)) {
    pimpl->errorHandler = [](const std::string& message) { throw std::runtime_error(message); };
}

RedisAsyncClient::~RedisAsyncClient() {
    // Closed at once, so that completions still pending call no handler of
    // an owner that is going away; the socket itself belongs to the
    // strand's handlers and is closed there. Pending completions hold the
    // connection object until they have run.
    const State previous = pimpl->state.exchange(State::Closed);
    if (previous == State::Closed) return;
    if (pimpl->io.stopped()) {
        pimpl->closeSocket();
    } else {
        boost::asio::post(pimpl->strand, [impl = pimpl] { impl->closeSocket(); });
    }
}

void RedisAsyncClient::connect(const boost::asio::ip::tcp::endpoint& endpoint,
                               ConnectHandler handler) {
    auto expected = pimpl->state.load();
    if ((expected == State::Unconnected || expected == State::Closed) &&
        pimpl->state.compare_exchange_strong(expected, State::Connecting)) {
        boost::asio::post(pimpl->strand, [impl = pimpl, endpoint, handler = std::move(handler)] {
            impl->asyncConnect(endpoint, handler);
        });
        return;
    }
    handler(false, std::string("RedisAsyncClient::connect called on socket with state ") +
                       RedisClientImpl::stateName(expected));
}

void RedisAsyncClient::connect(const boost::asio::ip::address& address, unsigned short port,
                               ConnectHandler handler) {
    connect(boost::asio::ip::tcp::endpoint(address, port), std::move(handler));
}

bool RedisAsyncClient::isConnected() const { return MaySubscribe(pimpl->state); }
RedisAsyncClient::State RedisAsyncClient::state() const { return pimpl->state; }
bool RedisAsyncClient::stateValid() const { return pimpl->state == State::Connected; }

void RedisAsyncClient::installErrorHandler(std::function<void(const std::string&)> handler) {
    boost::asio::post(pimpl->strand, [impl = pimpl, handler = std::move(handler)]() mutable {
        impl->errorHandler = std::move(handler);
    });
}

void RedisAsyncClient::command(std::string cmd, std::deque<RedisBuffer> args, ReplyHandler handler) {
    // No look at the state here: the connection may fail between such a
    // look and the call. The strand decides, and a command that finds the
    // connection gone is answered with an error value.
    args.push_front(RedisBuffer(cmd));
    // Encoded here, on the caller's thread, while the argument bytes are
    // still valid.
    std::vector<char> request = RedisClientImpl::makeCommand(args);
    boost::asio::post(pimpl->strand, [impl = pimpl, request = std::move(request),
                                      handler = std::move(handler)]() mutable {
        impl->queueCommand(std::move(request), std::move(handler));
    });
}

void RedisAsyncClient::publish(const std::string& channel, const RedisBuffer& msg,
                               ReplyHandler handler) {
    command("PUBLISH", {RedisBuffer(channel), msg}, std::move(handler));
}

RedisAsyncClient::Handle RedisAsyncClient::subscribe(const std::string& channel,
                                                     MessageHandler msgHandler,
                                                     ReplyHandler handler) {
    Handle h;
    h.id = pimpl->subscribe("subscribe", channel, std::move(msgHandler), std::move(handler));
    h.channel = channel;
    return h;
}

RedisAsyncClient::Handle RedisAsyncClient::psubscribe(const std::string& pattern,
                                                      MessageHandler msgHandler,
                                                      ReplyHandler handler) {
    Handle h;
    h.id = pimpl->subscribe("psubscribe", pattern, std::move(msgHandler), std::move(handler));
    h.channel = pattern;
    return h;
}

void RedisAsyncClient::singleShotSubscribe(const std::string& channel, MessageHandler msgHandler,
                                           ReplyHandler handler) {
    pimpl->singleShotSubscribe("subscribe", channel, std::move(msgHandler), std::move(handler));
}

void RedisAsyncClient::singleShotPSubscribe(const std::string& pattern, MessageHandler msgHandler,
                                            ReplyHandler handler) {
    pimpl->singleShotSubscribe("psubscribe", pattern, std::move(msgHandler), std::move(handler));
}

void RedisAsyncClient::unsubscribe(const Handle& handle) {
    pimpl->unsubscribe("unsubscribe", handle.id, handle.channel, [](RedisValue) {});
}

void RedisAsyncClient::punsubscribe(const Handle& handle) {
    pimpl->unsubscribe("punsubscribe", handle.id, handle.channel, [](RedisValue) {});
}

}  // namespace redisclient
