// Opening, reopening and closing a port.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "serial/line_ops.h"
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
    // False when the line could not be set so. (No assertion here: it runs
    // while standard output is captured.)
    static bool LeaveAtVmin0(tavtest::PtyPair& line) {
        const int fd = ::open(line.SlaveName().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return false;
        termios t{};
        bool done = ::tcgetattr(fd, &t) == 0;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        done = done && ::tcsetattr(fd, TCSANOW, &t) == 0;
        ::close(fd);
        return done;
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
    ASSERT_TRUE(LeaveAtVmin0(line));
    ASSERT_EQ(port->open(9600, 8, 1), 1);
    const auto raw = Applied().front().settings;
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
    std::this_thread::sleep_for(300ms);  // idle first: a read that returns 0 would end reading here
    line.Send({0x11});
    ASSERT_TRUE(log_.WaitFor(TrafficEvent::Sink, 1, 3s)) << "an idle line stopped the reading";

    // Another program puts the line back to VMIN 0 while the port runs:
    // the read after the next bytes ends with end of file. The port says
    // so and opens the line again, which hears the next bytes.
    ASSERT_TRUE(LeaveAtVmin0(line));
    StdoutCapture out;
    line.Send({0x22});
    const bool heard = log_.WaitFor(TrafficEvent::Sink, 2, 3s);
    const bool reopened = OpenedTimes(2, 10s);
    line.Send({0x33});
    const bool heard_again = log_.WaitFor(TrafficEvent::Sink, 3, 5s);
    const std::string text = out.Stop();
    ASSERT_TRUE(heard && reopened && heard_again) << heard << reopened << heard_again << "\n" << text;
    EXPECT_EQ(text,
              "SPDev 0: reading /dev/ttyTEST0 stopped (End of file); opening it again in 1000 ms\n"
              "SPDev 0: reading /dev/ttyTEST0 again\n");
    EXPECT_TRUE(port->is_open());
    EXPECT_EQ(port->bit_rate(), 9600);
    EXPECT_EQ(log_.Events(TrafficEvent::Sink).back().bytes, (Bytes{0x33}));
    port->close();
}

TEST_F(SPDevOpen, ACloseDuringThePauseBeforeReopeningWins) {
    auto port = NewPort();
    auto& line = Line(0);
    ASSERT_EQ(port->open(9600, 8, 1), 1);
    ASSERT_TRUE(LeaveAtVmin0(line));
    StdoutCapture out;
    line.Send({0x01});  // read; the read after the pace sees end of file
    // The reopen comes a second after the port said so: close meanwhile.
    const bool ended = out.WaitFor("stopped (End of file)", 5s);
    port->close();
    std::this_thread::sleep_for(SPDev::kReopenPause + 500ms);
    const std::string text = out.Stop();
    ASSERT_TRUE(ended) << text;
    EXPECT_FALSE(port->is_open());
    EXPECT_EQ(ops_.Calls(LineCall::Open).size(), 1u);
}

// Lines that end every read at once, as a device that answers each read
// with an I/O error: a line opened while `SetEnding(true)` holds keeps VMIN
// 0 and VTIME 0 whatever the port applies, so an idle read returns no bytes
// (end of file) instead of waiting. Everything goes on to the recorder.
class EndingLines : public tav::LineOps {
public:
    explicit EndingLines(tavtest::RecordingLineOps& inner) : inner_(inner) { tav::SetLineOps(this); }
    ~EndingLines() override { tav::SetLineOps(&inner_); }
    EndingLines(const EndingLines&) = delete;
    EndingLines& operator=(const EndingLines&) = delete;

    void SetEnding(bool ending) {
        std::lock_guard<std::mutex> lock(mu_);
        ending_ = ending;
    }
    // Lines opened while not ending.
    int LastingOpens() const {
        std::lock_guard<std::mutex> lock(mu_);
        return lasting_opens_;
    }

    int Open(const std::string& path, int flags) override {
        const int fd = inner_.Open(path, flags);
        std::lock_guard<std::mutex> lock(mu_);
        if (fd >= 0 && ending_) ending_fds_.insert(fd);
        if (fd >= 0 && !ending_) ++lasting_opens_;
        return fd;
    }
    int Close(int fd) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            ending_fds_.erase(fd);
        }
        return inner_.Close(fd);
    }
    int TcSetAttr(int fd, int when, const termios* settings) override {
        termios applied = *settings;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (ending_fds_.count(fd) != 0) {
                applied.c_cc[VMIN] = 0;
                applied.c_cc[VTIME] = 0;
            }
        }
        return inner_.TcSetAttr(fd, when, &applied);
    }
    int Ioctl(int fd, unsigned long request, long arg) override { return inner_.Ioctl(fd, request, arg); }
    int IoctlBlock(int fd, unsigned long request, void* block) override {
        return inner_.IoctlBlock(fd, request, block);
    }
    int TcGetAttr(int fd, termios* settings) override { return inner_.TcGetAttr(fd, settings); }
    int TcFlush(int fd, int queue) override { return inner_.TcFlush(fd, queue); }
    int TcDrain(int fd) override { return inner_.TcDrain(fd); }
    int OutQueue(int fd) override { return inner_.OutQueue(fd); }
    ssize_t Write(int fd, const void* bytes, std::size_t n) override { return inner_.Write(fd, bytes, n); }
    ssize_t Read(int fd, void* bytes, std::size_t n) override { return inner_.Read(fd, bytes, n); }

private:
    tavtest::RecordingLineOps& inner_;
    mutable std::mutex mu_;
    bool ending_ = false;
    std::set<int> ending_fds_;
    int lasting_opens_ = 0;
};

