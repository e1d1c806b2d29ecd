// A real Thrift client of ApiCall on 127.0.0.1 (buffered transport, binary
// protocol), and raw access to the same connection for hand-made messages.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include "ApiCall.h"

namespace rpctest {

struct RpcConnection {
    std::shared_ptr<apache::thrift::transport::TSocket> socket;
    std::shared_ptr<apache::thrift::transport::TTransport> transport;
    std::shared_ptr<apache::thrift::protocol::TBinaryProtocol> protocol;
    std::unique_ptr<tav_api::ApiCallClient> client;

    tav_api::ApiCallClient* operator->() { return client.get(); }
};

// Connects, trying again until `timeout` (the server may still be on its
// way to listening). Throws the last transport error when it never answers.
// `strict_write` false sends the old unversioned message header.
inline RpcConnection ConnectRpc(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                bool strict_write = true) {
    using namespace apache::thrift;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        RpcConnection c;
        c.socket = std::make_shared<transport::TSocket>("127.0.0.1", port);
        c.socket->setRecvTimeout(30000);
        c.transport = std::make_shared<transport::TBufferedTransport>(c.socket);
        c.protocol = std::make_shared<protocol::TBinaryProtocol>(c.transport, 0, 0, true, strict_write);
        try {
            c.transport->open();
            c.client = std::make_unique<tav_api::ApiCallClient>(c.protocol);
            return c;
        } catch (const transport::TTransportException&) {
            if (std::chrono::steady_clock::now() >= deadline) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

}  // namespace rpctest
