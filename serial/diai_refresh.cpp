/*
 * Turns board samples into status reports: RunDI debounces the digital inputs and RunAI scales the
 * analogue ones, each under the one mutex, then hands a copy of both sets to the sink outside the
 * lock. Only a non-zero answer from the sink advances the pending-change flag, the reported AI
 * values and the report time, so a refused report stays due for the next cycle. The two sampled
 * flags make each cycle wait for the other kind's first sample. The getters copy the state under
 * the same lock.
 */
#include "serial/diai_refresh.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "settings/settings.h"
#include "hal/fsu_base_hal.h"
#include "serial/ai_scaling.h"
#include "serial/io_data_sink.h"

namespace {

// Every input starts as '1'. An input whose first samples differ from that must still pass
// kDebounceSamples cycles before it counts as changed.
DiAiRefresh::DIValues AllInactive() {
    DiAiRefresh::DIValues values;
    values.fill('1');
    return values;
}

}  // namespace

// An empty function falls back to the steady clock, so a default RefreshOptions still works.
DiAiRefresh::DiAiRefresh(std::function<Clock::time_point()> now)
    : now_(now ? std::move(now) : [] { return Clock::now(); }),
      raw_di_(AllInactive()),
      debounced_di_(AllInactive()) {}

void DiAiRefresh::MarkAISampled() {
    std::lock_guard<std::mutex> lock(mutex_);
    ai_sampled_ = true;
}

// A report never sent is always due. After a send at t=0 s, the report is not due at t=7.9 s and
// is due at t=8 s.
bool DiAiRefresh::Due(const ReportState& report, Clock::time_point now) const {
    return !report.sent || now - report.at >= kReportEvery;
}

int DiAiRefresh::Hand(IODataSink* sink, const DIValues& di, const AIValues& ai) {
    // No sink gives 0, the same answer as a refusal, so the report stays due.
    if (sink == nullptr) return 0;
    // Whatever the driver manager throws must not end a sample thread;
    // the report simply counts as not handed on.
    try {
        // The sink's answer is passed through as is; the callers treat any non-zero value as
        // taken.
        return sink->ProcessIOData(di.data(), kDICount, ai.data(), kAICount);
    } catch (const std::exception& e) {
        std::cout << "ProcessIOData failed: " << e.what() << std::endl;
    } catch (...) {
        std::cout << "ProcessIOData failed" << std::endl;
    }
    return 0;
}

void DiAiRefresh::RunDI(FsuBaseHAL& board, IODataSink* sink) {
    // A failed sample leaves `sample` zeroed and unused, so raw_di_ keeps the previous good
    // values.
    const bool sampled = board.SampleDI() == 0;
    DIValues sample{};
    if (sampled)
        for (int i = 0; i < kDICount; ++i) sample[i] = static_cast<char>(board.GetDI(i));

    DIValues di;
    AIValues ai;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool report = false;
        if (!sampled) {
            // The raw values still hold the last good sample.
            report = di_change_pending_ || Due(di_report_, now_());
        } else {
            bool changed = false;
            for (int i = 0; i < kDICount; ++i) {
                raw_di_[i] = sample[i];
                // A sample equal to the accepted value resets the run. With kDebounceSamples 2 and
                // an accepted '1', a sample of '0' counts 1. A second '0' reaches 2 and is
                // accepted.
                if (sample[i] == debounced_di_[i]) {
                    di_counters_[i] = 0;
                } else if (++di_counters_[i] >= kDebounceSamples) {
                    debounced_di_[i] = sample[i];
                    di_counters_[i] = 0;
                    changed = true;
                }
            }
            // An accepted change is found once; keep it until a report of
            // it is taken, so a refused report is offered again next cycle.
            if (changed) di_change_pending_ = true;
            di_sampled_ = true;
            // After a good sample the DI cycle waits for the first AI sample. The failed-sample
            // branch above skips that wait.
            report = ai_sampled_ && (di_change_pending_ || Due(di_report_, now_()));
        }
        if (!report) return;
        // Changes are found on the debounced values, but the report
        // carries the latest raw sample.
        di = raw_di_;
        // The AI part is the last AI report the sink accepted, not the latest scaled values. A DI
        // report therefore never moves the baseline that RunAI compares against.
        ai = reported_ai_;
    }
    // The clock is read after the sink returns, so the 8-second wait counts from acceptance.
    if (Hand(sink, di, ai) == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    di_change_pending_ = false;
    di_report_.sent = true;
    di_report_.at = now_();
}

void DiAiRefresh::RunAI(FsuBaseHAL& board, IODataSink* sink) {
    // A converter that is not ready: nothing to scale, try next cycle.
    if (board.SampleAI() != 0) return;
    std::array<float, kAICount> sample{};
    for (int i = 0; i < kAICount; ++i) sample[i] = board.GetAI(i);

    DIValues di;
    AIValues ai;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool changed = false;
        for (int i = 0; i < kAICount; ++i) {
            if (log_dev) std::cout << "AI[" << i << "]'s value is " << sample[i] << std::endl;
            // An empty result from ScaleAI keeps the previous scaled value for that input.
            if (const auto scaled = tav::ScaleAI(sample[i])) {
                scaled_ai_[i] = *scaled;
                if (log_dev) std::cout << "ai_[" << i << "]:" << scaled_ai_[i] << std::endl;
            }
        }
        // Change is measured against the last accepted report, not the previous sample, so slow
        // drift adds up. With 1000 reported, a scaled 1151 is a change but 1150 is not.
        for (int i = 0; i < kAICount; ++i)
            if (std::abs(int{reported_ai_[i]} - int{scaled_ai_[i]}) > kAIChangeUnits) changed = true;
        // Set before the DI check below, so the DI cycle can start reporting even when this AI
        // cycle stops there.
        ai_sampled_ = true;
        if (!di_sampled_) return;

        const Clock::time_point now = now_();
        if (log_dev) {
            // -1 until a report has been accepted.
            const long long since =
                ai_report_.sent
                    ? std::chrono::duration_cast<std::chrono::seconds>(now - ai_report_.at).count()
                    : -1;
            std::printf("last ai send diff %d\n", static_cast<int>(since));
        }
        if (!changed && !Due(ai_report_, now)) return;
        // Unlike RunDI, the AI report carries the debounced DI values.
        di = debounced_di_;
        ai = scaled_ai_;
    }
    if (Hand(sink, di, ai) == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Only an accepted report moves the baseline of the 150-unit rule.
    reported_ai_ = ai;
    ai_report_.sent = true;
    ai_report_.at = now_();
}

// Each getter returns a copy taken under the lock, so a caller never sees a cycle half done.
DiAiRefresh::DIValues DiAiRefresh::RawDI() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_di_;
}

DiAiRefresh::DIValues DiAiRefresh::DebouncedDI() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return debounced_di_;
}

DiAiRefresh::AIValues DiAiRefresh::ScaledAI() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scaled_ai_;
}

DiAiRefresh::AIValues DiAiRefresh::ReportedAI() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reported_ai_;
}
