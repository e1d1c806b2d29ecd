/*
 * Holds simulated meters on one serial line. The line server's callback adds each chunk read from
 * the pseudo-terminal to `pending_`, and `Consume` turns the complete requests into replies that
 * the callback returns to be written back. Setters, counters and waiters share `mutex_` with that
 * callback. `changed_` is signalled after every chunk, so the waiters recheck their conditions.
 * `AddMeter`, `SetSchedule` and `SetSilent` create a meter on first mention through
 * `meters_[address]`.
 */
#include "meter_line.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace fieldmeter {

MeterLine::MeterLine(int master_fd)
    : server_(master_fd, [this](const std::uint8_t* data, std::size_t size) {
          Bytes replies;
          {
              std::lock_guard<std::mutex> lock(mutex_);
              pending_.insert(pending_.end(), data, data + size);
              // Runs under the lock because it reads `meters_` and changes `meters_` and
              // `foreign_`.
              replies = Consume();
          }
          // Notified after the lock is released, so woken waiters do not block on it at once.
          changed_.notify_all();
          return replies;
      }) {}

// Stops the callback before any member is destroyed, so it cannot touch `meters_` or `pending_`
// during teardown.
MeterLine::~MeterLine() { server_.Stop(); }

void MeterLine::AddMeter(std::uint8_t address, std::int16_t tenths) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any schedule with a constant; the silent flag and counters stay.
    meters_[address].schedule = [tenths](std::uint64_t) { return tenths; };
}

void MeterLine::SetValue(std::uint8_t address, std::int16_t tenths) { AddMeter(address, tenths); }

void MeterLine::SetSchedule(std::uint8_t address, Schedule schedule) {
    std::lock_guard<std::mutex> lock(mutex_);
    meters_[address].schedule = std::move(schedule);
}

void MeterLine::SetSilent(std::uint8_t address, bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    meters_[address].silent = silent;
}

std::uint64_t MeterLine::Requests(std::uint8_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = meters_.find(address);
    return it == meters_.end() ? 0 : it->second.requests;
}

std::uint64_t MeterLine::Answers(std::uint8_t address) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = meters_.find(address);
    return it == meters_.end() ? 0 : it->second.answers;
}

bool MeterLine::WaitAnswers(std::uint8_t address, std::uint64_t count,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        const auto it = meters_.find(address);
        return it != meters_.end() && it->second.answers >= count;
    });
}

Bytes MeterLine::Foreign() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return foreign_;
}

bool MeterLine::WaitForeign(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return foreign_.size() >= count; });
}

void MeterLine::Send(const Bytes& bytes) { server_.Write(bytes); }

Bytes MeterLine::Consume() {
    Bytes replies;
    while (!pending_.empty()) {
        const auto meter = meters_.find(pending_[0]);
        if (meter != meters_.end()) {
            const Bytes request = Request(pending_[0]);
            // Compares only the bytes that have arrived. If 5 of the 8 request bytes are in and
            // all match, it breaks and waits for the next chunk.
            const std::size_t n = std::min(pending_.size(), request.size());
            if (std::equal(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n),
                           request.begin())) {
                if (n < request.size()) break;  // the rest of the request is on its way
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
                Meter& m = meter->second;
                // The number starts at 0 and is counted even for a silent meter, so a schedule
                // sees every request.
                const std::uint64_t no = m.requests++;
                if (!m.silent) {
                    // A meter created only by `SetSilent` has an empty schedule and answers 0.
                    const Bytes reply = Reply(meter->first, m.schedule ? m.schedule(no) : 0);
                    replies.insert(replies.end(), reply.begin(), reply.end());
                    ++m.answers;
                }
                continue;
            }
        }
        // Drops one byte at a time, so a request that follows stray bytes is still found at its
        // first byte.
        foreign_.push_back(pending_[0]);
        pending_.erase(pending_.begin());
    }
    // Keeps only the newest `kMaxForeign` bytes.
    if (foreign_.size() > kMaxForeign)
        foreign_.erase(foreign_.begin(),
                       foreign_.begin() + static_cast<std::ptrdiff_t>(foreign_.size() - kMaxForeign));
    return replies;
}

}  // namespace fieldmeter
