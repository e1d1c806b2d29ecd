// The WebSocket serial monitor with real WebSocket clients (Beast here,
// python3-websockets as an independent implementation) and pty lines.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "support/bridge_clients.h"
#include "bridge_fixture.h"
#include "serial/ws_listener.h"
#include "serial/ws_session.h"
#include "support/test_support.h"

namespace bridgetest {
namespace {

// Each case feeds text to ParsePortNumber. Leading whitespace is skipped, one optional sign is
// taken, and digits are read until the first non-digit. Text with no digit right after the sign
// gives 0, which is why "- 4" and "+" give 0. Values outside int clamp to INT_MAX or INT_MIN, so
// "99999999999999999999999" and "-4294967289" land on the limits.
TEST(WsPortNumber, ReadsLikeADecimalNumberAndSaturates) {
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"7", 7},
        {" 12abc", 12},
        {"\t\n 3", 3},
        {"+5", 5},
        {"-3", -3},
        {"0", 0},
        {"30", 30},
        {"abc", 0},
        {"", 0},
        {"+", 0},
        {"- 4", 0},
        {"0029", 29},
        {"4294967303", INT_MAX},  // 2^32 + 7 must not wrap to 7
        {"99999999999999999999999", INT_MAX},
        {"-4294967289", INT_MIN},
    };
    // The case's text is quoted in the message, so a failure shows which input broke, including
    // the empty one.
    for (const auto& c : cases) EXPECT_EQ(ws_monitor::ParsePortNumber(c.text), c.expected) << '"' << c.text << '"';
}

// Standard error goes to a file while this exists; lines printed on other
// threads can be looked at as they come.
class StderrWatch {
public:
    // The flush comes first, so output buffered before the watch still goes to the old stderr. The
    // file's name is unlinked at once: the open descriptor keeps it alive, and it vanishes with
    // the last close. dup(2) keeps the real stderr for the destructor.
    StderrWatch() {
        std::fflush(stderr);
        char name[] = "/tmp/tav-stderr-XXXXXX";
        file_ = ::mkstemp(name);
        ::unlink(name);
        saved_ = ::dup(2);
        ::dup2(file_, 2);
    }
    // Flushing before dup2 puts everything written during the watch into the file rather than onto
    // the restored stream.
    ~StderrWatch() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(file_);
    }
    // A copy would close the same two descriptors and restore fd 2 a second time, so copying is
    // disabled.
    StderrWatch(const StderrWatch&) = delete;
    StderrWatch& operator=(const StderrWatch&) = delete;

    // Polls Text() every 20 ms. The search runs before the deadline check, so text that arrives
    // right at the end still counts. It returns false only once the deadline has passed without a
    // match.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (Text().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // Reads the whole file from offset 0 with pread on each call. pread does not move the file
    // offset, which fd 2 shares through dup2, so writers keep appending where they were.
    std::string Text() const {
        std::string text;
        char buf[4096];
        ssize_t n;
        for (off_t off = 0; (n = ::pread(file_, buf, sizeof buf, off)) > 0; off += n) text.append(buf, n);
        return text;
    }

private:
    int file_ = -1;
    int saved_ = -1;
};

class WsMonitor : public BridgeFixture {
protected:
    // Port 0 lets the system pick a free port, found through local_port(). The listener is already
    // running when it is returned, so clients may connect at once.
    std::shared_ptr<ws_listener> StartListener(ws_monitor::Limits limits = {}, int port = 0) {
        const auto endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                             static_cast<unsigned short>(port));
        auto listener = std::make_shared<ws_listener>(io_, endpoint, *registry_, limits);
        listener->run();
        return listener;
    }

    // Selects port `number` and waits for the reply.
    static void Select(WsClient& client, int number) {
        ASSERT_TRUE(client.Send(std::to_string(number)));
        EXPECT_EQ(client.Next(3s), "Switch To Sp:" + std::to_string(number));
    }

    // WriteSP returns 1 on success. Asserting it keeps a failed write from looking like a missing
    // copy.
    void Write(int index, const Bytes& bytes) {
        ASSERT_EQ(registry_->WriteSP(index, bytes.data(), static_cast<int>(bytes.size()), kParityNone), 1);
    }

    // True when a write to the port is copied to a watcher: the port says
    // "before spdev send:" only then.
    bool Watched(int index) {
        // The probe really writes 0x00 to the port, so a watching client receives "SEND: 00 " and
        // must consume it, as the reset case below does.
        testing::internal::CaptureStdout();
        Write(index, {0x00});
        return testing::internal::GetCapturedStdout().find("before spdev send:") != std::string::npos;
    }
};

