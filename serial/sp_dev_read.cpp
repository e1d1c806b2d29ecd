// SPDev: the receive path.
#include <cerrno>
#include <cstdio>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "serial/line_ops.h"
#include "serial/sp_bridge_client.h"
#include "serial/sp_data_sink.h"
#include "serial/sp_dev.h"
#include "serial/sp_watcher.h"
#include "serial/traffic_text.h"

namespace {
constexpr std::chrono::milliseconds kIdleLook{1000};
}  // namespace

void SPDev::StartRead(unsigned generation) {
    std::lock_guard<std::mutex> lock(io_mutex_);
    if (generation != read_generation_ || !port_.is_open()) return;
    auto self = shared_from_this();
    port_.async_read_some(boost::asio::buffer(rx_, kReadChunk),
                          [self, generation](const boost::system::error_code& ec, std::size_t n) {
                              self->on_read(ec, n, generation);
                          });
}

void SPDev::on_read(const boost::system::error_code& ec, std::size_t n, unsigned generation) {
    // A completion that raced a close or reopen belongs to the old line;
    // the abort of our own close or reopen is one of them.
    if (generation != read_generation_ || ec == boost::asio::error::operation_aborted) return;
    if (ec) return ReadEnded(ec, generation);
    // The first bytes after the reading ended: the line is back.
    if (read_outage_.exchange(false)) {
        reopen_failure_said_ = false;
        std::printf("SPDev %d: reading %s again\n", index_, spDevName_.c_str());
    }
    HandOver(rx_, n);
    // The pause lets a device's whole reply gather in the driver so that it
    // arrives as one chunk. A timer keeps the sample thread free meanwhile.
    std::lock_guard<std::mutex> lock(io_mutex_);
    if (generation != read_generation_) return;
    pace_timer_.expires_after(kPace);
    auto self = shared_from_this();
    pace_timer_.async_wait([self, generation](const boost::system::error_code& wait_ec) {
        if (!wait_ec) self->StartRead(generation);
    });
}

// The line ended the read itself (end of file, a hang-up, an I/O error)
// while the port should be open. Left alone, the port would count as open
// and hear nothing until the daemon restarts; it is opened again instead.
//
// An outage is said once, when it starts, and its end once, with the first
// bytes the port reads again. A line that opens and ends again at once (a
// device that answers every read with an I/O error) is opened again every
// second for as long as that lasts; saying so each time would fill the log.
void SPDev::ReadEnded(const boost::system::error_code& ec, unsigned generation) {
    if (!read_outage_.exchange(true))
        std::printf("SPDev %d: reading %s stopped (%s); opening it again in %lld ms\n", index_,
                    spDevName_.c_str(), ec.message().c_str(), static_cast<long long>(kReopenPause.count()));
    ReopenLater(generation);
}

void SPDev::ReopenLater(unsigned generation) {
    std::lock_guard<std::mutex> lock(io_mutex_);
    if (generation != read_generation_) return;
    pace_timer_.expires_after(kReopenPause);
    auto self = shared_from_this();
    // A close or open meanwhile cancels the timer or changes the generation:
    // whoever did it decided what the port is now.
    pace_timer_.async_wait([self, generation](const boost::system::error_code& wait_ec) {
        if (!wait_ec) self->Reopen(generation);
    });
}

void SPDev::Reopen(unsigned generation) {
    std::lock_guard<std::mutex> lock(port_mutex_);
    if (generation != read_generation_) return;
    CloseLocked();
    // Opened: its reading says whether the line is back.
    if (OpenLocked(bit_rate_, char_size_, stop_bit_size_) == 1) return;
    // The line may be gone for a while (an unplugged adapter): keep trying,
    // quietly after the first message, until someone opens or closes it.
    if (!reopen_failure_said_.exchange(true))
        std::printf("SPDev %d: cannot open %s again; trying every %lld ms\n", index_, spDevName_.c_str(),
                    static_cast<long long>(kReopenPause.count()));
    ReopenLater(read_generation_);
}

void SPDev::HandOver(const unsigned char* bytes, std::size_t n) {
    if (tav::PortDumpEnabled(index_)) {
        char head[64];
        std::snprintf(head, sizeof head, "端口%d获取数据是:", index_);
        std::fputs(tav::HexDumpLine(head, "%2x ", bytes, n).c_str(), stdout);
    }
    std::shared_ptr<SPBridgeClient> bridge;
    std::shared_ptr<SPWatcher> watcher;
    {
        std::lock_guard<std::mutex> lock(attach_mutex_);
        bridge = bridge_.lock();
        watcher = watcher_.lock();
    }
    if (bridge) bridge->SendSPData(bytes, n);
    if (watcher) watcher->send(tav::TrafficText("RECV: ", bytes, n));
    PassToReceiver(bytes, n);
    if (auto sink = DataSink()) sink->OnSPData(index_, bytes, n);
}

bool SPDev::WaitFor(std::chrono::milliseconds d, bool wake_on_open) {
    std::unique_lock<std::mutex> lock(wait_mutex_);
    const unsigned opens = open_count_;
    wait_cv_.wait_for(lock, d, [&] { return stop_.load() || (wake_on_open && open_count_ != opens); });
    return stop_;
}

void SPDev::raw_read_loop() {
    unsigned char buffer[kReadChunk];
    while (!stop_) {
        bool have_line = false;
        ssize_t n = -1;
        {
            // Held around the read so that close cannot release (and the
            // system reuse) the descriptor under it. Reads never block.
            std::lock_guard<std::mutex> lock(io_mutex_);
            const int fd = native_fd_;
            if (fd >= 0) {
                have_line = true;
                n = tav::CurrentLineOps().Read(fd, buffer, sizeof buffer);
            }
        }
        if (!have_line) {
            if (WaitFor(kIdleLook, true)) return;
            continue;
        }
        if (n > 0) HandOver(buffer, static_cast<std::size_t>(n));
        if (WaitFor(kPace, false)) return;
    }
}
