// Field devices on the far end of a pseudo-terminal, with time stamps
// (header only): answers each known request with its reply and logs, on
// the steady clock, when each request arrived, so that a test can check
// the order of the devices on a line and the pauses between them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/serial_pty.h"

namespace drivertest {

class TimedFieldSim {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Clock = std::chrono::steady_clock;

    struct Exchange {
        std::string device;  // name given with the reply
        Clock::time_point request_at;
    };

    // Runs the simulator thread from construction; wake_ is a pipe whose read end Run polls beside
    // the line, so the destructor can end a poll that has no timeout.
    explicit TimedFieldSim(tavtest::PtyPair& line) : line_(line) {
        if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
        thread_ = std::thread([this] { Run(); });
    }
    // Sets stop_ under the lock before writing the wake byte, so Run sees it once poll returns;
    // the pipe ends are closed only after the join.
    ~TimedFieldSim() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        const char c = 0;
        [[maybe_unused]] const ssize_t woke = ::write(wake_[1], &c, 1);
        thread_.join();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    TimedFieldSim(const TimedFieldSim&) = delete;
    TimedFieldSim& operator=(const TimedFieldSim&) = delete;

    // Devices are tried in the order they were added, so the earliest added device whose request
    // matches is the one answered.
    void AddDevice(const std::string& name, const Bytes& request, const Bytes& reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.push_back({name, request, reply});
    }
    std::vector<Exchange> Exchanges() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return exchanges_;
    }
    // "A,B,A": the devices in the order they were asked.
    std::string Order() const {
        std::string out;
        for (const auto& e : Exchanges()) out += (out.empty() ? "" : ",") + e.device;
        return out;
    }
    // Wakes on every read Run handles, matched or not, and returns false if `count` exchanges are
    // not logged within the timeout.
    bool WaitExchanges(std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return exchanges_.size() >= count; });
    }

private:
    struct Device {
        std::string name;
        Bytes request, reply;
    };

    void Run() {
        for (;;) {
            pollfd p[2] = {{line_.MasterFd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
            ::poll(p, 2, -1);
            Bytes reply;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) return;
                // A wake byte alone with no line data just loops back to poll.
                if (!(p[0].revents & POLLIN)) continue;
                std::uint8_t buf[4096];
                const ssize_t got = ::read(line_.MasterFd(), buf, sizeof buf);
                if (got <= 0) continue;
                // Requests may arrive split across reads, so bytes build up in pending_ until a
                // request is found.
                pending_.insert(pending_.end(), buf, buf + got);
                for (const auto& d : devices_) {
                    auto at = std::search(pending_.begin(), pending_.end(), d.request.begin(),
                                          d.request.end());
                    if (at == pending_.end()) continue;
                    // Drops everything up to the end of the match, including unmatched bytes
                    // before it; e.g. pending "xxAB" with request "AB" leaves it empty.
                    pending_.erase(pending_.begin(), at + static_cast<std::ptrdiff_t>(d.request.size()));
                    // The time stamp is taken when the matching read is handled, not when the
                    // reply goes out.
                    exchanges_.push_back({d.name, Clock::now()});
                    reply = d.reply;
                    break;
                }
            }
            // The reply is sent after the lock is released, so the line write never holds the
            // mutex.
            changed_.notify_all();
            if (!reply.empty()) line_.Send(reply);
        }
    }

    tavtest::PtyPair& line_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Device> devices_;
    std::vector<Exchange> exchanges_;
    Bytes pending_;
    bool stop_ = false;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace drivertest
