// DGM: the ASCII frames, and the board against a controller played on a
// pseudo-terminal linked as "/dev/usart13".
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "board_fakes.h"
#include "dgm_controller.h"
#include "hal/dgm_frame.h"
#include "hal/dgm_hal.h"
#include "support/hal_fake_board.h"
#include "support/serial_pty.h"

namespace {

using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using Clock = std::chrono::steady_clock;
using tavtest::DgmController;
using tavtest::DgmReplyFrame;

// Checks the DGM frame helpers against fixed frames, then DGMHAL against a DgmController serving
// the master side of a pseudo-terminal linked as the board's line. The controller answers each
// sample request with whatever Answer last set, after an optional delay, and records every frame
// and when outputs and replies passed. Board tests drive SampleDI and WriteDO, some from two
// threads at once, and read back the caches and what the controller saw. The last two tests use
// the fake io alone, with no line or with reads that return nothing.
TEST(DgmFrames, RequestAndOutputFramesCarryTheirChecksums) {
    EXPECT_EQ(tav::kDgmSampleRequest, std::string("~FFFF03540000FD5C\r"));
    const std::string request = tav::kDgmSampleRequest;
    // The request's CHKSUM covers its first 13 characters, from '~' through the last LENGTH digit.
    EXPECT_EQ(tav::DgmChecksum(request.data(), 13), 0xFD5C);
    // LCHKSUM is one hex digit worked from LENID: 0 gives 0, 0x014 gives B and 0x0A8 gives E, the
    // leading digits of "B014" in the output frame and "E0A8" in the reply.
    EXPECT_EQ(tav::DgmLengthChecksum(0x000), 0);
    EXPECT_EQ(tav::DgmLengthChecksum(0x014), 0xB);
    EXPECT_EQ(tav::DgmLengthChecksum(0x0A8), 0xE);
    struct Case {
        std::uint8_t mask;
        const char* frame;
    } cases[] = {
        {1, "~FFFF0555B0141F01FFFFFFFFFF000000F88E\r"},
        {0, "~FFFF0555B0141F00FFFFFFFFFF000000F88F\r"},
        {10, "~FFFF0555B0141F0:FFFFFFFFFF000000F885\r"},
    };
    // Every output frame is 38 characters; mask 10 shows as "0:" where plain hex would give "0A",
    // and the CHKSUM follows the mask (F88F for 0, F88E for 1).
    for (const auto& c : cases) {
        EXPECT_EQ(tav::DgmOutputFrame(c.mask), c.frame) << int(c.mask);
        EXPECT_EQ(tav::DgmOutputFrame(c.mask).size(), 38u);
    }
}

TEST(DgmFrames, ReplyDecodeTable) {
    // AI i is INFO bytes 4i and 4i+1, high first; FFFF means no reading, other raws scale as raw ×
    // 5 / 65535, so 0x8000 = 32768 gives 2.500038 and 0xFFFE = 65534 gives 4.999924.
    const std::string text = DgmReplyFrame()
                                 .Ai(0, 0xFF, 0xFF)
                                 .Ai(1, 0x80, 0x00)
                                 .Ai(2, 0xFF, 0xFE)
                                 .Ai(7, 0x00, 0x01)
                                 .Di(0x81, 0x02)
                                 .Text();
    // 9 header characters, 4 of LENGTH, 168 INFO digits, 4 of CHKSUM and the CR make 186.
    ASSERT_EQ(text.size(), 186u);
    const tav::DgmReply r = tav::DecodeDgmReply(text.data(), text.size());
    ASSERT_EQ(r.status, tav::DgmReply::Ok) << r.message;
    EXPECT_FALSE(r.has_reading[0]);
    EXPECT_FLOAT_EQ(r.ai[0], 0.0f);
    EXPECT_EQ(r.raw[1], 32768);
    EXPECT_NEAR(r.ai[1], 2.500038f, 1e-6);
    EXPECT_NEAR(r.ai[2], 4.999924f, 1e-6);
    EXPECT_TRUE(r.has_reading[3]);  // 00 00 is a reading of 0
    EXPECT_EQ(r.raw[7], 1);
    // One character per DI bit, low bit first: 0x81 sets DI 0 and 7, and bit 1 of the high byte
    // 0x02 sets DI 9.
    const char want[] = "1000000101000000";
    for (int k = 0; k < 16; ++k) EXPECT_EQ(r.di[k], want[k]) << k;
}

TEST(DgmFrames, RejectedReplies) {
    const std::string good = DgmReplyFrame().Di(0x01, 0).Text();
    struct Case {
        const char* what;
        std::string text;
        tav::DgmReply::Status status;
        std::string message;
    } cases[] = {
        {"187 characters", good + "\r", tav::DgmReply::BadLength, ""},
        {"two replies together", good + good, tav::DgmReply::BadLength, ""},
        {"no carriage return", good.substr(0, 185) + "X", tav::DgmReply::BadLength, ""},
        {"empty", "", tav::DgmReply::BadLength, ""},
    };
    // Every wrong size, empty included, is BadLength with an empty message, which the board relies
    // on to print nothing for it.
    for (const auto& c : cases) {
        const auto r = tav::DecodeDgmReply(c.text.data(), c.text.size());
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.message, c.message) << c.what;
    }
    // One CHKSUM digit altered: the line names it, received against computed.
    std::string altered = good;
    // Characters 181 to 184 are CHKSUM and 185 the CR; the third CHKSUM digit is swapped between
    // '0' and '1' so it differs whatever it held.
    const char computed = altered[183];
    altered[183] = computed == '0' ? '1' : '0';
    auto r = tav::DecodeDgmReply(altered.data(), altered.size());
    ASSERT_EQ(r.status, tav::DgmReply::ChecksumMismatch);
    char line[200];
    // The message gives the size and first and last character codes, then each CHKSUM character's
    // code as received against computed; only the third pair differs.
    std::snprintf(line, sizeof line,
                  "PMBusProtocol checksum mismatch total:186, first:7e last:d %x:%x %x:%x %x:%x %x:%x\n",
                  good[181], good[181], good[182], good[182], altered[183], computed, good[184], good[184]);
    EXPECT_EQ(r.message, line);
    // A LENGTH whose LCHKSUM does not fit its LENID.
    DgmReplyFrame wrong;
    // LCHKSUM F against LENID 0A8, whose digit is E; Text still works CHKSUM over the altered
    // characters, so only the length check can fail.
    wrong.length = "F0A8";
    const std::string bad_length = wrong.Text();
    r = tav::DecodeDgmReply(bad_length.data(), bad_length.size());
    EXPECT_EQ(r.status, tav::DgmReply::LengthMismatch);
    EXPECT_EQ(r.message, "PMBusProtocol checksum mismatch2\n");
    // Lower-case digits and pairs of blanks are read too.
    std::string blanks = DgmReplyFrame().Text();
    // Characters 13 to 20 are AI 0's four INFO bytes; blanked, they still decode, as a reading of
    // 0.
    for (int i = 13; i < 21; ++i) blanks[i] = ' ';
    // The old CHKSUM is cut and one worked over the 181 blanked characters put in its place, so
    // the blanks are the only difference from a good reply.
    blanks.replace(181, 4, "");
    char sum[5];
    std::snprintf(sum, sizeof sum, "%04X", tav::DgmChecksum(blanks.data(), 181));
    blanks.insert(181, sum);
    r = tav::DecodeDgmReply(blanks.data(), blanks.size());
    EXPECT_EQ(r.status, tav::DgmReply::Ok) << r.message;
    EXPECT_FLOAT_EQ(r.ai[0], 0.0f);
}

