// The rules of a data id: loading rows, the outcome of a check, alert
// delays and restart takeover against the real alert table, action calls.
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/dynamic_numbers.h"
#include "core/expression_evaluator.h"
#include "rules_fixture.h"

namespace {

using rulestest::NormalAndAlarm;
using rulestest::RulesFixture;

// ---- references and number formats ----

struct ReferenceCase {
    // The script given to FindReferences, and the references expected from it, in order.
    const char* script;
    std::vector<DynamicReference> expected;
};

TEST(DynamicReferences, FoundLeftToRight) {
    // Ids read with base prefixes: 0x10 is 16, a leading 0 reads octal (012 is 10, and 08 stops at
    // the 8, giving 0), and leading spaces pass. Out-of-range and negative ids both give
    // 4294967295. Repeats are reported each time. A bracket without a comma does not end the
    // reference; the text runs to the next ']' after a comma, so "[1 + 2] , [3,x]" is one
    // reference with id 1 and name " [3,x".
    const std::vector<ReferenceCase> cases = {
        {"1 + 2", {}},
        {"[0x10,temp] > 3", {{"[0x10,temp]", 16, "temp"}}},
        {"[abc,x]", {{"[abc,x]", 0, "x"}}},
        {"[7, a b]", {{"[7, a b]", 7, " a b"}}},
        {"[5,a] + [5,a]", {{"[5,a]", 5, "a"}, {"[5,a]", 5, "a"}}},
        {"[08,x]", {{"[08,x]", 0, "x"}}},
        {"[ 012,x]", {{"[ 012,x]", 10, "x"}}},
        {"[1 + 2] , [3,x]", {{"[1 + 2] , [3,x]", 1, " [3,x"}}},
        {"[4294967296,x]", {{"[4294967296,x]", 4294967295u, "x"}}},
        {"[-1,x]", {{"[-1,x]", 4294967295u, "x"}}},
    };
    // The size is asserted first so the indexes below stay within both vectors.
    for (const auto& c : cases) {
        const auto found = DynamicConfig::FindReferences(c.script);
        ASSERT_EQ(found.size(), c.expected.size()) << c.script;
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].text, c.expected[i].text) << c.script;
            EXPECT_EQ(found[i].data_id, c.expected[i].data_id) << c.script;
            EXPECT_EQ(found[i].name, c.expected[i].name) << c.script;
        }
    }
}

// Numbers are written with no exponent and enough digits to show the float's own value: 0.1f comes
// out as 0.100000001, and 123456789 as the nearest float, 123456792. NaN and the infinities come
// out as divisions by zero in brackets.
TEST(DynamicNumbers, ValuesAreWrittenInPlainDecimal) {
    using tav::rules::FormatRuleValue;
    EXPECT_EQ(FormatRuleValue(23.5f), "23.5");
    EXPECT_EQ(FormatRuleValue(0.1f), "0.100000001");
    EXPECT_EQ(FormatRuleValue(1e9f), "1000000000");
    EXPECT_EQ(FormatRuleValue(5e-5f), "0.0000499999987");
    EXPECT_EQ(FormatRuleValue(-35.0f), "-35");
    EXPECT_EQ(FormatRuleValue(0.0f), "0");
    EXPECT_EQ(FormatRuleValue(123456789.0f), "123456792");
    EXPECT_EQ(FormatRuleValue(NAN), "(0/0)");
    EXPECT_EQ(FormatRuleValue(INFINITY), "(1/0)");
    EXPECT_EQ(FormatRuleValue(-INFINITY), "(-1/0)");
}

