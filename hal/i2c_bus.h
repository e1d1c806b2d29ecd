// The unit's I2C bus "/dev/i2c-0" as one process-wide object. Every
// transfer is one I2C_RDWR request made under the bus lock, followed by a
// 5 ms pause still inside the lock, so two transfers are always at least
// 5 ms apart whoever makes them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hal/vendor_io.h"

// One register access: the 7-bit slave address, the register (the 8-bit
// operations use its low byte) and the caller's bytes.
struct I2CRequest {
    std::uint8_t slave = 0;
    std::uint16_t reg = 0;
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
};

class I2CBus {
public:
    static constexpr unsigned long kRdwr = 0x707;  // I2C_RDWR

    // The process's bus on "/dev/i2c-0", made by the first caller.
    static I2CBus* instance();

    // A bus of its own (tests: another node, a driver played in-process).
    I2CBus(std::string system_path, std::shared_ptr<tav::VendorIo> io);

    // Opens the node read-write; the descriptor, -1 on failure.
    int open();
    int close();
    bool IsOpen() const { return fd_ >= 0; }

    // Write: the register as two bytes (high first), then the data.
    int writeWord(const I2CRequest& request);
    // Write the two-byte register, then read length bytes into data.
    int readWord(const I2CRequest& request);
    // As the two above with a one-byte register.
    int write(const I2CRequest& request);
    int read(const I2CRequest& request);
    // Each returns 1 on success and 0 when the transfer failed or the bus
    // is not open (then nothing is sent and nothing is waited for).

private:
    int Transfer(const I2CRequest& request, int register_bytes, bool read, const char* what);

    int fd_ = -1;
    std::string path_;
    std::shared_ptr<tav::VendorIo> io_;
    std::mutex bus_mutex_;
};
