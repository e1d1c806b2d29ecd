// Pelk: inputs from a System V segment the test owns, outputs through a
// relay script under the test root.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "settings/settings.h"
#include "hal/pelk_hal.h"
#include "support/hal_fake_board.h"
#include "support/test_support.h"
#include "support/settings_override.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Keys of this test process only.
key_t PrivateKey(int n) { return static_cast<key_t>(0x5E000000 | ((::getpid() & 0xFFFF) << 4) | n); }

// A segment as the publishing program makes it; removed at the end.
class Segment {
public:
    // IPC_EXCL makes shmget fail if any segment already sits at the key, so the test never reuses
    // a leftover one; on that failure id_ is -1, bytes_ stays null and ok() reports false.
    explicit Segment(key_t key) {
        id_ = shmget(key, PelkHAL::kSegmentSize, IPC_CREAT | IPC_EXCL | 0600);
        if (id_ >= 0) bytes_ = static_cast<unsigned char*>(shmat(id_, nullptr, 0));
    }
    // Detaches first, then marks the segment for removal; the system drops it only after the last
    // attachment ends, so a board still attached keeps its memory until it detaches.
    ~Segment() {
        if (bytes_) shmdt(bytes_);
        if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
    }
    // Covers both failure shapes: shmget failed (bytes_ never set) or shmat failed and returned
    // (void*)-1.
    bool ok() const { return bytes_ != nullptr && bytes_ != reinterpret_cast<unsigned char*>(-1); }
    unsigned char* bytes() { return bytes_; }
    // memcpy allows unaligned offsets such as 12 or 56; there is no bounds check, so offset + 4
    // must stay within PelkHAL::kSegmentSize.
    void Float(std::size_t offset, float v) { std::memcpy(bytes_ + offset, &v, sizeof v); }
    // Number of processes attached, the test's own attachment included: 2 means a board is
    // attached as well, 1 means only the test is. If IPC_STAT fails, ds stays zeroed and 0 is
    // returned.
    int Attached() const {
        shmid_ds ds{};
        shmctl(id_, IPC_STAT, &ds);
        return static_cast<int>(ds.shm_nattch);
    }

private:
    int id_ = -1;
    unsigned char* bytes_ = nullptr;
};

// A parse failure is recorded as a non-fatal test failure that shows the text, and the value is
// returned anyway.
Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
    return v;
}

class Pelk : public ::testing::Test {
protected:
    tavtest::SettingOverrides settings_;  // options this test set, put back after it
    // segment_ is built before SetUp runs, so the board finds a segment at its only key; capturing
    // stderr proves the constructor reports nothing when that first key succeeds.
    void SetUp() override {
        ResetSettingsToInitialValues();
        ASSERT_TRUE(segment_.ok());
        CaptureStderr();
        board_ = std::make_unique<PelkHAL>(std::vector<key_t>{PrivateKey(1)});
        ASSERT_EQ(GetCapturedStderr(), "");
    }
    void TearDown() override { ResetSettingsToInitialValues(); }

    // Swallows whatever ParseConfig prints and passes its result through.
    int Parse(PelkHAL& board, const std::string& text) {
        CaptureStdout();
        const int r = board.ParseConfig(ParseJson(text));
        GetCapturedStdout();
        return r;
    }
    std::string SampleDI() {
        CaptureStdout();
        EXPECT_EQ(board_->SampleDI(), 0);
        return GetCapturedStdout();
    }

    tavtest::FakeBoardTree tree_;
    // Declared before board_, so board_ is destroyed (and detaches) before the segment is removed.
    Segment segment_{PrivateKey(1)};
    std::unique_ptr<PelkHAL> board_;
};