class SPDevOutage : public SPDevOpen {
protected:
    std::size_t Opens() { return ops_.Calls(LineCall::Open).size(); }

    EndingLines ending_{ops_};
};

TEST_F(SPDevOutage, ALineThatKeepsEndingIsSaidOnceAndSoIsItsComeback) {
    const std::string stopped = "SPDev 0: reading /dev/ttyTEST0 stopped (End of file); opening it again in 1000 ms\n";
    const std::string back = "SPDev 0: reading /dev/ttyTEST0 again\n";
    auto port = NewPort();
    auto& line = Line(0);
    StdoutCapture out;
    // Opened, ended, opened again and ended again, every second.
    ending_.SetEnding(true);
    const int opened = port->open(9600, 8, 1);
    const bool cycled = tavtest::Eventually([&] { return Opens() >= 4; }, 15s);
    // The line heals: the next reopen lasts, and the port reads again.
    ending_.SetEnding(false);
    const bool lasting = tavtest::Eventually([&] { return ending_.LastingOpens() == 1 && port->is_open(); }, 10s);
    line.Send({0x11});
    const bool heard = log_.WaitFor(TrafficEvent::Sink, 1, 5s);
    line.Send({0x12});
    const bool heard_more = log_.WaitFor(TrafficEvent::Sink, 2, 5s);
    const std::string first = out.Text();

    // A new outage is said again: another program leaves the line at VMIN
    // 0, and the read after the next bytes ends; it keeps ending.
    ending_.SetEnding(true);
    const bool left_at_vmin0 = LeaveAtVmin0(line);
    line.Send({0x13});
    const std::size_t opens_before = Opens();
    const bool cycled_again = tavtest::Eventually([&] { return Opens() >= opens_before + 2; }, 10s);
    const std::string text = out.Stop();
    port->close();

    ASSERT_EQ(opened, 1);
    ASSERT_TRUE(cycled && lasting && heard && heard_more)
        << cycled << lasting << heard << heard_more << "\n" << text;
    EXPECT_EQ(first, stopped + back);
    ASSERT_TRUE(left_at_vmin0 && cycled_again) << left_at_vmin0 << cycled_again << "\n" << text;
    EXPECT_EQ(text, stopped + back + stopped);
    EXPECT_EQ(ending_.LastingOpens(), 1);
}

TEST_F(SPDevOutage, ReopensThatFailNowAndThenAreSaidOncePerOutage) {
    // A line that comes and goes (an adapter with a loose plug): some
    // reopens fail, the others open a line that ends again at once.
    auto port = NewPort();
    StdoutCapture out;
    ending_.SetEnding(true);
    const int opened = port->open(9600, 8, 1);
    // `failures` reopens have failed, and a later one opened the line.
    auto opened_after_failures = [&](std::size_t failures) {
        const auto opens = ops_.Calls(LineCall::Open);
        std::size_t failed = 0;
        for (const auto& c : opens) failed += c.result < 0 ? 1 : 0;
        return failed == failures && opens.back().result >= 0;
    };
    ops_.FailNext(LineCall::Open, ENOENT);
    const bool first = tavtest::Eventually([&] { return opened_after_failures(1); }, 10s);
    ops_.FailNext(LineCall::Open, ENOENT);
    const bool second = tavtest::Eventually([&] { return opened_after_failures(2); }, 10s);
    const std::string text = out.Stop();
    port->close();

    ASSERT_EQ(opened, 1);
    ASSERT_TRUE(first && second) << first << second << "\n" << text;
    EXPECT_EQ(text,
              "SPDev 0: reading /dev/ttyTEST0 stopped (End of file); opening it again in 1000 ms\n"
              "SPDev 0: cannot open /dev/ttyTEST0 again; trying every 1000 ms\n");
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
        SCOPED_TRACE(c.message);
        auto port = Port(0);
        ops_.Clear();
        StdoutCapture out;
        const int opened = port->open(c.rate, c.size, c.stop);
        const std::string text = out.Stop();
        EXPECT_EQ(opened, 0);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_FALSE(port->is_open());
        // The device was given back, and no read runs on it.
        EXPECT_EQ(ops_.Calls(LineCall::Open).size(), ops_.Calls(LineCall::Close).size());
        line.Send({0x33});
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(log_.Events().empty());
        // Same rate again: tried again, not short-cut.
        ops_.Clear();
        StdoutCapture again;
        const int reopened = port->open(9600, 8, 1);
        again.Stop();
        EXPECT_EQ(reopened, 1);
        EXPECT_EQ(ops_.Calls(LineCall::Open).size(), 1u);
        port->close();
        log_.Clear();
    }
}

TEST_F(SPDevOpen, MissingDeviceIsAFailedOpenRetriedOnceItAppears) {
    UseBoard("unicom_su");  // no path for port 0 yet
    auto port = Port(0);
    settings_.Set(log_sp, 1);
    StdoutCapture out;
    const int opened = port->open(9600, 8, 1);
    const std::string text = out.Stop();
    EXPECT_EQ(opened, 0);
    EXPECT_NE(text.find("in SPDev open dc failed "), std::string::npos) << text;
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
    StdoutCapture out;
    const unsigned char b[] = {0x55, 0x66};
    const int written = port->write(b, 2, kParityNone);
    const std::string text = out.Stop();
    EXPECT_EQ(written, 1);
    EXPECT_NE(text.find("write: Fatal, port 0 not openned\n"), std::string::npos) << text;
    EXPECT_NE(text.find("0 WriteSP open 4800 is_open 0\n"), std::string::npos) << text;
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
