// SPDev: construction, open, close, attachments and holds.
#include "serial/sp_dev.h"

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

#include "settings/settings.h"
#include "hal/host_path.h"
#include "serial/line_code.h"
#include "serial/line_ops.h"
#include "serial/line_settings.h"
#include "serial/sp_data_sink.h"

SPDev::SPDev(boost::asio::io_context& io, int index, LineNames names)
    : index_(index),
      spDevName_(std::move(names.device)),
      board_name_(std::move(names.board)),
      port_(io),
      pace_timer_(io) {
    // Any "dgm" board gives a DGM port whatever the index; "pelk2" gives a raw-descriptor port
    // only from index 4 up (so index 3 stays a stream port), and every other board name keeps the
    // default Stream kind.
    if (board_name_ == "dgm")
        kind_ = Kind::Dgm;
    else if (board_name_ == "pelk2" && index > 3)
        kind_ = Kind::RawDescriptor;
    // Stream ports are read by Asio completions on the io_context, so only the other two kinds get
    // a thread. It starts before any open and idles in raw_read_loop until native_fd_ holds a
    // descriptor.
    if (kind_ != Kind::Stream) read_thread_ = std::thread([this] { raw_read_loop(); });
}

// The sink is kept as a weak_ptr, so the port never keeps the driver manager alive. sink_mutex_
// lets this run while a reading thread calls DataSink.
void SPDev::SetDataSink(const std::shared_ptr<SPDataSink>& sink) {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    sink_ = sink;
}

std::shared_ptr<SPDataSink> SPDev::DataSink() const {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    // Once the sink is gone, lock() yields an empty pointer, which HandOver and the taps treat as
    // dropping the bytes.
    return sink_.lock();
}

SPDev::~SPDev() {
    // stop_ is set first so every loop sees it at its next check. The condition variable then
    // wakes raw_read_loop's WaitFor, and the eventfd wakes the taps' poll. Only after that are the
    // threads joined, since a thread still waiting would hold the join for its full timeout.
    stop_ = true;
    {
        std::lock_guard<std::mutex> lock(wait_mutex_);
        wait_cv_.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(tap_mutex_);
        if (wake_fd_ >= 0) {
            const std::uint64_t one = 1;
            // Adding 1 to the eventfd makes it readable, which ends every tap's poll at once; the
            // write's result is ignored.
            const ssize_t w = ::write(wake_fd_, &one, sizeof one);
            (void)w;
        }
    }
    for (std::thread* t : {&read_thread_, &monitor_thread_, &fifo_thread_, &dump_thread_}) {
        if (t->joinable()) t->join();
    }
    // The line is released only after the joins, so no thread is still reading it. The eventfd is
    // closed last because the taps polled it.
    close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

int SPDev::open(int bit_rate, int char_size, int stop_bit_size) {
    std::lock_guard<std::mutex> lock(port_mutex_);
    return OpenLocked(bit_rate, char_size, stop_bit_size);
}

// Always uses 8 data bits and 1 stop bit, not the framing kept from the last open. On an open port
// at the same rate it changes nothing and returns 1.
int SPDev::reopen() { return open(bit_rate_.load(), 8, 1); }

int SPDev::OpenLocked(int bit_rate, int char_size, int stop_bit_size) {
    if (log_sp) std::printf("%d WriteSP open %d is_open %d\n", index_, bit_rate, is_open_ ? 1 : 0);
    // Example: after open(9600, 8, 1), a call to open(9600, 7, 2) returns 1 and keeps 8N1.
    // open(19200, 7, 2) closes the line and opens it again.
    if (is_open_) {
        if (bit_rate == bit_rate_) return 1;
        CloseLocked();
    }
    bit_rate_ = bit_rate;
    // Each open starts with no parity and forgets the kept sticky-parity settings, because the new
    // line has not been set up that way.
    current_parity_ = kParityNone;
    kept_valid_ = false;
    // Kept for every kind: a stream port whose reading ends by itself is
    // opened again with the same framing.
    stop_bit_size_ = stop_bit_size;
    char_size_ = char_size;
    int result = 0;
    switch (kind_) {
        case Kind::RawDescriptor:
            result = OpenRaw();
            break;
        case Kind::Dgm:
            result = OpenDgm(bit_rate);
            break;
        case Kind::Stream:
            result = OpenStream(bit_rate, char_size, stop_bit_size);
            break;
    }
    // Only a line that really opened with its options applied counts as
    // open; otherwise the next open or write tries again.
    is_open_ = (result == 1);
    // Only DGM and raw-descriptor opens raise open_count_. That wakes raw_read_loop from its idle
    // wait so it reads at once; stream ports start reading through StartRead instead.
    if (is_open_ && kind_ != Kind::Stream) {
        std::lock_guard<std::mutex> lock(wait_mutex_);
        ++open_count_;
        wait_cv_.notify_all();
    }
    return result;
}

void SPDev::LogOpened() {
    if (log_sp) std::cout << "fsu model:" << board_name_ << " spDevName:" << spDevName_ << std::endl;
}

int SPDev::OpenRaw() {
    tav::LineOps& ops = tav::CurrentLineOps();
    const int fd = ops.Open(tav::HostPath(spDevName_), O_RDWR | O_NOCTTY);
    if (fd < 0) return 0;
    // The descriptor is made non-blocking so raw_read_loop never blocks while it holds io_mutex_.
    // If F_GETFL fails, O_NONBLOCK alone is set.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(io_mutex_);
        native_fd_ = fd;
        // Raising the generation marks this as a new opening, as AdoptLine does for the other
        // kinds.
        ++read_generation_;
    }
    LogOpened();
    // set_line_params reads bit_rate_, char_size_, current_parity_ and stop_bit_size_, so
    // OpenLocked sets all of them before calling OpenRaw.
    set_line_params();
    return 1;
}

