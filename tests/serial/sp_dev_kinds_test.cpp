// DGM ports and raw-descriptor ports: driver requests, line codes, read
// threads and their lifetime.
#include <fcntl.h>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "serial/sp_dev.h"
#include "serial_fixture.h"
#include "support/settings_override.h"
#include "support/test_support.h"

namespace serialtest {
namespace {

class SPDevKinds : public SerialFixture {
protected:
    std::vector<std::pair<unsigned long, long>> Requests() {
        std::vector<std::pair<unsigned long, long>> out;
        for (const auto& c : ops_.Calls(LineCall::Ioctl)) out.emplace_back(c.request, c.arg);
        return out;
    }
    using Requests_t = std::vector<std::pair<unsigned long, long>>;
};

TEST_F(SPDevKinds, Pelk2PortsFromIndex4AreRawDescriptors) {
    auto& line = AddLine(5);
    AddLine(3);
    UseBoard("pelk2");
    auto raw = Port(5);
    auto stream = Port(3);
    EXPECT_EQ(raw->kind(), SPDev::Kind::RawDescriptor);
    EXPECT_EQ(stream->kind(), SPDev::Kind::Stream);

    settings_.Set(log_sp, 1);
    StdoutCapture capture;
    const int opened = raw->open(9600, 8, 1);
    const std::string out = capture.Stop();
    ASSERT_EQ(opened, 1);
    EXPECT_NE(out.find("fsu model:pelk2 spDevName:/dev/ttyTEST5\n"), std::string::npos) << out;
    EXPECT_NE(out.find("SPDev 5: para:bec5\n"), std::string::npos) << out;
    EXPECT_EQ(Requests(), (Requests_t{{0xFFFF, 0}, {0xFFFE, 0}, {0xBEC5, 0}}));
    EXPECT_GE(raw->native_fd(), 0);

    ops_.Clear();
    const unsigned char b[] = {0x01, 0x03};
    EXPECT_EQ(raw->write(b, 2, kParityMark), 1);
    EXPECT_EQ(Requests(), (Requests_t{{0xFFFF, 0}, {0xFFFE, 0}, {0xBED5, 0}}));
    const auto writes = ops_.Calls(LineCall::Write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].fd, raw->native_fd());
    EXPECT_EQ(writes[0].bytes, (Bytes{0x01, 0x03}));
    EXPECT_TRUE(Applied().empty());  // the driver applies mark parity, not termios
    EXPECT_EQ(line.Receive(2, 1s), (Bytes{0x01, 0x03}));

