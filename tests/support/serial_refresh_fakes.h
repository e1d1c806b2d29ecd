// Stand-ins for the DI/AI refresh: a board whose inputs the test sets, a
// recording IODataSink whose answers the test scripts, and a steady clock
// the test moves by hand.
//
// The board and the sink share one ActivityProbe, which notices when two
// refresh steps (a sampling, a read, a report) run at the same time.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hal/fsu_base_hal.h"
#include "serial/io_data_sink.h"

namespace tavtest {

class FakeSteadyClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    std::function<time_point()> Fn() {
        return [this] { return now_.load(); };
    }
    void Advance(std::chrono::steady_clock::duration d) { now_ = now_.load() + d; }

private:
    // Far from the clock's epoch, like a real steady clock.
    std::atomic<time_point> now_{time_point{} + std::chrono::hours(1000)};
};

// Counts the refresh steps running at once and keeps the highest count.
class ActivityProbe {
public:
    class Scope {
    public:
        explicit Scope(ActivityProbe& p) : p_(p) {
            const int now = ++p_.active_;
            int seen = p_.max_.load();
            while (now > seen && !p_.max_.compare_exchange_weak(seen, now)) {
            }
        }
        ~Scope() { --p_.active_; }

    private:
        ActivityProbe& p_;
    };
    int MaxActive() const { return max_; }

private:
    std::atomic<int> active_{0};
    std::atomic<int> max_{0};
};

class ScriptedBoard : public FsuBaseHAL {
public:
    explicit ScriptedBoard(ActivityProbe* probe = nullptr,
                           std::chrono::microseconds sample_time = std::chrono::microseconds(0))
        : probe_(probe), sample_time_(sample_time) {
        di_.fill('1');
        ai_.fill(-1.0f);
    }

    // The next samples read these values ('0'/'1' per input, input 0 first;
    // inputs beyond the text read '1').
    void SetDI(const std::string& text) {
        std::lock_guard<std::mutex> lock(mu_);
        di_.fill('1');
        std::copy_n(text.begin(), std::min(text.size(), di_.size()), di_.begin());
    }
    void SetAI(int index, float value) {
        std::lock_guard<std::mutex> lock(mu_);
        ai_.at(index) = value;
    }
    void FailDI(bool fail) { fail_di_ = fail; }
    void FailAI(bool fail) { fail_ai_ = fail; }

    int SampleDI() override {
        Probe scope(probe_);
        Note(di_times_);
        Busy();
        ++di_samples;
        return fail_di_ ? 1 : 0;
    }
    int SampleAI() override {
        Probe scope(probe_);
        Note(ai_times_);
        Busy();
        ++ai_samples;
        return fail_ai_ ? 1 : 0;
    }
    // When each sampling started.
    std::vector<std::chrono::steady_clock::time_point> DITimes() {
        std::lock_guard<std::mutex> lock(mu_);
        return di_times_;
    }
    std::vector<std::chrono::steady_clock::time_point> AITimes() {
        std::lock_guard<std::mutex> lock(mu_);
        return ai_times_;
    }
    std::int8_t GetDI(int index) override {
        Probe scope(probe_);
        std::lock_guard<std::mutex> lock(mu_);
        return index >= 0 && index < 12 ? di_[index] : -1;
    }
    float GetAI(int index) override {
        Probe scope(probe_);
        std::lock_guard<std::mutex> lock(mu_);
        return index >= 0 && index < 8 ? ai_[index] : -1.0f;
    }

    std::atomic<int> di_samples{0};
    std::atomic<int> ai_samples{0};

private:
    struct Probe {
        explicit Probe(ActivityProbe* p) {
            if (p) scope.emplace(*p);
        }
        std::optional<ActivityProbe::Scope> scope;
    };
    void Note(std::vector<std::chrono::steady_clock::time_point>& times) {
        std::lock_guard<std::mutex> lock(mu_);
        times.push_back(std::chrono::steady_clock::now());
    }
    void Busy() {
        if (sample_time_.count() > 0) std::this_thread::sleep_for(sample_time_);
    }

    ActivityProbe* probe_;
    const std::chrono::microseconds sample_time_;
    std::mutex mu_;
    std::array<char, 12> di_;
    std::array<float, 8> ai_;
    std::vector<std::chrono::steady_clock::time_point> di_times_;
    std::vector<std::chrono::steady_clock::time_point> ai_times_;
    std::atomic<bool> fail_di_{false};
    std::atomic<bool> fail_ai_{false};
};

struct IOReport {
    std::string di;                    // the 12 DI characters
    std::array<unsigned short, 8> ai;  // the 8 AI values
    int answer;                        // what the sink answered
};

// Records every report; answers 1 unless the test queued other answers
// (a queued answer of -99 makes the call throw instead).
class RecordingIOSink : public IODataSink {
public:
    static constexpr int kThrow = -99;

    explicit RecordingIOSink(ActivityProbe* probe = nullptr) : probe_(probe) {}

    int ProcessIOData(const char* di, int di_count, const unsigned short* ai, int ai_count) override {
        std::optional<ActivityProbe::Scope> scope;
        if (probe_) scope.emplace(*probe_);
        if (di_count != 12 || ai_count != 8) throw std::logic_error("unexpected report size");
        IOReport r{std::string(di, di + di_count), {}, 1};
        std::copy_n(ai, 8, r.ai.begin());
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!answers_.empty()) {
                r.answer = answers_.front();
                answers_.pop_front();
            }
            reports_.push_back(r);
        }
        cv_.notify_all();
        if (r.answer == kThrow) throw std::runtime_error("driver manager broke");
        return r.answer;
    }

    void QueueAnswers(std::initializer_list<int> answers) {
        std::lock_guard<std::mutex> lock(mu_);
        answers_.insert(answers_.end(), answers);
    }
    std::vector<IOReport> Reports() {
        std::lock_guard<std::mutex> lock(mu_);
        return reports_;
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mu_);
        return reports_.size();
    }
    bool WaitFor(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
    }

private:
    ActivityProbe* probe_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<int> answers_;
    std::vector<IOReport> reports_;
};

}  // namespace tavtest