// Hands an opened line to the port object; on failure the descriptor is
// closed. `generation` tells the read loop of this opening from older ones.
bool SPDev::AdoptLine(int fd, unsigned& generation) {
    boost::system::error_code ec;
    std::lock_guard<std::mutex> lock(io_mutex_);
    port_.assign(fd, ec);
    if (ec) {
        tav::CurrentLineOps().Close(fd);
        if (log_sp) std::printf("in SPDev open dc failed %s\n", ec.message().c_str());
        return false;
    }
    native_fd_ = fd;
    // The generation handed back is the one now current. StartRead therefore reads only if no
    // close or open has come since.
    generation = ++read_generation_;
    return true;
}

int SPDev::OpenDgm(int bit_rate) {
    boost::system::error_code ec;
    const int fd = tav::OpenSerialLine(tav::HostPath(spDevName_), ec);
    if (fd < 0) {
        if (log_sp) std::printf("in SPDev open dc failed %s\n", ec.message().c_str());
        return 0;
    }
    unsigned generation;
    if (!AdoptLine(fd, generation)) return 0;
    LogOpened();
    std::cout << "in bit_rate:" << bit_rate << std::endl;
    tav::LineOps& ops = tav::CurrentLineOps();
    // These requests are sent only after the line was adopted. Their results do not change the
    // value returned.
    ops.Ioctl(fd, 0, bit_rate);
    ops.Ioctl(fd, 1, 3);
    ops.Ioctl(fd, 2, 0);
    ops.Ioctl(fd, 3, 0);
    return 1;
}

int SPDev::OpenStream(int bit_rate, int char_size, int stop_bit_size) {
    boost::system::error_code ec;
    const int fd = tav::OpenSerialLine(tav::HostPath(spDevName_), ec);
    if (fd < 0) {
        if (log_sp) std::printf("in SPDev open dc failed %s\n", ec.message().c_str());
        return 0;
    }
    LogOpened();
    // Both queues are flushed first, so bytes left from an earlier use are neither sent nor read.
    tav::CurrentLineOps().TcFlush(fd, TCIOFLUSH);
    // && stops at the first setter that fails, leaving ec holding that setter's error for the log
    // below.
    bool ok = tav::SetBaudRate(fd, bit_rate, ec) && tav::SetFlowControlNone(fd, ec) &&
              tav::SetLibraryParity(fd, kParityNone, ec) && tav::SetStopBits(fd, stop_bit_size, ec);
    if (ok && (char_size < 5 || char_size > 8)) {
        // Central-server frames carry the size unchecked; it fails this
        // open instead of escaping as an exception.
        if (log_sp) std::printf("in SPDev open dc failed invalid character_size value\n");
        tav::CurrentLineOps().Close(fd);
        return 0;
    }
    if (ok) ok = tav::SetCharSize(fd, char_size, ec);
    if (!ok) {
        if (log_sp) std::printf("in SPDev open dc failed %s\n", ec.message().c_str());
        tav::CurrentLineOps().Close(fd);
        return 0;
    }
    unsigned generation;
    if (!AdoptLine(fd, generation)) return 0;
    // Reading starts only once the descriptor is adopted, using the generation AdoptLine gave it.
    StartRead(generation);
    return 1;
}

