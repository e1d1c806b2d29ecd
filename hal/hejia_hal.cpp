/*
 * Drives the HeJia I/O controller through an I2CBus. The constructor opens the bus and sets ready_
 * only when that succeeds, the destructor closes it, and each call first checks ready_. WriteDO
 * sends one five-byte payload to the output register. SampleDI and SampleAI each read one 17-byte
 * block and unpack it into the base board's DI, DO and AI caches.
 */
#include "hal/hejia_hal.h"

#include <iostream>

namespace {
constexpr std::uint32_t kBlock = 17;
}

HeJiaHAL::HeJiaHAL(I2CBus* bus) : bus_(bus) {
    board_name_ = "hejia";
    if (bus_->open() != -1) ready_ = 1;
}

HeJiaHAL::~HeJiaHAL() {
    if (ready_) bus_->close();
    ready_ = 0;
}

int HeJiaHAL::WriteDO(int index, char value) {
    if (!ready_) {
        std::cout << "HeJiaHAL I2C Device Not Ready, WriteDO Ignored" << std::endl;
        return -1;
    }
    // The unsigned cast turns a negative index into a huge value, so one comparison rejects both
    // ends; index 0 goes out as channel byte 1.
    if (static_cast<unsigned>(index) > 31) return -1;
    std::uint8_t data[5] = {static_cast<std::uint8_t>(index + 1), static_cast<std::uint8_t>(value), 0, 0,
                            kSlave};
    I2CRequest request{kSlave, kOutput, data, sizeof data};
    return bus_->writeWord(request) ? 0 : -1;
}

int HeJiaHAL::SampleDI() {
    if (!ready_) {
        std::cout << "HeJiaHAL I2C Device Not Ready, DI Sample Ignored" << std::endl;
        return -1;
    }
    std::uint8_t block[kBlock] = {};
    I2CRequest request{kSlave, kInputs, block, kBlock};
    // A failed transfer still returns 0, and every cached value stays as it was.
    if (!bus_->readWord(request)) return 0;
    auto bit = [&block](int byte, int n) -> bool { return (block[byte] >> n) & 1; };
    // Input n is bit n%8 of byte n/8, so DI 9 is bit 1 of byte 1; bytes 4..7 hold the outputs in
    // the same layout.
    for (int n = 0; n < 32; ++n) StoreDI(n, bit(n / 8, n % 8) ? '1' : '0');
    for (int n = 0; n < 32; ++n) StoreDO(n, bit(4 + n / 8, n % 8) ? 1 : 0);
    for (int k = 0; k < 8; ++k) StoreDI(32 + k, bit(8, k) ? '1' : '0');
    // Two more inputs read from the first two bits of byte 8 again, as the
    // controller's earlier readers have always seen them.
    for (int k = 0; k < 2; ++k) StoreDI(40 + k, bit(8, k) ? '1' : '0');
    return 0;
}

int HeJiaHAL::SampleAI() {
    if (!ready_) {
        std::cout << "HeJiaHAL I2C Device Not Ready, AI Sample Ignored" << std::endl;
        return -1;
    }
    std::uint8_t block[kBlock] = {};
    I2CRequest request{kSlave, kAnalogue, block, kBlock};
    if (!bus_->readWord(request)) return 0;
    for (int i = 0; i < 8; ++i) {
        // Each channel is a little-endian pair, so bytes 0x00,0x10 give 4096, which the next line
        // scales to 4096*5/4096 = 5.0.
        const int reading = block[2 * i] + 256 * block[2 * i + 1];
        StoreAI(i, static_cast<float>(reading * 5.0 * 0.000244140625));
    }
    return 0;
}
