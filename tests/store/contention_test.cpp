// Contention: another process holding the write lock, and many threads of
// this one storing and reading at once.
#include <atomic>
#include <set>
#include <thread>

#include "temp_database.h"

namespace {

using namespace std::chrono_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

class Contention : public TempDatabase {
protected:
    // Starts another process that holds an exclusive transaction on the file
    // for `ms` milliseconds; returns once it holds it.
    std::unique_ptr<tavtest::ChildProcess> HoldLock(int ms) {
        tavtest::ProcessOptions o;
        o.program = STORE_LOCK_HOLDER;
        o.args = {path_, std::to_string(ms)};
        auto child = std::make_unique<tavtest::ChildProcess>(o);
        EXPECT_TRUE(child->WaitForOutput("locked\n", 5s)) << child->Err();
        return child;
    }
};

TEST_F(Contention, ShortLockOfAnotherProcessIsWaitedOut) {
    DatabaseHelper db(Options(3000));
    auto holder = HoldLock(400);
    const auto start = std::chrono::steady_clock::now();
    door_record r;
    r.action = "开关门记录";
    CaptureStdout();
    EXPECT_NE(db.SaveObject(r), 0u);
    EXPECT_EQ(GetCapturedStdout(), "");  // not even one failed attempt
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(db.SetConfigKey("k", "v"));
    EXPECT_EQ(db.GetConfigKey("k"), "v");
    ASSERT_TRUE(holder->WaitForExit(5s));
    EXPECT_EQ(Count("door_record"), 1);
}

TEST_F(Contention, LongLockFailsTheStoreCleanly) {
    DatabaseHelper db(Options(100));
    auto holder = HoldLock(3000);
    alert a;
    a.level = 2;
    CaptureStdout();
    EXPECT_EQ(db.SaveObject(a), 0u);
    EXPECT_EQ(db.GetConfigKey("b_mode"), "");
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(Occurrences(out, "SaveObject odb::exception:database is locked\n"), 4) << out;
    EXPECT_NE(out.find("GetConfigKey: odb::exceptiondatabase is locked\n"), std::string::npos) << out;
    ASSERT_TRUE(holder->WaitForExit(10s));

    // Nothing half-written remains, and the helper goes on working.
    EXPECT_EQ(Count("alert"), 0);
    EXPECT_EQ(Text("PRAGMA integrity_check"), "ok");
    EXPECT_NE(db.SaveObject(a), 0u);
    EXPECT_EQ(Count("alert"), 1);
}

// Eight threads on two helpers (two connections, as two processes would
// have) store, update and read at once: no row is lost or doubled and the
// file stays intact.
TEST_F(Contention, EightThreadsLoseNoRow) {
    DatabaseHelper first(Options(10000)), second(Options(10000));
    constexpr int kThreads = 8, kRowsEach = 40;
    std::vector<std::vector<unsigned>> ids(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            DatabaseHelper& db = t % 2 ? second : first;
            for (int i = 0; i < kRowsEach; ++i) {
                alert a;
                a.data_id = unsigned(t);
                a.level = i;
                const unsigned id = db.SaveObject(a);
                if (id == 0) ++failures;
                ids[t].push_back(id);
                // Every thread also reads one shared key, which the first
                // read of all creates: it must end up as exactly one row.
                if (db.GetConfigKey("shared") != "") ++failures;
                if (i % 8 == 0) {
                    if (!db.SetDeviceTypeVarThreshold("type" + std::to_string(t), "v", std::to_string(i))) ++failures;
                    if (db.GetAllObjects<alert>(0, 5).empty()) ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(failures.load(), 0);
    std::set<unsigned> distinct;
    for (const auto& list : ids) distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), std::size_t(kThreads * kRowsEach));
    EXPECT_EQ(Count("alert"), kThreads * kRowsEach);
    for (unsigned id : distinct)
        ASSERT_EQ(Text("SELECT count(*) FROM alert WHERE id = " + std::to_string(id)), "1") << id;
    EXPECT_EQ(Text("SELECT count(*) FROM config WHERE key = 'shared'"), "1");
    EXPECT_EQ(Count("device_threshold"), kThreads);
    EXPECT_EQ(Text("PRAGMA integrity_check"), "ok");
}

}  // namespace
