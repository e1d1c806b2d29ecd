#include "store/database_helper.h"

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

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
// opens the file again. A file removed and made anew while open is one: the
// connection still reads the removed one and may write neither.
bool ConnectionBroken(const tav::store::database_error& e) {
    return e.code() == SQLITE_NOTADB || e.code() == SQLITE_CORRUPT || e.code() == SQLITE_IOERR ||
           e.extended_code() == SQLITE_READONLY_DBMOVED;
}

// The database file as its lines name it: the file, the directory it is in
// and the two together, absolute where the working directory is known.
struct Place {
    std::string name, dir, full;
};

Place PlaceOf(const std::string& path) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(path, ec);
    if (ec) full = path;  // no working directory to name: say what was opened
    full = full.lexically_normal();
    const std::string dir = full.has_parent_path() ? full.parent_path().string() : std::string(".");
    return {full.filename().string(), dir, full.string()};
}

// The one line that says the database file is not there: where it was
// looked for, and how an installation makes it.
std::string MissingFileLine(const std::string& path) {
    const Place p = PlaceOf(path);
    return p.name + ": no such file in " + p.dir + "; the daemon does not create it: make it with \"tav-makedb " +
           p.full + "\" and start again";
}

// The user this process acts as, by name where it has one.
std::string EffectiveUser() {
    const uid_t uid = ::geteuid();
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_name[0] != '\0')
        return pw.pw_name;
    return std::to_string(uid);
}

// Whether `path` is on a read-only mount (as far as access() tells).
bool OnReadOnlyMount(const std::string& path) {
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EROFS;
}

// The one line that says the database file is there but nothing can be
// written to it: where it is, what is lost, and what gives it back. A
// read-only mount is remounted; otherwise the file and its directory (for
// the journal) must belong to the daemon's user.
std::string NotWritableLine(const std::string& path) {
    const Place p = PlaceOf(path);
    const std::string lost = "; door records, alerts and keys are lost: ";
    if (OnReadOnlyMount(p.full) || OnReadOnlyMount(p.dir))
        return p.name + ": on a read-only file system in " + p.dir + lost + "remount it read-write and start again";
    const std::string user = EffectiveUser();
    return p.name + ": not writable by user " + user + " in " + p.dir + lost +
           "give the file and its folder to that user (chown " + user + " \"" + p.dir + "\" \"" + p.full +
           "\") and start again";
}

// A write refused because the file, its directory or its mount is read-only.
// A file moved or removed while open is refused in the same words but is no
// such case: the next operation opens what is there now.
bool WriteRefused(const tav::store::database_error& e) {
    return e.code() == SQLITE_READONLY && e.extended_code() != SQLITE_READONLY_DBMOVED;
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
        Unsay(Notice::MissingFile);  // there now: should it go, say so again
        if (handle_->WritesRefused()) SayOnce(Notice::NotWritable, [this] { return NotWritableLine(options_.path); });
        Transaction txn(*handle_, kind == TxnKind::Write ? Transaction::Kind::Immediate
                                                         : Transaction::Kind::Deferred);
        body(*handle_);
        txn.commit();
    } catch (const tav::store::database_missing&) {
        // Said once, whatever log_database says: every operation fails until
        // someone installs the file, and each failure has its own message.
        SayOnce(Notice::MissingFile, [this] { return MissingFileLine(options_.path); });
        throw;
    } catch (const tav::store::database_error& e) {
        // What the open could not foresee (a directory made read-only since,
        // a write-ahead log it may not write) shows at the first write.
        if (WriteRefused(e)) SayOnce(Notice::NotWritable, [this] { return NotWritableLine(options_.path); });
        if (ConnectionBroken(e)) handle_->Close();
        throw;
    }
}

void DatabaseHelper::SayOnce(Notice which, const std::function<std::string()>& make) {
    const unsigned bit = 1u << static_cast<unsigned>(which);
    if (said_ & bit) return;
    said_ |= bit;
    std::cerr << make() + "\n" << std::flush;  // one write: the line stays whole beside other threads' output
}

void DatabaseHelper::Unsay(Notice which) { said_ &= ~(1u << static_cast<unsigned>(which)); }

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
