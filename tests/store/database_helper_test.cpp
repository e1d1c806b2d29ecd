// DatabaseHelper's generic operations: paging, stores, updates and erases,
// their messages, and a missing database file.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "temp_database.h"
#include "support/settings_override.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Every test runs against a fresh temporary database built with the schema. db_ is built from that
// database's Options(), so it points at the same file that Exec, Text and Count use.
class Helper : public TempDatabase {
protected:
    // In a fresh table these rows get ids 1 to n, with keys k1 to kn.
    void AddConfigRows(int n) {
        for (int i = 1; i <= n; ++i)
            Exec("INSERT INTO config (key, value) VALUES ('k" + std::to_string(i) + "', 'v')");
    }
    static std::vector<unsigned> Ids(const std::vector<boost::shared_ptr<config>>& rows) {
        std::vector<unsigned> ids;
        for (const auto& r : rows) ids.push_back(r->id);
        return ids;
    }

    // Initialised after the TempDatabase base, so Options() already names the temporary file.
    DatabaseHelper db_{Options()};
};

// With a negative count, GetAllObjects returns the whole table in ascending id order and ignores
// the offset. With a count, rows come newest first, and the offset skips that many of the newest.
TEST_F(Helper, GetAllObjectsWholeTableAndPages) {
    // Reading the whole of an empty table gives an empty vector.
    EXPECT_TRUE(db_.GetAllObjects<config>(0, -1).empty());
    AddConfigRows(20);
    Exec("DELETE FROM config WHERE id = 7");

    std::vector<unsigned> ascending;
    for (unsigned i = 1; i <= 20; ++i)
        if (i != 7) ascending.push_back(i);
    EXPECT_EQ(Ids(db_.GetAllObjects<config>(0, -1)), ascending);
    EXPECT_EQ(Ids(db_.GetAllObjects<config>(3, -1)), ascending);  // offset unused without a count

    // Worked example: the 19 ids in descending order are 20, 19, 18, …, 8, 6, 5, …, 1. Offset 5
    // skips 20 to 16, and the next 10 ids (id 7 is absent) run from 15 down to 5.
    EXPECT_EQ(Ids(db_.GetAllObjects<config>(5, 10)), (std::vector<unsigned>{15, 14, 13, 12, 11, 10, 9, 8, 6, 5}));
    // Offset 17 leaves only the last two of the 19 descending ids.
    EXPECT_EQ(Ids(db_.GetAllObjects<config>(17, 10)), (std::vector<unsigned>{2, 1}));
    // A count of 0 means no rows, not "no limit".
    EXPECT_TRUE(db_.GetAllObjects<config>(0, 0).empty());
    EXPECT_EQ(db_.GetAllObjects<config>(0, -2).size(), 19u);  // a negative count: no limit
}

TEST_F(Helper, SaveGetUpdateEraseRoundTrip) {
    door_user u;
    u.data_id = 5;
    u.user_id = 9;
    u.status = "待下发";
    u.card_control = 1;
    u.expire_date = boost::posix_time::time_from_string("2030-01-01 00:00:00");
    // SaveObject writes the new id into the object and also returns it. 0 is the failure value, so
    // it is asserted against.
    const unsigned id = db_.SaveObject(u);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(u.id, id);

    auto loaded = db_.GetObject<door_user>(id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->status, "待下发");
    EXPECT_EQ(loaded->expire_date, u.expire_date);
    // An optional time that was never set loads as empty.
    EXPECT_FALSE(loaded->down_datetime);

    loaded->status = "已下发";
    loaded->down_datetime = boost::posix_time::time_from_string("2024-05-06 07:08:09.5");
    db_.UpdateObject(loaded);
    auto again = db_.GetObject<door_user>(id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, "已下发");
    // Stored times always carry six fractional digits once there is a fraction, so .5 is stored as
    // .500000.
    EXPECT_EQ(Text("SELECT down_datetime FROM door_user"), "2024-05-06 07:08:09.500000");
    EXPECT_NE(again.get(), loaded.get());  // every load is a new object

    // After the erase, the row is gone both through the helper and in the raw table.
    db_.EraseObject<door_user>(id);
    EXPECT_FALSE(db_.GetObject<door_user>(id));
    EXPECT_EQ(Count("door_user"), 0);
}

// A failed update or erase prints a message, while a find that matches no row prints nothing and
// just gives an empty pointer.
TEST_F(Helper, MissingRowsAreReportedAndNothingIsStored) {
    auto ghost = boost::shared_ptr<door_user>(new door_user());
    ghost->id = 42;
    CaptureStdout();
    db_.UpdateObject(ghost);
    db_.EraseObject<door_user>(42);
    EXPECT_FALSE(db_.GetObject<door_user>(42));  // no row is not an error
    // A null pointer is reported in the same way as a missing row. It is the second of the two
    // "UpdateObject " lines counted below.
    db_.UpdateObject(boost::shared_ptr<door_user>());
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(Occurrences(out, "UpdateObject "), 2) << out;
    EXPECT_NE(out.find("EraseObject:42 odb::exception:"), std::string::npos) << out;
    EXPECT_EQ(out.find("GetObject"), std::string::npos) << out;
    EXPECT_EQ(Count("door_user"), 0);

    // Without log_database nothing prints.
    settings_.Set(log_database, 0);
    CaptureStdout();
    CaptureStderr();
    db_.UpdateObject(ghost);
    db_.EraseObject<door_user>(42);
    db_.UpdateObject(boost::shared_ptr<door_user>());
    EXPECT_EQ(GetCapturedStdout() + GetCapturedStderr(), "");
}

