#include "store/database_helper.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include <loki/Singleton.h>
#include <sqlite3.h>

#include "store/database_helper_impl.h"

namespace {

using Holder = Loki::SingletonHolder<DatabaseHelper, Loki::CreateUsingNew, Loki::PhoenixSingleton,
                                     Loki::SingleThreaded, Loki::Mutex>;

// Serialises the creation of the instance. std::mutex is constant-initialised
// and has nothing to destroy, so it stays usable while the process exits and
// the phoenix instance may be made again.
std::mutex gInstanceMutex;

// Errors after which the connection itself is suspect: the next operation
// opens the file again.
bool ConnectionBroken(int code) {
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT || code == SQLITE_IOERR;
}

// The one line that says the database file is not there: where it was
// looked for, and how an installation makes it.
std::string MissingFileLine(const std::string& path) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(path, ec);
    if (ec) full = path;  // no working directory to name: say what was opened
    full = full.lexically_normal();
    const std::string dir = full.has_parent_path() ? full.parent_path().string() : std::string(".");
    return full.filename().string() + ": no such file in " + dir +
           "; the daemon does not create it: make it with \"tav-makedb " + full.string() +
           "\" and start again";
}

}  // namespace

DatabaseHelper& DatabaseHelper::Instance() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    return Holder::Instance();
}

DatabaseHelper::DatabaseHelper() : DatabaseHelper(DatabaseHelperOptions()) {}

DatabaseHelper::DatabaseHelper(const DatabaseHelperOptions& options)
    : handle_(std::make_unique<tav::store::Connection>(options.path, options.busy_timeout_ms)),
      options_(options) {}

DatabaseHelper::~DatabaseHelper() = default;

void DatabaseHelper::RunInTransaction(TxnKind kind,
                                      const std::function<void(tav::store::Connection&)>& body) {
    using tav::store::Transaction;
    try {
        handle_->Open();
        missing_reported_ = false;  // there now: should it go, say so again
        Transaction txn(*handle_, kind == TxnKind::Write ? Transaction::Kind::Immediate
                                                         : Transaction::Kind::Deferred);
        body(*handle_);
        txn.commit();
    } catch (const tav::store::database_missing&) {
        // Said once, whatever log_database says: every operation fails until
        // someone installs the file, and each failure has its own message.
        if (!missing_reported_) {
            missing_reported_ = true;
            std::cerr << MissingFileLine(options_.path) + "\n" << std::flush;
        }
        throw;
    } catch (const tav::store::database_error& e) {
        if (ConnectionBroken(e.code())) handle_->Close();
        throw;
    }
}

void DatabaseHelper::Run(TxnKind kind, const std::function<void(tav::store::Connection&)>& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    RunInTransaction(kind, body);
}

bool DatabaseHelper::Guarded(const std::function<void()>& body, const std::string& odb_prefix,
                             const std::string& std_prefix) {
    try {
        body();
        return true;
    } catch (const tav::store::exception& e) {
        if (log_database) std::cout << odb_prefix << e.what() << std::endl;
    } catch (const std::exception& e) {
        if (log_database) std::cout << std_prefix << e.what() << std::endl;
    }
    return false;
}
