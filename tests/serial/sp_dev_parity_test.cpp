// The five parities of a write, shown through the recorded line settings.
#include <gtest/gtest.h>

#include "serial/sp_dev.h"
#include "serial_fixture.h"
#include "support/settings_override.h"

namespace serialtest {
namespace {

// Fixture for parity tests; each test reads back the recorded line calls in ops_ and the settings
// records that Applied() returns, so it can see which termios flags every write set.
class SPDevParity : public SerialFixture {
protected:
    // A stream port on a fresh pty, open at 9600 8N1, with the record
    // cleared of the open.
    std::shared_ptr<SPDev> OpenStream() {
        // Kept so tests can read what actually reached the far end of the pty.
        line_ = &AddLine(0);
        UseBoard("unicom_su");
        auto port = Port(0);
        EXPECT_EQ(port->open(9600, 8, 1), 1);
        // Forget the calls made by open, so that counts such as "one drain" or "one applied
        // setting" see only what the writes did.
        ops_.Clear();
        return port;
    }
    // Parity is judged from c_cflag alone, apart from the INPCK checks on c_iflag.
    static tcflag_t Cflag(const LineCall& c) { return c.settings.c_cflag; }
    tavtest::PtyPair* line_ = nullptr;
};

// 0x01 has one set bit and 0x03 has two, so the same mark or space parity bit needs opposite
// odd/even settings for the two bytes.
const unsigned char k0103[] = {0x01, 0x03};

TEST_F(SPDevParity, SameParityTwiceSetsTheLineUpOnce) {
    auto port = OpenStream();
    EXPECT_EQ(port->write(k0103, 2, kParityOdd), 1);
    EXPECT_EQ(port->write(k0103, 2, kParityOdd), 1);
    // The second odd write changes nothing, so only one setting is recorded.
    const auto applied = Applied();
    ASSERT_EQ(applied.size(), 1u);
    // CMSPAR is included in the mask to prove odd parity is plain, not sticky.
    EXPECT_EQ(Cflag(applied[0]) & (PARENB | PARODD | CMSPAR), static_cast<tcflag_t>(PARENB | PARODD));
    EXPECT_TRUE(applied[0].settings.c_iflag & INPCK);
    EXPECT_EQ(ops_.Calls(LineCall::TcDrain).size(), 1u);  // drained once, before the change
    EXPECT_EQ(port->current_parity(), kParityOdd);
    // All four bytes from both writes arrive in order.
    EXPECT_EQ(line_->Receive(4, 1s), (Bytes{0x01, 0x03, 0x01, 0x03}));
    port->close();
}

TEST_F(SPDevParity, ByteWiseMarkAndSpaceAboveBoardVersion10) {
    // A board version above 10 selects the byte-by-byte way of making mark and space.
    settings_.Set(board_version, 11);
    auto port = OpenStream();
    struct Case {
        EnumParity parity;
        bool odd_first, odd_second;  // PARODD for 0x01 (one 1 bit), 0x03 (two)
    } cases[] = {{kParityMark, false, true}, {kParitySpace, true, false}};
    // Worked case: for mark, 0x01 has one set bit, so even parity (PARODD clear) gives a parity
    // bit of 1; 0x03 has two, so odd parity gives 1.
    for (const auto& c : cases) {
        // Cleared on every case, so the call indices below start at 0.
        ops_.Clear();
        EXPECT_EQ(port->write(k0103, 2, c.parity), 1);
        const auto calls = ops_.LineChanges();
        // drain (parity change), then per byte: apply after draining, write one byte.
        ASSERT_EQ(calls.size(), 5u) << c.parity;
        EXPECT_EQ(calls[0].kind, LineCall::TcDrain);
        for (int b = 0; b < 2; ++b) {
            const LineCall& set = calls[1 + 2 * b];
            const LineCall& wr = calls[2 + 2 * b];
            ASSERT_EQ(set.kind, LineCall::TcSetAttr);
            // TCSADRAIN lets the previous byte leave with its own parity before the next setting
            // takes effect.
            EXPECT_EQ(set.when, TCSADRAIN);
            EXPECT_TRUE(Cflag(set) & PARENB);
            // Mark and space come from plain odd/even here, never from sticky parity.
            EXPECT_FALSE(Cflag(set) & CMSPAR);
            EXPECT_EQ((Cflag(set) & PARODD) != 0, b == 0 ? c.odd_first : c.odd_second) << c.parity;
            ASSERT_EQ(wr.kind, LineCall::Write);
            EXPECT_EQ(wr.bytes, (Bytes{k0103[b]}));
        }
        EXPECT_EQ(line_->Receive(2, 1s), (Bytes{0x01, 0x03}));
    }
    port->close();
}

TEST_F(SPDevParity, StickyMarkThenSpaceAtBoardVersion10OrLess) {
    // At version 1 or below, mark and space use sticky parity (CMSPAR).
    settings_.Set(board_version, 1);
    auto port = OpenStream();
    // log_sp is turned on after open, so only the writes' messages are captured.
    settings_.Set(log_sp, 1);
    StdoutCapture capture;
    const int mark = port->write(k0103, 2, kParityMark);
    const int space = port->write(k0103, 2, kParitySpace);
    const std::string out = capture.Stop();
    EXPECT_EQ(mark, 1);
    EXPECT_EQ(space, 1);
    const auto applied = Applied();
    ASSERT_EQ(applied.size(), 2u);
    // TCSANOW is enough here because an explicit drain comes first, as the loop below checks.
    EXPECT_EQ(applied[0].when, TCSANOW);
    EXPECT_EQ(Cflag(applied[0]) & (CMSPAR | PARENB | PARODD),
              static_cast<tcflag_t>(CMSPAR | PARENB | PARODD));
    EXPECT_EQ(Cflag(applied[1]) & (CMSPAR | PARENB | PARODD), static_cast<tcflag_t>(CMSPAR | PARENB));
    char mark_line[64];
    // The log line is expected to show the whole c_cflag in uppercase hex.
    std::snprintf(mark_line, sizeof mark_line, "SetParityMark: %X\n", static_cast<unsigned>(Cflag(applied[0])));
    EXPECT_NE(out.find(mark_line), std::string::npos) << out;
    EXPECT_NE(out.find("SetParitySpace: "), std::string::npos) << out;
    // Each write goes out whole.
    const auto writes = ops_.Calls(LineCall::Write);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].bytes, (Bytes{0x01, 0x03}));
    EXPECT_EQ(writes[1].bytes, (Bytes{0x01, 0x03}));
    // A drain precedes each change, so earlier bytes keep their parity.
    const auto calls = ops_.LineChanges();
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].kind == LineCall::TcSetAttr) {
            // A setting as the very first call would have no drain before it, and it would also
            // make calls[i - 1] out of range.
            ASSERT_GT(i, 0u);
            EXPECT_EQ(calls[i - 1].kind, LineCall::TcDrain);
        }
    port->close();
}

