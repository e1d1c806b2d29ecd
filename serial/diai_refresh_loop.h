// The two timers of the DI/AI refresh (RefreshDI and RefreshAI): each
// cycle runs on one strand, so a DI cycle and an AI cycle never overlap,
// sink call included, and re-arms its own timer `diai_interval` seconds
// after it ends.
//
// Every pending wait holds the loop alive; Stop() makes the next handler
// return without re-arming, so the loop goes with its last handler (or
// with the I/O context, when that no longer runs).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "serial/diai_refresh.h"

class FsuBaseHAL;
class IODataSink;

struct RefreshOptions {
    // One unit of diai_interval (tests shorten it).
    std::chrono::steady_clock::duration second = std::chrono::seconds(1);
    // Clock of the 8-second report rule; empty: std::chrono::steady_clock.
    std::function<std::chrono::steady_clock::time_point()> now;
};

class DiAiRefreshLoop : public std::enable_shared_from_this<DiAiRefreshLoop> {
public:
    DiAiRefreshLoop(boost::asio::io_context& io, RefreshOptions options);

    DiAiRefreshLoop(const DiAiRefreshLoop&) = delete;
    DiAiRefreshLoop& operator=(const DiAiRefreshLoop&) = delete;

    // Replaces the sink of the following reports (null: none).
    void SetSink(std::shared_ptr<IODataSink> sink);

    // Starts the refreshes `board_version` asks for: 7 none, 6 and 11 the
    // DI refresh alone, any other value both. Each started refresh is
    // posted to run at once (DI first); it then re-arms every
    // `interval_seconds` (0 or less counts as 1, with a message). Only the
    // first call does anything. `board` must outlive the loop's cycles.
    void Start(FsuBaseHAL& board, int board_version, int interval_seconds);

    // No cycle starts after this returns, apart from one already running.
    // Idempotent.
    void Stop();

    const DiAiRefresh& State() const { return state_; }

private:
    void CycleDI();
    void CycleAI();
    std::shared_ptr<IODataSink> Sink();

    const RefreshOptions options_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::steady_timer di_timer_;  // strand only
    boost::asio::steady_timer ai_timer_;  // strand only
    DiAiRefresh state_;
    FsuBaseHAL* board_ = nullptr;  // set before the first cycle is posted
    std::chrono::steady_clock::duration period_{};
    std::atomic<bool> started_{false};
    std::atomic<bool> stopped_{false};

    std::mutex sink_mutex_;
    std::shared_ptr<IODataSink> sink_;
};
