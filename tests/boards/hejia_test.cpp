// HeJia: register blocks of the I/O controller at 0x22 over I2C_RDWR, one
// bus lock with a 5 ms pause after every transfer.
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board_fakes.h"
#include "hal/hejia_hal.h"
#include "support/hal_fake_board.h"

namespace {

using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using tavtest::FakeVendorIo;
using Bytes = std::vector<std::uint8_t>;

// Checks HeJiaHAL on an I2CBus over FakeVendorIo, which records each transfer and serves register
// blocks set through Block. A sample reads a 17-byte block in one combined transfer to slave 0x22,
// write of the register then read, while an output write is a single write message. Tests cover
// how block bytes map onto DI, DO and AI, what failing or missing buses do, and that transfers
// from two threads never overlap and keep a 5 ms gap. The last test runs the real POSIX io on a
// plain file.
class HeJia : public ::testing::Test {
protected:
    // The board keeps a raw pointer to bus_; board_ is declared after bus_, so it is destroyed
    // first.
    HeJia() {
        io_->nodes = {"/dev/i2c-0"};
        bus_ = std::make_unique<I2CBus>("/dev/i2c-0", io_);
        board_ = std::make_unique<HeJiaHAL>(bus_.get());
    }
    void Block(std::uint16_t reg, Bytes bytes) {
        // Blocks are padded with zeros to the 17 bytes a sample reads, so each test lists only the
        // bytes it needs.
        bytes.resize(17, 0);
        io_->registers[reg] = bytes;
    }

