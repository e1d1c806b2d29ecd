// Board layer of the DGM unit (fsu_model "dgm"): sixteen inputs, eight
// analogue inputs and four outputs belong to a controller on the serial
// line "/dev/usart13", spoken to in the ASCII frames of dgm_frame.h. A
// sample sends the fixed request and reads the 186-character reply; an
// output write sends one command carrying all four outputs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "hal/fsu_base_hal.h"
#include "hal/vendor_io.h"

class DGMHAL : public FsuBaseHAL {
public:
    // How long a sample waits for the whole reply before giving up; the
    // line (and every output write) is held meanwhile.
    static constexpr std::chrono::milliseconds kReplyDeadline{1000};

    explicit DGMHAL(std::shared_ptr<tav::VendorIo> io = tav::PosixVendorIo());
    ~DGMHAL() override;

    // Sets or clears bit index (0..3) of the output mask and sends the
    // command frame; any other index sends the mask unchanged. Always 0.
    int WriteDO(int index, char value) override;
    // One request/reply exchange: DI 0..15 and AI 0..7. Always 0.
    int SampleDI() override;
    int SampleAI() override { return 0; }

    std::uint8_t OutputMask() const { return mask_; }

private:
    // Reads until 186 characters came, the line ends, fails, or the
    // deadline passes; the number of characters read.
    std::size_t ReadReply();
    void DrainStaleInput();

    std::shared_ptr<tav::VendorIo> io_;
    int fd_ = -1;
    std::mutex device_mutex_;
    std::array<char, 4096> receive_{};
    std::uint8_t mask_ = 0;
};