void SPDev::close() {
    std::lock_guard<std::mutex> lock(port_mutex_);
    if (log_sp) std::printf("%d WriteSP close is_open %d\n", index_, is_open_ ? 1 : 0);
    CloseLocked();
}

void SPDev::CloseLocked() {
    {
        std::lock_guard<std::mutex> lock(io_mutex_);
        ReleaseDescriptor();
    }
    kept_valid_ = false;
    is_open_ = false;
}

void SPDev::ReleaseDescriptor() {
    // The generation is raised first, so any read or pacing completion still queued for this line
    // finds it stale and starts nothing. Cancelling the timer also drops a pending pause or
    // reopen.
    ++read_generation_;
    pace_timer_.cancel();
    if (kind_ == Kind::RawDescriptor) {
        // exchange takes the old descriptor and stores -1 in one step, so a second release finds
        // -1 and closes nothing.
        const int fd = native_fd_.exchange(-1);
        if (fd >= 0) tav::CurrentLineOps().Close(fd);
        return;
    }
    native_fd_ = -1;
    // A stream or DGM port that never adopted a line has nothing to cancel.
    if (!port_.is_open()) return;
    boost::system::error_code ec;
    // cancel ends a pending async_read_some with operation_aborted, which on_read ignores.
    port_.cancel(ec);
    if (ec && log_sp) std::printf("in SPDev::open close failed %s\n", ec.message().c_str());
    // The descriptor goes through our own close so that the release is
    // seen where the open was.
    const int fd = port_.release();
    if (fd >= 0 && tav::CurrentLineOps().Close(fd) != 0 && log_sp)
        std::printf("in SPDev::open close failed %s\n",
                    boost::system::error_code(errno, boost::system::system_category()).message().c_str());
}

void SPDev::DelayData(int n) {
    if (n <= 0) return;
    // The sleep runs with port_mutex_ held, so opens, closes and writes wait behind it while
    // reading goes on. For example, n = 4 holds the port for 2 ms.
    std::lock_guard<std::mutex> lock(port_mutex_);
    std::this_thread::sleep_for(std::chrono::microseconds(500) * n);
}

void SPDev::attach_tcp_session(std::weak_ptr<SPBridgeClient> bridge) {
    std::lock_guard<std::mutex> lock(attach_mutex_);
    // Held weakly: a session that ends without detaching simply stops receiving, because
    // HandOver's lock() comes back empty.
    bridge_ = std::move(bridge);
}

void SPDev::detach_tcp_session() {
    std::lock_guard<std::mutex> lock(attach_mutex_);
    bridge_.reset();
}

void SPDev::attach_ws_session(std::weak_ptr<SPWatcher> watcher) {
    std::lock_guard<std::mutex> lock(attach_mutex_);
    watcher_ = std::move(watcher);
}

void SPDev::detach_ws_session() {
    std::lock_guard<std::mutex> lock(attach_mutex_);
    watcher_.reset();
}

void SPDev::set_line_params() {
    // The code combines the framing of the last open with the current parity. The three requests
    // go to the descriptor in this order, with the code last.
    const unsigned code = tav::LineCode(bit_rate_, char_size_, current_parity_, stop_bit_size_);
    const int fd = native_fd_;
    tav::LineOps& ops = tav::CurrentLineOps();
    ops.Ioctl(fd, 0xFFFF, 0);
    ops.Ioctl(fd, 0xFFFE, 0);
    ops.Ioctl(fd, code, 0);
    if (log_sp) std::printf("SPDev %d: para:%02x\n", index_, code);
}
