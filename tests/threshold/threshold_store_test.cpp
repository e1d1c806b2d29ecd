// The engine against the real alert store: SQLite file, notices through
// HttpTool to a listener on loopback.
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "comm/http_tool.h"
#include "core/threshold_alert_lookup.h"
#include "support/http_listener.h"
#include "threshold_fixture.h"
#include "support/settings_override.h"

namespace {

using tavtest::QueryColumn;
using tavtest::QueryText;
using tavtest::RuleJson;

// Stands in for DriverManager's alert operations: straight to the store.
class StoreController : public TAVController, public OpenAlertLookup {
public:
    explicit StoreController(DatabaseHelper& db) : db_(db) {}
    int AddAlert(uint32_t data_id, int level, const std::string& signal_name, const std::string& signal_id,
                 const std::string& subject, uint16_t index) override {
        return db_.AddAlert(data_id, level, signal_name, signal_id, subject, index);
    }
    bool RestoreAlert(uint32_t data_id, int level, const std::string& signal_id, uint16_t index) override {
        return db_.RestoreAlert(data_id, level, signal_id, index);
    }
    bool HasAlert(uint32_t data_id, int level, const std::string& signal_id, uint16_t index) override {
        return db_.HasAlert(data_id, level, signal_id, index);
    }
    std::optional<bool> FindOpenAlert(uint32_t data_id, int level, const std::string& signal_id,
                                      uint16_t index) override {
        return db_.FindOpenAlert(data_id, level, signal_id, index);
    }

private:
    DatabaseHelper& db_;
};

class ThresholdWithStore : public tavtest::ThresholdFixture {
protected:
    void SetUp() override {
        ThresholdFixture::SetUp();
        HttpTool::GlobalInit();
        settings_.Set(web_port, web_.Port());
        db_.SetAlertNoticeTransport(&HttpTool::GetOnce);
        Engine().SetAlertTarget(store_);
    }

