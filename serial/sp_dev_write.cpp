// SPDev: the write path and the parity set-up of a line.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <poll.h>
#include <termios.h>

#include "settings/settings.h"
#include "serial/line_code.h"
#include "serial/line_ops.h"
#include "serial/line_settings.h"
#include "serial/sp_bridge_client.h"
#include "serial/sp_dev.h"
#include "serial/sp_watcher.h"
#include "serial/traffic_text.h"

namespace {

// Above this board generation mark and space parity are produced byte by
// byte with even and odd parity; at or below it with sticky parity.
constexpr int kStickyParityUpTo = 10;

bool MarkOrSpace(EnumParity p) { return p == kParityMark || p == kParitySpace; }

}  // namespace

int SPDev::LineFd() const { return native_fd_; }

int SPDev::write(const unsigned char* data, int len, EnumParity parity) {
    parity = NormalizeParity(parity);
    if (len < 0) len = 0;
    if (!is_open_) {
        if (log_sp) std::printf("write: Fatal, port %d not openned\n", index_);
        if (reopen() != 1) return 0;
    }
    if (tav::PortDumpEnabled(index_)) {
        char head[96];
        std::snprintf(head, sizeof head, "in CMD_DATA port is %d len is %d, parity:%d. data:", index_,
                      len, static_cast<int>(parity));
        std::fputs(tav::HexDumpLine(head, "%2x ", data, len).c_str(), stdout);
    }
    std::shared_ptr<SPBridgeClient> bridge;
    std::shared_ptr<SPWatcher> watcher;
    {
        std::lock_guard<std::mutex> lock(attach_mutex_);
        bridge = bridge_.lock();
        watcher = watcher_.lock();
    }
    if (bridge) bridge->SendSPData(data, static_cast<std::size_t>(len));
    if (watcher) {
        const std::string text = tav::TrafficText("SEND: ", data, static_cast<std::size_t>(len));
        std::printf("before spdev send:%s\n", text.c_str());
        watcher->send(text);
    }

    std::lock_guard<std::mutex> lock(port_mutex_);
    // A close from another thread may have come in since the check above;
    // the write then fails rather than reopening under the held mutex.
    if (!is_open_) return 0;
    if (parity != current_parity_) {
        // Left as it was (current parity included) when the bytes already
        // queued never leave: the next write tries the change again.
        if (!SetUpParity(parity)) {
            ReportStall(static_cast<std::size_t>(len), static_cast<std::size_t>(len));
            if (log_sp) std::printf("Port %d Write Data Error", index_);
            return 0;
        }
    }
    current_parity_ = parity;
    return WriteBytes(data, len);
}

bool SPDev::SetUpParity(EnumParity parity) {
    const int fd = LineFd();
    tav::LineOps& ops = tav::CurrentLineOps();
    // Bytes of the previous write still in the UART must leave with the
    // parity they were written with. Once the driver's queue is empty,
    // tcdrain waits only for the UART's own FIFO, which the driver bounds.
    if (!AwaitEmptyOutput(fd)) return false;
    ops.TcDrain(fd);
    switch (kind_) {
        case Kind::RawDescriptor:
            current_parity_ = parity;
            set_line_params();
            return true;
        case Kind::Dgm:
            ops.Ioctl(fd, 3, parity == kParityEven ? 1 : parity == kParityOdd ? 3 : 0);
            return true;
        case Kind::Stream:
            break;
    }
    if (MarkOrSpace(parity)) {
        if (board_version <= kStickyParityUpTo) {
            if (parity == kParityMark)
                SetParityMark();
            else
                SetParitySpace();
        }
        return true;  // above 10 the byte-wise write sets every byte up itself
    }
    kept_valid_ = false;
    boost::system::error_code ec;
    // A refused option leaves the line as it was; the write still goes out.
    tav::SetLibraryParity(fd, parity, ec);
    return true;
}

int SPDev::WriteBytes(const unsigned char* data, int len) {
    const int fd = LineFd();
    if (kind_ == Kind::RawDescriptor) {
        const bool ok = WriteAll(fd, data, static_cast<std::size_t>(len));
        if (log_sp) std::printf("write to native_fd_:%d %d\n", fd, len);
        if (!ok) {
            if (log_sp) std::printf("Port %d Write Data Error", index_);
            return 0;
        }
        return 1;
    }
    if (board_version > kStickyParityUpTo && MarkOrSpace(current_parity_))
        return WriteByteWise(data, len, current_parity_);
    if (!WriteAll(fd, data, static_cast<std::size_t>(len))) {
        if (log_sp) std::printf("Port %d Write Data Error", index_);
        return 0;
    }
    return 1;
}

