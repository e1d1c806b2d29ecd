// SPDev: one serial port of the unit.
//
// While open, a port reads continuously and hands every chunk it receives,
// in this order, to its bridged TCP client, to its WebSocket watcher (as
// "RECV: " text) and to the SPDataSink (the driver manager) it was given,
// then waits 200 ms before the next read. It writes with one of five
// parities (EnumParity).
//
// Three kinds, fixed at construction from the board name and the index:
//  - stream port: Asio reads of up to 2048 bytes, paced by a timer;
//  - DGM port ("dgm" board): opened like a stream port, then set up by
//    requests to the DGM serial driver; read by the port's own thread;
//  - raw-descriptor port ("pelk2" board, index 4 and up): open() plus the
//    UART driver's line code; read by the port's own thread.
//
// Locks: port_mutex_ serialises open, close, write (from its set-up on)
// and DelayData; io_mutex_ guards the descriptor itself (the Asio port
// object, native_fd_) and is held around each non-blocking read, so a
// read never touches a descriptor a concurrent close released. Reading
// never takes port_mutex_, so it goes on during writes and holds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "device_api/enum_parity.h"

class SPBridgeClient;
class SPReceiver;
class SPWatcher;

class SPDataSink;

class SPDev : public std::enable_shared_from_this<SPDev> {
public:
    enum class Kind { Stream, Dgm, RawDescriptor };

    static constexpr std::size_t kReadChunk = 2048;
    static constexpr std::size_t kReceiveBuffer = 8192;
    static constexpr std::chrono::milliseconds kPace{200};
    static constexpr int kInitialBitRate = 115200;
    // Longest a write waits for a line that takes no more bytes, or that
    // sends none of those queued before a parity change; then the rest of
    // that write is dropped and the write fails.
    static constexpr std::chrono::milliseconds kWriteStall{3000};
    // Pause before a stream port whose reading ended by itself (end of
    // file or an error) is opened again.
    static constexpr std::chrono::milliseconds kReopenPause{1000};

    // What the board layer says of the port's line: its device path and the
    // board's name (which decides the kind of port).
    struct LineNames {
        std::string device;
        std::string board;
    };

    // A DGM or raw-descriptor port starts its read thread at once; it idles
    // until the port is opened. Nothing is opened here.
    SPDev(boost::asio::io_context& io, int index, LineNames names = LineNames());

    // Where received bytes go after the bridge and watcher copies (held
    // weakly; empty: they are dropped). Safe while the port receives.
    void SetDataSink(const std::shared_ptr<SPDataSink>& sink);
    std::shared_ptr<SPDataSink> DataSink() const;
    // Stops and joins every thread of the port, then closes it.
    ~SPDev();

    SPDev(const SPDev&) = delete;
    SPDev& operator=(const SPDev&) = delete;

    // Opens the port, or opens it again at another bit rate. A port that
    // already runs at `bit_rate` is left untouched (even if the framing
    // differs). stop_bit_size: 1 one, 2 two, 3 one and a half.
    // 1 when the port is open afterwards, 0 when it could not be opened
    // (it then counts as closed, and the next open or write tries again).
    int open(int bit_rate, int char_size, int stop_bit_size);
    // open(current bit rate, 8, 1).
    int reopen();
    void close();
    // 1 when every byte was written; 0 when the port cannot be opened, the
    // line reported an error, or the line took (or, before a parity
    // change, sent) no byte for kWriteStall.
    int write(const unsigned char* data, int len, EnumParity parity);
    // Holds the port for n x 500 us; n <= 0 holds nothing.
    void DelayData(int n);

    void attach_tcp_session(std::weak_ptr<SPBridgeClient> bridge);
    void detach_tcp_session();
    void attach_ws_session(std::weak_ptr<SPWatcher> watcher);
    void detach_ws_session();
    // The link that drives the port's device gets every received chunk as
    // bytes, beside (not instead of) the watcher. Attach replaces an earlier
    // receiver; detach clears the slot only while `receiver` holds it.
    void attach_receiver(std::weak_ptr<SPReceiver> receiver);
    void detach_receiver(const SPReceiver* receiver);

    // Taps for a port whose line another program drives. Nothing in the
    // daemon starts them; each runs on a thread of its own until the port
    // is destroyed (or the tap ends by itself).
    void start_monitor_thread();   // monitor driver "/dev/tarnevikfd"
    void unload_monitor();         // detaches the monitor driver from the port
    void start_fifo_tap_thread();  // "/data4/quenta/sp<i>_fifo_w" and "_fifo_r"
    void start_dump_read_thread(); // dumps what the line receives, hands on nothing