// Copies are upper-case hex with a space after each byte. Writes to the port are tagged SEND and
// bytes read from the line are tagged RECV.
TEST_F(WsMonitor, SelectedPortsTrafficArrivesAsTextInOrder) {
    UseLines({6});
    ASSERT_EQ(registry_->OpenSP(6, 9600, 8, 1), 1);
    auto listener = StartListener();
    WsClient client;
    std::string server;
    ASSERT_TRUE(client.Connect(listener->local_port(), &server));
    EXPECT_EQ(server, "Boost.Beast/290 websocket-server-async");

    testing::internal::CaptureStdout();
    ASSERT_TRUE(client.Send("7"));
    EXPECT_EQ(client.Next(3s), "Switch To Sp:7");
    Write(6, {0x01, 0x03, 0x02, 0x00, 0x1A});
    EXPECT_EQ(client.Next(3s), "SEND: 01 03 02 00 1A ");
    Line(6).Send({0x00, 0x0A, 0xFF});
    EXPECT_EQ(client.Next(3s), "RECV: 00 0A FF ");
    Write(6, {0x42});
    EXPECT_EQ(client.Next(3s), "SEND: 42 ");
    // Without this pause the capture could end before the completion line is printed, and the last
    // check would fail at random.
    std::this_thread::sleep_for(200ms);  // the last write's completion line
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Switch To Sp:7\n"), std::string::npos) << out;
    EXPECT_NE(out.find("before ws_session::send RECV: 00 0A FF \n"), std::string::npos) << out;
    EXPECT_NE(out.find("after ws_session::send system:0\n"), std::string::npos) << out;
}

// Only 1 to 29 select a port. "4294967298" saturates to INT_MAX and so is ignored like "30".
// Invalid messages get no reply, and they neither set a first selection nor drop a current one.
TEST_F(WsMonitor, MessagesWithoutAValidNumberKeepTheSelection) {
    UseLines({1, 28});
    auto listener = StartListener();
    WsClient client;
    ASSERT_TRUE(client.Connect(listener->local_port()));
    for (const char* ignored : {"0", "30", "-3", "abc", "", "4294967298"}) ASSERT_TRUE(client.Send(ignored));
    EXPECT_FALSE(client.Next(300ms)) << "a reply without a valid number";
    EXPECT_FALSE(Watched(1));

    ASSERT_TRUE(client.Send(" 2abc"));
    EXPECT_EQ(client.Next(3s), "Switch To Sp:2");
    for (const char* ignored : {"0", "30", "-3", "abc", "", "4294967298"}) ASSERT_TRUE(client.Send(ignored));
    Write(1, {0x55});
    EXPECT_EQ(client.Next(3s), "SEND: 55 ");

    // 29 is answered whatever the board has.
    Select(client, 29);
    Select(client, 29);  // the same port again: released, registered, answered
    Write(28, {0x29});
    EXPECT_EQ(client.Next(3s), "SEND: 29 ");
}

TEST_F(WsMonitor, SwitchingPortsStopsTheOldPortsCopiesBeforeTheReply) {
    UseLines({0, 1});
    ASSERT_EQ(registry_->OpenSP(0, 115200, 8, 1), 1);
    auto listener = StartListener();
    WsClient client;
    ASSERT_TRUE(client.Connect(listener->local_port()));
    Select(client, 1);

    // Port 1 keeps writing while the client switches to port 2.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            const unsigned char b[] = {0x01};
            registry_->WriteSP(0, b, 1, kParityNone);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(client.Send("2"));
    std::optional<std::string> m;
    // The empty body discards copies queued before the switch until the reply appears.
    while ((m = client.Next(3s)) && *m == "SEND: 01 ") {
    }
    ASSERT_EQ(m, "Switch To Sp:2");
    Write(1, {0x02});
    EXPECT_EQ(client.Next(3s), "SEND: 02 ") << "an old port's copy after the reply";
    stop = true;
    writer.join();
    EXPECT_FALSE(client.Next(300ms));
}

