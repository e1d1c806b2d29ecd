// Rules: the element table, layering of a device's rules, reloads, blocked
// signals, the device registry and the dynamic-rule seam.
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "threshold_fixture.h"

namespace {

using tavtest::RuleJson;

// A parse failure is recorded as a non-fatal expectation showing the text. Whatever v then holds
// is returned.
Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(ParseThresholdSettingText(text, v)) << text;
    return v;
}

// One row of the element table. key is the expected "type_level" key, and value and timeout are
// checked only when makes_rule is true.
struct ElementCase {
    const char* name;
    const char* element;
    bool makes_rule;
    const char* key;
    float value;
    int timeout;
};

// CTest lists a case by its name, not by its bytes.
void PrintTo(const ElementCase& c, std::ostream* out) { *out << c.name; }

class RuleElementTable : public ::testing::TestWithParam<ElementCase> {
protected:
    // Each case starts from the settings' initial values.
    void SetUp() override { ResetSettingsToInitialValues(); }
};

TEST_P(RuleElementTable, ElementGivesExpectedRule) {
    const ElementCase& c = GetParam();
    ThresholdRuleList rules;
    // The element is wrapped in brackets because ParseAlertSettings reads an array; an object on
    // its own yields nothing.
    ASSERT_NO_THROW(rules = ThresholdController::ParseAlertSettings(ParseJson(std::string("[") + c.element + "]")));
    if (!c.makes_rule) {
        EXPECT_TRUE(rules.empty());
        return;
    }
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].key, c.key);
    EXPECT_FLOAT_EQ(rules[0].value, c.value);
    EXPECT_EQ(rules[0].timeout, c.timeout);
}

// The cases show these rules. An element makes a rule only if "block" is false or a numeric zero;
// true, null, 1, text and huge numbers do not count. "value" must be a number, or text that parses
// to one other than NaN. An absent or null timeout gives 30, while text without digits gives 0.
// Level text is parsed: "high" gives 0, and a level too wide is clamped to 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Elements, RuleElementTable,
    ::testing::Values(
        ElementCase{"NoBlock", R"({"type":"upper","level":"2","value":"30"})", false, "", 0, 0},
        ElementCase{"BlockFalse", R"({"block":false,"type":"upper","level":"2","value":"30"})", true, "upper_2",
                    30.0f, 30},
        ElementCase{"BlockZero", R"({"block":0,"type":"upper","level":2,"value":30})", true, "upper_2", 30.0f, 30},
        ElementCase{"BlockTrue", R"({"block":true,"type":"upper","level":2,"value":30})", false, "", 0, 0},
        ElementCase{"BlockNull", R"({"block":null,"type":"upper","level":2,"value":30})", false, "", 0, 0},
        ElementCase{"BlockOne", R"({"block":1,"type":"upper","level":2,"value":30})", false, "", 0, 0},
        ElementCase{"BlockBeyondInt64", R"({"block":18446744073709551615,"type":"upper","level":2,"value":30})",
                    false, "", 0, 0},
        ElementCase{"BlockIntegralDoubleBeyondInt64", R"({"block":1e19,"type":"upper","level":2,"value":30})",
                    false, "", 0, 0},
        ElementCase{"BlockLowestInt64", R"({"block":-9223372036854775808,"type":"upper","level":2,"value":30})",
                    false, "", 0, 0},
        ElementCase{"BlockZeroDouble", R"({"block":0.0,"type":"upper","level":2,"value":30})", true, "upper_2",
                    30.0f, 30},
        ElementCase{"LevelAndTimeoutBeyondInt64",
                    R"({"block":0,"type":"upper","level":18446744073709551615,"value":30,"timeout":1e19})", true,
                    "upper_2147483647", 30.0f, 1},
        ElementCase{"BlockText", R"({"block":"false","type":"upper","level":2,"value":30})", false, "", 0, 0},
        ElementCase{"LevelNumberAndText", R"({"block":false,"type":"lower","level":"-1","value":"2.5"})", true,
                    "lower_-1", 2.5f, 30},
        ElementCase{"LevelWithoutDigits", R"({"block":false,"type":"upper","level":"high","value":1})", true,
                    "upper_0", 1.0f, 30},
        ElementCase{"LevelTooWide", R"({"block":false,"type":"upper","level":"99999999999","value":1})", true,
                    "upper_2147483647", 1.0f, 30},
        ElementCase{"TimeoutNull", R"({"block":false,"type":"upper","level":1,"value":1,"timeout":null})", true,
                    "upper_1", 1.0f, 30},
        ElementCase{"TimeoutTextZero", R"({"block":false,"type":"upper","level":1,"value":1,"timeout":"0"})", true,
                    "upper_1", 1.0f, 0},
        ElementCase{"TimeoutNoDigits", R"({"block":false,"type":"upper","level":1,"value":1,"timeout":"soon"})",
                    true, "upper_1", 1.0f, 0},
        ElementCase{"MsgObject", R"({"block":false,"type":"upper","level":1,"value":1,"msg":{}})", true, "upper_1",
                    1.0f, 30},
        ElementCase{"ValueNotANumber", R"({"block":false,"type":"upper","level":1,"value":"abc"})", false, "", 0,
                    0},
        ElementCase{"ValueMissing", R"({"block":false,"type":"upper","level":1})", false, "", 0, 0},
        ElementCase{"ValueNaN", R"({"block":false,"type":"upper","level":1,"value":"nan"})", false, "", 0, 0},
        ElementCase{"ValueArray", R"({"block":false,"type":"upper","level":1,"value":[3]})", false, "", 0, 0}),
    [](const ::testing::TestParamInfo<ElementCase>& info) { return std::string(info.param.name); });

