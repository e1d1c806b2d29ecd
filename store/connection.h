// One SQLite connection with the generic operations of the mapping:
// persist, find, update and erase by id, query and erase by condition.
//
// Not thread-safe: its owner (DatabaseHelper) serialises every use. Every
// error of SQLite leaves here as database_error; the mapping's own errors
// are the other subclasses of tav::store::exception.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "store/conversions.h"
#include "store/errors.h"
#include "store/mapping.h"
#include "store/query.h"
#include "store/statement_text.h"

namespace tav::store {

database_error ToDatabaseError(const SQLite::Exception& e);

// Runs f, turning SQLite's exceptions into database_error.
template <class F>
auto Translated(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const SQLite::Exception& e) {
        throw ToDatabaseError(e);
    }
}

// A prepared statement borrowed from the connection's cache; reset and
// unbound again when the lease ends, so it holds no lock and no copy of a
// bound value afterwards.
class StatementLease {
public:
    struct Entry {
        Entry(const SQLite::Database& db, const std::string& sql) : statement(db, sql) {}
        SQLite::Statement statement;
        bool in_use = false;
    };

    explicit StatementLease(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) { entry_->in_use = true; }
    StatementLease(StatementLease&& other) noexcept = default;
    StatementLease& operator=(StatementLease&&) = delete;
    StatementLease(const StatementLease&) = delete;
    ~StatementLease();

    SQLite::Statement& operator*() const { return entry_->statement; }
    SQLite::Statement* operator->() const { return &entry_->statement; }

private:
    std::shared_ptr<Entry> entry_;
};

void BindValues(SQLite::Statement& s, int first_index, const std::vector<Value>& values);

// Sets every member of `out` from the current row, in column order. A time
// text that does not read throws bad_time_text naming the row and column.
template <class T>
void LoadRow(const SQLite::Statement& s, T& out) {
    int index = 0;
    ForEachMember<T>([&](const auto& m) {
        const int column = index++;
        try {
            LoadValue(s.getColumn(column), out.*(m.ptr));
        } catch (const bad_time_text& e) {
            throw bad_time_text(std::string("row ") + std::to_string(s.getColumn(0).getInt64()) +
                                " of \"" + SourceName<T>() + "\", column \"" + m.name + "\": " + e.what());
        }
    });
}

// A query result, read once and forward while its transaction is open.
template <class T>
class Result {
public:
    explicit Result(StatementLease lease) : lease_(std::move(lease)) {}

    // Loads the next row into `out`; false after the last row. A row whose
    // time text does not read throws bad_time_text; the result stays usable
    // and the next call moves on to the following row.
    bool next(T& out) {
        if (!Translated([&] { return lease_->executeStep(); })) return false;
        LoadRow(*lease_, out);
        return true;
    }

    // A result holds no count of its rows.
    [[noreturn]] std::size_t size() const { throw result_not_cached(); }

private:
    StatementLease lease_;
};

class Connection {
public:
    Connection(std::string path, int busy_timeout_ms);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens the file read-write unless open already. Never creates it: a
    // missing file throws database_missing, any other failure to open
    // database_error, and the next call tries again.
    void Open();
    bool IsOpen() const { return db_ != nullptr; }
    // Whether the open found that no write can succeed: SQLite could only
    // open the file read-only (its mode, its owner, a read-only mount), or
    // its directory refuses the rollback journal every write must create.
    // Only said of a file that reads as a database.
    bool WritesRefused() const { return writes_refused_; }
    // Drops the connection and its statements; the next Open starts afresh.
    void Close();

    const std::string& path() const { return path_; }
    SQLite::Database& db();

    // A prepared statement for `sql`, from the cache when it is free there.
    StatementLease Prepare(const std::string& sql);

    // Inserts obj with a new id and writes that id back into obj.
    template <class T>
    void persist(T& obj) {
        Translated([&] {
            StatementLease s = Prepare(InsertText<T>());
            s->bind(1);  // NULL: the database assigns the next id
            int index = 2;
            ForEachDataMember<T>([&](const auto& m) { BindValue(*s, index++, obj.*(m.ptr)); });
            try {
                s->exec();
            } catch (const SQLite::Exception& e) {
                if (e.getErrorCode() == kConstraintError) throw object_already_persistent();
                throw;
            }
            obj.id = static_cast<unsigned int>(static_cast<uint64_t>(db_->getLastInsertRowid()) & 0xFFFFFFFFu);
        });
    }

    // Loads the row with this id into out; false when there is none.
    template <class T>
    bool find(unsigned int id, T& out) {
        return Translated([&] {
            StatementLease s = Prepare(FindText<T>());
            BindValue(*s, 1, id);
            if (!s->executeStep()) return false;
            LoadRow(*s, out);
            return true;
        });
    }

    // Writes every member of obj into the row with obj's id.
    template <class T>
    void update(const T& obj) {
        Translated([&] {
            StatementLease s = Prepare(UpdateText<T>());
            int index = 1;
            ForEachDataMember<T>([&](const auto& m) { BindValue(*s, index++, obj.*(m.ptr)); });
            BindValue(*s, index, obj.id);
            if (s->exec() == 0) throw object_not_persistent();
        });
    }

    template <class T>
    void erase(unsigned int id) {
        Translated([&] {
            StatementLease s = Prepare(EraseText<T>());
            BindValue(*s, 1, id);
            if (s->exec() != 1) throw object_not_persistent();
        });
    }

    template <class T>
    Result<T> query(const Query& q = Query()) {
        return Translated([&] {
            StatementLease s = Prepare(SelectText<T>() + q.Text());
            BindValues(*s, 1, q.Values());
            return Result<T>(std::move(s));
        });
    }

    // Erases every row that meets the condition; returns how many.
    template <class T>
    long long erase_query(const Query& q = Query()) {
        return Translated([&] {
            StatementLease s = Prepare(EraseQueryText<T>() + q.Text());
            BindValues(*s, 1, q.Values());
            return static_cast<long long>(s->exec());
        });
    }

    // The most memory SQLite's page cache of this connection holds.
    static constexpr int kPageCacheKiB = 512;

private:
    // Open's work, every failure a plain database_error.
    void OpenFile();
    // Whether no write to the file just opened can succeed (see WritesRefused).
    bool RefusesWrites(SQLite::Database& db) const;

    static const int kConstraintError;
    // Distinct texts come mostly from IN lists of different lengths; past
    // this many the free statements are dropped.
    static constexpr std::size_t kMaxCachedStatements = 64;

    std::string path_;
    int busy_timeout_ms_;
    std::unique_ptr<SQLite::Database> db_;
    bool writes_refused_ = false;
    std::unordered_map<std::string, std::shared_ptr<StatementLease::Entry>> statements_;
};

// A transaction on the connection: rolled back unless committed.
class Transaction {
public:
    enum class Kind {
        Deferred,   // reads: takes no lock until the first statement
        Immediate,  // writes: takes the write lock at once, waiting out other writers
    };
    Transaction(Connection& c, Kind kind);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    std::unique_ptr<SQLite::Transaction> txn_;
};

}  // namespace tav::store