// ParseSigned32 reads a leading number and ignores the rest, so "30.0" gives 30 and "abc" gives 0;
// it clamps at the int32 bounds. ParseStoul32 reports failure instead of clamping. ParseFloat
// overflows "1e39" to infinity, as float ends near 3.4e38.
TEST(DynamicNumbers, ConversionsFollowTheThirtyTwoBitUnit) {
    using namespace tav::rules;
    EXPECT_EQ(ParseSigned32("30"), 30);
    EXPECT_EQ(ParseSigned32("30.0"), 30);
    EXPECT_EQ(ParseSigned32(" -7x"), -7);
    EXPECT_EQ(ParseSigned32("abc"), 0);
    EXPECT_EQ(ParseSigned32("99999999999"), 2147483647);
    EXPECT_EQ(ParseSigned32("-99999999999"), -2147483647 - 1);
    uint32_t v = 0;
    EXPECT_TRUE(ParseStoul32("4294967295", v));
    EXPECT_EQ(v, 4294967295u);
    EXPECT_FALSE(ParseStoul32("4294967296", v));
    EXPECT_FALSE(ParseStoul32("", v));
    EXPECT_FALSE(ParseStoul32("dev", v));
    EXPECT_TRUE(ParseStoul32(" 12ab", v));
    EXPECT_EQ(v, 12u);
    EXPECT_EQ(ParseUnsigned32("0x", 0), 0u);
    EXPECT_EQ(ParseUnsigned32("0x1F", 0), 31u);
    EXPECT_TRUE(std::isinf(ParseFloat("1e39")));
    EXPECT_EQ(ParseFloat("2.5"), 2.5f);
    EXPECT_EQ(ParseFloat("x"), 0.0f);
}

// ---- loading ----

TEST_F(RulesFixture, AlertItemsAreReadAsText) {
    AddDevice(5);
    // An empty string or an object in the alert column gives no list (null), while "[]" gives an
    // empty one.
    const unsigned empty = AddRule(5, "empty", "1", "[]");
    const unsigned none = AddRule(5, "none", "1", "");
    const unsigned object = AddRule(5, "object", "1", "{\"level\":1}");
    // Numbers written as strings are converted: "2" becomes 2, "60" becomes 60 and "1.5" becomes
    // 1.5. The numeric signal_id 7 becomes the text "7". "high" and a null time become 0. The null
    // item is kept as an entry with an empty op.
    const unsigned items = AddRule(5, "items", "1",
                                   "[ /* comments allowed */ {\"level\":\"2\",\"time\":30,\"restore_time\":\"60\","
                                   "\"value\":\"1.5\",\"op\":\">\",\"msg\":\"m\",\"signal_id\":7},"
                                   "{\"level\":\"high\",\"time\":null}, null]");
    auto rules = Make(5);
    ASSERT_NE(rules->AlertItems(empty), nullptr);
    EXPECT_TRUE(rules->AlertItems(empty)->empty());
    EXPECT_EQ(rules->AlertItems(none), nullptr);
    EXPECT_EQ(rules->AlertItems(object), nullptr);
    const auto* list = rules->AlertItems(items);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].level, 2);
    EXPECT_EQ((*list)[0].time, 30);
    EXPECT_EQ((*list)[0].restore_time, 60);
    EXPECT_EQ((*list)[0].value, 1.5f);
    EXPECT_EQ((*list)[0].signal_id, "7");
    EXPECT_EQ((*list)[1].level, 0);
    EXPECT_EQ((*list)[1].time, 0);
    EXPECT_EQ((*list)[2].op, "");
    // All four rules load, including those whose alert column gave no list.
    EXPECT_EQ(rules->rules().size(), 4u);
}

TEST_F(RulesFixture, AMalformedRowIsLeftOutAndTheOthersLoad) {
    AddDevice(5);
    // Each of the first five rows is malformed in one way: no deviceid, a deviceid past uint32, a
    // non-object item, an array member and an object member.
    AddRule(5, "no device id", "1", "", "[{\"operator\":\"=\",\"cmdid\":\"0015\"}]");
    AddRule(5, "too large", "1", "", "[{\"deviceid\":\"4294967296\"}]");
    AddRule(5, "not an object", "1", "[1]");
    AddRule(5, "array member", "1", "[{\"msg\":[1]}]");
    AddRule(5, "object member", "1", "", "[{\"deviceid\":9,\"cmdparam\":{\"a\":1}}]");
    // A deviceid string with a leading space still reads as 9.
    const unsigned good = AddRule(5, "good", "2 + 3", "", "[{\"deviceid\":\" 9\",\"cmdid\":\"0015\"}]");
    testing::internal::CaptureStdout();
    auto rules = Make(5);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Loading prints the data id and each row's script, and prints the action config of a row that
    // has one.
    EXPECT_NE(printed.find("data_id is 5\ndc_script:1\n"), std::string::npos);
    EXPECT_NE(printed.find("dc_script:2 + 3\nac config is [{\"deviceid\":\" 9\",\"cmdid\":\"0015\"}]\n"),
              std::string::npos);
    for (const char* name : {"no device id", "too large", "not an object", "array member", "object member"})
        EXPECT_NE(printed.find(std::string("\"") + name + "\" left out"), std::string::npos) << name;
    ASSERT_EQ(rules->rules().size(), 1u);
    EXPECT_EQ(rules->rules()[0]->id, good);
    ASSERT_NE(rules->ActionItems(good), nullptr);
    EXPECT_EQ((*rules->ActionItems(good))[0].deviceid, 9u);
    // Only the good rule is left, so the check gives one entry, with 2 + 3 evaluated to 5.
    const Json::Value result = Check(*rules);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["name"].asString(), "good");
    EXPECT_EQ(result[0]["value"].asDouble(), 5.0);
}

