#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "settings/allocator_limits.h"
#include "settings/startup_support.h"
#include "support/daemon_fixture.h"
#include "support/sanitizer.h"
#include "support/store_fixture.h"

using namespace std::chrono_literals;

namespace {

// Options in registration order, as the help must list them.
const char* const kOptionOrder[] = {
    "--help",           "--qws",           "--version",          "--watchdog",
    "--first_time",     "--save_history",  "--log_threshold",    "--log_driver",
    "--log_sp",         "--log_dev",       "--log_database",     "--log_fial",
    "--server_addr",    "--central_server_addr", "--cache_prefix", "--cache_server_ip",
    "--central_cache_server_ip", "--broker_server_ip", "--server_port", "--bind_port",
    "--thrift_port",    "--device_id",     "--pd_count",         "--ai_noise",
    "--k_noise",        "--b_noise",       "--sp_debug",         "--di_vec",
    "--do_vec",         "--board_version", "--pd_debug",         "--diai_interval",
    "--refresh_interval", "--save_interval", "--sp_loop",        "--sp_monitor",
    "--enable_sp_hook", "--clear_sp_hook", "--offline_mode",     "--station_name",
    "--recordFile_path", "--charger_max_current", "--discharger_max_current",
    "--fsu_model",      "--controller",    "--sample_thread_num", "--work_thread_num",
    "--web_port",       "--ws_port",       "--env_mode",         "--b_mode",
    "--test_alert",     "--cache_driver"};

const char kRedMissingConf[] =
    "\x1b[31;40;1m错误：TAVDevice.conf配置文件打开失败！\x1b[0m\r\n";

using DaemonInstall = tavtest::DaemonInstallTest;

void ExpectOptionsInOrder(const std::string& out) {
    std::size_t at = out.find("read config file");
    ASSERT_NE(at, std::string::npos) << out;
    for (const char* opt : kOptionOrder) {
        const std::size_t next = out.find(std::string(opt) + " ", at);
        const std::size_t next_nl = out.find(std::string(opt) + "\n", at);
        const std::size_t found = std::min(next, next_nl);
        ASSERT_NE(found, std::string::npos) << opt << " missing or out of order in\n" << out;
        at = found;
    }
}

TEST_F(DaemonInstall, HelpListsEveryOptionInOrderWithAndWithoutConf) {
    auto r = tavtest::RunToEnd(Options({"-h"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find(kRedMissingConf), std::string::npos);
    ExpectOptionsInOrder(r.out);
    EXPECT_NE(r.out.find("(=tavedge)"), std::string::npos);

    ::unlink((dir_ / "TAVDevice.conf").c_str());
    r = tavtest::RunToEnd(Options({"--help"}));
    EXPECT_EQ(r.status, 0);
    const auto red = r.out.find(kRedMissingConf);
    ASSERT_NE(red, std::string::npos) << r.out;
    EXPECT_LT(red, r.out.find("read config file"));
    ExpectOptionsInOrder(r.out);
}

TEST_F(DaemonInstall, HelpKeyInTheFileAlsoPrintsHelp) {
    WriteConf("help=\n");
    auto r = tavtest::RunToEnd(Options());
    EXPECT_EQ(r.status, 0);
    ExpectOptionsInOrder(r.out);
}

TEST_F(DaemonInstall, SecondInstanceLeavesBeforeTheBanner) {
    const std::string lock_path = root_ / "tmp/tavdevice.pid";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto r = tavtest::RunToEnd(Options());
    ::close(fd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "there is already a tavevice running\n");
}

TEST_F(DaemonInstall, UnwritableLockDirectoryStillStarts) {
    ::rmdir((root_ / "tmp/.keep").c_str());
    ::unlink((root_ / "tmp/.keep").c_str());
    ::rmdir((root_ / "tmp").c_str());  // no tmp directory: the lock file cannot be created
    tavtest::ChildProcess child(Options());
    EXPECT_TRUE(child.WaitForOutput("after connection init", 10s)) << child.Out() << child.Err();
}

TEST_F(DaemonInstall, BannerAndStartupLines) {
    WriteConf("ai_noise=3\nai_noise=-4\nwatchdog=\n");
    tavtest::ChildProcess child(Options());
    ASSERT_TRUE(child.WaitForOutput("ai_noise:-4\n", 10s)) << child.Out() << child.Err();
    const std::string out = child.Out();
    EXPECT_TRUE(std::regex_search(
        out, std::regex("^TAVDevice Version:TAVDeviceAsync-[A-Z][a-z]{2} [ 123][0-9] [0-9]{4} "
                        "GCC Version:[0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << out;
    const char* in_order[] = {"看门狗被禁止！\n", "fsu model tavedge b_mode:1\n",
                              "tavedge_config.json\n", "device id:1\n", "before driver init\n",
                              "after driver init\n", "after connection init\n", "ai_noise:3\n",
                              "ai_noise:-4\n"};
    std::size_t at = 0;
    for (const char* line : in_order) {
        const auto found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " missing or out of order in\n" << out;
        at = found;
    }
    EXPECT_TRUE(child.Running());
}

TEST_F(DaemonInstall, BoardDescriptionFileProblemsEndWithStatusOne) {
    ::unlink((dir_ / "tavedge_config.json").c_str());
    auto r = tavtest::RunToEnd(Options());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("tavedge_config.json\nFSU Config file not found!\n"), std::string::npos)
        << r.out;

    for (const char* text : {"{bad", ""}) {
        tavtest::WriteFile(dir_ / "tavedge_config.json", text);
        r = tavtest::RunToEnd(Options());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(std::string("tavedge_config.json\n") + text +
                             "\nParse FSU Config Failed!\n"),
                  std::string::npos)
            << r.out;
    }

    // Another model reads its own file.
    WriteConf("fsu_model=eisu\n");
    tavtest::WriteFile(root_ / "dev/aidido", "");  // the board's driver node opens quietly
    r = tavtest::RunToEnd(Options());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("fsu model eisu b_mode:1\neisu_config.json\nFSU Config file not found!\n"),
              std::string::npos)
        << r.out;
}

TEST_F(DaemonInstall, UnicomSuReadsNoBoardDescriptionFile) {
    ::unlink((dir_ / "tavedge_config.json").c_str());
    WriteConf("fsu_model=unicom_su\n");
    tavtest::ChildProcess child(Options());
    ASSERT_TRUE(child.WaitForOutput("after connection init", 10s)) << child.Out() << child.Err();
    EXPECT_EQ(child.Out().find("_config.json"), std::string::npos);
    EXPECT_EQ(child.Out().find("FSU Config"), std::string::npos);
}

TEST_F(DaemonInstall, OptionErrorsEndWithStatusOneAndAMessage) {
    struct Case {
        const char* conf;
        std::vector<std::string> args;
        const char* source;  // where the bad value is
        const char* what;
    } cases[] = {
        {"no_such_key=1\n", {}, "TAVDevice.conf: ", "no_such_key"},
        {"thrift_port=abc\n", {}, "TAVDevice.conf: ", "thrift_port"},
        {"", {"--ws_port", "70000"}, "command line: ", "ws_port"},
        {"thrift_port=0\n", {}, "TAVDevice.conf: ", "thrift_port"},
        {"=5\n", {}, "TAVDevice.conf: ", "no option name"},
    };
    for (const auto& c : cases) {
        WriteConf(c.conf);
        auto r = tavtest::RunToEnd(Options(c.args));
        EXPECT_EQ(r.status, 1) << c.conf;
        // One line says both where and what.
        std::istringstream lines(r.err);
        bool said = false;
        for (std::string line; std::getline(lines, line);)
            said = said || (line.rfind(c.source, 0) == 0 && line.find(c.what) != std::string::npos);
        EXPECT_TRUE(said) << r.err;
    }
}

// The option library's own messages replace their placeholders (%value%,
// %canonical_option%, ...) until none is left; text that carries one in must
// still end in a message, not in a start-up that never finishes.
TEST_F(DaemonInstall, OptionErrorsWhoseTextHoldsPlaceholdersStillEndWithStatusOne) {
    struct Case {
        const char* conf;
        std::vector<std::string> args;
        const char* fragment;
    } cases[] = {
        {"device_id=%value%\n", {}, "device_id"},
        {"", {"--device_id=%value%"}, "device_id"},
        {"", {"--thrift_port", "1%value%%value"}, "thrift_port"},
        {"no%original_token%=1\n", {}, "no%original_token%"},
        {"x%canonical_option%=1\n", {}, "x%canonical_option%"},
        {"ws_port=%%value%%\x01%\n", {}, "ws_port"},
    };
    for (const auto& c : cases) {
        WriteConf(c.conf);
        const auto r = tavtest::RunToEnd(Options(c.args), 10s);
        EXPECT_FALSE(r.timed_out) << c.conf << (c.args.empty() ? "" : c.args.back());
        EXPECT_EQ(r.status, 1) << c.conf;
        EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
    }
}

// The line of standard error that starts with "Exception: ", without its
// line end; "" when there is none.
std::string ExceptionLine(const std::string& err) {
    const auto at = err.find("Exception: ");
    if (at == std::string::npos) return "";
    return err.substr(at, err.find('\n', at) - at);
}

int Occurrences(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// Start-up ends at the first TLS file that does not load, with one line
// that names the step, the file and why.
TEST_F(DaemonInstall, TlsProblemsEndTheGuardedStageWithStatusOne) {
    const struct File {
        const char* name;
        const char* step;
    } files[] = {
        {"rootca.pem", "load_verify_file"},
        {"device.crt", "use_certificate_chain_file"},
        {"device.key", "use_private_key_file"},
    };
    const struct Problem {
        const char* what;
        std::function<void(const std::string& path)> make;
        const char* reason;  // nullptr: OpenSSL's own text, whatever its version says
        bool as_root;        // false: root reads the file anyway
    } problems[] = {
        {"missing", [](const std::string& p) { ::unlink(p.c_str()); }, "No such file or directory", true},
        {"unreadable", [](const std::string& p) { ::chmod(p.c_str(), 0); }, "Permission denied", false},
        {"a directory",
         [](const std::string& p) {
             ::unlink(p.c_str());
             ::mkdir(p.c_str(), 0755);
         },
         "Is a directory", true},
        {"not PEM", [](const std::string& p) { tavtest::WriteFile(p, "not a key\n"); }, nullptr, true},
        {"empty", [](const std::string& p) { tavtest::WriteFile(p, ""); }, nullptr, true},
    };
    for (const File& f : files) {
        const std::string path = dir_ / f.name;
        const std::string good = tavtest::ReadFile(path);
        for (const Problem& p : problems) {
            if (!p.as_root && ::geteuid() == 0) {
                std::cout << "not tried as root: " << f.name << " " << p.what << std::endl;
                continue;
            }
            p.make(path);
            const auto r = tavtest::RunToEnd(Options());
            ::rmdir(path.c_str());
            ::unlink(path.c_str());
            tavtest::WriteFile(path, good);

            const std::string context = std::string(f.name) + " " + p.what + "\n" + r.err;
            EXPECT_EQ(r.status, 1) << context;
            EXPECT_EQ(Occurrences(r.err, "Exception: "), 1) << context;
            const std::string line = ExceptionLine(r.err);
            const std::string prefix = std::string("Exception: ") + f.step + ": " + f.name + ": ";
            ASSERT_EQ(line.rfind(prefix, 0), 0u) << context;
            const std::string reason = line.substr(prefix.size());
            if (p.reason) {
                EXPECT_EQ(reason, p.reason) << context;
            } else {
                EXPECT_FALSE(reason.empty()) << context;
                EXPECT_EQ(reason.find("asio.ssl error"), std::string::npos) << context;
            }
        }
    }

    // A key that is not the certificate's.
    ASSERT_EQ(tavtest::Shell("cd " + tavtest::ShellQuote(dir_.path()) + " && openssl genrsa 2048 2>/dev/null | openssl pkey "
                             "-aes256 -passout pass:1987talvenorb -out device.key"),
              0);
    const auto r = tavtest::RunToEnd(Options());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ExceptionLine(r.err), "Exception: use_private_key_file: device.key: key values mismatch") << r.err;
}

TEST_F(DaemonInstall, KeyWithAnotherPassPhraseIsRefused) {
    // Decrypted with the wrong pass phrase, about one key in 256 still ends
    // in valid padding, and OpenSSL then fails on the garbled contents
    // instead ("unsupported"): take a key that OpenSSL itself refuses with
    // "bad decrypt" under the daemon's pass phrase.
    const std::string d = dir_.path();
    bool bad_decrypt = false;
    for (int attempt = 0; attempt < 20 && !bad_decrypt; ++attempt) {
        ASSERT_EQ(tavtest::Shell("cd " + tavtest::ShellQuote(d) + " && openssl genrsa 2048 2>/dev/null | openssl pkey "
                                 "-aes256 -passout pass:other -out device.key"),
                  0);
        bad_decrypt = tavtest::Shell("cd " + tavtest::ShellQuote(d) + " && openssl pkey -in device.key -passin pass:" +
                                     tav::key_password_callback(0, 0) +
                                     " -noout 2>&1 | grep -q 'bad decrypt'") == 0;
    }
    ASSERT_TRUE(bad_decrypt) << "openssl never said bad decrypt";
    auto r = tavtest::RunToEnd(Options());
    EXPECT_EQ(r.status, 1);
    // OpenSSL 3 adds "(maybe wrong password)".
    EXPECT_EQ(ExceptionLine(r.err).rfind("Exception: use_private_key_file: device.key: bad decrypt", 0), 0u)
        << r.err;
}

// The daemon opens TAVDevice.db in its working directory and never creates
// it. A missing file is said once however many operations fail; a file that
// is there but cannot be used fails them the same way and is not missing.
TEST_F(DaemonInstall, MissingDatabaseIsSaidOnceAndNeverCreated) {
    const std::string db = dir_ / "TAVDevice.db";
    ASSERT_EQ(::access(db.c_str(), F_OK), -1) << "the installation comes without a database";
    char real[PATH_MAX];
    ASSERT_NE(::realpath(dir_.path().c_str(), real), nullptr);
    const std::string missing_line = tavtest::MissingDatabaseLine(real);
    const struct Case {
        const char* what;
        std::function<void()> make;
        int missing_lines;
    } cases[] = {
        {"missing", [] {}, 1},
        {"not a database", [&db] { tavtest::WriteFile(db, std::string(4096, 'x')); }, 0},
        {"a directory", [&db] { ::mkdir(db.c_str(), 0755); }, 0},
    };
    WriteConf("log_database=\n");  // each failed operation says so on standard output
    for (const Case& c : cases) {
        c.make();
        const std::string before = tavtest::ReadFile(db);
        tavtest::ChildProcess child(Options());
        ASSERT_TRUE(child.WaitForOutput("start websocket", 15s)) << c.what << "\n" << child.Out() << child.Err();
        std::this_thread::sleep_for(1s);
        EXPECT_TRUE(child.Running()) << c.what << "\n" << child.Err();
        child.Kill();
        child.WaitForExit(5s);
        const std::string out = child.Out();
        const std::string err = child.Err();
        // b_mode, device_no and the 26 serial-port keys, each read in vain.
        EXPECT_GE(Occurrences(out, "GetConfigKey: odb::exception"), 28) << c.what << "\n" << out;
        EXPECT_EQ(Occurrences(err, missing_line), c.missing_lines) << c.what << "\n" << err;
        EXPECT_EQ(Occurrences(err, "TAVDevice.db: "), c.missing_lines) << c.what << "\n" << err;
        if (c.missing_lines > 0) {
            EXPECT_EQ(::access(db.c_str(), F_OK), -1) << "the daemon created its database";
        } else {
            EXPECT_EQ(tavtest::ReadFile(db), before) << c.what;
        }
        ::rmdir(db.c_str());
        ::unlink(db.c_str());
    }
}

// A database the daemon's user cannot write, as when root made it with
// tav-makedb and the daemon runs as another user: every write fails, the
// daemon says so once on standard error with the fix, runs on, and leaves
// the file as it found it. As root the daemon runs as user 65534, whom the
// permission bits stop; otherwise the file is made read-only.
TEST_F(DaemonInstall, UnwritableDatabaseIsSaidOnceAndLeftAsItWas) {
    const std::string db = dir_ / "TAVDevice.db";
    tavtest::MakeDatabase(db);
    tavtest::ProcessOptions options = Options();
    uid_t uid = ::geteuid();
    if (uid == 0) {
        uid = 65534;
        const std::vector<std::string> as_other = {"--reuid=65534", "--regid=65534", "--clear-groups"};
        const std::string daemon = options.program;
        tavtest::ProcessOptions reach;
        reach.program = "/usr/bin/setpriv";
        reach.args = as_other;
        for (const std::string& a : {std::string("test"), std::string("-r"),
                                     daemon.substr(0, daemon.rfind('/')) + "/libvdevice.so"})
            reach.args.push_back(a);
        if (tavtest::RunToEnd(reach, 20s).status != 0)
            GTEST_SKIP() << "user 65534 cannot read the daemon's library in " << daemon.substr(0, daemon.rfind('/'))
                         << ": a folder on the way is closed to other users";
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod((root_ / "tmp").c_str(), 01777), 0);  // its lock file
        options.program = "/usr/bin/setpriv";
        options.args = as_other;
        options.args.push_back(daemon);
    } else {
        ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
    }
    const struct passwd* pw = ::getpwuid(uid);
    const std::string user = pw != nullptr ? pw->pw_name : std::to_string(uid);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(dir_.path().c_str(), real), nullptr);
    const std::string dir = real;
    const std::string line = tavtest::UnwritableDatabaseLine(dir, user);
    WriteConf("log_database=\n");  // each failed operation says so on standard output
    struct stat before {};
    ASSERT_EQ(::stat(db.c_str(), &before), 0);
    const std::string bytes = tavtest::ReadFile(db);

    tavtest::ChildProcess child(options);
    ASSERT_TRUE(child.WaitForOutput("start websocket", 15s)) << child.Out() << child.Err();
    // b_mode, device_no and the 26 serial-port keys are not in the file:
    // each read stores its key, and each store is refused.
    EXPECT_TRUE(tavtest::Eventually(
        [&] { return Occurrences(child.Out(), "attempt to write a readonly database") >= 28; }, 20s))
        << child.Out();
    EXPECT_TRUE(child.Running()) << child.Err();
    child.Kill();
    child.WaitForExit(5s);
    const std::string err = child.Err();
    EXPECT_EQ(Occurrences(err, line), 1) << err;
    EXPECT_EQ(Occurrences(err, "TAVDevice.db: "), 1) << err;
    struct stat after {};
    ASSERT_EQ(::stat(db.c_str(), &after), 0);
    EXPECT_EQ(tavtest::ReadFile(db), bytes) << "the daemon changed its database";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_NE(::access((db + "-journal").c_str(), F_OK), 0) << "a journal was left";
}

TEST_F(DaemonInstall, RunsUntilKilled) {
    tavtest::ChildProcess child(Options());
    ASSERT_TRUE(child.WaitForOutput("after connection init", 10s)) << child.Out() << child.Err();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(child.Running()) << child.Err();
    EXPECT_EQ(child.Err().find("Exception"), std::string::npos) << child.Err();
}

// A sanitizer build of the daemon allocates with the sanitizer's allocator,
// which has no glibc arenas to count.
constexpr bool kGlibcAllocator = !tavtest::kSanitized;

// The value of GLIBC_TUNABLES the process `pid` was started with ("" when
// unset), as far as its first ':' (the C library cuts its own copy there).
std::string StartedTunables(pid_t pid) {
    const std::string environ = tavtest::ReadFile("/proc/" + std::to_string(pid) + "/environ");
    std::istringstream entries(environ);
    std::string entry;
    while (std::getline(entries, entry, '\0'))
        if (entry.rfind("GLIBC_TUNABLES=", 0) == 0) return entry.substr(std::strlen("GLIBC_TUNABLES="));
    return "";
}

// glibc's arenas besides the main one in the process `pid`: each is an
// anonymous read-write mapping at a 64 MiB boundary followed by the rest of
// its 64 MiB reserved without access.
int ThreadArenas(pid_t pid) {
    constexpr unsigned long kHeapMax = 64ul << 20;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    int arenas = 0;
    bool candidate = false;  // the line before opened an arena's heap
    unsigned long candidate_end = 0;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, path;
        unsigned long inode = 0;
        fields >> range >> perms >> offset >> device >> inode >> path;
        const unsigned long start = std::stoul(range.substr(0, range.find('-')), nullptr, 16);
        const unsigned long end = std::stoul(range.substr(range.find('-') + 1), nullptr, 16);
        if (candidate && perms == "---p" && start == candidate_end) ++arenas;
        candidate = perms == "rw-p" && inode == 0 && path.empty() && start % kHeapMax == 0;
        candidate_end = end;
    }
    return arenas;
}

