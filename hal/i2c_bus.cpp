/*
 * Builds each register access as a single I2C_RDWR ioctl: first a write message holding the
 * register bytes (plus the payload for writes), then, for reads, a read message straight into the
 * caller's buffer. The four public operations differ only in register width and direction.
 * Everything goes through the VendorIo object, so a test can play the driver.
 */
#include "hal/i2c_bus.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <thread>
#include <vector>

namespace {
constexpr auto kPauseAfterTransfer = std::chrono::milliseconds(5);
}

I2CBus* I2CBus::instance() {
    // The static is initialised once even when threads race, and the object is never deleted, so
    // the pointer stays valid during exit.
    static I2CBus* const bus = new I2CBus("/dev/i2c-0", tav::PosixVendorIo());
    return bus;
}

I2CBus::I2CBus(std::string system_path, std::shared_ptr<tav::VendorIo> io)
    : path_(std::move(system_path)), io_(std::move(io)) {}

int I2CBus::open() {
    fd_ = io_->Open(path_, O_RDWR);
    return fd_;
}

int I2CBus::close() {
    if (fd_ >= 0) io_->Close(fd_);
    fd_ = -1;
    return 0;
}

int I2CBus::Transfer(const I2CRequest& request, int register_bytes, bool read, const char* what) {
    std::lock_guard<std::mutex> lock(bus_mutex_);
    // A closed bus returns before building messages and without the pause.
    if (fd_ < 0) return 0;
    std::vector<std::uint8_t> out;
    // With a two-byte register the high byte goes first, so reg 0x0020 is sent as 0x00, 0x20.
    if (register_bytes == 2) out.push_back(static_cast<std::uint8_t>(request.reg >> 8));
    out.push_back(static_cast<std::uint8_t>(request.reg & 0xFF));
    // For reads the caller's buffer is the destination and is not sent.
    if (!read && request.length > 0) out.insert(out.end(), request.data, request.data + request.length);

    i2c_msg messages[2] = {};
    messages[0].addr = request.slave;
    messages[0].flags = 0;
    messages[0].len = static_cast<__u16>(out.size());
    messages[0].buf = out.data();
    i2c_rdwr_ioctl_data transfer{};
    transfer.msgs = messages;
    transfer.nmsgs = 1;
    if (read) {
        messages[1].addr = request.slave;
        messages[1].flags = I2C_M_RD;
        messages[1].len = static_cast<__u16>(request.length);
        messages[1].buf = request.data;
        transfer.nmsgs = 2;
    }
    const int r = io_->IoctlBlock(fd_, kRdwr, &transfer);
    if (r < 0) std::perror(what);
    // The pause comes after failures too and is still under the lock, so the next transfer waits
    // for it.
    std::this_thread::sleep_for(kPauseAfterTransfer);
    return r < 0 ? 0 : 1;
}

int I2CBus::writeWord(const I2CRequest& request) { return Transfer(request, 2, false, "ioctl(writeWord)"); }
int I2CBus::readWord(const I2CRequest& request) { return Transfer(request, 2, true, "ioctl(read)"); }
int I2CBus::write(const I2CRequest& request) { return Transfer(request, 1, false, "ioctl(write)"); }
int I2CBus::read(const I2CRequest& request) { return Transfer(request, 1, true, "ioctl(read)"); }