TEST(RuleElements, NonObjectElementsAreSkippedAndOrderKept) {
    // The four non-object elements are skipped. The two rules keep their order and take
    // signal_name and msg from their elements.
    const auto rules = ThresholdController::ParseAlertSettings(ParseJson(
        "[1, \"x\", null, [], " + RuleJson("upper", 1, "30", "A") + ", " + RuleJson("lower", 1, "5", "B") + "]"));
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].signal_id, "A");
    EXPECT_EQ(rules[1].signal_id, "B");
    EXPECT_EQ(rules[0].signal_name, "name");
    EXPECT_EQ(rules[0].msg, "msg");
}

TEST(RuleElements, NotAnArrayYieldsNothing) {
    // A lone object, though valid JSON, yields no rules.
    EXPECT_TRUE(ThresholdController::ParseAlertSettings(ParseJson(RuleJson("upper", 1, "30", "A"))).empty());
    Json::Value v;
    EXPECT_FALSE(ParseThresholdSettingText("not json at all", v));
    // Comments are accepted.
    EXPECT_TRUE(ParseThresholdSettingText("// rules\n[ 1 /* one */ ]", v));
}

// Two rules sharing type and level get the signal id appended to their state name. The lone lower
// rule keeps the plain "lower_2".
TEST(RuleElements, RulesSharingTypeAndLevelGetStatesOfTheirOwn) {
    const auto rules = ThresholdController::ParseAlertSettings(ParseJson(
        "[" + RuleJson("upper", 2, "30", "S1") + "," + RuleJson("upper", 2, "40", "S2") + "," +
        RuleJson("lower", 2, "0", "S3") + "]"));
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].state_name, "upper_2_S1");
    EXPECT_EQ(rules[1].state_name, "upper_2_S2");
    EXPECT_EQ(rules[2].state_name, "lower_2");
}

// ---- layering ----

class ThresholdLayering : public tavtest::ThresholdFixture {
protected:
    // The model rows must be inserted before Engine() is first called, because the engine reads
    // them when it is made.
    void SetUp() override {
        ThresholdFixture::SetUp();
        AddTypeRow("ups", "temperature", "[" + RuleJson("upper", 1, "30", "TYPE_TEMP") + "]");
        AddTypeRow("ups", "battery_value", "[" + RuleJson("upper", 1, "30", "TYPE_BATV") + "]");
        AddTypeRow("ups", "value", "[" + RuleJson("upper", 1, "30", "TYPE_VAL") + "]");
        // Device 7 has rules of its own for two names; device 8 has none.
        Engine().LoadDeviceThreshold(7, "ups",
                                     "{\"temperature\":[" + RuleJson("upper", 1, "50", "OWN_TEMP") +
                                         "], \"battery_value\":[" + RuleJson("upper", 1, "30", "OWN_BATV") + "]}",
                                     "");
        // Device 8 is loaded with an empty object, so it has no rules of its own.
        Engine().LoadDeviceThreshold(8, "ups", "{}", "");
        // Each test's records start empty.
        target_->Clear();
    }

