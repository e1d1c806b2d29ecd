/*
 * The default LineOps forwards each call straight to libc. A process-wide atomic pointer selects
 * which LineOps the ports use, and it starts at that default.
 */
#include "serial/line_ops.h"

#include <atomic>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tav {

// O_CLOEXEC is always added, so the descriptor is not inherited across exec.
int LineOps::Open(const std::string& path, int flags) { return ::open(path.c_str(), flags | O_CLOEXEC); }
int LineOps::Close(int fd) { return ::close(fd); }
int LineOps::Ioctl(int fd, unsigned long request, long arg) { return ::ioctl(fd, request, arg); }
int LineOps::IoctlBlock(int fd, unsigned long request, void* block) { return ::ioctl(fd, request, block); }
int LineOps::TcGetAttr(int fd, termios* settings) { return ::tcgetattr(fd, settings); }
int LineOps::TcSetAttr(int fd, int when, const termios* settings) { return ::tcsetattr(fd, when, settings); }
int LineOps::TcFlush(int fd, int queue) { return ::tcflush(fd, queue); }
int LineOps::TcDrain(int fd) { return ::tcdrain(fd); }
int LineOps::OutQueue(int fd) {
    int pending = 0;
    // TIOCOUTQ writes the count into `pending`; a failed request gives -1 rather than the
    // untouched 0.
    return ::ioctl(fd, TIOCOUTQ, &pending) == 0 ? pending : -1;
}
ssize_t LineOps::Write(int fd, const void* bytes, std::size_t n) { return ::write(fd, bytes, n); }
ssize_t LineOps::Read(int fd, void* bytes, std::size_t n) { return ::read(fd, bytes, n); }

namespace {
LineOps gLibcLineOps;
// The release store and acquire load make a recorder's set-up visible to any thread that then
// reaches it through CurrentLineOps.
std::atomic<LineOps*> gLineOps{&gLibcLineOps};
}  // namespace

LineOps& CurrentLineOps() { return *gLineOps.load(std::memory_order_acquire); }

// The pointer is never stored as null, so CurrentLineOps can always dereference it.
void SetLineOps(LineOps* ops) { gLineOps.store(ops != nullptr ? ops : &gLibcLineOps, std::memory_order_release); }

}  // namespace tav
