// IG2000 and EISU: one frame per sample from "/dev/aidido", outputs by
// driver request, the IG2000's serial-port preparation.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "board_fakes.h"
#include "hal/aidido_hal.h"
#include "support/hal_fake_board.h"
#include "support/settings_override.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using tavtest::FakeVendorIo;
using tavtest::VendorCall;
using Bytes = std::vector<std::uint8_t>;

void PutU32(Bytes& frame, std::size_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) frame[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// An IG2000 frame with the value v of record r at 12 + 60r + 4.
struct IG2000Frame {
    // The frame starts zero-filled, so any record not set decodes as a zero value.
    Bytes bytes = Bytes(IG2000HAL::kFrameSize, 0);
    IG2000Frame& Set(int record, std::int16_t v) {
        // Past a 12-byte header, each record takes 60 bytes and its value sits 4 bytes in. Record
        // 11 is at 12 + 660 + 4 = 676.
        const std::size_t at = 12 + 60 * static_cast<std::size_t>(record) + 4;
        // The low byte comes first, so -5 is stored as 0xFB, 0xFF.
        bytes[at] = static_cast<std::uint8_t>(v & 0xFF);
        bytes[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
        // Returning *this lets a test build, set and take .bytes in one expression.
        return *this;
    }
};

class AididoBoards : public ::testing::Test {
protected:
    tavtest::SettingOverrides settings_;  // options this test set, put back after it
    void SetUp() override {
        // Resetting the settings keeps options such as log_fial from leaking in from an earlier
        // test.
        ResetSettingsToInitialValues();
        // Only the board's own node opens by default. The fake fails every other path, serial
        // ports included, with ENOENT.
        io_->nodes = {"/dev/aidido"};
        // These sizes tell the fake how many argument bytes to copy into each recorded request.
        // Without them requests[i].bytes would stay empty and the byte comparisons would fail.
        io_->block_sizes = {{tav::kAididoWriteDo, 8}, {tav::kTtyPrepare, 12}};
    }
    void TearDown() override { ResetSettingsToInitialValues(); }

    // The driver fills the buffer with `frame` and returns `result`.
    void Serve(const Bytes& frame, ssize_t result) {
        // The lambda copies frame, so the temporary passed by the caller may die. It copies at
        // most n bytes and returns result whatever was copied, so a test can fill the buffer and
        // still report a failure.
        io_->on_read = [frame, result](void* buffer, std::size_t n) {
            std::memcpy(buffer, frame.data(), std::min(n, frame.size()));
            return result;
        };
    }
    std::unique_ptr<IG2000HAL> MakeIG2000(std::string* printed = nullptr) {
        // Construction prints open errors, so it is captured; the text goes to printed only when
        // asked for.
        CaptureStdout();
        auto board = std::make_unique<IG2000HAL>(io_);
        const std::string out = GetCapturedStdout();
        if (printed) *printed = out;
        return board;
    }
    std::unique_ptr<EISUHAL> MakeEISU() {
        CaptureStdout();
        auto board = std::make_unique<EISUHAL>(io_);
        GetCapturedStdout();
        return board;
    }
    template <class Board>
    std::string Sample(Board& board) {
        CaptureStdout();
        EXPECT_EQ(board.SampleDI(), 0);
        return GetCapturedStdout();
    }

    // Boards keep a shared reference to this fake, so calls made after construction still reach
    // it.
    std::shared_ptr<FakeVendorIo> io_ = std::make_shared<FakeVendorIo>();
};

TEST_F(AididoBoards, IG2000DecodesTheRecordsOfAFrame) {
    auto board = MakeIG2000();
    // For DI cases want holds a character code ('1' is 49), which is matched in ToJson as
    // "index":49. For AI cases it holds the voltage: 32767 gives 32767 * 5 / 32768 = 4.999847.
    struct Case {
        int record;
        std::int16_t v;
        bool is_di;
        int index;
        float want;
    } cases[] = {
        {11, 1000, true, 2, '1'},      {11, 1001, true, 2, '0'},     {11, -5, true, 2, '1'},
        {14, 2000, true, 5, '0'},      {17, 0, true, 8, '1'},        {17, 1, true, 8, '0'},
        {17, -1, true, 8, '0'},        {19, 0, true, 0, '1'},        {20, 7, true, 1, '0'},
        {27, 0, true, 16, '1'},        {6, 300, true, 17, 300},      {15, 900, true, 6, '1'},
        {0, 32767, false, 0, 4.999847f}, {0, -32768, false, 0, -5.0f}, {15, 6553, false, 6, 0.99990845f},
        {39, 2534, false, 12, 25.34f}, {43, 6012, false, 13, 60.12f}, {54, -150, false, 27, -1.5f},
        {7, 10000, false, 8, 55.6481f}, {8, 5000, false, 9, 14.6704f},
    };
    // Every case serves a fresh frame with only one record set.
    for (const auto& c : cases) {
        Serve(IG2000Frame().Set(c.record, c.v).bytes, 0);
        EXPECT_EQ(Sample(*board), "");
        // DI values are found in the JSON text, where index 2 with '1' shows as "2":49.
        if (c.is_di)
            EXPECT_EQ(board->ToJson().find("\"" + std::to_string(c.index) + "\":" + std::to_string(int(c.want))) !=
                          std::string::npos,
                      true)
                << "record " << c.record << " v " << c.v << " " << board->ToJson();
        else
            EXPECT_NEAR(board->GetAI(c.index), c.want, 1e-5) << "record " << c.record << " v " << c.v;
    }
    // No output is read back here: GetDO gives -1.
    EXPECT_EQ(board->GetDO(0), -1);
    EXPECT_EQ(board->SampleAI(), 0);
}

// Three driver results are served: 12012, -1 and 5. None of them is the 0 that marks a complete
// frame, so each must leave the cached inputs as they were.
TEST_F(AididoBoards, IG2000KeepsItsCachesWhenTheDriverGivesNoCompleteFrame) {
    auto board = MakeIG2000();
    Serve(IG2000Frame().Set(11, 5000).bytes, 0);
    Sample(*board);
    ASSERT_EQ(board->GetDI(2), '0');
    for (ssize_t result : {ssize_t(12012), ssize_t(-1), ssize_t(5)}) {
        // A zero in record 11 would decode as '1'. DI 2 staying '0' shows nothing was decoded.
        Serve(IG2000Frame().Set(11, 0).bytes, result);
        EXPECT_EQ(Sample(*board), "IG2000HAL sample error\n") << result;
        EXPECT_EQ(board->GetDI(2), '0') << result;
    }
}

TEST_F(AididoBoards, RefreshRequestFollowsEvery61stCompleteRead) {
    auto board = MakeIG2000();
    Serve(IG2000Frame().bytes, 0);
    // The counter belongs to the class: run up to the next refresh first.
    int reads = 0;
    // Earlier boards may have moved the counter, so up to 61 samples are taken to reach a refresh
    // and line up with it.
    while (io_->Requests(tav::kAididoRefresh).empty() && reads < 61) {
        Sample(*board);
        ++reads;
    }
    ASSERT_EQ(io_->Requests(tav::kAididoRefresh).size(), 1u);
    io_->Clear();
    // Sixty complete reads stay one short of the next refresh.
    for (int i = 0; i < 60; ++i) Sample(*board);
    Serve(IG2000Frame().bytes, -1);
    for (int i = 0; i < 5; ++i) Sample(*board);  // failed reads do not count
    EXPECT_TRUE(io_->Requests(tav::kAididoRefresh).empty());
    Serve(IG2000Frame().bytes, 0);
    // This is the 61st complete read; its refresh request carries argument 0.
    Sample(*board);
    auto refresh = io_->Requests(tav::kAididoRefresh);
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(refresh[0].arg, 0u);
    // Right after the 61st read, before anything else reaches the driver.
    const auto reads_seen = io_->Calls(VendorCall::Read);
    // There were 66 reads after Clear: 60 complete, 5 failed and this 1.
    EXPECT_EQ(reads_seen.size(), 66u);
    for (int i = 0; i < 61; ++i) Sample(*board);
    EXPECT_EQ(io_->Requests(tav::kAididoRefresh).size(), 2u);
}

// The block holds the 1-based output number in byte 0 and a 1 in byte 1 only for '1', so 'x' sends
// 0. Bytes 4–5 hold 0x01F4, that is 500, little-endian. Index 254 gives 0xFF, the highest number
// that fits.
TEST_F(AididoBoards, OutputRequestCarriesNumberStateAndPulse) {
    auto board = MakeIG2000();
    struct Case {
        int index;
        char value;
        Bytes want;
    } cases[] = {
        {0, '1', {0x01, 0x01, 0, 0, 0xF4, 0x01, 0, 0}},
        {3, '0', {0x04, 0x00, 0, 0, 0xF4, 0x01, 0, 0}},
        {2, 'x', {0x03, 0x00, 0, 0, 0xF4, 0x01, 0, 0}},
        {254, '1', {0xFF, 0x01, 0, 0, 0xF4, 0x01, 0, 0}},
    };
    for (const auto& c : cases) {
        io_->Clear();
        CaptureStdout();
        EXPECT_EQ(board->WriteDO(c.index, c.value), 0);
        // The printed text numbers outputs from 1.
        EXPECT_EQ(GetCapturedStdout(), "IG2000HAL::WriteDO " + std::to_string(c.index + 1) + " value:" +
                                           std::string(1, c.value) + " ret:0\n");
        const auto requests = io_->Requests(tav::kAididoWriteDo);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].bytes, c.want) << c.index;
    }
    // Output numbers beyond the driver's one byte would wrap onto another
    // output: refused, nothing sent.
    io_->Clear();
    // 255 and 256 would need a number past 0xFF, and negative indexes give 0 or less. Each returns
    // -1 and sends nothing.
    for (int index : {255, 256, -1, -2}) EXPECT_EQ(board->WriteDO(index, '1'), -1) << index;
    EXPECT_TRUE(io_->Requests(tav::kAididoWriteDo).empty());
}

