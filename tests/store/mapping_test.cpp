// The object mapping against a real file: how each member type is stored
// and loaded, the statement texts, and the errors the mapping raises.
#include <algorithm>
#include <cstring>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "store/connection.h"
#include "temp_database.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using tav::store::ColumnOf;
using tav::store::Connection;
using tav::store::Query;
using tav::store::Transaction;

// Bypasses the helper: each test drives a Connection on the temporary file and checks its rows
// with raw SQL.
class Mapping : public TempDatabase {
protected:
    // Loads every row of T through the mapping.
    template <class T>
    std::vector<T> LoadAll(const Query& q = Query()) {
        std::vector<T> rows;
        auto result = conn_.query<T>(q);
        T row;
        while (result.next(row)) rows.push_back(row);
        return rows;
    }
    template <class T>
    T LoadOne() {
        auto rows = LoadAll<T>();
        EXPECT_EQ(rows.size(), 1u);
        // Expects exactly one row, and gives a default T when there is none.
        return rows.empty() ? T() : rows.front();
    }

    Connection conn_{path_, 1000};
};

// Names are double-quoted, and every value is a ? placeholder. UPDATE sets every column but id.
// jg_user maps to the table named "user".
TEST_F(Mapping, StatementTextsOfConfig) {
    using namespace tav::store;
    EXPECT_EQ(InsertText<config>(), "INSERT INTO \"config\" (\"id\", \"key\", \"value\") VALUES (?, ?, ?)");
    EXPECT_EQ(FindText<config>(),
              "SELECT \"config\".\"id\", \"config\".\"key\", \"config\".\"value\" FROM \"config\" "
              "WHERE \"config\".\"id\"=?");
    EXPECT_EQ(UpdateText<config>(), "UPDATE \"config\" SET \"key\"=?, \"value\"=? WHERE \"id\"=?");
    EXPECT_EQ(EraseText<config>(), "DELETE FROM \"config\" WHERE \"id\"=?");
    EXPECT_EQ(SelectText<config>(), "SELECT \"config\".\"id\", \"config\".\"key\", \"config\".\"value\" FROM \"config\"");
    EXPECT_EQ(EraseQueryText<config>(), "DELETE FROM \"config\"");
    EXPECT_EQ(SelectText<jg_user>(),
              "SELECT \"user\".\"id\", \"user\".\"card_no\", \"user\".\"username\", \"user\".\"full_name\" "
              "FROM \"user\"");
}

// Values written by other programs, loaded through the conversions.
TEST_F(Mapping, ConversionsOnLoad) {
    // Columns: id, dev_type, category, driver, active, alert_active. active is 2.
    Exec("INSERT INTO \"spdev_protocol\" VALUES (1, -7, 'c', 'd', 2, 0)");
    // card_control is stored as 200, and data_id as the largest 32-bit unsigned value.
    Exec("INSERT INTO \"door_user\" VALUES (1, 4294967295, -3, 's', NULL, NULL, 200)");
    // data_id is stored as 4294967301, which is 2^32 + 5.
    Exec("INSERT INTO \"device\" VALUES (1, 4294967301, -1, 3, 'm', 'x', '{}')");
    Exec("INSERT INTO \"alert\" VALUES (1, 7, 2, 'n', 'i', 's', 1, 0, 0, NULL, '2021-03-04 05:06:07')");
    Exec("INSERT INTO \"door_record\" VALUES (1, 1, 1, '', '', '', NULL)");

    const spdev_protocol sp = LoadOne<spdev_protocol>();
    // Any non-zero value loads as true, as 2 does here.
    EXPECT_TRUE(sp.active);  // any non-zero value
    EXPECT_FALSE(sp.alert_active);
    EXPECT_EQ(sp.dev_type, -7);

    const door_user du = LoadOne<door_user>();
    // 200 - 256 = -56.
    EXPECT_EQ(du.card_control, -56);  // low 8 bits of 200, signed
    EXPECT_EQ(du.data_id, 4294967295u);
    EXPECT_EQ(du.user_id, -3);
    EXPECT_FALSE(du.down_datetime);
    // A NULL in a plain time member gives not-a-date-time, while a NULL optional stays empty.
    EXPECT_TRUE(du.expire_date.is_not_a_date_time());

    const device d = LoadOne<device>();
    EXPECT_EQ(d.data_id, 5u);  // low 32 bits of 2^32 + 5
    EXPECT_EQ(d.dev_type, -1);

    const alert a = LoadOne<alert>();
    EXPECT_FALSE(a.added_datetime);
    ASSERT_TRUE(a.restore_datetime);
    // The last column, restore_datetime, is set, while added_datetime was NULL.
    EXPECT_EQ(*a.restore_datetime, time_from_string("2021-03-04 05:06:07"));

    EXPECT_TRUE(LoadOne<door_record>().added_datetime.is_not_a_date_time());
}

