/*
 * Runs one TLS client link to the central server, with every socket and timer step on one strand.
 * resolve fills the endpoint list, start tries each endpoint in order, and after the handshake the
 * session sends the login and loops: read a 12-byte header, read its body, hand both to the frame
 * dispatcher, read the next header. Senders on any thread put whole frames into a queue guarded by
 * queue_mutex_, and the strand writes them in order with one write in flight. A timer with a fixed
 * rate stops the link once nothing has been heard for the silence limit. stop clears the running
 * and online flags under state_mutex_, empties the queue and closes the socket on the strand, and
 * each handler checks the flags before it goes on.
 */
#include "comm/tav_session.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "settings/settings.h"
#include "comm/comm_log.h"
#include "comm/device_frame_actions.h"

using tav::comm::Log;
using tav::comm::LogRaw;
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Formats one pointer into a 96-byte buffer; snprintf cuts longer text rather than running past
// the buffer.
std::string WithAddress(const char* format, const void* p) {
    char buf[96];
    std::snprintf(buf, sizeof buf, format, p);
    return buf;
}

// The category name, a colon and the numeric value, used in the write and timer logs.
std::string ErrorText(const error_code& ec) {
    return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

}  // namespace

TAVSession::TAVSession(asio::io_context& io, asio::ssl::context& ssl)
    : TAVSession(io, ssl, SessionOptions()) {}

// dispatcher_ is built from *actions_ and from this session as its SessionEvents, so actions_ must
// be initialised before it; options without actions get the device-backed ones.
TAVSession::TAVSession(asio::io_context& io, asio::ssl::context& ssl, SessionOptions options)
    : io_(io),
      stream_(io, ssl),
      strand_(asio::make_strand(io)),
      keepalive_timer_(io),
      timing_(options.timing),
      actions_(options.actions ? std::move(options.actions) : MakeDeviceFrameActions(nullptr, nullptr)),
      dispatcher_(*actions_, *this, options.dispatch) {
    Log("TAVSession new called:");
    // The server must present a certificate that verifies against our roots.
    stream_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    // Each certificate in the chain passes through verify_certificate, which logs it and keeps
    // OpenSSL's verdict.
    stream_.set_verify_callback(
        [this](bool preverified, asio::ssl::verify_context& ctx) {
            return verify_certificate(preverified, ctx);
        });
    // The silence check runs at a fixed rate counted from construction.
    keepalive_timer_.expires_at(Clock::now());
}

// The session is destroyed only when the last handler holding a shared pointer from
// shared_from_this has finished.
TAVSession::~TAVSession() { LogRaw(WithAddress("~TAVSession called %p\n", this)); }

bool TAVSession::is_online() const {
    // Read under a lock because stop and the senders run on threads other than the strand.
    boost::lock_guard<boost::mutex> lock(state_mutex_);
    return is_online_;
}

bool TAVSession::running() const {
    boost::lock_guard<boost::mutex> lock(state_mutex_);
    return running_;
}

std::size_t TAVSession::queue_depth() const {
    boost::lock_guard<boost::mutex> lock(queue_mutex_);
    return queue_.size();
}

// Blocking lookup on the calling thread; call it before start, because connect_to walks endpoints_
// without a lock. If the lookup throws, the old list stays, since clear comes after it.
void TAVSession::resolve(const std::string& host, const std::string& port) {
    asio::ip::tcp::resolver resolver(io_);
    // Throws system_error with "resolve" as its context.
    const auto results = resolver.resolve(host, port, asio::ip::tcp::resolver::address_configured);
    endpoints_.clear();
    for (const auto& entry : results) endpoints_.push_back(entry.endpoint());
}

void TAVSession::start() {
    auto self = shared_from_this();
    // host_not_found is the error reported when the list is empty, so an unresolved session stops
    // at once.
    asio::dispatch(strand_, [self] {
        self->connect_to(0, asio::error::host_not_found);
    });
}

// Tries the endpoints in order. The socket is opened here rather than by
// the connect so that it is close-on-exec before anything can fork.
void TAVSession::connect_to(std::size_t index, error_code last_error) {
    if (!running()) return;
    // Past the last endpoint, the last failure goes to handle_connect, which stops. With two
    // endpoints both refused, index 2 ends here with the second refusal.
    if (index >= endpoints_.size()) return handle_connect(last_error);
    auto& socket = stream_.lowest_layer();
    const auto endpoint = endpoints_[index];
    error_code ec;
    // Closes a socket left by an earlier failed attempt; the error is ignored.
    socket.close(ec);
    socket.open(endpoint.protocol(), ec);
    // An endpoint whose protocol cannot be opened is skipped, and its error is carried forward.
    if (ec) return connect_to(index + 1, ec);
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    auto self = shared_from_this();
    socket.async_connect(endpoint, asio::bind_executor(strand_, [self, index](const error_code& e) {
        // operation_aborted comes from stop closing the socket and is not retried; handle_connect
        // sees it and stops.
        if (e && e != asio::error::operation_aborted && self->running())
            return self->connect_to(index + 1, e);
        self->handle_connect(e);
    }));
}