// Descriptors the process `pid` holds on the memory file a start leaves
// for the start it makes of itself.
int MarkDescriptors(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    const std::string mark = std::string("/memfd:") + tav::kStartedAgainFile + " (deleted)";
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == mark) ++found;
    }
    return found;
}

// Every thread's arena and freed-block cache keep the most that thread ever
// held, and the daemon's many threads drove their sum up for hours: it
// runs with two arenas and without those caches, whoever started it.
TEST_F(DaemonInstall, RunsWithTwoArenasAndNoPerThreadCaches) {
    tavtest::ChildProcess child(Options());
    ASSERT_TRUE(child.WaitForOutput("start websocket", 10s)) << child.Out() << child.Err();
    std::this_thread::sleep_for(1s);  // the pools' threads have run their first handlers
    EXPECT_EQ(StartedTunables(child.pid()), tav::kNoThreadCacheTunable);
    // Started again from its own file: watchdogs still find it by its name.
    EXPECT_EQ(tavtest::ReadFile("/proc/" + std::to_string(child.pid()) + "/comm"), "TAVDevice\n");
    if (kGlibcAllocator) {
        EXPECT_LE(ThreadArenas(child.pid()), 1) << tavtest::ReadFile("/proc/" + std::to_string(child.pid()) + "/maps");
    }
    EXPECT_EQ(child.Out().find("TAVDevice Version"), child.Out().rfind("TAVDevice Version"))
        << "the banner once: started again before any output\n" << child.Out();
    // The programs it starts (the reboot, board scripts) inherit no trace of it.
    EXPECT_EQ(MarkDescriptors(child.pid()), 0);
}

