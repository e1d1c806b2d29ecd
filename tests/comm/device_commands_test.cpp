// Server commands carried out on the unit's own serial ports and outputs:
// the link, the serial-port registry, the board layer and the GPIO layer
// together, with a pseudo-terminal as the serial line and value files in a
// private root standing in for /sys.
//
// Own executable: the fixed-path prefix (TAV_ROOT_PREFIX) is read once per
// process, so main sets it before anything runs.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "settings/settings.h"
#include "comm/frame.h"
#include "comm/device_frame_actions.h"
#include "comm/tav_session.h"
#include "hal/fsu_base_hal.h"
#include "serial/dev_manager.h"
#include "support/comm_central_server.h"
#include "support/comm_fakes.h"
#include "support/comm_tls.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

tavtest::TempDir* gRoot = nullptr;

// Bytes that arrive on the pty master within `timeout`.
std::string ReadMaster(int fd, std::size_t want, std::chrono::milliseconds timeout) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) == 1) {
            char buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        }
    }
    return got;
}

class DeviceCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        // The board names its port /dev/ttyTAV0; below the test root that
        // is the pty's slave side.
        tavtest::WriteFile(gRoot->path() + "/dev/.keep", "");
        const std::string link = gRoot->path() + "/dev/ttyTAV0";
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(::ttyname(slave_), link.c_str()), 0);
        for (const char* f : {"/sys/class/gpio/gpio47/value", "/sys/class/gpio/gpio41/value",
                              "/sys/tav_test/do3"})
            tavtest::WriteFile(gRoot->path() + f, "0");

        hal_ = std::make_unique<FsuBaseHAL>();
        Json::Value config;
        Json::Reader().parse(R"({"SP":[{"index":0,"dev":"/dev/ttyTAV0"}],
                                 "DO":[{"index":2,"dev":"/sys/tav_test/do3"}]})",
                             config);
        ASSERT_EQ(hal_->ParseConfig(config), 0);
        gHAL = hal_.get();
        devices_ = std::make_unique<DevManager>(sample_.io(), gHAL);
        gDevManager = devices_.get();
    }
    void TearDown() override {
        session_io_.Stop();
        gDevManager = nullptr;
        devices_.reset();
        sample_.Stop();
        gHAL = nullptr;
        ::close(master_);
        ::close(slave_);
    }

    // A session with the production actions, online against `server`.
    std::shared_ptr<TAVSession> Online(tavtest::CommCentralServer& server, int board_version) {
        SessionOptions o;
        o.dispatch.device_id = 5;
        o.dispatch.board_version = board_version;
        o.dispatch.port_count = 26;
        o.actions = MakeDeviceFrameActions(devices_.get(), hal_.get());
        auto s = std::make_shared<TAVSession>(session_io_.io(), ssl_, o);
        s->resolve(server.address(), server.port_text());
        s->start();
        EXPECT_TRUE(tavtest::Eventually([&] { return s->is_online(); }, 5000ms));
        EXPECT_TRUE(server.WaitForFrames(1, 5000ms));
        return s;
    }
    static std::string Value(const char* path) { return tavtest::ReadFile(gRoot->path() + path); }

    int master_ = -1, slave_ = -1;
    boost::asio::ssl::context ssl_ = tavtest::MakeDeviceSslContext(tavtest::CommPkiDir());
    std::unique_ptr<FsuBaseHAL> hal_;
    tavtest::IoThread sample_;
    std::unique_ptr<DevManager> devices_;
    tavtest::IoThread session_io_;
};

TEST_F(DeviceCommands, OpenThenDataReachesThePseudoTerminalAt9600) {
    tavtest::CommCentralServer server;
    auto session = Online(server, 1);
    server.SendFrame(CMD_OPEN_SP, 0, {0x80, 0x25});
    server.SendFrame(CMD_DATA, 0, {'A', 'B'});
    EXPECT_EQ(ReadMaster(master_, 2, 3000ms), "AB");
    termios tio{};
    ASSERT_EQ(::tcgetattr(slave_, &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600));

    // 38400 no longer arrives as a negative rate.
    server.SendFrame(CMD_OPEN_SP, 0, {0x00, 0x96});
    server.SendFrame(CMD_DATA, 0, {'C'});
    EXPECT_EQ(ReadMaster(master_, 1, 3000ms), "C");
    ASSERT_EQ(::tcgetattr(slave_, &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B38400));
    session->stop();
}

TEST_F(DeviceCommands, WriteDoReachesTheGpioOrBoardOutputOfTheBoardVersion) {
    struct Case {
        int board_version;
        const char* file;
    };
    const Case cases[] = {{4, "/sys/class/gpio/gpio47/value"},
                          {5, "/sys/class/gpio/gpio41/value"},
                          {8, "/sys/tav_test/do3"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.board_version);
        tavtest::CommCentralServer server;
        auto session = Online(server, c.board_version);
        server.SendFrame(CMD_WRITE_DO, 3, {'1'});
        EXPECT_TRUE(tavtest::Eventually([&] { return Value(c.file) == "1"; }, 3000ms));
        session->stop();
    }
    // Board version 6 routes nowhere: every file keeps its value.
    tavtest::WriteFile(gRoot->path() + "/sys/class/gpio/gpio47/value", "0");
    tavtest::CommCentralServer server;
    auto session = Online(server, 6);
    server.SendFrame(CMD_WRITE_DO, 3, {'1'});
    server.SendFrame(CMD_KEEPALIVE, 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Value("/sys/class/gpio/gpio47/value"), "0");
    session->stop();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    tavtest::TempDir root("tav-comm-root");
    gRoot = &root;
    ::setenv("TAV_ROOT_PREFIX", root.path().c_str(), 1);
    const int rc = RUN_ALL_TESTS();
    gRoot = nullptr;
    return rc;
}
