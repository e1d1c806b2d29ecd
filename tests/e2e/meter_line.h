// Simulated field meters on the far end of one serial line: the master side
// of a pseudo-terminal whose slave the daemon opens as a serial port.
//
// Each meter answers the read request of its address (meter_protocol.h)
// with its current value, unless it is silent. Bytes that are no request
// of a meter on the line are kept as "foreign" bytes, so a line without
// meters records what the central server wrote through the daemon.
//
// One private thread serves the line; every member is safe to call from
// other threads. The file descriptor is not owned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "meter_protocol.h"
#include "support/fieldline/line_server.h"

namespace fieldmeter {

class MeterLine {
public:
    // The value (tenths) a meter answers to its n-th request (from 0).
    using Schedule = std::function<std::int16_t(std::uint64_t request_no)>;

    // Foreign bytes kept at most; older ones are dropped first.
    static constexpr std::size_t kMaxForeign = 64 * 1024;

    // `master_fd` must be non-blocking. Starts serving at once.
    explicit MeterLine(int master_fd);
    ~MeterLine();
    MeterLine(const MeterLine&) = delete;
    MeterLine& operator=(const MeterLine&) = delete;

    void AddMeter(std::uint8_t address, std::int16_t tenths);
    void SetValue(std::uint8_t address, std::int16_t tenths);
    void SetSchedule(std::uint8_t address, Schedule schedule);
    // A silent meter reads its requests and answers none.
    void SetSilent(std::uint8_t address, bool silent);

    // Requests the meter received (answered or not) and replies it sent.
    std::uint64_t Requests(std::uint8_t address) const;
    std::uint64_t Answers(std::uint8_t address) const;
    bool WaitAnswers(std::uint8_t address, std::uint64_t count, std::chrono::milliseconds timeout) const;

    Bytes Foreign() const;
    bool WaitForeign(std::size_t count, std::chrono::milliseconds timeout) const;

    // Raw bytes from the far end of the line.
    void Send(const Bytes& bytes);

private:
    struct Meter {
        Schedule schedule;
        bool silent = false;
        std::uint64_t requests = 0;
        std::uint64_t answers = 0;
    };

    // Takes complete requests off pending_ and returns the replies due;
    // mutex_ held.
    Bytes Consume();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::uint8_t, Meter> meters_;
    Bytes pending_;
    Bytes foreign_;
    tavtest::LineServer server_;  // last: stops before the rest goes
};

}  // namespace fieldmeter
