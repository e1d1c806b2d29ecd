/*
 * Tests FsuBaseHAL, which keeps an index-to-path map per channel kind and caches the values it
 * samples from those paths. The maps are filled either by ParseConfig from a JSON description or
 * by AutoDetect from the driver tree and /dev nodes. SampleDI, SampleAI and Sample read the files
 * into caches that GetDI, GetDO, GetAI and ToJson report. WriteDO goes out through the SPGpio
 * gate. FakeBoardTree redirects the system paths, and settings are reset before and after each
 * test because log_fial changes what sampling prints.
 */
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "settings/settings.h"
#include "hal/fsu_base_hal.h"
#include "support/hal_fake_board.h"
#include "support/settings_override.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Comments in the text are accepted because collectComments is true. A parse failure fails the
// test but still returns whatever value the reader produced.
Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(text, v, true)) << text;
    return v;
}

class BoardLayer : public ::testing::Test {
protected:
    tavtest::SettingOverrides settings_;  // options this test set, put back after it
    void SetUp() override { ResetSettingsToInitialValues(); }
    void TearDown() override { ResetSettingsToInitialValues(); }

    // Parses a description while capturing what it prints.
    int Parse(FsuBaseHAL& hal, const std::string& text, std::string* out = nullptr) {
        CaptureStdout();
        const int r = hal.ParseConfig(ParseJson(text));
        const std::string printed = GetCapturedStdout();
        if (out) *out = printed;
        return r;
    }

    tavtest::FakeBoardTree tree_;
    FsuBaseHAL hal_;
};

// A fresh object reports absent channels as -1, -1.0f or an empty device name.
TEST_F(BoardLayer, ConstructedEmptyAsUnicomSu) {
    EXPECT_EQ(hal_.BoardName(), "unicom_su");
    EXPECT_EQ(hal_.GetDI(0), -1);
    EXPECT_EQ(hal_.GetDO(0), -1);
    EXPECT_EQ(hal_.GetAI(0), -1.0f);
    EXPECT_EQ(hal_.GetSPDevName(0), "");
}

// Index "3" as text and 3 as a number fall on the same key, so /b replaces /a. A numeric dev is
// stored as its text "7", and the unknown member and the extra "mode" key are ignored.
TEST_F(BoardLayer, ParseConfigFillsEveryMapAndLaterEntriesWin) {
    std::string out;
    const int r = Parse(hal_, R"({
        // comments are accepted
        "DI": [{"index": "3", "dev": "/a"}, {"index": 3, "dev": "/b"}, {"index": 0, "dev": 7}],
        "DO": [{"index": 1, "dev": "/do1"}],
        "AI": [{"index": "2", "dev": "/ai2"}],
        "SP": [{"index": 0, "dev": "/dev/ttyS1", "mode": 9}],
        "SPI": [{"index": 0, "dev": "/dev/spi"}],
        "CAN": [{"index": 1, "dev": "/dev/can"}],
        "I2C": [{"index": 2, "dev": "/dev/i2c"}],
        "Other": 5
    })", &out);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "Parse OK\n");
    EXPECT_EQ(hal_.DIPaths(), (FsuBaseHAL::PathMap{{0, "7"}, {3, "/b"}}));
    EXPECT_EQ(hal_.DOPaths(), (FsuBaseHAL::PathMap{{1, "/do1"}}));
    EXPECT_EQ(hal_.AIPaths(), (FsuBaseHAL::PathMap{{2, "/ai2"}}));
    EXPECT_EQ(hal_.GetSPDevName(0), "/dev/ttyS1");
    EXPECT_EQ(hal_.SPIPaths(), (FsuBaseHAL::PathMap{{0, "/dev/spi"}}));
    EXPECT_EQ(hal_.CANPaths(), (FsuBaseHAL::PathMap{{1, "/dev/can"}}));
    EXPECT_EQ(hal_.I2CPaths(), (FsuBaseHAL::PathMap{{2, "/dev/i2c"}}));
}

