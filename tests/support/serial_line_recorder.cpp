/*
 * Wraps each tav::LineOps call: injected failures are checked first, then the base call runs, then
 * one LineCall holding its arguments and outcome is appended under mu_. Far ends registered by
 * QueueUntilRead let Unread count bytes the test has not yet read from the pty master; OutQueue
 * reports that count, and TcDrain and TcSetAttr with TCSADRAIN wait for it to reach zero. errno is
 * restored around the bookkeeping so a caller sees the errno of the call it made.
 */
#include "support/serial_line_recorder.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace tavtest {
namespace {
LineCall Make(LineCall::Kind kind) {
    LineCall c;
    c.kind = kind;
    return c;
}
}  // namespace

RecordingLineOps::RecordingLineOps() { tav::SetLineOps(this); }

RecordingLineOps::~RecordingLineOps() { tav::SetLineOps(nullptr); }

std::vector<LineCall> RecordingLineOps::Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
}

// Filters one snapshot, so the lock is taken once.
std::vector<LineCall> RecordingLineOps::Calls(LineCall::Kind kind) {
    std::vector<LineCall> out;
    for (auto& c : Calls())
        if (c.kind == kind) out.push_back(c);
    return out;
}

std::vector<LineCall> RecordingLineOps::LineChanges() {
    std::vector<LineCall> out;
    for (auto& c : Calls())
        if (c.kind != LineCall::Read && c.kind != LineCall::TcGetAttr) out.push_back(c);
    return out;
}

void RecordingLineOps::Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
}

// Replaces any earlier setting for that kind; a count of 0 turns it off.
void RecordingLineOps::FailNext(LineCall::Kind kind, int error, int count) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_[kind] = {error, count};
}

void RecordingLineOps::QueueUntilRead(int fd, int far_end) {
    std::lock_guard<std::mutex> lock(mu_);
    far_ends_[fd] = far_end;
}

int RecordingLineOps::FarEnd(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = far_ends_.find(fd);
    return it == far_ends_.end() ? -1 : it->second;
}

// FIONREAD on the master counts the bytes the daemon wrote that the test has not read; a failing
// ioctl also gives -1, so callers treat it like a line without a far end.
int RecordingLineOps::Unread(int fd) {
    const int far_end = FarEnd(fd);
    if (far_end < 0) return -1;
    int unread = 0;
    return ::ioctl(far_end, FIONREAD, &unread) == 0 ? unread : -1;
}

// Checks every 1 ms with no time limit, so a test that never reads the far end blocks the daemon's
// call for good.
void RecordingLineOps::WaitUntilRead(int fd) {
    const int saved = errno;
    while (Unread(fd) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    errno = saved;
}

bool RecordingLineOps::Injected(LineCall::Kind kind) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = failures_.find(kind);
    // Counts down per call: FailNext(Write, EIO, 2) makes the next two writes return -1 with errno
    // EIO, after which writes reach the system again.
    if (it == failures_.end() || it->second.second <= 0) return false;
    --it->second.second;
    errno = it->second.first;
    return true;
}

void RecordingLineOps::Record(LineCall call) {
    const int saved = errno;  // the caller looks at errno after us
    {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(std::move(call));
    }
    errno = saved;
}

int RecordingLineOps::Open(const std::string& path, int flags) {
    LineCall c = Make(LineCall::Open);
    c.path = path;
    // An injected failure records and returns -1 as the fd.
    c.result = Injected(LineCall::Open) ? -1 : tav::LineOps::Open(path, flags);
    c.fd = static_cast<int>(c.result);
    Record(c);
    return c.fd;
}

int RecordingLineOps::Close(int fd) {
    LineCall c = Make(LineCall::Close);
    c.fd = fd;
    c.result = tav::LineOps::Close(fd);
    Record(c);
    return static_cast<int>(c.result);
}

// Like Close and TcFlush, this call is not subject to FailNext.
int RecordingLineOps::Ioctl(int fd, unsigned long request, long arg) {
    LineCall c = Make(LineCall::Ioctl);
    c.fd = fd;
    c.request = request;
    c.arg = arg;
    // Vendor request numbers mean nothing to a pty; they fail harmlessly.
    c.result = tav::LineOps::Ioctl(fd, request, arg);
    Record(c);
    return static_cast<int>(c.result);
}

