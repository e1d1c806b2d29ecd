#include "hal/dgm_hal.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <thread>

#include "hal/dgm_frame.h"

namespace {
constexpr auto kRequestPause = std::chrono::milliseconds(50);
}

DGMHAL::DGMHAL(std::shared_ptr<tav::VendorIo> io) : io_(std::move(io)) {
    board_name_ = "dgm";
    fd_ = io_->Open("/dev/usart13", O_RDWR | O_NOCTTY);
    if (fd_ < 0) std::cout << "IG2000 error open aidido device file" << std::endl;
    // The serial driver's set-up: bit rate, then its own settings, every
    // request with a plain integer argument (the serial layer sets this
    // board's ports up through the same driver the same way). Results are
    // not examined: with the line unopened they fail, and sampling then
    // finds nothing.
    io_->Ioctl(fd_, 0, 9600);
    io_->Ioctl(fd_, 1, 3);
    io_->Ioctl(fd_, 2, 0x580000);
    io_->Ioctl(fd_, 3, 0);
}

DGMHAL::~DGMHAL() {
    if (fd_ >= 0) io_->Close(fd_);
}

int DGMHAL::WriteDO(int index, char value) {
    std::lock_guard<std::mutex> lock(device_mutex_);
    if (index >= 0 && index <= 3) {
        if (value == '1')
            mask_ = static_cast<std::uint8_t>(mask_ | (1u << index));
        else
            mask_ = static_cast<std::uint8_t>(mask_ & ~(1u << index));
    }
    const std::string frame = tav::DgmOutputFrame(mask_);
    io_->Write(fd_, frame.data(), frame.size());
    return 0;
}

void DGMHAL::DrainStaleInput() {
    // A late answer to an earlier request would otherwise be taken as (part
    // of) the reply to this one.
    char scratch[256];
    for (int i = 0; i < 64 && io_->WaitReadable(fd_, 0) == 1; ++i)
        if (io_->Read(fd_, scratch, sizeof scratch) <= 0) break;
}

std::size_t DGMHAL::ReadReply() {
    const auto deadline = std::chrono::steady_clock::now() + kReplyDeadline;
    std::size_t total = 0;
    while (total < tav::kDgmReplySize) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (io_->WaitReadable(fd_, static_cast<int>(left.count())) != 1) break;
        const ssize_t n = io_->Read(fd_, receive_.data() + total, receive_.size() - total);
        // 0 means the line is gone (or has nothing after all): the attempt
        // ends like a short reply instead of spinning.
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

int DGMHAL::SampleDI() {
    std::lock_guard<std::mutex> lock(device_mutex_);
    if (fd_ < 0) return 0;
    DrainStaleInput();
    io_->Write(fd_, tav::kDgmSampleRequest, std::strlen(tav::kDgmSampleRequest));
    std::this_thread::sleep_for(kRequestPause);
    const std::size_t n = ReadReply();
    const tav::DgmReply reply = tav::DecodeDgmReply(receive_.data(), n);
    if (reply.status != tav::DgmReply::Ok) {
        if (!reply.message.empty()) {
            std::fputs(reply.message.c_str(), stdout);
            std::fflush(stdout);
        }
        return 0;
    }
    for (int k = 0; k < 16; ++k) {
        StoreDI(k, reply.di[k]);
        std::printf("DI %d:%d\n", k, reply.di[k]);
    }
    for (int i = 0; i < 8; ++i) {
        StoreAI(i, reply.ai[i]);
        if (reply.has_reading[i]) std::printf("AI %d:%d %f\n", i, reply.raw[i], reply.ai[i]);
    }
    std::fflush(stdout);
    return 0;
}
