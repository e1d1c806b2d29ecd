// TAVSession against a local TLS server playing the central server, with
// the keepalive timing scaled down.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "comm/frame.h"
#include "comm/tav_session.h"
#include "support/comm_central_server.h"
#include "support/comm_fakes.h"
#include "support/comm_tls.h"
#include "support/test_support.h"
#include "support/settings_override.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;
using tavtest::CommCentralServer;
using tavtest::Eventually;

// Device id given to each session through Options; the login frame's id and the "TAVSession
// device_id:77" log line are both checked against it.
constexpr int kDeviceId = 77;

// Counts every entry readdir yields, "." and ".." included, and gives 0 when the directory cannot
// be opened; the leak test only compares two counts of the same directory, so the extra entries
// cancel out.
std::size_t CountEntries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

// Fixture for every test here: one IoThread runs the handlers of all sessions a test makes, the
// device TLS context supplies the client certificate, and actions_ records the serial-port
// commands a session acts on.
class Session : public ::testing::Test {
protected:
    tavtest::SettingOverrides settings_;  // options this test set, put back after it
    // gFirstTime picks the login frame: with 1 the session sends CMD_LOGIN_FIRST, with 0
    // CMD_LOGIN, as the first two tests show; resetting it on both sides keeps one test's value
    // from reaching the next.
    void SetUp() override { gFirstTime = 0; }
    void TearDown() override { gFirstTime = 0; }

    // A keepalive every 50 ms and an 800 ms silence limit end a silent link within about a second;
    // the same actions_ object goes into every session, so a test reads the calls of all its
    // sessions in one place.
    SessionOptions Options() {
        SessionOptions o;
        o.timing.keepalive_period = 50ms;
        o.timing.silence_limit = 800ms;
        o.dispatch.device_id = kDeviceId;
        o.dispatch.board_version = 1;
        o.dispatch.port_count = 26;
        o.actions = actions_;
        return o;
    }
    // resolve runs before start and throws on a name it cannot resolve, so start only runs once an
    // endpoint is resolved.
    std::shared_ptr<TAVSession> Start(CommCentralServer& server, SessionOptions options) {
        auto s = std::make_shared<TAVSession>(io_.io(), ssl_, std::move(options));
        s->resolve(server.address(), server.port_text());
        s->start();
        return s;
    }
    std::shared_ptr<TAVSession> Start(CommCentralServer& server) { return Start(server, Options()); }
    // The session goes online before the server acknowledges the login, as the never-acknowledged
    // test shows, so this returns before any acknowledgement.
    static bool Online(const std::shared_ptr<TAVSession>& s) {
        return Eventually([&] { return s->is_online(); }, 5000ms);
    }
    // A session counts as stopped only when it is both not running and not online; the bound lets
    // timing tests shorten the wait.
    static bool Stopped(const std::shared_ptr<TAVSession>& s, std::chrono::milliseconds t = 5000ms) {
        return Eventually([&] { return !s->running() && !s->is_online(); }, t);
    }
    // send_data takes a complete frame, so the body is wrapped here in a CMD_DEVICE_DATA frame
    // carrying id; the other Send operations build their frames inside the session.
    static void SendData(const std::shared_ptr<TAVSession>& s, std::uint32_t id, Bytes body) {
        const FrameBytes f = BuildFrame(CMD_DEVICE_DATA, id, body.data(), static_cast<std::uint32_t>(body.size()));
        s->send_data(f.data(), static_cast<std::uint32_t>(f.size()));
    }

    tavtest::CommLogCapture log_;
    boost::asio::ssl::context ssl_ = tavtest::MakeDeviceSslContext(tavtest::CommPkiDir());
    std::shared_ptr<tavtest::RecordingFrameActions> actions_ =
        std::make_shared<tavtest::RecordingFrameActions>();
    // Declared last, so it is destroyed first, ahead of the TLS context, actions and log capture
    // the sessions were built with.
    tavtest::IoThread io_;
};