TEST_F(WsMonitor, TheLaterOfTwoWatchersGetsThePortAndLeavingClearsIt) {
    UseLines({2, 3});
    auto listener = StartListener();
    WsClient early, late;
    ASSERT_TRUE(early.Connect(listener->local_port()));
    ASSERT_TRUE(late.Connect(listener->local_port()));
    Select(early, 3);
    Select(late, 3);
    Write(2, {0x33});
    EXPECT_EQ(late.Next(3s), "SEND: 33 ");
    EXPECT_FALSE(early.Next(300ms));

    // The earlier one switching away releases the port for both.
    Select(early, 4);
    EXPECT_FALSE(Watched(2));
    EXPECT_FALSE(late.Next(300ms));
}

TEST_F(WsMonitor, CloseFrameLeavesSilentlyAResetIsReportedBothClearThePort) {
    UseLines({4});
    auto listener = StartListener();
    {
        WsClient client;
        ASSERT_TRUE(client.Connect(listener->local_port()));
        Select(client, 5);
        ASSERT_TRUE(Watched(4));
        StderrWatch err;
        client.CloseFrame();
        ASSERT_TRUE(client.WaitEnded(3s));
        std::this_thread::sleep_for(200ms);
        // A close frame ends the session without writing anything to stderr.
        EXPECT_EQ(err.Text(), "");
        EXPECT_FALSE(Watched(4));
    }
    {
        WsClient client;
        ASSERT_TRUE(client.Connect(listener->local_port()));
        Select(client, 5);
        ASSERT_TRUE(Watched(4));
        EXPECT_TRUE(client.Next(3s));  // the copy of that write
        StderrWatch err;
        client.Reset();
        // Waiting for a newline means the whole report line is present before its prefix is
        // checked.
        EXPECT_TRUE(err.WaitFor("\n", 3s));
        EXPECT_EQ(err.Text().rfind("read: ", 0), 0u) << err.Text();
        EXPECT_FALSE(Watched(4));
    }
}

// The 200-character message ends the session with a "read: " report. The raw TCP client never
// sends a handshake, so after the 1 s limit it is closed with an "accept: " report.
TEST_F(WsMonitor, LongMessagesAndSilentHandshakesEndTheSession) {
    UseLines({0});
    ws_monitor::Limits limits;
    limits.handshake_timeout = std::chrono::seconds(1);
    auto listener = StartListener(limits);

    StderrWatch err;
    WsClient talker;
    ASSERT_TRUE(talker.Connect(listener->local_port()));
    ASSERT_TRUE(talker.Send(std::string(200, '1')));
    EXPECT_TRUE(talker.WaitEnded(3s));
    EXPECT_TRUE(err.WaitFor("read: ", 3s)) << err.Text();

    TcpClient silent(listener->local_port());
    ASSERT_TRUE(silent.connected());
    EXPECT_TRUE(silent.WaitClosed(10s));
    EXPECT_TRUE(err.WaitFor("accept: ", 3s)) << err.Text();
}

TEST_F(WsMonitor, ClientThatFallsBehindLosesCopiesNotTheDaemonsMemory) {
    UseLines({0});
    ASSERT_EQ(registry_->OpenSP(0, 115200, 8, 1), 1);
    ws_monitor::Limits limits;
    limits.max_queued = 8;
    auto listener = StartListener(limits);
    WsClient slow;
    ASSERT_TRUE(slow.Connect(listener->local_port(), nullptr, false, 4096));
    ASSERT_TRUE(slow.Send("1"));

    std::atomic<bool> stop{false};
    // The line is drained so the port's writes keep completing and the copies keep coming.
    std::thread drain([&] {
        while (!stop) Line(0).ReceiveUntilQuiet(50ms);
    });
    const Bytes chunk(2048, 0x5A);
    bool dropped = false;
    // Each round writes 100 chunks of 2 KiB, 200 KiB in all. The loop stops as soon as the port
    // reports a dropped copy, after at most 20 rounds.
    for (int round = 0; round < 20 && !dropped; ++round) {
        testing::internal::CaptureStdout();
        for (int i = 0; i < 100; ++i)
            registry_->WriteSP(0, chunk.data(), static_cast<int>(chunk.size()), kParityNone);
        dropped = testing::internal::GetCapturedStdout().find("traffic copy dropped") != std::string::npos;
    }
    stop = true;
    drain.join();
    EXPECT_TRUE(dropped);
    // The port itself went on: another client still gets its copies.
    WsClient other;
    ASSERT_TRUE(other.Connect(listener->local_port()));
    Select(other, 1);
    Write(0, {0x01});
    EXPECT_EQ(other.Next(3s), "SEND: 01 ");
}