using tavtest::MissingDatabaseLine;

// A helper whose file does not exist fails every operation and creates nothing. The next operation
// after the file appears succeeds.
TEST_F(Helper, MissingFileFailsEveryOperationUntilItAppears) {
    tavtest::TempDir empty("tav-store-nofile");
    DatabaseHelperOptions o = Options();
    o.path = empty / "TAVDevice.db";
    DatabaseHelper db(o);

    alert a;
    a.level = 1;
    CaptureStdout();
    CaptureStderr();
    // The store is attempted four times. Each failed attempt prints its own line, and 0 means
    // nothing was stored.
    EXPECT_EQ(db.SaveObject(a), 0u);
    // On failure no id is written back into the object.
    EXPECT_EQ(a.id, 0u);
    EXPECT_FALSE(db.GetObject<alert>(1));
    EXPECT_TRUE(db.GetAllObjects<device>(0, -1).empty());
    const std::string out = GetCapturedStdout();
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(Occurrences(out, "SaveObject odb::exception:unable to open database file\n"), 4) << out;
    EXPECT_NE(out.find("GetObject:1 odb::exception:unable to open database file\n"), std::string::npos) << out;
    // The missing file is said once, by the first attempt; GetAllObjects
    // reports on standard error, without a line end.
    EXPECT_EQ(err, MissingDatabaseLine(empty.path()) + "GetAllObjects: odb::exception:unable to open database file");
    EXPECT_EQ(::access(o.path.c_str(), F_OK), -1) << "the helper created the file";

    CaptureStderr();
    // The file appears while the same helper is still alive, and the next store opens it. The new
    // row is the first one, so its id is 1.
    tavtest::MakeDatabase(o.path);
    EXPECT_EQ(db.SaveObject(a), 1u);
    EXPECT_EQ(db.GetAllObjects<alert>(0, -1).size(), 1u);
    // Once the file exists, nothing more is reported as missing.
    EXPECT_EQ(GetCapturedStderr(), "");
}

// The missing file is said whatever log_database says, once however many
// operations fail, and again only when the file goes again after it was used.
TEST_F(Helper, MissingFileIsSaidOnceUntilItIsThere) {
    // Logging is off, yet the missing-file line below still appears, so that line does not depend
    // on log_database.
    settings_.Set(log_database, 0);
    tavtest::TempDir empty("tav-store-nofile");
    DatabaseHelperOptions o = Options();
    o.path = empty / "TAVDevice.db";
    DatabaseHelper db(o);

    CaptureStdout();
    CaptureStderr();
    // Three rounds of three operations make nine failures, all silent on standard output.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(db.GetConfigKey("b_mode"), "");
        EXPECT_FALSE(db.SetConfigKey("b_mode", "x"));
        EXPECT_FALSE(db.FindOpenAlert(1, 1, "s", 1));
    }
    EXPECT_EQ(GetCapturedStdout(), "");
    // All nine failures together produce a single missing-file line.
    EXPECT_EQ(GetCapturedStderr(), MissingDatabaseLine(empty.path()));

    // Installed while the helper runs: used from the next operation on.
    tavtest::MakeDatabase(o.path);
    tavtest::ExecSql(o.path, "INSERT INTO config (key, value) VALUES ('b_mode', 'telecom')");
    EXPECT_EQ(db.GetConfigKey("b_mode"), "telecom");

    // Spoilt in place, the open connection finds no database and lets go of
    // it; once the file is gone as well the next failure says so again.
    tavtest::WriteFile(o.path, std::string(4096, 'x'));
    CaptureStderr();
    EXPECT_EQ(db.GetConfigKey("b_mode"), "");
    EXPECT_EQ(GetCapturedStderr(), "");
    ::unlink(o.path.c_str());
    // The two failures after the unlink give one line between them, matching the once-only rule
    // above.
    CaptureStderr();
    EXPECT_EQ(db.GetConfigKey("b_mode"), "");
    EXPECT_EQ(db.GetConfigKey("b_mode"), "");
    EXPECT_EQ(GetCapturedStderr(), MissingDatabaseLine(empty.path()));
    EXPECT_EQ(::access(o.path.c_str(), F_OK), -1) << "the helper created the file";

    // A directory that is not there either names the directory looked in.
    DatabaseHelperOptions nested = o;
    // The file's directory does not exist either, so the message names "gone" rather than the
    // temporary directory.
    nested.path = empty / "gone/TAVDevice.db";
    DatabaseHelper in_gone(nested);
    CaptureStderr();
    EXPECT_EQ(in_gone.GetConfigKey("b_mode"), "");
    EXPECT_EQ(GetCapturedStderr(), MissingDatabaseLine(empty / "gone"));
}