// The login must be the first frame even while four threads call send_data from before start;
// frames offered before the session is online are dropped, so nothing can reach the server ahead
// of the login.
TEST_F(Session, LogsInFirstWithTheDeviceCertificateEvenWhileSendersPush) {
    settings_.Set(gFirstTime, 1);
    CommCentralServer server;
    auto session = std::make_shared<TAVSession>(io_.io(), ssl_, Options());
    session->resolve(server.address(), server.port_text());
    // Four senders push from before the connect until three of their
    // frames each went in after the handshake.
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&, t] {
            for (int after = 0; after < 3;) {
                // Read before the send, so a frame is counted only if the session was already
                // online when it was offered.
                const bool online = session->is_online();
                SendData(session, 100 + t, {1, 2, 3});
                if (online) ++after;
                std::this_thread::sleep_for(100us);
            }
        });
    session->start();
    for (auto& t : senders) t.join();
    // 13 frames: the login plus three counted data frames from each of the four threads; more may
    // arrive, which is why later frames are only checked for their type.
    ASSERT_TRUE(server.WaitForFrames(13, 5000ms));

    const auto frames = server.Frames();
    EXPECT_EQ(frames[0].type, CMD_LOGIN_FIRST);
    EXPECT_EQ(frames[0].id, static_cast<std::uint32_t>(kDeviceId));
    EXPECT_TRUE(frames[0].body.empty());
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].type, CMD_DEVICE_DATA);
    // The subject the server saw on its first connection must name the device certificate, so the
    // client certificate went out in the handshake.
    EXPECT_NE(server.ClientSubject(0).find("CN=tav-device"), std::string::npos)
        << server.ClientSubject(0);
    EXPECT_TRUE(log_.Contains("In TAVSession hanFacepalmdle hand shake gFirstTime is 1\n"));
    EXPECT_TRUE(log_.Contains("TAVSession device_id:77\n"));
    // Logged only once the server's acknowledgement has been handled, asynchronously, hence the
    // wait.
    EXPECT_TRUE(Eventually([&] { return log_.Contains("登录正常！\n"); }, 2000ms));
    session->stop();
}

// A keepalive from the server clears gFirstTime, so the next session logs in with CMD_LOGIN; the
// server keeps the frames of both connections in one list, frames[0] from the first and frames[1]
// from the second, whose connection field is 1.
TEST_F(Session, AServerKeepaliveEndsFirstTimeLogins) {
    settings_.Set(gFirstTime, 1);
    CommCentralServer server;
    auto first = Start(server);
    ASSERT_TRUE(server.WaitForFrames(1, 5000ms));
    server.SendFrame(CMD_KEEPALIVE, 0);
    ASSERT_TRUE(Eventually([] { return gFirstTime == 0; }, 2000ms));
    EXPECT_TRUE(log_.Contains("TAVDevice得到保持！\n"));
    first->stop();

    auto second = Start(server);
    ASSERT_TRUE(server.WaitForFrames(2, 5000ms));
    const auto frames = server.Frames();
    EXPECT_EQ(frames[0].type, CMD_LOGIN_FIRST);
    EXPECT_EQ(frames[1].type, CMD_LOGIN);
    EXPECT_EQ(frames[1].connection, 1);
    second->stop();
}

// Eight keepalives 200 ms apart span 1.6 s, twice the 800 ms limit, so the session must stay
// online throughout and then stop by itself once they cease.
TEST_F(Session, KeepalivesKeepTheLinkAndSilenceEndsIt) {
    CommCentralServer server;
    auto session = Start(server);
    ASSERT_TRUE(Online(session));
    ASSERT_TRUE(Eventually([&] { return log_.Contains("登录正常！"); }, 2000ms));
    // Keepalives well inside the silence limit, for twice that limit.
    auto last_sent = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) {
        server.SendFrame(CMD_KEEPALIVE, 0);
        last_sent = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(session->is_online()) << "after keepalive " << i;
    }
    ASSERT_TRUE(Stopped(session, 3000ms));
    // The last keepalive arrived after it was sent, and the stop came a
    // whole silence limit after that.
    EXPECT_GE(std::chrono::steady_clock::now() - last_sent, 800ms);
    EXPECT_TRUE(log_.Contains("keepalive_timeout0\n"));
    // The acknowledgement left the pending wait alone, and the stop came
    // from the check itself: no wait was ever cancelled.
    EXPECT_FALSE(log_.Contains("TAVSession::keepalive_timeout error:"));
    // The server sees its single connection end.
    EXPECT_TRUE(server.WaitForEnded(1, 2000ms));
}

TEST_F(Session, RepeatedLoginAcknowledgementsDoNotPostponeTheSilenceCheck) {
    CommCentralServer server;  // acknowledges the login once by itself
    auto session = Start(server);
    ASSERT_TRUE(Online(session));
    const auto online_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return log_.Contains("登录正常！"); }, 2000ms));
    // A hundred more, at once; then no keepalive ever. Had each of them
    // moved the check one period (50 ms) on, the stop would come 5 s late.
    for (int i = 0; i < 100; ++i) server.SendFrame(CMD_LOGIN, kDeviceId);
    ASSERT_TRUE(Stopped(session, 4000ms));
    // Online time plus the 800 ms limit plus polling stays well under 3.5 s; a stop 5 s late would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - online_at, 3500ms);
    // At least two such lines show the extra acknowledgements were handled, not discarded.
    EXPECT_GE(log_.Count("登录正常！\n"), 2u);
}