TEST_F(RulesFixture, WithoutDeviceRowOrRules) {
    // Rules exist for data id 8 but no device row, and the check gives the empty string.
    AddRule(8, "orphan", "1", "");
    auto orphan = Make(8);
    testing::internal::CaptureStdout();
    EXPECT_EQ(orphan->RunCheck(), "");
    testing::internal::GetCapturedStdout();

    AddDevice(9);
    testing::internal::CaptureStdout();
    auto empty = Make(9);
    const std::string text = empty->RunCheck();
    const std::string printed = testing::internal::GetCapturedStdout();
    // A device with no rules gives the text "null" plus a newline, not an empty array.
    EXPECT_EQ(text, "null\n");
    EXPECT_NE(printed.find("data_id is 9\n"), std::string::npos);
    EXPECT_NE(printed.find("DynamicConfig 9 runcheck\n"), std::string::npos);
}

// ---- outcomes ----

TEST_F(RulesFixture, OneEntryPerRuleWithItsOutcome) {
    AddDevice(5);
    SetValue(1, "t", 35.0f);
    SetValue(2, "nan", NAN);
    SetValue(3, "inf", INFINITY);
    SetValue(4, "big", 1e9f);
    // Rules are checked in the order added, so r[0] to r[9] follow these lines.
    AddRule(5, "invalid", "[1,t] +", "");
    AddRule(5, "nan", "[2,nan] + 1", "");
    AddRule(5, "offline", "[17,x] + [1,t]", "");
    AddRule(5, "number", "[1,t] > 30", "");
    AddRule(5, "holds", "[1,t] > 30", NormalAndAlarm(2, 0, 0));
    AddRule(5, "none holds", "[1,t] > 30", "[{\"level\":1,\"op\":\"<\",\"value\":0,\"msg\":\"never\"}]");
    AddRule(5, "infinity", "[3,inf] > 1e3", "");
    AddRule(5, "infinity kept", "[3,inf] > 1000", "");
    AddRule(5, "plain decimal", "[4,big] / 1000", "");
    AddRule(5, "empty items", "[1,t] - 5", "[]");
    auto rules = Make(5);
    const Json::Value r = Check(*rules);
    ASSERT_EQ(r.size(), 10u);
    // The failure text shows the script after substitution, "35 +", and the level is 0.
    EXPECT_EQ(r[0]["value"].asString(), "生成计算器失败:35 +");
    EXPECT_EQ(r[0]["level"].asInt(), 0);
    // NaN goes in as "(0/0)", and evaluation then fails with that text.
    EXPECT_EQ(r[1]["value"].asString(), "计算错误:(0/0) + 1");
    EXPECT_EQ(r[1]["level"].asInt(), 0);
    // Device 17 has no value set, and the failure names its id.
    EXPECT_EQ(r[2]["value"].asString(), "失败:17数据未在线");
    EXPECT_EQ(r[3]["value"].asDouble(), 1.0);
    EXPECT_EQ(r[3]["level"].asInt(), 0);
    // The entry takes the matching item's message and level; here both come from NormalAndAlarm.
    EXPECT_EQ(r[4]["value"].asString(), "too hot");
    EXPECT_EQ(r[4]["level"].asInt(), 2);
    EXPECT_EQ(r[5]["name"].asString(), "none holds");
    // When no item holds, the entry has only the rule's name.
    EXPECT_FALSE(r[5].isMember("value"));
    EXPECT_FALSE(r[5].isMember("level"));
    // The two infinity rules differ only in 1e3 against 1000: building fails for the exponent
    // form, while (1/0) > 1000 evaluates to 1.
    EXPECT_EQ(r[6]["value"].asString(), "生成计算器失败:(1/0) > 1e3");
    EXPECT_EQ(r[7]["value"].asDouble(), 1.0);
    // 1e9 was put in as "1000000000", with no exponent, so the division evaluates: 1000000000 /
    // 1000 = 1000000.
    EXPECT_EQ(r[8]["value"].asDouble(), 1000000.0);
    // 35 - 5 = 30. An empty item list leaves the plain number as the value.
    EXPECT_EQ(r[9]["value"].asDouble(), 30.0);
    EXPECT_NE(printed_.find("dc script:35 > 30\n"), std::string::npos);
    EXPECT_NE(printed_.find(" ret is 1\n"), std::string::npos);
    // Only the "holds" rule's match stored an alert.
    EXPECT_EQ(OpenAlerts(5, 2), 1);
}

