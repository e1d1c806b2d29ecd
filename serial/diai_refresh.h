// The cycles of the DI/AI refresh: debouncing of the 12 digital inputs,
// scaling of the 8 analogue inputs, and the rule that decides when a
// status report goes to the IODataSink.
//
// A report is due when a value changed, when the refresh has never had a
// report accepted, or when its last accepted report is 8 seconds old;
// each refresh (DI and AI) keeps its own report time. A report counts as
// sent only when the sink accepts it, so a refused report is offered
// again at the next cycle (an accepted DI change stays pending until a
// report of it is taken). A cycle of one kind reports only once the
// other kind has been sampled, except the DI cycle after a failed sample,
// which reports on time alone.
//
// Times come from the injected steady clock, never the wall clock: a step
// of the unit's clock must not hold back the periodic reports. This class
// owns no timer; DiAiRefreshLoop runs the cycles.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <mutex>

class FsuBaseHAL;
class IODataSink;

class DiAiRefresh {
public:
    static constexpr int kDICount = 12;
    static constexpr int kAICount = 8;
    // A DI input is accepted after this many samples in a row that differ
    // from its accepted value.
    static constexpr int kDebounceSamples = 2;
    // An AI report is due when an input moved by more than this many units.
    static constexpr int kAIChangeUnits = 150;
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kReportEvery = std::chrono::seconds(8);

    using DIValues = std::array<char, kDICount>;
    using AIValues = std::array<unsigned short, kAICount>;

    // `now` reads the clock of the 8-second rule.
    explicit DiAiRefresh(std::function<Clock::time_point()> now);

    // For boards whose AI refresh is not started: the DI refresh then
    // reports on its own, with the AI values still 0.
    void MarkAISampled();

    // One cycle of each refresh, sampling `board` and reporting to `sink`
    // (null: no sink installed, the report is not handed on). Cycles must
    // not overlap; DiAiRefreshLoop runs them on one strand.
    void RunDI(FsuBaseHAL& board, IODataSink* sink);
    void RunAI(FsuBaseHAL& board, IODataSink* sink);

    // Copies of the state, safe from any thread.
    DIValues RawDI() const;        // the latest DI sample
    DIValues DebouncedDI() const;  // the accepted DI values
    AIValues ScaledAI() const;     // the latest scaled AI values
    AIValues ReportedAI() const;   // the AI values of the last accepted AI report

private:
    struct ReportState {
        bool sent = false;
        Clock::time_point at{};  // meaningful once sent
    };

    bool Due(const ReportState& report, Clock::time_point now) const;
    // The sink's answer; 0 when there is none or it threw.
    static int Hand(IODataSink* sink, const DIValues& di, const AIValues& ai);

    const std::function<Clock::time_point()> now_;

    // Guards everything below. Held for the bookkeeping of a cycle, never
    // around the board's sampling or the sink.
    mutable std::mutex mutex_;
    ReportState di_report_;
    ReportState ai_report_;
    DIValues raw_di_;
    DIValues debounced_di_;
    std::array<unsigned char, kDICount> di_counters_{};
    AIValues scaled_ai_{};
    AIValues reported_ai_{};
    bool di_change_pending_ = false;  // an accepted DI change not yet reported
    bool di_sampled_ = false;
    bool ai_sampled_ = false;
};
