// The schema: exactly twelve tables, each column as declared, made the same
// way by the installation tool and the test fixture.
#include <SQLiteCpp/Database.h>

#include "store/schema.h"
#include "temp_database.h"

namespace {

// `text` as one word of the shell, whatever it holds: the build tree may lie
// under a path with blanks or quotes.
std::string Quoted(const std::string& text) {
    // Each single quote becomes '\'' (close, escaped quote, reopen), so a'b turns into 'a'\''b'.
    std::string q = "'";
    for (char ch : text) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return q + "'";
}

// The names in the order sqlite_master lists them by rowid, which is the order the tables are
// created in.
const char* const kTableOrder[] = {"device",      "config",    "alert",
                                   "device_threshold", "device_history", "door_record",
                                   "user",        "door_user", "device_dynamic_config",
                                   "spdev_protocol", "network_sp", "alarmblockdescription"};

const char kIdType[] = "INTEGER";

// Every column of every table: name and declared type, in order. Every
// column is NOT NULL except the DATETIME ones; "id" is the only key.
struct ColumnSpec {
    const char* name;
    const char* type;
};
struct TableSpec {
    const char* table;
    std::vector<ColumnSpec> columns;
};

const std::vector<TableSpec>& Expected() {
    static const std::vector<TableSpec> tables = {
        {"device",
         {{"id", kIdType}, {"data_id", "INTEGER"}, {"dev_type", "INTEGER"}, {"port", "INTEGER"},
          {"model", "varchar(30)"}, {"extra_para", "varchar(500)"}, {"threshold_setting", "TEXT"}}},
        {"config", {{"id", kIdType}, {"key", "varchar(30)"}, {"value", "varchar(500)"}}},
        {"alert",
         {{"id", kIdType}, {"data_id", "INTEGER"}, {"level", "INTEGER"}, {"signal_name", "varchar(50)"},
          {"signal_id", "varchar(20)"}, {"subject", "varchar(500)"}, {"signal_index", "INTEGER"},
          {"status", "INTEGER"}, {"end_status", "INTEGER"}, {"added_datetime", "DATETIME"},
          {"restore_datetime", "DATETIME"}}},
        {"device_threshold",
         {{"id", kIdType}, {"dev_type", "varchar(20)"}, {"var_name", "varchar(20)"}, {"setting", "varchar(1000)"}}},
        {"device_history",
         {{"id", kIdType}, {"data_id", "INTEGER"}, {"original_data", "BLOB"}, {"added_datetime", "DATETIME"}}},
        {"door_record",
         {{"id", kIdType}, {"data_id", "INTEGER"}, {"user_id", "INTEGER"}, {"card_no", "varchar(15)"},
          {"action", "varchar(30)"}, {"desc", "varchar(200)"}, {"added_datetime", "DATETIME"}}},
        {"user", {{"id", kIdType}, {"card_no", "TEXT"}, {"username", "TEXT"}, {"full_name", "TEXT"}}},
        {"door_user",
         {{"id", kIdType}, {"data_id", "INTEGER"}, {"user_id", "INTEGER"}, {"status", "varchar(10)"},
          {"down_datetime", "DATETIME"}, {"expire_date", "DATETIME"}, {"card_control", "INTEGER"}}},
        {"device_dynamic_config",
         {{"id", kIdType}, {"data_id", "INTEGER"}, {"dc_name", "varchar(30)"}, {"dc_script", "varchar(500)"},
          {"dc_config", "TEXT"}, {"ac_config", "TEXT"}}},
        {"spdev_protocol",
         {{"id", kIdType}, {"dev_type", "INTEGER"}, {"category", "varchar(30)"}, {"driver", "varchar(30)"},
          {"active", "INTEGER"}, {"alert_active", "INTEGER"}}},
        {"network_sp", {{"id", kIdType}, {"ip", "varchar(32)"}, {"port", "INTEGER"}}},
        {"alarmblockdescription", {{"id", kIdType}, {"data_id", "INTEGER"}, {"var_name", "varchar(30)"}}},
    };
    return tables;
}

// Schema objects other than SQLite's own bookkeeping table.
std::vector<std::string> SchemaObjects(const std::string& path) {
    // sqlite_sequence is left out because SQLite makes it for AUTOINCREMENT tables. The type
    // prefix means that any index, view or trigger also shows up and breaks the comparison.
    return tavtest::QueryColumn(path,
                                "SELECT type || ' ' || name FROM sqlite_master "
                                "WHERE name != 'sqlite_sequence' ORDER BY rowid");
}

void ExpectTwelveTables(const std::string& path) {
    std::vector<std::string> expected;
    // Each expected entry reads like "table device", the same form as the query's type || ' ' ||
    // name.
    for (const char* t : kTableOrder) expected.push_back(std::string("table ") + t);
    EXPECT_EQ(SchemaObjects(path), expected);
}

using Schema = TempDatabase;

TEST_F(Schema, TwelveTablesInOrderAndNothingElse) { ExpectTwelveTables(path_); }

TEST_F(Schema, ConfigStatementIsByteExact) {
    // The stored CREATE text is compared in full, including newlines, two-space indents and
    // quoting.
    EXPECT_EQ(Text("SELECT sql FROM sqlite_master WHERE name = 'config'"),
              "CREATE TABLE \"config\" (\n  \"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n"
              "  \"key\" varchar(30) NOT NULL,\n  \"value\" varchar(500) NOT NULL)");
}

TEST_F(Schema, EveryColumnAsDeclared) {
    SQLite::Database db(path_);
    for (const TableSpec& t : Expected()) {
        // Each row holds cid, name, type, notnull, default and pk, which are columns 0 to 5.
        SQLite::Statement info(db, std::string("PRAGMA table_info(\"") + t.table + "\")");
        std::size_t i = 0;
        while (info.executeStep()) {
            // ASSERT ends this test at the first extra column instead of indexing past the spec.
            ASSERT_LT(i, t.columns.size()) << t.table << " has an extra column";
            const ColumnSpec& c = t.columns[i];
            const std::string name = info.getColumn(1).getString();
            const bool is_time = std::string(c.type) == "DATETIME";
            EXPECT_EQ(name, c.name) << t.table;
            EXPECT_EQ(info.getColumn(2).getString(), c.type) << t.table << "." << name;
            // DATETIME columns are the only ones that may hold NULL, so their notnull flag must be
            // 0.
            EXPECT_EQ(info.getColumn(3).getInt(), is_time ? 0 : 1) << t.table << "." << name << " NOT NULL";
            EXPECT_TRUE(info.getColumn(4).isNull()) << t.table << "." << name << " has a default";
            // Only the first column, id, is part of the primary key.
            EXPECT_EQ(info.getColumn(5).getInt(), i == 0 ? 1 : 0) << t.table << "." << name << " key";
            ++i;
        }
        // Catches a table with fewer columns than declared, which the loop alone would not notice.
        EXPECT_EQ(i, t.columns.size()) << t.table;
    }
    // The id column of each table is declared AUTOINCREMENT: ids are never reused.
    for (const std::string& sql : tavtest::QueryColumn(path_, "SELECT sql FROM sqlite_master WHERE type='table' "
                                                              "AND name != 'sqlite_sequence'"))
        EXPECT_NE(sql.find("\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n"), std::string::npos) << sql;
}

TEST_F(Schema, PassRules) {
    // create_schema writes, so this connection must be opened read-write.
    SQLite::Database db(path_, SQLite::OPEN_READWRITE);
    // The three calls assert the return values shown, and afterwards the twelve tables must still
    // be there unchanged.
    EXPECT_FALSE(tav::store::create_schema(db, 2, false));  // nothing to do in pass 2
    EXPECT_FALSE(tav::store::create_schema(db, 3, true));
    EXPECT_TRUE(tav::store::create_schema(db, 1, true));  // drop pass 1 does nothing
    ExpectTwelveTables(path_);

    // Drop pass 2 succeeds on a file that lacks some tables, and removes the rest.
    db.exec("DROP TABLE \"user\"; DROP TABLE \"alert\"");
    // With two tables already gone, drop pass 2 still removes every remaining object apart from
    // sqlite_sequence.
    EXPECT_FALSE(tav::store::create_schema(db, 2, true));
    EXPECT_TRUE(SchemaObjects(path_).empty());

    // Create pass 1 alone brings all twelve tables back on an empty file.
    EXPECT_FALSE(tav::store::create_schema(db, 1, false));
    ExpectTwelveTables(path_);
}

TEST_F(Schema, TwoConfigRowsWithOneKeyAreAccepted) {
    // Nothing makes "key" unique, so both rows are stored.
    Exec("INSERT INTO \"config\" (\"key\", \"value\") VALUES ('k', 'a'), ('k', 'b')");
    EXPECT_EQ(Count("config"), 2);
}

TEST(SchemaTool, CreatesRefusesAnExistingFileAndRecreatesOnForce) {
    tavtest::TempDir dir("tav-makedb");
    const std::string db = dir / "TAVDevice.db";
    // TAV_MAKEDB is the tool's path, supplied by the build.
    const std::string tool = TAV_MAKEDB;
    ASSERT_EQ(tavtest::Shell(Quoted(tool) + " " + Quoted(db) + " >/dev/null"), 0);
    ExpectTwelveTables(db);
    tavtest::ExecSql(db, "INSERT INTO \"config\" (\"key\", \"value\") VALUES ('b_mode', 'telecom')");

    // A second run without --force must exit nonzero and keep the row already inserted.
    EXPECT_NE(tavtest::Shell(Quoted(tool) + " " + Quoted(db) + " 2>/dev/null"), 0);
    EXPECT_EQ(tavtest::QueryText(db, "SELECT count(*) FROM \"config\""), "1");

    // --force replaces the file, so the schema is fresh and config is empty.
    ASSERT_EQ(tavtest::Shell(Quoted(tool) + " --force " + Quoted(db) + " >/dev/null"), 0);
    ExpectTwelveTables(db);
    EXPECT_EQ(tavtest::QueryText(db, "SELECT count(*) FROM \"config\""), "0");

    // Without a path it makes TAVDevice.db in the working directory.
    tavtest::TempDir cwd("tav-makedb-cwd");
    // The tool runs from the new directory with no argument, and the file is expected to appear
    // there.
    ASSERT_EQ(tavtest::Shell("cd " + Quoted(cwd.path()) + " && " + Quoted(tool) + " >/dev/null"), 0);
    ExpectTwelveTables(cwd / "TAVDevice.db");
}

}  // namespace
