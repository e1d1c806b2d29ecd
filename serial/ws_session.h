// ws_session: one client of the WebSocket serial monitor.
//
// The client sends the number of a serial port (1..29) as a message; the
// session answers "Switch To Sp:<n>" and from then on sends one text
// message per block of traffic of that port ("SEND: 01 03 " / "RECV: ...").
// Another number switches ports. Nothing the client sends reaches a port.
//
// Ownership: the pending read (and any pending write) holds the session;
// the port holds only a weak pointer to the session's tap for the current
// selection, so an ended session receives nothing more.
//
// Threads: the session's own handlers run on its strand. The ports hand
// traffic in on their own threads; send() copies the text, posts it to the
// strand and returns, and the strand writes one message at a time. Each
// selection has its own tap, and copies are tagged with the selection they
// came through, so once the reply for a new port is queued no copy of the
// old port follows it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

class DevManager;

namespace ws_monitor {

// Settings of the monitor's sessions; the defaults are the daemon's.
struct Limits {
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(300);
    // A port number is a few characters; a longer message ends the session.
    std::size_t max_message = 64;
    // Texts waiting for a client that reads slowly; further traffic copies
    // are dropped (with a line on standard output) until it catches up. A
    // selection while the queue is full closes the session: its reply
    // would only pile up behind the others.
    std::size_t max_queued = 256;
    // Sessions open at once; a connection beyond them is closed at once.
    int max_sessions = 16;
};

// Writes "<what>: <error message>" as one line on standard error.
void fail(const boost::system::error_code& ec, const char* what);

// The port number in a client's message: leading white space, an optional
// sign, then decimal digits up to the first other character; 0 when there
// are no digits. Values beyond the int range saturate (they never wrap
// into 1..29).
int ParsePortNumber(const std::string& text);

// Port numbers a client may select.
constexpr int kMaxPortNumber = 29;

}  // namespace ws_monitor

class ws_session : public std::enable_shared_from_this<ws_session> {
public:
    ws_session(boost::asio::ip::tcp::socket&& socket, DevManager& registry, ws_monitor::Limits limits = {});
    ~ws_session();
    ws_session(const ws_session&) = delete;
    ws_session& operator=(const ws_session&) = delete;

    // Starts the handshake on the session's strand.
    void run();
    // A traffic copy for the client, from any thread; returns at once.
    void send(const std::string& text);

private:
    class Tap;
    struct Outgoing {
        std::shared_ptr<const std::string> text;
        bool traffic;  // a traffic copy (its write is reported), not a reply
    };

    void on_run();
    void on_accept(const boost::system::error_code& ec);
    void do_read();
    void on_read(const boost::system::error_code& ec, std::size_t bytes);
    // From any thread: the copy of selection `generation`.
    void post_traffic(const std::string& text, unsigned generation);
    void queue_text(Outgoing item);
    void do_write();
    void on_write(const boost::system::error_code& ec, std::size_t bytes);
    void release_port();
    void end();
    // Ends the session at once: port released, queue dropped, socket closed.
    void close_now();

    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::flat_buffer buffer_;
    DevManager& registry_;
    const ws_monitor::Limits limits_;

    // Strand only.
    int index_ = -1;  // selected port index, -1: none
    std::shared_ptr<Tap> tap_;
    std::deque<Outgoing> queue_;  // front: being written
    bool ended_ = false;

    // Raised with every selection; copies of an older one are dropped.
    std::atomic<unsigned> generation_{0};
    // Texts posted or queued and not yet written or dropped.
    std::atomic<std::size_t> pending_{0};
};