// A unit's start script that sets the per-thread caches itself keeps its
// choice, and the daemon does not start itself again.
TEST_F(DaemonInstall, KeepsPerThreadCachesItsStarterChose) {
    tavtest::ProcessOptions options = Options();
    options.env["GLIBC_TUNABLES"] = "glibc.malloc.tcache_count=3";
    tavtest::ChildProcess child(options);
    ASSERT_TRUE(child.WaitForOutput("start websocket", 10s)) << child.Out() << child.Err();
    EXPECT_EQ(StartedTunables(child.pid()), "glibc.malloc.tcache_count=3");
}

// Started through a link (/usr/sbin/tavd -> .../TAVDevice), the daemon
// starts again under that same path: the kernel names a process after the
// path it was started with, and a watchdog looking for "tavd" must still
// find it.
TEST_F(DaemonInstall, StartsAgainUnderThePathItWasStartedWith) {
    ASSERT_EQ(::symlink(tavtest::DaemonPath().c_str(), (dir_ / "tavd").c_str()), 0);
    for (const std::string& program : {dir_ / "tavd", std::string("./tavd")}) {
        tavtest::ProcessOptions options = Options();
        options.program = program;
        tavtest::ChildProcess child(options);
        ASSERT_TRUE(child.WaitForOutput("start websocket", 10s)) << program << "\n" << child.Out() << child.Err();
        EXPECT_EQ(StartedTunables(child.pid()), tav::kNoThreadCacheTunable) << program << ": not started again";
        EXPECT_EQ(tavtest::ReadFile("/proc/" + std::to_string(child.pid()) + "/comm"), "tavd\n") << program;
        EXPECT_EQ(child.Err().find("allocator:"), std::string::npos) << child.Err();
    }
}

