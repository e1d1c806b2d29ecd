#include "rpc/thrift_server.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <string>

#include <thrift/TConfiguration.h>
#include <thrift/TOutput.h>
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include "settings/settings.h"
#include "rpc/api_call_processor.h"
#include "rpc/thrift_server_handler.h"

namespace tav::rpc {

using apache::thrift::TConfiguration;
using apache::thrift::TProcessor;
using apache::thrift::concurrency::ThreadFactory;
using apache::thrift::protocol::TBinaryProtocolFactoryT;
using apache::thrift::protocol::TProtocol;
using apache::thrift::server::TConnectedClient;
using apache::thrift::server::TServerEventHandler;
using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TBufferedTransport;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TTransportFactory;

namespace {

// The buffered transport of one connection, counting the bytes of each
// call against the message limit. Thrift's own count in the buffered
// transport sees only the bytes it lends out, never those copied out, and
// is never started afresh for the next call, so it neither bounds a call
// nor leaves a long-lived connection alone: here every byte handed to the
// protocol is counted, and the count starts again once a call's arguments
// are read (the processor's readEnd).
class MessageBoundTransport : public TBufferedTransport {
public:
    MessageBoundTransport(std::shared_ptr<TTransport> socket, std::shared_ptr<TConfiguration> limits)
        : TBufferedTransport(std::move(socket), std::move(limits)) {}

    uint32_t read_virt(uint8_t* buf, uint32_t len) override {
        Admit(len);
        const uint32_t got = TBufferedTransport::read(buf, len);
        remainingMessageSize_ -= got;
        return got;
    }
    uint32_t readAll_virt(uint8_t* buf, uint32_t len) override {
        // Refused before anything is read: a declared string that would
        // pass the limit is not waited for.
        Admit(len);
        const uint32_t got = TBufferedTransport::readAll(buf, len);
        remainingMessageSize_ -= got;
        return got;
    }
    void consume_virt(uint32_t len) override {
        Admit(len);
        TBufferedTransport::consume(len);  // counts it
    }
    uint32_t readEnd() override {
        const long used = getKnownMessageSize() - getRemainingMessageSize();
        resetConsumedMessageSize();
        return static_cast<uint32_t>(used);
    }

private:
    void Admit(uint32_t len) {
        if (static_cast<long>(len) <= remainingMessageSize_) return;
        const std::string what = "RPC message over " + std::to_string(getMaxMessageSize()) +
                                 " bytes: connection closed";
        std::cout << what << std::endl;
        // The connection's thread ends it without a second line.
        throw TTransportException(TTransportException::END_OF_FILE, what);
    }
};

// Thrift's own lines on standard error, less the one it writes each time a
// connection's read times out: closing a silent caller is routine here,
// and 64 of them at once would bury what matters (the full service is
// said once by the server itself).
void ThriftOutput(const char* message) {
    if (std::strstr(message, "THRIFT_EAGAIN (timed out)") != nullptr) return;
    apache::thrift::TOutput::errorTimeWrapper(message);
}

class MessageBoundTransportFactory : public TTransportFactory {
public:
    explicit MessageBoundTransportFactory(int32_t limit)
        : limits_(std::make_shared<TConfiguration>(limit)) {}
    std::shared_ptr<TTransport> getTransport(std::shared_ptr<TTransport> socket) override {
        return std::make_shared<MessageBoundTransport>(std::move(socket), limits_);
    }

private:
    std::shared_ptr<TConfiguration> limits_;
};

// Names each connection's thread as it starts serving: the server makes
// the context on that thread before the first call is read.
class ConnectionThreadNaming : public TServerEventHandler {
public:
    void* createContext(std::shared_ptr<TProtocol>, std::shared_ptr<TProtocol>) override {
        ::pthread_setname_np(::pthread_self(), kRpcConnectionThreadName);
        return nullptr;
    }
};

// The threaded server, saying when every place is taken: callers then wait
// to be accepted until a connection closes. Said once each time the
// service fills up, not again until half the places are free, so that a
// caller leaking connections does not flood the log.
class RpcThreadedServer : public TThreadedServer {
public:
    using TThreadedServer::TThreadedServer;
    void SetIdleLimit(std::chrono::milliseconds limit) { idle_limit_ = limit; }

protected:
    void onClientConnected(const std::shared_ptr<TConnectedClient>& client) override {
        TThreadedServer::onClientConnected(client);
        const int64_t limit = getConcurrentClientLimit();
        const int64_t count = getConcurrentClientCount();
        bool tell = false;
        {
            std::lock_guard<std::mutex> lock(full_mutex_);
            if (count >= limit && !told_full_) tell = told_full_ = true;
        }
        if (tell)
            std::cout << "RPC: all " << limit << " connections in use; further callers wait until "
                      << "one closes (a connection silent for " << idle_limit_.count()
                      << " ms is closed)" << std::endl;
    }
    void onClientDisconnected(TConnectedClient* client) override {
        TThreadedServer::onClientDisconnected(client);
        // The count still includes the one leaving.
        const int64_t left = getConcurrentClientCount() - 1;
        std::lock_guard<std::mutex> lock(full_mutex_);
        if (left * 2 <= getConcurrentClientLimit()) told_full_ = false;
    }

private:
    std::chrono::milliseconds idle_limit_{kRpcIdleLimit};
    std::mutex full_mutex_;
    bool told_full_ = false;
};

}  // namespace

RpcServer::RpcServer(RpcServerConfig config) : config_(std::move(config)) {
    static std::once_flag quiet_timeouts;
    std::call_once(quiet_timeouts, [] { apache::thrift::GlobalOutput.setOutputFunction(ThriftOutput); });
    if (!config_.make_handler)
        config_.make_handler = [] { return std::make_shared<ThriftServerHandler>(); };
}

RpcServer::~RpcServer() { Stop(); }

bool RpcServer::Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

void RpcServer::Stop() {
    std::shared_ptr<TThreadedServer> server;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        server = server_;
    }
    wake_.notify_all();
    if (server) server->stop();
}

