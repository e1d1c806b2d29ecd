// The alert store on a real TAVDevice.db, its notices sent through HttpTool
// to a listener on loopback.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "comm/http_tool.h"
#include "store/database_helper.h"
#include "support/http_listener.h"
#include "support/store_fixture.h"
#include "support/test_support.h"
#include "support/settings_override.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

std::string NoticeLine(unsigned id) { return "GET /welcome/upload_alert/id/" + std::to_string(id) + " HTTP/1.1"; }

int ThreadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

class AlertStore : public ::testing::Test {
protected:
    tavtest::SettingOverrides settings_;  // options this test set, put back after it
    void SetUp() override {
        ResetSettingsToInitialValues();
        HttpTool::GlobalInit();
        tavtest::MakeDatabase(path_);
        settings_.Set(web_port, web_.Port());
    }

    DatabaseHelperOptions Options() const {
        DatabaseHelperOptions o;
        o.path = path_;
        o.busy_timeout_ms = 100;
        o.retry_pause_ms = 0;
        return o;  // the notices keep the daemon's limits
    }

    // The store under test, made on first use with the options of the test.
    DatabaseHelper& Db() {
        if (!db_) {
            db_ = std::make_unique<DatabaseHelper>(options_);
            db_->SetAlertNoticeTransport(&HttpTool::GetOnce);
        }
        return *db_;
    }

