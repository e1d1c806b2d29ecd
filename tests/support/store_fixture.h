// Test helpers for TAVDevice.db files.
//
// Tests that use these link tav_store (which brings SQLiteCpp).
//
//   tavtest::TempDir dir;
//   const std::string db = dir / "TAVDevice.db";
//   tavtest::MakeDatabase(db);                       // the twelve empty tables
//   tavtest::ExecSql(db, "INSERT INTO \"config\" (\"key\",\"value\") VALUES ('b_mode','telecom')");
//   std::string v = tavtest::QueryText(db, "SELECT \"value\" FROM \"config\"");
#pragma once

#include <string>
#include <vector>

namespace tavtest {

// Creates the database file at `path` with the twelve tables of the schema
// (what the installation tool tav-makedb does). Throws when the file exists.
void MakeDatabase(const std::string& path);

// Runs one or more SQL statements on the file through a connection of its
// own (never the one under test). Throws on an SQL error.
void ExecSql(const std::string& path, const std::string& sql);

// The first column of every row of `sql`, as text ("NULL" for NULL).
std::vector<std::string> QueryColumn(const std::string& path, const std::string& sql);

// The first column of the first row of `sql` as text; "" when no row.
std::string QueryText(const std::string& path, const std::string& sql);

// The lines, with their line end, that say once on standard error what is
// wrong with the TAVDevice.db of the directory `dir` (as the daemon names
// it: absolute): not there; not writable by `user`; on a read-only mount.
std::string MissingDatabaseLine(const std::string& dir);
std::string UnwritableDatabaseLine(const std::string& dir, const std::string& user);
std::string ReadOnlyMountDatabaseLine(const std::string& dir);

}  // namespace tavtest
