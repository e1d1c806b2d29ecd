// The daemon's board step, end to end: the real executable in a temporary
// installation directory with /sys and /dev moved below a private root.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

class BoardDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tls_ = new tavtest::TempDir("tav-tls");
        tavtest::MakeTlsFiles(tls_->path());
    }
    static void TearDownTestSuite() {
        delete tls_;
        tls_ = nullptr;
    }

    void SetUp() override {
        tavtest::WriteFile(root_ / "tmp/.keep", "");
        for (const char* f : {"rootca.pem", "device.crt", "device.key"})
            tavtest::WriteFile(dir_ / f, tavtest::ReadFile(tls_->path() + "/" + f));
        WriteConf("");
    }

    void WriteConf(const std::string& extra) {
        tavtest::WriteFile(dir_ / "TAVDevice.conf",
                           "thrift_port=" + std::to_string(tavtest::FreeTcpPort()) +
                               "\nws_port=" + std::to_string(tavtest::FreeTcpPort()) +
                               "\nsample_thread_num=2\nwork_thread_num=2\n" + extra);
    }

    tavtest::ProcessOptions Options() {
        tavtest::ProcessOptions o;
        o.workdir = dir_.path();
        o.env["TAV_ROOT_PREFIX"] = root_.path();
        return o;
    }

    static void ExpectInOrder(const std::string& out, const std::vector<std::string>& lines) {
        std::size_t at = 0;
        for (const auto& line : lines) {
            const auto found = out.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << " missing or out of order in\n" << out;
            at = found + line.size();
        }
    }

    static tavtest::TempDir* tls_;
    tavtest::TempDir dir_{"tav-install"};
    tavtest::TempDir root_{"tav-root"};
};
tavtest::TempDir* BoardDaemon::tls_ = nullptr;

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
    const std::size_t tree = out.find("fsu model unicom_su b_mode:1\n");
    ASSERT_NE(tree, std::string::npos) << out;
    for (const char* line : {"/sys/unicom_su/di1\n", "/sys/unicom_su/di2\n", "/sys/unicom_su/do1\n",
                             "/sys/unicom_su/ai3\n", "/sys/unicom_su/di0\n", "0 /dev/unicomSP1\n",
                             "0 /dev/unicomSPI1\n"})
        EXPECT_NE(out.find(line, tree), std::string::npos) << line << " in\n" << out;
    ExpectInOrder(out, {"fsu model unicom_su b_mode:1\n", "Auto Detect Done \n", "device id:1\n",
                        "开始完成设备管理！\n", "before driver init\n"});
    EXPECT_EQ(out.find("_config.json"), std::string::npos) << out;
    EXPECT_EQ(out.find("FSU Config"), std::string::npos) << out;
    EXPECT_EQ(out.find("Parse OK"), std::string::npos) << out;
    EXPECT_TRUE(child.Running());
}

TEST_F(BoardDaemon, UnicomSuWithoutADriverTreeStillStarts) {
    WriteConf("fsu_model=unicom_su\n");
    tavtest::ChildProcess child(Options());
    ASSERT_TRUE(child.WaitForOutput("after connection init", 10s)) << child.Out() << child.Err();
    ExpectInOrder(child.Out(), {"fsu model unicom_su b_mode:1\n", "/sys/unicom_su/ not found\n",
                                "Auto Detect Done \n", "before driver init\n"});
}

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

TEST_F(BoardDaemon, DescriptionThatIsNoObjectIsReportedAndStartUpGoesOn) {
    tavtest::WriteFile(dir_ / "tavedge_config.json", "[{\"DI\": []}]");
    tavtest::ChildProcess child(Options());
    ASSERT_TRUE(child.WaitForOutput("after connection init", 10s)) << child.Out() << child.Err();
    ExpectInOrder(child.Out(), {"tavedge_config.json\n[{\"DI\": []}]\n", "Load FSU Config Failed!\n",
                                "before driver init\n"});
    EXPECT_EQ(child.Out().find("Parse OK"), std::string::npos);
}

}  // namespace
