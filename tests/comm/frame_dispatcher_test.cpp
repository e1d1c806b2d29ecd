// Every row of the server's command table, acted on through a recording
// fake: what reaches the serial ports and outputs, and what is refused.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comm/frame_dispatcher.h"
#include "support/comm_fakes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Calls = std::vector<std::string>;

// Counts the two session events the dispatcher reports, so tests can check login acknowledgements
// and keepalives without a live session.
struct CountingEvents : SessionEvents {
    void OnLoginAcknowledged() override { ++acks; }
    void OnKeepalive() override { ++keepalives; }
    int acks = 0, keepalives = 0;
};

// Each Run builds a new FrameDispatcher over the same actions_ and events_, so recorded calls and
// event counts pile up across Runs within one test.
class Dispatch : public ::testing::Test {
protected:
    // Id 77 is the id the login tests match against; a port_count of 26 makes port ids 0 to 25
    // valid, so 26 is the first refused id.
    static DispatchConfig Config(int board_version = 1) {
        DispatchConfig c;
        c.device_id = 77;
        c.board_version = board_version;
        c.port_count = 26;
        return c;
    }
    Calls Run(std::uint32_t type, std::uint32_t id, Bytes body) { return Run(type, id, std::move(body), Config()); }
    Calls Run(std::uint32_t type, std::uint32_t id, Bytes body, DispatchConfig config) {
        FrameDispatcher dispatcher(actions_, events_, config);
        // The session's receive buffer is larger than any body; give the
        // dispatcher a buffer with junk after the body to show it reads
        // nothing beyond `length`.
        Bytes buffer = body;
        buffer.resize(4096, 0xEE);
        dispatcher.Dispatch(FrameHeader{type, id, static_cast<std::uint32_t>(body.size())},
                            body.empty() ? nullptr : buffer.data());
        // Calls() holds every call recorded on actions_ since the fixture was built, not only this
        // Run's.
        return actions_.Calls();
    }

    tavtest::RecordingFrameActions actions_;
    CountingEvents events_;
    tavtest::CommLogCapture log_;
};

struct Row {
    const char* name;
    std::uint32_t type, id;
    Bytes body;
    Calls expected;
};

TEST_F(Dispatch, SerialCommandsReachThePortWithTheirArguments) {
    // Worked numbers: bit-rate bytes are little-endian, so {0x80,0x25} is 0x2580 = 9600 and
    // {0x00,0x96} is 0x9600 = 38400, which is negative if read as a signed 16-bit value; with six
    // bytes, bytes 4 and 5 give data and stop bits and bytes 2 and 3 are skipped, while five bytes
    // fall back to 8/1. Types 2, 26, 27, 23 and 24 choose parity p0 to p4. A delay of {0xff,0xff}
    // is 65535 and is cut to 20000.
    const Row rows[] = {
        {"open, rate only", 1, 2, {0x80, 0x25}, {"open 2 9600 8 1"}},
        {"open, six bytes", 1, 2, {0x80, 0x25, 0xAA, 0xBB, 7, 2}, {"open 2 9600 7 2"}},
        {"open, five bytes keep 8/1", 1, 2, {0x80, 0x25, 0, 0, 7}, {"open 2 9600 8 1"}},
        {"open, one byte", 1, 0, {0x60}, {"open 0 96 8 1"}},
        {"open 38400 is unsigned", 1, 1, {0x00, 0x96}, {"open 1 38400 8 1"}},
        {"open 57600 is unsigned", 1, 1, {0x00, 0xE1}, {"open 1 57600 8 1"}},
        {"data, no parity", 2, 3, {0x41, 0x42}, {"write 3 p0 4142"}},
        {"data, even", 26, 3, {0x01}, {"write 3 p1 01"}},
        {"data, odd", 27, 3, {0x01}, {"write 3 p2 01"}},
        {"data, mark", 23, 3, {0x01}, {"write 3 p3 01"}},
        {"data, space", 24, 3, {0x01}, {"write 3 p4 01"}},
        {"close", 3, 25, {}, {"close 25"}},
        {"close ignores a body", 3, 4, {9, 9}, {"close 4"}},
        {"delay, four bytes", 28, 5, {0x10, 0x27, 0, 0}, {"delay 5 10000"}},
        {"delay, two bytes", 28, 5, {0xff, 0xff}, {"delay 5 20000"}},
        {"delay, below the cap", 28, 5, {0x20, 0x4e}, {"delay 5 20000"}},
        {"delay, capped at 10 s", 28, 5, {0xff, 0xff, 0xff, 0xff}, {"delay 5 20000"}},
        {"delay, one byte", 28, 5, {7}, {"delay 5 7"}},
    };
    for (const Row& r : rows) {
        // A new recorder per row, so each row's expected list holds only that row's calls.
        tavtest::RecordingFrameActions fresh;
        CountingEvents events;
        FrameDispatcher d(fresh, events, Config());
        Bytes buffer = r.body;
        buffer.resize(4096, 0xEE);
        d.Dispatch(FrameHeader{r.type, r.id, static_cast<std::uint32_t>(r.body.size())}, buffer.data());
        EXPECT_EQ(fresh.Calls(), r.expected) << r.name;
    }
}