// Index text is read like strtol: leading blanks and a sign are allowed and parsing stops at the
// first non-digit, so "2abc" gives 2 and text without digits gives 0. A number such as 4.0 becomes
// 4, and true becomes 0.
TEST_F(BoardLayer, ParseConfigIndexTextReadsLikeStrtol) {
    struct Case {
        const char* index;
        int expected;
    } cases[] = {{"\"2abc\"", 2}, {"\"abc\"", 0}, {"\"-1\"", -1}, {"\"  +7\"", 7},
                 {"4.0", 4},      {"true", 0},    {"\"\"", 0}};
    for (const auto& c : cases) {
        FsuBaseHAL hal;
        ASSERT_EQ(Parse(hal, std::string(R"({"DI":[{"index":)") + c.index + R"(,"dev":"/x"}]})"), 0);
        EXPECT_EQ(hal.DIPaths(), (FsuBaseHAL::PathMap{{c.expected, "/x"}})) << c.index;
    }
}

// Each entry without a usable index and dev is skipped: missing or null fields, non-object
// entries, an array index, an object dev, or an index too large for int. A member that is not an
// array leaves its map empty, yet the call still returns 0.
TEST_F(BoardLayer, ParseConfigSkipsBadEntriesAndMembers) {
    std::string out;
    const int r = Parse(hal_, R"({
        "DI": [{"index": 1}, {"index": 2, "dev": null}, {"dev": "/no-index"},
               {"index": null, "dev": "/null-index"}, 5, "text", [1, 2],
               {"index": [1], "dev": "/array-index"}, {"index": 3, "dev": {"a": 1}},
               {"index": "99999999999", "dev": "/too-big"}, {"index": 4, "dev": "/ok"}],
        "DO": {"index": 0, "dev": "/object-not-array"},
        "AI": null,
        "SP": "nope"
    })", &out);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "Parse OK\n");
    EXPECT_EQ(hal_.DIPaths(), (FsuBaseHAL::PathMap{{4, "/ok"}}));
    EXPECT_TRUE(hal_.DOPaths().empty());
    EXPECT_TRUE(hal_.AIPaths().empty());
    EXPECT_TRUE(hal_.SPPaths().empty());
}

TEST_F(BoardLayer, ParseConfigWithoutMembersStillSaysParseOk) {
    std::string out;
    EXPECT_EQ(Parse(hal_, "{}", &out), 0);
    EXPECT_EQ(out, "Parse OK\n");
}

// A non-object top level returns non-zero and prints nothing itself; the calling step prints the
// failure line.
TEST_F(BoardLayer, ParseConfigOfANonObjectTopLevelReportsFailure) {
    for (const char* text : {"[1,2]", "5", "\"text\"", "null", "[{\"DI\":[]}]"}) {
        FsuBaseHAL hal;
        std::string out;
        EXPECT_NE(Parse(hal, text, &out), 0) << text;
        EXPECT_EQ(out, "") << text;
        EXPECT_TRUE(hal.DIPaths().empty());
    }
}