TEST_F(AididoBoards, IG2000PreparesEveryPresentSerialPort) {
    // Replacing the nodes leaves "/dev/aidido" absent, and only three serial ports open.
    io_->nodes = {"/dev/ttyS1", "/dev/ttyS7", "/dev/ttyS19"};
    std::string out;
    auto board = MakeIG2000(&out);
    // The expected text puts the aidido error first, then one line for each port from 2 to 18 that
    // fails to open. Ports 1, 7 and 19 open and print nothing.
    std::string want = "IG2000 error open aidido device file\n";
    for (int n = 2; n <= 18; ++n)
        if (n != 7) want += "error open /dev/ttyS" + std::to_string(n) + "\n";
    EXPECT_EQ(out, want);
    // Each opened port gets one prepare request, in port order.
    const auto requests = io_->Requests(tav::kTtyPrepare);
    ASSERT_EQ(requests.size(), 3u);
    const std::uint32_t ports[] = {1, 7, 19};
    for (std::size_t i = 0; i < 3; ++i) {
        // The block is three little-endian words: port number, 50, then 0xCAFE0485.
        Bytes want_block(12, 0);
        PutU32(want_block, 0, ports[i]);
        PutU32(want_block, 4, 50);
        PutU32(want_block, 8, 0xCAFE0485u);
        EXPECT_EQ(requests[i].bytes, want_block);
        EXPECT_EQ(want_block[8], 0x85);
    }
    // Each opened port is closed again after its request.
    EXPECT_EQ(io_->Calls(VendorCall::Close).size(), 3u);
    // Without its node every sample fails and outputs go nowhere.
    EXPECT_EQ(Sample(*board), "IG2000HAL sample error\n");
    CaptureStdout();
    // WriteDO still returns 0; the driver request's -1 shows only in the printed ret.
    EXPECT_EQ(board->WriteDO(0, '1'), 0);
    EXPECT_EQ(GetCapturedStdout(), "IG2000HAL::WriteDO 1 value:1 ret:-1\n");
}

