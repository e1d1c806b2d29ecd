// The rule leg of the road on the real daemon: a rule-only device whose
// script reads a simulated meter's value publishes its result under
// "<id>_dc" at every refresh pass and raises and restores its own alert.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <json/reader.h>
#include <json/value.h>

#include <gtest/gtest.h>

#include "e2e_installation.h"
#include "support/store_fixture.h"

namespace e2e {
namespace {

constexpr std::uint32_t kMeter = 7;

class E2ERules : public E2EInstallation {
protected:
    void AddRuleDevice() {
        tavtest::ExecSql(DbPath(), "INSERT INTO \"device\" (\"data_id\",\"dev_type\",\"port\",\"model\",\"extra_para\","
                                   "\"threshold_setting\") VALUES (60,6,0,'rules','','')");
        tavtest::ExecSql(
            DbPath(),
            "INSERT INTO \"device_dynamic_config\" (\"data_id\",\"dc_name\",\"dc_script\",\"dc_config\",\"ac_config\") "
            "VALUES (60,'机房过热','# the meter, in degrees\n[7,temp] > 30',"
            "'[{\"level\":0,\"op\":\"=\",\"value\":0,\"msg\":\"正常\",\"signal_id\":\"060001001\"},"
            "{\"level\":2,\"op\":\"=\",\"value\":1,\"msg\":\"机房温度过高\",\"signal_name\":\"过热\","
            "\"signal_id\":\"060001001\",\"time\":0,\"restore_time\":0}]','')");
    }
    // Waits until "60_dc" holds the rule's one entry with this level and
    // msg (the styled writer escapes the Chinese text, so it is compared
    // parsed).
    bool WaitEntry(int level, const std::string& value, std::chrono::milliseconds timeout) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        do {
            const std::string text = Cached("60_dc");
            Json::Value root;
            Json::CharReaderBuilder builder;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            std::string errors;
            if (reader->parse(text.data(), text.data() + text.size(), &root, &errors) && root.isArray() &&
                root.size() == 1 && root[0]["name"].asString() == "机房过热" && root[0]["level"].asInt() == level &&
                root[0]["value"].asString() == value)
                return true;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
};

TEST_F(E2ERules, RuleOverAMetersValuePublishesRaisesAndRestores) {
    // The meter's own rule would raise at 30 as well: switch it off so that
    // every alert row belongs to the rule.
    AddMeter(kMeter, 1, 1, 250, "{}");
    AddRuleDevice();
    StartDaemon();
    ASSERT_TRUE(WaitCached("7_temp", "25.0", 10s)) << Out();
    ASSERT_TRUE(WaitEntry(0, "正常", 10s)) << Cached("60_dc") << "\n" << Out();
    EXPECT_EQ(Query("SELECT count(*) FROM \"alert\""), "0");

    Line(1).SetValue(1, 315);
    ASSERT_TRUE(WaitEntry(2, "机房温度过高", 10s)) << Cached("60_dc");
    const std::string id = WaitRow("SELECT \"id\" FROM \"alert\" WHERE \"data_id\"=60 AND \"level\"=2 AND "
                                   "\"end_status\"=0 AND \"signal_id\"='060001001'",
                                   10s);
    ASSERT_FALSE(id.empty()) << Out();
    EXPECT_EQ(Query("SELECT \"subject\" || '|' || \"signal_name\" FROM \"alert\" WHERE \"id\"=" + id),
              "机房温度过高|过热");
    ASSERT_TRUE(web_->WaitForRequests(1, 5s));
    const std::string notice = "GET /welcome/upload_alert/id/" + id + " HTTP/1.1";
    EXPECT_EQ(web_->RequestLines().front(), notice);

    Line(1).SetValue(1, 262);
    EXPECT_TRUE(WaitQuery("SELECT \"end_status\" FROM \"alert\" WHERE \"id\"=" + id, "3", 15s)) << Out();
    ASSERT_TRUE(web_->WaitForRequests(2, 5s));
    EXPECT_EQ(web_->RequestLines()[1], notice);
    EXPECT_TRUE(WaitEntry(0, "正常", 10s)) << Cached("60_dc");
    EXPECT_EQ(Query("SELECT count(*) FROM \"alert\""), "1");
}

}  // namespace
}  // namespace e2e