// The script's size limit holds for the script as stored: one over it is
// refused before any value is read or put into it (its reference here is
// to a device that is not online, so reaching substitution would show as
// "失败:"). One within the limit that grows past it when filled in is
// refused by the evaluator, with the script as filled in.
TEST_F(RulesFixture, StoredScriptOverTheLimitIsRefusedBeforeSubstitution) {
    AddDevice(5);
    SetValue(1, "t", 123456.789f);  // "123456.789": five bytes longer than "[1,t]"
    // With the limit at 65536, "1 + 2" (5 bytes) plus 65531 spaces is exactly at the limit, and
    // plus 65532 spaces is 65537 bytes. The reference case is 9 + 65536 + 5 = 65550 bytes, and its
    // failure gives that size instead of the offline failure. "[1,t] + 1" padded to 65536 grows by
    // 5 to 65541 when 123456.789 replaces [1,t].
    const std::size_t limit = static_cast<std::size_t>(kExpressionMaxText);
    const std::string offline = "[17,x] + ";
    struct Case {
        const char* name;
        std::string script;
        std::string value;  // the start of the entry's value; "" for the number 3
    } cases[] = {
        {"at the limit", "1 + 2" + std::string(limit - 5, ' '), ""},
        {"one over", "1 + 2" + std::string(limit - 4, ' '), "生成计算器失败:65537 bytes, more than 65536"},
        {"over, with references", offline + std::string(limit, ' ') + "[1,t]",
         "生成计算器失败:" + std::to_string(offline.size() + limit + 5) + " bytes, more than 65536"},
        {"grows past it when filled in", "[1,t] + 1" + std::string(limit - 9, ' '),
         "生成计算器失败:123456.789 + 1  "},
    };
    // Rules are added in case order, so r[i] is the entry of cases[i].
    for (const Case& c : cases) AddRule(5, c.name, c.script, "");
    testing::internal::CaptureStdout();
    auto rules = Make(5);
    const std::string loaded = testing::internal::GetCapturedStdout();
    // The one-over script is reported when the rules load.
    EXPECT_NE(loaded.find("dc_script: 65537 bytes, more than the 65536"), std::string::npos);
    const Json::Value r = Check(*rules);
    ASSERT_EQ(r.size(), 4u);
    for (Json::ArrayIndex i = 0; i < r.size(); ++i) {
        const Case& c = cases[i];
        if (c.value.empty()) {
            EXPECT_EQ(r[i]["value"].asDouble(), 3.0) << c.name;
        } else {
            // Only the start is compared, since the rest is thousands of spaces.
            EXPECT_EQ(r[i]["value"].asString().substr(0, c.value.size()), c.value) << c.name;
            EXPECT_EQ(r[i]["level"].asInt(), 0) << c.name;
        }
    }
}

