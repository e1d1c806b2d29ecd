// Vendor drivers played in-process: a VendorIo that knows a set of device
// nodes, serves reads from a handler, records every request with a copy of
// its argument bytes, and (for the I2C bus) answers I2C_RDWR transfers from
// a register map. In forwarding mode the byte traffic goes to real
// descriptors (a pseudo-terminal) and only the requests are recorded.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include "hal/vendor_io.h"

namespace tavtest {

struct VendorCall {
    enum Kind { Open, Close, Read, Write, Ioctl, IoctlBlock };
    explicit VendorCall(Kind k, std::string p = std::string()) : kind(k), path(std::move(p)) {}
    Kind kind;
    std::string path;  // Open
    int fd = -1;
    unsigned long request = 0;
    unsigned long arg = 0;            // Ioctl
    std::vector<std::uint8_t> bytes;  // IoctlBlock argument, Write data
};

// One I2C message of a transfer, as the controller saw it.
struct I2cMessage {
    std::uint16_t addr = 0;
    bool read = false;
    std::vector<std::uint8_t> bytes;  // written bytes, or what was served
};
struct I2cTransfer {
    std::vector<I2cMessage> messages;
    std::chrono::steady_clock::time_point start, end;
};

class FakeVendorIo : public tav::VendorIo {
public:
    // Nodes that open; every other path fails with ENOENT.
    std::set<std::string> nodes;
    // Bytes a request's argument block holds, by request number.
    std::map<unsigned long, std::size_t> block_sizes;
    // Serves a Read; default: fails with EIO.
    std::function<ssize_t(void*, std::size_t)> on_read;
    // Byte traffic to real descriptors (pseudo-terminals).
    bool forward = false;

    // I2C controller: 17-byte block per register; failing transfers.
    std::map<std::uint16_t, std::vector<std::uint8_t>> registers;
    bool fail_i2c = false;
    std::chrono::milliseconds i2c_busy{0};

    int Open(const std::string& path, int flags) override {
        Record(VendorCall(VendorCall::Open, path));
        if (forward) return VendorIo::Open(path, flags);
        if (!nodes.count(path)) {
            errno = ENOENT;
            return -1;
        }
        return next_fd_++;
    }
    int Close(int fd) override {
        VendorCall c(VendorCall::Close);
        c.fd = fd;
        Record(c);
        return forward ? VendorIo::Close(fd) : 0;
    }
    ssize_t Read(int fd, void* bytes, std::size_t n) override {
        if (forward) return VendorIo::Read(fd, bytes, n);
        VendorCall c(VendorCall::Read);
        c.fd = fd;
        Record(c);
        if (fd < 0) {
            errno = EBADF;
            return -1;
        }
        if (on_read) return on_read(bytes, n);
        errno = EIO;
        return -1;
    }
    ssize_t Write(int fd, const void* bytes, std::size_t n) override {
        VendorCall c(VendorCall::Write);
        c.fd = fd;
        c.bytes.assign(static_cast<const std::uint8_t*>(bytes), static_cast<const std::uint8_t*>(bytes) + n);
        Record(c);
        if (forward) return VendorIo::Write(fd, bytes, n);
        return fd < 0 ? -1 : static_cast<ssize_t>(n);
    }
    int Ioctl(int fd, unsigned long request, unsigned long arg) override {
        VendorCall c(VendorCall::Ioctl);
        c.fd = fd;
        c.request = request;
        c.arg = arg;
        Record(c);
        return fd < 0 ? -1 : 0;
    }
    int IoctlBlock(int fd, unsigned long request, void* block) override {
        VendorCall c(VendorCall::IoctlBlock);
        c.fd = fd;
        c.request = request;
        const auto size = block_sizes.find(request);
        if (size != block_sizes.end())
            c.bytes.assign(static_cast<std::uint8_t*>(block), static_cast<std::uint8_t*>(block) + size->second);
        Record(c);
        if (fd < 0) {
            errno = EBADF;
            return -1;
        }
        if (request == I2C_RDWR) return I2c(static_cast<i2c_rdwr_ioctl_data*>(block));
        return 0;
    }
    int WaitReadable(int fd, int timeout_ms) override {
        if (forward) return VendorIo::WaitReadable(fd, timeout_ms);
        return 1;
    }

    std::vector<VendorCall> Calls(VendorCall::Kind kind) {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<VendorCall> out;
        for (const auto& c : calls_)
            if (c.kind == kind) out.push_back(c);
        return out;
    }
    std::vector<VendorCall> Requests(unsigned long request) {
        std::vector<VendorCall> out;
        for (auto kind : {VendorCall::Ioctl, VendorCall::IoctlBlock})
            for (const auto& c : Calls(kind))
                if (c.request == request) out.push_back(c);
        return out;
    }
    std::vector<I2cTransfer> Transfers() {
        std::lock_guard<std::mutex> lock(mu_);
        return transfers_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.clear();
        transfers_.clear();
    }

private:
    void Record(const VendorCall& c) {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(c);
    }

    int I2c(i2c_rdwr_ioctl_data* data) {
        I2cTransfer t;
        t.start = std::chrono::steady_clock::now();
        std::uint16_t reg = 0;
        for (unsigned i = 0; i < data->nmsgs; ++i) {
            i2c_msg& m = data->msgs[i];
            I2cMessage seen;
            seen.addr = m.addr;
            seen.read = (m.flags & I2C_M_RD) != 0;
            if (!seen.read) {
                seen.bytes.assign(m.buf, m.buf + m.len);
                if (m.len >= 2) reg = static_cast<std::uint16_t>(m.buf[0] << 8 | m.buf[1]);
            } else if (!fail_i2c) {
                const auto it = registers.find(reg);
                for (unsigned b = 0; b < m.len; ++b)
                    m.buf[b] = it != registers.end() && b < it->second.size() ? it->second[b] : 0;
                seen.bytes.assign(m.buf, m.buf + m.len);
            }
            t.messages.push_back(seen);
        }
        if (i2c_busy.count() > 0) std::this_thread::sleep_for(i2c_busy);
        t.end = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(mu_);
            transfers_.push_back(t);
        }
        if (fail_i2c) {
            errno = EIO;
            return -1;
        }
        return static_cast<int>(data->nmsgs);
    }

    std::mutex mu_;
    std::vector<VendorCall> calls_;
    std::vector<I2cTransfer> transfers_;
    int next_fd_ = 40;
};

}  // namespace tavtest
