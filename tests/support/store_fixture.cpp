/*
 * Makes, changes and reads a TAVDevice.db through connections of its own, each opened and closed
 * within a single call, and builds the exact diagnostic lines the daemon is expected to print for
 * a database it cannot use.
 */
#include "support/store_fixture.h"

#include <stdexcept>
#include <sys/stat.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "store/schema.h"

namespace tavtest {

void MakeDatabase(const std::string& path) {
    struct stat st;
    // Any successful stat, of a file or a folder, counts as existing, so the schema is never
    // created over something already there.
    if (::stat(path.c_str(), &st) == 0) throw std::runtime_error(path + " already exists");
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    tav::store::CreateSchema(db, false);
}

void ExecSql(const std::string& path, const std::string& sql) {
    // Waits up to 5000 ms on a locked database instead of failing at once while the daemon under
    // test holds a lock.
    SQLite::Database db(path, SQLite::OPEN_READWRITE, 5000);
    db.exec(sql);
}

std::vector<std::string> QueryColumn(const std::string& path, const std::string& sql) {
    SQLite::Database db(path, SQLite::OPEN_READONLY, 5000);
    SQLite::Statement s(db, sql);
    std::vector<std::string> values;
    while (s.executeStep()) values.push_back(s.getColumn(0).isNull() ? "NULL" : s.getColumn(0).getString());
    return values;
}

std::string QueryText(const std::string& path, const std::string& sql) {
    const std::vector<std::string> values = QueryColumn(path, sql);
    // No rows and a first value that is empty text both give an empty string.
    return values.empty() ? std::string() : values.front();
}

// These texts must match the daemon's messages character for character, the final line end
// included.
std::string MissingDatabaseLine(const std::string& dir) {
    return "TAVDevice.db: no such file in " + dir + "; the daemon does not create it: make it with \"tav-makedb " +
           dir + "/TAVDevice.db\" and start again\n";
}

std::string UnwritableDatabaseLine(const std::string& dir, const std::string& user) {
    return "TAVDevice.db: not writable by user " + user + " in " + dir +
           "; door records, alerts and keys are lost: give the file and its folder to that user (chown " + user +
           " \"" + dir + "\" \"" + dir + "/TAVDevice.db\") and start again\n";
}

std::string ReadOnlyMountDatabaseLine(const std::string& dir) {
    return "TAVDevice.db: on a read-only file system in " + dir +
           "; door records, alerts and keys are lost: remount it read-write and start again\n";
}

}  // namespace tavtest
