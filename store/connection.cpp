#include "store/connection.h"

#include <cerrno>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tav::store {

namespace {

// Whether nothing is at `path`. SQLite says "unable to open" alike for a
// missing file, a directory in its place and a file it may not read; only
// the first one is told apart.
bool Absent(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Whether this process may create files in the directory that holds
// `path`. The effective IDs count, as for the open itself; a read-only mount
// refuses root as well.
bool DirectoryWritable(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

}  // namespace

const int Connection::kConstraintError = SQLITE_CONSTRAINT;

database_error ToDatabaseError(const SQLite::Exception& e) {
    return database_error(e.what(), e.getErrorCode(), e.getExtendedErrorCode());
}

StatementLease::~StatementLease() {
    if (!entry_) return;  // moved from
    entry_->statement.tryReset();
    try {
        entry_->statement.clearBindings();
    } catch (...) {
        // Clearing bindings only fails on a finalised statement; nothing to free then.
    }
    entry_->in_use = false;
}

void BindValues(SQLite::Statement& s, int first_index, const std::vector<Value>& values) {
    int index = first_index;
    for (const Value& v : values) {
        if (const auto* i = std::get_if<int64_t>(&v))
            s.bind(index, *i);
        else if (const auto* t = std::get_if<std::string>(&v))
            s.bind(index, *t);
        else
            s.bind(index);
        ++index;
    }
}

Connection::Connection(std::string path, int busy_timeout_ms)
    : path_(std::move(path)), busy_timeout_ms_(busy_timeout_ms) {}

Connection::~Connection() { Close(); }

void Connection::Open() {
    if (db_) return;
    try {
        OpenFile();
    } catch (const database_error& e) {
        if (e.code() == SQLITE_CANTOPEN && Absent(path_))
            throw database_missing(e.what(), e.code(), e.extended_code());
        throw;
    }
}

void Connection::OpenFile() {
    Translated([&] {
        // Read-write without the create flag: the daemon never makes the
        // file, so a missing TAVDevice.db stays missing and every operation
        // fails until someone installs it.
        auto db = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE, busy_timeout_ms_);
        db->exec("PRAGMA foreign_keys=ON");
        // SQLite keeps up to 2 MiB of pages per connection by default, and
        // the open-alert test reads the whole alert table, which grows with
        // every alert for the life of the unit: the cache would fill to its
        // default as the table grows and keep it. A small board cannot spare
        // that; past this cache the scan reads from the system's file cache.
        db->exec("PRAGMA cache_size=-" + std::to_string(kPageCacheKiB));
        writes_refused_ = RefusesWrites(*db);
        db_ = std::move(db);
    });
}

bool Connection::RefusesWrites(SQLite::Database& db) const {
    // SQLite opens a file it may not write read-only without a word; every
    // write then fails with "attempt to write a readonly database".
    const bool file_read_only = sqlite3_db_readonly(db.getHandle(), "main") == 1;
    // A writable file in a directory that is not: the rollback journal
    // cannot be made, and every write fails the same way, but only once it
    // is tried. (Root may make it whatever the directory's mode says.)
    if (!file_read_only && DirectoryWritable(path_)) return false;
    // Only a file that reads as a database is judged: one that is not fails
    // here (if setting the cache size above has not failed on it already),
    // as at its first use, and is said to be that, not read-only. Only a
    // rollback journal needs the directory; a write-ahead log's files may
    // be there already, and are left to the first write to judge.
    const std::string journal = db.execAndGet("PRAGMA journal_mode").getString();
    return file_read_only || journal == "delete";
}

void Connection::Close() {
    statements_.clear();  // statements before the connection they belong to
    db_.reset();
    writes_refused_ = false;
}

SQLite::Database& Connection::db() {
    Open();
    return *db_;
}

StatementLease Connection::Prepare(const std::string& sql) {
    SQLite::Database& database = db();
    auto found = statements_.find(sql);
    if (found != statements_.end()) {
        if (!found->second->in_use) return StatementLease(found->second);
        // Same text already borrowed (a nested use): give a private one.
        return StatementLease(std::make_shared<StatementLease::Entry>(database, sql));
    }
    if (statements_.size() >= kMaxCachedStatements) {
        for (auto it = statements_.begin(); it != statements_.end();)
            it = it->second->in_use ? std::next(it) : statements_.erase(it);
    }
    auto entry = std::make_shared<StatementLease::Entry>(database, sql);
    statements_.emplace(sql, entry);
    return StatementLease(entry);
}

Transaction::Transaction(Connection& c, Kind kind) {
    Translated([&] {
        txn_ = std::make_unique<SQLite::Transaction>(
            c.db(), kind == Kind::Immediate ? SQLite::TransactionBehavior::IMMEDIATE
                                            : SQLite::TransactionBehavior::DEFERRED);
    });
}

Transaction::~Transaction() = default;  // SQLite::Transaction rolls back and never throws

void Transaction::commit() {
    Translated([&] { txn_->commit(); });
}

}  // namespace tav::store