// With ack_login off the session still goes online and only the silence limit ends it; 700 ms
// rather than 800 ms allows for online_at being read after Online's polling saw the change.
TEST_F(Session, ALoginNeverAcknowledgedStillEndsAfterTheSilenceLimit) {
    CommCentralServer::Options o;
    o.ack_login = false;
    CommCentralServer server(o);
    auto session = Start(server);
    ASSERT_TRUE(Online(session));
    const auto online_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(Stopped(session, 3000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - online_at, 700ms);
    EXPECT_FALSE(log_.Contains("登录正常！"));
}

// read_frames 1 makes the server read the login and nothing more, so written bytes pile up; the 60
// s silence limit keeps the silence check out of the test.
TEST_F(Session, AFullQueueStopsTheSessionAndDropsEverything) {
    CommCentralServer::Options o;
    o.read_frames = 1;  // the login, then the server reads nothing
    CommCentralServer server(o);
    SessionOptions options = Options();
    options.timing.silence_limit = 60s;
    auto session = Start(server, options);
    ASSERT_TRUE(server.WaitForFrames(1, 5000ms));
    // Waiting until the login's write is done leaves the depth counting only frames this test
    // sends.
    ASSERT_TRUE(Eventually([&] { return session->queue_depth() == 0; }, 2000ms));

    // More than every socket buffer on the way can hold: its write never
    // completes, so it stays at the front of the queue.
    SendData(session, 1, Bytes(32 << 20, 0x55));
    // The 32 << 20 = 33,554,432-byte frame is still queued right after send_data, since its write
    // cannot finish.
    ASSERT_EQ(session->queue_depth(), 1u);
    for (int i = 0; i < 29; ++i) SendData(session, 2, {1});
    ASSERT_EQ(session->queue_depth(), 30u);
    SendData(session, 3, {1});  // 30 queued: appended
    EXPECT_EQ(session->queue_depth(), 31u);
    EXPECT_TRUE(session->is_online());
    SendData(session, 4, {1});  // 31 queued: the session stops
    EXPECT_FALSE(session->is_online());
    // The stop empties the queue at once, the pending write and the 30 frames behind it alike.
    EXPECT_EQ(session->queue_depth(), 0u);
    // After the stop every send is dropped, so the depth stays 0.
    SendData(session, 5, {1});
    EXPECT_EQ(session->queue_depth(), 0u);
    EXPECT_TRUE(Stopped(session));
}

// The server's certificate comes from another CA: the verify callback logs result 0 for it, then
// the second verification line, then the stop, in that order; the server completes no handshake
// and no device_id line is logged.
TEST_F(Session, AServerFromAnotherCaIsRefusedAfterTheVerifyLines) {
    CommCentralServer::Options o;
    o.tls_dir = tavtest::CommRoguePkiDir();
    CommCentralServer server(o);
    auto session = Start(server);
    ASSERT_TRUE(Stopped(session));
    EXPECT_FALSE(log_.Contains("TAVSession device_id:"));
    const std::string text = log_.Text();
    const auto verifying = text.find("Verifying /CN=127.0.0.1 result is 0\n");
    const auto checked = text.find("校验 /CN=127.0.0.1 错误是 0\n");
    ASSERT_NE(verifying, std::string::npos) << text;
    ASSERT_NE(checked, std::string::npos);
    EXPECT_LT(verifying, checked);
    EXPECT_LT(checked, text.find("in TAVSession stop"));
    EXPECT_EQ(server.Handshakes(), 0u);
}

// Without a server certificate the handshake handler still runs and logs, but the session stops
// before its device_id line.
TEST_F(Session, AServerWithoutACertificateIsRefused) {
    CommCentralServer::Options o;
    o.anonymous = true;
    CommCentralServer server(o);
    auto session = Start(server);
    ASSERT_TRUE(Stopped(session));
    EXPECT_TRUE(log_.Contains("in TAVSession handle_handshake\n"));
    EXPECT_FALSE(log_.Contains("TAVSession device_id:"));
}

// With the test CA the callback logs result 1 for the CA and then for the server's certificate,
// and the session logs the line the connect-failure test expects to be absent.
TEST_F(Session, OwnCertificateVerifiesOnTheWay) {
    CommCentralServer server;
    auto session = Start(server);
    ASSERT_TRUE(Online(session));
    EXPECT_TRUE(log_.Contains("Verifying /CN=tav-test-ca result is 1\n"));
    EXPECT_TRUE(log_.Contains("Verifying /CN=127.0.0.1 result is 1\n"));
    EXPECT_TRUE(log_.Contains("在处理连接！\n"));
    session->stop();
}

// Frames offered before start, before online, or after stop never reach the server: it receives
// exactly the login and the data frame with id 2.
TEST_F(Session, FramesOfferedBeforeOnlineOrAfterStopNeverArrive) {
    CommCentralServer server;
    auto session = std::make_shared<TAVSession>(io_.io(), ssl_, Options());
    session->resolve(server.address(), server.port_text());
    SendData(session, 1, {1});
    session->SendSPData(1, "x", 1);
    session->SendPortStatus("1", 1, nullptr, 0);
    session->SendPowerStatus("p", 1);
    session->start();
    ASSERT_TRUE(Online(session));
    SendData(session, 2, {2});
    ASSERT_TRUE(server.WaitForFrames(2, 5000ms));

    session->stop();
    SendData(session, 3, {3});
    session->SendSPData(3, "y", 1);
    // A second stop prints and changes nothing.
    log_.Clear();
    session->stop();
    EXPECT_TRUE(log_.Contains("in TAVSession stop 0x"));
    EXPECT_TRUE(log_.Contains("Already stopped\n"));
    EXPECT_FALSE(session->running());

    // Waiting for the connection to end first means no late frame can still arrive after the
    // count.
    ASSERT_TRUE(server.WaitForEnded(1, 5000ms));
    const auto frames = server.Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, CMD_LOGIN);
    EXPECT_EQ(frames[1].id, 2u);
}

