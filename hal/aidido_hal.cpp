/*
 * Drives two boards' digital and analogue I/O through one /dev/aidido descriptor reached via
 * tav::VendorIo. WriteDO turns an output index into a driver request. SampleDI reads one raw frame
 * and counts the read, so a refresh request goes out periodically, then Decode turns the frame
 * into StoreAI and StoreDI calls. Reads, refreshes and output writes share device_mutex_, while
 * decoding runs after the lock is released. The IG2000 board also primes /dev/ttyS1 to 19 once at
 * construction.
 */
#include "hal/aidido_hal.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>

#include "settings/settings.h"

// Each class has one static counter, so every instance of that class advances the same count.
int IG2000HAL::read_count_ = 0;
int EISUHAL::read_count_ = 0;

namespace {

constexpr char kAididoPath[] = "/dev/aidido";

std::uint32_t U32At(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Opened read-only, yet WriteDO also uses this descriptor through ioctl. A failed open is logged
// and returns the negative value, which the destructors then skip closing.
int OpenAidido(tav::VendorIo& io) {
    const int fd = io.Open(kAididoPath, O_RDONLY);
    if (fd < 0) std::cout << "IG2000 error open aidido device file" << std::endl;
    return fd;
}

// The output request both boards make: {number, on, 0, 0, 500 (u32)}.
int RequestOutput(tav::VendorIo& io, int fd, int index, char value) {
    std::uint8_t arg[8] = {};
    // The driver numbers outputs from 1, so index 0 is output 1; any value other than '1' switches
    // the output off.
    arg[0] = static_cast<std::uint8_t>(index + 1);
    arg[1] = value == '1' ? 1 : 0;
    PutU32(arg + 4, 500);
    return io.IoctlBlock(fd, tav::kAididoWriteDo, arg);
}

// Counts one read; every 61st is followed by the refresh request.
void CountRead(tav::VendorIo& io, int fd, int& counter) {
    // The counter climbs from 0 to kAididoRefreshEvery - 1, and the next call resets it and sends
    // the refresh.
    if (counter == tav::kAididoRefreshEvery - 1) {
        counter = 0;
        io.Ioctl(fd, tav::kAididoRefresh, 0);
    } else {
        ++counter;
    }
}

}  // namespace

// ---------------------------------------------------------------- IG2000

IG2000HAL::IG2000HAL(std::shared_ptr<tav::VendorIo> io) : io_(std::move(io)) {
    // The header is the frame size, 200 and 60; the 60 matches the record stride Decode steps by.
    PutU32(&frame_[0], static_cast<std::uint32_t>(kFrameSize));
    PutU32(&frame_[4], 200);
    PutU32(&frame_[8], 60);
    fd_ = OpenAidido(*io_);
    // Each port that opens gets the prepare block (its number, 50 and a fixed constant) and is
    // closed again at once. Ports that fail to open are logged and skipped, not retried.
    for (std::uint32_t n = 1; n <= 19; ++n) {
        const std::string path = "/dev/ttyS" + std::to_string(n);
        const int fd = io_->Open(path, O_RDWR | O_NOCTTY);
        if (fd < 0) {
            std::printf("error open %s\n", path.c_str());
            std::fflush(stdout);
            continue;
        }
        std::uint8_t block[12];
        PutU32(block, n);
        PutU32(block + 4, 50);
        PutU32(block + 8, 0xCAFE0485u);
        io_->IoctlBlock(fd, tav::kTtyPrepare, block);
        io_->Close(fd);
    }
}

IG2000HAL::~IG2000HAL() {
    if (fd_ >= 0) io_->Close(fd_);
}

int IG2000HAL::WriteDO(int index, char value) {
    // The driver's output number is one byte: a larger index would switch
    // some other output.
    if (index < 0 || index > tav::kAididoMaxOutputIndex) return -1;
    // The lock keeps the output request from interleaving with SampleDI's read and refresh on fd_.
    std::lock_guard<std::mutex> lock(device_mutex_);
    const int ret = RequestOutput(*io_, fd_, index, value);
    std::cout << "IG2000HAL::WriteDO " << index + 1 << " value:" << value << " ret:" << ret << std::endl;
    // The ioctl's result is only printed, so every index that passes the range check returns 0.
    return 0;
}

int IG2000HAL::SampleDI() {
    {
        std::lock_guard<std::mutex> lock(device_mutex_);
        const ssize_t r = io_->Read(fd_, frame_.data(), frame_.size());
        if (r != 0) {
            std::cout << "IG2000HAL sample error" << std::endl;
            return 0;
        }
        CountRead(*io_, fd_, read_count_);
    }
    Decode(frame_.data());
    return 0;
}

void IG2000HAL::Decode(const std::uint8_t* frame) {
    auto v = [frame](int record) {
        // Skips the 12-byte header; each 60-byte record holds a signed little-endian 16-bit value
        // 4 bytes in, e.g. record 2 at offset 136.
        const std::uint8_t* p = frame + 12 + 60 * record + 4;
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | p[1] << 8));
    };
    auto volts = [](std::int16_t raw) { return static_cast<float>(raw) * 10.0f * (1.0f / 65536.0f); };
    auto scaled = [](std::int16_t raw, double factor) {
        const float q = static_cast<float>(raw) / 10000.0f;
        return static_cast<float>(static_cast<double>(q) * factor);
    };
    // DI values are the characters '1' and '0'. A level reads '1' up to raw 1000, and a contact
    // reads '1' only at exactly 0.
    auto level = [](std::int16_t raw) -> std::int16_t { return raw <= 1000 ? '1' : '0'; };
    auto contact = [](std::int16_t raw) -> std::int16_t { return raw == 0 ? '1' : '0'; };
    auto hundredths = [](std::int16_t raw) { return static_cast<float>(raw / 100.0); };

    for (int r = 0; r <= 5; ++r) StoreAI(r, volts(v(r)));
    // DI 17 gets the raw signed value, not a '1' or '0' character.
    StoreDI(17, v(6));
    StoreAI(8, scaled(v(7), 55.6481));
    StoreAI(9, scaled(v(8), 29.3408));
    StoreAI(10, scaled(v(9), 55.6481));
    StoreAI(11, scaled(v(10), 29.3408));
    // Records 11 to 14 give DI 2 to 5, and records 15 and 16 give both AI and DI 6 and 7.
    for (int r = 11; r <= 14; ++r) StoreDI(r - 9, level(v(r)));
    for (int r = 15; r <= 16; ++r) {
        StoreAI(r - 9, volts(v(r)));
        StoreDI(r - 9, level(v(r)));
    }
    StoreDI(8, contact(v(17)));
    StoreDI(9, contact(v(18)));
    StoreDI(0, contact(v(19)));
    StoreDI(1, contact(v(20)));
    for (int r = 21; r <= 27; ++r) StoreDI(r - 11, contact(v(r)));
    // For k = 1: AI 14 comes from record 40, AI 15 from 44, AI 22 from 48 and AI 23 from 52.
    for (int k = 0; k < 4; ++k) {
        StoreAI(12 + 2 * k, hundredths(v(39 + k)));
        StoreAI(13 + 2 * k, hundredths(v(43 + k)));
        StoreAI(20 + 2 * k, hundredths(v(47 + k)));
        StoreAI(21 + 2 * k, hundredths(v(51 + k)));
    }
}

