/*
 * Provides the POSIX implementation of the VendorIo calls. Each method passes its arguments
 * straight to the matching libc call. Open also maps the path through SystemPath, and WaitReadable
 * wraps poll. PosixVendorIo hands every caller the same shared instance.
 */
#include "hal/vendor_io.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "settings/platform_paths.h"

namespace tav {

int VendorIo::Open(const std::string& system_path, int flags) {
    // O_CLOEXEC is always added, so the descriptor is not passed to programs this process starts.
    return ::open(SystemPath(system_path).c_str(), flags | O_CLOEXEC);
}

int VendorIo::Close(int fd) { return ::close(fd); }

ssize_t VendorIo::Read(int fd, void* bytes, std::size_t n) { return ::read(fd, bytes, n); }

ssize_t VendorIo::Write(int fd, const void* bytes, std::size_t n) { return ::write(fd, bytes, n); }

int VendorIo::Ioctl(int fd, unsigned long request, unsigned long arg) { return ::ioctl(fd, request, arg); }

int VendorIo::IoctlBlock(int fd, unsigned long request, void* block) { return ::ioctl(fd, request, block); }

int VendorIo::WaitReadable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeout_ms);
        // After an interrupted poll the wait starts again with the full timeout.
        if (r < 0 && errno == EINTR) continue;
        // Here r is 0 on a timeout and -1 on a failure.
        if (r <= 0) return r;
        // A hung-up or broken line also "wakes" poll; the read that follows
        // then reports what happened.
        return 1;
    }
}

std::shared_ptr<VendorIo> PosixVendorIo() {
    // Every caller shares this one object, built on first use.
    static const std::shared_ptr<VendorIo> io = std::make_shared<VendorIo>();
    return io;
}

}  // namespace tav
