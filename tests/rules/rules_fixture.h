// The rules of one data id on a real TAVDevice.db in a temporary directory,
// with values a test sets, a recording control target and a fake clock.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "settings/settings.h"
#include "core/dynamic_config.h"
#include "store/database_helper.h"
#include "support/store_fixture.h"
#include "support/test_support.h"
#include "support/threshold_fake_clock.h"

namespace rulestest {

// One recorded control call. The input bytes are copied as in_len characters, while only the
// length of the output buffer is kept.
struct ControlCall {
    uint32_t data_id = 0;
    int action = 0;
    std::string input;
    int out_len = 0;
};

class RulesFixture : public ::testing::Test {
protected:
    // Settings are reset before the database is made, so no option left by an earlier test reaches
    // this one.
    void SetUp() override {
        ResetSettingsToInitialValues();
        tavtest::MakeDatabase(db_path_);
        DatabaseHelperOptions options;
        options.path = db_path_;
        options.busy_timeout_ms = 200;
        // A busy timeout of 200 ms with no retry pause keeps a locked database from stalling a
        // test for long.
        options.retry_pause_ms = 0;
        db_ = std::make_unique<DatabaseHelper>(options);
        // The notice transport always returns 0 and sends nothing, so checks that raise or restore
        // alerts need no listener.
        db_->SetAlertNoticeTransport([](const std::string&, long, long) { return 0; });
    }
    // Resets again so options set by this test do not leak into the next one.
    void TearDown() override { ResetSettingsToInitialValues(); }

    // Turns text into a SQL string literal by doubling each single quote, so scripts and JSON can
    // be pasted into INSERT statements. For example, it's becomes 'it''s'.
    static std::string Quote(const std::string& text) {
        std::string out = "'";
        for (char c : text) out += (c == '\'') ? std::string("''") : std::string(1, c);
        return out + "'";
    }
    // Inserts a rule-only device row (type 6, port 0, model 'rule') with empty extra_para and
    // threshold_setting.
    void AddDevice(uint32_t data_id) {
        tavtest::ExecSql(db_path_, "INSERT INTO \"device\" (\"data_id\",\"dev_type\",\"port\",\"model\",\"extra_para\","
                                   "\"threshold_setting\") VALUES (" +
                                       std::to_string(data_id) + ",6,0,'rule','','')");
    }
    // Returns the new row's id by reading max("id") right after the insert. This holds only
    // because nothing else inserts rules at the same time.
    unsigned AddRule(uint32_t data_id, const std::string& name, const std::string& script,
                     const std::string& dc_config, const std::string& ac_config = "") {
        tavtest::ExecSql(db_path_, "INSERT INTO \"device_dynamic_config\" (\"data_id\",\"dc_name\",\"dc_script\","
                                   "\"dc_config\",\"ac_config\") VALUES (" +
                                       std::to_string(data_id) + "," + Quote(name) + "," + Quote(script) + "," +
                                       Quote(dc_config) + "," + Quote(ac_config) + ")");
        return static_cast<unsigned>(
            std::stoul(tavtest::QueryText(db_path_, "SELECT max(\"id\") FROM \"device_dynamic_config\"")));
    }

    // A device value; unset ones are "not online".
    void SetValue(uint32_t data_id, const std::string& name, float value) {
        // Takes the same mutex as the value callback in Deps, because checks may read values while
        // a test sets them. A second call for the same id and name overwrites the first.
        std::lock_guard<std::mutex> lock(mutex_);
        values_[{data_id, name}] = value;
    }

    // The callbacks capture this, so a DynamicConfig built from these deps must not outlive the
    // fixture.
    DynamicConfigDeps Deps() {
        DynamicConfigDeps deps;
        deps.db = db_.get();
        deps.values = [this](uint32_t id, const std::string& name) -> float {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = values_.find({id, name});
            // An unset value throws with the id followed by the not-online text, so a missing id
            // 17 gives "17" plus that text. The driver test expects the same message in a
            // published failure.
            if (it == values_.end()) throw std::out_of_range(std::to_string(id) + "数据未在线");
            return it->second;
        };
        // Records each call and returns control_result_, which is 0 unless a test changes it.
        // Nothing is written to out or to used.
        deps.control = [this](uint32_t id, int action, const void* in, int in_len, void* out, int out_len,
                              int& used) {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back({id, action, std::string(static_cast<const char*>(in), in_len), out_len});
            return control_result_;
        };
        // Rule timing runs on the fake clock, so only Advance moves it, not wall time.
        deps.clock = clock_.AsClock();
        return deps;
    }
    std::unique_ptr<DynamicConfig> Make(uint32_t data_id) {
        return std::make_unique<DynamicConfig>(data_id, Deps());
    }

    // The check's result, parsed; also keeps what it printed.
    Json::Value Check(DynamicConfig& rules) {
        // Only RunCheck's stdout is captured, and it is kept in printed_ so tests can check what a
        // check printed.
        testing::internal::CaptureStdout();
        const std::string text = rules.RunCheck();
        printed_ = testing::internal::GetCapturedStdout();
        Json::Value root;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        // EXPECT rather than ASSERT: a parse failure marks the test failed but still returns the
        // null root to the caller.
        EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
        return root;
    }

    // Returns a copy taken under the lock, so the caller can inspect it while callbacks keep
    // appending.
    std::vector<ControlCall> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void Advance(int seconds) { clock_.Advance(std::chrono::seconds(seconds)); }

    std::string Sql(const std::string& query) { return tavtest::QueryText(db_path_, query); }
    // Counts only open alerts (end_status 0) for one data id at one level.
    int OpenAlerts(uint32_t data_id, int level) {
        return std::stoi(Sql("SELECT count(*) FROM \"alert\" WHERE \"end_status\"=0 AND \"data_id\"=" +
                             std::to_string(data_id) + " AND \"level\"=" + std::to_string(level)));
    }
    int AllAlerts() { return std::stoi(Sql("SELECT count(*) FROM \"alert\"")); }

    // dir_ is declared before db_path_, which is built from it. Reordering these fields would read
    // dir_ before it is constructed.
    tavtest::TempDir dir_{"tav-rules"};
    const std::string db_path_ = dir_ / "TAVDevice.db";
    std::unique_ptr<DatabaseHelper> db_;
    tavtest::FakeThresholdClock clock_;
    // Guards values_, calls_ and the read of control_result_ in the control callback.
    std::mutex mutex_;
    std::map<std::pair<uint32_t, std::string>, float> values_;
    std::vector<ControlCall> calls_;
    int control_result_ = 0;
    std::string printed_;
};

// Alert items as dc_config text: a normal state (level 0) at result 0 and
// an alarm of `level` at result 1.
inline std::string NormalAndAlarm(int level, int time, int restore_time) {
    // NormalAndAlarm(2, 0, 0) gives a level 0 item at result 0 with signal_id "s0", and a level 2
    // item at result 1 with time 0 and restore_time 0.
    return "[{\"level\":0,\"op\":\"=\",\"value\":0,\"msg\":\"normal\",\"signal_id\":\"s0\"},"
           "{\"level\":" +
           std::to_string(level) + ",\"op\":\"=\",\"value\":1,\"msg\":\"too hot\",\"signal_name\":\"hot\","
                                   "\"signal_id\":\"001301001\",\"time\":" +
           std::to_string(time) + ",\"restore_time\":" + std::to_string(restore_time) + "}]";
}

}  // namespace rulestest