// A starter that names the number of arenas keeps it: the daemon starts
// again for the caches only and does not hold the arenas to two. A count
// the C library ignores (out of its range, or no number to it) is no
// choice, and the daemon holds to two as it does without one.
TEST_F(DaemonInstall, KeepsTheArenaCountItsStarterChoseWhenTheCLibraryTookIt) {
    if (!kGlibcAllocator) GTEST_SKIP() << "a sanitizer's allocator has no glibc arenas";
    const struct {
        const char* variable;
        const char* value;
        bool taken;
    } cases[] = {
        {"GLIBC_TUNABLES", "glibc.malloc.arena_max=4", true},
        {"MALLOC_ARENA_MAX", "4", true},
        // The C library reads as far as the number goes, and reads hexadecimal.
        {"MALLOC_ARENA_MAX", "4abc", true},
        {"GLIBC_TUNABLES", "glibc.malloc.arena_max=0x4", true},
        {"GLIBC_TUNABLES", "glibc.malloc.arena_max=0", false},
        {"MALLOC_ARENA_MAX", "0", false},
        {"MALLOC_ARENA_MAX", "abc", false},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.variable) + "=" + c.value;
        tavtest::ProcessOptions options = Options();
        options.env[c.variable] = c.value;
        tavtest::ChildProcess child(options);
        ASSERT_TRUE(child.WaitForOutput("start websocket", 10s)) << what << "\n" << child.Out() << child.Err();
        std::this_thread::sleep_for(1s);  // the pools' threads have run their first handlers
        EXPECT_EQ(StartedTunables(child.pid()).rfind(tav::kNoThreadCacheTunable, 0), 0u)
            << what << ": not started again";
        const std::string maps = tavtest::ReadFile("/proc/" + std::to_string(child.pid()) + "/maps");
        if (c.taken) {
            // Four arenas for some forty threads, every one of which
            // allocates: the main arena and three more.
            EXPECT_GE(ThreadArenas(child.pid()), 2) << what << "\n" << maps;
        } else {
            EXPECT_LE(ThreadArenas(child.pid()), 1) << what << "\n" << maps;
        }
    }
}