    // The signal id raised for a value of 60, or "" when nothing was raised.
    std::string RaisedSignal(uint32_t data_id, const std::string& var) {
        target_->Clear();
        // The value 60 is above every threshold in SetUp, so whichever list is chosen raises.
        // Field 4 of an "add" line is its signal id.
        Engine().CheckThreshold(data_id, "ups", var, "", 1, 60.0f);
        for (const auto& line : Calls())
            if (line.rfind("add ", 0) == 0) return tavtest::Field(line, 4);
        return "";
    }
};

TEST_F(ThresholdLayering, FirstListFoundIsUsedAlone) {
    struct Case {
        uint32_t data_id;
        const char* var;
        const char* signal;
    } cases[] = {
        {7, "temperature", "OWN_TEMP001"},      // own list of the name
        {7, "battery_3_value", "OWN_BATV001"},  // own list of the alias
        {7, "humid_2", "TYPE_VAL001"},          // the model's list of the alias
        {8, "temperature", "TYPE_TEMP001"},     // no own rules: the model's list
        {8, "battery_3_value", "TYPE_BATV001"},
        {8, "value_12", "TYPE_VAL001"},
        {7, "pressure", ""},  // no list anywhere
    };
    // The cases show the lookup order. First comes the device's own list for the name, then its
    // own list for the alias (battery_3_value → battery_value), then the model's list. humid_2 and
    // value_12 both fall to the model's "value" list, even for device 7, which has own lists for
    // other names.
    for (const auto& c : cases) EXPECT_EQ(RaisedSignal(c.data_id, c.var), c.signal) << c.data_id << " " << c.var;
}

TEST_F(ThresholdLayering, OwnRulesAreNeverMergedWithTheModels) {
    // 40 alarms under the model's rule (30) but not under device 7's own (50).
    EXPECT_EQ(Engine().CheckThreshold(7, "ups", "temperature", "", 1, 40.0f), 0);
    EXPECT_EQ(Engine().CheckThreshold(8, "ups", "temperature", "", 1, 40.0f), 1);
}

TEST_F(ThresholdLayering, ReloadReplacesOrClearsAModelListAndIgnoresNonJson) {
    auto row = boost::shared_ptr<device_threshold>(new device_threshold());
    row->dev_type = "ups";
    row->var_name = "temperature";
    row->setting = "[" + RuleJson("upper", 1, "45", "NEW_TEMP") + "]";
    // The RPC reload replaces the ups temperature list. 40 no longer reaches the new 45.
    EXPECT_TRUE(Engine().LoadGlobalDeviceTypeThreshold(row));
    EXPECT_EQ(RaisedSignal(8, "temperature"), "NEW_TEMP001");
    EXPECT_EQ(Engine().CheckThreshold(8, "ups", "temperature", "", 2, 40.0f), 0);

    row->setting = "this is not json";
    // Text that is not JSON is refused and the list is left as it was. 46 still alarms under 45.
    EXPECT_FALSE(Engine().LoadGlobalDeviceTypeThreshold(row));
    EXPECT_EQ(Engine().CheckThreshold(8, "ups", "temperature", "", 3, 46.0f), 1);

    // Every element blocked: the page took the rules away.
    row->setting = R"([{"block":true,"type":"upper","level":1,"value":45}])";
    // A setting whose every element is blocked is accepted and clears the list, so even 99 does
    // not alarm.
    EXPECT_TRUE(Engine().LoadGlobalDeviceTypeThreshold(row));
    EXPECT_EQ(Engine().CheckThreshold(8, "ups", "temperature", "", 4, 99.0f), 0);

    row->var_name = "battery_value";
    row->setting = "[]";
    EXPECT_TRUE(Engine().LoadGlobalDeviceTypeThreshold(row));
    // An empty array clears battery_value as well, and battery_3_value falls back to nothing.
    EXPECT_EQ(RaisedSignal(8, "battery_3_value"), "");
}