// DI 0..3 read '1' when their bit in byte 4 is clear. With mode 0, DI 2 and 3 use byte 4 bits 2
// and 3; with any other mode they use byte 6 bits 0 and 1. For example, bytes 0x0C/0x01 with modes
// 2/0 give DI 2 '0' from byte 6 bit 0 and DI 3 '0' from byte 4 bit 3, so "1100". The printed
// values 48/49 are '0'/'1', under one-based names.
TEST_F(Pelk, InputsAreActiveLowFromEitherPlace) {
    struct Case {
        unsigned char byte4, byte6;
        int di2_mode, di3_mode;
        const char* want;  // DI 0..3
        const char* printed;
    } cases[] = {
        {0x00, 0x00, 0, 0, "1111", "di3: mode:0 value:49\ndi4: mode:0 value:49\n"},
        {0x0F, 0x00, 0, 0, "0000", "di3: mode:0 value:48\ndi4: mode:0 value:48\n"},
        {0x04, 0x00, 0, 0, "1101", "di3: mode:0 value:48\ndi4: mode:0 value:49\n"},
        {0x04, 0x00, 1, 0, "1111", "di3: mode:1 value:49\ndi4: mode:0 value:49\n"},
        {0x00, 0x02, 0, 5, "1110", "di3: mode:0 value:49\ndi4: mode:5 value:48\n"},
        {0x0C, 0x01, 2, 0, "1100", "di3: mode:2 value:48\ndi4: mode:0 value:48\n"},
    };
    for (const auto& c : cases) {
        // A fresh board for each case, so modes parsed for one case cannot carry into the next.
        PelkHAL board(std::vector<key_t>{PrivateKey(1)});
        Parse(board, "{\"DI\":[{\"index\":2,\"mode\":" + std::to_string(c.di2_mode) +
                         "},{\"index\":3,\"mode\":" + std::to_string(c.di3_mode) + "}]}");
        segment_.bytes()[4] = c.byte4;
        segment_.bytes()[6] = c.byte6;
        CaptureStdout();
        EXPECT_EQ(board.SampleDI(), 0);
        EXPECT_EQ(GetCapturedStdout(), c.printed);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(board.GetDI(k), c.want[k]) << k << " " << c.printed;
    }
}

// AI k is the float at offset 12 + 4·k: offset 56 is AI 11. AI 5 was never written and reads 0,
// since a new segment starts zero-filled. log_fial set to 1 turns on the "ai N is" lines.
TEST_F(Pelk, AnalogueInputsAreTheSegmentsFloats) {
    segment_.Float(12, 23.5f);
    segment_.Float(56, -7.25f);
    settings_.Set(log_fial, 1);
    CaptureStdout();
    EXPECT_EQ(board_->SampleAI(), 0);
    const std::string out = GetCapturedStdout();
    EXPECT_FLOAT_EQ(board_->GetAI(0), 23.5f);
    EXPECT_FLOAT_EQ(board_->GetAI(11), -7.25f);
    EXPECT_FLOAT_EQ(board_->GetAI(5), 0.0f);
    EXPECT_NE(out.find("ai 0 is 23.500000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ai 11 is -7.250000\n"), std::string::npos) << out;
    // A half-written or broken value never reaches the cache.
    segment_.Float(12, std::numeric_limits<float>::quiet_NaN());
    // NaN at AI 0 and infinity at AI 1 are dropped, so AI 0 keeps 23.5 and AI 1 keeps 0.
    segment_.Float(16, std::numeric_limits<float>::infinity());
    settings_.Set(log_fial, 0);
    board_->SampleAI();
    EXPECT_FLOAT_EQ(board_->GetAI(0), 23.5f);
    EXPECT_FLOAT_EQ(board_->GetAI(1), 0.0f);
    // An output that was never written reads -1, and sampling outputs still succeeds.
    EXPECT_EQ(board_->GetDO(0), -1);
    EXPECT_EQ(board_->SampleDO(), 0);
}

