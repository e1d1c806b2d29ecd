/*
 * Implements the shared connection object's helpers and the whole asynchronous path. makeCommand
 * encodes a request, which is queued with its reply handler and written in batches. One read loop
 * feeds the parser, and dispatchReply hands each reply to the oldest waiting handler or, once
 * Subscribed, to the message handlers of its channel or pattern. Every pending read and write
 * captures generation_, so completions belonging to a dropped or closed connection are ignored.
 * Subscription calls post their table changes to the strand, which keeps them in call order with
 * the writes. fail ends a broken asynchronous connection and answers everyone still waiting.
 */
#include "redisclient/redisclientimpl.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace redisclient {

namespace {

// Writes n in decimal with no terminator. The digits are produced lowest first into a scratch
// array and then appended in reverse. For 305 the scratch holds '5','0','3' and "305" is appended.
// The do-while makes 0 give "0".
void AppendDecimal(std::vector<char>& out, std::size_t n) {
    char digits[24];
    std::size_t len = 0;
    do {
        digits[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (len > 0) out.push_back(digits[--len]);
}

// Counts the decimal digits AppendDecimal will write, so makeCommand can size its buffer exactly:
// 0 and 9 give 1, 10 gives 2.
std::size_t DecimalLength(std::size_t n) {
    std::size_t len = 1;
    while (n >= 10) {
        n /= 10;
        ++len;
    }
    return len;
}

}  // namespace

RedisClientImpl::RedisClientImpl(boost::asio::io_context& io_context)
    : io(io_context), strand(io_context), socket(io_context) {}

RedisClientImpl::~RedisClientImpl() { close(); }

std::vector<char> RedisClientImpl::makeCommand(const std::deque<RedisBuffer>& items) {
    // This is the exact encoded size. The header takes 3 bytes for '*' and CRLF plus the count's
    // digits, and each item takes 5 for '$' and two CRLFs plus its length's digits and its bytes.
    // For {"GET","k"} that is 4 + 9 + 7 = 20, so the reserve below is the only allocation.
    std::size_t total = 3 + DecimalLength(items.size());
    for (const auto& item : items) total += 5 + DecimalLength(item.size) + item.size;
    std::vector<char> out;
    out.reserve(total);
    out.push_back('*');
    AppendDecimal(out, items.size());
    out.push_back('\r');
    out.push_back('\n');
    for (const auto& item : items) {
        out.push_back('$');
        AppendDecimal(out, item.size);
        out.push_back('\r');
        out.push_back('\n');
        // The argument bytes are copied here, so the RedisBuffer views only need to stay valid
        // during this call.
        out.insert(out.end(), item.data, item.data + item.size);
        out.push_back('\r');
        out.push_back('\n');
    }
    return out;
}

const char* RedisClientImpl::stateName(State state) {
    switch (state) {
        case State::Unconnected: return "Unconnected";
        case State::Connecting: return "Connecting";
        case State::Connected: return "Connected";
        case State::Subscribed: return "Subscribed";
        case State::Closed: return "Closed";
    }
    // Reached only for a value outside the enumerators.
    return "Invalid";
}

void RedisClientImpl::close() {
    // A second close returns here and changes nothing.
    if (state == State::Closed) return;
    state = State::Closed;
    closeSocket();
}

void RedisClientImpl::closeSocket() {
    // The new generation makes every read or write still pending on the old socket return without
    // effect when it completes.
    ++generation_;
    writing_ = false;
    dataQueued_.clear();
    subscriptions_.clear();
    oneShotSubscriptions_.clear();
    boost::system::error_code ignored;
    if (socket.is_open()) {
        // Errors of shutdown and close are ignored, since the socket is discarded either way.
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
}

void RedisClientImpl::reportError(const RedisValue& error) {
    if (errorHandler) errorHandler(error.toString());
}

std::string RedisClientImpl::parserFailure() const {
    if (!parser.overBudget()) return "[RedisClient] Parser error";
    const std::size_t budget = parser.budget();
    // The budget is shown in the largest unit that divides it evenly: 2097152 gives "2 MiB", 3072
    // gives "3 KiB" and 1000 gives "1000 bytes".
    const std::string bytes = budget % (1u << 20) == 0 ? std::to_string(budget >> 20) + " MiB"
                              : budget % (1u << 10) == 0 ? std::to_string(budget >> 10) + " KiB"
                                                         : std::to_string(budget) + " bytes";
    // A shared budget covers all replies of one call, so the text says which kind of limit was
    // exceeded, alongside the parser's fixed element limit.
    return std::string("[RedisClient] Parser error: ") +
           (parser.sharedBudget() ? "the replies of one call above " : "a reply above ") + bytes + " or " +
           std::to_string(RedisParser::kMaxReplyElements) + " elements";
}

void RedisClientImpl::dropConnection() {
    boost::system::error_code ignored;
    if (socket.is_open()) {
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
    // Resetting the parser discards a half-read reply, so bytes of a later connection cannot be
    // appended to it.
    parser.reset();
    dataQueued_.clear();
    subscriptions_.clear();
    oneShotSubscriptions_.clear();
    State current = state.load();
    // The loop sets Unconnected unless the owner has closed the client from another thread.
    // compare_exchange_weak reloads current on each miss, so the loop ends either on success or on
    // seeing Closed, which is never overwritten.
    while (current != State::Closed && !state.compare_exchange_weak(current, State::Unconnected)) {
    }
}

// ---- asynchronous side ----

void RedisClientImpl::asyncConnect(const boost::asio::ip::tcp::endpoint& endpoint,
                                   ConnectHandler handler) {
    // A closed or failed connection left its socket closed; connect opens
    // it again for the endpoint's protocol.
    ++generation_;
    // Together with the generation bump above, this ensures a write still in flight from an
    // earlier connection neither blocks this connection's writes nor is resumed for it.
    writing_ = false;
    socket.async_connect(endpoint, boost::asio::bind_executor(
                                       strand, [self = shared_from_this(), handler](
                                                   const boost::system::error_code& ec) {
                                           // The completion runs on the strand and keeps the
                                           // object alive through self, so onConnect may run after
                                           // the owner has let go of the client.
                                           self->onConnect(ec, handler);
                                       }));
}

void RedisClientImpl::onConnect(const boost::system::error_code& ec, const ConnectHandler& handler) {
    boost::system::error_code failure = ec;
    // Disabling Nagle's algorithm is part of connecting: if set_option fails, the connection
    // counts as failed even though ec is clear.
    if (!failure) socket.set_option(boost::asio::ip::tcp::no_delay(true), failure);
    // The owner may have closed the client meanwhile (it may be gone):
    // then nobody is told.
    State expected = State::Connecting;
    // Only a connect that is still Connecting may change the state. Any other state here, such as
    // Closed by the owner, means nobody waits for the outcome, so the socket is just closed.
    if (!state.compare_exchange_strong(expected, failure ? State::Unconnected : State::Connected)) {
        closeSocket();
        return;
    }
    if (failure) {
        boost::system::error_code ignored;
        socket.close(ignored);
        // The reason is the connect error when there is one; otherwise it names the failed
        // set_option.
        handler(false, ec ? ec.message() : "set_option: " + failure.message());
        return;
    }
    // Parser leftovers from an earlier connection are dropped before this one's first byte is
    // read. The handler runs before reading starts, and any commands it queues are already
    // accepted because the state is Connected.
    parser.reset();
    handler(true, std::string());
    startRead();
}

bool RedisClientImpl::acceptsRequests(const ReplyHandler& handler) {
    // The state is read once, so the check and the error text agree even if another thread changes
    // the state.
    const State current = state;
    if (current == State::Connected || current == State::Subscribed) return true;
    // Given while the connection was failing, closing or not yet made: a
    // failure has been reported already (or the owner is gone); this
    // request only learns it failed.
    if (handler && current != State::Closed) {
        handler(RedisValue::makeError(std::string("RedisClient::command called with invalid state ") +
                                      stateName(current)));
    }
    return false;
}

void RedisClientImpl::queueCommand(std::vector<char> request, ReplyHandler handler) {
    if (!acceptsRequests(handler)) return;
    // The handler is queued before its bytes and in the same order, so replies, which arrive in
    // request order, meet their handlers first in first out.
    handlers_.push(std::move(handler));
    dataQueued_.push_back(std::move(request));
    // While a write is in flight, the new request waits in dataQueued_, and onWrite's call to
    // startWrite sends it with the next batch.
    if (!writing_) startWrite();
}

void RedisClientImpl::startWrite() {
    if (dataQueued_.empty()) return;
    // Everything queued so far goes out in one gathering write. The batch
    // belongs to the write until it completes, even when the connection
    // fails meanwhile.
    auto batch = std::make_shared<std::deque<std::vector<char>>>();
    // Swapping leaves dataQueued_ empty for requests queued meanwhile. The buffers stay valid
    // because the completion lambda captures the shared batch.
    batch->swap(dataQueued_);
    std::vector<boost::asio::const_buffer> buffers;
    buffers.reserve(batch->size());
    for (const auto& request : *batch) buffers.emplace_back(request.data(), request.size());
    writing_ = true;
    boost::asio::async_write(
        socket, buffers,
        boost::asio::bind_executor(strand, [self = shared_from_this(), batch, generation = generation_](
                                               const boost::system::error_code& ec, std::size_t) {
            // The generation captured at the start identifies the connection this write belongs
            // to.
            self->onWrite(ec, generation);
        }));
}

void RedisClientImpl::onWrite(const boost::system::error_code& ec, std::size_t generation) {
    // A write of a connection that already failed or was closed: that
    // failure has been reported once, and a newer connection is not ours.
    if (generation != generation_ || state == State::Closed) return;
    // Clearing writing_ lets startWrite begin the next batch. With nothing queued it stays false,
    // and the next queueCommand starts a write.
    writing_ = false;
    if (ec) {
        fail(ec.message());
        return;
    }
    startWrite();
}

void RedisClientImpl::startRead() {
    // Each read takes at most 4096 bytes into the member buffer and holds the object alive until
    // it completes.
    socket.async_read_some(
        boost::asio::buffer(buf_),
        boost::asio::bind_executor(strand, [self = shared_from_this(), generation = generation_](
                                               const boost::system::error_code& ec, std::size_t n) {
            self->onRead(ec, n, generation);
        }));
}

void RedisClientImpl::onRead(const boost::system::error_code& ec, std::size_t size, std::size_t generation) {
    if (generation != generation_ || state == State::Closed) return;  // see onWrite
    // A zero-byte read with no error is the server's end of stream, and it fails the connection as
    // well.
    if (ec || size == 0) {
        fail(ec ? ec.message() : std::string("connection closed by the server"));
        return;
    }
    std::size_t pos = 0;
    while (pos < size) {
        // One read may carry several replies or only part of one. Each Complete result is
        // dispatched and parsing resumes after the consumed bytes, while Incomplete means the
        // parser kept the rest and waits for the next read.
        const auto step = parser.parse(buf_.data() + pos, size - pos);
        pos += step.first;
        if (step.second == RedisParser::Complete) {
            dispatchReply(parser.result());
            // A handler may have closed the client, or a protocol error
            // dropped the connection.
            if (state != State::Connected && state != State::Subscribed) return;
        } else if (step.second == RedisParser::Error) {
            // The parser has already reset itself, and parserFailure tells whether the bytes were
            // malformed or the reply exceeded the budget.
            fail(parserFailure());
            return;
        } else {
            break;
        }
    }
    // This is reached only while the connection stays usable, so one read is pending per live
    // connection.
    startRead();
}

void RedisClientImpl::dispatchReply(RedisValue reply) {
    // Outside Subscribed, each reply answers the oldest request. A reply nobody asked for means
    // the stream is out of step, so the connection fails.
    if (state != State::Subscribed) {
        if (handlers_.empty()) {
            fail("[RedisClient] unexpected message: " + reply.inspect());
            return;
        }
        ReplyHandler handler = std::move(handlers_.front());
        handlers_.pop();
        // A request queued without a handler still takes its turn, so later replies are not
        // shifted onto the wrong handlers.
        if (handler) handler(std::move(reply));
        return;
    }

    const auto* items = reply.array();
    // In Subscribed mode every push must be an array. "message" carries kind, channel and payload
    // (3 items); "pmessage" carries kind, pattern, channel and payload (4).
    if (items == nullptr || items->size() < 3 || items->size() > 4) {
        fail("[RedisClient] Protocol error");
        return;
    }
    const std::string kind = (*items)[0].toString();
    if (kind == "message" || kind == "pmessage") {
        const bool pattern = kind == "pmessage";
        if (pattern != (items->size() == 4)) {
            fail("[RedisClient] Protocol error");
            return;
        }
        // Item 1 is the lookup key: the channel for message and the pattern for pmessage, which is
        // how pattern subscriptions are found. The payload is the last item, and a non-bulk
        // payload is delivered as empty bytes.
        const std::vector<char>* payload = (*items)[items->size() - 1].bytes();
        static const std::vector<char> kEmpty;
        dispatchMessage((*items)[1].toString(), payload != nullptr ? *payload : kEmpty);
        return;
    }
    // Confirmations answer the oldest request, as ordinary replies do. A confirmation with no
    // handler waiting reaches the failure below.
    if ((kind == "subscribe" || kind == "unsubscribe" || kind == "psubscribe" ||
         kind == "punsubscribe") &&
        !handlers_.empty()) {
        ReplyHandler handler = std::move(handlers_.front());
        handlers_.pop();
        if (handler) handler(std::move(reply));
        return;
    }
    fail("[RedisClient] invalid command: " + kind);
}

void RedisClientImpl::dispatchMessage(const std::string& key, const std::vector<char>& payload) {
    // Per message, only the single-shot handler found here fires. It is moved out and erased
    // before posting, so the next message cannot reach it.
    auto once = oneShotSubscriptions_.find(key);
    if (once != oneShotSubscriptions_.end()) {
        MessageHandler handler = std::move(once->second);
        oneShotSubscriptions_.erase(once);
        if (handler) {
            // Handlers are posted rather than called, so they run after this reply's dispatch.
            // Each posted call owns its copy of the payload and is skipped if the client is Closed
            // by the time it runs.
            boost::asio::post(strand, [self = shared_from_this(), handler = std::move(handler), payload]() mutable {
                if (self->state != State::Closed) handler(std::move(payload));
            });
        }
    }
    const auto range = subscriptions_.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        if (!it->second.second) continue;
        // The handler is copied into the post, so removing the subscription afterwards does not
        // cancel this delivery.
        boost::asio::post(strand, [self = shared_from_this(), handler = it->second.second, payload]() mutable {
            if (self->state != State::Closed) handler(std::move(payload));
        });
    }
}

void RedisClientImpl::fail(const std::string& message) {
    if (state == State::Closed) return;  // the owner closed it: nobody to tell
    // dropConnection leaves the state Unconnected, so any requests the handlers below make are
    // refused with an error value.
    dropConnection();
    // The new generation makes the read or write still pending on the dropped socket return
    // without effect.
    ++generation_;
    writing_ = false;
    // Nobody waits for a reply that can no longer come.
    std::queue<ReplyHandler> waiting;
    // The queue is swapped out before any handler runs, so each handler is answered once and none
    // of them touches the queue being drained.
    waiting.swap(handlers_);
    while (!waiting.empty()) {
        ReplyHandler handler = std::move(waiting.front());
        waiting.pop();
        if (handler) handler(RedisValue::makeError(message));
    }
    // The error handler is told last, after every waiting reply handler has received its error
    // value.
    if (errorHandler) errorHandler(message);
}

void RedisClientImpl::enterSubscribed() {
    // Only from Connected: an owner that closed the client meanwhile (on
    // its own thread) keeps it Closed.
    State expected = State::Connected;
    // For a later subscription the state is already Subscribed, and the exchange changes nothing.
    state.compare_exchange_strong(expected, State::Subscribed);
}

void RedisClientImpl::sendOnStrand(const std::string& command, const std::string& channel,
                                   ReplyHandler reply) {
    // The buffers view command and channel, and makeCommand copies those bytes before this call
    // returns.
    std::deque<RedisBuffer> items{RedisBuffer(command), RedisBuffer(channel)};
    queueCommand(makeCommand(items), std::move(reply));
}

std::size_t RedisClientImpl::subscribe(const std::string& command, const std::string& channel,
                                       MessageHandler message, ReplyHandler reply) {
    // The id comes from an atomic counter because subscribe runs on the caller's thread. It is
    // returned at once, before the subscription is made or refused, and a refused subscription
    // leaves no entry for unsubscribe to find.
    const std::size_t id = subscribeSeq_++;
    // The table and the request change on the strand, in the order the
    // calls were made, so a message never arrives before its handler.
    boost::asio::post(strand, [self = shared_from_this(), command, channel, id,
                               message = std::move(message), reply = std::move(reply)]() mutable {
        // A refusal answers reply with an error value and leaves the tables and state unchanged.
        if (!self->acceptsRequests(reply)) return;
        // The handler is registered before the request is queued, so it is in place before any
        // message of the channel is dispatched.
        self->subscriptions_.emplace(channel, std::make_pair(id, std::move(message)));
        self->enterSubscribed();
        self->sendOnStrand(command, channel, std::move(reply));
    });
    return id;
}

void RedisClientImpl::singleShotSubscribe(const std::string& command, const std::string& channel,
                                          MessageHandler message, ReplyHandler reply) {
    boost::asio::post(strand, [self = shared_from_this(), command, channel,
                               message = std::move(message), reply = std::move(reply)]() mutable {
        if (!self->acceptsRequests(reply)) return;
        // Single-shot handlers have no id, so unsubscribe cannot remove them. While one is
        // waiting, unsubscribing the same channel does not tell the server.
        self->oneShotSubscriptions_.emplace(channel, std::move(message));
        self->enterSubscribed();
        self->sendOnStrand(command, channel, std::move(reply));
    });
}

void RedisClientImpl::unsubscribe(const std::string& command, std::size_t id,
                                  const std::string& channel, ReplyHandler reply) {
    boost::asio::post(strand, [self = shared_from_this(), command, id, channel,
                               reply = std::move(reply)]() mutable {
        auto& table = self->subscriptions_;
        const auto range = table.equal_range(channel);
        // At most the one entry with this id is removed; an unknown id removes nothing.
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second.first == id) {
                table.erase(it);
                break;
            }
        }
        // Other handlers of the same channel must keep their messages: the
        // server forgets the channel only when the last one is gone.
        if (table.count(channel) != 0 || self->oneShotSubscriptions_.count(channel) != 0) return;
        // Neither this check nor the one above sends anything, and in both cases reply is never
        // called.
        if (self->state != State::Subscribed) return;
        // The server's confirmation goes to reply. The state stays Subscribed even when no
        // subscription is left.
        self->sendOnStrand(command, channel, std::move(reply));
    });
}

}  // namespace redisclient