// At start-up a later row without rules contributes nothing: the rules an
// earlier row of the same model and variable gave stay. (The RPC reload
// above clears, since there the page has just replaced that row.)
TEST_F(ThresholdLayering, LaterRowWithoutRulesKeepsAnEarlierRowsRulesAtStartUp) {
    // The engine is dropped so the next Engine() builds a new one that reads the rows added below.
    engine_.reset();
    // Neither an all-blocked row, an empty array nor non-JSON replaces the TYPE_TEMP list loaded
    // from the earlier row.
    AddTypeRow("ups", "temperature", R"([{"block":true,"type":"upper","level":1,"value":45}])");
    AddTypeRow("ups", "temperature", "[]");
    AddTypeRow("ups", "temperature", "not json");
    AddTypeRow("ups", "humidity", "[" + RuleJson("upper", 1, "80", "TYPE_HUM") + "]");
    AddTypeRow("ups", "humidity", "[" + RuleJson("upper", 1, "90", "TYPE_HUM2") + "]");
    Engine().LoadDeviceThreshold(8, "ups", "{}", "");
    EXPECT_EQ(RaisedSignal(8, "temperature"), "TYPE_TEMP001");
    // A later row with rules still replaces an earlier one.
    EXPECT_EQ(Engine().CheckThreshold(8, "ups", "humidity", "", 2, 85.0f), 0);
    // The second humidity row (90) replaced the first (80): 85 does not alarm and 95 does.
    EXPECT_EQ(Engine().CheckThreshold(8, "ups", "humidity", "", 3, 95.0f), 1);
}

// An element left out for want of a numeric "value" is reported with one
// line naming whose rules and which element, without log_threshold, once
// per load and never by the checks.
TEST_F(ThresholdLayering, ElementWithoutNumericValueIsReportedOncePerLoad) {
    engine_.reset();
    AddTypeRow("ups", "current",
               R"([{"block":false,"type":"upper","level":1,"value":10},{"block":false,"type":"upper","level":2}])");
    // Building the engine reads the row and prints the report. Elements are counted from 0, and a
    // missing value shows as "".
    testing::internal::CaptureStdout();
    Engine();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Threshold rule left out: model \"ups\" variable \"current\", element 1 (type \"upper\", level 2) "
              "has no numeric \"value\" (\"\")\n");

    // Among the three bad elements are non-numeric text, empty text and 60 x's. The 60 x's are
    // reported cut to 40 followed by "...".
    const std::string setting = "{\"temperature\":[" + RuleJson("upper", 1, "50", "OWN_TEMP") + "," +
                                RuleJson("upper", 2, "abc", "BAD") + "," + RuleJson("lower", 3, "", "BAD2") +
                                "," + RuleJson("upper", 4, std::string(60, 'x'), "BAD3") + "]}";
    testing::internal::CaptureStdout();
    Engine().LoadDeviceThreshold(7, "ups", setting, "");
    // These checks run inside the capture, so any report from them would show up in the comparison
    // below.
    for (float value : {60.0f, 10.0f}) Engine().CheckThreshold(7, "ups", "temperature", "", 1, value);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Threshold rule left out: data id 7 variable \"temperature\", element 1 (type \"upper\", level 2) "
              "has no numeric \"value\" (\"abc\")\n"
              "Threshold rule left out: data id 7 variable \"temperature\", element 2 (type \"lower\", level 3) "
              "has no numeric \"value\" (\"\")\n"
              "Threshold rule left out: data id 7 variable \"temperature\", element 3 (type \"upper\", level 4) "
              "has no numeric \"value\" (\"" + std::string(40, 'x') + "...\")\n");
    // The good element of the same list still loaded.
    EXPECT_EQ(RaisedSignal(7, "temperature"), "OWN_TEMP001");
}

TEST_F(ThresholdLayering, ModelWithoutRowsIsAskedForAgain) {
    // With no rows for "pdu" the load fails. The next call reads the database again and finds the
    // new row.
    EXPECT_FALSE(Engine().LoadDeviceTypeThreshold("pdu"));
    AddTypeRow("pdu", "current", "[" + RuleJson("upper", 1, "10", "PDU_CUR") + "]");
    EXPECT_TRUE(Engine().LoadDeviceTypeThreshold("pdu"));
    EXPECT_EQ(Engine().CheckThreshold(20, "pdu", "current", "", 1, 11.0f), 1);
}

TEST_F(ThresholdLayering, DeviceSettingsThatHoldNoRulesLeaveTheModelsInPlace) {
    // None of these holds a temperature list: an empty object, non-JSON, an array, and a number
    // where a list belongs. The model's list therefore stays in use.
    for (const char* setting : {"{}", "not json", "[]", "{\"temperature\": 5}"}) {
        Engine().LoadDeviceThreshold(30, "ups", setting, "");
        EXPECT_EQ(RaisedSignal(30, "temperature"), "TYPE_TEMP001") << setting;
    }
}

