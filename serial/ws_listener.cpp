/*
 * Accepts WebSocket monitor connections on one TCP endpoint and hands each to a ws_session on its
 * own strand. The constructor sets up the acceptor and records success in listening_. run() then
 * starts an accept loop in which every completion schedules the next. A shared counter caps open
 * sessions: on_accept reserves a slot before making a session, and the session's deleter gives it
 * back.
 */
#include "serial/ws_listener.h"

#include <cstdio>
#include <utility>

#include <boost/asio/socket_base.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>

namespace asio = boost::asio;
using boost::asio::ip::tcp;

ws_listener::ws_listener(asio::io_context& ioc, const tcp::endpoint& endpoint, DevManager& registry,
                         ws_monitor::Limits limits)
    : ioc_(ioc), acceptor_(ioc), retry_timer_(ioc), registry_(registry), limits_(limits) {
    boost::system::error_code ec;
    // Names the step that failed, for the single report below.
    const char* step = "open";
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) {
        step = "set_option";
        acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        step = "bind";
        acceptor_.bind(endpoint, ec);
    }
    if (!ec) {
        step = "listen";
        acceptor_.listen(kBacklog, ec);
    }
    if (ec) {
        ws_monitor::fail(ec, step);
        return;
    }
    listening_ = true;
}

unsigned short ws_listener::local_port() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec).port();
}

void ws_listener::run() {
    if (listening_) do_accept();
}

void ws_listener::do_accept() {
    acceptor_.async_accept(asio::make_strand(ioc_),
                           boost::beast::bind_front_handler(&ws_listener::on_accept, shared_from_this()));
}

void ws_listener::on_accept(const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) {
        ws_monitor::fail(ec, "accept");
        // Out of descriptors, say: every retry would fail at once.
        retry_timer_.expires_after(kAcceptRetry);
        retry_timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
            self->do_accept();
        });
        return;
    }
    // fetch_add reserves the slot before the check, so concurrent counts stay exact: with
    // max_sessions 16 and 16 open it returns 16, the slot is given back and the socket closed.
    if (sessions_->fetch_add(1) >= limits_.max_sessions) {
        --*sessions_;
        std::fprintf(stderr, "ws_listener: %d sessions open, connection refused\n", limits_.max_sessions);
        boost::system::error_code ignored;
        socket.close(ignored);
    } else {
        auto session = std::shared_ptr<ws_session>(new ws_session(std::move(socket), registry_, limits_),
                                                   [counter = sessions_](ws_session* s) {
                                                       delete s;
                                                       --*counter;
                                                   });
        session->run();
    }
    do_accept();
}