// Thousands of references, some repeated, are each replaced by their own
// value where they stand: the sum of a balanced tree of 4096 of them.
TEST_F(RulesFixture, ScriptWithThousandsOfReferencesIsFilledInWhereTheyStand) {
    AddDevice(5);
    constexpr int kLeaves = 4096;
    double expected = 0.0;
    std::vector<std::string> terms;
    for (int i = 0; i < kLeaves; ++i) {
        // Ids run from 100 to 1599, so the first 1500 and the rest share texts.
        const uint32_t id = 100 + static_cast<uint32_t>(i % 1500);  // ids repeat: texts occur several times
        SetValue(id, "v", static_cast<float>(id % 10));
        // Each value is id % 10, from 0 to 9, and exact in float, so the double sum is exact too.
        expected += id % 10;
        terms.push_back("[" + std::to_string(id) + ",v]");
    }
    // 4096 is 2^12, so every level has an even count and terms[i + 1] always exists.
    while (terms.size() > 1) {  // pairs in groups: a tree of depth 12
        std::vector<std::string> next;
        for (size_t i = 0; i < terms.size(); i += 2) next.push_back("(" + terms[i] + "+" + terms[i + 1] + ")");
        terms.swap(next);
    }
    // The whole script must fit the limit; otherwise it would be refused before substitution.
    ASSERT_LE(terms[0].size(), static_cast<size_t>(kExpressionMaxText));
    AddRule(5, "many", terms[0], "");
    testing::internal::CaptureStdout();
    auto rules = Make(5);
    testing::internal::GetCapturedStdout();
    // Repeated texts are counted once per occurrence: 4096 references.
    ASSERT_EQ(rules->References(rules->rules()[0]->id)->size(), static_cast<size_t>(kLeaves));
    const Json::Value r = Check(*rules);
    EXPECT_EQ(r[0]["value"].asDouble(), expected) << r[0]["value"].asString().substr(0, 200);
    EXPECT_EQ(printed_.find('['), std::string::npos);  // nothing left unreplaced in the printed script
}

TEST_F(RulesFixture, AnyExceptionOfOneRuleBecomesItsFailure) {
    AddDevice(5);
    AddRule(5, "throws", "[1,t]", "");
    AddRule(5, "after", "2", "");
    // Fixture dependencies, with value lookup replaced by one that throws.
    DynamicConfigDeps deps = Deps();
    deps.values = [](uint32_t, const std::string&) -> float { throw std::runtime_error("device fault"); };
    DynamicConfig rules(5, deps);
    const Json::Value r = Check(rules);
    ASSERT_EQ(r.size(), 2u);
    // The failure text is the exception message after the same prefix used for an offline device,
    // and the next rule is still checked.
    EXPECT_EQ(r[0]["value"].asString(), "失败:device fault");
    EXPECT_EQ(r[1]["value"].asDouble(), 2.0);
}

// ---- alert delays ----

TEST_F(RulesFixture, ImmediateRaiseAndRestore) {
    AddDevice(5);
    SetValue(1, "t", 35.0f);
    AddRule(5, "heat", "[1,t] > 30", NormalAndAlarm(2, 0, 0));
    auto rules = Make(5);
    // The first holding check stores the alert with the signal fields given by NormalAndAlarm.
    Check(*rules);
    EXPECT_EQ(OpenAlerts(5, 2), 1);
    EXPECT_EQ(Sql("SELECT \"subject\" || '|' || \"signal_id\" || '|' || \"signal_name\" || '|' || \"signal_index\" "
                  "FROM \"alert\""),
              "too hot|001301001|hot|1");
    Check(*rules);
    // Holding again adds no second row.
    EXPECT_EQ(AllAlerts(), 1);
    SetValue(1, "t", 25.0f);
    const Json::Value first = Check(*rules);
    EXPECT_EQ(first[0]["level"].asInt(), 0);
    // With a restore delay of 0, the normal check starts the restore and the next check closes the
    // alert.
    EXPECT_EQ(OpenAlerts(5, 2), 1);  // the restore starts with this check
    Check(*rules);
    EXPECT_EQ(OpenAlerts(5, 2), 0);
    EXPECT_NE(printed_.find("level:2 signal_id:001301001"), std::string::npos);
    SetValue(1, "t", 40.0f);
    Check(*rules);
    EXPECT_EQ(OpenAlerts(5, 2), 1);
    // A new raise after the close makes a new row.
    EXPECT_EQ(AllAlerts(), 2);
}

TEST_F(RulesFixture, RaiseDelayRunsFromWhenTheItemBeganToHold) {
    AddDevice(5);
    SetValue(1, "t", 35.0f);
    AddRule(5, "heat", "[1,t] > 30", NormalAndAlarm(2, 30, 0));
    auto rules = Make(5);
    const Json::Value shown = Check(*rules);
    // The result shows level 2 at once, but nothing is stored until 30 s of holding.
    EXPECT_EQ(shown[0]["level"].asInt(), 2);  // shown at once, stored later
    EXPECT_EQ(AllAlerts(), 0);
    // At 29 s there is still no row; the 30th second stores it.
    Advance(29);
    Check(*rules);
    EXPECT_EQ(AllAlerts(), 0);
    Advance(1);
    Check(*rules);
    EXPECT_EQ(OpenAlerts(5, 2), 1);
}