TEST_F(Dispatch, DelayCountsAboveTenSecondsAreCutAndLogged) {
    // 0x4e21 is 20001, one above the 20000 cap.
    EXPECT_EQ(Run(28, 1, {0x21, 0x4e, 0, 0}), Calls{"delay 1 20000"});
    EXPECT_TRUE(log_.Contains("CMD_DELAY count 20001 cut to 20000"));
}

TEST_F(Dispatch, PortIdsOutsideTheBoardAreLoggedAndIgnored) {
    // Every port command is sent with ids at or above port_count, including values with the top
    // bit set and the largest uint32; none may reach an action.
    for (std::uint32_t type : {1u, 2u, 3u, 23u, 24u, 26u, 27u, 28u})
        for (std::uint32_t id : {26u, 10001u, 0x80000000u, 0xffffffffu})
            Run(type, id, {0x80, 0x25});
    EXPECT_TRUE(actions_.Calls().empty());
    EXPECT_TRUE(log_.Contains("port 10001 not on this board, ignored"));

    // With port_count 4, id 4 is refused and id 3 passes, so the bound comes from the config.
    DispatchConfig eisu = Config();
    eisu.port_count = 4;
    EXPECT_TRUE(Run(2, 4, {1}, eisu).empty());
    EXPECT_EQ(Run(2, 3, {1}, eisu), Calls{"write 3 p0 01"});
}

TEST_F(Dispatch, ZeroLengthCommandsThatNeedABodyAreIgnored) {
    // A zero-length frame once reused the previous frame's body.
    for (std::uint32_t type : {1u, 2u, 23u, 24u, 26u, 27u, 28u, 25u}) Run(type, 1, {});
    EXPECT_TRUE(actions_.Calls().empty());
    EXPECT_TRUE(log_.Contains("CMD_OPEN_SP without a bit rate, ignored"));
    EXPECT_TRUE(log_.Contains("CMD_DELAY without a count, ignored"));
    EXPECT_TRUE(log_.Contains("CMD_WRITE_DO without a value, ignored"));
    EXPECT_EQ(Run(3, 1, {}), Calls{"close 1"});
}

struct DoCase {
    int board_version;
    std::uint32_t id;
    Calls expected;
};

TEST_F(Dispatch, WriteDoIsRoutedByBoardVersion) {
    // Routing worked through: board 4 maps id 3 to GPIO 47 (id + 44), so 979 gives 1023 and 980 is
    // out of range; board 5 maps id 3 to GPIO 41 (44 − id), so 44 gives 0 and 45 falls below it;
    // boards 8 and 11 map id to board output id − 1, so id 0 is refused.
    const DoCase cases[] = {
        {4, 3, {"gpio 47 1"}}, {5, 3, {"gpio 41 1"}}, {8, 3, {"do 2 1"}}, {11, 1, {"do 0 1"}},
        {6, 3, {}},            {7, 3, {}},            {1, 3, {}},         {5, 44, {"gpio 0 1"}},
        {4, 979, {"gpio 1023 1"}},
        // Out of range: below GPIO 0, above GPIO 1023, board output 0.
        {5, 45, {}}, {4, 980, {}}, {8, 0, {}}, {8, 0xffffffffu, {}},
    };
    for (const DoCase& c : cases) {
        tavtest::RecordingFrameActions fresh;
        CountingEvents events;
        FrameDispatcher d(fresh, events, Config(c.board_version));
        const std::uint8_t v = '1';
        d.Dispatch(FrameHeader{25, c.id, 1}, &v);
        EXPECT_EQ(fresh.Calls(), c.expected) << "board_version " << c.board_version << " id " << c.id;
    }
}

