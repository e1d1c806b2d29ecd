// ws_listener: the WebSocket serial monitor's listening socket.
//
// Start-up makes one on the session I/O context for 0.0.0.0:ws_port and
// calls run(); the pending accept keeps it alive from then on. Every
// accepted connection gets a strand and a ws_session of its own.
//
// A listener whose set-up failed (port taken, say) reports the failed step
// and never accepts; an accept that fails is reported and retried after a
// pause, so neither case can spin the session thread that the central-server
// link shares.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "serial/ws_session.h"

class DevManager;

class ws_listener : public std::enable_shared_from_this<ws_listener> {
public:
    static constexpr int kBacklog = 4096;
    static constexpr std::chrono::milliseconds kAcceptRetry{1000};

    // Opens, sets address reuse, binds and listens; a failing step is
    // reported through ws_monitor::fail ("open", "set_option", "bind",
    // "listen") and ends the set-up. Never throws for these.
    ws_listener(boost::asio::io_context& ioc, const boost::asio::ip::tcp::endpoint& endpoint,
                DevManager& registry, ws_monitor::Limits limits = {});
    ws_listener(const ws_listener&) = delete;
    ws_listener& operator=(const ws_listener&) = delete;

    // Starts accepting, unless the set-up failed.
    void run();

    bool listening() const { return listening_; }
    unsigned short local_port() const;
    int open_sessions() const { return sessions_->load(); }

private:
    void do_accept();
    void on_accept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_timer_;
    DevManager& registry_;
    const ws_monitor::Limits limits_;
    bool listening_ = false;
    // Sessions alive; each holds a slot that gives its place back when
    // the session object goes.
    std::shared_ptr<std::atomic<int>> sessions_ = std::make_shared<std::atomic<int>>(0);
};