// Any connect error ends the session. On success the client handshake starts, and the
// constructor's verify callback runs during it.
void TAVSession::handle_connect(const error_code& error) {
    try {
        if (error) return stop();
        Log("在处理连接！");
        auto self = shared_from_this();
        stream_.async_handshake(asio::ssl::stream_base::client,
                                asio::bind_executor(strand_, [self](const error_code& e) {
                                    self->handle_handshake(e);
                                }));
    } catch (const std::exception& e) {
        Log(std::string("TAVSession handle_connect exception: ") + e.what());
        stop();
    }
}

void TAVSession::begin_handshake() {
    ::SSL_set_cipher_list(stream_.native_handle(), "RSA");
    auto self = shared_from_this();
    stream_.async_handshake(asio::ssl::stream_base::client,
                            asio::bind_executor(strand_, [self](const error_code& e) {
                                self->handle_handshake(e);
                            }));
}

void TAVSession::handle_handshake(const error_code& error) {
    try {
        Log("in TAVSession handle_handshake");
        if (error) return stop();
        // gFirstTime is read once here to choose the login type; OnKeepalive clears it.
        const int first_time = gFirstTime.load();
        Log("In TAVSession hanFacepalmdle hand shake gFirstTime is " + std::to_string(first_time));
        error_code ec;
        // Sends small frames at once instead of holding them back; if this fails, the link stops.
        stream_.lowest_layer().set_option(asio::ip::tcp::no_delay(true), ec);
        if (ec) return stop();

        const int id = dispatcher_.config().device_id;
        Log("TAVSession device_id:" + std::to_string(id));
        // The login must be the first frame on the wire. Senders drop their
        // frames until the session is online, so it goes into the (empty)
        // queue before the online flag is raised.
        FrameBytes login = BuildLoginFrame(first_time != 0, id);
        {
            boost::lock_guard<boost::mutex> lock(queue_mutex_);
            queue_.push_back(boost::make_shared<std::vector<std::uint8_t>>(std::move(login)));
        }
        {
            boost::lock_guard<boost::mutex> lock(state_mutex_);
            // A stop during the handshake wins: the session never goes online and issues no read.
            if (!running_) return;
            is_online_ = true;
        }
        // The login goes out first; frames other threads queue from now on follow it.
        write_front();

        last_receive_ = Clock::now();
        // Silence counts from the handshake, so a server that never
        // acknowledges the login cannot hold a dead link open.
        arm_keepalive();
        read_header();
    } catch (const std::exception& e) {
        Log(std::string("TAVSession handle_handshake exception: ") + e.what());
        stop();
    }
}

// Exactly 12 bytes; only one read is ever pending, because the next read starts only after the
// previous frame is dispatched.
void TAVSession::read_header() {
    auto self = shared_from_this();
    asio::async_read(stream_, asio::buffer(header_bytes_),
                     asio::bind_executor(strand_, [self](const error_code& e, std::size_t) {
                         self->handle_read_header(e);
                     }));
}

void TAVSession::handle_read_header(const error_code& error) {
    try {
        Log("in TAVSession handle_read_header");
        if (error) {
            Log("TAVSession handle_read_header有错误！" + error.message());
            return stop();
        }
        // Example: bytes 05 00 00 00 01 00 00 00 00 00 00 00 decode to type 5, id 1, length 0, a
        // keepalive without a body.
        header_ = DecodeHeader(header_bytes_.data());
        // A type above 50 or a length above 4000 means the framing is lost, and nothing can
        // resynchronise the stream.
        if (!HeaderWithinLimits(header_)) {
            Log("无法解释的错误，重新开始...");
            return stop();
        }
        // A frame without a body goes to the dispatcher with a null body, whose readers then
        // return zero.
        if (header_.length == 0) {
            Log("文件头长度 = 0");
            dispatcher_.Dispatch(header_, nullptr);
            if (running()) read_header();
            return;
        }
        // Clears bytes left by an earlier, longer body; the read fills exactly length bytes, at
        // most 4000 after the limit check, and body_ must hold that many.
        std::memset(body_.data(), 0, body_.size());
        auto self = shared_from_this();
        asio::async_read(stream_, asio::buffer(body_.data(), header_.length),
                         asio::bind_executor(strand_, [self](const error_code& e, std::size_t) {
                             self->handle_read_body(e);
                         }));
    } catch (const std::exception& e) {
        Log(std::string("TAVSession handle_read_header exception: ") + e.what());
        stop();
    }
}

