// Memory of the alert store over many alerts: a unit raises and restores
// alerts for years, so nothing it keeps may grow with their number.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "comm/http_tool.h"
#include "settings/allocator_limits.h"
#include "settings/settings.h"
#include "store/database_helper.h"
#include "support/heap_in_use.h"
#include "support/settings_override.h"
#include "support/store_fixture.h"
#include "support/test_support.h"

namespace {

class AlertMemory : public ::testing::Test {
protected:
    tavtest::SettingOverrides settings_;
    void SetUp() override {
        ResetSettingsToInitialValues();
        tavtest::MakeDatabase(path_);
    }

    // `rows` restored alerts of earlier years, each with a subject of `subject` bytes.
    void OldAlerts(int rows, std::size_t subject) const {
        std::string sql = "BEGIN;";
        for (int i = 0; i < rows; ++i)
            sql += "INSERT INTO alert (data_id, level, signal_name, signal_id, subject, signal_index, status, "
                   "end_status, added_datetime, restore_datetime) VALUES (" +
                   std::to_string(5000 + i % 50) + ", 2, 'high', '0418001', '" + std::string(subject, 'x') +
                   "', 0, 0, 3, '2020-01-01 00:00:00', '2020-01-01 00:01:00');";
        tavtest::ExecSql(path_, sql + "COMMIT;");
    }

    DatabaseHelperOptions Options() const {
        DatabaseHelperOptions o;
        o.path = path_;
        return o;
    }

    // Raises and restores `n` alerts of 100 meters, then waits for their notices.
    // Every 50 alerts it lets the notices (and their repeats) go first, so
    // the backlog never drops one.
    static void RaiseAndRestore(DatabaseHelper& db, int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(db.AddAlert(1001 + i % 100, 2, "high", "0418001", "temp high", 0), 1);
            ASSERT_TRUE(db.RestoreAlert(1001 + i % 100, 2, "0418001", 0));
            if (i % 50 == 49 || i == n - 1) {
                ASSERT_TRUE(tavtest::Eventually([&] { return db.PendingAlertNotices() == 0; },
                                                std::chrono::seconds(30)))
                    << db.PendingAlertNotices() << " notices still waiting";
            }
        }
    }

    // HttpTool::GetOnce, counting the sends it has finished. A notice taken
    // from the queue holds its transfer until the send returns, so the heap
    // is read only once every send has.
    AlertNoticeTransport CountedNotices() {
        return [this](const std::string& url, long connect_ms, long total_ms) {
            const int rc = HttpTool::GetOnce(url, connect_ms, total_ms);
            ++sends_;
            return rc;
        };
    }
    void WaitForSends(int count) {
        ASSERT_TRUE(tavtest::Eventually([&] { return sends_.load() == count; }, std::chrono::seconds(30)))
            << sends_.load() << " of " << count << " notice sends finished";
    }

    std::atomic<int> sends_{0};

    tavtest::TempDir dir_{"tav-alert-memory"};
    const std::string path_ = dir_ / "TAVDevice.db";
};

// The open-alert test reads the whole alert table, so SQLite's page cache
// fills with it; with SQLite's default that is 2 MiB for the life of the
// unit once the table is that large.
TEST_F(AlertMemory, PageCacheStaysSmallOverALargeAlertTable) {
    OldAlerts(20000, 150);  // about 4 MiB of rows
    DatabaseHelper db(Options());
    RaiseAndRestore(db, 20);
    EXPECT_EQ(db.GetAlertList(0, 20000).size(), 20u);
    EXPECT_LT(sqlite3_memory_used(), 1 << 20) << "bytes held by SQLite";
}

// Once the page cache is full, raising, restoring and announcing alerts
// keeps nothing per alert: not in the store, not in the notice queue and
// not in the HTTP client.
TEST_F(AlertMemory, HeapInUseDoesNotGrowWithTheNumberOfAlerts) {
    settings_.Set(web_port, tavtest::FreeTcpPort());  // nobody listens: every notice fails at once
    DatabaseHelper db(Options());
    db.SetAlertNoticeTransport(CountedNotices());
    // Each alert: a notice raised and one restored, each sent once more.
    RaiseAndRestore(db, 100);  // caches, libcurl and the notice worker are made
    WaitForSends(4 * 100);
    const std::size_t before = tavtest::HeapInUse();
    RaiseAndRestore(db, 300);
    WaitForSends(4 * 400);
    const std::size_t after = tavtest::HeapInUse();
    // 600 notices: a few dozen bytes kept per alert or notice would show.
    EXPECT_LT(after, before + 32 * 1024) << before << " -> " << after;
}

}  // namespace

// Blocks a thread has freed and keeps in its own cache count as in use, and
// each notice worker that starts fills one: tens of KiB that depend on how
// many workers the run happened to start. The program runs without those
// caches, as the daemon does, so the heap figure is what is really held.
int main(int argc, char** argv) {
    tav::RestartWithoutThreadCaches(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