TEST_F(AididoBoards, IG2000AgainstAPlainFileGetsNoFrameAndNoRequest) {
    tavtest::FakeBoardTree tree;
    tree.AddDevNode("aidido");
    CaptureStdout();
    // No VendorIo is given here, so real libc calls reach the tree's "/dev/aidido".
    IG2000HAL board;  // the libc calls on "/dev/aidido" below the test root
    std::string out = GetCapturedStdout();
    // The node opened, so no aidido open error was printed.
    EXPECT_EQ(out.find("aidido"), std::string::npos) << out;
    // An empty file reads 0 bytes: a "complete frame" of the header alone.
    EXPECT_EQ(Sample(board), "");
    // DI 8 comes from record 17, which reads zero here and decodes as '1'.
    EXPECT_EQ(board.GetDI(8), '1');
    CaptureStdout();
    board.WriteDO(0, '1');
    out = GetCapturedStdout();
    EXPECT_EQ(out, "IG2000HAL::WriteDO 1 value:1 ret:-1\n");  // ENOTTY
}

// The EISU frame starts zero-filled, like the IG2000 one.
Bytes EisuFrame() { return Bytes(EISUHAL::kFrameSize, 0); }

TEST_F(AididoBoards, EisuDecodesChannelsSmokeAndSensors) {
    auto board = MakeEISU();
    Bytes f = EisuFrame();
    // Channels are words from offset 28. 25088 reads active ('1'), while 25089 reads inactive, so
    // the level lies between them.
    PutU32(f, 28, 25088);
    PutU32(f, 28 + 4, 25089);
    PutU32(f, 28 + 44, 1);
    PutU32(f, 76, 30000);
    // The word at 80 gives AI 12 = 1000 × 0.0020855. The word at 84 gives AI 13 = 2 × 0.0020855 =
    // 0.004171.
    PutU32(f, 80, 1000);
    PutU32(f, 84, 2);
    // Sensor j takes its first reading's high and low bytes at 1087 + j and 1097 + j. Its second
    // reading sits at 1107 + j and 1117 + j. Sensor 0's 0x012C (300) gives AI 14 = 150, and sensor
    // 9's 10 gives AI 32 = 5.
    f[1087] = 0x01;
    f[1097] = 0x2C;
    f[1107] = 0x03;
    f[1117] = 0xE8;
    f[1096] = 0x00;
    f[1106] = 0x0A;  // sensor 9, first reading 10
    // For EISU the full 1288-byte length marks a good read, unlike the IG2000's 0.
    Serve(f, 1288);
    EXPECT_EQ(Sample(*board), "");
    EXPECT_NEAR(board->GetAI(0), 3.99996f, 1e-5);
    EXPECT_EQ(board->GetDI(0), '1');
    EXPECT_NEAR(board->GetAI(1), 4.00011f, 1e-5);
    EXPECT_EQ(board->GetDI(1), '0');
    EXPECT_EQ(board->GetDI(11), '1');
    EXPECT_EQ(board->GetDI(12), '0');
    EXPECT_NEAR(board->GetAI(12), 2.0855f, 1e-6);
    EXPECT_NEAR(board->GetAI(13), 0.004171f, 1e-7);
    EXPECT_FLOAT_EQ(board->GetAI(14), 150.0f);
    EXPECT_FLOAT_EQ(board->GetAI(15), 31.0f);
    EXPECT_FLOAT_EQ(board->GetAI(32), 5.0f);
    EXPECT_EQ(board->GetDO(0), -1);
}