// For entries in the driver tree, the index is the numeric suffix minus one, so di0 becomes -1 and
// di1 becomes 0, and unmatched names are still printed. For /dev, only names starting with a known
// prefix count. unicomSPI0 goes to SPI, not SP, and unknown kinds, ttyS0 and notunicomSP4 are
// neither stored nor printed.
TEST_F(BoardLayer, AutoDetectClassifiesTheDriverTreeAndDeviceNodes) {
    for (const char* name : {"di1", "di2", "do1", "ai3", "di0", "version", "audio"})
        tree_.AddBoardEntry(name);
    for (const char* name : {"unicomSP1", "unicomSP12", "unicomSPI0", "unicomI2C2", "unicomCAN3",
                             "unicomXYZ1", "ttyS0", "notunicomSP4"})
        tree_.AddDevNode(name);

    CaptureStdout();
    EXPECT_EQ(hal_.AutoDetect(), 0);
    const std::string out = GetCapturedStdout();

    EXPECT_EQ(hal_.DIPaths(), (FsuBaseHAL::PathMap{{-1, "/sys/unicom_su/di0"},
                                                   {0, "/sys/unicom_su/di1"},
                                                   {1, "/sys/unicom_su/di2"}}));
    EXPECT_EQ(hal_.DOPaths(), (FsuBaseHAL::PathMap{{0, "/sys/unicom_su/do1"}}));
    EXPECT_EQ(hal_.AIPaths(), (FsuBaseHAL::PathMap{{2, "/sys/unicom_su/ai3"}}));
    EXPECT_EQ(hal_.SPPaths(), (FsuBaseHAL::PathMap{{0, "/dev/unicomSP1"}, {11, "/dev/unicomSP12"}}));
    EXPECT_EQ(hal_.SPIPaths(), (FsuBaseHAL::PathMap{{-1, "/dev/unicomSPI0"}}));
    EXPECT_EQ(hal_.I2CPaths(), (FsuBaseHAL::PathMap{{1, "/dev/unicomI2C2"}}));
    EXPECT_EQ(hal_.CANPaths(), (FsuBaseHAL::PathMap{{2, "/dev/unicomCAN3"}}));

    // Every tree entry on its own line, matched or not; one line per node found.
    for (const char* line : {"/sys/unicom_su/di1\n", "/sys/unicom_su/di0\n", "/sys/unicom_su/version\n",
                             "/sys/unicom_su/audio\n", "0 /dev/unicomSP1\n", "11 /dev/unicomSP12\n",
                             "-1 /dev/unicomSPI0\n", "1 /dev/unicomI2C2\n", "2 /dev/unicomCAN3\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
    EXPECT_EQ(out.find("unicomXYZ1"), std::string::npos);
    EXPECT_EQ(out.find("not found"), std::string::npos);
    // The 18 characters are "Auto Detect Done " and its newline, so that line must come last.
    EXPECT_EQ(out.substr(out.size() - 18), "Auto Detect Done \n");
    // The last driver-tree line comes before the first /dev line, so the tree is printed before
    // the nodes.
    EXPECT_LT(out.rfind("/sys/unicom_su/"), out.find("/dev/unicom"));
}

// A missing driver tree prints one not found line, and the /dev scan still fills the serial ports.
TEST_F(BoardLayer, AutoDetectWithoutTheDriverTreeStillScansDev) {
    tree_.AddDevNode("unicomSP2");
    CaptureStdout();
    EXPECT_EQ(hal_.AutoDetect(), 0);
    EXPECT_EQ(GetCapturedStdout(), "/sys/unicom_su/ not found\n1 /dev/unicomSP2\nAuto Detect Done \n");
    EXPECT_TRUE(hal_.DIPaths().empty());
    EXPECT_EQ(hal_.GetSPDevName(1), "/dev/unicomSP2");
}

TEST_F(BoardLayer, AutoDetectWithNothingAtAll) {
    CaptureStdout();
    EXPECT_EQ(hal_.AutoDetect(), 0);
    EXPECT_EQ(GetCapturedStdout(), "/sys/unicom_su/ not found\nAuto Detect Done \n");
}

// The results fit reading the text as an integer: zero, empty or non-numeric text gives '0' and
// anything else gives '1'. A missing file reads as "-1" and so gives '1'. Case i is index i at
// file di(i+1), so the missing case 7 is di8.
TEST_F(BoardLayer, DIFileContentsAsTable) {
    struct Case {
        std::optional<std::string> text;  // nullopt: no file
        std::int8_t expected;
    } const cases[] = {{"0\n", '0'}, {"1\n", '1'},          {"5", '1'},
                       {"", '0'},     {"abc", '0'},           {"-3", '1'},
                       {" 0 ", '0'},  {std::nullopt, '1'},    {std::string("0\0" "1", 3), '0'}};
    // Each case gets index i pointing at di(i+1). The entries are joined with commas, and the
    // closing brackets are added at the Parse call.
    std::string description = R"({"DI":[)";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string path = "/sys/unicom_su/di" + std::to_string(i + 1);
        if (cases[i].text) tree_.WriteSystemFile(path, *cases[i].text);
        description += (i ? "," : "") + std::string(R"({"index":)") + std::to_string(i) +
                       R"(,"dev":")" + path + "\"}";
    }
    ASSERT_EQ(Parse(hal_, description + "]}"), 0);

    CaptureStdout();
    EXPECT_EQ(hal_.SampleDI(), 0);
    const std::string out = GetCapturedStdout();
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(hal_.GetDI(static_cast<int>(i)), cases[i].expected) << "case " << i;
    // The unreadable file says so on every sampling; nothing else is printed
    // while log_fial is off.
    EXPECT_EQ(out, "读取 /sys/unicom_su/di8 失败！\n");
}

