// A database file the process may read but not write: said once on standard
// error, naming the file, its directory and the fix, and never changed.
//
// Root writes whatever the permission bits say, so as root each case runs
// in a child process that has dropped to user 65534, as a daemon started by
// another user than the one who made the database; the read-only mount is
// a read-only bind mount in a mount namespace of the child's own.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iostream>

#include "temp_database.h"

namespace {

constexpr uid_t kOtherUser = 65534;
// Exit status of a child that could not set up its case (no mount namespace).
constexpr int kCannotSetUp = 77;

// The user the child acts as, named as the daemon names it.
std::string ChildUserName(bool dropped) {
    const uid_t uid = dropped ? kOtherUser : ::geteuid();
    const struct passwd* pw = ::getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

using tavtest::MissingDatabaseLine;
using tavtest::ReadOnlyMountDatabaseLine;
using tavtest::UnwritableDatabaseLine;

struct Case {
    const char* what;
    // Makes the directory's TAVDevice.db (or leaves it out); runs as the
    // test, before the child drops to the other user.
    std::function<void(const std::string& dir, const std::string& db)> make;
    bool read_only_mount;
    // Run by the child between its reads and its writes.
    std::function<void(const std::string& dir)> between;
    // The child's whole standard error: the line (before "reads done" where
    // the open finds the fault, after it where only a write does), and how
    // many of its four writes were stored.
    std::function<std::string(const std::string& dir, const std::string& user)> err;
    bool needs_root;  // to make a file of another user
};

void Own(const std::string& path, bool root) {
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
    }
}

// Runs the case's operations in a child process, as the other user when
// the test runs as root; its standard error is the result.
std::string RunCase(const Case& c, const std::string& dir, bool dropped, int& status) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    std::cout << std::flush;
    std::cerr << std::flush;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        ::dup2(pipe_fds[1], 2);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        if (c.read_only_mount) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                ::_exit(kCannotSetUp);
        }
        if (dropped && (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
                        ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0))
            ::_exit(2);
        log_database = 0;
        DatabaseHelperOptions o;
        o.path = dir + "/TAVDevice.db";
        o.retry_pause_ms = 0;
        DatabaseHelper db(o);
        db.GetConfigKey("b_mode");  // there, or the file is unusable: no write either way
        db.GetAllObjects<alert>(0, -1);
        std::cerr << "reads done\n" << std::flush;
        if (c.between) c.between(dir);
        int stored = 0;
        for (int i = 0; i < 3; ++i) stored += db.SetConfigKey("key" + std::to_string(i), "v") ? 1 : 0;
        door_record r;
        stored += db.SaveObject(r) != 0 ? 1 : 0;
        // A missing key is stored as it is read: more writes that fail.
        db.GetConfigKey("never_stored");
        db.GetConfigKey("never_stored");
        std::cerr << "stored " << stored << "\n" << std::flush;
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        err.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    return err;
}

