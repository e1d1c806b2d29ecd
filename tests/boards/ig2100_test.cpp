// IG2100: inputs decoded this board's way, analogue inputs from the SPI ADC
// and I2C sensor files, everything else from the base board.
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "settings/settings.h"
#include "hal/ig2100_hal.h"
#include "support/hal_fake_board.h"
#include "support/settings_override.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Checks IG2100HAL against files in a fake board tree. DescribeInputs hands ParseConfig a JSON
// config naming one file per DI and one DO file; tests write those files and the ADC and sensor
// files, then sample and read the caches. Settings are reset before and after each test, and
// settings_ puts back any option a test set.
class IG2100 : public ::testing::Test {
protected:
    tavtest::SettingOverrides settings_;  // options this test set, put back after it
    void SetUp() override { ResetSettingsToInitialValues(); }
    void TearDown() override { ResetSettingsToInitialValues(); }

    // DI index `index` reads the file "/sys/test/di<index>".
    void DescribeInputs(std::initializer_list<int> indexes) {
        std::string text = "{\"DI\":[";
        for (int i : indexes) text += "{\"index\":" + std::to_string(i) + ",\"dev\":\"/sys/test/di" + std::to_string(i) + "\"},";
        text.back() = ']';
        text += ",\"DO\":[{\"index\":0,\"dev\":\"/sys/test/do0\"}]}";
        Json::Value v;
        ASSERT_TRUE(Json::Reader().parse(text, v));
        // ParseConfig's printout is captured and thrown away.
        CaptureStdout();
        board_.ParseConfig(v);
        GetCapturedStdout();
    }
    void Input(int index, const std::string& text) {
        tree_.WriteSystemFile("/sys/test/di" + std::to_string(index), text);
    }
    std::string SampleAI() {
        CaptureStdout();
        EXPECT_EQ(board_.SampleAI(), 0);
        return GetCapturedStdout();
    }

    tavtest::FakeBoardTree tree_;
    IG2100HAL board_;
};

TEST_F(IG2100, InputsTwoToFiveCompareWithTheLevelTheOthersAreInverted) {
    DescribeInputs({0, 3});
    Input(0, "0");
    Input(3, "0");
    // Index 3 gives '1' up to 15000: 15000 and -20 give '1', 15001 gives '0'. Index 0 is inverted:
    // 0 gives '1', 1 gives '0', and text that is no number reads as '1'. A missing file gives '1'
    // for index 3 and '0' for index 0.
    struct Case {
        int index;
        const char* text;  // nullptr: the file is missing
        char want;
    } cases[] = {
        {3, "15000", '1'}, {3, "15001", '0'}, {3, "-20\n", '1'}, {3, nullptr, '1'},
        {0, "0\n", '1'},   {0, "1", '0'},     {0, "abc", '1'},   {0, nullptr, '0'},
    };
    for (const auto& c : cases) {
        if (c.text)
            Input(c.index, c.text);
        else
            tree_.Remove("/sys/test/di" + std::to_string(c.index));
        CaptureStdout();
        EXPECT_EQ(board_.SampleDI(), 0);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(board_.GetDI(c.index), c.want) << c.index << " " << (c.text ? c.text : "(missing)");
        // Only a missing file says anything.
        EXPECT_EQ(out.empty(), c.text != nullptr) << out;
        // The file is written back so the next case finds it present.
        if (!c.text) Input(c.index, "0");
    }
}

TEST_F(IG2100, SamplingNeverTouchesTheOutputs) {
    DescribeInputs({0});
    Input(0, "0");
    tree_.WriteSystemFile("/sys/test/do0", "1");
    // log_fial is set to 1 for this test only; settings_ puts it back afterwards.
    settings_.Set(log_fial, 1);
    CaptureStdout();
    board_.SampleDI();
    board_.SampleAI();
    GetCapturedStdout();
    // Though do0 holds "1", sampling never reads it, so DO 0 stays -1 and the JSON's DO object is
    // empty.
    EXPECT_EQ(board_.GetDO(0), -1);
    EXPECT_NE(board_.ToJson().find("\"DO\":{}"), std::string::npos) << board_.ToJson();
    // Outputs are still written by the base board.
    CaptureStdout();
    EXPECT_EQ(board_.WriteDO(0, '0'), 0);
    GetCapturedStdout();
    EXPECT_EQ(tree_.ReadSystemFile("/sys/test/do0"), "0");
}

