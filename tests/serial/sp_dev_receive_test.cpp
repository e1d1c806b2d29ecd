// The receive path: order of the hand-over and its 200 ms pace.
#include <gtest/gtest.h>

#include "serial/sp_dev.h"
#include "serial_fixture.h"
#include "support/settings_override.h"

namespace serialtest {
namespace {

// No extra setup; every test builds its own line and port.
class SPDevReceive : public SerialFixture {};

TEST_F(SPDevReceive, ChunkReachesBridgeThenWatcherThenSink) {
    auto& line = AddLine(2);
    UseBoard("unicom_su");
    auto port = Port(2);
    auto bridge = std::make_shared<tavtest::RecordingBridge>(log_);
    auto watcher = std::make_shared<tavtest::RecordingWatcher>(log_);
    port->attach_tcp_session(bridge);
    port->attach_ws_session(watcher);
    ASSERT_EQ(port->open(9600, 8, 1), 1);

    line.Send({0x00, 0x0A, 0xFF});
    // The sink comes last, so waiting for it means all three deliveries have happened.
    ASSERT_TRUE(log_.WaitFor(TrafficEvent::Sink, 1, 2s));
    const auto events = log_.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].source, TrafficEvent::Bridge);
    EXPECT_EQ(events[0].bytes, (Bytes{0x00, 0x0A, 0xFF}));
    EXPECT_EQ(events[1].source, TrafficEvent::Watcher);
    // The watcher gets text: "RECV: ", then two uppercase hex digits and a space for each byte.
    EXPECT_EQ(events[1].text, "RECV: 00 0A FF ");
    EXPECT_EQ(events[2].source, TrafficEvent::Sink);
    // The sink is told which port index the chunk came from.
    EXPECT_EQ(events[2].port, 2);
    EXPECT_EQ(events[2].bytes, (Bytes{0x00, 0x0A, 0xFF}));

    // A detached or vanished attachment is skipped; the sink still gets it.
    port->detach_tcp_session();
    // This drops the test's only reference; the single event expected below shows that nothing
    // more reaches the watcher.
    watcher.reset();
    log_.Clear();
    line.Send({0x42});
    ASSERT_TRUE(log_.WaitFor(TrafficEvent::Sink, 1, 2s));
    EXPECT_EQ(log_.Events().size(), 1u);
    port->close();
}

TEST_F(SPDevReceive, BurstsDuringThePauseArriveAsOneChunkAtLeast200msLater) {
    auto port = NewPort();
    auto& line = Line(0);
    ASSERT_EQ(port->open(9600, 8, 1), 1);

    line.Send({0x01});
    // The first chunk starts the port's pause.
    ASSERT_TRUE(log_.WaitFor(TrafficEvent::Sink, 1, 2s));
    // Both bursts land while the port pauses after the first chunk.
    line.Send({0x02, 0x03});
    // 50 ms is still within the 200 ms pause, so both bursts are merged into one chunk.
    std::this_thread::sleep_for(50ms);
    line.Send({0x04});
    ASSERT_TRUE(log_.WaitFor(TrafficEvent::Sink, 2, 2s));
    // Sent only after the merged chunk has arrived, so it forms its own chunk.
    line.Send({0x05});
    ASSERT_TRUE(log_.WaitFor(TrafficEvent::Sink, 3, 2s));

    const auto chunks = log_.Events(TrafficEvent::Sink);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].bytes, (Bytes{0x02, 0x03, 0x04}));
    EXPECT_EQ(chunks[2].bytes, (Bytes{0x05}));
    for (std::size_t i = 1; i < chunks.size(); ++i)
        EXPECT_GE(chunks[i].at - chunks[i - 1].at, 195ms) << i;
    port->close();
}

TEST_F(SPDevReceive, ChunksAreAtMost2048Bytes) {
    auto port = NewPort();
    auto& line = Line(0);
    // A high baud rate lets the 3000 bytes arrive quickly.
    ASSERT_EQ(port->open(115200, 8, 1), 1);
    Bytes big(3000);
    // Values wrap modulo 256, so a lost or reordered byte shows up in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
    line.Send(big);
    // 3000 bytes is more than 2048, so there must be at least two chunks.
    ASSERT_TRUE(log_.WaitFor(TrafficEvent::Sink, 2, 3s));
    Bytes joined;
    for (const auto& c : log_.Events(TrafficEvent::Sink)) {
        EXPECT_LE(c.bytes.size(), 2048u);
        joined.insert(joined.end(), c.bytes.begin(), c.bytes.end());
    }
    EXPECT_EQ(joined, big);
    port->close();
}

TEST_F(SPDevReceive, HexDumpNeedsLogSpAndTheIndexInSpDebug) {
    auto& line = AddLine(1);
    UseBoard("unicom_su");
    auto port = Port(1);
    const unsigned char out[] = {0x01, 0x1A};
    struct Case {
        int log;
        std::vector<int> debug;
        bool dumped;
    } const cases[] = {{0, {1}, false}, {1, {0, 1}, true}, {1, {0}, false}};
    for (const auto& c : cases) {
        // Settings change only while the port is closed, as they do at start-up.
        settings_.Set(log_sp, c.log);
        settings_.Set(sp_debug, c.debug);
        ASSERT_EQ(port->open(9600, 8, 1), 1);
        log_.Clear();
        StdoutCapture capture;
        line.Send({0xCD, 0x05});
        const bool heard = log_.WaitFor(TrafficEvent::Sink, 1, 2s);
        // The write checks the send-side dump under the same settings.
        port->write(out, 2, kParityNone);
        port->close();
        const std::string printed = capture.Stop();
        ASSERT_TRUE(heard) << printed;
        // The receive dump pads each byte to two lowercase digits and adds a space, so 0x05
        // becomes " 5 " and follows "cd ".
        EXPECT_EQ(printed.find("端口1获取数据是:cd  5 \n") != std::string::npos, c.dumped) << printed;
        // The send dump uses unpadded lowercase hex, so 0x01 prints as "1".
        EXPECT_EQ(printed.find("in CMD_DATA port is 1 len is 2, parity:0. data: 1 1a \n") != std::string::npos,
                  c.dumped)
            << printed;
        // This throws away the bytes the port wrote, so the next case starts with an empty line.
        line.ReceiveUntilQuiet(10ms);
    }
}

TEST_F(SPDevReceive, WrittenChunksAreCopiedToBridgeAndWatcherBeforeTheLine) {
    auto port = NewPort();
    auto& line = Line(0);
    auto bridge = std::make_shared<tavtest::RecordingBridge>(log_);
    auto watcher = std::make_shared<tavtest::RecordingWatcher>(log_);
    port->attach_tcp_session(bridge);
    port->attach_ws_session(watcher);
    ASSERT_EQ(port->open(9600, 8, 1), 1);

    const unsigned char out[] = {0x00, 0x1A};
    StdoutCapture capture;
    const int written = port->write(out, 2, kParityNone);
    // The stdout text is exact, so nothing else may be printed during a send.
    EXPECT_EQ(capture.Stop(), "before spdev send:SEND: 00 1A \n");
    EXPECT_EQ(written, 1);
    EXPECT_EQ(line.Receive(2, 1s), (Bytes{0x00, 0x1A}));
    const auto events = log_.Events();
    // A send produces only the bridge and watcher copies, with no sink event.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].bytes, (Bytes{0x00, 0x1A}));
    EXPECT_EQ(events[1].text, "SEND: 00 1A ");
    port->close();
}

}  // namespace
}  // namespace serialtest
