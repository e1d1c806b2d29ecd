/*
 * Tests the board set-up step. A model name picks a row of the board model table, which gives a
 * factory, an optional board name, a serial port count and an auto-detect flag. SetUpBoard then
 * either auto-detects or reads <model>_config.json from the working directory. It reports ok, an
 * exit status, the port count and the created board. The fixture moves into a temporary directory
 * for each test, captures stdout around each run and takes ownership of each returned board.
 */
#include <memory>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hal/board_model.h"
#include "hal/board_setup.h"
#include "hal/fsu_base_hal.h"
#include "support/hal_fake_board.h"
#include "support/test_support.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Lookup is case-sensitive: "DGM" and the empty name fall back to the unicom_su board with 26
// ports. Only unicom_su auto-detects, eisu has 4 ports and dgm has 8.
TEST(BoardModelTable, ModelsNameTheirBoardAndPortCount) {
    struct Case {
        const char* model;
        const char* board_name;
        int ports;
        bool auto_detect;
    } cases[] = {
        {"unicom_su", "unicom_su", 26, true}, {"pelk", "pelk", 26, false},
        {"pelk2", "pelk2", 26, false},        {"ig2100", "unicom_su", 26, false},
        {"ig2000", "unicom_su", 26, false},   {"eisu", "unicom_su", 4, false},
        {"dgm", "dgm", 8, false},             {"hejia", "hejia", 26, false},
        {"tavedge", "unicom_su", 26, false},  {"DGM", "unicom_su", 26, false},
        {"", "unicom_su", 26, false},
    };
    for (const auto& c : cases) {
        // The row is returned by reference, so even an unknown name yields a usable row.
        const tav::BoardModel& row = tav::FindBoardModel(c.model);
        std::unique_ptr<FsuBaseHAL> board(row.create());
        // A null board_name leaves the created board with whatever name it was constructed with.
        if (row.board_name) board->SetBoardName(row.board_name);
        EXPECT_EQ(board->BoardName(), c.board_name) << c.model;
        EXPECT_EQ(row.serial_ports, c.ports) << c.model;
        // The free function must agree with the row's own count.
        EXPECT_EQ(tav::BoardSerialPorts(c.model), c.ports) << c.model;
        EXPECT_EQ(row.auto_detect, c.auto_detect) << c.model;
    }
}

// SetUpBoard reads its description file from the working directory.
class BoardSetUpStep : public ::testing::Test {
protected:
    void SetUp() override {
        // getcwd fails if the path is longer than this buffer, and the assert then stops the test.
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    }
    // Switching back before dir_ is destroyed keeps later tests from running inside a removed
    // directory.
    void TearDown() override { ASSERT_EQ(::chdir(old_cwd_.c_str()), 0); }

    // Only stdout is captured. The board is kept even when ok is false, because it is created
    // before its file is opened.
    tav::BoardSetUp Run(const std::string& model, std::string& out) {
        CaptureStdout();
        tav::BoardSetUp r = tav::SetUpBoard(model);
        out = GetCapturedStdout();
        // boards_ takes ownership of the raw pointer, so the board is deleted at the end of the
        // test while r.board stays valid for the checks.
        boards_.emplace_back(r.board);
        return r;
    }

    tavtest::FakeBoardTree tree_;
    tavtest::TempDir dir_{"tav-board"};
    std::string old_cwd_;
    std::vector<std::unique_ptr<FsuBaseHAL>> boards_;
};

TEST_F(BoardSetUpStep, DefaultModelLoadsItsDescription) {
    const std::string text = R"({"SP":[{"index":0,"dev":"/dev/ttyS1"}]})";
    tavtest::WriteFile(dir_ / "tavedge_config.json", text);
    std::string out;
    const auto r = Run("tavedge", out);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.serial_ports, 26);
    // Each line is printed in a fixed order: file name, raw text, Parse OK, then Load FSU Config
    // OK.
    EXPECT_EQ(out, "tavedge_config.json\n" + text + "\nParse OK\nLoad FSU Config OK!\n");
    EXPECT_EQ(r.board->GetSPDevName(0), "/dev/ttyS1");
}

TEST_F(BoardSetUpStep, SerialPortsBeyondTheRegistryAreNamedAtStartUp) {
    // 0 and the last served index are quiet; the others could never be
    // opened, so each gets its line and start-up goes on.
    const std::string text = R"({"SP":[{"index":0,"dev":"/dev/ttyS1"},{"index":28,"dev":"/dev/ttyS29"},)"
                             R"({"index":29,"dev":"/dev/ttyS30"},{"index":-1,"dev":"/dev/ttyS0"}]})";
    tavtest::WriteFile(dir_ / "tavedge_config.json", text);
    std::string out;
    const auto r = Run("tavedge", out);
    EXPECT_TRUE(r.ok);
    // Only -1 and 29 are reported, and -1 comes first although the file lists 29 first, so the
    // reports follow index order rather than file order.
    EXPECT_EQ(out, "tavedge_config.json\n" + text +
                       "\nParse OK\nLoad FSU Config OK!\n"
                       "Board description: SP entry index -1 (\"/dev/ttyS0\") is outside the serial ports 0..28 "
                       "and is not used\n"
                       "Board description: SP entry index 29 (\"/dev/ttyS30\") is outside the serial ports 0..28 "
                       "and is not used\n");
    // The last served index, 28, is stored and can be looked up.
    EXPECT_EQ(r.board->GetSPDevName(28), "/dev/ttyS29");
}

// The DI entry at index 5 in unicom_su_config.json must not appear, which shows the file is
// ignored for this model.
TEST_F(BoardSetUpStep, UnicomSuDetectsAndReadsNoFile) {
    tavtest::WriteFile(dir_ / "unicom_su_config.json", "{\"DI\":[{\"index\":5,\"dev\":\"/x\"}]}");
    tree_.AddBoardEntry("di1", "1");
    std::string out;
    const auto r = Run("unicom_su", out);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(out, "/sys/unicom_su/di1\nAuto Detect Done \n");
    // The entry di1 lands at index 0, one below its numeric suffix.
    EXPECT_EQ(r.board->DIPaths(), (FsuBaseHAL::PathMap{{0, "/sys/unicom_su/di1"}}));
}

// A non-object description is only reported: ok stays true and no Parse OK line is printed.
TEST_F(BoardSetUpStep, DescriptionThatIsNoObjectIsReportedAndStartUpGoesOn) {
    tavtest::WriteFile(dir_ / "tavedge_config.json", "[1, 2]");
    std::string out;
    const auto r = Run("tavedge", out);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(out, "tavedge_config.json\n[1, 2]\nLoad FSU Config Failed!\n");
}

// pelk2 has no file here, so set-up stops with exit status 1 after printing the name it looked
// for.
TEST_F(BoardSetUpStep, MissingOrBrokenDescriptionEndsStartUp) {
    std::string out;
    auto r = Run("pelk2", out);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(out, "pelk2_config.json\nFSU Config file not found!\n");
    EXPECT_EQ(r.board->BoardName(), "pelk2");  // the board exists before its file is opened

    // This text is cut off inside an array, so parsing fails and start-up ends with status 1.
    tavtest::WriteFile(dir_ / "dgm_config.json", "{\"SP\": [");
    tree_.AddDevNode("usart13");  // the DGM board's controller line opens quietly
    r = Run("dgm", out);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(out, "dgm_config.json\n{\"SP\": [\nParse FSU Config Failed!\n");
}

}  // namespace