// The system does not check the file's schema: a table made by another
// program without NOT NULL can hand NULL to any member.
TEST_F(Mapping, NullLoadsAsZeroEmptyOrNone) {
    // Recreates the tables without NOT NULL, so a NULL can be inserted into every column.
    Exec("DROP TABLE spdev_protocol; CREATE TABLE spdev_protocol (id INTEGER PRIMARY KEY AUTOINCREMENT,"
         " dev_type INTEGER, category TEXT, driver TEXT, active INTEGER, alert_active INTEGER)");
    Exec("DROP TABLE door_user; CREATE TABLE door_user (id INTEGER PRIMARY KEY AUTOINCREMENT,"
         " data_id INTEGER, user_id INTEGER, status TEXT, down_datetime DATETIME, expire_date DATETIME,"
         " card_control INTEGER)");
    Exec("INSERT INTO spdev_protocol VALUES (1, NULL, NULL, NULL, NULL, NULL)");
    Exec("INSERT INTO door_user VALUES (1, NULL, NULL, NULL, NULL, NULL, NULL)");
    // Preset values show that loading overwrites the reused object rather than skipping NULL
    // columns.
    spdev_protocol sp;
    sp.dev_type = 9;
    sp.category = "old";
    sp.active = true;
    auto r1 = conn_.query<spdev_protocol>();
    ASSERT_TRUE(r1.next(sp));
    EXPECT_EQ(sp.dev_type, 0);
    EXPECT_EQ(sp.category, "");
    EXPECT_FALSE(sp.active);
    door_user du;
    du.data_id = 3;
    du.card_control = 4;
    du.down_datetime = time_from_string("2021-03-04 05:06:07");
    du.expire_date = time_from_string("2021-03-04 05:06:07");
    auto r2 = conn_.query<door_user>();
    ASSERT_TRUE(r2.next(du));
    EXPECT_EQ(du.data_id, 0u);
    EXPECT_EQ(du.user_id, 0);
    EXPECT_EQ(du.card_control, 0);
    EXPECT_EQ(du.status, "");
    EXPECT_FALSE(du.down_datetime);
    EXPECT_TRUE(du.expire_date.is_not_a_date_time());
}

TEST_F(Mapping, StoredValuesAsTheFileHoldsThem) {
    // Members left unset are stored as the object's defaults: signal_index comes out as 1 and
    // restore_datetime as NULL.
    alert a;  // as its writer leaves it: only some fields set
    a.data_id = 4000000000u;
    a.level = -2;
    a.added_datetime = time_from_string("2021-03-04 05:06:07");
    conn_.persist(a);
    // A data id above 2^31 and a negative level are stored as they are.
    EXPECT_EQ(Text("SELECT data_id || '|' || level || '|' || signal_index || '|' || added_datetime || '|' || "
                   "typeof(restore_datetime) FROM alert"),
              "4000000000|-2|1|2021-03-04 05:06:07|null");

    door_record r;
    conn_.persist(r);
    EXPECT_EQ(Text("SELECT typeof(added_datetime) FROM door_record"), "null");

    // A present optional holding not-a-date-time is stored as NULL too.
    door_user u;
    // The optional holds a value, but that value is not-a-date-time.
    u.down_datetime = ptime();
    u.card_control = -1;
    conn_.persist(u);
    EXPECT_EQ(Text("SELECT typeof(down_datetime) || typeof(expire_date) || card_control FROM door_user"),
              "nullnull-1");
    // It loads back as an empty optional, not as a held not-a-date-time.
    EXPECT_FALSE(LoadOne<door_user>().down_datetime);
}