// Members are built in order, the line before the controller that serves it, and destroyed in
// reverse: the board first, then the io, the controller, which stops its server, and the line
// last.
class DgmBoard : public ::testing::Test {
protected:
    void SetUp() override {
        // The link must exist before DGMHAL is built, since construction is where the board opens
        // its line; without it the board prints the error seen in DgmBoardWithoutLine.
        line_.LinkAs("/dev/usart13");
        io_->forward = true;
        CaptureStdout();
        board_ = std::make_unique<DGMHAL>(io_);
        ASSERT_EQ(GetCapturedStdout(), "");
    }
    // SampleDI returns 0 even for a rejected reply, so results are judged by the printout and the
    // caches.
    std::string Sample() {
        CaptureStdout();
        EXPECT_EQ(board_->SampleDI(), 0);
        return GetCapturedStdout();
    }

    tavtest::FakeBoardTree tree_;
    tavtest::PtyPair line_;
    DgmController controller_{line_};
    std::shared_ptr<tavtest::FakeVendorIo> io_ = std::make_shared<tavtest::FakeVendorIo>();
    std::unique_ptr<DGMHAL> board_;
};

TEST_F(DgmBoard, ConstructionSetsTheLineUpThroughTheDriver) {
    EXPECT_EQ(board_->BoardName(), "dgm");
    // Four requests in this order, each with an integer argument: the
    // driver takes request 2's argument as the setting itself, so it must
    // never be handed the address of one.
    const auto ints = io_->Calls(tavtest::VendorCall::Ioctl);
    const unsigned long want[][2] = {{0, 9600}, {1, 3}, {2, 0x580000}, {3, 0}};
    ASSERT_EQ(ints.size(), std::size(want));
    for (std::size_t i = 0; i < ints.size(); ++i) {
        EXPECT_EQ(ints[i].request, want[i][0]) << i;
        EXPECT_EQ(ints[i].arg, want[i][1]) << i;
    }
    EXPECT_TRUE(io_->Calls(tavtest::VendorCall::IoctlBlock).empty());
}

