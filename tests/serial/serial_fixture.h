// Common ground of the serial tests: a board object in gHAL whose serial
// ports are pseudo-terminals, the recording LineOps, the traffic log behind
// the ports' SPDataSink, and an I/O context run by one thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <json/value.h>

#include "settings/settings.h"
#include "hal/fsu_base_hal.h"
#include "serial/sp_dev.h"
#include "support/hal_fake_board.h"
#include "support/hal_pty_board.h"
#include "support/serial_line_recorder.h"
#include "support/serial_pty.h"
#include "support/serial_traffic.h"
#include "support/settings_override.h"
#include "support/stdout_capture.h"
#include "support/test_support.h"

namespace serialtest {

using namespace std::chrono_literals;
using tavtest::Bytes;
using tavtest::LineCall;
using tavtest::TrafficEvent;

inline int ThreadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) n += (e->d_name[0] != '.');
        ::closedir(d);
    }
    return n;
}

// The thread count once it has settled at `expected`, or the last count
// seen after `timeout`. A joined thread can stay listed in /proc for a
// moment after pthread_join returns, so a single look may see it.
inline int ThreadCountSettled(int expected,
                              std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    int n = ThreadCount();
    while (n != expected && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = ThreadCount();
    }
    return n;
}

using tavtest::StdoutCapture;

class SerialFixture : public ::testing::Test {
protected:
    tavtest::SettingOverrides settings_;  // options this test set, put back after it
    void SetUp() override {
        ResetSettingsToInitialValues();
        runner_ = std::thread([this] { io_.run(); });
    }

    void TearDown() override {
        guard_.reset();
        io_.stop();
        runner_.join();
        gHAL = nullptr;
        ResetSettingsToInitialValues();
    }

    // A board named `name` whose serial port `index` is a new pty linked
    // as /dev/ttyTEST<index>. Sets gHAL.
    tavtest::PtyPair& AddLine(int index) { return lines_.Add(index); }

    tavtest::PtyPair& Line(int index) { return lines_[index]; }

    // The set-up most port tests share: port `index` of a "unicom_su" board
    // on a new pty (Line(index)), made and not opened yet. Sets gHAL.
    std::shared_ptr<SPDev> NewPort(int index = 0) {
        AddLine(index);
        UseBoard("unicom_su");
        return Port(index);
    }

    // A port object as the registry makes it: the board's line for its
    // index (none without a board) and the recording sink.
    std::shared_ptr<SPDev> Port(int index, boost::asio::io_context* io = nullptr) {
        SPDev::LineNames names;
        if (board_) names = {board_->GetSPDevName(index), board_->BoardName()};
        auto port = std::make_shared<SPDev>(io != nullptr ? *io : io_, index, names);
        port->SetDataSink(sink_);
        return port;
    }

    void UseBoard(const std::string& name) {
        board_ = std::make_unique<FsuBaseHAL>();
        lines_.Describe(*board_);
        board_->SetBoardName(name);
        gHAL = board_.get();
    }

    // TcSetAttr calls recorded so far.
    std::vector<LineCall> Applied() { return ops_.Calls(LineCall::TcSetAttr); }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
    std::thread runner_;
    tavtest::FakeBoardTree tree_;
    tavtest::RecordingLineOps ops_;
    tavtest::TrafficLog log_;
    std::shared_ptr<tavtest::RecordingSink> sink_ = std::make_shared<tavtest::RecordingSink>(log_);
    tavtest::PtyBoardLines lines_;
    std::unique_ptr<FsuBaseHAL> board_;
};

}  // namespace serialtest