TEST_F(Mapping, StringsAreStoredWhole) {
    device d;
    // The declared column width does not cut the value.
    d.model = std::string(40, 'm');  // longer than varchar(30)
    // An embedded NUL byte is kept, so the length is 3.
    d.extra_para = std::string("a\0b", 3);
    d.threshold_setting = std::string(100000, 'j');
    conn_.persist(d);
    const device back = LoadOne<device>();
    EXPECT_EQ(back.model, d.model);
    EXPECT_EQ(back.extra_para, d.extra_para);
    EXPECT_EQ(back.threshold_setting.size(), 100000u);
}

TEST_F(Mapping, HistoryBytesAreAlwaysTheWholeBlob) {
    // Allocated on the heap because of the large fixed-size array, and starts out all zeros.
    auto h = std::make_unique<device_history>();
    EXPECT_EQ(std::count(h->original_data, h->original_data + kOriginalDataSize, 0), int(kOriginalDataSize));
    std::memcpy(h->original_data, "report", 6);
    conn_.persist(*h);
    // Only 6 bytes were written, yet the whole array is stored, so the blob length is
    // kOriginalDataSize.
    EXPECT_EQ(Text("SELECT typeof(original_data) || length(original_data) FROM device_history"), "blob32768");

    // A shorter blob (from another program) loads followed by zeros; NULL
    // (possible in a table made without NOT NULL) as all zeros.
    Exec("UPDATE device_history SET original_data = x'01020304050607080910'");
    // Rebuilds the table without NOT NULL, keeping row 1, so that a NULL blob can be inserted.
    Exec("ALTER TABLE device_history RENAME TO old; CREATE TABLE device_history (id INTEGER PRIMARY KEY"
         " AUTOINCREMENT, data_id INTEGER, original_data BLOB, added_datetime DATETIME);"
         " INSERT INTO device_history SELECT * FROM old; DROP TABLE old");
    Exec("INSERT INTO device_history VALUES (2, 1, NULL, NULL)");
    Exec("INSERT INTO device_history VALUES (3, 1, zeroblob(40000), NULL)");
    auto result = conn_.query<device_history>(Query().OrderBy(ColumnOf(&device_history::id)));
    auto row = std::make_unique<device_history>();
    // Fills the buffer with 0xAB, so any byte the load does not write would show up.
    std::memset(row->original_data, 0xAB, kOriginalDataSize);  // what a reused buffer could hold
    ASSERT_TRUE(result.next(*row));
    // Byte 10 of the 10-byte blob is 0x10, and every byte after it is set to zero.
    EXPECT_EQ(row->original_data[9], 0x10);
    EXPECT_EQ(std::count(row->original_data + 10, row->original_data + kOriginalDataSize, 0),
              int(kOriginalDataSize - 10));
    std::memset(row->original_data, 0xAB, kOriginalDataSize);
    ASSERT_TRUE(result.next(*row));
    // A NULL blob clears the whole array.
    EXPECT_EQ(std::count(row->original_data, row->original_data + kOriginalDataSize, 0), int(kOriginalDataSize));
    // The 40000-byte blob is longer than the field; it still loads, cut to the field size.
    ASSERT_TRUE(result.next(*row));  // a longer blob is cut to the field
    EXPECT_EQ(row->id, 3u);
}

TEST_F(Mapping, InfiniteTimeIsRefusedAndNothingStored) {
    alert a;
    a.added_datetime = ptime(boost::posix_time::pos_infin);
    // The time is refused before any row is written.
    EXPECT_THROW(conn_.persist(a), tav::store::special_value);
    door_user u;
    u.expire_date = ptime(boost::posix_time::neg_infin);
    EXPECT_THROW(conn_.persist(u), tav::store::special_value);
    EXPECT_EQ(Count("alert") + Count("door_user"), 0);
    // The connection is still usable afterwards.
    a.added_datetime = boost::none;
    EXPECT_NO_THROW(conn_.persist(a));
}

