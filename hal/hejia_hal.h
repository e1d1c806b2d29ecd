// Board layer of the HeJia unit (fsu_model "hejia"): every input and output
// sits behind one I/O controller at slave 0x22 on the I2C bus. A sample is
// one write-then-read transfer of a 17-byte register block; an output is
// switched with one write transfer.
#pragma once

#include "hal/fsu_base_hal.h"
#include "hal/i2c_bus.h"

class HeJiaHAL : public FsuBaseHAL {
public:
    static constexpr std::uint8_t kSlave = 0x22;
    static constexpr std::uint16_t kInputs = 0x0020;
    static constexpr std::uint16_t kAnalogue = 0x0030;
    static constexpr std::uint16_t kOutput = 0x0040;

    // Opens the bus; the board is ready only when that succeeded.
    explicit HeJiaHAL(I2CBus* bus = I2CBus::instance());
    ~HeJiaHAL() override;

    bool Ready() const { return ready_ != 0; }

    // 0 when written; -1 when not ready, for an index outside 0..31, or
    // when the transfer failed.
    int WriteDO(int index, char value) override;
    // DI 0..39 and DO 0..31 from register 0x0020; -1 when not ready.
    int SampleDI() override;
    // The outputs are read back by SampleDI.
    int SampleDO() override { return 0; }
    // AI 0..7 from register 0x0030; -1 when not ready.
    int SampleAI() override;

private:
    I2CBus* bus_;
    int ready_ = 0;
};