TEST_F(ThresholdLayering, SecondLoadKeepsListsItDoesNotReplace) {
    // An empty array keeps the earlier list; a named variable replaces its own only.
    Engine().LoadDeviceThreshold(7, "ups", "{\"temperature\":[], \"battery_value\":[" +
                                               RuleJson("upper", 1, "30", "OWN2_BATV") + "]}", "");
    // The empty array for temperature leaves OWN_TEMP in place, while battery_value's list is
    // replaced.
    EXPECT_EQ(RaisedSignal(7, "temperature"), "OWN_TEMP001");
    EXPECT_EQ(RaisedSignal(7, "battery_value"), "OWN2_BATV001");
}

TEST_F(ThresholdLayering, FilterLoadsOneVariableAndKeepsAlertStates) {
    // State of temperature: raised.
    Engine().CheckThreshold(7, "ups", "temperature", "", 1, 60.0f);
    Engine().LoadDeviceThreshold(7, "ups",
                                 "{\"temperature\":[" + RuleJson("upper", 1, "20", "F_TEMP") + "], \"battery_value\":[" +
                                     RuleJson("upper", 1, "30", "F_BATV") + "]}",
                                 "battery_value");
    // With the filter only battery_value is read; temperature's F_TEMP list in the same text is
    // ignored.
    EXPECT_EQ(RaisedSignal(7, "battery_value"), "F_BATV001");
    // temperature kept its list and its raised state: 60 raises nothing new.
    target_->Clear();
    Engine().CheckThreshold(7, "ups", "temperature", "", 1, 60.0f);
    EXPECT_TRUE(Calls().empty());
    // Without a filter the states start again: the first normal value restores once.
    Engine().LoadDeviceThreshold(7, "ups", "{}", "");
    target_->Clear();
    Engine().CheckThreshold(7, "ups", "temperature", "", 1, 10.0f);
    EXPECT_EQ(Calls(), std::vector<std::string>{"restore 7 1 OWN_TEMP001 1"});
}

TEST_F(ThresholdLayering, SetThresholdReplacesTheSameRuleAtTheEnd) {
    Engine().SetThreshold(9, "current", "upper", 2, "CUR", "first", 10.0f);
    Engine().SetThreshold(9, "current", "lower", 2, "CUR", "low", -100.0f);
    // Same type and level as the first call, so this rule replaces the first instead of adding
    // another. The lower rule at -100 never alarms in this test.
    Engine().SetThreshold(9, "current", "upper", 2, "CUR", "second", 20.0f);
    // 15 alarms under the first call's threshold only; the replacing rule
    // raises at once (timeout 0) with its own text.
    EXPECT_EQ(Engine().CheckThreshold(9, "any", "current", "", 1, 15.0f), 0);
    target_->Clear();
    EXPECT_EQ(Engine().CheckThreshold(9, "any", "current", "", 1, 25.0f), 1);
    ASSERT_EQ(Calls().size(), 1u);
    // SetThreshold gives no signal name, so the name field is empty and two blanks appear before
    // CUR001.
    EXPECT_EQ(Calls()[0], "add 9 2  CUR001 second 阈值:20.00 当前值:25.00 1");
}

// ---- blocked signals ----

TEST_F(ThresholdLayering, BlockedSignalTable) {
    AddBlock(1, "*");
    AddBlock(2, "ab12345678");  // 10 characters
    AddBlock(3, "");
    AddBlock(4, "door");
    AddBlock(4, "smoke");
    // Blocks are read when the engine is made, so it is rebuilt after the rows above.
    engine_.reset();  // blocks are read when the engine is made
    struct Case {
        uint32_t data_id;
        const char* signal;
        bool blocked;
    } cases[] = {
        {1, "anything", true}, {1, "", true},
        {2, "12345678", true},                  // the last 8 of the 10
        {2, "b12345678", false},                // 9 characters
        {2, "ab12345678", true},                // equal
        {2, "x2345678", false},
        {3, "", true}, {3, "a", false},
        {4, "door", true}, {4, "smoke", true}, {4, "doors", false},
        {5, "door", false},  // no blocks at all
    };
    // The cases show the matching rules. "*" blocks every signal of its data id, including "". A
    // 10-character text matches itself or exactly its last 8 characters. An empty text matches
    // only "". Other texts must match exactly.
    for (const auto& c : cases)
        EXPECT_EQ(Engine().IsSignalBlocked(c.data_id, c.signal), c.blocked) << c.data_id << " '" << c.signal << "'";
}