TEST_F(DgmBoard, SampleSendsTheRequestAndStoresTheReply) {
    // DI bytes 0x81 and 0x80 set DI 0, 7 and 15; AI 0 is FFFF, no reading.
    controller_.Answer(DgmReplyFrame().Ai(0, 0xFF, 0xFF).Ai(1, 0x80, 0x00).Di(0x81, 0x80).Text());
    const std::string out = Sample();
    ASSERT_FALSE(controller_.Frames().empty());
    EXPECT_EQ(controller_.Frames()[0], "~FFFF03540000FD5C\r");
    // Each DI prints its character's code, 49 for '1' and 48 for '0'; AI lines give raw and volts
    // and start at 1 because AI 0 had no reading.
    std::string want = "DI 0:49\nDI 1:48\nDI 2:48\nDI 3:48\nDI 4:48\nDI 5:48\nDI 6:48\nDI 7:49\n";
    for (int k = 8; k < 15; ++k) want += "DI " + std::to_string(k) + ":48\n";
    want += "DI 15:49\nAI 1:32768 2.500038\n";
    for (int i = 2; i < 8; ++i) want += "AI " + std::to_string(i) + ":0 0.000000\n";
    EXPECT_EQ(out, want);
    EXPECT_EQ(board_->GetDI(0), '1');
    EXPECT_EQ(board_->GetDI(15), '1');
    EXPECT_FLOAT_EQ(board_->GetAI(0), 0.0f);
    EXPECT_NEAR(board_->GetAI(1), 2.500038f, 1e-6);
    // Outputs are never read back from the controller, so DO 0 stays -1.
    EXPECT_EQ(board_->GetDO(0), -1);
    EXPECT_EQ(board_->SampleAI(), 0);
}

