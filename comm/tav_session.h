// One TLS client connection to the central monitoring server.
//
// Lives for one connection only: construct, resolve, start; the handlers
// then drive it until stop(). ConnectionManager makes a new object for the
// next attempt. Every completion handler runs on the session's strand;
// sender threads hand whole frames to the bounded write queue.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>

#include "comm/frame.h"
#include "comm/frame_actions.h"
#include "comm/frame_dispatcher.h"

struct SessionTiming {
    // The silence check runs at a fixed rate of one period.
    std::chrono::steady_clock::duration keepalive_period = std::chrono::seconds(5);
    // This long without a server keepalive ends the session.
    std::chrono::steady_clock::duration silence_limit = std::chrono::seconds(61);
};

struct SessionOptions {
    SessionTiming timing;
    DispatchConfig dispatch = DispatchConfig::FromSettings();
    // What server commands act on (start-up gives the unit's own serial
    // ports and outputs); empty: a unit without them, which reports each
    // command and does nothing.
    std::shared_ptr<FrameActions> actions;
};

class TAVSession : public std::enable_shared_from_this<TAVSession>, private SessionEvents {
public:
    // More than this many queued frames: the server has stopped reading, so
    // the session stops instead of growing without bound.
    static constexpr std::size_t kMaxQueuedFrames = 30;
    // Frames queued behind one another go out in one write of at most this
    // many bytes (a frame larger than that goes out alone).
    static constexpr std::size_t kMaxWriteBytes = 65536;

    TAVSession(boost::asio::io_context& io, boost::asio::ssl::context& ssl);
    TAVSession(boost::asio::io_context& io, boost::asio::ssl::context& ssl, SessionOptions options);
    ~TAVSession() override;
    TAVSession(const TAVSession&) = delete;
    TAVSession& operator=(const TAVSession&) = delete;

    // Synchronous lookup into the endpoint list; throws
    // boost::system::system_error ("resolve: ...") on failure.
    void resolve(const std::string& host, const std::string& port);
    // Connects to the endpoints in order, then handshakes and logs in.
    void start();
    // Ends the session; any thread, any number of times.
    void stop();

    // Queue a copy of a whole frame the caller built; dropped while offline.
    void send_data(const void* frame, std::uint32_t length);
    void SendSPData(int port, const void* data, std::uint32_t length);
    void SendPowerStatus(const void* data, std::uint32_t length);
    void SendPortStatus(const void* di, int di_count, const void* ai, int ai_count);
    void send_msg(boost::shared_ptr<std::vector<std::uint8_t>> frame);

    // Handshake with the cipher list cut to "RSA"; nothing calls it.
    void begin_handshake();

    // From the end of the handshake until stop().
    bool is_online() const;
    bool running() const;
    // Frames waiting in the write queue, the one being written included.
    std::size_t queue_depth() const;

private:
    using Clock = std::chrono::steady_clock;
    using SslStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    void connect_to(std::size_t index, boost::system::error_code last_error);
    void handle_connect(const boost::system::error_code& error);
    void handle_handshake(const boost::system::error_code& error);
    void read_header();
    void handle_read_header(const boost::system::error_code& error);
    void handle_read_body(const boost::system::error_code& error);
    void write_front();
    void handle_write(const boost::system::error_code& error);
    void arm_keepalive();
    void keepalive_timeout(const boost::system::error_code& error);
    // Logs the silence since the last keepalive and stops the session when
    // it reached the limit; true when it did. Strand only.
    bool stop_if_silent();
    bool verify_certificate(bool preverified, boost::asio::ssl::verify_context& ctx);
    void close_transport();

    // SessionEvents, called by the dispatcher on the strand.
    void OnLoginAcknowledged() override;
    void OnKeepalive() override;

    bool is_online_ = false;
    bool running_ = true;
    boost::asio::io_context& io_;
    SslStream stream_;
    std::array<std::uint8_t, kFrameHeaderSize> header_bytes_{};
    FrameHeader header_;
    std::array<std::uint8_t, kReceiveBufferSize> body_{};
    std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
    mutable boost::mutex state_mutex_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    mutable boost::mutex queue_mutex_;
    std::deque<boost::shared_ptr<std::vector<std::uint8_t>>> queue_;
    // Strand only: the frames at the front of the queue whose bytes are in
    // flight (0: no write), and those bytes, copied into one buffer so that
    // a burst of small frames leaves in one TLS record.
    std::size_t writing_ = 0;
    std::vector<std::uint8_t> write_buffer_;
    boost::asio::steady_timer keepalive_timer_;
    Clock::time_point last_receive_{};  // strand only
    SessionTiming timing_;
    std::shared_ptr<FrameActions> actions_;
    FrameDispatcher dispatcher_;
};