TEST_F(Mapping, IdsAreWrittenBackAndNeverReused) {
    config a, b;
    a.key = "a";
    conn_.persist(a);
    b.key = "b";
    // The insert ignores this id, and the object gets the next id instead.
    b.id = 77;  // an id the object brings along is not used
    conn_.persist(b);
    EXPECT_EQ(a.id, 1u);
    EXPECT_EQ(b.id, 2u);
    conn_.erase<config>(2);
    config c;
    // Id 2 was erased, but the next id is 3: ids are never handed out again.
    conn_.persist(c);
    EXPECT_EQ(c.id, 3u);

    // Ids above 2^31 are unsigned.
    Exec("INSERT INTO door_record (id, data_id, user_id, card_no, action, \"desc\") VALUES (3000000000, 1, 1, '', '', '')");
    door_record r;
    conn_.persist(r);
    // The next id after 3000000000 is 3000000001, and find works with an id that large.
    EXPECT_EQ(r.id, 3000000001u);
    door_record found;
    ASSERT_TRUE(conn_.find<door_record>(3000000001u, found));
    EXPECT_EQ(found.id, 3000000001u);
}

TEST_F(Mapping, UpdateAndEraseOfAMissingRowAreErrors) {
    config c;
    c.key = "k";
    conn_.persist(c);
    c.value = "v";
    conn_.update(c);
    EXPECT_EQ(Text("SELECT value FROM config"), "v");

    config ghost;
    ghost.id = 99;
    // Updating or erasing a row that is not there throws, rather than silently changing nothing.
    EXPECT_THROW(conn_.update(ghost), tav::store::object_not_persistent);
    EXPECT_THROW(conn_.erase<config>(99), tav::store::object_not_persistent);
    conn_.erase<config>(c.id);
    EXPECT_THROW(conn_.erase<config>(c.id), tav::store::object_not_persistent);
    config missing;
    // find, by contrast, reports a missing row with false.
    EXPECT_FALSE(conn_.find<config>(c.id, missing));
}

TEST_F(Mapping, RefusedInsertIsAlreadyPersistent) {
    // A constraint the schema does not have, added by another program.
    Exec("CREATE TRIGGER no_x BEFORE INSERT ON config WHEN NEW.key = 'x' BEGIN SELECT RAISE(ABORT, 'no'); END");
    config c;
    c.key = "x";
    // A refused insert is reported as already persistent, and the id stays 0.
    EXPECT_THROW(conn_.persist(c), tav::store::object_already_persistent);
    EXPECT_EQ(c.id, 0u);
}

TEST_F(Mapping, DatabaseErrorsCarrySqliteText) {
    Exec("DROP TABLE alarmblockdescription");
    try {
        LoadAll<alarmblockdescription>();
        FAIL() << "no error";
    } catch (const tav::store::database_error& e) {
        // The message carries SQLite's own text.
        EXPECT_NE(std::string(e.what()).find("no such table"), std::string::npos) << e.what();
    }
}

