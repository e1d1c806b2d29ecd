#include "rpc/thrift_server.h"

#include <exception>
#include <iostream>

#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TServerSocket.h>

#include "settings/settings.h"
#include "rpc/api_call_processor.h"
#include "rpc/thrift_server_handler.h"

namespace tav::rpc {

using apache::thrift::TProcessor;
using apache::thrift::concurrency::ThreadFactory;
using apache::thrift::protocol::TBinaryProtocolFactoryT;
using apache::thrift::server::TThreadedServer;
using apache::thrift::transport::TBufferBase;
using apache::thrift::transport::TBufferedTransportFactory;
using apache::thrift::transport::TServerSocket;
using apache::thrift::transport::TTransport;

RpcServer::RpcServer(RpcServerConfig config) : config_(std::move(config)) {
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
            auto transports = std::make_shared<TBufferedTransportFactory>();
            // Strict reading off (the old unversioned header is served),
            // strict writing on.
            auto protocols = std::make_shared<TBinaryProtocolFactoryT<TTransport>>(
                config_.string_limit, config_.container_limit, false, true);
            auto threads = std::make_shared<ThreadFactory>(false);
            auto server = std::make_shared<TThreadedServer>(processor, socket, transports, protocols, threads);
            server->setConcurrentClientLimit(config_.max_clients);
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
