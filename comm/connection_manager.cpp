/*
 * Runs the periodic check that keeps one TAVSession to the central server and forwards outgoing
 * frames to it. A check that finds the session offline asks the broker for a server, waits
 * broker_wait, then builds and starts a replacement session. Every check step runs on the strand
 * and re-arms check_timer_ when it ends. The mutex guards only session_, so senders never wait on
 * a lookup. The manager must be owned by a shared_ptr: weak_from_this is empty otherwise, and
 * posted or timed steps would never run.
 */
#include "comm/connection_manager.h"

#include <stdexcept>

#include <cstdio>
#include <exception>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "settings/settings.h"
#include "comm/comm_log.h"
#include "comm/frame.h"
#include "comm/modem_ports.h"

using tav::comm::Log;
using tav::comm::LogRaw;
namespace asio = boost::asio;
using boost::system::error_code;

ConnectionOptions ConnectionOptions::FromSettings() {
    ConnectionOptions o;
    o.server_addr = ::server_addr;
    o.server_port = ::server_port;
    o.broker_server_ip = ::broker_server_ip;
    o.ssl = &gSslContext;
    return o;
}

ConnectionManager::ConnectionManager(asio::io_context& io)
    : ConnectionManager(io, ConnectionOptions::FromSettings()) {}

ConnectionManager::ConnectionManager(asio::io_context& io, ConnectionOptions options)
    : io_(io),
      options_(std::move(options)),
      strand_(asio::make_strand(io)),
      check_timer_(io),
      broker_timer_(io) {
    // Without a TLS context no session can be built, so construction fails at once. A missing
    // resolve function is filled in with TAVSession::resolve.
    if (options_.ssl == nullptr) throw std::invalid_argument("ConnectionManager needs a TLS context");
    if (!options_.resolve) {
        options_.resolve = [](TAVSession& s, const std::string& host, const std::string& port) {
            s.resolve(host, port);
        };
    }
    // A port reserved for a modem means the modem link talks to the server;
    // only without one is the broker asked.
    if (gModemSpIndex == -1 && gModemSpIndex2 == -1) {
        broker_ = std::make_shared<BrokerClient>(io, options_.broker_server_ip, options_.broker_port);
        broker_->StartReceive();
    }
}

ConnectionManager::~ConnectionManager() {
    // Pending waits complete with the cancellation and do not re-arm.
    error_code ec;
    check_timer_.cancel(ec);
    broker_timer_.cancel(ec);
}

// Posts `f` to the strand holding only a weak pointer, so a manager destroyed before `f` runs is
// never touched.
template <class F>
void ConnectionManager::OnStrand(F&& f) {
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    asio::post(strand_, [weak, f = std::forward<F>(f)]() mutable {
        if (auto self = weak.lock()) f(*self);
    });
}

void ConnectionManager::StartCheck() {
    // The check's state lives on the session context; the caller (start-up
    // on the main thread) only starts it there.
    OnStrand([](ConnectionManager& self) { self.CheckConnection(error_code()); });
}

// There are two paths. Online goes straight to ContinueCheck. Offline sends a register request and
// waits broker_wait before continuing, and this wait happens even without a broker. Only an
// exception here re-arms directly.
void ConnectionManager::CheckConnection(const error_code& error) {
    Log("CheckConnection");
    // The destructor's cancel delivers operation_aborted, and returning without re-arming stops
    // the chain.
    if (error == asio::error::operation_aborted) return;  // checking ends for good
    try {
        const bool online = IsOnline();
        if (online) return ContinueCheck();
        if (broker_) broker_->SendRegister();
        // The broker's reply lands on this context while we wait; nothing is
        // locked meanwhile.
        std::weak_ptr<ConnectionManager> weak = weak_from_this();
        broker_timer_.expires_after(options_.broker_wait);
        broker_timer_.async_wait(asio::bind_executor(strand_, [weak](const error_code& e) {
            auto self = weak.lock();
            if (!self || e == asio::error::operation_aborted) return;
            self->ContinueCheck();
        }));
    } catch (const std::exception& e) {
        Log(std::string("CheckConnection exception: ") + e.what());
        ArmNextCheck();
    }
}

