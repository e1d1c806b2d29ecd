// A real central-server link for the driver manager's tests (header only;
// link tav_comm and tav_testsupport): a local TLS central server on
// 127.0.0.1 and a ConnectionManager logged in to it, on a session context
// run by its own thread. The broker it asks first is a UDP port nobody
// listens on, so the link falls back to the server's address at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "comm/connection_manager.h"
#include "support/comm_central_server.h"
#include "support/comm_fakes.h"
#include "support/comm_tls.h"
#include "support/test_support.h"

namespace drivertest {

class CentralLink {
public:
    CentralLink() {
        ConnectionOptions o;
        o.server_addr = server_.address();
        o.server_port = server_.port_text();
        o.broker_server_ip = "127.0.0.1";
        o.broker_port = static_cast<unsigned short>(tavtest::FreeTcpPort());
        o.check_period = std::chrono::milliseconds(200);
        o.broker_wait = std::chrono::milliseconds(20);
        o.ssl = &ssl_;
        o.session.timing.keepalive_period = std::chrono::seconds(1);
        o.session.timing.silence_limit = std::chrono::seconds(60);
        o.session.actions = std::make_shared<tavtest::RecordingFrameActions>();
        manager_ = std::make_shared<ConnectionManager>(io_.io(), o);
        manager_->StartCheck();
    }
    ~CentralLink() {
        manager_.reset();
        io_.Stop();
    }
    CentralLink(const CentralLink&) = delete;
    CentralLink& operator=(const CentralLink&) = delete;

    ConnectionManager* link() { return manager_.get(); }
    tavtest::CommCentralServer& server() { return server_; }

    bool WaitOnline(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return tavtest::Eventually([&] { return manager_->IsOnline(); }, timeout);
    }
    // Frames of one type the server received, in order.
    std::vector<tavtest::ServerFrame> FramesOfType(std::uint32_t type) const {
        std::vector<tavtest::ServerFrame> out;
        for (const auto& f : server_.Frames())
            if (f.type == type) out.push_back(f);
        return out;
    }
    bool WaitForType(std::uint32_t type, std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        return tavtest::Eventually([&] { return FramesOfType(type).size() >= count; }, timeout);
    }

private:
    tavtest::CommCentralServer server_;
    boost::asio::ssl::context ssl_ = tavtest::MakeDeviceSslContext(tavtest::CommPkiDir());
    tavtest::IoThread io_;
    std::shared_ptr<ConnectionManager> manager_;
};

}  // namespace drivertest