// With log_fial set, DI prints its stored character as a number (49 for '1'), while DO and AI
// print their parsed values.
TEST_F(BoardLayer, SamplingPrintsValuesUnderLogFial) {
    tree_.WriteSystemFile("/b/di", "1\n");
    tree_.WriteSystemFile("/b/do", "1\n");
    tree_.WriteSystemFile("/b/ai", "23.5\n");
    ASSERT_EQ(Parse(hal_, R"({"DI":[{"index":0,"dev":"/b/di"}],"DO":[{"index":0,"dev":"/b/do"}],
                             "AI":[{"index":0,"dev":"/b/ai"}]})"), 0);
    settings_.Set(log_fial, 1);
    CaptureStdout();
    hal_.Sample();
    // SampleDI runs SampleDO before SampleAI.
    EXPECT_EQ(GetCapturedStdout(), "DI:0 Value:49\nDO:0 Value:1\nAI:0 Value:23.5\n");
}

// DI keeps the file's character, so '1' reads as 49. DO keeps the parsed number cut to one signed
// byte, so 300 becomes 300 - 256 = 44.
TEST_F(BoardLayer, GetDOIsANumberWhereGetDIIsACharacter) {
    tree_.WriteSystemFile("/b/di", "1");
    tree_.WriteSystemFile("/b/do", "1");
    tree_.WriteSystemFile("/b/do2", "300");
    ASSERT_EQ(Parse(hal_, R"({"DI":[{"index":0,"dev":"/b/di"}],
                             "DO":[{"index":0,"dev":"/b/do"},{"index":1,"dev":"/b/do2"},
                                   {"index":2,"dev":"/b/missing"}]})"), 0);
    CaptureStdout();
    hal_.SampleDI();  // samples the outputs too
    GetCapturedStdout();
    EXPECT_EQ(hal_.GetDI(0), 49);
    EXPECT_EQ(hal_.GetDO(0), 1);
    EXPECT_EQ(hal_.GetDO(1), 44);  // low byte of 300
    // An unreadable output and an absent one look the same: -1 as a signed
    // byte, whatever the platform's char.
    EXPECT_EQ(hal_.GetDO(2), -1);
    EXPECT_EQ(hal_.GetDO(3), -1);
    EXPECT_EQ(hal_.GetDI(1), -1);
}

// A text that parses to a non-finite float, including 1e300 which overflows float, leaves the
// earlier cached value as it is. A value that was never finite stays absent at -1.
TEST_F(BoardLayer, AIFileHoldingNonFiniteTextKeepsThePreviousValue) {
    tree_.WriteSystemFile("/b/ai0", "12.25\n");
    tree_.WriteSystemFile("/b/ai1", "nan\n");
    tree_.WriteSystemFile("/b/ai2", "-1\n");
    ASSERT_EQ(Parse(hal_, R"({"AI":[{"index":0,"dev":"/b/ai0"},{"index":1,"dev":"/b/ai1"},
                             {"index":2,"dev":"/b/ai2"},{"index":3,"dev":"/b/none"}]})"), 0);
    CaptureStdout();
    hal_.SampleAI();
    EXPECT_EQ(hal_.GetAI(0), 12.25f);
    EXPECT_EQ(hal_.GetAI(1), -1.0f);  // never sampled to a finite value: absent
    EXPECT_EQ(hal_.GetAI(2), -1.0f);
    EXPECT_EQ(hal_.GetAI(3), -1.0f);  // unreadable: "-1"

    // Each bad text is sampled in turn and must leave the 12.25 from the first sampling.
    for (const char* bad : {"nan", "inf", "-inf", "1e300", "NAN\n"}) {
        tree_.WriteSystemFile("/b/ai0", bad);
        hal_.SampleAI();
        EXPECT_EQ(hal_.GetAI(0), 12.25f) << bad;
    }
    tree_.WriteSystemFile("/b/ai0", "7.5");
    hal_.SampleAI();
    GetCapturedStdout();
    EXPECT_EQ(hal_.GetAI(0), 7.5f);
    // Since non-finite values are never cached, the JSON text can never contain nan.
    EXPECT_EQ(hal_.ToJson().find("nan"), std::string::npos);
}