// ---- registry ----

class ValueDevice : public VDeviceInterface {
public:
    float Get_Value(uint32_t data_id, const std::string& name) const override {
        if (name == "missing") throw std::out_of_range("数据未就绪");
        // The result carries the data id it was read under, which shows whether a shared
        // registration passes its own id through.
        return static_cast<float>(data_id) + 0.5f;
    }
    int LoadFromBuffer(const char*, uint32_t) override { return 1; }
};

// Returns the what() text of an out_of_range thrown by GetValue, or "no exception".
std::string OutOfRangeText(ThresholdController& engine, uint32_t data_id, const std::string& var) {
    try {
        engine.GetValue(data_id, var);
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "no exception";
}

TEST_F(ThresholdLayering, GetValueReadsTheRegisteredDevice) {
    // An unregistered id is reported as an out_of_range whose text begins with the id.
    EXPECT_EQ(OutOfRangeText(Engine(), 17, "v"), "17数据未在线");
    auto device = std::make_shared<ValueDevice>();
    Engine().RegisterDevice(17, device);
    EXPECT_FLOAT_EQ(Engine().GetValue(17, "v"), 17.5f);
    // The device's own out_of_range reaches the caller unchanged.
    EXPECT_EQ(OutOfRangeText(Engine(), 17, "missing"), "数据未就绪");
    Engine().ShareRegistration(17, 18);
    Engine().ShareRegistration(40, 41);  // 40 is not registered: nothing
    // Id 18 reads through 17's device, but with its own id: 18 + 0.5.
    EXPECT_FLOAT_EQ(Engine().GetValue(18, "v"), 18.5f);
    EXPECT_EQ(OutOfRangeText(Engine(), 41, "v"), "41数据未在线");
    device.reset();
    // Once the test drops its shared_ptr, 17 reads as offline again, so the registry does not keep
    // the device alive.
    EXPECT_EQ(OutOfRangeText(Engine(), 17, "v"), "17数据未在线");
}

// ---- dynamic rules ----

class TextRules : public DynamicRuleSet {
public:
    // A rule set whose check returns fixed text, so that each run shows which set was made.
    explicit TextRules(std::string text) : text_(std::move(text)) {}
    std::string RunCheck() override { return text_; }

private:
    std::string text_;
};

TEST_F(ThresholdLayering, DataIdWithoutDynamicRules) {
    // With the fixture's factory, a loaded id 5 and a never-loaded id 6 both give the no-rules
    // text.
    Engine().LoadDynamicConfig(5);
    EXPECT_EQ(Engine().RunDynamicConfig(5), "没有配置规则");
    EXPECT_EQ(Engine().RunDynamicConfig(6), "没有配置规则");
}

TEST(DynamicRuleSeam, RuleSetsAreMadePerDataIdAndReplaced) {
    tavtest::TempDir dir("tav-threshold");
    tavtest::MakeDatabase(dir / "TAVDevice.db");
    DatabaseHelper db(tavtest::OptionsFor(dir / "TAVDevice.db"));
    boost::asio::io_context io;
    int made = 0;
    ThresholdControllerDeps deps;
    deps.io = &io;
    deps.db = &db;
    // made counts every call of the factory, including the one for 3 that returns no set.
    deps.dynamic_rules = [&](uint32_t data_id) -> std::shared_ptr<DynamicRuleSet> {
        ++made;
        if (data_id == 3) return nullptr;
        return std::make_shared<TextRules>("rules of " + std::to_string(data_id) + " #" + std::to_string(made));
    };
    ThresholdController engine(deps);
    engine.LoadDynamicConfig(2);
    EXPECT_EQ(engine.RunDynamicConfig(2), "rules of 2 #1");
    engine.LoadDynamicConfig(2);
    // The second load calls the factory again, and the new set (#2) replaces the first.
    EXPECT_EQ(engine.RunDynamicConfig(2), "rules of 2 #2");
    engine.LoadDynamicConfig(3);
    // A factory that returns null leaves id 3 with the no-rules text.
    EXPECT_EQ(engine.RunDynamicConfig(3), "没有配置规则");
}

}  // namespace