void TAVSession::handle_read_body(const error_code& error) {
    try {
        Log("in TAVSession handle_read_body");
        if (error) return stop();
        // Dispatch does not throw; a keepalive it routes back reaches OnKeepalive on this strand.
        dispatcher_.Dispatch(header_, body_.data());
        // A stop made inside the dispatch leaves no read pending.
        if (running()) read_header();
    } catch (const std::exception& e) {
        Log(std::string("TAVSession handle_read_body exception: ") + e.what());
        stop();
    }
}

// Copies a frame the caller has already built. While offline it is dropped, so nothing can queue
// ahead of the login.
void TAVSession::send_data(const void* frame, std::uint32_t length) {
    const bool online = is_online();
    Log("TAVSession::send_data is_online:" + std::to_string(online ? 1 : 0));
    if (!online || frame == nullptr) return;
    const auto* p = static_cast<const std::uint8_t*>(frame);
    send_msg(boost::make_shared<std::vector<std::uint8_t>>(p, p + length));
}

void TAVSession::SendSPData(int port, const void* data, std::uint32_t length) {
    const bool online = is_online();
    Log("TAVSession::SendSPData is_online:" + std::to_string(online ? 1 : 0));
    if (!online) return;
    send_msg(boost::make_shared<std::vector<std::uint8_t>>(BuildSPDataFrame(port, data, length)));
}

void TAVSession::SendPowerStatus(const void* data, std::uint32_t length) {
    Log("in TAVSession SendPowerStatus");
    if (!is_online()) return;
    send_msg(boost::make_shared<std::vector<std::uint8_t>>(BuildPowerStatusFrame(data, length)));
}

// The list form: 12 DI bytes and 8 AI values give a 28-byte body, a 40-byte frame.
void TAVSession::SendPortStatus(const void* di, int di_count, const void* ai, int ai_count) {
    Log("in TAVSession SendPortStatus");
    if (!is_online()) return;
    send_msg(boost::make_shared<std::vector<std::uint8_t>>(
        BuildPortStatusListFrame(di, di_count, ai, ai_count)));
}

void TAVSession::send_msg(boost::shared_ptr<std::vector<std::uint8_t>> frame) {
    Log("in TAVSession send_msg");
    if (!is_online() || !frame) return;
    bool overflow = false, was_empty = false;
    {
        boost::lock_guard<boost::mutex> lock(queue_mutex_);
        // The queue may hold kMaxQueuedFrames + 1 frames; a frame arriving beyond that means
        // writes have stalled, and the link ends instead of using more memory.
        if (queue_.size() > kMaxQueuedFrames) {
            overflow = true;
        } else {
            was_empty = queue_.empty();
            queue_.push_back(std::move(frame));
        }
    }
    if (overflow) return stop();  // the new frame is dropped with the queue
    // Only a push into an empty queue schedules a write; otherwise a write is already in flight or
    // scheduled, and its completion picks the frame up.
    if (was_empty) {
        auto self = shared_from_this();
        asio::post(strand_, [self] { self->write_front(); });
    }
}

// Strand only. One write in flight: its frames stay at the front of the
// queue until it completes. Whole frames only, in queue order.
void TAVSession::write_front() {
    // writing_ counts the frames in the current write; while it is above zero, write_buffer_ must
    // not change.
    if (writing_ > 0 || !is_online()) return;
    write_buffer_.clear();
    {
        boost::lock_guard<boost::mutex> lock(queue_mutex_);
        for (const auto& frame : queue_) {
            // Frames past kMaxWriteBytes wait for the next write, but the first frame always goes,
            // even when it is larger than that on its own.
            if (writing_ > 0 && write_buffer_.size() + frame->size() > kMaxWriteBytes) break;
            write_buffer_.insert(write_buffer_.end(), frame->begin(), frame->end());
            ++writing_;
        }
    }
    if (writing_ == 0) return;
    auto self = shared_from_this();
    asio::async_write(stream_, asio::buffer(write_buffer_),
                      asio::bind_executor(strand_, [self](const error_code& e, std::size_t) {
                          self->handle_write(e);
                      }));
}