TEST_F(DgmBoard, RejectedRepliesChangeNothing) {
    // A good sample first sets every DI to '1', the value each rejected reply below must leave in
    // place.
    controller_.Answer(DgmReplyFrame().Di(0xFF, 0xFF).Text());
    Sample();
    ASSERT_EQ(board_->GetDI(3), '1');
    const std::string good = DgmReplyFrame().Text();
    std::string altered = good;
    // A CHKSUM digit swapped between 'A' and 'B'.
    altered[182] = altered[182] == 'A' ? 'B' : 'A';
    DgmReplyFrame bad_length;
    // LCHKSUM 1 against LENID 0A8.
    bad_length.length = "10A8";
    struct Case {
        const char* what;
        std::string reply;
        std::string printed_start;
    } cases[] = {
        {"187 characters", good + "\r", ""},
        {"no carriage return", good.substr(0, 185) + "0", ""},
        {"checksum", altered, "PMBusProtocol checksum mismatch total:186, first:7e last:d "},
        {"length checksum", bad_length.Text(), "PMBusProtocol checksum mismatch2\n"},
    };
    for (const auto& c : cases) {
        controller_.Answer(c.reply);
        const std::string out = Sample();
        // Length errors print nothing; a checksum error is matched only on the fixed start of its
        // message, since the digits after it vary.
        EXPECT_EQ(out.substr(0, c.printed_start.size()), c.printed_start) << c.what;
        if (c.printed_start.empty()) {
            EXPECT_EQ(out, "") << c.what;
        }
        EXPECT_EQ(board_->GetDI(3), '1') << c.what;
    }
}

// Each write sends the whole mask, even for an index out of range: index 0 sets or clears bit 0,
// index 1 gives mask 2, index 3 adds bit 3 for mask 10 ("0:"), and indexes 5 and -1 leave 10 yet
// still send a frame.
TEST_F(DgmBoard, OutputWritesSendTheWholeMask) {
    struct Case {
        int index;
        char value;
        const char* frame;
    } cases[] = {
        {0, '1', "~FFFF0555B0141F01FFFFFFFFFF000000F88E\r"},
        {0, '0', "~FFFF0555B0141F00FFFFFFFFFF000000F88F\r"},
        {1, '1', nullptr},
        {3, '1', "~FFFF0555B0141F0:FFFFFFFFFF000000F885\r"},
        {5, '1', "~FFFF0555B0141F0:FFFFFFFFFF000000F885\r"},
        {-1, '0', "~FFFF0555B0141F0:FFFFFFFFFF000000F885\r"},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(board_->WriteDO(c.index, c.value), 0);
        ++sent;
        // Every case, ignored index or not, sends one frame, so the count waited for rises by one
        // each time.
        ASSERT_TRUE(controller_.WaitFrames(sent, 2s));
        if (c.frame) {
            EXPECT_EQ(controller_.Frames().back(), c.frame) << c.index;
        }
    }
    EXPECT_EQ(board_->OutputMask(), 10);
}

TEST_F(DgmBoard, SilentControllerEndsTheSampleAndFreesTheLine) {
    // A first answered sample fills DI 0; after it the controller stays silent.
    controller_.Answer(DgmReplyFrame().Di(0x01, 0).Text());
    Sample();
    controller_.Answer("");
    const auto start = Clock::now();
    std::atomic<bool> wrote{false};
    std::thread writer;
    std::string out;
    CaptureStdout();
    // The sample waits on the silent line until DGMHAL::kReplyDeadline; the write starts 100 ms in
    // and must still go out.
    std::thread sampler([this] { board_->SampleDI(); });
    std::this_thread::sleep_for(100ms);
    writer = std::thread([this, &wrote] {
        board_->WriteDO(2, '1');
        wrote = true;
    });
    sampler.join();
    const auto took = Clock::now() - start;
    writer.join();
    out = GetCapturedStdout();
    // The sample ends no sooner than the deadline, prints nothing and keeps DI 0 from the earlier
    // reply.
    EXPECT_GE(took, DGMHAL::kReplyDeadline);
    EXPECT_LT(took, 5s);  // bounded, with room for a busy machine
    EXPECT_TRUE(wrote);
    EXPECT_EQ(out, "");
    EXPECT_EQ(board_->GetDI(0), '1');  // kept
    // Frames 0 and 1 are the two sample requests and frame 2 the write, mask 4 from index 2, sent
    // after the second request.
    ASSERT_TRUE(controller_.WaitFrames(3, 2s));
    EXPECT_EQ(controller_.Frames()[2], tav::DgmOutputFrame(4));
}

