// The daemon's board step, end to end: the real executable in a temporary
// installation directory with /sys and /dev moved below a private root.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon_fixture.h"

using namespace std::chrono_literals;

namespace {

using BoardDaemon = tavtest::DaemonInstallTest;

// With the unicom_su model the daemon finds its channel entries and serial nodes by auto
// detection; both description files are present and neither may be read.
TEST_F(BoardDaemon, UnicomSuDetectsItsChannelsAndReadsNoDescription) {
    for (const char* entry : {"di1", "di2", "do1", "ai3", "di0"})
        tavtest::WriteFile(root_ / (std::string("sys/unicom_su/") + entry), "0\n");
    tavtest::WriteFile(root_ / "dev/unicomSP1", "");
    tavtest::WriteFile(root_ / "dev/unicomSPI1", "");
    // Present but never to be read for this model.
    tavtest::WriteFile(dir_ / "unicom_su_config.json", "{}");
    tavtest::WriteFile(dir_ / "tavedge_config.json", "{}");
    WriteConf("fsu_model=unicom_su\n");

    tavtest::ChildProcess child(Options());
    ASSERT_TRUE(child.WaitForOutput("after connection init", 10s)) << child.Out() << child.Err();
    const std::string out = child.Out();
    // Every later search starts at the model line, so the detected paths must be printed after it.
    const std::size_t tree = out.find("fsu model unicom_su b_mode:1\n");
    ASSERT_NE(tree, std::string::npos) << out;
    for (const char* line : {"/sys/unicom_su/di1\n", "/sys/unicom_su/di2\n", "/sys/unicom_su/do1\n",
                             "/sys/unicom_su/ai3\n", "/sys/unicom_su/di0\n", "0 /dev/unicomSP1\n",
                             "0 /dev/unicomSPI1\n"})
        EXPECT_NE(out.find(line, tree), std::string::npos) << line << " in\n" << out;
    ExpectInOrder(out, {"fsu model unicom_su b_mode:1\n", "Auto Detect Done \n", "device id:1\n",
                        "开始完成设备管理！\n", "before driver init\n"});
    // Neither description file name appears in the output, so this model's step opens no
    // description.
    EXPECT_EQ(out.find("_config.json"), std::string::npos) << out;
    EXPECT_EQ(out.find("FSU Config"), std::string::npos) << out;
    EXPECT_EQ(out.find("Parse OK"), std::string::npos) << out;
    // After the set-up the daemon is still running.
    EXPECT_TRUE(child.Running());
}

// A missing driver tree is reported with its own line and start-up still reaches driver init.
TEST_F(BoardDaemon, UnicomSuWithoutADriverTreeStillStarts) {
    WriteConf("fsu_model=unicom_su\n");
    tavtest::ChildProcess child(Options());
    ASSERT_TRUE(child.WaitForOutput("after connection init", 10s)) << child.Out() << child.Err();
    ExpectInOrder(child.Out(), {"fsu model unicom_su b_mode:1\n", "/sys/unicom_su/ not found\n",
                                "Auto Detect Done \n", "before driver init\n"});
}

// The default model prints the file name, then its full text, then the parse and load results, and
// it never auto-detects.
TEST_F(BoardDaemon, DefaultModelReadsPrintsAndLoadsItsDescription) {
    const std::string text =
        "{\"DI\":[{\"index\":0,\"dev\":\"/sys/class/gpio/gpio5/value\"}],\n"
        " \"SP\":[{\"index\":\"0\",\"dev\":\"/dev/ttyS1\"}]}";
    tavtest::WriteFile(dir_ / "tavedge_config.json", text);
    tavtest::ChildProcess child(Options());
    ASSERT_TRUE(child.WaitForOutput("after connection init", 10s)) << child.Out() << child.Err();
    ExpectInOrder(child.Out(), {"fsu model tavedge b_mode:1\n", "tavedge_config.json\n" + text + "\n",
                                "Parse OK\n", "Load FSU Config OK!\n", "device id:1\n",
                                "开始完成设备管理！\n", "before driver init\n"});
    EXPECT_EQ(child.Out().find("Auto Detect"), std::string::npos);
    EXPECT_TRUE(child.Running());
}

// A top-level array is reported as a failed load, but start-up goes on to driver init without
// printing Parse OK.
TEST_F(BoardDaemon, DescriptionThatIsNoObjectIsReportedAndStartUpGoesOn) {
    tavtest::WriteFile(dir_ / "tavedge_config.json", "[{\"DI\": []}]");
    tavtest::ChildProcess child(Options());
    ASSERT_TRUE(child.WaitForOutput("after connection init", 10s)) << child.Out() << child.Err();
    ExpectInOrder(child.Out(), {"tavedge_config.json\n[{\"DI\": []}]\n", "Load FSU Config Failed!\n",
                                "before driver init\n"});
    EXPECT_EQ(child.Out().find("Parse OK"), std::string::npos);
}

// Both texts nest 5000 levels deep, first as arrays and then as objects, and each must end the
// daemon with status 1 exactly as unreadable text does.
TEST_F(BoardDaemon, DescriptionNestedBeyondTheReaderLimitEndsStartUpLikeAnyUnreadableOne) {
    const int depth = 5000;
    std::string arrays(depth, '[');
    arrays.append(depth, ']');
    std::string objects;
    // The loop writes {"a": 5000 times, then a 1, then 5000 closing braces, so the innermost value
    // is 1.
    for (int i = 0; i < depth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    for (const std::string& text : {arrays, objects}) {
        tavtest::WriteFile(dir_ / "tavedge_config.json", text);
        const auto r = tavtest::RunToEnd(Options());
        // RunToEnd waits for the process to exit, because a failed parse ends start-up.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.out.find("tavedge_config.json\n" + text + "\nParse FSU Config Failed!\n"),
                  std::string::npos)
            << r.out.substr(0, 200);
        // Nothing printed to stderr may mention terminate, so the depth failure is handled as a
        // parse failure rather than as an abnormal end.
        EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("before driver init"), std::string::npos);
    }
}

}  // namespace
