// The bridges and the monitor as start-up makes them, in the real daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/daemon_fixture.h"
#include "support/store_fixture.h"

namespace {

using namespace std::chrono_literals;

// Another program listening on 0.0.0.0:port.
class PortHolder {
public:
    // SO_REUSEADDR lets the bind succeed even while an earlier connection on the port lingers;
    // held_ is true only if both bind and listen succeed.
    explicit PortHolder(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
    }
    ~PortHolder() { ::close(fd_); }
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

class BridgeDaemon : public tavtest::DaemonInstallTest {};

// With the WebSocket port taken, the daemon reports the bind failure after "start websocket" and
// keeps running. The absence of "accept" in its stderr shows it does not try to accept on the
// socket it failed to bind.
TEST_F(BridgeDaemon, TakenWebSocketPortIsReportedAndTheDaemonRunsOn) {
    PortHolder holder(ws_port_);
    ASSERT_TRUE(holder.held());
    tavtest::ChildProcess daemon(Options());
    ASSERT_TRUE(daemon.WaitForOutput("start websocket\n", 20s)) << daemon.Out() << daemon.Err();
    ASSERT_TRUE(daemon.WaitForOutput("bind: ", 5s, true)) << daemon.Err();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(daemon.Running()) << daemon.Err();
    EXPECT_EQ(daemon.Err().find("accept"), std::string::npos) << daemon.Err();
}

// A bit rate stored under 'sp1' makes start-up open the bridge on TCP 9500. When that bind fails,
// the daemon exits with status 1 and an "Exception: bind:" line, before the WebSocket monitor is
// started.
TEST_F(BridgeDaemon, TakenBridgePortEndsStartUp) {
    // "sp1" names a bit rate: the bridge of port index 0 needs TCP 9500.
    ASSERT_TRUE(tavtest::TcpPortFree(9500)) << "something else listens on the bridge's fixed port";
    PortHolder holder(9500);
    ASSERT_TRUE(holder.held());
    tavtest::MakeDatabase(dir_ / "TAVDevice.db");
    tavtest::ExecSql(dir_ / "TAVDevice.db", "INSERT INTO config (key, value) VALUES ('sp1', '9600')");
    const tavtest::RunResult r = tavtest::RunToEnd(Options(), 20s);
    ASSERT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Exception: bind: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("start websocket"), std::string::npos);
}

}  // namespace