// A client that keeps selecting a port and never reads: every selection
// asks for a reply. Once its queue is full the session is closed, so its
// replies cannot pile up in the daemon.
TEST_F(WsMonitor, ClientThatSelectsWithoutReadingIsClosedAtAFullQueue) {
    UseLines({0});
    ws_monitor::Limits limits;
    limits.max_queued = 8;
    auto listener = StartListener(limits);
    WsClient flood;
    ASSERT_TRUE(flood.Connect(listener->local_port(), nullptr, false, 4096));
    ASSERT_EQ(listener->open_sessions(), 1);

    StderrWatch err;
    testing::internal::CaptureStdout();  // one reply line per selection
    // Loopback buffers take some hundreds of KiB of replies before the
    // queue starts to grow; far fewer messages than this fill it.
    constexpr int kBound = 400000;
    int sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (sent < kBound && std::chrono::steady_clock::now() < deadline && flood.Send("1")) ++sent;
    testing::internal::GetCapturedStdout();
    EXPECT_LT(sent, kBound) << "the session still takes selections";
    EXPECT_TRUE(err.WaitFor("client does not read its replies, session closed\n", 3s)) << err.Text();
    // The session count falls to 0 only once the closed session's handlers have let it go.
    EXPECT_TRUE(tavtest::Eventually([&] { return listener->open_sessions() == 0; }, 5s))
        << "the closed session is still held";
    EXPECT_FALSE(Watched(0));

    // The monitor goes on for others.
    WsClient other;
    ASSERT_TRUE(other.Connect(listener->local_port()));
    Select(other, 1);
    Write(0, {0x07});
    EXPECT_EQ(other.Next(3s), "SEND: 07 ");
}

TEST_F(WsMonitor, AtMostSixteenSessionsAtOnce) {
    UseLines({0});
    auto listener = StartListener();
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(std::make_unique<WsClient>());
        ASSERT_TRUE(clients.back()->Connect(listener->local_port())) << i;
    }
    {
        StderrWatch err;
        WsClient extra;
        // The 17th connection fails while 16 are open, and the refusal is reported on stderr.
        EXPECT_FALSE(extra.Connect(listener->local_port()));
        EXPECT_TRUE(err.WaitFor("connection refused", 3s)) << err.Text();
    }

    clients.front()->CloseFrame();
    ASSERT_TRUE(clients.front()->WaitEnded(3s));
    clients.erase(clients.begin());
    // The ended session goes once its last handler lets go.
    for (int i = 0; i < 50 && listener->open_sessions() > 15; ++i) std::this_thread::sleep_for(50ms);
    WsClient next;
    ASSERT_TRUE(next.Connect(listener->local_port()));
    Select(next, 1);
}

TEST_F(WsMonitor, PortInUseIsReportedAndNothingSpins) {
    UseLines({0});
    auto first = StartListener();
    StderrWatch err;
    // Unlike the TCP bridge, a listener whose bind fails does not throw. It reports "bind: " on
    // stderr and stays not listening.
    auto second = StartListener({}, first->local_port());
    // The pause leaves time for an accept loop to show itself in stderr, if one had started.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(second->listening());
    EXPECT_EQ(err.Text().rfind("bind: ", 0), 0u) << err.Text();
    EXPECT_EQ(err.Text().find("accept"), std::string::npos) << err.Text();
    // The first one still serves.
    WsClient client;
    ASSERT_TRUE(client.Connect(first->local_port()));
    Select(client, 1);
}

TEST_F(WsMonitor, IndependentPythonClientSeesHandshakeReplyAndTraffic) {
    UseLines({2});
    auto listener = StartListener();
    tavtest::ProcessOptions options;
    options.program = "/usr/bin/python3";
    options.args = {WS_PY_CLIENT, std::to_string(listener->local_port()), "3"};
    tavtest::ChildProcess client(options);
    // The client prints "selected" only after the reply, so writing before that could give no
    // copy.
    ASSERT_TRUE(client.WaitForOutput("selected\n", 10s)) << client.Out() << client.Err();
    Write(2, {0xDE, 0xAD});
    ASSERT_TRUE(client.WaitForExit(10s)) << client.Out() << client.Err();
    EXPECT_EQ(client.Status(), 0) << client.Err();
    // The exact output matches the Beast client's server header, reply and traffic line, seen
    // through a separate WebSocket implementation.
    EXPECT_EQ(client.Out(),
              "server: Boost.Beast/290 websocket-server-async\n"
              "reply: Switch To Sp:3\n"
              "selected\n"
              "traffic: SEND: DE AD \n")
        << client.Err();
}

}  // namespace
}  // namespace bridgetest