// frames[0] is the login, so the three sends land at 1 to 3; SendPortStatus appends each 16-bit
// value little-endian after the text, so "10" with 0x0201 gives {'1', '0', 1, 2}.
TEST_F(Session, SendOperationsBuildTheirFrames) {
    CommCentralServer server;
    auto session = Start(server);
    ASSERT_TRUE(Online(session));
    session->SendSPData(4, "AB", 2);
    const std::uint16_t ai[] = {0x0201};
    session->SendPortStatus("10", 2, ai, 1);
    session->SendPowerStatus("\x01\x02", 2);
    ASSERT_TRUE(server.WaitForFrames(4, 5000ms));
    const auto f = server.Frames();
    EXPECT_EQ(f[1].type, CMD_DATA);
    EXPECT_EQ(f[1].id, 4u);
    EXPECT_EQ(f[1].body, (Bytes{'A', 'B'}));
    EXPECT_EQ(f[2].type, CMD_PORT_STATUS);
    EXPECT_EQ(f[2].body, (Bytes{'1', '0', 1, 2}));
    EXPECT_EQ(f[3].type, CMD_POWER_STATUS);
    EXPECT_EQ(f[3].body, (Bytes{1, 2}));
    session->stop();
}

// The OPEN_SP body 0x80, 0x25 read little-endian is 0x2580 = 9600, the rate in the first call;
// DATA_EVEN's byte 0x41 shows as "41". The three frames between are read in full and skipped, so
// the close still comes third and the session stays online.
TEST_F(Session, CommandsFromTheServerAreActedOnInOrder) {
    CommCentralServer server;
    auto session = Start(server);
    ASSERT_TRUE(Online(session));
    ASSERT_TRUE(server.WaitForFrames(1, 5000ms));
    server.SendFrame(CMD_OPEN_SP, 2, {0x80, 0x25});
    server.SendFrame(CMD_DATA_EVEN, 2, {0x41});
    server.SendFrame(CMD_POWER_STATUS, 0, {9, 9, 9});  // read in full, no effect
    // Type 50 and 4000 body bytes are the largest accepted; the bad-stream test shows that 51 and
    // 4001 stop the session.
    server.SendFrame(50, 0, Bytes(4000, 0x11));        // the largest frame accepted
    server.SendFrame(CMD_DELAY, 2, {});                // nothing to hold
    server.SendFrame(CMD_CLOSE_SP, 2);
    ASSERT_TRUE(Eventually([&] { return actions_->Calls().size() >= 3; }, 5000ms));
    EXPECT_EQ(actions_->Calls(), (std::vector<std::string>{"open 2 9600 8 1", "write 2 p1 41", "close 2"}));
    EXPECT_TRUE(log_.Contains("文件头长度 = 0\n"));
    EXPECT_TRUE(session->is_online());
    session->stop();
}