TEST_F(DgmBoard, OutputDuringASampleWaitsForItsReply) {
    // The reply leaves 300 ms after the request, and the write comes 100 ms in, inside that gap.
    controller_.Answer(DgmReplyFrame().Di(0x02, 0).Text(), 300ms);
    CaptureStdout();
    std::thread sampler([this] { board_->SampleDI(); });
    std::this_thread::sleep_for(100ms);
    board_->WriteDO(0, '1');
    sampler.join();
    GetCapturedStdout();
    EXPECT_EQ(board_->GetDI(1), '1');  // the sample got its own reply
    ASSERT_TRUE(controller_.WaitFrames(2, 2s));
    ASSERT_EQ(controller_.ReplyTimes().size(), 1u);
    ASSERT_EQ(controller_.OutputTimes().size(), 1u);
    // The output frame reaches the controller no earlier than the reply left, so the write waited
    // for the sample's reply to come back.
    EXPECT_GE(controller_.OutputTimes()[0], controller_.ReplyTimes()[0]);
}

TEST_F(DgmBoard, StaleInputIsDroppedBeforeTheRequest) {
    // A late answer to an earlier request still waits on the line.
    const std::string stale = DgmReplyFrame().Di(0xFF, 0xFF).Text();
    // The stale reply, every DI set, reaches the board before any request; had it been taken as
    // the answer, DI 1 would read '1'.
    line_.Send(tavtest::Bytes(stale.begin(), stale.end()));
    std::this_thread::sleep_for(50ms);
    controller_.Answer(DgmReplyFrame().Di(0x01, 0).Text());
    Sample();
    EXPECT_EQ(board_->GetDI(0), '1');
    EXPECT_EQ(board_->GetDI(1), '0');
}

// With only the fake tree and no line linked, construction prints the open error once; after that
// samples and writes return 0 at once, print nothing and store no DI.
TEST(DgmBoardWithoutLine, SaysSoAndNeverWaits) {
    tavtest::FakeBoardTree tree;
    auto io = std::make_shared<tavtest::FakeVendorIo>();
    CaptureStdout();
    DGMHAL board(io);
    EXPECT_EQ(GetCapturedStdout(), "IG2000 error open aidido device file\n");
    const auto start = Clock::now();
    CaptureStdout();
    EXPECT_EQ(board.SampleDI(), 0);
    EXPECT_EQ(board.WriteDO(0, '1'), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(board.GetDI(0), -1);
}

}  // namespace

namespace {

TEST(DgmBoardEndOfLine, ReadOfNothingEndsTheAttemptAtOnce) {
    auto io = std::make_shared<tavtest::FakeVendorIo>();
    io->nodes = {"/dev/usart13"};
    // Every read returns 0, the end of input.
    io->on_read = [](void*, std::size_t) { return ssize_t(0); };
    CaptureStdout();
    DGMHAL board(io);
    const auto start = Clock::now();
    EXPECT_EQ(board.SampleDI(), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    // A read of nothing ends the wait well before the deadline.
    EXPECT_LT(Clock::now() - start, DGMHAL::kReplyDeadline);
    // One read for the stale input, one for the reply: no spinning.
    EXPECT_LE(io->Calls(tavtest::VendorCall::Read).size(), 2u);
    const auto writes = io->Calls(tavtest::VendorCall::Write);
    // The only write is the sample request itself.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(std::string(writes[0].bytes.begin(), writes[0].bytes.end()), tav::kDgmSampleRequest);
}

}  // namespace