// ------------------------------------------------------------------ EISU

EISUHAL::EISUHAL(std::shared_ptr<tav::VendorIo> io) : io_(std::move(io)) { fd_ = OpenAidido(*io_); }

EISUHAL::~EISUHAL() {
    if (fd_ >= 0) io_->Close(fd_);
}

int EISUHAL::WriteDO(int index, char value) {
    if (index < 0 || index > tav::kAididoMaxOutputIndex) return -1;
    std::lock_guard<std::mutex> lock(device_mutex_);
    const int ret = RequestOutput(*io_, fd_, index, value);
    if (log_fial)
        std::cout << "EISUHAL::WriteDO " << index + 1 << " value:" << value << " ret:" << ret << std::endl;
    return 0;
}

int EISUHAL::SampleDI() {
    ssize_t r;
    {
        std::lock_guard<std::mutex> lock(device_mutex_);
        r = io_->Read(fd_, frame_.data(), frame_.size());
        // The read counter advances even when the read fails.
        CountRead(*io_, fd_, read_count_);
    }
    // A failed read left nothing new in the buffer; decoding it again
    // would present the old frame (or zeros) as a fresh sample.
    if (r < 0) return 0;
    Decode(frame_.data());
    return 0;
}

void EISUHAL::Decode(const std::uint8_t* frame) {
    constexpr double kVolt = 0.000159437;
    constexpr double kAux = 0.0020855;
    for (int k = 0; k < 12; ++k) {
        // Twelve unsigned little-endian words start at offset 28, and a value above 4.0 reads as
        // '0'. For example, raw 25089 gives about 4.0001 and so '0', while raw 25088 gives '1'.
        const double value = static_cast<double>(static_cast<float>(U32At(frame + 28 + 4 * k))) * kVolt;
        StoreDI(k, value > 4.0 ? '0' : '1');
        StoreAI(k, static_cast<float>(value));
        if (log_fial) std::cout << "AI " << k << ":" << static_cast<float>(value) << std::endl;
    }
    // The word right after the twelve, at offset 76, feeds only DI 12, with the same 4.0
    // threshold.
    const double smoke = static_cast<double>(static_cast<float>(U32At(frame + 76))) * kVolt;
    const std::int16_t smoke_di = smoke > 4.0 ? '0' : '1';
    StoreDI(12, smoke_di);
    if (log_fial) std::cout << "SMOKE  " << 12 << ":" << smoke_di << std::endl;
    for (int k = 0; k < 2; ++k) {
        const std::uint32_t raw = U32At(frame + 80 + 4 * k);
        const double value = static_cast<double>(static_cast<float>(raw)) * kAux;
        StoreAI(12 + k, static_cast<float>(value));
        if (log_fial)
            std::cout << "AI " << 12 + k << ":" << static_cast<float>(value) << " " << raw << " "
                      << raw * kAux << std::endl;
    }
    for (int j = 0; j < 10; ++j) {
        // Each high byte comes from one ten-byte bank and its low byte from the next. For j = 0,
        // bytes 1087 and 1097 of 0x01 and 0x2C give 300, so AI 14 is 150.
        const float first = static_cast<float>((frame[1087 + j] * 256 + frame[1097 + j]) * 0.5);
        const float second = static_cast<float>((frame[1107 + j] * 256 + frame[1117 + j]) * 0.031);
        StoreAI(14 + 2 * j, first);
        StoreAI(15 + 2 * j, second);
        if (log_fial) {
            std::cout << "AI " << 14 + 2 * j << ":" << first << std::endl;
            std::cout << "AI " << 15 + 2 * j << ":" << second << std::endl;
        }
    }
}
