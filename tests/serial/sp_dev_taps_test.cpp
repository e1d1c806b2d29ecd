// The taps that nothing in the daemon starts, driven through their own
// inputs: a FIFO standing in for the monitor driver, the FIFO pair of the
// other program, and the dump reader on a line nobody else reads.
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "serial/monitor_record.h"
#include "serial/sp_dev.h"
#include "serial_fixture.h"
#include "support/settings_override.h"

namespace serialtest {
namespace {

Bytes MonitorRecord(int kind, const Bytes& payload) {
    Bytes r(56 + payload.size());
    const std::uint16_t k = static_cast<std::uint16_t>(kind);
    const std::uint32_t length = static_cast<std::uint32_t>(24 + payload.size());
    std::memcpy(r.data() + 4, &k, 2);
    std::memcpy(r.data() + 12, &length, 4);
    std::copy(payload.begin(), payload.end(), r.begin() + 56);
    return r;
}

class SPDevTaps : public SerialFixture {
protected:
    std::string MakeFifo(const std::string& system_path) {
        tree_.WriteSystemFile(system_path, "");
        const std::string physical = tree_.Physical(system_path);
        ::unlink(physical.c_str());
        EXPECT_EQ(::mkfifo(physical.c_str(), 0600), 0);
        return physical;
    }
    // Writes one record per write call, as the driver delivers them; false
    // when the write failed.
    static bool WriteRecord(int fd, const Bytes& r) {
        const bool written = ::write(fd, r.data(), r.size()) == static_cast<ssize_t>(r.size());
        std::this_thread::sleep_for(30ms);  // one read per record
        return written;
    }
    // A writer of the FIFO at `path` once the tap reads it; -1 if it never
    // does.
    static int OpenWriter(const std::string& path) {
        int fd = -1;
        tavtest::Eventually([&] { return (fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 5s);
        return fd;
    }
};

TEST_F(SPDevTaps, MonitorCollectsLineBytesUntilTheOtherProgramWrites) {
    AddLine(3);
    UseBoard("unicom_su");
    const std::string driver = MakeFifo("/dev/tarnevikfd");
    auto port = Port(3);
    settings_.Set(log_sp, 1);
    StdoutCapture capture;
    port->start_monitor_thread();
    const int w = ::open(driver.c_str(), O_WRONLY);  // waits for the tap's open
    Bytes broken = MonitorRecord(3, {'X'});
    broken[12] = 200;  // longer than the record
    const bool written = w >= 0 && WriteRecord(w, MonitorRecord(3, {'A', 'B'})) &&
                         WriteRecord(w, MonitorRecord(9, {'?'})) &&  // other kinds are ignored
                         WriteRecord(w, broken) && WriteRecord(w, MonitorRecord(3, {'C'})) &&
                         WriteRecord(w, MonitorRecord(4, {'W', 'X'}));
    const bool handed = written && log_.WaitFor(TrafficEvent::SinkCmd, 1, 2s);
    if (w >= 0) ::close(w);
    port.reset();  // stops and joins the tap
    const std::string out = capture.Stop();
    ASSERT_GE(w, 0) << out;
    ASSERT_TRUE(written) << out;
    ASSERT_TRUE(handed) << out;

    const auto events = log_.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].source, TrafficEvent::Sink);
    EXPECT_EQ(events[0].port, 3);
    EXPECT_EQ(events[0].bytes, (Bytes{'A', 'B', 'C'}));
    EXPECT_EQ(events[1].source, TrafficEvent::SinkCmd);
    EXPECT_EQ(events[1].bytes, (Bytes{'W', 'X'}));

    EXPECT_NE(out.find("monitor dev:/dev/ttyTEST3\n"), std::string::npos) << out;
    const auto blocks = ops_.Calls(LineCall::IoctlBlock);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].request, tav::kMonitorConnect);
    const auto expected = tav::MonitorPortBlock("/dev/ttyTEST3");
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), blocks[0].bytes.begin()));
    const auto requests = ops_.Calls(LineCall::Ioctl);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].request, tav::kMonitorReadMode);
    EXPECT_EQ(requests[0].arg, 2);
    EXPECT_EQ(requests[1].request, tav::kMonitorEnable);
}

