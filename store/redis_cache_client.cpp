#include "store/redis_cache_client.h"

#include <ctime>
#include <deque>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "redisclient/redissyncclient.h"
#include "store/cache_helper_keys.h"

using redisclient::RedisBuffer;
using redisclient::RedisSyncClient;
using redisclient::RedisValue;

namespace {

const char kGetReconnectFailed[] = " GetCacheValue 连接Redis出错";
const char kSetReconnectFailed[] = " SetCacheValue 连接Redis出错";

// SET with the lifetime applied as EX when it is above 0, as memcached
// does with its expiration.
std::deque<RedisBuffer> Set(const std::string& key, const RedisBuffer& value, const std::string& lifetime) {
    std::deque<RedisBuffer> args{RedisBuffer("SET"), RedisBuffer(key), value};
    if (!lifetime.empty()) {
        args.emplace_back("EX");
        args.emplace_back(lifetime);
    }
    return args;
}

// The outcome of one SET, taken from its reply.
bool Refused(const RedisValue& reply) { return reply.isError(); }

}  // namespace

RedisCacheClient::RedisCacheClient(const boost::asio::ip::address& address, unsigned short port,
                                   std::chrono::milliseconds timeout)
    : address_(address), port_(port), timeout_(timeout) {
    if (!Connect()) std::cout << " CacheHelper 连接Redis出错" << std::endl;
}

RedisCacheClient::~RedisCacheClient() = default;

bool RedisCacheClient::Connect() {
    client_ = std::make_shared<RedisSyncClient>(io_);
    client_->setTimeout(timeout_);
    client_->setCallBudget(kCallBudget);
    std::string error;
    return client_->connect(address_, port_, error);
}

void RedisCacheClient::Reconnect(const char* failure) {
    client_.reset();  // the old connection is closed before the new one opens
    if (!Connect()) std::cout << failure << std::endl;
}

bool RedisCacheClient::StillConnected(const char* failure) {
    if (client_->state() == RedisSyncClient::State::Connected) return true;
    Reconnect(failure);
    return false;
}

bool RedisCacheClient::get(const std::string& key, std::string& value) {
    RedisValue reply;
    try {
        reply = client_->command("GET", {RedisBuffer(key)});
    } catch (const std::runtime_error&) {  // not connected
        Reconnect(kGetReconnectFailed);
        return false;
    }
    if (!StillConnected(kGetReconnectFailed)) return false;
    // A missing key, and an error reply of the server (a key of another
    // type, say), hold no value for the caller.
    const std::vector<char>* bytes = reply.bytes();
    if (reply.isError() || bytes == nullptr) return false;
    if (bytes->size() > cache_keys::kLargestValue) {
        std::cout << " GetCacheValue fail:" << cache_keys::Shown(key) << " (a value of " << bytes->size()
                  << " bytes; the cache takes at most " << cache_keys::kLargestValue << ")" << std::endl;
        return false;
    }
    value.assign(bytes->begin(), bytes->end());
    return true;
}

bool RedisCacheClient::set(const std::string& key, const char* value, std::size_t length,
                           unsigned int lifetime) {
    if (value == nullptr && length != 0) return false;
    const std::string ttl = lifetime > 0 ? std::to_string(lifetime) : std::string();
    const std::string time_text = std::to_string(std::time(nullptr));
    // Value and time stamp in one transaction, sent in one round trip: a
    // value the server refuses when it is queued (out of memory, a
    // read-only replica) aborts the whole, so no time stamp ever claims a
    // write that did not happen.
    std::vector<RedisValue> replies;
    try {
        replies = client_->pipeline({{RedisBuffer("MULTI")},
                                     Set(key, RedisBuffer(value != nullptr ? value : "", length), ttl),
                                     Set(cache_keys::TimeCompanion(key), RedisBuffer(time_text), ttl),
                                     {RedisBuffer("EXEC")}});
    } catch (const std::runtime_error&) {  // not connected
        Reconnect(kSetReconnectFailed);
        return false;
    }
    if (!StillConnected(kSetReconnectFailed)) return false;

    // The outcomes are looked at where they lie, never copied.
    static const RedisValue kNotExecuted = RedisValue::makeError("transaction not executed");
    const RedisValue* value_reply = &replies[1];
    const RedisValue* companion_reply = &replies[2];
    if (!Refused(replies[0])) {
        // In a transaction the SETs were only queued; EXEC has their
        // outcomes, or refuses them all when one was refused in the queue.
        const RedisValue& exec = replies[3];
        if (!Refused(*value_reply) && !Refused(*companion_reply)) {
            const std::vector<RedisValue>* outcomes = exec.array();
            if (Refused(exec) || outcomes == nullptr || outcomes->size() != 2) {
                value_reply = &kNotExecuted;
            } else {
                value_reply = &(*outcomes)[0];
                companion_reply = &(*outcomes)[1];
            }
        }
    }
    // A server without transactions ran both SETs at once: their own
    // replies are the outcomes.
    if (Refused(*value_reply)) {
        std::cout << " SetCacheValue fail:" << key << std::endl;
        return false;
    }
    if (Refused(*companion_reply)) {
        std::cout << " SetCacheValue fail:" << key << std::endl;
        Reconnect(kSetReconnectFailed);
        return false;
    }
    return true;
}