void ConnectionManager::ContinueCheck() {
    try {
        // The broker's answer takes priority, and the configured server_addr is used only when it
        // is empty. With neither, no session is made and the check is only re-armed.
        std::string address = broker_ ? broker_->ServerAddress() : std::string();
        if (address.empty()) address = options_.server_addr;
        if (address.empty()) return ArmNextCheck();

        Log("开始检查链接，服务器地址是:" + address);
        // The counter goes up on every check that finds a server address and drops to 0 only when
        // the current session is online. Three offline checks in a row therefore log 1, 2 and 3.
        ++offline_count_;

        const std::shared_ptr<TAVSession> current = current_session();
        if (!current) {
            Log("CheckConnection Connect first\n");
            NewSession(address);
        } else {
            const bool online = current->is_online();
            Log("Online:" + std::to_string(online ? 1 : 0) + " Debug " +
                std::to_string(current.use_count()));
            if (online) {
                offline_count_ = 0;
            } else {
                // The old session is stopped before its replacement becomes current.
                current->stop();
                NewSession(address);
            }
        }
        char line[64];
        std::snprintf(line, sizeof line, "第%d次离线\n", offline_count_.load());
        LogRaw(line);
    } catch (const std::exception& e) {
        Log(std::string("CheckConnection exception: ") + e.what());
    }
    // Every path ends here, even after an exception, so check_period runs from the end of one
    // check to the start of the next.
    ArmNextCheck();
}

// Makes the new session current, then looks the server up and starts it.
// A failed lookup leaves the new session current but unstarted, hence
// offline, so the next check replaces it.
std::shared_ptr<TAVSession> ConnectionManager::NewSession(const std::string& address) {
    auto session = std::make_shared<TAVSession>(io_, *options_.ssl, options_.session);
    {
        // The session is published before the lookup, so a lookup that throws leaves an unstarted
        // session in place for the next check to replace.
        boost::lock_guard<boost::mutex> lock(mutex_);
        session_ = session;
    }
    try {
        options_.resolve(*session, address, options_.server_port);
        session->start();
    } catch (const std::exception& e) {
        Log(std::string("CheckConnection ") + e.what());
    }
    return session;
}

void ConnectionManager::ArmNextCheck() {
    std::weak_ptr<ConnectionManager> weak = weak_from_this();
    check_timer_.expires_after(options_.check_period);
    check_timer_.async_wait(asio::bind_executor(strand_, [weak](const error_code& e) {
        if (auto self = weak.lock()) self->CheckConnection(e);
    }));
}

std::shared_ptr<TAVSession> ConnectionManager::current_session() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return session_;
}

bool ConnectionManager::IsOnline() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return session_ && session_->is_online();
}

// Returns 1 whether or not a session exists; with none, the frame is dropped.
int ConnectionManager::SendData(const void* frame, std::uint32_t length) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (session_) session_->send_data(frame, length);
    return 1;
}

void ConnectionManager::SendSPData(int port, const void* data, std::uint32_t length) {
    // Data from the modem ports is never forwarded to the server session.
    if (port == gModemSpIndex || port == gModemSpIndex2) return;
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (session_) session_->SendSPData(port, data, length);
}

int ConnectionManager::SendPortStatus(const void* di, int di_count, const void* ai, int ai_count) {
    const FrameBytes frame = BuildPortStatusFrame(di, di_count, ai, ai_count);
    return SendData(frame.data(), static_cast<std::uint32_t>(frame.size()));
}

int ConnectionManager::SendPowerStatus(const void* data, std::uint32_t length) {
    const FrameBytes frame = BuildPowerStatusFrame(data, length);
    SendData(frame.data(), static_cast<std::uint32_t>(frame.size()));
    return 1;
}