int RecordingLineOps::IoctlBlock(int fd, unsigned long request, void* block) {
    LineCall c = Make(LineCall::IoctlBlock);
    c.fd = fd;
    c.request = request;
    const auto* b = static_cast<const std::uint8_t*>(block);
    // Copies exactly 256 bytes, so `block` must point to at least that many readable bytes.
    c.bytes.assign(b, b + 256);
    c.result = Injected(LineCall::IoctlBlock) ? -1 : tav::LineOps::IoctlBlock(fd, request, block);
    Record(c);
    return static_cast<int>(c.result);
}

int RecordingLineOps::TcGetAttr(int fd, termios* settings) {
    LineCall c = Make(LineCall::TcGetAttr);
    c.fd = fd;
    c.result = Injected(LineCall::TcGetAttr) ? -1 : tav::LineOps::TcGetAttr(fd, settings);
    // Settings are recorded only on success; a failed call leaves them zeroed.
    if (c.result == 0) c.settings = *settings;
    Record(c);
    return static_cast<int>(c.result);
}

int RecordingLineOps::TcSetAttr(int fd, int when, const termios* settings) {
    LineCall c = Make(LineCall::TcSetAttr);
    c.fd = fd;
    c.when = when;
    c.settings = *settings;
    if (Injected(LineCall::TcSetAttr)) {
        c.result = -1;
    } else {
        // The wait comes before the real call so the change applies only after the far end has
        // taken everything already written, as a UART drains first.
        if (when == TCSADRAIN) WaitUntilRead(fd);
        c.result = tav::LineOps::TcSetAttr(fd, when, settings);
        if (c.result != 0 && errno == EINVAL && ::isatty(fd)) {
            // A pty always keeps 8 data bits and no parity bit; the kernel
            // refuses a request whose only changes are those. A UART takes
            // them, so apply what the pty can hold and report success.
            termios held = *settings;
            // E.g. a request for CS7 with PARENB is retried as CS8 without PARENB; c.settings
            // still holds the requested flags, so the record shows what the daemon asked for.
            held.c_cflag = (held.c_cflag & ~(CSIZE | PARENB)) | CS8;
            const int r = tav::LineOps::TcSetAttr(fd, when, &held);
            if (r == 0 || errno == EINVAL) c.result = 0;
        }
    }
    Record(c);
    return static_cast<int>(c.result);
}

int RecordingLineOps::TcFlush(int fd, int queue) {
    LineCall c = Make(LineCall::TcFlush);
    c.fd = fd;
    c.arg = queue;
    c.result = tav::LineOps::TcFlush(fd, queue);
    Record(c);
    return static_cast<int>(c.result);
}

int RecordingLineOps::TcDrain(int fd) {
    LineCall c = Make(LineCall::TcDrain);
    c.fd = fd;
    WaitUntilRead(fd);
    c.result = tav::LineOps::TcDrain(fd);
    Record(c);
    return static_cast<int>(c.result);
}

// Falls back to the base call when the line has no far end or FIONREAD fails.
int RecordingLineOps::OutQueue(int fd) {
    const int unread = Unread(fd);
    return unread >= 0 ? unread : tav::LineOps::OutQueue(fd);
}

ssize_t RecordingLineOps::Write(int fd, const void* bytes, std::size_t n) {
    LineCall c = Make(LineCall::Write);
    c.fd = fd;
    c.result = Injected(LineCall::Write) ? -1 : tav::LineOps::Write(fd, bytes, n);
    if (c.result > 0) {
        const auto* b = static_cast<const std::uint8_t*>(bytes);
        // Only the accepted bytes are recorded, which may be fewer than `n` on a partial write.
        c.bytes.assign(b, b + c.result);
        const int far_end = FarEnd(fd);
        if (far_end >= 0) {
            // A pty hands written bytes to its far end a moment later; wait
            // for them, so that the queue counts them at once as a UART's
            // does (unless a reader there took them first).
            const int saved = errno;
            pollfd p{far_end, POLLIN, 0};
            ::poll(&p, 1, 200);
            errno = saved;
        }
    }
    Record(c);
    return c.result;
}

ssize_t RecordingLineOps::Read(int fd, void* bytes, std::size_t n) {
    const ssize_t got = tav::LineOps::Read(fd, bytes, n);
    // Idle polls of the read threads would swamp the record: keep reads
    // that returned bytes.
    if (got > 0) {
        LineCall c = Make(LineCall::Read);
        c.fd = fd;
        c.result = got;
        const auto* b = static_cast<const std::uint8_t*>(bytes);
        c.bytes.assign(b, b + got);
        Record(c);
    }
    return got;
}

}  // namespace tavtest