// Raw bytes the server sends in one case, with the log line expected when the session stops.
struct BadStream {
    const char* name;
    Bytes bytes;
    const char* line;
};

// Type 51 and length 4001 sit just past the limits the command test stays within; the two close
// cases leave a header or a body partly sent.
TEST_F(Session, ABadHeaderOrAPeerCloseStopsTheSession) {
    const BadStream cases[] = {
        {"type 51", tavtest::MakeServerFrame(51, 0), "无法解释的错误，重新开始..."},
        {"length 4001", tavtest::MakeServerFrame(2, 1, Bytes(4001, 0)), "无法解释的错误，重新开始..."},
        {"close mid-header", {2, 0, 0, 0, 1}, "TAVSession handle_read_header有错误！"},
        {"close mid-body", {2, 0, 0, 0, 1, 0, 0, 0, 10, 0, 0, 0, 'a', 'b'}, "in TAVSession handle_read_body"},
    };
    for (const BadStream& c : cases) {
        SCOPED_TRACE(c.name);
        CommCentralServer server;
        auto session = Start(server);
        ASSERT_TRUE(Online(session));
        ASSERT_TRUE(server.WaitForFrames(1, 5000ms));
        log_.Clear();
        server.Send(c.bytes);
        // rfind at 0 is a prefix test; the 50 ms sleep lets the partial bytes be read before the
        // server closes the newest connection.
        if (std::string(c.name).rfind("close", 0) == 0) {
            std::this_thread::sleep_for(50ms);
            server.CloseNewest();
        }
        ASSERT_TRUE(Stopped(session));
        EXPECT_TRUE(log_.Contains(c.line)) << log_.Text();
        // actions_ is shared by every case's session, so this also shows no earlier case acted on
        // a command.
        EXPECT_TRUE(actions_->Calls().empty());
    }
}

// resolve fails at once, before any start, with a system_error whose message begins with
// "resolve".
TEST_F(Session, AnUnresolvableServerThrowsFromResolve) {
    auto session = std::make_shared<TAVSession>(io_.io(), ssl_, Options());
    try {
        session->resolve("127.0.0.1", "no-such-service-name");
        FAIL() << "resolve did not throw";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("resolve", 0), 0u) << e.what();
    }
}

// The session is pointed at a port from FreeTcpPort instead of the server's; the failed connect
// must stop it before the line logged after connecting.
TEST_F(Session, ConnectFailureStopsTheSession) {
    CommCentralServer server;
    const std::string port = server.port_text();
    auto session = std::make_shared<TAVSession>(io_.io(), ssl_, Options());
    session->resolve("127.0.0.1", std::to_string(tavtest::FreeTcpPort()));
    session->start();
    EXPECT_TRUE(Stopped(session));
    EXPECT_FALSE(log_.Contains("在处理连接！"));
}

// Cycles alternate a local stop for even i and a close by the server for odd i; afterwards the fd
// and thread counts must equal those taken after one warm-up cycle.
TEST_F(Session, TwoHundredConnectAndDropCyclesLeakNoSocketOrThread) {
    CommCentralServer server;
    // Warm up once so lazily made library state is not counted as a leak.
    {
        auto s = Start(server);
        ASSERT_TRUE(Online(s));
        s->stop();
    }
    // Waiting for the warm-up session's destructor and connection end keeps both out of the
    // baseline counts.
    ASSERT_TRUE(Eventually([&] { return log_.Count("~TAVSession called") == 1; }, 5000ms));
    ASSERT_TRUE(server.WaitForEnded(1, 5000ms));
    const std::size_t fds = CountEntries("/proc/self/fd");
    const std::size_t threads = CountEntries("/proc/self/task");

    for (int i = 0; i < 200; ++i) {
        auto s = Start(server);
        ASSERT_TRUE(Online(s)) << "cycle " << i;
        if (i % 2 == 0) {
            s->stop();
        } else {
            // Handshakes so far are the warm-up plus cycles 0 to i, so i + 2 means this cycle's
            // handshake is done and CloseNewest hits its connection.
            ASSERT_TRUE(server.WaitForHandshakes(static_cast<std::size_t>(i + 2), 5000ms));
            server.CloseNewest();
            ASSERT_TRUE(Stopped(s)) << "cycle " << i;
        }
    }
    // Every session dies once its last handler has run.
    EXPECT_TRUE(Eventually([&] { return log_.Count("~TAVSession called") == 201; }, 10000ms))
        << log_.Count("~TAVSession called");
    // 201 is the warm-up plus the 200 cycles.
    EXPECT_TRUE(server.WaitForEnded(201, 10000ms));
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
}

}  // namespace
