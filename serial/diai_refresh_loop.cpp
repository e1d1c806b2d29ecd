#include "serial/diai_refresh_loop.h"

#include <iostream>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "serial/io_data_sink.h"

DiAiRefreshLoop::DiAiRefreshLoop(boost::asio::io_context& io, RefreshOptions options)
    : options_(std::move(options)),
      strand_(boost::asio::make_strand(io)),
      di_timer_(strand_),
      ai_timer_(strand_),
      state_(options_.now) {}

void DiAiRefreshLoop::SetSink(std::shared_ptr<IODataSink> sink) {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    sink_ = std::move(sink);
}

std::shared_ptr<IODataSink> DiAiRefreshLoop::Sink() {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    return sink_;
}

void DiAiRefreshLoop::Start(FsuBaseHAL& board, int board_version, int interval_seconds) {
    if (started_.exchange(true)) return;
    if (interval_seconds <= 0) {
        // A period of 0 would re-arm at once and keep two sample threads
        // spinning for the life of the process.
        std::cout << "diai_interval " << interval_seconds << " is not positive, using 1" << std::endl;
        interval_seconds = 1;
    }
    board_ = &board;
    period_ = options_.second * interval_seconds;

    const bool di = board_version != 7;
    const bool ai = board_version != 7 && board_version != 6 && board_version != 11;
    if (di && !ai) state_.MarkAISampled();
    const auto self = shared_from_this();
    if (di) boost::asio::post(strand_, [self] { self->CycleDI(); });
    if (ai) boost::asio::post(strand_, [self] { self->CycleAI(); });
}

void DiAiRefreshLoop::Stop() {
    if (stopped_.exchange(true)) return;
    // The timers belong to the strand; cancelling there wakes a pending
    // wait, whose handler then sees the flag and lets the loop go.
    boost::asio::post(strand_, [self = shared_from_this()] {
        self->di_timer_.cancel();
        self->ai_timer_.cancel();
    });
}

void DiAiRefreshLoop::CycleDI() {
    if (stopped_) return;
    try {
        const auto sink = Sink();
        state_.RunDI(*board_, sink.get());
    } catch (const std::exception& e) {
        // A board variant's failure must not end the refresh or the thread.
        std::cout << "RefreshDI failed: " << e.what() << std::endl;
    }
    di_timer_.expires_after(period_);
    // The error code does not matter: a cancelled wait finds the flag set.
    di_timer_.async_wait(boost::asio::bind_executor(
        strand_, [self = shared_from_this()](const boost::system::error_code&) { self->CycleDI(); }));
}

void DiAiRefreshLoop::CycleAI() {
    if (stopped_) return;
    try {
        const auto sink = Sink();
        state_.RunAI(*board_, sink.get());
    } catch (const std::exception& e) {
        std::cout << "RefreshAI failed: " << e.what() << std::endl;
    }
    ai_timer_.expires_after(period_);
    // The error code does not matter: a cancelled wait finds the flag set.
    ai_timer_.async_wait(boost::asio::bind_executor(
        strand_, [self = shared_from_this()](const boost::system::error_code&) { self->CycleAI(); }));
}