int SPDev::WriteByteWise(const unsigned char* data, int len, EnumParity parity) {
    const int fd = LineFd();
    tav::LineOps& ops = tav::CurrentLineOps();
    kept_valid_ = false;
    termios t{};
    // Without the line's own settings a zeroed record would hang the line
    // up; leave it untouched instead.
    if (ops.TcGetAttr(fd, &t) != 0) {
        if (log_sp) std::printf("Port %d Write Data Error", index_);
        return 0;
    }
    const auto& odd_ones = tav::ParityTable();
    t.c_cflag &= ~CMSPAR;
    for (int i = 0; i < len; ++i) {
        const unsigned char byte = data[i];
        t.c_cflag |= PARENB;
        // Mark: a byte with an odd number of ones gets parity bit 1 from
        // even parity. Space: the same byte gets 0 from odd parity.
        const bool set_odd = (parity == kParityMark) ? odd_ones[byte] == 0 : odd_ones[byte] == 1;
        if (set_odd)
            t.c_cflag |= PARODD;
        else
            t.c_cflag &= ~PARODD;
        // The byte before must have left before its parity is changed.
        // With the driver's queue empty TCSADRAIN no longer waits for
        // long; on a line that stopped sending the queue never empties.
        if (!AwaitEmptyOutput(fd)) {
            ReportStall(static_cast<std::size_t>(len - i), static_cast<std::size_t>(len));
            if (log_sp) std::printf("Port %d Write Data Error", index_);
            return 0;
        }
        if (ops.TcSetAttr(fd, TCSADRAIN, &t) != 0 || !WriteAll(fd, &byte, 1)) {
            if (log_sp) std::printf("Port %d Write Data Error", index_);
            return 0;
        }
    }
    return 1;
}

bool SPDev::WriteAll(int fd, const unsigned char* data, std::size_t len) {
    if (fd < 0) return false;
    tav::LineOps& ops = tav::CurrentLineOps();
    std::size_t done = 0;
    // The port mutex is held here, and the caller may be a sample thread,
    // the driver manager's strand or the central-server session: a line
    // that stops taking bytes must not hold them for good. The bound runs
    // from the last byte the line took, so a slow line that keeps moving
    // still gets all of a long write.
    auto give_up = std::chrono::steady_clock::now() + kWriteStall;
    while (done < len) {
        const ssize_t n = ops.Write(fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            give_up = std::chrono::steady_clock::now() + kWriteStall;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ReportStall(len - done, len);
                return false;
            }
            // The driver's buffer is full: wait until it takes more.
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno != EINTR) return false;
            if (r > 0 && (p.revents & (POLLERR | POLLNVAL))) return false;
            continue;
        }
        return false;
    }
    return true;
}

bool SPDev::AwaitEmptyOutput(int fd) {
    tav::LineOps& ops = tav::CurrentLineOps();
    int pending = ops.OutQueue(fd);
    // Empty, or a descriptor that cannot tell (not a terminal, so there is
    // no terminal queue to wait for either).
    if (pending <= 0) return true;
    // The next look comes about when the line should have sent what is
    // queued (11 bit times a character: start, 8 data, parity, stop), so a
    // byte-wise write keeps the line busy; while nothing moves, the looks
    // grow further apart.
    const long long rate = bit_rate_ > 0 ? bit_rate_.load() : 9600;
    constexpr std::chrono::microseconds kShortestLook{100};
    constexpr std::chrono::microseconds kLongestLook{20000};
    const auto send_time = [&](int queued) {
        return std::clamp(std::chrono::microseconds(11LL * 1000000 * queued / rate), kShortestLook, kLongestLook);
    };
    auto pause = send_time(pending);
    // As in WriteAll, the bound runs from the last byte the line sent.
    auto give_up = std::chrono::steady_clock::now() + kWriteStall;
    for (;;) {
        std::this_thread::sleep_for(pause);
        const int now_pending = ops.OutQueue(fd);
        if (now_pending <= 0) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now_pending < pending) {
            give_up = now + kWriteStall;
            pause = send_time(now_pending);
        } else {
            pause = std::min(pause * 2, kLongestLook);
        }
        pending = now_pending;
        if (now >= give_up) return false;
    }
}

void SPDev::ReportStall(std::size_t dropped, std::size_t len) const {
    std::printf("Port %d: the line took no byte for %lld ms; %zu of %zu bytes dropped\n", index_,
                static_cast<long long>(kWriteStall.count()), dropped, len);
}

int SPDev::SetParityMark() {
    const int fd = LineFd();
    tav::LineOps& ops = tav::CurrentLineOps();
    kept_ = termios{};
    kept_valid_ = false;
    if (ops.TcGetAttr(fd, &kept_) != 0) {
        if (log_sp) std::printf("error from tcgetattr\n\n");
        return 1;
    }
    kept_.c_cflag |= CMSPAR | PARENB | PARODD;
    kept_.c_iflag &= ~INPCK;  // a parity bit of the other kind is framing, not an error
    if (log_sp) std::printf("SetParityMark: %X\n", static_cast<unsigned>(kept_.c_cflag));
    if (ops.TcSetAttr(fd, TCSANOW, &kept_) != 0) {
        if (log_sp) std::puts("设置失败！");
        return 0;
    }
    kept_valid_ = true;
    return 1;
}

int SPDev::SetParitySpace() {
    const int fd = LineFd();
    tav::LineOps& ops = tav::CurrentLineOps();
    if (!kept_valid_) {
        // No mark set-up since the line was last opened or changed: start
        // from the line's own settings, never from an empty record.
        kept_ = termios{};
        if (ops.TcGetAttr(fd, &kept_) != 0) {
            if (log_sp) std::printf("error from tcgetattr\n\n");
            return 1;
        }
        kept_.c_cflag |= CMSPAR | PARENB;
        kept_.c_iflag &= ~INPCK;
    }
    kept_.c_cflag &= ~PARODD;
    if (log_sp) std::printf("SetParitySpace: %X\n", static_cast<unsigned>(kept_.c_cflag));
    if (ops.TcSetAttr(fd, TCSANOW, &kept_) != 0) {
        kept_valid_ = false;
        if (log_sp) {
            std::puts("设置失败两次！");
            std::puts("设置失败！");
        }
        return 0;
    }
    kept_valid_ = true;
    return 1;
}
