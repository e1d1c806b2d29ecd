#include "support/store_fixture.h"

#include <stdexcept>
#include <sys/stat.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "store/schema.h"

namespace tavtest {

void MakeDatabase(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) throw std::runtime_error(path + " already exists");
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    tav::store::CreateSchema(db, false);
}

void ExecSql(const std::string& path, const std::string& sql) {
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
    return values.empty() ? std::string() : values.front();
}

}  // namespace tavtest