    std::string Text(const std::string& sql) const { return tavtest::QueryText(path_, sql); }
    Strings Column(const std::string& sql) const { return tavtest::QueryColumn(path_, sql); }
    void Exec(const std::string& sql) const { tavtest::ExecSql(path_, sql); }
    // Lets the workers send what is queued, then gives the listener's
    // record, sorted: notices sent in parallel may arrive in any order.
    Strings Notices(std::size_t expected) {
        web_.WaitForRequests(expected, seconds(5));
        std::this_thread::sleep_for(milliseconds(100));  // nothing more arrives
        Strings lines = web_.RequestLines();
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    tavtest::HttpListener web_;
    tavtest::TempDir dir_{"tav-alerts"};
    const std::string path_ = dir_ / "TAVDevice.db";
    DatabaseHelperOptions options_ = Options();
    std::unique_ptr<DatabaseHelper> db_;
};

TEST_F(AlertStore, StoredAlertHoldsItsFieldsAndIsAnnounced) {
    EXPECT_EQ(Db().AddAlert(7, 2, "温度", "010101001005", "温度过高", 1005), 1);
    EXPECT_EQ(Text("SELECT data_id||'|'||level||'|'||signal_name||'|'||signal_id||'|'||subject||'|'||signal_index"
                   "||'|'||status||'|'||end_status FROM alert"),
              "7|2|温度|010101001005|温度过高|5|0|0");
    EXPECT_NE(Text("SELECT added_datetime FROM alert"), "NULL");
    EXPECT_EQ(Text("SELECT restore_datetime FROM alert"), "NULL");
    EXPECT_EQ(Notices(1), Strings{NoticeLine(1)});
    EXPECT_TRUE(Db().HasAlert(7, 2, "010101001005", 5));
    EXPECT_FALSE(Db().HasAlert(7, 3, "010101001005", 5));
}

TEST_F(AlertStore, LevelZeroIsNeverStoredEvenWhileAMatchIsOpen) {
    Exec("INSERT INTO alert (data_id,level,signal_name,signal_id,subject,signal_index,status,end_status) "
         "VALUES (7,0,'n','S',' ',1,0,0)");
    EXPECT_EQ(Db().AddAlert(7, 0, "n", "S", "s", 1), 0);
    EXPECT_EQ(Text("SELECT count(*) FROM alert"), "1");
    EXPECT_EQ(Notices(0), Strings{});
}

TEST_F(AlertStore, SameAlertAgainIsNeitherStoredNorAnnounced) {
    EXPECT_EQ(Db().AddAlert(7, 2, "n", "S", "s", 5), 1);
    EXPECT_EQ(Db().AddAlert(7, 2, "n", "S", "other text", 5), 1);
    EXPECT_EQ(Db().AddAlert(7, 2, "n", "S", "s", 1005), 1);  // 1005 names the same alert as 5
    EXPECT_EQ(Text("SELECT count(*) FROM alert"), "1");
    EXPECT_EQ(Notices(1), Strings{NoticeLine(1)});
}

TEST_F(AlertStore, RestoreClosesEveryTwinAndAnnouncesTheLastOnce) {
    EXPECT_TRUE(Db().RestoreAlert(7, 2, "S", 5));  // nothing open: fine, and silent
    EXPECT_EQ(Db().AddAlert(7, 2, "n", "S", "s", 5), 1);
    // A twin stored by a racing raise, and an alert that does not match.
    Exec("INSERT INTO alert (data_id,level,signal_name,signal_id,subject,signal_index,status,end_status) "
         "VALUES (7,2,'n','S','s',5,0,0), (7,2,'n','S','s',6,0,0)");
    EXPECT_TRUE(Db().RestoreAlert(7, 2, "S", 1005));
    EXPECT_EQ(Column("SELECT end_status FROM alert ORDER BY id"), (Strings{"3", "3", "0"}));
    EXPECT_EQ(Text("SELECT count(*) FROM alert WHERE restore_datetime IS NULL"), "1");
    EXPECT_FALSE(Db().HasAlert(7, 2, "S", 5));
    EXPECT_EQ(Db().AddAlert(7, 2, "n", "S", "s", 5), 1);  // closed: a new alert
    EXPECT_EQ(Text("SELECT count(*) FROM alert"), "4");
    EXPECT_EQ(Notices(3), (Strings{NoticeLine(1), NoticeLine(2), NoticeLine(4)}));
}

TEST_F(AlertStore, EventAlertsAreAlwaysNewAndSilent) {
    EXPECT_EQ(Db().AddEventAlert(3, "系统启动", "节能变频控制器启动"), 1);
    EXPECT_EQ(Db().AddEventAlert(3, "系统启动", "节能变频控制器启动"), 1);
    EXPECT_EQ(Column("SELECT level||signal_id||signal_index||end_status||signal_name||subject FROM alert"),
              (Strings{"1110系统启动节能变频控制器启动", "1110系统启动节能变频控制器启动"}));
    EXPECT_EQ(Notices(0), Strings{});
}

TEST_F(AlertStore, AlertListPagesNewestFirst) {
    for (int i = 1; i <= 25; ++i)
        Exec("INSERT INTO alert (data_id,level,signal_name,signal_id,subject,signal_index,status,end_status) "
             "VALUES (" + std::to_string(i) + ",1,'n','S','s',1," + (i % 5 == 0 ? "1" : "0") + ",0)");
    auto ids = [&](int status, int offset) {
        std::vector<unsigned> out;
        for (const auto& row : Db().GetAlertList(status, offset)) out.push_back(row->id);
        return out;
    };
    struct Case {
        int status, offset;
        std::size_t count;
        unsigned first;
    } cases[] = {
        {0, 0, 20, 25}, {0, 20, 5, 5}, {0, 25, 0, 0}, {0, -3, 20, 25},
        {1, 0, 20, 24},  // status 0 only: 20 of them, newest 24
        {7, 0, 20, 24},  // any non-zero argument selects status 0
        {1, 20, 0, 0},
    };
    for (const auto& c : cases) {
        const auto got = ids(c.status, c.offset);
        ASSERT_EQ(got.size(), c.count) << c.status << "," << c.offset;
        if (c.count) {
            EXPECT_EQ(got.front(), c.first) << c.status << "," << c.offset;
        }
    }
    for (unsigned id : ids(1, 0)) EXPECT_NE(id % 5, 0u);
}

TEST_F(AlertStore, UnstoredAlertReportsZeroAndIsNotAnnounced) {
    SQLite::Database holder(path_, SQLite::OPEN_READWRITE);
    holder.exec("BEGIN EXCLUSIVE");  // longer than the store's busy timeout
    EXPECT_EQ(Db().AddAlert(7, 2, "n", "S", "s", 1), 0);
    EXPECT_FALSE(Db().RestoreAlert(7, 2, "S", 1));
    EXPECT_EQ(Db().AddEventAlert(7, "t", "x"), 0);
    // The look-up that can say so tells a failure from "none open".
    EXPECT_FALSE(Db().HasAlert(7, 2, "S", 1));
    EXPECT_EQ(Db().FindOpenAlert(7, 2, "S", 1), std::nullopt);
    holder.exec("ROLLBACK");
    EXPECT_EQ(Text("SELECT count(*) FROM alert"), "0");
    EXPECT_EQ(Db().FindOpenAlert(7, 2, "S", 1), std::optional<bool>(false));
    EXPECT_EQ(Db().AddAlert(7, 2, "n", "S", "s", 1), 1);  // and the retry goes through
    EXPECT_EQ(Db().FindOpenAlert(7, 2, "S", 1001), std::optional<bool>(true));
    EXPECT_EQ(Notices(1), Strings{NoticeLine(1)});
}

// The open-alert look-up fails while another program holds the database;
// the lock is let go before the store's write attempts are over. Taking
// the failed look-up for "none open" would store a second alert beside the
// open one.
TEST_F(AlertStore, AnAlertWhoseLookUpGotNoAnswerIsNotStoredBesideAnOpenOne) {
    options_.retry_pause_ms = 1500;  // the write attempts outlast the lock
    ASSERT_EQ(Db().AddAlert(7, 2, "n", "S", "s", 1), 1);
    SQLite::Database holder(path_, SQLite::OPEN_READWRITE);
    holder.exec("BEGIN EXCLUSIVE");
    auto added = std::async(std::launch::async, [&] { return Db().AddAlert(7, 2, "n", "S", "s", 1); });
    // Past the look-up's busy timeout (100 ms), well before the second
    // write attempt.
    std::this_thread::sleep_for(milliseconds(700));
    holder.exec("ROLLBACK");
    EXPECT_EQ(added.get(), 0);  // not stored: the engine asks again
    EXPECT_EQ(Text("SELECT count(*) FROM alert"), "1");
    EXPECT_EQ(Db().AddAlert(7, 2, "n", "S", "s", 1), 1);  // asked again: it stands
    EXPECT_EQ(Text("SELECT count(*) FROM alert"), "1");
}

TEST_F(AlertStore, MissingDatabaseFileStoresNothing) {
    options_.path = dir_ / "absent.db";
    EXPECT_EQ(Db().AddAlert(7, 2, "n", "S", "s", 1), 0);
    EXPECT_FALSE(Db().RestoreAlert(7, 2, "S", 1));
    EXPECT_TRUE(Db().GetAlertList(0, 0).empty());
    EXPECT_EQ(Notices(0), Strings{});
}

TEST_F(AlertStore, NoticePrintsItsLinesWithoutLogDatabase) {
    settings_.Set(log_database, 0);
    testing::internal::CaptureStdout();
    Db().NotifyAlertUpload(42);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string url = "http://127.0.0.1:" + std::to_string(web_.Port()) + "/welcome/upload_alert/id/42";
    EXPECT_EQ(out, "in AddAlert\n" + url + " done \n");
    EXPECT_EQ(web_.RequestLines(), Strings{NoticeLine(42)});
    settings_.Set(log_database, 1);
    testing::internal::CaptureStdout();
    Db().NotifyAlertUpload(43);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "in AddAlert\n" + url.substr(0, url.size() - 2) + "43 start \n" + url.substr(0, url.size() - 2) +
                  "43 done \n");
}

