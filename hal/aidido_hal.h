// Board layers of the IG2000 (fsu_model "ig2000") and EISU ("eisu") units.
// All their inputs come from one vendor driver node, "/dev/aidido": each
// sample is one binary frame read with a single read call, decoded into
// the DI and AI caches together; an output is switched with one request on
// the same node. The IG2000 board also prepares the unit's serial ports
// "/dev/ttyS1".."/dev/ttyS19" once, with a request of the serial driver.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "hal/fsu_base_hal.h"
#include "hal/vendor_io.h"

namespace tav {

// Driver requests of "/dev/aidido" and of the unit's serial driver.
constexpr unsigned long kAididoWriteDo = 0xAD11;
constexpr unsigned long kAididoRefresh = 0xAD27;
constexpr unsigned long kTtyPrepare = 0xCAFE2905;
// Every this many frame reads the driver is asked to refresh.
constexpr int kAididoRefreshEvery = 61;
// Output numbers the driver takes in its one-byte field: index 0..254.
constexpr int kAididoMaxOutputIndex = 254;

}  // namespace tav

class IG2000HAL : public FsuBaseHAL {
public:
    static constexpr std::size_t kFrameSize = 12012;

    explicit IG2000HAL(std::shared_ptr<tav::VendorIo> io = tav::PosixVendorIo());
    ~IG2000HAL() override;

    // Switches output index+1: 0 when the request was made, -1 for an index
    // outside 0..254 (nothing is sent then).
    int WriteDO(int index, char value) override;
    // Reads one frame; the driver returns 0 for a complete frame. Anything
    // else prints "IG2000HAL sample error" and keeps the caches. Always 0.
    int SampleDI() override;
    // The frame read by SampleDI carries the analogue inputs too.
    int SampleAI() override { return 0; }

    // Decodes records 0..57 of a frame into the caches.
    void Decode(const std::uint8_t* frame);

private:
    std::shared_ptr<tav::VendorIo> io_;
    std::array<std::uint8_t, kFrameSize> frame_{};
    int fd_ = -1;
    std::mutex device_mutex_;
    static int read_count_;
};

class EISUHAL : public FsuBaseHAL {
public:
    static constexpr std::size_t kFrameSize = 1288;

    explicit EISUHAL(std::shared_ptr<tav::VendorIo> io = tav::PosixVendorIo());
    ~EISUHAL() override;

    // As IG2000HAL::WriteDO; the line is printed only with log_fial.
    int WriteDO(int index, char value) override;
    // Reads one frame and decodes it; a failed read decodes nothing. Always 0.
    int SampleDI() override;
    int SampleAI() override { return 0; }

    // Decodes a frame into the caches (and the log_fial lines).
    void Decode(const std::uint8_t* frame);

private:
    std::shared_ptr<tav::VendorIo> io_;
    std::array<std::uint8_t, kFrameSize> frame_{};
    int fd_ = -1;
    std::mutex device_mutex_;
    static int read_count_;
};