TEST_F(IG2100, AdcAndSensorLinesFillTheirAnalogueInputs) {
    // ADC lines are four words split by any whitespace, tabs and runs of spaces included; channel
    // n goes to AI n-1 in thousandths (3 with 2500 gives AI 2 = 2.5, 50 gives AI 49), while 51 and
    // 52 land on AI 8 and 9. Three or five words, and channel 0, store nothing.
    tree_.WriteSystemFile(IG2100HAL::kAdcFile,
                          "a 3 2500 b\n"
                          "a\t52   1000  b\n"
                          "a 1 7000\n"          // three words
                          "a 0 9999 b\n"        // channel 0
                          "a 2 1 b c\n"         // five words
                          "x 50 50000 y\n"      // last of the direct channels
                          "x 51 4000 y");       // no line feed at the end
    // Sensor values are in hundredths: 61 gives AI 12 = 23.45, 71 gives AI 13 = 56.0, 68 gives AI
    // 26 = 1.0 and 78 gives AI 27 = -2.5.
    tree_.WriteSystemFile(IG2100HAL::kSensorFile,
                          "t 61 2345 u\nt 71 5600 u\nt 69 1111 u\nt 68 100 u\nt 78 -250 u\nt 3 9 u\n");
    EXPECT_EQ(SampleAI(), "");
    EXPECT_FLOAT_EQ(board_.GetAI(2), 2.5f);
    EXPECT_FLOAT_EQ(board_.GetAI(9), 1.0f);
    EXPECT_FLOAT_EQ(board_.GetAI(49), 50.0f);
    EXPECT_FLOAT_EQ(board_.GetAI(8), 4.0f);
    EXPECT_FLOAT_EQ(board_.GetAI(12), 23.45f);
    EXPECT_FLOAT_EQ(board_.GetAI(13), 56.0f);
    EXPECT_FLOAT_EQ(board_.GetAI(26), 1.0f);
    EXPECT_FLOAT_EQ(board_.GetAI(27), -2.5f);
    EXPECT_FLOAT_EQ(board_.GetAI(0), -1.0f);  // three words: no value
    EXPECT_FLOAT_EQ(board_.GetAI(1), -1.0f);  // five words
    // The sensor's channel 3 and 69 have no place; the ADC's 3 is not touched.
    EXPECT_FLOAT_EQ(board_.GetAI(2), 2.5f);
}

TEST_F(IG2100, MissingFilesKeepEveryValueAndNonNumbersAreNotStored) {
    tree_.WriteSystemFile(IG2100HAL::kAdcFile, "a 3 2500 b\na 4 1000 b\n");
    SampleAI();
    // NaN, infinity and 1e300, which overflows float, are never stored; channel 4's line is gone,
    // so AI 3 keeps 1.0.
    tree_.WriteSystemFile(IG2100HAL::kAdcFile, "a 3 nan b\na 5 inf b\na 6 1e300 b\n");
    SampleAI();
    EXPECT_FLOAT_EQ(board_.GetAI(2), 2.5f);   // kept, NaN never stored
    EXPECT_FLOAT_EQ(board_.GetAI(3), 1.0f);   // line gone: kept
    EXPECT_FLOAT_EQ(board_.GetAI(4), -1.0f);  // infinity never stored
    EXPECT_FLOAT_EQ(board_.GetAI(5), -1.0f);  // beyond float
    // With the ADC file gone and the sensor file never written, each failed read prints one line
    // and every value is kept.
    tree_.Remove(IG2100HAL::kAdcFile);
    const std::string out = SampleAI();
    EXPECT_EQ(out, std::string("读取 ") + IG2100HAL::kAdcFile + " 失败！\n读取 " + IG2100HAL::kSensorFile +
                       " 失败！\n");
    EXPECT_FLOAT_EQ(board_.GetAI(2), 2.5f);
}

TEST_F(IG2100, ReadWordsScalesAPairOfReadings) {
    // -4000 and 8000 end as 0.0 and 5.0 in AI 20 and 21.
    tree_.WriteSystemFile("/sys/test/pair", "-4000 8000\n");
    board_.ReadWords(20, "/sys/test/pair");
    EXPECT_FLOAT_EQ(board_.GetAI(20), 0.0f);
    EXPECT_FLOAT_EQ(board_.GetAI(21), 5.0f);
    // Three words: AI 21 reads 0 afterwards.
    tree_.WriteSystemFile("/sys/test/pair", "1 2 3");
    board_.ReadWords(20, "/sys/test/pair");
    EXPECT_FLOAT_EQ(board_.GetAI(21), 0.0f);
    tree_.WriteSystemFile("/sys/test/pair", "8000 8000");
    board_.ReadWords(20, "/sys/test/pair");
    CaptureStdout();
    // A missing file prints a failure and leaves both AI at 0, whatever the pair held before.
    board_.ReadWords(20, "/sys/test/missing");
    EXPECT_NE(GetCapturedStdout().find("失败"), std::string::npos);
    EXPECT_FLOAT_EQ(board_.GetAI(20), 0.0f);
    EXPECT_FLOAT_EQ(board_.GetAI(21), 0.0f);
}

}  // namespace
