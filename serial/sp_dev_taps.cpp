// SPDev: taps for a port whose line another program drives (listed in
// sp_monitor), and a diagnostic reader, which nothing in the daemon
// starts; and the receiver slot of a link that drives the port's device.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "settings/settings.h"
#include "hal/host_path.h"
#include "serial/line_ops.h"
#include "serial/monitor_record.h"
#include "serial/sp_data_sink.h"
#include "serial/sp_dev.h"
#include "serial/sp_receiver.h"
#include "serial/traffic_text.h"

namespace {

const char kMonitorDevice[] = "/dev/tarnevikfd";
constexpr int kTapWaitMs = 5000;
constexpr std::size_t kFifoChunk = 4096;
constexpr int kDumpPollMs = 200;

// For example, index 2 with "_fifo_w" gives a name ending in "sp2_fifo_w".
std::string FifoPath(int index, const char* end) {
    return "/data4/quenta/sp" + std::to_string(index) + end;
}

// Opens a FIFO for reading without waiting for a writer; -1 when the path
// is missing or not a FIFO.
int OpenFifo(const std::string& path) {
    // O_NONBLOCK makes the open return at once even when no writer is present. fstat then rejects
    // anything at that path that is not a FIFO.
    const int fd = ::open(tav::HostPath(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int SPDev::WakeFd() {
    std::lock_guard<std::mutex> lock(tap_mutex_);
    // Created on first use by any tap and shared by all of them. If eventfd fails, wake_fd_ stays
    // -1 and the next call tries again; poll ignores a negative entry, so the taps then wake only
    // on their timeout.
    if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wake_fd_;
}

void SPDev::start_monitor_thread() {
    // WakeFd takes tap_mutex_ itself, so it must run before the lock here. A second start while
    // the thread exists, or once destruction has begun, does nothing.
    WakeFd();
    std::lock_guard<std::mutex> lock(tap_mutex_);
    if (monitor_thread_.joinable() || stop_) return;
    monitor_thread_ = std::thread([this] { start_monitor(); });
}

void SPDev::start_monitor() {
    tav::LineOps& ops = tav::CurrentLineOps();
    // If the open fails the thread just returns. It stays joinable until the destructor joins it,
    // so a later start does nothing.
    const int mon_fd = ops.Open(tav::HostPath(kMonitorDevice), O_RDWR | O_NOCTTY);
    if (mon_fd < 0) {
        if (log_sp) std::puts("串口监听驱动没有加载");
        return;
    }
    if (log_sp) std::printf("monitor dev:%s\n", spDevName_.c_str());
    auto block = tav::MonitorPortBlock(spDevName_);
    // Connect, read mode and enable are sent in this order. Their results are only logged, and the
    // loop runs whatever they returned.
    int ret = ops.IoctlBlock(mon_fd, tav::kMonitorConnect, block.data());
    if (log_sp) std::printf("connect ret is %d\n", ret);
    ret = ops.Ioctl(mon_fd, tav::kMonitorReadMode, 2);
    if (log_sp) std::printf("readmode ret is %d\n", ret);
    ret = ops.Ioctl(mon_fd, tav::kMonitorEnable, 0);
    if (log_sp) std::printf("enable ret is %d\n", ret);
    monitor_loop(mon_fd);
    ops.Close(mon_fd);
}

void SPDev::CollectMonitorBytes(const unsigned char* bytes, std::size_t n) {
    // The monitor gathers what the line received until the other program
    // writes again; what would not fit is dropped, never written past the
    // buffer.
    if (n > kReceiveBuffer - monitor_count_) {
        if (log_sp) std::puts("不支持这种情况，我不信一次能发8K过来");
        n = kReceiveBuffer - monitor_count_;
    }
    std::copy(bytes, bytes + n, rx_ + monitor_count_);
    monitor_count_ += n;
}

void SPDev::monitor_loop(int mon_fd) {
    tav::LineOps& ops = tav::CurrentLineOps();
    const int wake = WakeFd();
    std::vector<unsigned char> in(kReceiveBuffer);
    while (!stop_) {
        // The wake eventfd is never read, so once the destructor writes to it every poll returns
        // at once; the stop_ check right after ends the loop.
        pollfd fds[2] = {{mon_fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int r = ::poll(fds, 2, kTapWaitMs);
        if (stop_) return;
        if (r < 0) {
            if (errno == EINTR) continue;
            if (log_sp) std::puts("dev mon error");
            return;
        }
        if (r == 0) {
            if (log_sp) std::puts("dev mon timeout");
            continue;
        }
        // Readiness on the wake descriptor alone lands here and loops back to the stop_ check.
        if (!(fds[0].revents & POLLIN)) {
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                if (log_sp) std::puts("dev mon error");
                return;
            }
            continue;
        }
        const ssize_t n = ops.Read(mon_fd, in.data(), in.size());
        if (n <= 0) continue;
        const auto rec = tav::DecodeMonitorRecord(in.data(), static_cast<std::size_t>(n));
        if (!rec) continue;
        // Received bytes are only collected here. When the other program next writes, they go to
        // the sink as one chunk, followed by that written frame through SendSPCmd, so the sink
        // sees the reply before the next command.
        if (rec->kind == tav::kMonitorLineReceived) {
            if (tav::PortDumpEnabled(index_)) {
                char head[64];
                std::snprintf(head, sizeof head, "Monitor get dm_NotifyCode_Read %zd", n);
                std::fputs(tav::HexDumpLine(head, " %02x", rec->payload, rec->length).c_str(), stdout);
            }
            CollectMonitorBytes(rec->payload, rec->length);
        } else if (rec->kind == tav::kMonitorOtherWrote) {
            auto sink = DataSink();
            if (monitor_count_ > 0) {
                if (sink) sink->OnSPData(index_, rx_, monitor_count_);
                // The count is reset even without a sink, so the gathered bytes are dropped rather
                // than kept for later.
                monitor_count_ = 0;
            }
            if (tav::PortDumpEnabled(index_))
                std::fputs(tav::HexDumpLine("", " %02x", rec->payload, rec->length).c_str(), stdout);
            if (sink) sink->SendSPCmd(index_, rec->payload, rec->length);
        }
    }
}

void SPDev::unload_monitor() {
    tav::LineOps& ops = tav::CurrentLineOps();
    // Uses its own descriptor, separate from any running monitor thread.
    const int mon_fd = ops.Open(tav::HostPath(kMonitorDevice), O_RDWR | O_NOCTTY);
    if (mon_fd < 0) {
        if (log_sp) std::puts("串口监听驱动没有加载");
        return;
    }
    auto block = tav::MonitorPortBlock(spDevName_);
    const int ret = ops.IoctlBlock(mon_fd, tav::kMonitorUnload, block.data());
    if (log_sp) std::printf("%s%s\n", spDevName_.c_str(), ret < 0 ? "监听未加载" : "监听已卸载");
    ops.Close(mon_fd);
}

void SPDev::start_fifo_tap_thread() {
    WakeFd();
    std::lock_guard<std::mutex> lock(tap_mutex_);
    if (fifo_thread_.joinable() || stop_) return;
    fifo_thread_ = std::thread([this] { fifo_tap_loop(); });
}

void SPDev::fifo_tap_loop() {
    // Slot 0, the "_fifo_w" FIFO, feeds SendSPCmd; slot 1, the "_fifo_r" FIFO, feeds OnSPData.
    const std::string paths[2] = {FifoPath(index_, "_fifo_w"), FifoPath(index_, "_fifo_r")};
    int fds[2] = {OpenFifo(paths[0]), -1};
    // The second FIFO is opened only if the first one opened. If either is missing, the tap closes
    // whatever it opened and ends at once.
    if (fds[0] >= 0) fds[1] = OpenFifo(paths[1]);
    if (fds[0] < 0 || fds[1] < 0) {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
        return;
    }
    const int wake = WakeFd();
    unsigned char buffer[kFifoChunk];
    while (!stop_) {
        pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {wake, POLLIN, 0}};
        const int r = ::poll(p, 3, kTapWaitMs);
        if (stop_) break;
        if (r < 0) {
            if (errno == EINTR) continue;
            break;  // a failed wait ends the tap
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is taken together with POLLIN, so a writer that left shows up as a read that
            // returns 0.
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
            if (n == 0) {
                // The writer went away; a fresh open waits for the next one
                // instead of reporting the hang-up forever.
                ::close(fds[i]);
                fds[i] = OpenFifo(paths[i]);
                // If the FIFO cannot be opened again, stop_ is set. This ends this loop and, since
                // the flag is port-wide, every other loop of the port that checks it.
                if (fds[i] < 0) stop_ = true;
                continue;
            }
            // A negative read, such as EAGAIN on the non-blocking FIFO, skips only this slot.
            if (n < 0) continue;
            if (tav::PortListedForDebug(index_))
                std::fputs(tav::HexDumpLine("", " %02x", buffer, static_cast<std::size_t>(n)).c_str(),
                           stdout);
            // The sink is fetched for each chunk, so one set after the tap started is still used.
            auto sink = DataSink();
            if (!sink) continue;
            if (i == 0)
                sink->SendSPCmd(index_, buffer, static_cast<std::size_t>(n));
            else
                sink->OnSPData(index_, buffer, static_cast<std::size_t>(n));
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

void SPDev::start_dump_read_thread() {
    WakeFd();
    std::lock_guard<std::mutex> lock(tap_mutex_);
    if (dump_thread_.joinable() || stop_) return;
    dump_thread_ = std::thread([this] { dump_read_loop(); });
}

void SPDev::dump_read_loop() {
    if (log_sp) std::puts("读数据线程开始！");
    const int wake = WakeFd();
    for (;;) {
        if (stop_) {
            if (log_sp) std::puts("读数据线程结束！");
            return;
        }
        // This unlocked load only chooses what to poll. The read below loads the descriptor again
        // under io_mutex_, so a close in between ends the loop rather than reading a released
        // descriptor.
        const int line = native_fd_;
        if (line < 0) return;  // nothing to read: ends silently
        pollfd p[2] = {{line, POLLIN, 0}, {wake, POLLIN, 0}};
        ::poll(p, 2, kDumpPollMs);
        // Continuing returns to the top, where stop_ ends the thread with its message.
        if (stop_) continue;
        ssize_t n;
        {
            std::lock_guard<std::mutex> lock(io_mutex_);
            const int fd = native_fd_;
            if (fd < 0) return;
            n = tav::CurrentLineOps().Read(fd, rx_, kReadChunk);
        }
        if (n < 0) {
            // The line is non-blocking, so EAGAIN means nothing arrived before the poll timed out.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return;  // a failed read ends it silently
        }
        if (n > 0 && tav::PortDumpEnabled(index_)) {
            char head[64];
            std::snprintf(head, sizeof head, "端口%d获取数据是:", index_);
            std::fputs(tav::HexDumpLine(head, "%2x ", rx_, static_cast<std::size_t>(n)).c_str(), stdout);
        }
    }
}

void SPDev::attach_receiver(std::weak_ptr<SPReceiver> receiver) {
    std::lock_guard<std::mutex> lock(attach_mutex_);
    receiver_ = std::move(receiver);
}

void SPDev::detach_receiver(const SPReceiver* receiver) {
    std::lock_guard<std::mutex> lock(attach_mutex_);
    // A link going away must not clear the slot a newer one took.
    const auto held = receiver_.lock();
    // An expired slot is cleared as well. Example: link A attaches, then B does; A's later detach
    // finds B in the slot and leaves it alone.
    if (!held || held.get() == receiver) receiver_.reset();
}

void SPDev::PassToReceiver(const unsigned char* bytes, std::size_t n) {
    std::shared_ptr<SPReceiver> receiver;
    {
        std::lock_guard<std::mutex> lock(attach_mutex_);
        receiver = receiver_.lock();
    }
    // Called outside attach_mutex_, so OnReceived may itself attach or detach without deadlocking
    // on the non-recursive mutex.
    if (receiver) receiver->OnReceived(bytes, n);
}