    // The read thread hands received bytes on like a stream port.
    line.Send({0x7E});
    ASSERT_TRUE(log_.WaitFor(TrafficEvent::Sink, 1, 2s));
    EXPECT_EQ(log_.Events(TrafficEvent::Sink)[0].port, 5);
    raw->close();
    EXPECT_EQ(raw->native_fd(), -1);
}

TEST_F(SPDevKinds, RawDescriptorWriteWaitsUntilEveryByteIsTaken) {
    auto& line = AddLine(6);
    UseBoard("pelk2");
    auto raw = Port(6);
    ASSERT_EQ(raw->open(115200, 8, 1), 1);
    // Far more than a pty buffers: the line pushes back mid-write.
    Bytes big(256 * 1024);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    Bytes got;
    std::thread reader([&] {
        std::this_thread::sleep_for(100ms);  // let the write hit a full buffer first
        got = line.Receive(big.size(), 10s);
    });
    EXPECT_EQ(raw->write(big.data(), static_cast<int>(big.size()), kParityNone), 1);
    reader.join();
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    raw->close();
}

TEST_F(SPDevKinds, WriteToALineThatTakesNothingGivesUpAndFreesThePort) {
    // Nobody reads the line: its buffer fills and it takes no more bytes,
    // as a UART whose driver stopped does. The write holds the port's lock
    // (and its caller's thread) only for a bounded time.
    struct Case {
        const char* board;
        int index;
    } const cases[] = {{"unicom_su", 0}, {"pelk2", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.board);
        auto& line = AddLine(c.index);
        UseBoard(c.board);
        auto port = Port(c.index);
        ASSERT_EQ(port->open(9600, 8, 1), 1);
        const Bytes big(1 << 20, 0x55);
        StdoutCapture capture;
        const auto started = std::chrono::steady_clock::now();
        ops_.Clear();
        auto big_write = std::async(std::launch::async, [&] {
            return port->write(big.data(), static_cast<int>(big.size()), kParityNone);
        });
        // The big write holds the port once it has written to the line.
        const bool writing = tavtest::Eventually([&] { return !ops_.Calls(LineCall::Write).empty(); }, 10s);
        // A device's frame waits for the port, then meets the same full line.
        const unsigned char frame[] = {0x01, 0x03};
        auto small_write = std::async(std::launch::async, [&] { return port->write(frame, 2, kParityNone); });
        const bool ended = big_write.wait_for(30s) == std::future_status::ready &&
                           small_write.wait_for(30s) == std::future_status::ready;
        if (!ended) line.ReceiveUntilQuiet(500ms);  // lets a write that waits for ever go, to fail cleanly
        const int big_result = big_write.get();
        const int small_result = small_write.get();
        const std::string out = capture.Stop();
        ASSERT_TRUE(writing) << out;
        ASSERT_TRUE(ended) << "a write waited for a line that takes nothing";
        EXPECT_GE(std::chrono::steady_clock::now() - started, SPDev::kWriteStall);
        EXPECT_EQ(big_result, 0);
        EXPECT_EQ(small_result, 0);
        EXPECT_NE(out.find("the line took no byte for 3000 ms; "), std::string::npos) << out;

        // Once the line moves again the port writes as before.
        line.ReceiveUntilQuiet(300ms);
        EXPECT_EQ(port->write(frame, 2, kParityNone), 1);
        EXPECT_EQ(line.Receive(2, 2s), (Bytes{0x01, 0x03}));
        port->close();
    }
}

// A parity change waits for the bytes already queued to leave first, and
// the byte-wise mark and space write waits for each byte before it sets
// up the next. On a line that stops sending (the far end reads nothing)
// neither wait may hold the port, and its caller's thread, for good: both
// give up like a write the line does not take, and change no setting the
// queued bytes still need.
struct StalledParityCase {
    const char* name;
    const char* board;
    int index;
    int board_version;
    Bytes queued;     // written with no parity before, left unread
    EnumParity parity;
    std::vector<LineCall::Kind> during_stall;  // line changes while the line sends nothing
    Bytes reached;    // what the far end finds once it reads again
    const char* dropped;
    EnumParity parity_after;
};

void PrintTo(const StalledParityCase& c, std::ostream* os) { *os << c.name; }

class SPDevStalledParity : public SerialFixture, public testing::WithParamInterface<StalledParityCase> {};

TEST_P(SPDevStalledParity, GivesUpAfterTheStallBoundAndFreesThePort) {
    const StalledParityCase& c = GetParam();
    auto& line = AddLine(c.index);
    UseBoard(c.board);
    settings_.Set(board_version, c.board_version);
    auto port = Port(c.index);
    ASSERT_EQ(port->open(9600, 8, 1), 1);
    ops_.QueueUntilRead(port->native_fd(), line.MasterFd());
    if (!c.queued.empty()) {
        ASSERT_EQ(port->write(c.queued.data(), static_cast<int>(c.queued.size()), kParityNone), 1);
    }
    ops_.Clear();

    const unsigned char frame[] = {0x01, 0x03};
    StdoutCapture capture;
    const auto started = std::chrono::steady_clock::now();
    auto first = std::async(std::launch::async, [&] { return port->write(frame, 2, c.parity); });
    std::this_thread::sleep_for(100ms);
    // Another device's frame waits for the port meanwhile, then meets the
    // same line.
    auto second = std::async(std::launch::async, [&] { return port->write(frame, 2, c.parity); });
    const bool ended = first.wait_for(SPDev::kWriteStall + 10s) == std::future_status::ready &&
                       second.wait_for(SPDev::kWriteStall + 10s) == std::future_status::ready;
    if (!ended) line.ReceiveUntilQuiet(500ms);  // lets a wait that never ends go, to fail cleanly
    const int first_result = first.get();
    const int second_result = second.get();
    const std::string out = capture.Stop();
    ASSERT_TRUE(ended) << "a write waited for ever for a line that sends nothing";
    EXPECT_GE(std::chrono::steady_clock::now() - started, SPDev::kWriteStall);
    EXPECT_EQ(first_result, 0);
    EXPECT_EQ(second_result, 0);
    const std::string message = "Port " + std::to_string(c.index) + ": the line took no byte for 3000 ms; ";
    EXPECT_NE(out.find(message + c.dropped + "\n"), std::string::npos) << out;
    std::vector<LineCall::Kind> changes;
    for (const auto& call : ops_.LineChanges()) changes.push_back(call.kind);
    EXPECT_EQ(changes, c.during_stall);
    EXPECT_EQ(port->current_parity(), c.parity_after);

    // Once the far end reads again, the queued bytes arrive and the port
    // writes with the new parity.
    EXPECT_EQ(line.ReceiveUntilQuiet(300ms), c.reached);
    ops_.Clear();
    auto reader = std::async(std::launch::async, [&] { return line.Receive(2, 10s); });
    EXPECT_EQ(port->write(frame, 2, c.parity), 1);
    EXPECT_EQ(reader.get(), (Bytes{0x01, 0x03}));
    EXPECT_EQ(port->current_parity(), c.parity);
    EXPECT_FALSE(ops_.LineChanges().empty());
    port->close();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SPDevStalledParity,
    testing::Values(
        // Nothing is set up while bytes of the old parity wait to leave.
        StalledParityCase{"StreamParityChange", "unicom_su", 0, 1, {0xAA}, kParityEven, {}, {0xAA},
                          "2 of 2 bytes dropped", kParityNone},
        StalledParityCase{"StickyMark", "unicom_su", 0, 1, {0xAA}, kParityMark, {}, {0xAA},
                          "2 of 2 bytes dropped", kParityNone},
        StalledParityCase{"RawDescriptorLineCode", "pelk2", 5, 1, {0xAA}, kParityMark, {}, {0xAA},
                          "2 of 2 bytes dropped", kParityNone},
        // The first byte goes out; the second waits for it in vain. The
        // frame that waited meets its own first byte's wait.
        StalledParityCase{"ByteWiseMark",
                          "unicom_su",
                          0,
                          11,
                          {},
                          kParityMark,
                          {LineCall::TcDrain, LineCall::TcSetAttr, LineCall::Write},
                          {0x01},
                          "1 of 2 bytes dropped",
                          kParityMark}),
    [](const testing::TestParamInfo<StalledParityCase>& info) { return std::string(info.param.name); });

TEST_F(SPDevKinds, AParityChangeWaitsForASlowLineAsLongAsItKeepsSending) {
    // The far end reads the queued bytes in small bites, for longer than
    // the stall bound in all: the change waits for the last of them and
    // only then sets the line up.
    auto& line = AddLine(0);
    UseBoard("unicom_su");
    auto port = Port(0);
    ASSERT_EQ(port->open(9600, 8, 1), 1);
    ops_.QueueUntilRead(port->native_fd(), line.MasterFd());
    const Bytes queued(2560, 0x55);
    ASSERT_EQ(port->write(queued.data(), static_cast<int>(queued.size()), kParityNone), 1);

    std::atomic<std::size_t> read{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop && read < queued.size() + 2) {
            read += line.Receive(64, 1s).size();
            std::this_thread::sleep_for(100ms);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    const unsigned char frame[] = {0x01, 0x03};
    StdoutCapture capture;
    const int result = port->write(frame, 2, kParityEven);
    const std::size_t read_when_done = read;
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string out = capture.Stop();
    stop = true;
    reader.join();
    EXPECT_EQ(result, 1);
    EXPECT_GT(took, SPDev::kWriteStall);
    EXPECT_GE(read_when_done, queued.size() - 64);  // at most the last bite was still on its way
    EXPECT_EQ(out.find("the line took no byte"), std::string::npos) << out;
    EXPECT_EQ(port->current_parity(), kParityEven);
    port->close();
}

TEST_F(SPDevKinds, FailedRawOpenLeavesNoDescriptor) {
    UseBoard("pelk2");  // no node for index 7
    auto raw = Port(7);
    EXPECT_EQ(raw->open(9600, 8, 1), 0);
    EXPECT_FALSE(raw->is_open());
    EXPECT_EQ(raw->native_fd(), -1);
    EXPECT_TRUE(Requests().empty());
    const unsigned char b[] = {1};
    EXPECT_EQ(raw->write(b, 1, kParityNone), 0);
}

TEST_F(SPDevKinds, DgmOpenSendsTheDriverRequests) {
    auto& line = AddLine(1);
    UseBoard("dgm");
    auto port = Port(1);
    EXPECT_EQ(port->kind(), SPDev::Kind::Dgm);
    StdoutCapture capture;
    const int opened = port->open(4800, 7, 2);
    const std::string out = capture.Stop();
    ASSERT_EQ(opened, 1);
    EXPECT_EQ(out, "in bit_rate:4800\n");
    EXPECT_EQ(Requests(), (Requests_t{{0, 4800}, {1, 3}, {2, 0}, {3, 0}}));
    // The framing arguments are the driver's business: no CS7, no CSTOPB.
    for (const auto& c : Applied()) {
        EXPECT_EQ(c.settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_FALSE(c.settings.c_cflag & CSTOPB);
    }

    ops_.Clear();
    const unsigned char b[] = {0x10, 0x20};
    EXPECT_EQ(port->write(b, 2, kParityOdd), 1);
    const auto calls = ops_.LineChanges();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, LineCall::TcDrain);
    EXPECT_EQ(calls[1].kind, LineCall::Ioctl);
    EXPECT_EQ(calls[1].request, 3u);
    EXPECT_EQ(calls[1].arg, 3);
    EXPECT_EQ(calls[2].kind, LineCall::Write);
    EXPECT_EQ(line.Receive(2, 1s), (Bytes{0x10, 0x20}));

    ops_.Clear();
    EXPECT_EQ(port->write(b, 2, kParityEven), 1);
    EXPECT_EQ(Requests(), (Requests_t{{3, 1}}));
    ops_.Clear();
    EXPECT_EQ(port->write(b, 2, kParityMark), 1);
    EXPECT_EQ(Requests(), (Requests_t{{3, 0}}));

    // Read by the port's own thread, not by a stream read.
    line.ReceiveUntilQuiet(20ms);
    line.Send({0x5A, 0xA5});
    ASSERT_TRUE(log_.WaitFor(TrafficEvent::Sink, 1, 2s));
    EXPECT_EQ(log_.Events(TrafficEvent::Sink)[0].bytes, (Bytes{0x5A, 0xA5}));
    port->close();
}

TEST_F(SPDevKinds, ReadThreadsEndWithTheirPorts) {
    AddLine(4);
    AddLine(5);
    const int before = ThreadCount();
    for (const char* board : {"dgm", "pelk2"}) {
        UseBoard(board);
        for (int i = 0; i < 20; ++i) {
            auto port = Port(5);
            if (i % 2 == 0) {
                ASSERT_EQ(port->open(9600, 8, 1), 1) << board;
            }
        }
        auto idle = Port(4);
        EXPECT_EQ(ThreadCountSettled(before + 1), before + 1) << board;
    }
    EXPECT_EQ(ThreadCountSettled(before), before);
    // Every descriptor opened was given back.
    EXPECT_EQ(ops_.Calls(LineCall::Open).size(), ops_.Calls(LineCall::Close).size());
}

// Line calls as the system makes them, except that one armed read stops
// just before it reaches the system, with its descriptor chosen, until the
// test lets it go: the moment a close must not slip into.
class GatedReads : public tav::LineOps {
public:
    GatedReads() : previous_(&tav::CurrentLineOps()) { tav::SetLineOps(this); }
    // The fixture's recorder is back for the rest of the test.
    ~GatedReads() override { tav::SetLineOps(previous_); }

    void Arm() {
        std::lock_guard<std::mutex> lock(mu_);
        armed_ = true;
    }
    bool WaitEntered(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return entered_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mu_);
        released_ = true;
        cv_.notify_all();
    }
    // The armed read has been made.
    bool WaitDone(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return done_; });
    }
    ssize_t Read(int fd, void* bytes, std::size_t n) override {
        bool gated = false;
        {
            std::unique_lock<std::mutex> lock(mu_);
            if (armed_) {
                armed_ = false;
                gated = entered_ = true;
                cv_.notify_all();
                cv_.wait_for(lock, 10s, [&] { return released_; });
            }
        }
        const ssize_t got = tav::LineOps::Read(fd, bytes, n);
        if (gated) {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
            cv_.notify_all();
        }
        return got;
    }