// A file that is there but cannot be used fails every operation as before,
// and is never said to be missing.
TEST_F(Helper, PresentButUnusableFileIsNotSaidMissing) {
    // Three ways for a file to be present but unusable. Each case must fail both calls with a
    // stdout message and leave standard error empty.
    const struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;
        bool as_root;  // false: root opens it anyway
    } cases[] = {
        {"not a database", [](const std::string& p) { tavtest::WriteFile(p, std::string(4096, 'x')); }, true},
        {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, true},
        {"unreadable",
         [](const std::string& p) {
             tavtest::MakeDatabase(p);
             ASSERT_EQ(::chmod(p.c_str(), 0), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        // Running as root, mode 0 does not stop the open, so that case would not fail and is
        // skipped.
        if (!c.as_root && ::geteuid() == 0) {
            std::cout << "not tried as root: " << c.what << std::endl;
            continue;
        }
        // A separate directory for each case, so one case's file or directory does not affect the
        // next.
        tavtest::TempDir d("tav-store-unusable");
        DatabaseHelperOptions o = Options();
        o.path = d / "TAVDevice.db";
        // The bad file is made before the helper is built, so the helper never saw a usable file.
        c.make(o.path);
        DatabaseHelper db(o);
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(db.GetConfigKey("b_mode"), "") << c.what;
        EXPECT_FALSE(db.SetConfigKey("b_mode", "x")) << c.what;
        const std::string out = GetCapturedStdout();
        const std::string err = GetCapturedStderr();
        // Exactly one message for each call, with nothing said about a missing file.
        EXPECT_EQ(Occurrences(out, "GetConfigKey: odb::exception"), 1) << c.what << "\n" << out;
        EXPECT_EQ(Occurrences(out, "SetConfigKey: odb::exception"), 1) << c.what << "\n" << out;
        EXPECT_EQ(err, "") << c.what;
    }
}

TEST_F(Helper, FailedStoreIsTriedFourTimes) {
    // Without the table, every store attempt fails with SQLite's own text.
    Exec("DROP TABLE door_record");
    door_record r;
    CaptureStdout();
    EXPECT_EQ(db_.SaveObject(r), 0u);
    const std::string out = GetCapturedStdout();
    // The four attempts of a single SaveObject each print the error.
    EXPECT_EQ(Occurrences(out, "SaveObject odb::exception:no such table: door_record"), 4) << out;

    // A time that cannot be stored is refused the same way, and no row is left.
    alert a;
    // An infinite time has no stored text form, so converting it raises the special-value error on
    // every attempt.
    a.added_datetime = boost::posix_time::ptime(boost::posix_time::pos_infin);
    CaptureStdout();
    EXPECT_EQ(db_.SaveObject(a), 0u);
    EXPECT_EQ(Occurrences(GetCapturedStdout(), "SaveObject odb::exception:special value\n"), 4);
    // None of the four attempts leaves a partial row.
    EXPECT_EQ(Count("alert"), 0);
}

TEST_F(Helper, BrokenTimesOfOtherProgramsNeverReachTheCaller) {
    // Columns in order are id, data_id, user_id, status, down_datetime, expire_date and
    // card_control. Row 2's expire_date has no time part, and row 3's has month 13. Rows 1 and 4
    // read, and row 4's NULL is not an error.
    Exec("INSERT INTO door_user VALUES (1, 1, 1, 'ok', NULL, '2030-01-01 00:00:00', 1),"
         " (2, 1, 1, 'date only', NULL, '2024-01-01', 1), (3, 1, 1, 'bad month', NULL, '2024-13-01 00:00:00', 1),"
         " (4, 1, 1, 'ok too', NULL, NULL, 1)");
    CaptureStdout();
    auto rows = db_.GetAllObjects<door_user>(0, -1);
    auto single = db_.GetObject<door_user>(3);
    const std::string out = GetCapturedStdout();
    // The two unreadable rows are left out and the other two come back in id order.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->status, "ok");
    EXPECT_EQ(rows[1]->status, "ok too");
    // Each row that is left out gets its own message line.
    EXPECT_EQ(Occurrences(out, "GetAllObjects: row left out: "), 2) << out;
    // Fetching an unreadable row by id gives no object, and the message names the row and the
    // table.
    EXPECT_FALSE(single);
    EXPECT_NE(out.find("GetObject:3 odb::exception:row 3 of \"door_user\""), std::string::npos) << out;
}

// Instance must return the same object on every call.
TEST(HelperInstance, OneInstanceForTheProcess) {
    DatabaseHelper& a = DatabaseHelper::Instance();
    DatabaseHelper& b = DatabaseHelper::Instance();
    EXPECT_EQ(&a, &b);
}

}  // namespace