void RpcServer::Forget() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        server_.reset();
    }
    if (config_.on_server) config_.on_server(nullptr);
}

void RpcServer::Run() {
    while (!Stopping()) {
        try {
            std::shared_ptr<tav_api::ApiCallIf> handler = config_.make_handler();
            std::shared_ptr<TProcessor> processor = std::make_shared<TracingApiCallProcessor>(handler);
            auto socket = std::make_shared<TServerSocket>(config_.address, config_.port);
            const int idle_ms = static_cast<int>(config_.idle_limit.count());
            socket->setRecvTimeout(idle_ms);
            socket->setSendTimeout(idle_ms);
            auto transports = std::make_shared<MessageBoundTransportFactory>(config_.message_limit);
            // Strict reading off (the old unversioned header is served),
            // strict writing on.
            auto protocols = std::make_shared<TBinaryProtocolFactoryT<TTransport>>(
                config_.string_limit, config_.container_limit, false, true);
            auto threads = std::make_shared<ThreadFactory>(false);
            auto server = std::make_shared<RpcThreadedServer>(processor, socket, transports, protocols, threads);
            server->setConcurrentClientLimit(config_.max_clients);
            server->SetIdleLimit(config_.idle_limit);
            server->setServerEventHandler(std::make_shared<ConnectionThreadNaming>());
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) break;
                server_ = server;
            }
            if (config_.on_server) config_.on_server(server);
            if (config_.on_built) config_.on_built();
            server->serve();
            Forget();
        } catch (const std::exception& e) {
            Forget();
            std::cout << "in thrift_server get exception:" << e.what() << std::endl;
        }
        if (Stopping()) break;
        std::cout << "sleep 3 seconds to retry" << std::endl;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, config_.retry_pause, [this] { return stop_; });
        }
        std::cout << "sleep 3 seconds, now retry" << std::endl;
    }
}

}  // namespace tav::rpc

std::shared_ptr<apache::thrift::server::TThreadedServer> gThriftServer;
std::atomic<bool> gThriftStarted{false};

void thrift_server(int port) {
    tav::rpc::RpcServerConfig config;
    config.port = port;
    config.on_server = [](const std::shared_ptr<apache::thrift::server::TThreadedServer>& server) {
        std::atomic_store(&gThriftServer, server);
        if (server) gThriftStarted = true;
    };
    config.on_built = [] {
        boost::lock_guard<boost::mutex> lock(gThriftMutex);
        gThriftReady = true;
        gThriftCond.notify_one();
    };
    tav::rpc::RpcServer server(std::move(config));
    server.Run();
}
