// The schema of TAVDevice.db as the system carries it: one CREATE TABLE per
// persistent class and nothing else (no view, index or trigger).
//
// The daemon never runs it; the database must exist before it starts.
// Installation (tav-makedb) and the tests make the file with it.
#pragma once

#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace tav::store {

// One pass of schema creation or removal; returns whether another pass is
// wanted.
//   create, pass 1: CREATE TABLE for the twelve tables in schema order;
//                   false.
//   drop, pass 1:   nothing; true.
//   drop, pass 2:   DROP TABLE IF EXISTS for the twelve in reverse order;
//                   false.
//   any other pass: false.
bool create_schema(SQLite::Database& db, unsigned short pass, bool drop);

// Runs the passes in a transaction: first the drop passes when `drop`,
// then the create passes.
void CreateSchema(SQLite::Database& db, bool drop);

// The CREATE TABLE statements, in schema order.
std::vector<std::string> SchemaStatements();
// The table names, in schema order.
std::vector<std::string> SchemaTables();

}  // namespace tav::store