TEST_F(AlertStore, StalledWebServiceNeitherBlocksNorGrowsTheBacklog) {
    options_.notice_backlog = 4;
    options_.notice_workers = 3;
    options_.notice_total_timeout_ms = 5000;  // the first notices hang through the whole storm
    web_.SetStall(true);
    const int threads_before = ThreadCount();
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i) ASSERT_EQ(Db().AddAlert(7, 2, "n", "S" + std::to_string(i), "s", 1), 1);
    const auto took = std::chrono::steady_clock::now() - start;
    const int threads_after = ThreadCount();
    const std::size_t pending = Db().PendingAlertNotices();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(took, seconds(2));  // the store does not wait for the web service
    EXPECT_LE(pending, 4u);
    EXPECT_NE(out.find("alert notice backlog full: notice of alert"), std::string::npos);
    // The workers, plus the listener's thread for each stalled request.
    EXPECT_LE(threads_after - threads_before, 2 * 3);
    EXPECT_EQ(Text("SELECT count(*) FROM alert"), "40");
    web_.SetStall(false);  // let the hanging notice end so the worker can be joined
}

// The web service's upload handler may take many seconds on a busy unit,
// and it records an alert only when its client is still there to take the
// answer. A burst of alerts must reach it all the same, with the daemon's
// own limits: more notices than workers, so some wait behind slow ones.
TEST_F(AlertStore, ASlowWebServiceRecordsEveryNoticeOfABurst) {
    const std::size_t workers = options_.notice_workers;  // the daemon's four
    const std::size_t notices = workers + 2;
    web_.SetDelay(seconds(8));
    for (std::size_t i = 0; i < notices; ++i)
        ASSERT_EQ(Db().AddAlert(7, 2, "n", "S" + std::to_string(i), "s", 1), 1);
    // Two rounds of 8 s; one worker alone would need 48 s.
    EXPECT_TRUE(web_.WaitForAnswered(notices, seconds(45)));
    Strings answered = web_.AnsweredLines();
    std::sort(answered.begin(), answered.end());
    Strings expected;
    for (unsigned id = 1; id <= notices; ++id) expected.push_back(NoticeLine(id));
    EXPECT_EQ(answered, expected);
    EXPECT_EQ(web_.RequestCount(), notices);  // each sent once: none had to be repeated
    EXPECT_EQ(web_.MaxConcurrent(), static_cast<int>(workers)) << "the notices did not go out " << workers << " at a time";
}