// Delays count second boundaries crossed, as the threshold engine counts
// them, so a rule and a threshold with the same delay raise at the same
// check even when the checks do not fall on whole seconds.
TEST_F(RulesFixture, DelaysCountSecondBoundariesLikeTheThresholdEngine) {
    // The delay counts as the whole-second part of now minus that of the start, so 0.7 s to 29.1 s
    // counts 29 though only 28.4 s passed, and 30.2 s counts 30 after 29.5 s.
    AddDevice(5);
    SetValue(1, "t", 35.0f);
    AddRule(5, "heat", "[1,t] > 30", NormalAndAlarm(2, 30, 3));
    auto rules = Make(5);
    clock_.Advance(std::chrono::milliseconds(700));  // x.7 s: the delay starts here
    Check(*rules);
    clock_.Advance(std::chrono::milliseconds(28400));  // 28.4 s later, 29 boundaries
    Check(*rules);
    EXPECT_EQ(AllAlerts(), 0);
    clock_.Advance(std::chrono::milliseconds(1100));  // 29.5 s later, 30 boundaries
    Check(*rules);
    EXPECT_EQ(OpenAlerts(5, 2), 1);

    // The restore delay counts the same way: 3 boundaries at 2.5 s.
    SetValue(1, "t", 20.0f);
    clock_.Advance(std::chrono::milliseconds(400));  // x.6 s
    Check(*rules);                                   // restore pending
    clock_.Advance(std::chrono::milliseconds(1500));  // x.1 s, 2 boundaries
    Check(*rules);
    EXPECT_EQ(OpenAlerts(5, 2), 1);
    clock_.Advance(std::chrono::milliseconds(1000));  // 3 boundaries, 2.5 s
    Check(*rules);
    EXPECT_EQ(OpenAlerts(5, 2), 0);
}

TEST_F(RulesFixture, NormalStateBeforeTheRaiseDelayStoresNothing) {
    AddDevice(5);
    SetValue(1, "t", 35.0f);
    AddRule(5, "heat", "[1,t] > 30", NormalAndAlarm(2, 30, 0));
    auto rules = Make(5);
    Check(*rules);
    // Going normal within the delay clears the pending raise, so nothing is stored.
    Advance(20);
    SetValue(1, "t", 20.0f);
    Check(*rules);
    Advance(40);
    Check(*rules);
    SetValue(1, "t", 35.0f);
    Check(*rules);
    // Holding again after the normal period starts the delay over from this check.
    EXPECT_EQ(AllAlerts(), 0);
    Advance(30);
    Check(*rules);
    EXPECT_EQ(OpenAlerts(5, 2), 1);
}

TEST_F(RulesFixture, RestoreDelayHoldsTheAlertOpen) {
    AddDevice(5);
    SetValue(1, "t", 35.0f);
    AddRule(5, "heat", "[1,t] > 30", NormalAndAlarm(2, 0, 60));
    auto rules = Make(5);
    Check(*rules);
    SetValue(1, "t", 20.0f);
    // Restore pending from here, with 60 s to go.
    Check(*rules);  // restore pending from now
    Advance(30);
    SetValue(1, "t", 35.0f);
    Check(*rules);  // holding again does not withdraw the pending restore
    Advance(29);
    SetValue(1, "t", 20.0f);
    Check(*rules);
    // 59 s after the restore began, the alert is still open.
    EXPECT_EQ(OpenAlerts(5, 2), 1);
    Advance(1);
    Check(*rules);
    EXPECT_EQ(OpenAlerts(5, 2), 0);
    // Raised again at once, and the restore delay starts over.
    SetValue(1, "t", 35.0f);
    // A raise delay of 0 opens a new alert at once.
    Check(*rules);
    EXPECT_EQ(OpenAlerts(5, 2), 1);
    SetValue(1, "t", 20.0f);
    Check(*rules);
    // The restore delay counts from the new normal check, 60 s in full.
    Advance(59);
    Check(*rules);
    EXPECT_EQ(OpenAlerts(5, 2), 1);
    Advance(1);
    Check(*rules);
    EXPECT_EQ(OpenAlerts(5, 2), 0);
}