// The log shows id + 44 on every board, even one that routes nowhere, and computes it without
// 32-bit wraparound: 0xffffffff + 44 = 4294967339.
TEST_F(Dispatch, WriteDoPrintsNumberPlus44OnEveryBoard) {
    Run(25, 3, {'0'}, Config(6));
    EXPECT_TRUE(log_.Contains("写入DO: 47 value:0\n"));
    EXPECT_TRUE(actions_.Calls().empty());
    Run(25, 0xffffffffu, {'1'}, Config(8));
    EXPECT_TRUE(log_.Contains("写入DO: 4294967339 value:1\n"));
}

TEST_F(Dispatch, WriteDoTakesOnlyZeroOrOne) {
    // Raw bytes 0 and 1 are refused like '2' and ';'; only the ASCII characters '0' and '1' are
    // taken, and each refusal is logged once.
    for (std::uint8_t v : {std::uint8_t(0), std::uint8_t(1), std::uint8_t('2'), std::uint8_t(';')})
        Run(25, 3, {v}, Config(4));
    EXPECT_TRUE(actions_.Calls().empty());
    EXPECT_EQ(log_.Count("value is not '0' or '1', ignored"), 4u);
}

TEST_F(Dispatch, WriteDoOnAMissingBoardOutputIsLogged) {
    // The fake reports failure from the board output; the call is still recorded (id 9 becomes
    // output 8) and the dispatcher logs it.
    actions_.board_do_result = -1;
    EXPECT_EQ(Run(25, 9, {'1'}, Config(8)), Calls{"do 8 1"});
    EXPECT_TRUE(log_.Contains("CMD_WRITE_DO output 9 not on this board"));
}

TEST_F(Dispatch, LoginAcknowledgementNeedsThisUnitsId) {
    // Types 0 and 29 both acknowledge the login when the id matches the configured 77.
    Run(0, 77, {});
    Run(29, 77, {});
    EXPECT_EQ(events_.acks, 2);
    EXPECT_EQ(log_.Count("登录正常！\n"), 2u);

    log_.Clear();
    Run(0, 78, {});
    Run(29, 0, {});
    EXPECT_EQ(events_.acks, 2);
    EXPECT_EQ(log_.Text(), "");  // a foreign id is ignored without a word
}

TEST_F(Dispatch, KeepaliveIsPrintedAndReported) {
    Run(5, 12345, {1, 2, 3});
    EXPECT_EQ(events_.keepalives, 1);
    EXPECT_EQ(log_.Text(), "TAVDevice得到保持！\n");
}

TEST_F(Dispatch, OtherTypesAreDiscarded) {
    // Types 4, 13 and 30 are frames the unit itself builds, and 50 is within the header limit;
    // none of them acts or raises an event.
    for (std::uint32_t type : {4u, 13u, 30u, 6u, 50u}) Run(type, 1, {1, 2, 3});
    EXPECT_TRUE(actions_.Calls().empty());
    EXPECT_EQ(events_.acks + events_.keepalives, 0);
}

TEST_F(Dispatch, AFailingActionIsLoggedAndDoesNotEscape) {
    // The throw happens before the recorded call, so the action fails; its message must reach the
    // log together with the frame's type and id.
    actions_.before_call = [] { throw std::out_of_range("char size 9"); };
    EXPECT_NO_THROW(Run(1, 2, {0x80, 0x25, 0, 0, 9, 1}));
    EXPECT_TRUE(log_.Contains("FrameDispatcher type 1 id 2 failed: char size 9"));
}

}  // namespace