TEST_F(SPDevParity, EvenAfterMarkClearsStickyParity) {
    settings_.Set(board_version, 1);
    auto port = OpenStream();
    EXPECT_EQ(port->write(k0103, 2, kParityMark), 1);
    EXPECT_EQ(port->write(k0103, 2, kParityEven), 1);
    EXPECT_EQ(port->write(k0103, 2, kParityNone), 1);
    const auto applied = Applied();
    ASSERT_EQ(applied.size(), 3u);
    // Going from mark to even has to clear CMSPAR, or even would stay sticky.
    EXPECT_EQ(Cflag(applied[1]) & (CMSPAR | PARENB | PARODD), static_cast<tcflag_t>(PARENB));
    // With no parity, all three bits are clear and input checking is off.
    EXPECT_EQ(Cflag(applied[2]) & (CMSPAR | PARENB | PARODD), 0u);
    EXPECT_FALSE(applied[2].settings.c_iflag & INPCK);
    port->close();
}

TEST_F(SPDevParity, SpaceBeforeAnyMarkKeepsTheLineIntact) {
    settings_.Set(board_version, 1);
    auto port = OpenStream();
    EXPECT_EQ(port->write(k0103, 2, kParitySpace), 1);
    const auto applied = Applied();
    ASSERT_EQ(applied.size(), 1u);
    // The whole termios is checked, not just parity, so changing parity must keep speed, size and
    // CREAD.
    const termios& t = applied[0].settings;
    EXPECT_EQ(::cfgetospeed(&t), B9600);  // not B0: the line is not hung up
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_EQ(t.c_cflag & (CMSPAR | PARENB | PARODD), static_cast<tcflag_t>(CMSPAR | PARENB));
    EXPECT_EQ(line_->Receive(2, 1s), (Bytes{0x01, 0x03}));
    port->close();
}

TEST_F(SPDevParity, ByteWiseWriteLeavesTheLineAloneWhenItsSettingsCannotBeRead) {
    settings_.Set(board_version, 11);
    auto port = OpenStream();
    // If the current settings cannot be read, the write returns 0 without applying a setting or
    // sending a byte.
    ops_.FailNext(LineCall::TcGetAttr, EIO);
    EXPECT_EQ(port->write(k0103, 2, kParityMark), 0);
    EXPECT_TRUE(Applied().empty());
    EXPECT_TRUE(ops_.Calls(LineCall::Write).empty());
    port->close();
}

TEST_F(SPDevParity, AFailedLineWriteReturnsZero) {
    auto port = OpenStream();
    settings_.Set(log_sp, 1);
    // The failed write is reported with the port index and makes the write return 0.
    ops_.FailNext(LineCall::Write, EIO);
    StdoutCapture capture;
    const int written = port->write(k0103, 2, kParityNone);
    const std::string out = capture.Stop();
    EXPECT_EQ(written, 0);
    EXPECT_NE(out.find("Port 0 Write Data Error"), std::string::npos) << out;
    port->close();
}

}  // namespace
}  // namespace serialtest
