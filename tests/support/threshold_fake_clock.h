// A clock and a sleeper for the threshold engine that only move when a
// test says so: delays of 30 s are tested without waiting for them.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "core/threshold_controller.h"

namespace tavtest {

class FakeThresholdClock {
public:
    ThresholdTime Now() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }
    void Advance(std::chrono::milliseconds d) {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += d;
    }
    ThresholdClock AsClock() {
        return [this] { return Now(); };
    }

private:
    mutable std::mutex mutex_;
    // Whole seconds apart from the epoch, like the one-second clock.
    ThresholdTime now_ = ThresholdTime{} + std::chrono::hours(1000);
};

// Records the pauses asked for instead of sleeping.
class RecordingSleeper {
public:
    std::vector<std::chrono::milliseconds> Pauses() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pauses_;
    }
    ThresholdSleeper AsSleeper() {
        return [this](std::chrono::milliseconds d) {
            std::lock_guard<std::mutex> lock(mutex_);
            pauses_.push_back(d);
        };
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace tavtest
