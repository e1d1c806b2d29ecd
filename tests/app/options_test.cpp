/*
 * Tests how option loading merges command-line arguments and option-file text into the global
 * settings. Every case goes through Load, which calls ResetSettingsToInitialValues, puts a program
 * name before the arguments and passes the file text as a stream. A null file means no file is
 * given at all, which differs from an empty one. Results are read back from the globals and from
 * the returned load's ok, error and vm. Cases stay independent only because Load resets the
 * globals first.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "settings/options.h"
#include "settings/settings.h"

namespace {

struct Loaded {
    tav::OptionLoad load;
};

// Loads `args` and, unless `file` is null, the given option-file text.
tav::OptionLoad Load(std::vector<std::string> args, const char* file) {
    // Settings are process-wide, so without this a value from an earlier case, such as thrift_port
    // 9100, would carry into the next case.
    ResetSettingsToInitialValues();
    // Static, so the description is built once and reused by every call in every test.
    static const auto desc = tav::MakeOptionDescription();
    args.insert(args.begin(), "TAVDevice");
    std::vector<const char*> argv;
    // The pointers stay valid because args is not changed after this loop and lives until
    // LoadOptions returns.
    for (auto& a : args) argv.push_back(a.c_str());
    // The stream exists even without a file; only the null or non-null pointer passed below tells
    // LoadOptions whether a file was given.
    std::istringstream in(file != nullptr ? file : "");
    return tav::LoadOptions(desc, static_cast<int>(argv.size()), argv.data(),
                            file != nullptr ? &in : nullptr);
}

TEST(Options, CommandLineWinsOverFile) {
    // The same key in both sources gives 9100: the command line wins over the file's 9200.
    auto r = Load({"--thrift_port", "9100"}, "thrift_port=9200\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(thrift_port, 9100);
    r = Load({}, "thrift_port=9200\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(thrift_port, 9200);
}

TEST(Options, ListOnCommandLineTakesNoneOfTheFile) {
    // A list given on the command line replaces the file's entries rather than joining them,
    // giving {3}, not {1, 2, 3}.
    auto r = Load({"--sp_debug", "3"}, "sp_debug=1\nsp_debug=2\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(sp_debug, (std::vector<int>{3}));
    r = Load({}, "sp_debug=1\nsp_debug=2\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(sp_debug, (std::vector<int>{1, 2}));
    // Several values after one flag make up one list.
    r = Load({"--sp_debug", "1", "2", "3"}, nullptr);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(sp_debug, (std::vector<int>{1, 2, 3}));
}

TEST(Options, SwitchInFileIsOnWhateverItsValue) {
    // Whatever the value, even 0, empty or followed by a comment, the key alone turns the switch
    // on.
    for (const char* text : {"log_driver=0\n", "log_driver=\n", "log_driver = 1 # on\n"}) {
        auto r = Load({}, text);
        ASSERT_TRUE(r.ok) << text << ": " << r.error;
        EXPECT_TRUE(tav::HasSwitch(r.vm, "log_driver")) << text;
        EXPECT_FALSE(tav::HasSwitch(r.vm, "log_sp")) << text;
    }
    // The short forms -w and -h reach watchdog and help.
    auto r = Load({"-w", "-h"}, nullptr);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(tav::HasSwitch(r.vm, "watchdog"));
    EXPECT_TRUE(tav::HasSwitch(r.vm, "help"));
}

// The defaults are 1 and 5, and setting one interval leaves the other at its default.
TEST(Options, IntervalsAreSeparate) {
    auto r = Load({}, "diai_interval=3\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(diai_interval, 3);
    EXPECT_EQ(refresh_interval, 5);
    r = Load({}, "refresh_interval=10\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(diai_interval, 1);
    EXPECT_EQ(refresh_interval, 10);
}

TEST(Options, MissingFileGivesDefaults) {
    auto r = Load({}, nullptr);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(fsu_model, "tavedge");
    EXPECT_EQ(thrift_port, 9000);
    EXPECT_EQ(device_id, 1);
    EXPECT_EQ(board_version, 1);
    EXPECT_EQ(b_mode, 1);
    EXPECT_EQ(test_alert, 1);
    EXPECT_EQ(server_port, "12001");
    EXPECT_EQ(server_addr, "127.0.0.1");
    EXPECT_EQ(broker_server_ip, "127.0.0.1");
    EXPECT_EQ(cache_server_ip, "127.0.0.1");
    EXPECT_EQ(cache_driver, "memcached");
    EXPECT_EQ(recordFile_path, "/media/sd-mmcblk0p1/");
    EXPECT_EQ(web_port, 80);
    EXPECT_EQ(ws_port, 81);
    EXPECT_EQ(sample_thread_num, 10);
    EXPECT_EQ(work_thread_num, 20);
    EXPECT_TRUE(sp_debug.empty());
    EXPECT_EQ(gFirstTime.load(), 0);
}

TEST(Options, UnregisteredCommandLineArgumentsAreIgnored) {
    // The unknown flag and the bare word are skipped, while the --key=value form still sets
    // ws_port.
    auto r = Load({"--no_such_option", "5", "bare", "--ws_port=8081"}, nullptr);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(ws_port, 8081);
}

TEST(Options, CommentsAndBlanksInFile) {
    // Blanks around the key and value are trimmed, blanks inside a value are kept, and # starts a
    // comment.
    auto r = Load({}, "# a comment\n\n  fsu_model  =  eisu   # trailing\nstation_name=x y\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(fsu_model, "eisu");
    EXPECT_EQ(station_name, "x y");
}

struct BadCase {
    const char* name;
    std::vector<std::string> args;
    const char* file;
    const char* source;  // where the operator must look: the file or the command line
    const char* what;    // the option, or the fault when no option is named
};

TEST(Options, ErrorsNameTheSourceAndTheOption) {
    const BadCase cases[] = {
        {"unknown key", {}, "no_such_key=1\n", "TAVDevice.conf: ", "no_such_key"},
        {"line without =", {}, "thrift_port\n", "TAVDevice.conf: ", "thrift_port"},
        {"value not a number", {}, "thrift_port=abc\n", "TAVDevice.conf: ", "thrift_port"},
        {"repeated scalar", {}, "device_id=1\ndevice_id=2\n", "TAVDevice.conf: ", "device_id"},
        {"bad command-line value", {"--thrift_port", "x"}, nullptr, "command line: ", "thrift_port"},
        {"value for a switch", {"--log_sp=1"}, nullptr, "command line: ", "log_sp"},
        {"thrift_port too large", {"--thrift_port", "70000"}, nullptr, "command line: ", "thrift_port"},
        {"thrift_port zero", {}, "thrift_port=0\n", "TAVDevice.conf: ", "thrift_port"},
        {"ws_port negative", {"--ws_port", "-1"}, nullptr, "command line: ", "ws_port"},
        {"ws_port too large in the file", {}, "ws_port=65536\n", "TAVDevice.conf: ", "ws_port"},
        // A good port on the command line does not excuse a bad one in the file.
        {"ws_port bad in the file, thrift_port given", {"--thrift_port", "9100"}, "ws_port=0\n",
         "TAVDevice.conf: ", "ws_port"},
        {"line with no key name", {}, "fsu_model=eisu\n= 5\n", "TAVDevice.conf: ", "line 2"},
        {"no key name before a comment", {}, "  =  # nothing\n", "TAVDevice.conf: ", "line 1"},
    };
    for (const auto& c : cases) {
        auto r = Load(c.args, c.file);
        EXPECT_FALSE(r.ok) << c.name;
        // rfind with position 0 matches only at the start, so the source must begin the message.
        EXPECT_EQ(r.error.rfind(c.source, 0), 0u) << c.name << ": " << r.error;
        EXPECT_NE(r.error.find(c.what), std::string::npos) << c.name << ": " << r.error;
    }
}

// A port the command line sets wins over the file's, even a bad one there.
TEST(Options, CommandLinePortHidesTheFilesBadPort) {
    auto r = Load({"--ws_port", "8081"}, "ws_port=0\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(ws_port, 8081);
}

TEST(Options, HighPortsAreUsable) {
    // 65535 is accepted while 65536 and 70000 fail above, so the top port is inclusive.
    auto r = Load({"--thrift_port", "40000", "--ws_port", "65535"}, nullptr);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(thrift_port, 40000);
    EXPECT_EQ(ws_port, 65535);
}

}  // namespace