TEST_F(Mapping, ConditionsOrderAndLimit) {
    // Data ids are 10 to 60. Odd i gives dev_type 1 (10, 30, 50) and even i gives 0 (20, 40, 60).
    for (int i = 1; i <= 6; ++i)
        Exec("INSERT INTO device (data_id, dev_type, port, model, extra_para, threshold_setting) VALUES (" +
             std::to_string(i * 10) + ", " + std::to_string(i % 2) + ", 1, 'm', '', '')");
    EXPECT_EQ(LoadAll<device>().size(), 6u);  // no condition: every row

    const auto data_id = ColumnOf(&device::data_id);
    const auto dev_type = ColumnOf(&device::dev_type);
    EXPECT_EQ(LoadAll<device>(data_id == 30u).size(), 1u);
    EXPECT_EQ(LoadAll<device>(data_id != 30u).size(), 5u);
    EXPECT_EQ(LoadAll<device>(data_id.in({10u, 20u, 99u})).size(), 2u);
    // An empty IN list matches no row, and its negation matches every row.
    EXPECT_EQ(LoadAll<device>(data_id.in({})).size(), 0u);
    EXPECT_EQ(LoadAll<device>(!data_id.in({})).size(), 6u);
    EXPECT_EQ(LoadAll<device>(!data_id.in({10u, 20u})).size(), 4u);
    // Of 10, 20 and 30, only 10 and 30 have dev_type 1.
    EXPECT_EQ(LoadAll<device>(dev_type == 1 && data_id.in({10u, 20u, 30u})).size(), 2u);

    // Type-0 rows in descending order are 60, 40, 20. Limit(1, 2) skips 1 row and takes 2, giving
    // 40 and 20.
    auto rows = LoadAll<device>(Query(dev_type == 0).OrderBy(data_id, true).Limit(1, 2));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].data_id, 40u);
    EXPECT_EQ(rows[1].data_id, 20u);
    // SQLite's rules: a negative offset counts as 0, a negative count means no limit.
    EXPECT_EQ(LoadAll<device>(Query().OrderBy(data_id).Limit(-5, -1)).size(), 6u);

    // erase_query returns the number of rows deleted: the three of type 1.
    EXPECT_EQ(conn_.erase_query<device>(dev_type == 1), 3);
    EXPECT_EQ(Count("device"), 3);
}

TEST_F(Mapping, ValuesNeverBecomeSql) {
    // Contains quotes, a statement separator and a comment marker.
    const std::string hostile = "x' OR '1'='1\"; DROP TABLE config; --";
    config c;
    c.key = hostile;
    conn_.persist(c);
    // The text is bound as a value, so it matches no other row, and the table is still there.
    EXPECT_EQ(LoadAll<config>(ColumnOf(&config::key) == std::string("x")).size(), 0u);
    auto rows = LoadAll<config>(ColumnOf(&config::key) == hostile);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].key, hostile);
}

// The view joins door_user with "user" on user_id.
TEST_F(Mapping, DoorUserViewIsAnInnerJoinOnTheUserId) {
    Exec("INSERT INTO \"user\" VALUES (1, 'C1', 'u1', 'U One'), (2, 'C2', 'u2', 'U Two')");
    Exec("INSERT INTO door_user VALUES (10, 5, 1, '待下发', NULL, '2030-01-02 03:04:05', 1),"
         " (11, 5, 2, '已下发', NULL, NULL, 1), (12, 5, 9, '待下发', NULL, NULL, 1)");
    auto all = LoadAll<door_user_view>();
    // Row 12 refers to user 9, which has no user row, so it is left out.
    ASSERT_EQ(all.size(), 2u);  // user 9 has no "user" row
    EXPECT_EQ(all[0].id, 10u);
    EXPECT_EQ(all[0].user_id, 1);
    EXPECT_EQ(all[0].card_no, "C1");
    EXPECT_EQ(all[0].status, "待下发");
    EXPECT_EQ(all[0].expire_date, time_from_string("2030-01-02 03:04:05"));

    // Conditions name the underlying tables' columns.
    auto some = LoadAll<door_user_view>(ColumnOf(&door_user::data_id) == 5u &&
                                        ColumnOf(&jg_user::card_no) != std::string() &&
                                        ColumnOf(&door_user::card_control) == 1 &&
                                        ColumnOf(&door_user::status).in({"待下发", "待删除"}));
    // Only row 10 is door 5, has a card, has card_control 1 and has a listed status.
    ASSERT_EQ(some.size(), 1u);
    EXPECT_EQ(some[0].card_no, "C1");
    // An order column on the join is qualified, so "id" is not ambiguous.
    EXPECT_EQ(LoadAll<door_user_view>(Query().OrderBy(ColumnOf(&door_user::id), true)).front().id, 11u);
}