TEST_F(SPDevTaps, MonitorWithoutItsDriverEndsAtOnce) {
    UseBoard("unicom_su");
    auto port = Port(0);
    settings_.Set(log_sp, 1);
    StdoutCapture capture;
    port->start_monitor_thread();
    port.reset();
    const std::string out = capture.Stop();
    EXPECT_NE(out.find("串口监听驱动没有加载\n"), std::string::npos) << out;

    auto other = Port(0);
    MakeFifo("/dev/tarnevikfd");
    StdoutCapture unload;
    std::thread opener([&] {
        // The unload opens read-write, which a FIFO allows without a peer.
        other->unload_monitor();
    });
    opener.join();
    const std::string unloaded = unload.Stop();
    // A FIFO knows no monitor request: the unload is reported as failed.
    EXPECT_NE(unloaded.find("监听未加载\n"), std::string::npos) << unloaded;
    const auto blocks = ops_.Calls(LineCall::IoctlBlock);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].request, tav::kMonitorUnload);
}

TEST_F(SPDevTaps, FifoTapRoutesBothDirections) {
    UseBoard("unicom_su");
    const std::string w_path = MakeFifo("/data4/quenta/sp1_fifo_w");
    const std::string r_path = MakeFifo("/data4/quenta/sp1_fifo_r");
    auto port = Port(1);
    settings_.Set(sp_debug, {1});  // dumped whatever log_sp
    StdoutCapture capture;
    std::string failed;  // the first step that did not happen
    auto step = [&](bool done, const char* what) {
        if (!done && failed.empty()) failed = what;
        return failed.empty();
    };
    port->start_fifo_tap_thread();
    const int w = OpenWriter(w_path);
    const int r = OpenWriter(r_path);
    step(w >= 0 && r >= 0, "the tap opens both FIFOs") &&
        step(::write(w, "\x01\x02", 2) == 2, "write to _fifo_w") &&
        step(log_.WaitFor(TrafficEvent::SinkCmd, 1, 2s), "the other program's bytes handed on") &&
        step(::write(r, "\x0a", 1) == 1, "write to _fifo_r") &&
        step(log_.WaitFor(TrafficEvent::Sink, 1, 2s), "the line's bytes handed on");
    // A writer leaving does not end or spin the tap; a new one is heard.
    if (w >= 0) ::close(w);
    std::this_thread::sleep_for(50ms);
    const int w2 = failed.empty() ? ::open(w_path.c_str(), O_WRONLY | O_NONBLOCK) : -1;
    step(w2 >= 0, "a new writer opens _fifo_w") && step(::write(w2, "\x03", 1) == 1, "write to _fifo_w again") &&
        step(log_.WaitFor(TrafficEvent::SinkCmd, 2, 2s), "the new writer's bytes handed on");
    if (w2 >= 0) ::close(w2);
    if (r >= 0) ::close(r);
    port.reset();
    const std::string out = capture.Stop();
    ASSERT_EQ(failed, "") << out;

    const auto cmds = log_.Events(TrafficEvent::SinkCmd);
    EXPECT_EQ(cmds[0].bytes, (Bytes{0x01, 0x02}));
    EXPECT_EQ(cmds[1].bytes, (Bytes{0x03}));
    EXPECT_EQ(log_.Events(TrafficEvent::Sink)[0].bytes, (Bytes{0x0a}));
    EXPECT_EQ(log_.Events(TrafficEvent::Sink)[0].port, 1);
    EXPECT_NE(out.find(" 01 02\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" 0a\n"), std::string::npos) << out;
}

TEST_F(SPDevTaps, FifoTapEndsWhenItsPathsAreNoFifos) {
    UseBoard("unicom_su");
    tree_.WriteSystemFile("/data4/quenta/sp2_fifo_w", "plain file");
    MakeFifo("/data4/quenta/sp2_fifo_r");
    auto port = Port(2);
    port->start_fifo_tap_thread();
    const auto start = std::chrono::steady_clock::now();
    port.reset();  // nothing to stop: it ended by itself
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(log_.Events().empty());
}

TEST_F(SPDevTaps, DumpReaderOnlyDumpsWhatTheLineReceives) {
    auto& line = AddLine(0);
    UseBoard("unicom_su");
    boost::asio::io_context idle;  // never run: its pending read takes nothing
    auto port = Port(0, &idle);
    ASSERT_EQ(port->open(9600, 8, 1), 1);
    settings_.Set(log_sp, 1);
    settings_.Set(sp_debug, {0});
    StdoutCapture capture;
    port->start_dump_read_thread();
    line.Send({0x41, 0x42});
    for (int i = 0; i < 100 && ops_.Calls(LineCall::Read).empty(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(20ms);
    port->close();  // the reader ends with the line
    idle.run();     // completes the aborted read, releasing the port
    port.reset();
    const std::string out = capture.Stop();
    EXPECT_NE(out.find("读数据线程开始！\n"), std::string::npos) << out;
    EXPECT_NE(out.find("端口0获取数据是:41 42 \n"), std::string::npos) << out;
    EXPECT_TRUE(log_.Events().empty());  // dumped, not handed on
}

}  // namespace
}  // namespace serialtest