// The dynamic loader the program at `path` names (its PT_INTERP); "" when
// it names none or is no 64-bit ELF file.
std::string InterpreterOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    Elf64_Ehdr header{};
    if (!file.read(reinterpret_cast<char*>(&header), sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return "";
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        file.seekg(static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
        if (!file.read(reinterpret_cast<char*>(&segment), sizeof segment)) return "";
        if (segment.p_type != PT_INTERP) continue;
        std::string name(segment.p_filesz, '\0');
        file.seekg(static_cast<std::streamoff>(segment.p_offset));
        if (!file.read(&name[0], static_cast<std::streamsize>(name.size()))) return "";
        return name.c_str();  // without its terminating NUL
    }
    return "";
}

// The daemon's dynamic loader, when it names one that can be run here.
std::string RunnableLoader() {
    const std::string loader = InterpreterOf(tavtest::DaemonPath());
    return !loader.empty() && ::access(loader.c_str(), X_OK) == 0 ? loader : "";
}

const char kLoaderLine[] =
    "allocator: per-thread caches stay on (started by the dynamic loader run as a program, which cannot be "
    "started again the same way)\n";

// Run as "ld.so ./TAVDevice" (to give it a library folder of its own, or
// to try another loader), the program's file is the loader's: starting
// that again would hand "-h" to the loader as the program to load. The
// daemon runs on with the caches and says why, once.
TEST_F(DaemonInstall, StartedByTheDynamicLoaderPrintsTheHelpWithTheCachesOn) {
    const std::string loader = RunnableLoader();
    if (loader.empty()) GTEST_SKIP() << "the daemon names no dynamic loader that can be run here";
    tavtest::ProcessOptions options = Options({"-h"});
    options.program = loader;
    options.args.insert(options.args.begin(), tavtest::DaemonPath());
    const auto r = tavtest::RunToEnd(options, 20s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectOptionsInOrder(r.out);
    EXPECT_EQ(Occurrences(r.err, kLoaderLine), 1) << r.err;
    EXPECT_EQ(Occurrences(r.err, "allocator:"), 1) << r.err;
}

// A whole start that way, with the loader's own option for the library
// folder: the daemon runs, never started again (the starter's environment
// is its own), and says so once.
TEST_F(DaemonInstall, StartedByTheDynamicLoaderWithALibraryPathRunsWithTheCachesOn) {
    const std::string daemon = tavtest::DaemonPath();
    const std::string loader = RunnableLoader();
    if (loader.empty()) GTEST_SKIP() << "the daemon names no dynamic loader that can be run here";
    tavtest::ProcessOptions options = Options();
    options.program = loader;
    options.args = {"--library-path", daemon.substr(0, daemon.rfind('/')), daemon};
    tavtest::ChildProcess child(options);
    ASSERT_TRUE(child.WaitForOutput("start websocket", 10s)) << child.Out() << child.Err();
    EXPECT_EQ(StartedTunables(child.pid()), "") << "started again";
    EXPECT_EQ(Occurrences(child.Err(), kLoaderLine), 1) << child.Err();
    EXPECT_EQ(Occurrences(child.Err(), "allocator:"), 1) << child.Err();
    EXPECT_EQ(Occurrences(child.Out(), "TAVDevice Version"), 1) << child.Out();
}

// A starter that sets the mark to its own pid and then becomes the daemon
// (exec) has not started the daemon again: the daemon starts again as
// always and has nothing to say about its allocator.
TEST_F(DaemonInstall, MarkForgedToItsOwnPidDoesNotPassForANewStart) {
    tavtest::ProcessOptions options = Options();
    options.program = "/bin/sh";
    // The daemon's path is the script's $0, never part of its text.
    options.args = {"-c", std::string("exec env ") + tav::kStartedAgainMark + "=$$ \"$0\"", tavtest::DaemonPath()};
    tavtest::ChildProcess child(options);
    ASSERT_TRUE(child.WaitForOutput("start websocket", 10s)) << child.Out() << child.Err();
    EXPECT_EQ(StartedTunables(child.pid()), tav::kNoThreadCacheTunable) << "not started again";
    EXPECT_EQ(child.Err().find("allocator:"), std::string::npos) << child.Err();
}

// Without /proc (a container or chroot that does not mount it) the daemon
// cannot find its own file, says that /proc is what is missing, and goes
// on: the help is printed in full.
TEST_F(DaemonInstall, WithoutProcSaysSoAndPrintsTheHelp) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hide /proc in a mount namespace";
    if (tavtest::Shell("unshare --mount --propagation private true 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot make a mount namespace here";
    tavtest::ProcessOptions options = Options();
    options.program = "/usr/bin/unshare";
    options.args = {"--mount", "--propagation", "private", "/bin/sh", "-c",
                    "mount -t tmpfs tav-no-proc /proc || exit 77\n"
                    "exec \"$0\" -h",
                    tavtest::DaemonPath()};
    const auto r = tavtest::RunToEnd(options, 20s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    if (r.status == 77) GTEST_SKIP() << "cannot hide /proc here: " << r.err;
    // A sanitizer's leak checker lists the threads in /proc as the daemon
    // ends and fails the run without it (nor can it be told otherwise: its
    // runtime reads its options from /proc/self/environ).
    if (!tavtest::kSanitized) {
        EXPECT_EQ(r.status, 0) << r.err;
    }
    ExpectOptionsInOrder(r.out);
    const std::string line =
        "allocator: per-thread caches stay on (cannot find the program's file: /proc is not mounted)\n";
    EXPECT_EQ(Occurrences(r.err, line), 1) << r.err;
    EXPECT_EQ(Occurrences(r.err, "allocator:"), 1) << r.err;
}

// Whatever takes the entry away before the new start reads it (the C
// library does in a set-user-ID or capability start), the daemon starts
// again once at most, says that the caches stay on, and goes on.
TEST_F(DaemonInstall, StartsAgainAtMostOnceWhenTheNewStartDoesNotSeeTheEntry) {
    const std::string starts = dir_ / "starts";
    tavtest::ProcessOptions options = Options({"-h"});
    options.env["LD_PRELOAD"] = tavtest::PreloadPath(TAV_TUNABLES_DROP_SHIM, dir_);
    options.env["TAV_SHIM_STARTS"] = starts;
    // The shim is loaded before the sanitizer's runtime, which would refuse
    // to start.
    if (tavtest::kSanitized) options.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    // A mark a starter happens to carry is no one's but its own.
    options.env[tav::kStartedAgainMark] = "1";
    const auto r = tavtest::RunToEnd(options, 20s);
    ASSERT_FALSE(r.timed_out) << "started again for ever: " << tavtest::ReadFile(starts).size() / 6 << " starts";
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectOptionsInOrder(r.out);
    EXPECT_EQ(tavtest::ReadFile(starts), "start\nstart\n");
    EXPECT_NE(r.err.find("allocator: per-thread caches stay on (started again, but GLIBC_TUNABLES lost "
                         "glibc.malloc.tcache_count on the way)\n"),
              std::string::npos)
        << r.err;
}

// The kernel's own secure execution, as an integrator installs the daemon:
// a set-user-ID copy, or one with a file capability (to bind low ports
// without root), started by another user. Each prints the help and ends,
// says once that the caches stay on, and takes the lock at the real path
// whatever TAV_ROOT_PREFIX says: the test seam must not let the starter
// choose the files a privileged daemon writes or runs. The copy and the
// lock live in a /tmp of the test's own (a private mount namespace), so
// the host's /tmp/tavdevice.pid is never touched; a build that lives under
// /tmp itself is carried into it.
TEST_F(DaemonInstall, SetUserIdAndCapabilityCopiesStartedByAnotherUserPrintTheHelpAndEnd) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to install a set-user-ID or capability copy";
    if (tavtest::Shell("unshare --mount --propagation private true 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot make a mount namespace here";
    const std::string daemon = tavtest::DaemonPath();
    // The copy loads libvdevice from the build directory its RUNPATH names:
    // in a secure execution the loader takes no other.
    const std::string library = daemon.substr(0, daemon.rfind('/')) + "/libvdevice.so";
    const struct {
        const char* kind;
        const char* install;  // makes $copy privileged
    } cases[] = {
        {"set-user-ID", "chmod 4755 \"$copy\""},
        {"capability", "setcap cap_net_bind_service+ep \"$copy\" || exit 77"},
    };
    for (const auto& c : cases) {
        const std::string script =
            std::string("umask 022\n"
                        // Opened before the private /tmp covers them, should the build live there.
                        "exec 3<\"$1\" 4<\"$2\" || exit 1\n"
                        "mount -t tmpfs -o mode=1777 tav-secure /tmp || exit 77\n"
                        "if [ ! -e \"$2\" ]; then mkdir -p \"${2%/*}\" && cp /dev/fd/4 \"$2\" || exit 1; fi\n"
                        "setpriv --reuid=65534 --regid=65534 --clear-groups test -r \"$2\" || exit 78\n"
                        "d=$(mktemp -d /tmp/tav-secure.XXXXXX) && chmod 755 \"$d\" || exit 1\n"
                        "copy=\"$d/TAVDevice\"\n"
                        "cp /dev/fd/3 \"$copy\" && chmod 755 \"$copy\" || exit 1\n") +
            c.install +
            "\n"
            "mkdir -p \"$d/prefix/tmp\" && chmod 1777 \"$d/prefix/tmp\"\n"
            "cd \"$d\"\n"
            "TAV_ROOT_PREFIX=\"$d/prefix\" timeout -s KILL 20 setpriv --reuid=65534 --regid=65534 "
            "--clear-groups \"$copy\" -h >\"$d/out\" 2>\"$d/err\"\n"
            "echo \"status=$?\"\n"
            "test -e /tmp/tavdevice.pid && echo lock=real\n"
            "test -e \"$d/prefix/tmp/tavdevice.pid\" && echo lock=prefix\n"
            "echo '--- out'; cat \"$d/out\"; echo '--- err'; cat \"$d/err\"\n";
        tavtest::ProcessOptions options;
        options.program = "/usr/bin/unshare";
        options.args = {"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", daemon, library};
        // LeakSanitizer cannot stop the threads of a process that may not be traced.
        if (tavtest::kSanitized) options.env["ASAN_OPTIONS"] = "detect_leaks=0";
        const auto r = tavtest::RunToEnd(options, 60s);
        ASSERT_FALSE(r.timed_out) << c.kind;
        if (r.status == 77) GTEST_SKIP() << "cannot make a private /tmp or a " << c.kind << " copy here: " << r.err;
        if (r.status == 78) GTEST_SKIP() << "user 65534 cannot read " << library;
        ASSERT_EQ(r.status, 0) << c.kind << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("status=0\n"), std::string::npos) << c.kind << ": ended otherwise\n" << r.out;
        EXPECT_NE(r.out.find("lock=real\n"), std::string::npos) << c.kind << "\n" << r.out;
        EXPECT_EQ(r.out.find("lock=prefix\n"), std::string::npos) << c.kind << "\n" << r.out;
        const std::string out = r.out.substr(0, r.out.find("--- err"));
        ExpectOptionsInOrder(out);
        const std::string err = r.out.substr(r.out.find("--- err"));
        const std::string line =
            "allocator: per-thread caches stay on (a set-user-ID or capability start: the C library ignores "
            "GLIBC_TUNABLES)\n";
        EXPECT_NE(err.find(line), std::string::npos) << c.kind << "\n" << err;
        EXPECT_EQ(err.find(line), err.rfind(line)) << c.kind << ": said more than once\n" << err;
        EXPECT_NE(err.find("TAV_ROOT_PREFIX is ignored"), std::string::npos) << c.kind << "\n" << err;
    }
}

// Whether a start turns the per-thread caches off by starting again. It
// starts again at most once, never where the C library would drop the
// entry before the new start could see it (a set-user-ID or capability
// start): either would otherwise start again for ever; and never after a
// start by the dynamic loader run as a program, whose file is the loader's.
TEST(StartupSupport, PerThreadCachesAreTurnedOffByOneNewStartAtMost) {
    using Step = tav::ThreadCacheDecision::Step;
    enum Start { First, Again, Secure, ByLoader };
    const struct {
        const char* tunables;
        Start start;
        Step step;
        const char* restart_with_or_reason;  // the new start's GLIBC_TUNABLES, or words of the reason
    } cases[] = {
        {nullptr, First, Step::StartAgain, "glibc.malloc.tcache_count=0"},
        {"", First, Step::StartAgain, "glibc.malloc.tcache_count=0"},
        {"glibc.malloc.arena_max=4", First, Step::StartAgain, "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=4"},
        // Started again already, the entry in force: the normal second start.
        {"glibc.malloc.tcache_count=0:glibc.malloc.arena_max=4", Again, Step::Keep, ""},
        // A starter's own choice, anywhere in the list.
        {"glibc.malloc.arena_max=4:glibc.malloc.tcache_count=5", First, Step::Keep, ""},
        // Only an entry of that very name counts.
        {"x.glibc.malloc.tcache_count=0", First, Step::StartAgain,
         "glibc.malloc.tcache_count=0:x.glibc.malloc.tcache_count=0"},
        {"glibc.malloc.tcache_count", First, Step::StartAgain, "glibc.malloc.tcache_count=0:glibc.malloc.tcache_count"},
        // The entry lost between the two starts: no third start.
        {nullptr, Again, Step::StayOn, "lost glibc.malloc.tcache_count"},
        {"glibc.malloc.arena_max=4", Again, Step::StayOn, "lost glibc.malloc.tcache_count"},
        // Secure execution: the C library drops the entry before main, so a
        // new start would never see it.
        {nullptr, Secure, Step::StayOn, "set-user-ID or capability"},
        {"glibc.malloc.tcache_count=0", Secure, Step::StayOn, "set-user-ID or capability"},
        // Started by the loader: a new start would run the loader, not the
        // daemon. A starter's own choice still needs none.
        {nullptr, ByLoader, Step::StayOn, "dynamic loader"},
        {"glibc.malloc.arena_max=4", ByLoader, Step::StayOn, "dynamic loader"},
        {"glibc.malloc.tcache_count=0", ByLoader, Step::Keep, ""},
    };
    const char* const start_names[] = {"first start", "started again", "secure", "by the loader"};
    for (const auto& c : cases) {
        tav::StartFacts facts;
        facts.tunables = c.tunables;
        facts.started_again = c.start == Again;
        facts.secure = c.start == Secure;
        facts.by_loader = c.start == ByLoader;
        const auto decision = tav::DecideThreadCaches(facts);
        const std::string what = std::string(c.tunables ? c.tunables : "unset") + ", " + start_names[c.start];
        EXPECT_EQ(decision.step, c.step) << what;
        if (c.step == Step::StartAgain) {
            EXPECT_EQ(decision.tunables, c.restart_with_or_reason) << what;
        }
        if (c.step == Step::StayOn) {
            EXPECT_NE(decision.reason.find(c.restart_with_or_reason), std::string::npos) << what << ": " << decision.reason;
        }
    }
}

// Only the mark this very process left before it started again counts: a
// value a starter set (its own pid, which the daemon keeps when the starter
// becomes it by exec; a pid alone; a descriptor open on anything else) is
// no mark. Taking the true mark closes its descriptor, so the daemon's
// children do not inherit it, and nothing else is closed.
TEST(StartupSupport, StartedAgainMarkIsOnlyTheOneThisProcessLeft) {
    const tav::StartedAgainMark mark = tav::MakeStartedAgainMark();
    ASSERT_GE(mark.fd, 0) << std::strerror(errno);
    EXPECT_EQ(::fcntl(mark.fd, F_GETFD) & FD_CLOEXEC, 0) << "the new start must inherit it";
    const std::string pid = std::to_string(::getpid());
    const int other_file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other_file, 0);
    const int closed = ::dup(other_file);
    ASSERT_GE(closed, 0);
    ::close(closed);
    const std::string forged[] = {
        pid,
        pid + ":",
        pid + ":" + std::to_string(other_file),
        pid + ":" + std::to_string(closed),
        pid + ":" + std::to_string(mark.fd) + "x",
        pid + ":-" + std::to_string(mark.fd),
        pid + ": " + std::to_string(mark.fd),
        pid + ":99999999999999999999",
        std::to_string(::getppid()) + ":" + std::to_string(mark.fd),
        ":" + std::to_string(mark.fd),
        "",
    };
    for (const std::string& value : forged) {
        EXPECT_FALSE(tav::TakeStartedAgainMark(value.c_str())) << "'" << value << "'";
        EXPECT_NE(::fcntl(mark.fd, F_GETFD), -1) << "'" << value << "' closed the mark";
        EXPECT_NE(::fcntl(other_file, F_GETFD), -1) << "'" << value << "' closed another file";
    }
    EXPECT_FALSE(tav::TakeStartedAgainMark(nullptr));
    EXPECT_EQ(mark.value, pid + ":" + std::to_string(mark.fd));
    EXPECT_TRUE(tav::TakeStartedAgainMark(mark.value.c_str()));
    EXPECT_EQ(::fcntl(mark.fd, F_GETFD), -1) << "the mark's descriptor is left open";
    ::close(other_file);
}

// Two arenas, unless the starter chose the count and the C library took
// it. It reads a count as its loader reads numbers: blanks and tabs, one
// sign, octal after a leading 0 and hexadecimal after 0x, as far as the
// digits go; a count of 0 is out of range and ignored, a negative or
// overlong one is taken (and limits nothing).
TEST(StartupSupport, ArenasAreLimitedUnlessTheStarterChoseTheirNumber) {
    const struct {
        const char* tunables;
        const char* malloc_arena_max;
        bool secure;
        bool limit;
    } cases[] = {
        {nullptr, nullptr, false, true},
        {"glibc.malloc.tcache_count=0", nullptr, false, true},
        {"glibc.malloc.tcache_count=0:glibc.malloc.arena_max=4", nullptr, false, false},
        {"glibc.malloc.arena_max=1", nullptr, false, false},
        {nullptr, "4", false, false},
        {"glibc.malloc.arena_test=4", nullptr, false, true},
        // Values the C library takes.
        {nullptr, "4abc", false, false},
        {nullptr, "1e1", false, false},
        {nullptr, "0x4", false, false},
        {nullptr, "0X4", false, false},
        {nullptr, "010", false, false},
        {nullptr, " 4", false, false},
        {nullptr, "\t4", false, false},
        {nullptr, "+4", false, false},
        {nullptr, "-1", false, false},
        {nullptr, " -4", false, false},
        {nullptr, "99999999999999999999999", false, false},
        {"glibc.malloc.arena_max=4=5", nullptr, false, false},
        // Values it ignores: zero, or no number at all.
        {nullptr, "", false, true},
        {nullptr, "0", false, true},
        {nullptr, "-0", false, true},
        {nullptr, "00", false, true},
        {nullptr, "0x0", false, true},
        {nullptr, "abc", false, true},
        {nullptr, "0x", false, true},
        {nullptr, "0xg", false, true},
        {nullptr, "08", false, true},
        {nullptr, "\n4", false, true},
        {nullptr, "- 4", false, true},
        {nullptr, "+-4", false, true},
        {"glibc.malloc.arena_max=0", nullptr, false, true},
        {"glibc.malloc.arena_max=", nullptr, false, true},
        {"glibc.malloc.arena_max==4", nullptr, false, true},
        {"glibc.malloc.arena_max", nullptr, false, true},
        // Any entry it takes counts, and either variable.
        {"glibc.malloc.arena_max=0:glibc.malloc.arena_max=4", nullptr, false, false},
        {"glibc.malloc.arena_max=4:glibc.malloc.arena_max=0", nullptr, false, false},
        {"glibc.malloc.arena_max=0", "4", false, false},
        {"glibc.malloc.arena_max=3", "0", false, false},
        {"glibc.malloc.arena_max=0", "abc", false, true},
        // A secure execution takes no choice from the environment.
        {"glibc.malloc.arena_max=4", "4", true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tav::ShouldLimitArenas(c.tunables, c.malloc_arena_max, c.secure), c.limit)
            << (c.tunables ? c.tunables : "unset") << " / '" << (c.malloc_arena_max ? c.malloc_arena_max : "unset")
            << "'" << (c.secure ? " / secure" : "");
}

TEST(StartupSupport, LockIsExclusiveAcrossDescriptors) {
    tavtest::TempDir dir;
    const std::string path = dir / "tavdevice.pid";
    EXPECT_EQ(tav::AcquireInstanceLock(path), tav::LockResult::Held);
    // flock locks belong to the open file description: a second open in the
    // same process conflicts just as another process would.
    EXPECT_EQ(tav::AcquireInstanceLock(path), tav::LockResult::HeldByOther);
    EXPECT_EQ(tav::AcquireInstanceLock(dir / "missing/dir/x.pid"), tav::LockResult::Unavailable);
}

TEST(StartupSupport, LeadingNumberAndPassPhrase) {
    EXPECT_EQ(tav::LeadingNumber("12ab"), 12);
    EXPECT_EQ(tav::LeadingNumber("x"), 0);
    EXPECT_EQ(tav::LeadingNumber("9600"), 9600);
    EXPECT_EQ(tav::LeadingNumber(""), 0);
    EXPECT_EQ(tav::key_password_callback(0, 0), "1987talvenorb");
}

}  // namespace