// Reads stop at 4096 bytes or at the first NUL byte. A missing file gives the text "-1" and prints
// a failure line, which is what the DI and AI caches then parse.
TEST_F(BoardLayer, ReadSysFileStopsAtTheByteCountOrTheFirstNul) {
    const std::string full(4096, '7');
    tree_.WriteSystemFile("/b/full", full);
    tree_.WriteSystemFile("/b/long", std::string(5000, '3'));
    tree_.WriteSystemFile("/b/nul", std::string("12\0" "34", 5));
    tree_.WriteSystemFile("/b/empty", "");
    EXPECT_EQ(hal_.ReadSysFile("/b/full"), full);
    EXPECT_EQ(hal_.ReadSysFile("/b/long"), std::string(4096, '3'));
    EXPECT_EQ(hal_.ReadSysFile("/b/nul"), "12");
    EXPECT_EQ(hal_.ReadSysFile("/b/empty"), "");
    CaptureStdout();
    EXPECT_EQ(hal_.ReadSysFile("/b/missing"), "-1");
    EXPECT_EQ(GetCapturedStdout(), "读取 /b/missing 失败！\n");
}

// Keys at each level are in byte order and the text ends in a newline. The -1 entry reads the same
// file as index 0, and di10's "7" counts as non-zero, so it stores '1' as 49.
TEST_F(BoardLayer, ToJsonExactTextBeforeAndAfterSampling) {
    EXPECT_EQ(hal_.ToJson(), "{\"AI\":{},\"DI\":{},\"DO\":{}}\n");

    tree_.WriteSystemFile("/b/di0", "1\n");
    tree_.WriteSystemFile("/b/di2", "0\n");
    tree_.WriteSystemFile("/b/di10", "7\n");
    tree_.WriteSystemFile("/b/ai0", "23.5\n");
    tree_.WriteSystemFile("/b/do0", "1\n");
    ASSERT_EQ(Parse(hal_, R"({"DI":[{"index":0,"dev":"/b/di0"},{"index":2,"dev":"/b/di2"},
                                    {"index":10,"dev":"/b/di10"},{"index":-1,"dev":"/b/di0"}],
                             "AI":[{"index":0,"dev":"/b/ai0"}],
                             "DO":[{"index":0,"dev":"/b/do0"}]})"), 0);
    hal_.SampleDI();
    hal_.SampleAI();
    // Members sorted byte-wise: "-1" < "0" < "10" < "2".
    EXPECT_EQ(hal_.ToJson(),
              "{\"AI\":{\"0\":23.5},\"DI\":{\"-1\":49,\"0\":49,\"10\":49,\"2\":48},\"DO\":{\"0\":1}}\n");
}

// An index not in the map returns -1 silently, a written file returns 0, and a file that cannot be
// opened returns 1.
TEST_F(BoardLayer, WriteDOWritesOneByteThroughTheGpioGate) {
    tree_.AddGpio(44, "0");
    ASSERT_EQ(Parse(hal_, R"({"DO":[{"index":0,"dev":"/sys/class/gpio/gpio44/value"},
                                    {"index":1,"dev":"/sys/class/gpio/gpio45/value"}]})"), 0);
    CaptureStdout();
    EXPECT_EQ(hal_.WriteDO(3, '1'), -1);
    EXPECT_EQ(GetCapturedStdout(), "");  // an absent index prints nothing

    CaptureStdout();
    EXPECT_EQ(hal_.WriteDO(0, '1'), 0);
    EXPECT_EQ(GetCapturedStdout(), "SPGpio::writeGpio /sys/class/gpio/gpio44/value value:1\n");
    EXPECT_EQ(tree_.GpioValue(44), "1");

    // The file is written in place, one byte at its start.
    tree_.AddGpio(44, "01\n");
    CaptureStdout();
    EXPECT_EQ(hal_.WriteDO(0, '1'), 0);
    GetCapturedStdout();
    // Only the first byte is replaced, and the rest of the file stays as it was.
    EXPECT_EQ(tree_.GpioValue(44), "11\n");

    CaptureStdout();
    EXPECT_EQ(hal_.WriteDO(1, '0'), 1);
    EXPECT_EQ(GetCapturedStdout(), "SPGpio::writeGpio /sys/class/gpio/gpio45/value value:0\n"
                                   "打开文件 /sys/class/gpio/gpio45/value 失败！\n");
    // The DO cache is not touched by a write.
    EXPECT_EQ(hal_.GetDO(0), -1);
}

}  // namespace
