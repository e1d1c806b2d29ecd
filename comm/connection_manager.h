// Keeps the link to the central server up and is the only way for the rest
// of the system to send to it (gConnectionManager).
//
// Every check period it looks at the current TAVSession; when there is none
// or it is not online, it asks the broker for a server, waits for the
// reply, and replaces the session. The check runs asynchronously on the
// session context: the mutex guards only the current-session pointer and is
// never held across the broker wait or a name lookup, so senders never
// stall while the link is down. Frames offered while offline are dropped;
// nothing is buffered across reconnections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>

#include "comm/broker_client.h"
#include "comm/tav_session.h"

struct ConnectionOptions {
    std::string server_addr;
    std::string server_port;
    std::string broker_server_ip;
    unsigned short broker_port = BrokerClient::kDefaultPort;
    // From the end of one check to the start of the next.
    std::chrono::steady_clock::duration check_period = std::chrono::seconds(10);
    // How long a check that found the link down waits for the broker.
    std::chrono::steady_clock::duration broker_wait = std::chrono::seconds(1);
    boost::asio::ssl::context* ssl = nullptr;  // required (FromSettings: gSslContext)
    SessionOptions session;
    // Looks up the server for a new session (TAVSession::resolve unless
    // replaced); may throw.
    std::function<void(TAVSession& session, const std::string& host, const std::string& port)> resolve;

    // server_addr, server_port and broker_server_ip from the options, the
    // process-wide TLS context.
    static ConnectionOptions FromSettings();
};

class ConnectionManager : public std::enable_shared_from_this<ConnectionManager> {
public:
    // Set by start-up from offline_mode before the first check. Nothing in
    // the link reads it: the link runs the same way in either mode.
    bool offline = false;

    // The production link on `io` with the options' values. Throws when
    // broker_server_ip is not a dotted IPv4 address.
    explicit ConnectionManager(boost::asio::io_context& io);
    ConnectionManager(boost::asio::io_context& io, ConnectionOptions options);
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Runs the first check now; later checks follow from the check timer.
    void StartCheck();
    void CheckConnection(const boost::system::error_code& error);

    // All return at once; frames offered while offline are dropped.
    int SendData(const void* frame, std::uint32_t length);
    void SendSPData(int port, const void* data, std::uint32_t length);
    // 40-byte input-status frame: 12 DI bytes and 8 AI values (16-bit).
    int SendPortStatus(const void* di, int di_count, const void* ai, int ai_count);
    int SendPowerStatus(const void* data, std::uint32_t length);

    bool IsOnline();
    // Checks in a row that found no online session; 0 after one that did.
    int offline_count() const { return offline_count_; }
    std::shared_ptr<TAVSession> current_session();
    const std::shared_ptr<BrokerClient>& broker() const { return broker_; }

private:
    void ContinueCheck();
    std::shared_ptr<TAVSession> NewSession(const std::string& address);
    void ArmNextCheck();
    template <class F>
    void OnStrand(F&& f);

    boost::mutex mutex_;
    std::shared_ptr<TAVSession> session_;
    std::shared_ptr<BrokerClient> broker_;
    boost::asio::io_context& io_;
    ConnectionOptions options_;
    // The check's own steps run one after another on this strand.
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::steady_timer check_timer_;
    boost::asio::steady_timer broker_timer_;
    std::atomic<int> offline_count_{0};  // written on the strand only
};