private:
    tav::LineOps* const previous_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool armed_ = false, entered_ = false, released_ = false, done_ = false;
};

TEST_F(SPDevKinds, CloseNeverLetsTheReadThreadTouchAReusedDescriptor) {
    auto& line = AddLine(5);
    UseBoard("pelk2");
    auto raw = Port(5);
    const std::string foreign = tree_.WriteSystemFile("/tmp/foreign", std::string(64, 'F'));
    GatedReads gate;
    ASSERT_EQ(raw->open(9600, 8, 1), 1);
    const int fd = raw->native_fd();
    ASSERT_GE(fd, 0);

    // The read thread has picked the line's descriptor and is about to read.
    gate.Arm();
    ASSERT_TRUE(gate.WaitEntered(5s));
    line.Send({0x01});
    // A close comes in now, and another part of the process opens a file:
    // it gets the line's number if the close has given it back.
    std::thread closer([&] { raw->close(); });
    std::this_thread::sleep_for(200ms);
    const int opened = ::open(tree_.Physical(foreign).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    // The lowest free number from fd up: fd itself once the port gave it back.
    int reused = opened;
    if (opened < fd) {
        reused = ::fcntl(opened, F_DUPFD_CLOEXEC, fd);
        ::close(opened);
    }
    gate.Release();
    EXPECT_TRUE(gate.WaitDone(5s));
    closer.join();
    ::close(reused);

    // The read that was under way read the line, not the file.
    ASSERT_TRUE(log_.WaitFor(TrafficEvent::Sink, 1, 3s)) << "the read thread read nothing";
    const auto chunks = log_.Events(TrafficEvent::Sink);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].bytes, (Bytes{0x01}));
    EXPECT_FALSE(raw->is_open());
    EXPECT_EQ(raw->native_fd(), -1);
}

}  // namespace
}  // namespace serialtest
