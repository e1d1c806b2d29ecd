// Tcp2SpSession: the TCP-to-serial bridge of one serial port.
//
// The bridge listens on its own TCP port (start-up uses 9500 + port index)
// and serves one client at a time: every chunk the client sends becomes one
// write to the port (parity none, the bridge's bit rate, 8 data bits, 1 stop
// bit), and everything the port receives, and a copy of what others write
// to it, goes back to the client. A second client waits in the listen
// backlog until the first one leaves.
//
// Each accepted client gets a connection object of its own (socket,
// receive buffer, outbound queue). That object is what the port holds (as a
// weak pointer), and every completion carries it, so nothing of a finished
// connection (a late write completion, a copy the port was handing over as
// it ended) can reach the next client. Exactly one accept is pending, or one
// connection is live.
//
// Threads: accept, read, queue and write completions all run on the
// bridge's strand. The port hands copies over on any thread; they are
// copied and posted to the strand.
//
// Toward the line: a serial line is far slower than a TCP client can send
// (9600 bit/s is under 1 kB/s), and a port write waits for the line. So the
// client's chunks are not written on the strand (a sample thread) but
// queued for the bridge's own line writer thread, which opens and writes
// the port chunk by chunk. What waits there is bounded per bridge, over all
// its clients, not per client: chunks a client sent before it left are
// still written, in order, so clients that connect, send and leave one
// after another would otherwise pile up without end. While the queue is
// full the bridge reads nothing more and accepts no further client; TCP
// flow control and the listen backlog hold the senders. A slow or stuck
// line thus slows its own clients only, never the sample threads that poll
// the other ports. The client's own chunk is not echoed: the writer thread
// is marked with the serial number of the connection whose chunk it
// writes, so only copies made on that thread for that connection are
// dropped; bytes the line receives meanwhile (on other threads) and other
// writers' bytes still reach the client. A queued chunk keeps only that
// number, not its connection: a client that left costs nothing but its
// bytes.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

class DevManager;

class Tcp2SpSession : public std::enable_shared_from_this<Tcp2SpSession> {
public:
    using Buffer = boost::shared_ptr<std::vector<unsigned char>>;

    static constexpr std::size_t kReceiveSize = 4096;
    static constexpr int kBacklog = 4096;
    // Bytes waiting for a client that does not read. Serial traffic is at
    // most some kB/s, so this is many seconds of it; a client that falls
    // this far behind is closed (the bridge then serves the next one)
    // rather than growing the daemon's heap.
    static constexpr std::size_t kMaxQueuedBytes = 256 * 1024;
    // What waits for the line, over all the bridge's clients (whole chunks
    // of at most kReceiveSize): about 17 s of a 9600 bit/s line. The bridge
    // reads (or accepts) the next chunk only while a whole one still fits.
    static constexpr std::size_t kMaxLineQueue = 16 * 1024;
    // A chunk counts at least this much against kMaxLineQueue, so that many
    // tiny chunks cannot make many queue entries (at most 128).
    static constexpr std::size_t kMinLineCharge = 128;
    // Pause before accepting again after a failed accept (for example no
    // descriptors left), so the failure cannot spin a sample thread.
    static constexpr std::chrono::milliseconds kAcceptRetry{1000};

    // Builds the listener on 0.0.0.0:tcp_port (address reuse, backlog 4096)
    // for port `index` of `registry` at `bit_rate`. Does not accept yet.
    // Throws boost::system::system_error naming the failed step ("open",
    // "set_option", "bind", "listen").
    Tcp2SpSession(boost::asio::io_context& io, unsigned short tcp_port, int index, int bit_rate,
                  DevManager& registry);
    // Stops the line writer after the chunk it is writing; chunks still
    // queued are dropped.
    ~Tcp2SpSession();
    Tcp2SpSession(const Tcp2SpSession&) = delete;
    Tcp2SpSession& operator=(const Tcp2SpSession&) = delete;

    // Begins accepting. Called once after construction; the bridge accepts
    // again by itself after each connection.
    void start();

    int index() const { return index_; }
    int bit_rate() const { return bit_rate_; }
    unsigned short local_port() const;

    class Connection;

private:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    void handle_accept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    void do_read(const std::shared_ptr<Connection>& conn);
    void handle_read(const std::shared_ptr<Connection>& conn, const boost::system::error_code& ec,
                     std::size_t n);
    void queue_msg(const std::shared_ptr<Connection>& conn, Buffer buffer);
    void do_write(const std::shared_ptr<Connection>& conn);
    void handle_write(const std::shared_ptr<Connection>& conn, const boost::system::error_code& ec);
    // Ends `conn` once: closes it, detaches it from the port, accepts anew.
    void end_connection(const std::shared_ptr<Connection>& conn);
    void retry_accept_later();
    // Toward the line: queue_line on the strand, the rest on the writer.
    struct LineChunk {
        std::uint64_t from = 0;  // the serial number of the sending connection
        std::vector<unsigned char> bytes;
    };
    static std::size_t line_charge(std::size_t n) { return n < kMinLineCharge ? kMinLineCharge : n; }
    // True while one more whole chunk fits in the line queue (strand).
    bool line_has_room() const { return line_charged_ + kReceiveSize <= kMaxLineQueue; }
    // Reads `conn` further if a whole chunk still fits, else pauses it.
    void read_or_pause(const std::shared_ptr<Connection>& conn);
    void queue_line(const std::shared_ptr<Connection>& conn, std::size_t n);
    void line_writer_loop();
    void line_written(std::size_t charged);

    DevManager& registry_;
    const int index_;
    const int bit_rate_;
    Strand strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_timer_;
    // Strand only: the connection being served (empty while listening).
    std::shared_ptr<Connection> current_;
    // Strand only: serial number of the last connection accepted.
    std::uint64_t last_serial_ = 0;
    // Strand only: what the line queue holds, as counted against
    // kMaxLineQueue (the writer's chunk included until it is done), and
    // whether accepting waits for it to shrink.
    std::size_t line_charged_ = 0;
    bool accept_paused_ = false;

    // The line writer, started with the first client, and its queue.
    std::mutex line_mutex_;
    std::condition_variable line_cv_;
    std::deque<LineChunk> to_line_;  // line_mutex_
    bool stopping_ = false;          // line_mutex_
    std::thread line_writer_;        // started on the strand
};