TEST_F(Mapping, CountViews) {
    // The count views give 0 on empty tables.
    EXPECT_EQ(LoadOne<alert_count>().count, 0u);
    Exec("INSERT INTO alert (data_id, level, signal_name, signal_id, subject, signal_index, status, end_status)"
         " VALUES (1, 1, '', '', '', 1, 0, 0), (1, 1, '', '', '', 1, 0, 0)");
    EXPECT_EQ(LoadOne<alert_count>().count, 2u);
    EXPECT_EQ(LoadOne<device_history_count>().count, 0u);
}

TEST_F(Mapping, ResultIsForwardOnlyWithoutSize) {
    auto result = conn_.query<config>();
    // Results are read one row at a time, so asking for their size throws.
    EXPECT_THROW(result.size(), tav::store::result_not_cached);
}

TEST_F(Mapping, UnreadableTimeSpoilsOnlyItsRow) {
    // Row 2's expire_date has no time part, and row 3's down_datetime has month 13. Row 4's
    // expire_date is an integer, and row 5's falls in year 1300.
    Exec("INSERT INTO door_user VALUES (1, 1, 1, 'a', NULL, '2030-01-01 00:00:00', 1),"
         " (2, 1, 1, 'b', NULL, '2024-01-01', 1), (3, 1, 1, 'c', '2024-13-01 00:00:00', NULL, 1),"
         " (4, 1, 1, 'd', NULL, 20240101, 1), (5, 1, 1, 'e', NULL, '1300-01-01 00:00:00', 1),"
         " (6, 1, 1, 'f', NULL, NULL, 1)");
    auto result = conn_.query<door_user>(Query().OrderBy(ColumnOf(&door_user::id)));
    door_user row;
    std::vector<std::string> loaded, refused;
    // Each bad row throws from next, and the loop catches it and keeps reading, so later rows
    // still load.
    for (;;) {
        try {
            if (!result.next(row)) break;
            loaded.push_back(row.status);
        } catch (const tav::store::bad_time_text& e) {
            refused.push_back(e.what());
        }
    }
    EXPECT_EQ(loaded, (std::vector<std::string>{"a", "f"}));
    ASSERT_EQ(refused.size(), 4u);
    // Each message names the row id, the table and the column.
    EXPECT_NE(refused[0].find("row 2 of \"door_user\", column \"expire_date\""), std::string::npos) << refused[0];
    EXPECT_NE(refused[1].find("column \"down_datetime\""), std::string::npos) << refused[1];
    // An integer value is quoted in the message as its digits.
    EXPECT_NE(refused[2].find("20240101"), std::string::npos) << refused[2];
}

TEST_F(Mapping, TransactionsRollBackUnlessCommitted) {
    {
        // Leaving the scope without commit undoes the insert.
        Transaction txn(conn_, Transaction::Kind::Immediate);
        config c;
        conn_.persist(c);
    }
    EXPECT_EQ(Count("config"), 0);
    {
        Transaction txn(conn_, Transaction::Kind::Immediate);
        config c;
        conn_.persist(c);
        txn.commit();
    }
    EXPECT_EQ(Count("config"), 1);
}

TEST(MappingOpen, MissingFileIsNeverCreated) {
    tavtest::TempDir dir("tav-store-open");
    // Building the Connection does not open the file; Open does.
    Connection conn(dir / "TAVDevice.db", 100);
    // A missing file is an error, and nothing is created.
    EXPECT_THROW(conn.Open(), tav::store::database_error);
    EXPECT_FALSE(conn.IsOpen());
    EXPECT_EQ(::access((dir / "TAVDevice.db").c_str(), F_OK), -1);
    tavtest::MakeDatabase(dir / "TAVDevice.db");
    // A failed Open leaves the connection able to try again.
    EXPECT_NO_THROW(conn.Open());  // the next attempt opens it
    // The schema's config table is empty, so the first next finds no row.
    EXPECT_EQ(conn.query<config>().next(*std::make_unique<config>()), false);
}

}  // namespace