TEST_F(AididoBoards, EisuPrintsEachValueInDecodeOrderWithLogFial) {
    auto board = MakeEISU();
    Bytes f = EisuFrame();
    PutU32(f, 80, 1000);
    Serve(f, 1288);
    // With log_fial set, each decoded value prints in decode order, and WriteDO prints its
    // request.
    settings_.Set(log_fial, 1);
    const std::string out = Sample(*board);
    std::string want;
    for (int k = 0; k < 12; ++k) want += "AI " + std::to_string(k) + ":0\n";
    want += "SMOKE  12:49\nAI 12:2.0855 1000 2.0855\nAI 13:0 0 0\n";
    for (int j = 0; j < 10; ++j)
        want += "AI " + std::to_string(14 + 2 * j) + ":0\nAI " + std::to_string(15 + 2 * j) + ":0\n";
    EXPECT_EQ(out, want);
    CaptureStdout();
    board->WriteDO(1, '0');
    EXPECT_EQ(GetCapturedStdout(), "EISUHAL::WriteDO 2 value:0 ret:0\n");
    settings_.Set(log_fial, 0);
    CaptureStdout();
    board->WriteDO(1, '1');
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(io_->Requests(tav::kAididoWriteDo).size(), 2u);
}

TEST_F(AididoBoards, EisuDecodesNothingFromAFailedRead) {
    auto board = MakeEISU();
    Bytes f = EisuFrame();
    // 30000 at channel 0 reads inactive, '0', and 4.78311 V.
    PutU32(f, 28, 30000);
    Serve(f, 1288);
    Sample(*board);
    ASSERT_EQ(board->GetDI(0), '0');
    // The driver fails but leaves other bytes in the buffer: not a sample.
    PutU32(f, 28, 0);
    Serve(f, -1);
    Sample(*board);
    EXPECT_EQ(board->GetDI(0), '0');
    EXPECT_NEAR(board->GetAI(0), 4.78311f, 1e-4);
    // Before any good frame a failed read leaves the caches empty.
    auto fresh = MakeEISU();
    Sample(*fresh);
    EXPECT_EQ(fresh->GetDI(0), -1);
    EXPECT_FLOAT_EQ(fresh->GetAI(0), -1.0f);
}

TEST_F(AididoBoards, EisuCountsEveryReadForTheRefresh) {
    auto board = MakeEISU();
    // Every read fails here, yet the refresh still comes: EISU counts failed reads too.
    Serve(EisuFrame(), -1);
    int reads = 0;
    while (io_->Requests(tav::kAididoRefresh).empty() && reads < 61) {
        Sample(*board);
        ++reads;
    }
    ASSERT_EQ(io_->Requests(tav::kAididoRefresh).size(), 1u);
    for (int i = 0; i < 61; ++i) Sample(*board);
    EXPECT_EQ(io_->Requests(tav::kAididoRefresh).size(), 2u);
}

TEST_F(AididoBoards, EisuWithoutItsNodeSaysSoOnce) {
    // Without nodes, the constructor prints the open error once. Later samples print nothing,
    // inputs stay -1, and WriteDO still returns 0.
    io_->nodes.clear();
    CaptureStdout();
    EISUHAL board(io_);
    EXPECT_EQ(GetCapturedStdout(), "IG2000 error open aidido device file\n");
    EXPECT_EQ(Sample(board), "");
    EXPECT_EQ(board.GetDI(0), -1);
    EXPECT_EQ(board.WriteDO(0, '1'), 0);
}

}  // namespace