    int index() const { return index_; }
    Kind kind() const { return kind_; }
    int bit_rate() const { return bit_rate_.load(); }
    bool is_open() const { return is_open_.load(); }
    EnumParity current_parity() const { return current_parity_.load(); }
    const std::string& dev_name() const { return spDevName_; }
    int native_fd() const { return native_fd_.load(); }

private:
    // open/close with port_mutex_ held.
    int OpenLocked(int bit_rate, int char_size, int stop_bit_size);
    void CloseLocked();
    int OpenRaw();
    int OpenDgm(int bit_rate);
    int OpenStream(int bit_rate, int char_size, int stop_bit_size);
    void ReleaseDescriptor();  // with io_mutex_ held
    void LogOpened();
    bool AdoptLine(int fd, unsigned& generation);

    // Sticky parity set-up (board_version 10 or less), with port_mutex_
    // held; 1 set up, 0 failed.
    int SetParityMark();
    int SetParitySpace();
    // Sends the line code of a raw-descriptor port to its UART driver.
    void set_line_params();
    // write helpers, port_mutex_ held.
    // false: the bytes already queued never left; nothing was changed.
    bool SetUpParity(EnumParity parity);
    int WriteBytes(const unsigned char* data, int len);
    int WriteByteWise(const unsigned char* data, int len, EnumParity parity);
    bool WriteAll(int fd, const unsigned char* data, std::size_t len);
    // Waits until the line has sent every byte queued for it; false when it
    // sent none for kWriteStall.
    bool AwaitEmptyOutput(int fd);
    void ReportStall(std::size_t dropped, std::size_t len) const;
    int LineFd() const;

    // receive path.
    void StartRead(unsigned generation);
    void on_read(const boost::system::error_code& ec, std::size_t n, unsigned generation);
    void ReadEnded(const boost::system::error_code& ec, unsigned generation);
    void ReopenLater(unsigned generation);
    void Reopen(unsigned generation);
    void raw_read_loop();
    void HandOver(const unsigned char* bytes, std::size_t n);
    void PassToReceiver(const unsigned char* bytes, std::size_t n);
    // Waits up to `d`; true when the port is being destroyed. With
    // `wake_on_open`, an open that sets a descriptor also ends the wait.
    bool WaitFor(std::chrono::milliseconds d, bool wake_on_open);

    // taps.
    void start_monitor();
    void monitor_loop(int mon_fd);
    void fifo_tap_loop();
    void dump_read_loop();
    int WakeFd();
    void CollectMonitorBytes(const unsigned char* bytes, std::size_t n);

    const int index_;
    std::string spDevName_;
    std::string board_name_;
    Kind kind_ = Kind::Stream;

    // The open line of a stream or DGM port (Asio reads on it).
    boost::asio::posix::stream_descriptor port_;
    boost::asio::steady_timer pace_timer_;
    unsigned char rx_[kReceiveBuffer] = {};
    std::size_t monitor_count_ = 0;

    std::atomic<bool> stop_{false};
    // The open line's descriptor (-1: none): read by the read thread of a
    // DGM or raw-descriptor port, written through by every kind.
    std::atomic<int> native_fd_{-1};
    std::atomic<int> bit_rate_{kInitialBitRate};
    // Framing of the last open (port_mutex_).
    int stop_bit_size_ = 1;
    int char_size_ = 8;
    std::atomic<bool> is_open_{false};
    std::atomic<EnumParity> current_parity_{kParityNone};
    // Settings the last sticky-parity set-up applied; valid only until the
    // line is set up any other way (then space parity reads the line first).
    termios kept_{};
    bool kept_valid_ = false;

    std::mutex port_mutex_;
    std::mutex io_mutex_;
    // Raised on every open and close; a read or pacing completion of an
    // earlier generation hands nothing on and starts nothing.
    std::atomic<unsigned> read_generation_{0};
    // A stream port's reading ended by itself and the port has read nothing
    // since: the outage is said when it starts and when it ends, not between.
    std::atomic<bool> read_outage_{false};
    // Within that outage, a reopen failed and was said.
    std::atomic<bool> reopen_failure_said_{false};

    std::mutex attach_mutex_;
    mutable std::mutex sink_mutex_;
    std::weak_ptr<SPDataSink> sink_;
    std::weak_ptr<SPBridgeClient> bridge_;
    std::weak_ptr<SPWatcher> watcher_;
    std::weak_ptr<SPReceiver> receiver_;

    std::mutex wait_mutex_;
    std::condition_variable wait_cv_;
    unsigned open_count_ = 0;  // under wait_mutex_

    std::mutex tap_mutex_;
    int wake_fd_ = -1;  // eventfd that ends the taps' waits
    std::thread read_thread_;
    std::thread monitor_thread_;
    std::thread fifo_thread_;
    std::thread dump_thread_;
};