    tavtest::HttpListener web_;
    std::shared_ptr<StoreController> store_ = std::make_shared<StoreController>(db_);
};

TEST_F(ThresholdWithStore, DelayedRaiseWithIndexFiveIsRestoredAndAnnouncedTwice) {
    settings_.Set(test_alert, 1);
    OwnRules(7, "temperature", RuleJson("upper", 2, "30", "010101001", 30, "温度高"));
    Check(7, "temperature", 35.0f, 5);
    Engine().OnTimer();
    EXPECT_EQ(QueryText(db_path_, "SELECT count(*) FROM alert WHERE end_status=0"), "1");
    EXPECT_EQ(QueryText(db_path_, "SELECT signal_id || ' ' || signal_index || ' ' || level || ' ' || subject FROM alert"),
              "010101001005 5 2 温度高 阈值:30.00 当前值:35.00");
    ASSERT_TRUE(web_.WaitForRequests(1, std::chrono::seconds(5)));

    Check(7, "temperature", 20.0f, 5);
    EXPECT_EQ(QueryText(db_path_, "SELECT end_status FROM alert WHERE id=1"), "3");
    EXPECT_NE(QueryText(db_path_, "SELECT restore_datetime FROM alert WHERE id=1"), "NULL");
    ASSERT_TRUE(web_.WaitForRequests(2, std::chrono::seconds(5)));
    EXPECT_EQ(web_.RequestLines(), (std::vector<std::string>{"GET /welcome/upload_alert/id/1 HTTP/1.1",
                                                             "GET /welcome/upload_alert/id/1 HTTP/1.1"}));
}

TEST_F(ThresholdWithStore, RestartRestoresWhatAnEarlierRunLeftOpen) {
    OwnRules(7, "temperature", RuleJson("upper", 2, "30", "T", 0));
    Check(7, "temperature", 35.0f, 3);
    // A new engine knows nothing of the open alert; its first normal value closes it.
    engine_.reset();
    Engine().SetAlertTarget(store_);
    OwnRules(7, "temperature", RuleJson("upper", 2, "30", "T", 0));
    Check(7, "temperature", 20.0f, 3);
    EXPECT_EQ(QueryColumn(db_path_, "SELECT end_status FROM alert"), std::vector<std::string>{"3"});
    ASSERT_TRUE(web_.WaitForRequests(2, std::chrono::seconds(5)));
}

// An earlier version stored every boolean alert with index 1, whatever the
// rule value's index; rows it left open must be closed when their signal
// returns to normal, and no second alert raised beside them. Both the
// stateless path and the stateful one (after a device set a delay).
class EarlierBoolAlerts : public ThresholdWithStore {
protected:
    void AddEarlierRow(uint32_t data_id, int level, const std::string& signal_id) {
        tavtest::ExecSql(db_path_, "INSERT INTO \"alert\" (\"data_id\",\"level\",\"signal_name\",\"signal_id\","
                                   "\"subject\",\"signal_index\",\"status\",\"end_status\",\"added_datetime\") "
                                   "VALUES (" + std::to_string(data_id) + "," + std::to_string(level) +
                                       ",'门','" + signal_id + "','门开',1,0,0,'2026-01-01 00:00:00')");
    }
    int CheckBool(int value, uint16_t index, const std::string& signal_id = "DOOR") {
        return Engine().CheckThresholdBool(4, "", 2, "door", signal_id, "门", "门开", value, index);
    }
    std::vector<std::string> Rows() {
        return QueryColumn(db_path_, "SELECT signal_id || ' ' || signal_index || ' ' || end_status FROM alert "
                                     "ORDER BY id");
    }
};

TEST_F(EarlierBoolAlerts, LeftOpenAlertIsTakenOverAndClosedWhenNormal) {
    for (const bool stateful : {false, true}) {
        SCOPED_TRACE(stateful ? "stateful" : "stateless");
        tavtest::ExecSql(db_path_, "DELETE FROM alert");
        engine_.reset();  // a new run: nothing known of the rows
        Engine().SetAlertTarget(store_);
        if (stateful) Engine().SetAlertDelay(4, "DOOR", 0.0f);
        AddEarlierRow(4, 2, "DOOR003");

        EXPECT_EQ(CheckBool(1, 3), stateful ? 0 : 1);  // the open row stands for the alarm
        CheckBool(1, 3);
        EXPECT_EQ(Rows(), (std::vector<std::string>{"DOOR003 1 0"}));
        CheckBool(0, 3);
        EXPECT_EQ(Rows(), (std::vector<std::string>{"DOOR003 1 3"}));
        // From now on the rule value's own index.
        CheckBool(1, 3);
        CheckBool(0, 3);
        EXPECT_EQ(Rows(), (std::vector<std::string>{"DOOR003 1 3", "DOOR003 3 3"}));
    }
}

TEST_F(EarlierBoolAlerts, CompleteSignalIdSharedWithIndexOneKeepsThatOnesAlert) {
    const std::string id = "123456789012";
    // Door 1 (index 1) is in alarm with an alert of its own, stored the same
    // way by both versions; door 2 shares its complete signal id.
    AddEarlierRow(4, 2, id);
    CheckBool(1, 1, id);
    CheckBool(0, 2, id);
    CheckBool(1, 2, id);
    EXPECT_EQ(Rows(), (std::vector<std::string>{id + " 1 0", id + " 2 0"}));
    CheckBool(0, 2, id);
    CheckBool(0, 1, id);
    EXPECT_EQ(Rows(), (std::vector<std::string>{id + " 1 3", id + " 2 3"}));
}

// The same for numeric alerts an earlier version raised after a delay
// (with index 1, where this one uses the check's index), and for every
// kind when another program holds the database past the busy timeout
// during the first alarming check: the look-up fails, nothing is raised
// beside the old row, and the next check asks again.
class EarlierAlerts : public EarlierBoolAlerts {
protected:
    enum class Kind { kStatelessDoor, kDoorWithDelays, kDelayedNumericRule };
    static constexpr uint16_t kIndex = 3;

