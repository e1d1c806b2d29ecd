// The calls through which the board variants reach their vendor drivers:
// "/dev/aidido", "/dev/ttyS<n>", "/dev/i2c-0", "/dev/usart13". Production
// uses the plain libc calls; tests hand a board an object of their own that
// plays the driver (serves reads, records requests with their argument
// bytes), or one that forwards to a pseudo-terminal.
//
// Paths given to Open are system paths ("/dev/aidido"); the POSIX set moves
// them below the test root through tav::SystemPath.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

namespace tav {

class VendorIo {
public:
    virtual ~VendorIo() = default;
    virtual int Open(const std::string& system_path, int flags);
    virtual int Close(int fd);
    virtual ssize_t Read(int fd, void* bytes, std::size_t n);
    virtual ssize_t Write(int fd, const void* bytes, std::size_t n);
    // A driver request whose argument is an integer.
    virtual int Ioctl(int fd, unsigned long request, unsigned long arg);
    // A driver request whose argument points at a block the driver reads
    // (or fills).
    virtual int IoctlBlock(int fd, unsigned long request, void* block);
    // Waits up to `timeout_ms` for input on fd: 1 readable, 0 timed out,
    // -1 failed.
    virtual int WaitReadable(int fd, int timeout_ms);
};

// The libc set, shared by every board that is given no other.
std::shared_ptr<VendorIo> PosixVendorIo();

}  // namespace tav
