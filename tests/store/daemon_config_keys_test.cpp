// Start-up reads "b_mode", "device_no" and the "sp" keys from a real
// TAVDevice.db in the daemon's working directory.
#include <unistd.h>

#include "support/daemon_fixture.h"
#include "temp_database.h"

namespace {

using namespace std::chrono_literals;

// Each test writes the daemon's options file and a TAVDevice.db in dir_, starts the daemon, reads
// what it prints at start-up, then queries the same file to see which rows the daemon added.
class DaemonConfigKeys : public tavtest::DaemonInstallTest {
protected:
    // Every test here passes 1 as the base WriteConf's second argument, so a test gives only its
    // extra option lines.
    void WriteConf(const std::string& extra) { DaemonInstallTest::WriteConf(extra, 1); }

    // Builds the schema first, then inserts one config row per pair in the given order, so the
    // rows get ids 1, 2, 3 in that order.
    void MakeDb(const std::vector<std::pair<std::string, std::string>>& keys) {
        tavtest::MakeDatabase(db_path_);
        for (const auto& kv : keys)
            tavtest::ExecSql(db_path_, "INSERT INTO config (key, value) VALUES ('" + kv.first + "', '" +
                                           kv.second + "')");
    }

    // Runs the daemon until it has passed the bridge loop (26 ports on the
    // default board), then stops it; returns its standard output.
    std::string RunStartup() {
        tavtest::ChildProcess child(Options());
        // The bridge loop prints one line per port, sp0 to sp25, and reports sp25 last. Seeing
        // that line therefore means the loop has finished; the trailing space keeps a longer name
        // from matching.
        const bool passed = child.WaitForOutput("sp25 ", 15s);
        // The daemon keeps running after start-up. It is killed as soon as the line appears, or
        // once the 15 s wait runs out, and then reaped with a bounded wait.
        child.Kill();
        child.WaitForExit(5s);
        // A timeout fails the test with both output streams attached. The output is still
        // returned, so the caller's own checks show what was printed.
        EXPECT_TRUE(passed) << child.Out() << child.Err();
        return child.Out();
    }

    const std::string db_path_ = dir_ / "TAVDevice.db";
};

// A plain substring search, so each expected line carries its own "\n" to rule out longer lines
// that share the same start.
bool Has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

TEST_F(DaemonConfigKeys, KeysFromTheDatabaseDecideModeUnitIdAndBridges) {
    WriteConf("");
    // Port n is decided by key sp(n+1). Traced: port 0 reads sp1, which is empty, so it passes.
    // Port 1 reads sp2, "auto", so it passes in auto mode. Port 2 reads sp3, "9600", so it becomes
    // a bridge. Ports 3 to 25 read keys that have no row.
    MakeDb({{"b_mode", "telecom"}, {"device_no", "12ab"}, {"sp1", ""}, {"sp2", "auto"}, {"sp3", "9600"}});
    const std::string out = RunStartup();
    // "telecom" in the database gives mode 2 here, with no b_mode option set.
    EXPECT_TRUE(Has(out, "fsu model tavedge b_mode:2\n")) << out;
    // Only the leading digits of device_no count, so "12ab" gives 12.
    EXPECT_TRUE(Has(out, "device id:12\n")) << out;
    EXPECT_TRUE(Has(out, "sp0 not configured, pass\n")) << out;
    EXPECT_TRUE(Has(out, "sp1  configured in auto mode,pass\n")) << out;
    // A bridged port prints no "sp2 " line at all.
    EXPECT_FALSE(Has(out, "sp2 ")) << out;  // 9600: a bridge, not a "pass"
    EXPECT_TRUE(Has(out, "sp3 not configured, pass\n")) << out;
    EXPECT_TRUE(Has(out, "sp25 not configured, pass\n")) << out;
    // There are only 26 ports, so port 26 and key sp27 are never used.
    EXPECT_FALSE(Has(out, "sp26 ")) << out;

    // Each key read that had no row is now stored empty, once.
    EXPECT_EQ(tavtest::QueryText(db_path_, "SELECT count(*) FROM config WHERE key = 'sp26' AND value = ''"), "1");
    // The daemon never asked for sp27, so no row was added for it.
    EXPECT_EQ(tavtest::QueryText(db_path_, "SELECT count(*) FROM config WHERE key = 'sp27'"), "0");
    // b_mode, device_no and sp1 to sp26, each once.
    EXPECT_EQ(tavtest::QueryText(db_path_, "SELECT count(*) FROM config"), "28");
}

// Each case uses a fresh database. "telecom" sets mode 2 and "unicom" sets 1, overriding the
// option. "Telecom" is not recognised, so it leaves the mode as it was: 1 with no option, 2 with
// b_mode=2. An empty device_no keeps device_id=7. Otherwise the leading digits are read with their
// sign: "0042x" gives 42 and "-3" gives -3.
TEST_F(DaemonConfigKeys, ValuesThatDoNotMatchKeepTheOptions) {
    struct Case {
        const char* conf;
        const char* b_mode;
        const char* device_no;
        const char* expect_mode;
        const char* expect_id;
    } cases[] = {
        {"", "Telecom", "abc", "b_mode:1\n", "device id:0\n"},  // case matters; no leading digits gives 0
        {"b_mode=2\ndevice_id=7\n", "Telecom", "", "b_mode:2\n", "device id:7\n"},
        {"b_mode=2\n", "unicom", "0042x", "b_mode:1\n", "device id:42\n"},
        {"b_mode=1\n", "telecom", "-3", "b_mode:2\n", "device id:-3\n"},
    };
    for (const Case& c : cases) {
        ::unlink(db_path_.c_str());
        WriteConf(c.conf);
        MakeDb({{"b_mode", c.b_mode}, {"device_no", c.device_no}});
        const std::string out = RunStartup();
        EXPECT_TRUE(Has(out, std::string("fsu model tavedge ") + c.expect_mode)) << c.b_mode << "\n" << out;
        EXPECT_TRUE(Has(out, c.expect_id)) << c.device_no << "\n" << out;
    }
}

TEST_F(DaemonConfigKeys, MissingDatabaseIsNeverCreatedAndReadsAsEmpty) {
    // No database file is made in this test, so every key read fails.
    WriteConf("b_mode=2\ndevice_id=5\nlog_database=\n");
    const std::string out = RunStartup();
    EXPECT_TRUE(Has(out, "fsu model tavedge b_mode:2\n")) << out;
    EXPECT_TRUE(Has(out, "device id:5\n")) << out;
    EXPECT_TRUE(Has(out, "sp0 not configured, pass\n")) << out;
    // The library's text follows "odb::exception" directly, with no separator.
    EXPECT_TRUE(Has(out, "GetConfigKey: odb::exceptionunable to open database file\n")) << out;
    // Two reads for b_mode and device_no plus 26 for sp1 to sp26: each key fails once.
    EXPECT_EQ(Occurrences(out, "GetConfigKey: odb::exception"), 2 + 26) << out;
    // A failed open must leave no file behind.
    EXPECT_EQ(::access(db_path_.c_str(), F_OK), -1) << "the daemon created its database";
}

}  // namespace