    void Prepare(Kind kind) {
        kind_ = kind;
        if (kind == Kind::kDoorWithDelays) Engine().SetAlertDelay(4, "DOOR", 0.0f);
        if (kind == Kind::kDelayedNumericRule) OwnRules(4, "temperature", RuleJson("upper", 2, "30", "DOOR", 30));
    }
    // One alarming check.
    void AlarmCheck() {
        if (kind_ == Kind::kDelayedNumericRule)
            Check(4, "temperature", 35.0f, kIndex);
        else
            CheckBool(1, kIndex);
    }
    // Alarm long enough to raise: a numeric rule's delay runs out.
    void Alarm() {
        AlarmCheck();
        if (kind_ != Kind::kDelayedNumericRule) return;
        clock_.Advance(std::chrono::seconds(30));
        AlarmCheck();
    }
    void Normal() {
        if (kind_ == Kind::kDelayedNumericRule)
            Check(4, "temperature", 20.0f, kIndex);
        else
            CheckBool(0, kIndex);
    }

    Kind kind_ = Kind::kStatelessDoor;
};

TEST_F(EarlierAlerts, LeftOpenAlertStandsForTheAlarmEvenWhenTheFirstLookUpFails) {
    // Which check finds the database held past the busy timeout.
    enum class Busy { kNever, kAtAlarm, kAtNormal };
    struct Case {
        const char* what;
        Kind kind;
        Busy busy;
    };
    const Case cases[] = {
        {"delayed numeric rule", Kind::kDelayedNumericRule, Busy::kNever},
        {"stateless door, busy at an alarm", Kind::kStatelessDoor, Busy::kAtAlarm},
        {"door with delays, busy at an alarm", Kind::kDoorWithDelays, Busy::kAtAlarm},
        {"delayed numeric rule, busy at an alarm", Kind::kDelayedNumericRule, Busy::kAtAlarm},
        // A normal value's failed look-up settles nothing either.
        {"stateless door, busy at a normal value", Kind::kStatelessDoor, Busy::kAtNormal},
        {"delayed numeric rule, busy at a normal value", Kind::kDelayedNumericRule, Busy::kAtNormal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tavtest::ExecSql(db_path_, "DELETE FROM alert");
        engine_.reset();  // a new run: nothing known of the rows
        Engine().SetAlertTarget(store_);
        Prepare(c.kind);
        AddEarlierRow(4, 2, "DOOR003");

        if (c.busy != Busy::kNever) {
            SQLite::Database holder(db_path_, SQLite::OPEN_READWRITE);
            holder.exec("BEGIN EXCLUSIVE");  // longer than the store's busy timeout
            testing::internal::CaptureStdout();
            if (c.busy == Busy::kAtAlarm)
                AlarmCheck();
            else
                Normal();
            const std::string out = testing::internal::GetCapturedStdout();
            holder.exec("ROLLBACK");
            // One line for the failed look-up, naming the alert.
            std::istringstream lines(out);
            int naming = 0;
            for (std::string line; std::getline(lines, line);)
                if (line.find("DOOR003") != std::string::npos) ++naming;
            EXPECT_EQ(naming, 1) << out;
        }

        Alarm();
        Alarm();
        Engine().OnTimer();
        EXPECT_EQ(Rows(), (std::vector<std::string>{"DOOR003 1 0"}));
        Normal();
        EXPECT_EQ(Rows(), (std::vector<std::string>{"DOOR003 1 3"}));
        // From now on the check's own index.
        Alarm();
        Normal();
        EXPECT_EQ(Rows(), (std::vector<std::string>{"DOOR003 1 3", "DOOR003 3 3"}));
    }
}

TEST_F(ThresholdWithStore, LevelZeroRuleIsNeverStored) {
    OwnRules(7, "temperature", RuleJson("upper", 0, "30", "T", 0));
    Check(7, "temperature", 35.0f);
    Check(7, "temperature", 36.0f);
    EXPECT_EQ(QueryText(db_path_, "SELECT count(*) FROM alert"), "0");
    EXPECT_EQ(web_.RequestCount(), 0u);
}

}  // namespace