// Shows how modes are parsed. Numeric strings count ("7x" gives 7), and a missing or null mode
// gives 0. Only indexes 2 and 3 matter, and entries that are not objects, or whose index or mode
// is not usable, are skipped while later entries still apply. A DI value that is an object, not an
// array, is ignored; parsing still returns 0.
TEST_F(Pelk, ModesComeFromTheDescriptionsInputEntries) {
    struct Case {
        const char* di;
        int di2, di3;
    } cases[] = {
        {"[{\"index\":\"3\",\"mode\":\"1\"}]", 0, 1},
        {"[{\"index\":3}]", 0, 0},
        {"[{\"index\":2,\"mode\":null}]", 0, 0},
        {"[{\"index\":2,\"mode\":\"7x\"},{\"index\":4,\"mode\":1}]", 7, 0},
        {"[5, \"x\", null, [1], {\"index\":{},\"mode\":1}, {\"index\":3,\"mode\":[2]}, {\"index\":3,\"mode\":2}]", 0, 2},
        {"{\"index\":2,\"mode\":1}", 0, 0},
    };
    for (const auto& c : cases) {
        PelkHAL board(std::vector<key_t>{PrivateKey(1)});
        EXPECT_EQ(Parse(board, std::string("{\"DI\":") + c.di + "}"), 0) << c.di;
        EXPECT_EQ(board.Di2Mode(), c.di2) << c.di;
        EXPECT_EQ(board.Di3Mode(), c.di3) << c.di;
    }
    // The base parsing still runs: serial ports and "dev" members are kept.
    Parse(*board_, "{\"DI\":[{\"index\":2,\"mode\":1,\"dev\":\"/x\"}],\"SP\":[{\"index\":0,\"dev\":\"/dev/ttyS1\"}]}");
    EXPECT_EQ(board_->GetSPDevName(0), "/dev/ttyS1");
    EXPECT_EQ(board_->DIPaths().at(2), "/x");
}

// Keys are tried in order until one attaches. The single stderr line shows the first key failed
// and the third was never tried. Byte 4 bit 0 set makes DI 0 read '0'.
TEST(PelkKeys, SegmentAtTheSecondKeyIsFoundAfterOneFailure) {
    Segment second(PrivateKey(3));
    ASSERT_TRUE(second.ok());
    second.bytes()[4] = 0x01;
    CaptureStderr();
    PelkHAL board(std::vector<key_t>{PrivateKey(2), PrivateKey(3), PrivateKey(4)});
    EXPECT_EQ(GetCapturedStderr(), "PelkHAL::find Shared memory failed: No such file or directory\n");
    EXPECT_TRUE(board.Attached());
    EXPECT_EQ(board.BoardName(), "pelk");
    CaptureStdout();
    board.SampleDI();
    GetCapturedStdout();
    EXPECT_EQ(board.GetDI(0), '0');
    EXPECT_EQ(second.Attached(), 2);
}

// The attach count rises to 2 while the board exists and falls back to 1 once it is gone.
TEST(PelkKeys, DetachesItsSegmentWhenDestroyed) {
    Segment segment(PrivateKey(5));
    ASSERT_TRUE(segment.ok());
    {
        PelkHAL board(std::vector<key_t>{PrivateKey(5)});
        EXPECT_EQ(segment.Attached(), 2);
    }
    EXPECT_EQ(segment.Attached(), 1);
}

// Each of the three failed keys gets its own message. Without a segment, SampleDI prints one line
// per round and SampleAI prints nothing, yet both return 0; inputs then read -1.
TEST(PelkKeys, WithoutASegmentInputsSaySoAndAnalogueStaysQuiet) {
    CaptureStderr();
    PelkHAL board(std::vector<key_t>{PrivateKey(6), PrivateKey(7), PrivateKey(8)});
    EXPECT_EQ(GetCapturedStderr(),
              "PelkHAL::find Shared memory failed: No such file or directory\n"
              "PelkHAL::find OLD Shared memory failed: No such file or directory\n"
              "PelkHAL::find NEW Shared memory failed: No such file or directory\n");
    EXPECT_FALSE(board.Attached());
    for (int round = 0; round < 2; ++round) {
        CaptureStdout();
        EXPECT_EQ(board.SampleDI(), 0);
        EXPECT_EQ(board.SampleAI(), 0);
        EXPECT_EQ(GetCapturedStdout(), "shmp is null, can't get di data\n");
    }
    EXPECT_EQ(board.GetDI(0), -1);
    EXPECT_FLOAT_EQ(board.GetAI(0), -1.0f);
}