// The line comes once for a file that cannot be written, however many
// writes fail, and never for a file that can; a missing or broken file
// keeps its own words. Nothing the helper does changes the file.
TEST(UnwritableDatabase, SaidOnceWithTheFixAndTheFileLeftAlone) {
    const bool root = ::geteuid() == 0;
    const auto database = [root](int file_mode, int dir_mode, bool file_ours, bool dir_ours) {
        return [=](const std::string& dir, const std::string& db) {
            tavtest::MakeDatabase(db);
            tavtest::ExecSql(db, "INSERT INTO config (key, value) VALUES ('b_mode', 'telecom')");
            if (file_ours) Own(db, root);
            if (dir_ours) Own(dir, root);
            ASSERT_EQ(::chmod(db.c_str(), file_mode), 0);
            ASSERT_EQ(::chmod(dir.c_str(), dir_mode), 0);
        };
    };
    const auto fine = [](const std::string&, const std::string&) { return std::string("reads done\nstored 4\n"); };
    const auto nothing_said = [](const std::string&, const std::string&) {
        return std::string("reads done\nstored 0\n");
    };
    const auto said_at_open = [](const std::string& dir, const std::string& user) {
        return UnwritableDatabaseLine(dir, user) + "reads done\nstored 0\n";
    };
    const Case cases[] = {
        {"writable", database(0644, 0755, true, true), false, nullptr, fine, false},
        {"file 0444", database(0444, 0755, true, true), false, nullptr, said_at_open, false},
        {"made by another user", database(0644, 0755, false, false), false, nullptr, said_at_open, true},
        {"directory 0555, file writable", database(0644, 0555, true, true), false, nullptr, said_at_open, false},
        // Writable at the open: the first write finds the journal refused.
        {"directory 0555 once open", database(0644, 0755, true, true), false,
         [](const std::string& dir) { ::chmod(dir.c_str(), 0555); },
         [](const std::string& dir, const std::string& user) {
             return "reads done\n" + UnwritableDatabaseLine(dir, user) + "stored 0\n";
         },
         false},
        // Removed and made anew while open: the old connection's writes are
        // refused, the next operation opens the new file and stores.
        {"made anew while open", database(0644, 0755, true, true), false,
         [](const std::string& dir) {
             ::unlink((dir + "/TAVDevice.db").c_str());
             tavtest::MakeDatabase(dir + "/TAVDevice.db");
         },
         [](const std::string&, const std::string&) { return std::string("reads done\nstored 3\n"); }, false},
        {"read-only mount", database(0644, 0755, true, true), true, nullptr,
         [](const std::string& dir, const std::string&) { return ReadOnlyMountDatabaseLine(dir) + "reads done\nstored 0\n"; },
         false},
        // Present but no database, and not writable either: said as today,
        // by the operations' own messages alone.
        {"not a database, and read-only",
         [root](const std::string& dir, const std::string& db) {
             tavtest::WriteFile(db, std::string(4096, 'x'));
             ASSERT_EQ(::chmod(db.c_str(), root ? 0644 : 0444), 0);  // root's file: read-only to the other user
             ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
         },
         false, nullptr, nothing_said, false},
        {"missing in a read-only directory",
         [](const std::string& dir, const std::string&) { ::chmod(dir.c_str(), 0555); }, false, nullptr,
         [](const std::string& dir, const std::string&) { return MissingDatabaseLine(dir) + "reads done\nstored 0\n"; },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root) {
            std::cout << "not tried: " << c.what << ": only root makes a file of another user" << std::endl;
            continue;
        }
        tavtest::TempDir d("tav-store-readonly");
        const std::string db = d / "TAVDevice.db";
        c.make(d.path(), db);
        struct stat before {};
        const bool present = ::stat(db.c_str(), &before) == 0;
        const std::string bytes = present ? tavtest::ReadFile(db) : "";

        // The mount case keeps root, whom no permission bit stops.
        const bool dropped = root && !c.read_only_mount;
        int status = -1;
        const std::string err = RunCase(c, d.path(), dropped, status);
        ::chmod(d.path().c_str(), 0755);  // so that the directory can be removed
        if (status == kCannotSetUp) {
            std::cout << "not tried: " << c.what << ": no mount namespace can be made here (needs root)" << std::endl;
            continue;
        }
        ASSERT_EQ(status, 0) << err;
        const std::string expected = c.err(d.path(), ChildUserName(dropped));
        EXPECT_EQ(err, expected);

        struct stat after {};
        ASSERT_EQ(::stat(db.c_str(), &after) == 0, present) << "the helper made or removed the file";
        if (present && expected.find("stored 0") != std::string::npos) {
            EXPECT_EQ(tavtest::ReadFile(db), bytes) << "the file was changed";
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_uid, before.st_uid);
        }
        EXPECT_NE(::access((db + "-journal").c_str(), F_OK), 0) << "a journal was left";
    }
}

}  // namespace
