// Header-only helpers for tests of the central-server link (link tav_comm):
// a recording FrameActions, a capture of the link's log lines, a thread
// running an io_context, and a polling wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "comm/comm_log.h"
#include "comm/frame_actions.h"
#include "support/test_support.h"

namespace tavtest {

// Every call, as text: "open 2 9600 8 1", "write 2 p3 4142" (hex bytes),
// "close 2", "delay 2 20000", "gpio 47 1", "do 2 1".
class RecordingFrameActions : public FrameActions {
public:
    void OpenSP(int port, int bit_rate, int char_size, int stop_bits) override {
        Add("open " + std::to_string(port) + " " + std::to_string(bit_rate) + " " +
            std::to_string(char_size) + " " + std::to_string(stop_bits));
    }
    void WriteSP(int port, const std::uint8_t* data, int length, int parity) override {
        static const char* hex = "0123456789ABCDEF";
        std::string bytes;
        for (int i = 0; i < length; ++i) {
            bytes.push_back(hex[data[i] >> 4]);
            bytes.push_back(hex[data[i] & 15]);
        }
        Add("write " + std::to_string(port) + " p" + std::to_string(parity) + " " + bytes);
    }
    void CloseSP(int port) override { Add("close " + std::to_string(port)); }
    void DelayData(int port, unsigned count) override {
        Add("delay " + std::to_string(port) + " " + std::to_string(count));
    }
    void WriteGpioNum(int gpio, char value) override {
        Add("gpio " + std::to_string(gpio) + " " + std::string(1, value));
    }
    int WriteBoardDo(int index, char value) override {
        Add("do " + std::to_string(index) + " " + std::string(1, value));
        return board_do_result;
    }

    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_;
    }
    // Thrown from the next call, to play a port that refuses its settings.
    std::function<void()> before_call;
    int board_do_result = 0;

private:
    void Add(const std::string& call) {
        if (before_call) before_call();
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(call);
    }
    mutable std::mutex mu_;
    std::vector<std::string> calls_;
};

// Collects the link's log text while alive.
class CommLogCapture {
public:
    CommLogCapture() {
        tav::comm::SetLogHook([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mu_);
            text_ += text;
        });
    }
    ~CommLogCapture() { tav::comm::SetLogHook(nullptr); }
    CommLogCapture(const CommLogCapture&) = delete;
    CommLogCapture& operator=(const CommLogCapture&) = delete;

    std::string Text() const {
        std::lock_guard<std::mutex> lock(mu_);
        return text_;
    }
    bool Contains(const std::string& part) const { return Text().find(part) != std::string::npos; }
    std::size_t Count(const std::string& part) const {
        const std::string t = Text();
        std::size_t n = 0;
        for (std::size_t pos = t.find(part); pos != std::string::npos; pos = t.find(part, pos + 1)) ++n;
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        text_.clear();
    }

private:
    mutable std::mutex mu_;
    std::string text_;
};

// An io_context run by one thread, like the daemon's session context.
// Stopping it drops every pending handler, and with them the sessions they
// keep alive.
class IoThread {
public:
    IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~IoThread() { Stop(); }
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    boost::asio::io_context& io() { return io_; }
    void Stop() {
        if (!thread_.joinable()) return;
        guard_.reset();
        io_.stop();
        thread_.join();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace tavtest