// Output k reaches the script as argument k + 1, so 254 becomes 255; each logged line begins with
// the argument count, 2.
TEST_F(Pelk, OutputsRunTheRelayScriptWithItsTwoArguments) {
    // Units carry the script with and without a "#!" line; a shell runs
    // either, so the board does too.
    struct Case {
        const char* what;
        const char* first_line;
    } cases[] = {{"with #!", "#!/bin/sh\n"}, {"plain shell text", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tavtest::TempDir logs("tav-relay");
        const std::string log = logs / "calls";
        const std::string script = tree_.WriteSystemFile(
            PelkHAL::kRelayScript, std::string(c.first_line) + "echo \"$# [$1] [$2]\" >> " + log + "\n");
        // Without the execute bit the run fails with "Permission denied", as the next test shows.
        ASSERT_EQ(::chmod(tree_.Physical(script).c_str(), 0755), 0);
        settings_.Set(log_fial, 1);
        CaptureStdout();
        EXPECT_EQ(board_->WriteDO(0, '0'), 0);
        EXPECT_EQ(board_->WriteDO(2, '1'), 0);
        EXPECT_EQ(board_->WriteDO(254, '1'), 0);
        EXPECT_EQ(GetCapturedStdout(),
                  "PelkHAL::WriteDO 1 value:0\nPelkHAL::WriteDO 3 value:1\nPelkHAL::WriteDO 255 value:1\n");
        // Waited for: the script has run by the time WriteDO returns.
        EXPECT_EQ(tavtest::ReadFile(log), "2 [1] [0]\n2 [3] [1]\n2 [255] [1]\n");
        // Anything but a plain '0'/'1' for a known output never reaches it.
        struct Refused {
            int index;
            char value;
        } refused[] = {{0, '*'}, {0, ';'}, {0, ' '}, {-1, '1'}, {255, '0'}, {1, '\0'}};
        for (const auto& r : refused) EXPECT_EQ(board_->WriteDO(r.index, r.value), -1) << r.index;
        EXPECT_EQ(tavtest::ReadFile(log), "2 [1] [0]\n2 [3] [1]\n2 [255] [1]\n");
    }
}

TEST_F(Pelk, ScriptThatCannotBeStartedIsReportedAndFails) {
    // Missing, or there but not executable (a shell would refuse it too):
    // the caller learns the output was not switched, and the log says why.
    struct Case {
        const char* what;
        bool present;
        const char* reason;
    } cases[] = {{"missing", false, "No such file or directory"}, {"not executable", true, "Permission denied"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed before each case, so the "missing" case never sees the file left by the case
        // before it.
        tree_.Remove(PelkHAL::kRelayScript);
        if (c.present) {
            const std::string script = tree_.WriteSystemFile(PelkHAL::kRelayScript, "#!/bin/sh\nexit 0\n");
            ASSERT_EQ(::chmod(tree_.Physical(script).c_str(), 0644), 0);
        }
        CaptureStderr();
        // Index 1 is reported as output 2, followed by the errno text for the failed start.
        EXPECT_EQ(board_->WriteDO(1, '1'), -1);
        EXPECT_EQ(GetCapturedStderr(), std::string("PelkHAL::WriteDO 2 value:1 cannot run ") + PelkHAL::kRelayScript +
                                           ": " + c.reason + "\n");
    }
}

}  // namespace