    std::shared_ptr<FakeVendorIo> io_ = std::make_shared<FakeVendorIo>();
    std::unique_ptr<I2CBus> bus_;
    std::unique_ptr<HeJiaHAL> board_;
};

TEST_F(HeJia, InputBlockGivesInputsAndOutputStates) {
    ASSERT_TRUE(board_->Ready());
    EXPECT_EQ(board_->BoardName(), "hejia");
    // Bytes 0-3 are DI 0-31 low bit first, 4-7 the states of DO 0-31 and 8 is DI 32-39: 0x05 sets
    // DI 0 and 2, byte 3's 0x80 DI 31, byte 4's 0x80 DO 7, byte 7's 0x01 DO 24, and 0x81 DI 32 and
    // 39.
    Block(HeJiaHAL::kInputs, {0x05, 0x00, 0x00, 0x80, 0x80, 0x00, 0x00, 0x01, 0x81});
    EXPECT_EQ(board_->SampleDI(), 0);
    const char want_di[] = "10100000";
    for (int n = 0; n < 8; ++n) EXPECT_EQ(board_->GetDI(n), want_di[n]) << n;
    EXPECT_EQ(board_->GetDI(31), '1');
    EXPECT_EQ(board_->GetDO(7), 1);
    for (int n = 0; n < 7; ++n) EXPECT_EQ(board_->GetDO(n), 0) << n;
    EXPECT_EQ(board_->GetDO(24), 1);
    EXPECT_EQ(board_->GetDO(31), 0);
    EXPECT_EQ(board_->GetDI(32), '1');
    EXPECT_EQ(board_->GetDI(39), '1');
    for (int n = 33; n < 39; ++n) EXPECT_EQ(board_->GetDI(n), '0') << n;
    // SampleDO makes no transfer of its own; the single transfer below is SampleDI's.
    EXPECT_EQ(board_->SampleDO(), 0);

    // One combined transfer: register 00 20 written, 17 bytes read, slave 0x22.
    const auto transfers = io_->Transfers();
    ASSERT_EQ(transfers.size(), 1u);
    ASSERT_EQ(transfers[0].messages.size(), 2u);
    EXPECT_EQ(transfers[0].messages[0].addr, 0x22);
    EXPECT_EQ(transfers[0].messages[0].bytes, (Bytes{0x00, 0x20}));
    EXPECT_TRUE(transfers[0].messages[1].read);
    EXPECT_EQ(transfers[0].messages[1].bytes.size(), 17u);
}

TEST_F(HeJia, AnalogueBlockIsFiveVoltsOver4096) {
    // Each AI is two bytes, low first, scaled by 5/4096: 0x1000 = 4096 gives 5.0, 0x07FF = 2047
    // gives 2.49878 and 0xFFFF = 65535 gives 79.99878, unclamped; AI 8 lies past the block and
    // reads -1.
    Block(HeJiaHAL::kAnalogue, {0x00, 0x10, 0xFF, 0x07, 0x00, 0x00, 0xFF, 0xFF});
    EXPECT_EQ(board_->SampleAI(), 0);
    EXPECT_FLOAT_EQ(board_->GetAI(0), 5.0f);
    EXPECT_NEAR(board_->GetAI(1), 2.49878f, 1e-5);
    EXPECT_FLOAT_EQ(board_->GetAI(2), 0.0f);
    EXPECT_NEAR(board_->GetAI(3), 79.99878f, 1e-4);
    EXPECT_FLOAT_EQ(board_->GetAI(8), -1.0f);
}

TEST_F(HeJia, OutputWriteIsOneTransferOfSevenBytes) {
    struct Case {
        int index;
        char value;
        int result;
        Bytes bus;  // empty: nothing sent
    } cases[] = {
        {0, '1', 0, {0x00, 0x40, 0x01, 0x31, 0x00, 0x00, 0x22}},
        {31, '0', 0, {0x00, 0x40, 0x20, 0x30, 0x00, 0x00, 0x22}},
        {32, '1', -1, {}},
        {-1, '1', -1, {}},
    };
    // After register 00 40 comes the index plus one (0 gives 0x01, 31 gives 0x20), then the value
    // character itself ('1' is 0x31); indexes outside 0-31 return -1 before the bus is touched.
    for (const auto& c : cases) {
        io_->Clear();
        EXPECT_EQ(board_->WriteDO(c.index, c.value), c.result) << c.index;
        const auto transfers = io_->Transfers();
        if (c.bus.empty()) {
            EXPECT_TRUE(transfers.empty()) << c.index;
            continue;
        }
        ASSERT_EQ(transfers.size(), 1u);
        ASSERT_EQ(transfers[0].messages.size(), 1u);
        EXPECT_EQ(transfers[0].messages[0].addr, 0x22);
        EXPECT_FALSE(transfers[0].messages[0].read);
        EXPECT_EQ(transfers[0].messages[0].bytes, c.bus) << c.index;
    }
}

TEST_F(HeJia, FailedTransferKeepsTheCachesAndSaysWhy) {
    // 0xFF in byte 0 and 0x01 in byte 4 give DI 0 '1' and DO 0 set; analogue 0x0800 = 2048 gives
    // 2.5.
    Block(HeJiaHAL::kInputs, {0xFF, 0, 0, 0, 0x01});
    Block(HeJiaHAL::kAnalogue, {0x00, 0x08});
    board_->SampleDI();
    board_->SampleAI();
    io_->fail_i2c = true;
    CaptureStderr();
    // Failed samples still return 0 and only the write returns -1; each failure prints its errno
    // text to stderr.
    EXPECT_EQ(board_->SampleDI(), 0);
    EXPECT_EQ(board_->SampleAI(), 0);
    EXPECT_EQ(board_->WriteDO(0, '1'), -1);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(err, "ioctl(read): Input/output error\nioctl(read): Input/output error\n"
                   "ioctl(writeWord): Input/output error\n");
    // Every cache keeps the value it had before the failures.
    EXPECT_EQ(board_->GetDI(0), '1');
    EXPECT_EQ(board_->GetDO(0), 1);
    EXPECT_FLOAT_EQ(board_->GetAI(0), 2.5f);
}

TEST_F(HeJia, TransfersNeverOverlapAndKeepTheirPause) {
    // Each fake transfer lasts 2 ms, widening the window in which two could overlap.
    io_->i2c_busy = 2ms;
    std::thread writer([this] {
        for (int i = 0; i < 10; ++i) board_->WriteDO(i % 4, '1');
    });
    for (int i = 0; i < 10; ++i) {
        board_->SampleDI();
        board_->SampleAI();
    }
    writer.join();
    auto transfers = io_->Transfers();
    // 10 writes plus 10 of each sample make 30; sorted by start, each transfer begins at least 5
    // ms after the one before ended, whichever thread made it.
    ASSERT_EQ(transfers.size(), 30u);
    std::sort(transfers.begin(), transfers.end(),
              [](const auto& a, const auto& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < transfers.size(); ++i)
        EXPECT_GE(transfers[i].start - transfers[i - 1].end, 5ms) << i;
}

TEST_F(HeJia, BoardWithoutItsBusSaysSoOnEveryCall) {
    // With no nodes listed the bus cannot open its device, so the board is not Ready.
    io_->nodes.clear();
    I2CBus bus("/dev/i2c-0", io_);
    HeJiaHAL board(&bus);
    EXPECT_FALSE(board.Ready());
    // Two rounds show the message comes on every call, not only the first.
    for (int round = 0; round < 2; ++round) {
        CaptureStdout();
        EXPECT_EQ(board.SampleDI(), -1);
        EXPECT_EQ(board.SampleAI(), -1);
        EXPECT_EQ(board.WriteDO(0, '1'), -1);
        EXPECT_EQ(GetCapturedStdout(),
                  "HeJiaHAL I2C Device Not Ready, DI Sample Ignored\n"
                  "HeJiaHAL I2C Device Not Ready, AI Sample Ignored\n"
                  "HeJiaHAL I2C Device Not Ready, WriteDO Ignored\n");
    }
    EXPECT_TRUE(io_->Transfers().empty());
    EXPECT_EQ(board.GetDI(0), -1);
}

TEST_F(HeJia, BusWithoutDescriptorReportsFailure) {
    I2CBus bus("/dev/i2c-9", io_);
    std::uint8_t data[17] = {0xAA};
    I2CRequest request{0x22, 0x0020, data, 17};
    // A path the fake does not list fails to open; each operation then returns 0, where success
    // gives 1, leaves the buffer as it was and sends nothing.
    EXPECT_EQ(bus.open(), -1);
    EXPECT_EQ(bus.readWord(request), 0);
    EXPECT_EQ(bus.writeWord(request), 0);
    EXPECT_EQ(bus.read(request), 0);
    EXPECT_EQ(bus.write(request), 0);
    EXPECT_EQ(data[0], 0xAA);
    EXPECT_TRUE(io_->Transfers().empty());
}

TEST_F(HeJia, OneByteRegisterOperationsSendTheLowByte) {
    std::uint8_t data[2] = {0x12, 0x34};
    I2CRequest request{0x50, 0x0140, data, 2};
    // One-byte register operations send only 0x40, the low byte of 0x0140: the write puts it
    // before the data, the read writes it then reads from 0x50.
    EXPECT_EQ(bus_->write(request), 1);
    EXPECT_EQ(bus_->read(request), 1);
    const auto t = io_->Transfers();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].messages[0].bytes, (Bytes{0x40, 0x12, 0x34}));
    EXPECT_EQ(t[1].messages[0].bytes, (Bytes{0x40}));
    EXPECT_EQ(t[1].messages[1].addr, 0x50);
}

TEST(HeJiaPlainFile, RealBusCallsOnAPlainFileFailWithTheirMessage) {
    tavtest::FakeBoardTree tree;
    tree.AddDevNode("i2c-0");
    I2CBus bus("/dev/i2c-0", tav::PosixVendorIo());
    HeJiaHAL board(&bus);
    // A plain file under the fake tree opens, so the board is Ready, but the real ioctl on it
    // fails with ENOTTY; SampleDI still returns 0 and no DI is stored.
    ASSERT_TRUE(board.Ready());
    CaptureStderr();
    EXPECT_EQ(board.SampleDI(), 0);
    EXPECT_EQ(GetCapturedStderr(), "ioctl(read): Inappropriate ioctl for device\n");
    EXPECT_EQ(board.GetDI(0), -1);
}

}  // namespace