TEST_F(RulesFixture, OpenAlertIsTakenOverAfterARestart) {
    AddDevice(5);
    // An open row like the one this rule would store, left over from before the restart.
    tavtest::ExecSql(db_path_,
                     "INSERT INTO \"alert\" (\"data_id\",\"level\",\"signal_name\",\"signal_id\",\"subject\","
                     "\"signal_index\",\"status\",\"end_status\") VALUES (5,2,'hot','001301001','too hot',1,0,0)");
    SetValue(1, "t", 35.0f);
    AddRule(5, "heat", "[1,t] > 30", NormalAndAlarm(2, 0, 10));
    auto rules = Make(5);
    Check(*rules);
    // The rule takes that row over and adds none.
    EXPECT_EQ(AllAlerts(), 1);
    SetValue(1, "t", 20.0f);
    Check(*rules);
    Advance(10);
    Check(*rules);
    // Ten seconds after the restore began, the alert is closed.
    EXPECT_EQ(OpenAlerts(5, 2), 0);
}

// The store cannot answer the first check after a restart, whose value is
// already back to normal: deciding then would take the normal state for
// the current one and leave the alert open for ever.
TEST_F(RulesFixture, OpenAlertOfARestartIsClosedWhenItsLookUpFirstGotNoAnswer) {
    AddDevice(5);
    tavtest::ExecSql(db_path_,
                     "INSERT INTO \"alert\" (\"data_id\",\"level\",\"signal_name\",\"signal_id\",\"subject\","
                     "\"signal_index\",\"status\",\"end_status\") VALUES (5,2,'hot','001301001','too hot',1,0,0)");
    SetValue(1, "t", 20.0f);
    AddRule(5, "heat", "[1,t] > 30", NormalAndAlarm(2, 0, 0));
    auto rules = Make(5);
    // Renaming the table makes every alert query fail.
    tavtest::ExecSql(db_path_, "ALTER TABLE \"alert\" RENAME TO \"alert_away\"");
    Check(*rules);  // no answer: nothing decided
    tavtest::ExecSql(db_path_, "ALTER TABLE \"alert_away\" RENAME TO \"alert\"");
    EXPECT_EQ(OpenAlerts(5, 2), 1);
    Check(*rules);  // asked again: it is ours, and the value is normal
    Check(*rules);
    EXPECT_EQ(OpenAlerts(5, 2), 0);
    // The look-up on the second check finds the old row and closes it without adding another.
    EXPECT_EQ(AllAlerts(), 1);
}

TEST_F(RulesFixture, RefusedStoreAndRestoreAreTriedAgain) {
    AddDevice(5);
    SetValue(1, "t", 35.0f);
    AddRule(5, "heat", "[1,t] > 30", NormalAndAlarm(2, 0, 0));
    auto rules = Make(5);
    tavtest::ExecSql(db_path_, "ALTER TABLE \"alert\" RENAME TO \"alert_away\"");
    // Nothing was written to either table while the store failed.
    Check(*rules);  // the store fails: not raised
    EXPECT_EQ(Sql("SELECT count(*) FROM \"alert_away\""), "0");
    tavtest::ExecSql(db_path_, "ALTER TABLE \"alert_away\" RENAME TO \"alert\"");
    // The store is tried again on the next holding check.
    Check(*rules);
    EXPECT_EQ(OpenAlerts(5, 2), 1);

    SetValue(1, "t", 20.0f);
    Check(*rules);  // restore pending
    tavtest::ExecSql(db_path_, "ALTER TABLE \"alert\" RENAME TO \"alert_away\"");
    // The row stays open with end_status 0, and the restore is still pending.
    Check(*rules);  // the restore fails: still raised, still pending
    EXPECT_EQ(Sql("SELECT count(*) FROM \"alert_away\" WHERE \"end_status\"=0"), "1");
    tavtest::ExecSql(db_path_, "ALTER TABLE \"alert_away\" RENAME TO \"alert\"");
    EXPECT_EQ(OpenAlerts(5, 2), 1);
    // The restore is tried again once the table is back.
    Check(*rules);
    EXPECT_EQ(OpenAlerts(5, 2), 0);
}

// ---- actions ----

