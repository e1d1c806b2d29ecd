/*
 * Tests SPGpio, a process-wide instance through which GPIO files are read and written.
 * writeGpioNum builds /sys/class/gpio/gpio<N>/value, prints a log line and writes one byte in
 * place. writeGpioBytes writes a buffer with no log line, and both return 1 without creating the
 * file when it is missing. Reads return the file's first character. A write observer is called for
 * each write, and because the instance outlives every test, TearDown clears it.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hal/sp_gpio.h"
#include "support/hal_fake_board.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class GpioGate : public ::testing::Test {
protected:
    // The instance is shared by all tests, so an observer left set would capture the lambda of a
    // finished test.
    void TearDown() override { SPGpio::Instance().SetWriteObserver(nullptr); }
    tavtest::FakeBoardTree tree_;
};

TEST_F(GpioGate, WriteGpioNumWritesExactlyOneByteAfterTheLogLine) {
    tree_.AddGpio(44, "0");
    CaptureStdout();
    EXPECT_EQ(SPGpio::Instance().writeGpioNum(44, '1'), 0);
    EXPECT_EQ(GetCapturedStdout(), "SPGpio::writeGpio /sys/class/gpio/gpio44/value value:1\n");
    EXPECT_EQ(tree_.GpioValue(44), "1");
}

TEST_F(GpioGate, MissingFileIsReportedAndNotCreated) {
    CaptureStdout();
    // The log line is printed before the open is attempted, so it appears even when the write
    // fails.
    EXPECT_EQ(SPGpio::Instance().writeGpioNum(7, '0'), 1);
    EXPECT_EQ(GetCapturedStdout(), "SPGpio::writeGpio /sys/class/gpio/gpio7/value value:0\n"
                                   "打开文件 /sys/class/gpio/gpio7/value 失败！\n");
    EXPECT_FALSE(tree_.Exists("/sys/class/gpio/gpio7/value"));

    CaptureStdout();
    const unsigned char bytes[] = {'1', '0'};
    EXPECT_EQ(SPGpio::Instance().writeGpioBytes("/sys/none", bytes, 2), 1);
    EXPECT_EQ(GetCapturedStdout(), "打开文件 /sys/none 失败！\n");  // no write log line
    EXPECT_FALSE(tree_.Exists("/sys/none"));
}

// The file is not truncated: the first three of five bytes are overwritten, leaving "abcxx".
TEST_F(GpioGate, WriteGpioBytesWritesThemInOneGoWithoutALogLine) {
    const std::string path = tree_.WriteSystemFile("/sys/relay", "xxxxx");
    CaptureStdout();
    EXPECT_EQ(SPGpio::Instance().writeGpioBytes(path, "abc", 3), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(tree_.ReadSystemFile(path), "abcxx");
}

// An empty file reads as '0', and a failed read returns the byte 255, that is -1 as a char.
TEST_F(GpioGate, ReadGpioOfEmptyMissingAndWrittenFiles) {
    tree_.AddGpio(3, "");
    tree_.AddGpio(4, "1\n");
    EXPECT_EQ(SPGpio::Instance().readGpioNum(3), '0');
    EXPECT_EQ(SPGpio::Instance().readGpioNum(4), '1');
    CaptureStdout();
    EXPECT_EQ(static_cast<unsigned char>(SPGpio::Instance().readGpio("/sys/class/gpio/gpio9/value")), 255);
    EXPECT_EQ(GetCapturedStdout(), "readGpio 读取 /sys/class/gpio/gpio9/value 失败！\n");
}

// Two writers with 200 writes each give the observer 400 bytes. The file must end holding the
// observer's last byte, which requires each write and its observer call to happen under the one
// lock.
TEST_F(GpioGate, ConcurrentWritersNeverInterleaveAndTheLastLockHolderWins) {
    tree_.AddGpio(44, "0");
    std::mutex order_mu;
    std::string order;  // values in the order the writes completed under the lock
    SPGpio::Instance().SetWriteObserver([&](const std::string&, const char* bytes, std::size_t n) {
        std::lock_guard<std::mutex> lock(order_mu);
        order.append(bytes, n);
    });
    std::atomic<bool> go{false};
    std::atomic<int> torn{0};
    auto writer = [&](char value) {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) SPGpio::Instance().writeGpioNum(44, value);
    };
    // A reader under the same lock must only ever see one whole byte.
    auto reader = [&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 400; ++i) {
            const char c = SPGpio::Instance().readGpioNum(44);
            // Any byte other than '0' or '1' counts as a torn read.
            if (c != '0' && c != '1') ++torn;
        }
    };
    CaptureStdout();
    std::thread a(writer, '0'), b(writer, '1'), r(reader);
    go = true;
    a.join();
    b.join();
    r.join();
    GetCapturedStdout();
    EXPECT_EQ(torn, 0);
    ASSERT_EQ(order.size(), 400u);
    EXPECT_EQ(tree_.GpioValue(44), std::string(1, order.back()));
}

// Eight threads calling Instance at the same time must all get the same address.
TEST_F(GpioGate, FirstUseFromManyThreadsMakesOneInstance) {
    std::vector<SPGpio*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &SPGpio::Instance(); });
    for (auto& t : threads) t.join();
    for (SPGpio* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
