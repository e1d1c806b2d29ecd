#include "store/connection.h"

#include <cerrno>

#include <sqlite3.h>
#include <sys/stat.h>

namespace tav::store {

namespace {

// Whether nothing is at `path`. SQLite says "unable to open" alike for a
// missing file, a directory in its place and a file it may not read; only
// the first one is told apart.
bool Absent(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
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
        db_ = std::move(db);
    });
}

void Connection::Close() {
    statements_.clear();  // statements before the connection they belong to
    db_.reset();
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
