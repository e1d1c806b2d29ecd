// The DGM controller played on the master side of a pseudo-terminal, and
// the replies it gives to the sample request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "hal/dgm_frame.h"
#include "support/serial_pty.h"

namespace tavtest {

using namespace std::chrono_literals;

inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char two[3];
    for (auto b : bytes) {
        std::snprintf(two, sizeof two, "%02X", b);
        out += two;
    }
    return out;
}

// A reply to the sample request: 84 INFO bytes; AI i at 4i, DI at 64/65.
struct DgmReplyFrame {
    std::vector<std::uint8_t> info = std::vector<std::uint8_t>(84, 0);
    std::string length = "E0A8";  // LCHKSUM E, LENID 168

    DgmReplyFrame& Ai(int i, std::uint8_t hi, std::uint8_t lo) {
        info[4 * i] = hi;
        info[4 * i + 1] = lo;
        return *this;
    }
    DgmReplyFrame& Di(std::uint8_t low, std::uint8_t high) {
        info[64] = low;
        info[65] = high;
        return *this;
    }
    std::string Text() const {
        std::string frame = "~20014A00" + length + Hex(info);
        char sum[5];
        std::snprintf(sum, sizeof sum, "%04X", tav::DgmChecksum(frame.data(), frame.size()));
        return frame + sum + "\r";
    }
};

// The controller at the far end of the line: answers each sample request
// with the reply it was given (or nothing), records output frames and when
// each reply went out.
class DgmController {
public:
    explicit DgmController(PtyPair& line)
        : server_(line.MasterFd(), [this](const std::uint8_t* data, std::size_t size) {
              Serve(data, size);
              return Bytes{};
          }) {}
    ~DgmController() { server_.Stop(); }
    void Answer(std::string reply, std::chrono::milliseconds delay = 0ms) {
        std::lock_guard<std::mutex> lock(mu_);
        reply_ = std::move(reply);
        delay_ = delay;
    }
    std::vector<std::string> Frames() {
        std::lock_guard<std::mutex> lock(mu_);
        return frames_;
    }
    std::vector<std::chrono::steady_clock::time_point> OutputTimes() {
        std::lock_guard<std::mutex> lock(mu_);
        return output_times_;
    }
    std::vector<std::chrono::steady_clock::time_point> ReplyTimes() {
        std::lock_guard<std::mutex> lock(mu_);
        return reply_times_;
    }
    bool WaitFrames(std::size_t n, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (Frames().size() >= n) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    // On the line's thread: frames end with CR; a sample request is
    // answered after the set delay, and the reply's time taken once sent.
    void Serve(const std::uint8_t* data, std::size_t size) {
        pending_.append(reinterpret_cast<const char*>(data), size);
        for (std::size_t cr; (cr = pending_.find('\r')) != std::string::npos;) {
            const std::string frame = pending_.substr(0, cr + 1);
            pending_.erase(0, cr + 1);
            std::string reply;
            std::chrono::milliseconds delay;
            {
                std::lock_guard<std::mutex> lock(mu_);
                frames_.push_back(frame);
                if (frame != tav::kDgmSampleRequest) {
                    output_times_.push_back(std::chrono::steady_clock::now());
                    continue;
                }
                reply = reply_;
                delay = delay_;
            }
            if (reply.empty()) continue;
            std::this_thread::sleep_for(delay);
            server_.Write(Bytes(reply.begin(), reply.end()));
            std::lock_guard<std::mutex> lock(mu_);
            reply_times_.push_back(std::chrono::steady_clock::now());
        }
    }

    std::string pending_;  // the line's thread only
    std::mutex mu_;
    std::string reply_;
    std::chrono::milliseconds delay_{0};
    std::vector<std::string> frames_;
    std::vector<std::chrono::steady_clock::time_point> output_times_, reply_times_;
    LineServer server_;  // last: stops before the rest goes
};

}  // namespace tavtest
