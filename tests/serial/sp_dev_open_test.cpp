// Opening, reopening and closing a port.
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "serial/sp_dev.h"
#include "serial_fixture.h"
#include "support/test_support.h"
#include "support/settings_override.h"

namespace serialtest {
namespace {

class SPDevOpen : public SerialFixture {
protected:
    static speed_t Speed(const LineCall& c) { return ::cfgetospeed(&c.settings); }

    // What another program leaves behind on the line (pyserial with
    // timeout=0, `stty min 0`): an idle read returns at once with no bytes.
    static void LeaveAtVmin0(tavtest::PtyPair& line) {
        const int fd = ::open(line.SlaveName().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(::tcgetattr(fd, &t), 0);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
        ::close(fd);
    }

    // The port's line was opened `opens` times and set up after the last.
    bool OpenedTimes(std::size_t opens, std::chrono::milliseconds timeout) {
        return tavtest::Eventually(
            [&] {
                return ops_.Calls(LineCall::Open).size() >= opens && ops_.Calls(LineCall::TcFlush).size() >= opens;
            },
            timeout);
    }
};

TEST_F(SPDevOpen, LineLeftAtVmin0IsHeardAndAReadThatEndsReopensThePort) {
    auto port = NewPort();
    auto& line = Line(0);
    LeaveAtVmin0(line);
    ASSERT_EQ(port->open(9600, 8, 1), 1);
    const auto raw = Applied().front().settings;
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
    std::this_thread::sleep_for(300ms);  // idle first: a read that returns 0 would end reading here
    line.Send({0x11});
    ASSERT_TRUE(log_.WaitFor(TrafficEvent::Sink, 1, 3s)) << "an idle line stopped the reading";

    // Another program puts the line back to VMIN 0 while the port runs:
    // the next idle read ends with end of file. The port says so and opens
    // the line again, which hears the next bytes.
    testing::internal::CaptureStdout();
    LeaveAtVmin0(line);
    line.Send({0x22});
    ASSERT_TRUE(log_.WaitFor(TrafficEvent::Sink, 2, 3s));
    ASSERT_TRUE(OpenedTimes(2, 10s));
    line.Send({0x33});
    const bool heard = log_.WaitFor(TrafficEvent::Sink, 3, 5s);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(heard) << out;
    EXPECT_NE(out.find("SPDev 0: reading /dev/ttyTEST0 stopped (End of file); opening it again in 1000 ms\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("SPDev 0: reading /dev/ttyTEST0 again\n"), std::string::npos) << out;
    EXPECT_TRUE(port->is_open());
    EXPECT_EQ(port->bit_rate(), 9600);
    EXPECT_EQ(log_.Events(TrafficEvent::Sink).back().bytes, (Bytes{0x33}));
    port->close();
}

TEST_F(SPDevOpen, ACloseDuringThePauseBeforeReopeningWins) {
    auto port = NewPort();
    auto& line = Line(0);
    ASSERT_EQ(port->open(9600, 8, 1), 1);
    LeaveAtVmin0(line);
    testing::internal::CaptureStdout();
    line.Send({0x01});  // read; the read after the pace sees end of file
    ASSERT_TRUE(log_.WaitFor(TrafficEvent::Sink, 1, 3s));
    // The read that sees end of file comes a pace (200 ms) after the byte,
    // the reopen a second after that: close in the middle of the pause.
    std::this_thread::sleep_for(SPDev::kPace + SPDev::kReopenPause / 2);
    port->close();
    std::this_thread::sleep_for(SPDev::kReopenPause + 500ms);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("stopped (End of file)"), std::string::npos) << out;
    EXPECT_FALSE(port->is_open());
    EXPECT_EQ(ops_.Calls(LineCall::Open).size(), 1u);
}

TEST_F(SPDevOpen, SameRateTwiceLeavesTheLineAloneWhateverTheFraming) {
    auto port = NewPort();
    EXPECT_EQ(port->bit_rate(), 115200);
    ASSERT_EQ(port->open(9600, 8, 1), 1);
    const auto after_first = ops_.LineChanges().size();
    const auto applied = Applied();
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(Speed(applied.back()), B9600);
    EXPECT_EQ(applied.back().settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

    EXPECT_EQ(port->open(9600, 7, 2), 1);
    EXPECT_EQ(ops_.LineChanges().size(), after_first);
    EXPECT_TRUE(port->is_open());
    port->close();
}

TEST_F(SPDevOpen, NewRateReopensAndTheAbortedReadHandsNothingOn) {
    auto port = NewPort();
    auto& line = Line(0);
    ASSERT_EQ(port->open(9600, 8, 1), 1);
    ops_.Clear();
    ASSERT_EQ(port->open(19200, 8, 1), 1);
    const auto calls = ops_.LineChanges();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, LineCall::Close);
    EXPECT_EQ(calls[1].kind, LineCall::Open);
    EXPECT_EQ(Speed(Applied().back()), B19200);
    EXPECT_EQ(port->bit_rate(), 19200);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(log_.Events().empty());  // the aborted read delivered nothing

    line.Send({0x11});
    ASSERT_TRUE(log_.WaitFor(TrafficEvent::Sink, 1, 2s));  // the new read runs
    EXPECT_EQ(log_.Events(TrafficEvent::Sink).size(), 1u);
    port->close();
}

TEST_F(SPDevOpen, RefusedOptionsFailTheOpenAndTheNextOpenTriesAgain) {
    struct Case {
        int rate, size, stop;
        const char* message;
    } cases[] = {
        {9600, 8, 3, "in SPDev open dc failed Operation not supported\n"},
        {12345, 8, 1, "in SPDev open dc failed Invalid argument\n"},
        {9600, 9, 1, "in SPDev open dc failed invalid character_size value\n"},
        {9600, 4, 1, "in SPDev open dc failed invalid character_size value\n"},
    };
    auto& line = AddLine(0);
    UseBoard("unicom_su");
    settings_.Set(log_sp, 1);
    for (const auto& c : cases) {
        auto port = Port(0);
        ops_.Clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(port->open(c.rate, c.size, c.stop), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        EXPECT_FALSE(port->is_open());
        // The device was given back, and no read runs on it.
        EXPECT_EQ(ops_.Calls(LineCall::Open).size(), ops_.Calls(LineCall::Close).size());
        line.Send({0x33});
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(log_.Events().empty());
        // Same rate again: tried again, not short-cut.
        ops_.Clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(port->open(9600, 8, 1), 1);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ops_.Calls(LineCall::Open).size(), 1u);
        port->close();
        log_.Clear();
    }
}

TEST_F(SPDevOpen, MissingDeviceIsAFailedOpenRetriedOnceItAppears) {
    UseBoard("unicom_su");  // no path for port 0 yet
    auto port = Port(0);
    settings_.Set(log_sp, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(port->open(9600, 8, 1), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("in SPDev open dc failed "), std::string::npos);
    EXPECT_FALSE(port->is_open());
    settings_.Set(log_sp, 0);
    const unsigned char b[] = {1};
    EXPECT_EQ(port->write(b, 1, kParityNone), 0);  // the reopen fails too

    // The board names the device, the node appears: the same rate opens now.
    auto& line = AddLine(0);
    UseBoard("unicom_su");
    auto later = Port(0);
    EXPECT_EQ(later->open(9600, 8, 1), 1);
    EXPECT_EQ(later->write(b, 1, kParityNone), 1);
    EXPECT_EQ(line.Receive(1, 1s), (Bytes{1}));
    later->close();
}

TEST_F(SPDevOpen, WriteAfterCloseReopensAtTheLastRateWith8N1) {
    auto port = NewPort();
    auto& line = Line(0);
    ASSERT_EQ(port->open(4800, 7, 2), 1);
    port->close();
    EXPECT_FALSE(port->is_open());
    ops_.Clear();
    settings_.Set(log_sp, 1);
    testing::internal::CaptureStdout();
    const unsigned char b[] = {0x55, 0x66};
    EXPECT_EQ(port->write(b, 2, kParityNone), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("write: Fatal, port 0 not openned\n"), std::string::npos) << out;
    EXPECT_NE(out.find("0 WriteSP open 4800 is_open 0\n"), std::string::npos) << out;
    const auto applied = Applied();
    ASSERT_FALSE(applied.empty());
    EXPECT_EQ(Speed(applied.back()), B4800);
    EXPECT_EQ(applied.back().settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(applied.back().settings.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(line.Receive(2, 1s), (Bytes{0x55, 0x66}));
    port->close();
}

TEST_F(SPDevOpen, CloseKeepsAttachmentsAndStopsReading) {
    auto port = NewPort();
    auto& line = Line(0);
    auto bridge = std::make_shared<tavtest::RecordingBridge>(log_);
    port->attach_tcp_session(bridge);
    ASSERT_EQ(port->open(9600, 8, 1), 1);
    port->close();
    line.Send({0x01});
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(log_.Events().empty());
    ASSERT_EQ(port->open(9600, 8, 1), 1);
    line.Send({0x02});
    ASSERT_TRUE(log_.WaitFor(TrafficEvent::Sink, 1, 2s));
    EXPECT_EQ(log_.Events(TrafficEvent::Bridge).size(), 1u);
    port->close();
}

TEST_F(SPDevOpen, HoldDelaysWritesButNotReads) {
    auto port = NewPort();
    auto& line = Line(0);
    ASSERT_EQ(port->open(9600, 8, 1), 1);

    // A count of zero or less holds nothing: a wrap to a huge hold would
    // stall here for days, so a generous bound tells the two apart.
    auto start = std::chrono::steady_clock::now();
    port->DelayData(0);
    port->DelayData(-5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

    // Both measurements count from the moment the hold starts, not from
    // the moment this thread got round to looking.
    constexpr auto kHold = 1000ms;  // 2000 counts of 0.5 ms
    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};
    std::chrono::steady_clock::time_point held_from;
    std::thread holder([&] {
        held_from = std::chrono::steady_clock::now();
        entered = true;
        port->DelayData(2000);
        released = true;
    });
    ASSERT_TRUE(tavtest::Eventually([&] { return entered.load(); }, 5000ms));
    std::this_thread::sleep_for(50ms);  // room to take the port's lock
    line.Send({0x07});
    EXPECT_TRUE(log_.WaitFor(TrafficEvent::Sink, 1, 5s));
    EXPECT_FALSE(released.load()) << "the byte was read only after the hold";
    const unsigned char b[] = {0x08};
    EXPECT_EQ(port->write(b, 1, kParityNone), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - held_from, kHold);
    holder.join();
    port->close();
}

}  // namespace
}  // namespace serialtest