void TAVSession::handle_write(const error_code& error) {
    try {
        const std::size_t written = writing_;
        // Reset first so that write_front can start again after this handler returns.
        writing_ = 0;
        Log("TAVSession::handle_write " + ErrorText(error) + " left:" + std::to_string(queue_depth()));
        if (!is_online()) return;  // stop() has emptied the queue
        if (error) return stop();
        {
            boost::lock_guard<boost::mutex> lock(queue_mutex_);
            // Pops exactly the frames that were written; frames queued during the write stay
            // queued behind them.
            for (std::size_t i = 0; i < written && !queue_.empty(); ++i) queue_.pop_front();
        }
        write_front();
    } catch (const std::exception& e) {
        Log(std::string("TAVSession handle_write exception: ") + e.what());
        stop();
    }
}

void TAVSession::arm_keepalive() {
    // Adds the period to the last expiry, not to now, so checks stay on a fixed grid from
    // construction; if the handshake took longer than one period, the first check fires at once.
    keepalive_timer_.expires_at(keepalive_timer_.expiry() + timing_.keepalive_period);
    auto self = shared_from_this();
    keepalive_timer_.async_wait(asio::bind_executor(strand_, [self](const error_code& e) {
        self->keepalive_timeout(e);
    }));
}

void TAVSession::keepalive_timeout(const error_code& error) {
    try {
        Log("in TAVSession keepalive_timeout");
        // The cancel in close_transport lands here as operation_aborted, and the chain ends
        // without re-arming.
        if (error) {
            Log("TAVSession::keepalive_timeout error:" + ErrorText(error));
            return;
        }
        if (!running()) return;
        if (stop_if_silent()) return;
        arm_keepalive();
    } catch (const std::exception& e) {
        Log(std::string("TAVSession keepalive_timeout exception: ") + e.what());
        stop();
    }
}

bool TAVSession::stop_if_silent() {
    const auto silence = Clock::now() - last_receive_;
    Log("keepalive_timeout" +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(silence).count()));
    // Example: with a 60 s limit, a check 59 s after the last keepalive keeps the link and one at
    // 60 s stops it.
    if (silence < timing_.silence_limit) return false;
    stop();
    return true;
}

void TAVSession::OnLoginAcknowledged() {
    // The check keeps its fixed rate from the handshake on. Re-arming here
    // would move every later check one period further out per
    // acknowledgement, so a chatty server could hide a dead link; the
    // acknowledgement only looks at the silence.
    try {
        Log("in TAVSession keepalive_timeout");
        // An acknowledgement does not refresh last_receive_; only keepalives do.
        if (running()) stop_if_silent();
    } catch (const std::exception& e) {
        Log(std::string("TAVSession keepalive_timeout exception: ") + e.what());
        stop();
    }
}

void TAVSession::OnKeepalive() {
    // Runs on the strand through the dispatcher; clearing the global makes every later login use
    // type 0.
    gFirstTime = 0;
    last_receive_ = Clock::now();
}

// Returns OpenSSL's verdict unchanged; the subject is cut to 255 characters for the log.
bool TAVSession::verify_certificate(bool preverified, asio::ssl::verify_context& ctx) {
    char subject[256] = {0};
    X509* cert = ::X509_STORE_CTX_get_current_cert(ctx.native_handle());
    if (cert != nullptr) ::X509_NAME_oneline(::X509_get_subject_name(cert), subject, sizeof subject);
    const std::string result = preverified ? "1" : "0";
    LogRaw(std::string("Verifying ") + subject + " result is " + result + "\n");
    LogRaw(std::string("校验 ") + subject + " 错误是 " + result + "\n");
    return preverified;
}

// May run on any thread and more than once: only the call that finds running_ set closes the
// transport, and each call clears the online flag and the queue.
void TAVSession::stop() {
    LogRaw(WithAddress("in TAVSession stop %p\n", this));
    bool close_now = false;
    {
        boost::lock_guard<boost::mutex> lock(state_mutex_);
        if (running_) {
            running_ = false;
            close_now = true;
        }
        is_online_ = false;
    }
    if (close_now) {
        // The stream is only touched on the strand; no close-notify is sent.
        auto self = shared_from_this();
        asio::dispatch(strand_, [self] { self->close_transport(); });
    }
    {
        boost::lock_guard<boost::mutex> lock(queue_mutex_);
        queue_.clear();
    }
    Log("Already stopped");
}

// Cancelling the timer ends the check chain. Closing the socket makes a pending read or write
// finish with an error, and its handler calls stop again, which only clears the queue.
void TAVSession::close_transport() {
    try {
        keepalive_timer_.cancel();
        error_code ec;
        stream_.lowest_layer().close(ec);
    } catch (const std::exception& e) {
        Log(std::string("停止获取异常！ ") + e.what());
    }
}