TEST_F(RulesFixture, ActionFiresOncePerHoldingPeriod) {
    AddDevice(5);
    SetValue(1, "on", 1.0f);
    // A fourth cmdid character of 5 selects action 320, with the cmdid itself as input.
    AddRule(5, "switch", "[1,on]", "",
            "[{\"operator\":\"=\",\"comparevalue\":1,\"deviceid\":9,\"cmdid\":\"0015001\",\"cmdparam\":\"1\"}]");
    auto rules = Make(5);
    Check(*rules);
    Check(*rules);
    // Two holding checks make one call.
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].data_id, 9u);
    EXPECT_EQ(Calls()[0].action, 320);
    EXPECT_EQ(Calls()[0].input, "0015001");
    // out_len 4 is what the call passes for its output.
    EXPECT_EQ(Calls()[0].out_len, 4);
    // Going to 0 ends the holding period, and the next holding value fires again.
    SetValue(1, "on", 0.0f);
    Check(*rules);
    SetValue(1, "on", 1.0f);
    Check(*rules);
    EXPECT_EQ(Calls().size(), 2u);
}

TEST_F(RulesFixture, OneCallPerCheckInItemOrder) {
    AddDevice(5);
    SetValue(1, "v", 5.0f);
    // Calls return -3, so the failure trace below is printed.
    control_result_ = -3;
    AddRule(5, "two", "[1,v]", "",
            "[{\"operator\":\">\",\"comparevalue\":1,\"deviceid\":9,\"cmdid\":\"0016001\",\"cmdparam\":\"22.5\"},"
            "{\"operator\":\">=\",\"comparevalue\":5,\"deviceid\":10,\"cmdid\":\"0015002\"},"
            "{\"operator\":\"<\",\"comparevalue\":9,\"deviceid\":11,\"cmdid\":\"0017\"},"
            "{\"operator\":\"<\",\"comparevalue\":9,\"deviceid\":12,\"cmdid\":\"01\"}]");
    auto rules = Make(5);
    Check(*rules);
    // Three items hold at 5, but only the first one makes a call in this check.
    ASSERT_EQ(Calls().size(), 1u);
    EXPECT_EQ(Calls()[0].action, 310);
    Json::Value input;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    ASSERT_TRUE(reader->parse(Calls()[0].input.data(), Calls()[0].input.data() + Calls()[0].input.size(), &input,
                              &errors));
    EXPECT_EQ(input["signal_id"].asString(), "0016001");
    EXPECT_EQ(input["SetValue"].asString(), "22.5");
    // The input is exactly that JSON written in styled form.
    EXPECT_EQ(Calls()[0].input, input.toStyledString());
    EXPECT_NE(printed_.find("call 9 action:310 cmd_para:22.5 failed\n"), std::string::npos);
    Check(*rules);
    ASSERT_EQ(Calls().size(), 2u);
    // On the next check the first item has already fired in this holding period, so the second
    // item, for device 10, is called.
    EXPECT_EQ(Calls()[1].data_id, 10u);
    // The last two select no call (a fourth character that is neither 5
    // nor 6, or none at all): they only say "hit" while they hold.
    Check(*rules);
    Check(*rules);
    EXPECT_EQ(Calls().size(), 2u);
    size_t hits = 0;
    // Counts every "hit" line printed so far.
    for (size_t pos = printed_.find("hit\n"); pos != std::string::npos; pos = printed_.find("hit\n", pos + 1)) ++hits;
    EXPECT_EQ(hits, 4u);
}

TEST_F(RulesFixture, ConcurrentChecksOfOneDataIdAreSerialised) {
    AddDevice(5);
    SetValue(1, "on", 1.0f);
    AddRule(5, "switch", "[1,on]", NormalAndAlarm(2, 0, 0),
            "[{\"operator\":\"=\",\"comparevalue\":1,\"deviceid\":9,\"cmdid\":\"0015001\"}]");
    auto rules = Make(5);
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    // Four threads run 50 checks each on the same rules.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                if (rules->RunCheck().find("too hot") == std::string::npos) ++bad;
        });
    for (auto& t : threads) t.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(bad.load(), 0);
    // One call and one stored alert over 200 checks show that no two checks saw the state unset at
    // the same time.
    EXPECT_EQ(Calls().size(), 1u);
    EXPECT_EQ(AllAlerts(), 1);
}

}  // namespace