TEST_F(AlertStore, OneHungNoticeDoesNotHoldTheOthers) {
    web_.SetStall(true, "/id/1 ");
    ASSERT_EQ(Db().AddAlert(7, 2, "n", "A", "s", 1), 1);
    ASSERT_TRUE(web_.WaitForRequests(1, seconds(5)));
    ASSERT_EQ(Db().AddAlert(7, 2, "n", "B", "s", 1), 1);
    ASSERT_EQ(Db().AddAlert(7, 2, "n", "C", "s", 1), 1);
    // Answered while the first still hangs.
    EXPECT_TRUE(web_.WaitForAnswered(2, seconds(10)));
    Strings answered = web_.AnsweredLines();
    std::sort(answered.begin(), answered.end());  // sent side by side: either may be answered first
    EXPECT_EQ(answered, (Strings{NoticeLine(2), NoticeLine(3)}));
    web_.SetStall(false);
    EXPECT_TRUE(web_.WaitForAnswered(3, seconds(10)));
}

TEST_F(AlertStore, IdleNoticeWorkersEndAndTheNextNoticeStartsOneAgain) {
    options_.notice_worker_idle_ms = 300;
    web_.SetDelay(milliseconds(300));  // the burst needs several workers
    const int threads_before = ThreadCount();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Db().AddAlert(7, 2, "n", "S" + std::to_string(i), "s", 1), 1);
    ASSERT_TRUE(web_.WaitForAnswered(3, seconds(10)));
    EXPECT_TRUE(tavtest::Eventually([&] { return ThreadCount() <= threads_before; }, milliseconds(10000)))
        << ThreadCount() - threads_before << " threads left";
    ASSERT_EQ(Db().AddAlert(7, 2, "n", "again", "s", 1), 1);
    EXPECT_TRUE(web_.WaitForAnswered(4, seconds(10)));
}

// A watcher of the daemon (the soak benchmark) tells the notice workers
// from the threads made at start-up by their name, and holds their number
// to the limit.
TEST_F(AlertStore, NoticeWorkersCarryTheirNameUpToTheLimit) {
    options_.notice_workers = 3;
    options_.notice_worker_idle_ms = 300;
    options_.notice_total_timeout_ms = 20000;  // the stalled ones wait to be released
    web_.SetStall(true);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Db().AddAlert(7, 2, "n", "S" + std::to_string(i), "s", 1), 1);
    ASSERT_TRUE(web_.WaitForRequests(3, seconds(10)));
    EXPECT_EQ(tavtest::ThreadsNamed("alert-notice"), 3);  // every worker sending, none beyond
    web_.SetStall(false);
    ASSERT_TRUE(web_.WaitForAnswered(5, seconds(10)));
    EXPECT_TRUE(tavtest::Eventually([] { return tavtest::ThreadsNamed("alert-notice") == 0; }, seconds(10)))
        << tavtest::ThreadsNamed("alert-notice") << " notice workers left";
}

TEST_F(AlertStore, AFailedNoticeIsSentOnceMore) {
    struct Case {
        int failures;
        std::size_t requests;
        std::size_t answered;
        const char* line;
    } cases[] = {
        {1, 2, 1, "failed: sent once more"},
        {2, 2, 0, "failed twice: dropped"},
    };
    for (const Case& c : cases) {
        tavtest::HttpListener web;
        settings_.Set(web_port, web.Port());
        web.DropNext(c.failures);  // read, then the connection closed without an answer
        DatabaseHelperOptions options = options_;
        options.path = dir_ / ("failing" + std::to_string(c.failures) + ".db");
        tavtest::MakeDatabase(options.path);
        testing::internal::CaptureStdout();
        DatabaseHelper db(options);
        db.SetAlertNoticeTransport(&HttpTool::GetOnce);
        ASSERT_EQ(db.AddAlert(7, 2, "n", "S", "s", 1), 1);
        EXPECT_TRUE(web.WaitForRequests(c.requests, seconds(10))) << c.failures;
        if (c.answered) {
            EXPECT_TRUE(web.WaitForAnswered(c.answered, seconds(10))) << c.failures;
        }
        std::this_thread::sleep_for(milliseconds(1500));  // longer than the pause: no third attempt
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(web.RequestLines(), Strings(c.requests, NoticeLine(1))) << c.failures;
        EXPECT_EQ(web.AnsweredLines(), Strings(c.answered, NoticeLine(1))) << c.failures;
        EXPECT_NE(out.find("alert notice of alert 1 " + std::string(c.line)), std::string::npos) << out;
        EXPECT_EQ(db.PendingAlertNotices(), 0u);
    }
}

}  // namespace
