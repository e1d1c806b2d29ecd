// The TCP-to-serial bridge with real TCP clients and a pty as the line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "support/bridge_clients.h"
#include "bridge_fixture.h"
#include "serial/sp_dev.h"
#include "serial/tcp2sp_session.h"
#include "support/heap_in_use.h"
#include "support/stdout_capture.h"
#include "support/test_support.h"

namespace bridgetest {
namespace {

using tavtest::LineCall;

Bytes Pattern(std::size_t n, unsigned seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + seed) & 0xFF);
    return b;
}

class Tcp2SpBridge : public BridgeFixture {
protected:
    // A bridge for port `index` at 9600 bit/s. It listens on TCP port 0, so
    // that the system gives it a port no other program can take first;
    // clients find it through local_port().
    std::shared_ptr<Tcp2SpSession> StartBridge(int index) {
        auto bridge = std::make_shared<Tcp2SpSession>(io_, 0, index, 9600, *registry_);
        bridge->start();
        return bridge;
    }

    // The bridge serves a client once the port has it as its bridge: wait
    // for the first line bytes to reach the client.
    static bool Served(TcpClient& client, tavtest::PtyPair& line) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            line.Send({0x5A});
            if (client.Receive(1, 250ms) == Bytes{0x5A}) return true;
        }
        return false;
    }
};

TEST_F(Tcp2SpBridge, ClientChunksGoToTheLineAndLineTrafficComesBack) {
    UseLines({0});
    auto bridge = StartBridge(0);
    TcpClient client(bridge->local_port());
    ASSERT_TRUE(client.connected());

    // The first chunk opens the port at the bridge's bit rate, 8N1.
    ASSERT_TRUE(client.Send({0x01, 0x03, 0x00}));
    EXPECT_EQ(Line(0).Receive(3, 3s), (Bytes{0x01, 0x03, 0x00}));
    EXPECT_EQ(registry_->GetBaudRate(0), 9600);

    Line(0).Send({0x00, 0x0A, 0xFF});
    EXPECT_EQ(client.Receive(3, 3s), (Bytes{0x00, 0x0A, 0xFF}));

    // 10,000 bytes at once: in order on the line, in writes of at most
    // 4096 bytes, and none of them echoed back to the client.
    ops_.Clear();
    const Bytes big = Pattern(10000);
    ASSERT_TRUE(client.Send(big));
    EXPECT_EQ(Line(0).Receive(big.size(), 5s), big);
    for (const LineCall& w : ops_.Calls(LineCall::Write)) EXPECT_LE(w.bytes.size(), 4096u);
    EXPECT_TRUE(client.ReceiveUntilQuiet(500ms).empty());
}

TEST_F(Tcp2SpBridge, OnlyTheClientsOwnChunkIsHeldBack) {
    UseLines({0});
    auto bridge = StartBridge(0);
    ASSERT_EQ(registry_->OpenSP(0, 9600, 8, 1), 1);
    TcpClient client(bridge->local_port());
    ASSERT_TRUE(Served(client, Line(0)));

    // Another part of the daemon holds the port, so the client's chunk
    // waits for the line. Meanwhile the device answers and another writer
    // writes: both still reach the client.
    std::thread hold([this] { registry_->DelayData(0, 2000); });  // 1 s
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(client.Send({'o', 'w', 'n'}));
    std::this_thread::sleep_for(100ms);
    Line(0).Send({0xAA, 0xBB});
    EXPECT_EQ(client.Receive(2, 3s), (Bytes{0xAA, 0xBB}));
    std::thread other([this] {
        const unsigned char cmd[] = {0x10, 0x20};
        registry_->WriteSP(0, cmd, 2, kParityNone);
    });
    EXPECT_EQ(client.Receive(2, 3s), (Bytes{0x10, 0x20}));
    hold.join();
    other.join();

    Bytes line = Line(0).Receive(5, 3s);
    std::sort(line.begin(), line.end());
    Bytes expected{'o', 'w', 'n', 0x10, 0x20};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(line, expected);
    EXPECT_TRUE(client.ReceiveUntilQuiet(500ms).empty()) << "the client's own bytes came back";
}

TEST_F(Tcp2SpBridge, OneClientAtATimeAndNothingKeptBetweenThem) {
    UseLines({1});
    auto bridge = StartBridge(1);
    ASSERT_EQ(registry_->OpenSP(1, 9600, 8, 1), 1);
    auto first = std::make_unique<TcpClient>(bridge->local_port());
    ASSERT_TRUE(Served(*first, Line(1)));

    // The second connection completes in the backlog but is not served.
    TcpClient second(bridge->local_port());
    ASSERT_TRUE(second.connected());
    ASSERT_TRUE(second.Send({'2'}));
    EXPECT_TRUE(Line(1).ReceiveUntilQuiet(500ms).empty());
    Line(1).Send({0x11});
    EXPECT_EQ(first->Receive(1, 3s), Bytes{0x11});
    EXPECT_TRUE(second.ReceiveUntilQuiet(300ms).empty());

    // The first leaves: the second is served, its waiting chunk included.
    first.reset();
    EXPECT_EQ(Line(1).Receive(1, 3s), Bytes{'2'});
    ASSERT_TRUE(Served(second, Line(1)));

    // Traffic while nobody is connected is not kept for the next client.
    second.Close();
    std::this_thread::sleep_for(300ms);
    Line(1).Send({0x77, 0x77});
    std::this_thread::sleep_for(500ms);  // the port has read and dropped it
    TcpClient third(bridge->local_port());
    ASSERT_TRUE(Served(third, Line(1)));
    EXPECT_TRUE(third.ReceiveUntilQuiet(300ms).empty());
}

TEST_F(Tcp2SpBridge, ClientThatStopsReadingIsClosedAndTheNextIsServed) {
    UseLines({0});
    auto bridge = StartBridge(0);
    ASSERT_EQ(registry_->OpenSP(0, 115200, 8, 1), 1);
    TcpClient slow(bridge->local_port(), 4096);
    ASSERT_TRUE(Served(slow, Line(0)));

    // Others write a lot to the port; the copies pile up for a client that
    // reads nothing, until the bridge gives up on it.
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        while (!stop) Line(0).ReceiveUntilQuiet(50ms);
    });
    // As much as it takes: how much the kernel buffers for a client that
    // reads nothing, and how fast the line passes it on, vary.
    const Bytes chunk = Pattern(4096);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    bool closed = false;
    {
        tavtest::StdoutCapture out;
        while (!closed && std::chrono::steady_clock::now() < give_up) {
            for (int i = 0; i < 100; ++i)
                registry_->WriteSP(0, chunk.data(), static_cast<int>(chunk.size()), kParityNone);
            closed = out.Text().find("client does not keep up") != std::string::npos;
        }
    }
    stop = true;
    drain.join();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(slow.WaitClosed(10s));

    TcpClient next(bridge->local_port());
    EXPECT_TRUE(Served(next, Line(0)));
}

TEST_F(Tcp2SpBridge, ResetDuringTrafficLeadsToExactlyOneNewAccept) {
    UseLines({0});
    auto bridge = StartBridge(0);
    ASSERT_EQ(registry_->OpenSP(0, 115200, 8, 1), 1);
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        while (!stop) Line(0).ReceiveUntilQuiet(50ms);
    });
    for (int round = 0; round < 3; ++round) {
        TcpClient client(bridge->local_port());
        ASSERT_TRUE(Served(client, Line(0))) << round;
        // Copies flowing to the client and a chunk from it when it vanishes:
        // its read and its write may both fail.
        const Bytes chunk = Pattern(2048);
        for (int i = 0; i < 20; ++i) registry_->WriteSP(0, chunk.data(), 2048, kParityNone);
        client.Send({0x42});
        client.Close(true);
    }
    stop = true;
    drain.join();
    Line(0).ReceiveUntilQuiet(300ms);
    TcpClient last(bridge->local_port());
    ASSERT_TRUE(Served(last, Line(0)));
    ASSERT_TRUE(last.Send({0x99}));
    EXPECT_EQ(Line(0).Receive(1, 3s), Bytes{0x99});
}

TEST_F(Tcp2SpBridge, ClientAheadOfASlowLineIsHeldBackAndLosesNothing) {
    UseLines({0});
    auto bridge = StartBridge(0);
    TcpClient client(bridge->local_port());
    ASSERT_TRUE(client.connected());
    // Far more than the bridge queues for a line: it must stop reading the
    // socket and start again as the line takes the chunks.
    const Bytes data = Pattern(256 * 1024, 3);
    std::thread sender([&] { client.SendFor(data.data(), data.size(), 60s); });
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (got.size() < data.size() && std::chrono::steady_clock::now() < end) {
        const Bytes part = Line(0).Receive(std::min<std::size_t>(2048, data.size() - got.size()), 1s);
        got.insert(got.end(), part.begin(), part.end());
        std::this_thread::sleep_for(5ms);  // a line slower than the client
    }
    sender.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes lost or out of order";
    EXPECT_TRUE(client.ReceiveUntilQuiet(300ms).empty()) << "the client's own bytes came back";
}

// A meter polled on the sample context, as the driver manager polls its
// devices: a request every `period`, whatever else the threads are doing.
class SamplePoller {
public:
    SamplePoller(boost::asio::io_context& io, DevManager& registry, int index, std::chrono::milliseconds period)
        : state_(std::make_shared<State>(io, registry, index, period)) {
        Arm(state_);
    }
    ~SamplePoller() {
        state_->stop = true;
        boost::asio::post(state_->timer.get_executor(), [s = state_] { s->timer.cancel(); });
    }

private:
    struct State {
        State(boost::asio::io_context& io, DevManager& r, int i, std::chrono::milliseconds p)
            : timer(io), registry(r), index(i), period(p) {}
        boost::asio::steady_timer timer;
        DevManager& registry;
        const int index;
        const std::chrono::milliseconds period;
        std::atomic<bool> stop{false};
    };
    static void Arm(const std::shared_ptr<State>& s) {
        s->timer.expires_after(s->period);
        s->timer.async_wait([s](const boost::system::error_code& ec) {
            if (ec || s->stop) return;
            const unsigned char request[] = {0x01, 0x03, 0x00, 0x00};
            if (s->registry.OpenSP(s->index, 9600, 8, 1) != 0)
                s->registry.WriteSP(s->index, request, sizeof request, kParityNone);
            Arm(s);
        });
    }
    std::shared_ptr<State> state_;
};

TEST_F(Tcp2SpBridge, FloodIntoLinesThatTakeNothingHoldsNeitherPollingNorOtherBridges) {
    // One flooded bridge for each thread of the sample context (the
    // fixture runs four): a bridge that waited on its line with one of them
    // would leave nothing for the meter and the other bridge.
    constexpr int kFlooded = 4;
    constexpr int kMeter = 4, kServed = 5;
    UseLines({0, 1, 2, 3, kMeter, kServed});
    testing::internal::CaptureStdout();  // a line that takes nothing is reported per chunk
    std::vector<std::shared_ptr<Tcp2SpSession>> flooded;
    for (int i = 0; i < kFlooded; ++i) flooded.push_back(StartBridge(i));
    auto other = StartBridge(kServed);
    tavtest::FieldDeviceSim device(Line(kMeter));
    device.AddReply({0x01, 0x03, 0x00, 0x00}, {0x01, 0x83});
    auto exchanges = [&] { return device.Exchanges().size(); };

    SamplePoller meter(io_, *registry_, kMeter, 200ms);
    std::this_thread::sleep_for(3s);
    const std::size_t normal = exchanges();
    ASSERT_GE(normal, 5u) << "the meter is not polled even without a flood";

    // 10 MB into each bridge whose line nobody reads.
    const Bytes data = Pattern(10 << 20);
    std::atomic<bool> stop{false};
    std::atomic<int> held{0};  // flooders whose sends the bridge holds back
    std::vector<std::thread> flooders;
    for (int i = 0; i < kFlooded; ++i) {
        flooders.emplace_back([&, port = flooded[i]->local_port()] {
            TcpClient client(port);
            std::size_t sent = 0;
            bool counted = false;
            while (!stop && client.connected() && sent < data.size()) {
                const std::size_t n = client.SendFor(data.data() + sent, data.size() - sent, 100ms);
                sent += n;
                // A send cut short by its time limit: its line's queue is full.
                if (!counted && client.connected() && sent < data.size()) {
                    counted = true;
                    ++held;
                }
            }
            client.Close(true);
        });
    }
    EXPECT_TRUE(tavtest::Eventually([&] { return held == kFlooded; }, 30s)) << held << " flooders held back";

    const std::size_t before = exchanges();
    const auto window = std::chrono::steady_clock::now();
    TcpClient client(other->local_port());
    // Its first chunk opens its port; then the line's bytes come back.
    const bool served = client.Send({0x42}) && Line(kServed).Receive(1, 5s) == Bytes{0x42} &&
                        Served(client, Line(kServed));
    std::this_thread::sleep_until(window + 3s);
    const std::size_t during = exchanges() - before;

    // Let everything go: the senders stop, the lines are read again.
    stop = true;
    for (auto& t : flooders) t.join();
    std::atomic<bool> draining{true};
    std::vector<std::thread> drains;
    for (int i = 0; i < kFlooded; ++i)
        drains.emplace_back([&, i] {
            while (draining) Line(i).ReceiveUntilQuiet(100ms);
        });
    std::this_thread::sleep_for(2s);
    draining = false;
    for (auto& t : drains) t.join();
    for (int i = 0; i < kFlooded; ++i) Line(i).ReceiveUntilQuiet(1s);
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(served) << "the other bridge did not serve its client during the flood";
    // 3 s at the normal rate would be `normal` polls; a busy machine may
    // lose some, a held pool loses them all.
    EXPECT_GE(during * 2, normal) << during << " polls during the flood, " << normal << " before";
}

using tavtest::HeapInUse;

// A client that connects, sends and leaves at once, as
// `printf ... > /dev/tcp/HOST/PORT` does. A bridge that holds its senders
// back leaves the connect waiting once the kernel's queue of connections
// is full, so every step is bounded. False when no connection was made.
bool OneShot(int port, const Bytes& bytes, std::chrono::milliseconds connect_wait) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        connected = ::poll(&p, 1, static_cast<int>(connect_wait.count())) == 1 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    std::size_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (connected && sent < bytes.size() && std::chrono::steady_clock::now() < end) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            break;
        }
    }
    ::close(fd);
    return connected;
}

// The far end reads nothing: the line's buffer is full and every port
// write waits until the port gives up on it.
void StallLine(tavtest::PtyPair& line) {
    const int fd = ::open(line.SlaveName().c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A pty still takes small writes after a large one fails, and makes
    // room again as the kernel moves what it holds to the far end's side.
    const std::vector<std::uint8_t> fill(4096, 'f');
    for (bool took = true; took;) {
        took = false;
        for (std::size_t size = fill.size(); size > 0; size /= 4)
            while (::write(fd, fill.data(), size) > 0) took = true;
        std::this_thread::sleep_for(50ms);
    }
    ::close(fd);
}

struct ChurnCase {
    const char* name;
    std::size_t bytes_per_client;
    int clients;
    // Far below what a bridge keeping each client's chunks (and with them
    // its connection) would hold: about 16 KB a 12 KiB client, 4 KB a
    // 1-byte one; and below what 1-byte chunks counted by their bytes alone
    // would make (some 40 to 70 bytes of queue entry each).
    std::size_t most_growth;
};

void PrintTo(const ChurnCase& c, std::ostream* os) { *os << c.name; }

class Tcp2SpChurn : public Tcp2SpBridge, public testing::WithParamInterface<ChurnCase> {};

// Clients that connect, send and leave, over and over, while the line takes
// nothing: what waits for the line is bounded over all of them, not per
// client, so the daemon's memory stays flat and TCP holds the later ones.
// Once the line is read, everything queued drains and a new client's bytes
// follow, after the earlier clients' and whole.
TEST_P(Tcp2SpChurn, ClientsThatSendAndLeaveAgainstAStalledLineKeepMemoryFlat) {
    const ChurnCase& c = GetParam();
    UseLines({0});
    ASSERT_EQ(registry_->OpenSP(0, 9600, 8, 1), 1);  // opening drops what the line holds
    ASSERT_NO_FATAL_FAILURE(StallLine(Line(0)));
    auto bridge = StartBridge(0);
    const int port = bridge->local_port();
    const Bytes payload(c.bytes_per_client, 'c');
    // The copies and the stalled writes are reported per chunk; nothing
    // below asserts until the output is released.
    testing::internal::CaptureStdout();

    // Enough to fill what the bridge keeps for the line and start its writer.
    int warm = 0;
    while (warm < 20 && OneShot(port, payload, 5s)) ++warm;
    ops_.Clear();
    const std::size_t before = HeapInUse();
    int made = 0;
    for (int failed_in_a_row = 0; made < c.clients && failed_in_a_row < 10;) {
        if (OneShot(port, payload, 100ms)) {
            ++made;
            failed_in_a_row = 0;
        } else {
            ++failed_in_a_row;  // every connection the kernel queues is taken
        }
    }
    // A bridge that took the clients in would still be getting through
    // them: look for a while; the bound holds at any moment.
    std::size_t highest = 0;
    for (int look = 0; look < 10; ++look) {
        ops_.Clear();
        highest = std::max(highest, HeapInUse());
        std::this_thread::sleep_for(100ms);
    }

    // The line is read again: the new client's bytes come after what
    // waited, and whole.
    const Bytes marker{'N', 'E', 'W', 0x00, 0xFF, 'N', 'E', 'W'};
    std::atomic<bool> sent{false};
    std::thread newcomer([&] { sent = OneShot(port, marker, 60s); });
    Bytes tail;
    std::size_t drained = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        const Bytes part = Line(0).Receive(65536, 200ms);
        drained += part.size();
        tail.insert(tail.end(), part.begin(), part.end());
        if (tail.size() > 4096) tail.erase(tail.begin(), tail.end() - 4096);
        ops_.Clear();  // the recorder keeps every write's bytes
        if (tail.size() >= marker.size() && std::equal(marker.begin(), marker.end(), tail.end() - marker.size()))
            break;
    }
    newcomer.join();
    const Bytes after = Line(0).ReceiveUntilQuiet(300ms);
    testing::internal::GetCapturedStdout();

    ASSERT_EQ(warm, 20);
    EXPECT_GE(made, 100) << "the clients were held back from the start";
    EXPECT_LT(highest, before + c.most_growth)
        << made << " clients grew the heap from " << before << " to " << highest << " bytes";
    ASSERT_TRUE(sent);
    ASSERT_GE(tail.size(), marker.size()) << "nothing reached the line";
    const Bytes last(tail.end() - static_cast<std::ptrdiff_t>(marker.size()), tail.end());
    EXPECT_EQ(last, marker) << drained << " bytes reached the line, the new client's not last";
    const auto first_new =
        std::find_if(tail.begin(), tail.end(), [](std::uint8_t b) { return b != 'c' && b != 'f'; });
    EXPECT_EQ(tail.end() - first_new, static_cast<std::ptrdiff_t>(marker.size()))
        << "the new client's bytes came mixed with the earlier ones";
    EXPECT_TRUE(after.empty()) << after.size() << " bytes after the new client's";
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, Tcp2SpChurn,
    testing::Values(ChurnCase{"TwelveKiBEach", 12 * 1024, 3000, 1 << 20},
                    // Many tiny chunks must not hold many objects either.
                    ChurnCase{"OneByteEach", 1, 4000, 64 * 1024}),
    [](const testing::TestParamInfo<ChurnCase>& info) { return std::string(info.param.name); });

// Clients that send and leave at once while another part of the daemon
// holds the port: far more than the bridge keeps for the line, so it stops
// reading and accepting. Every byte of every client still reaches the
// line, client after client, in order.
TEST_F(Tcp2SpBridge, BytesOfClientsThatLeftReachTheLineInOrder) {
    UseLines({0});
    auto bridge = StartBridge(0);
    ASSERT_EQ(registry_->OpenSP(0, 9600, 8, 1), 1);
    std::thread hold([this] { registry_->DelayData(0, 4000); });  // 2 s
    std::this_thread::sleep_for(100ms);
    Bytes expected;
    int made = 0;
    for (unsigned i = 0; i < 8; ++i) {
        const Bytes payload = Pattern(10 * 1024 + i * 100, i);
        made += OneShot(bridge->local_port(), payload, 5s);
        expected.insert(expected.end(), payload.begin(), payload.end());
    }
    const Bytes got = Line(0).Receive(expected.size(), 30s);
    hold.join();
    EXPECT_EQ(made, 8);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "bytes lost or out of order";
}

// The bridge closes a client that does not read the port's traffic while
// that client's chunks fill the line queue: the next client waits in the
// listen backlog until the line takes more, and is then served.
TEST_F(Tcp2SpBridge, ClientClosedWhileTheLineQueueIsFullLetsTheNextIn) {
    UseLines({0});
    auto bridge = StartBridge(0);
    ASSERT_EQ(registry_->OpenSP(0, 115200, 8, 1), 1);
    ASSERT_NO_FATAL_FAILURE(StallLine(Line(0)));
    testing::internal::CaptureStdout();  // the stalled writes are reported per chunk

    // The hog sends until TCP holds it back: the line queue is full.
    TcpClient hog(bridge->local_port(), 4096);
    const Bytes filler(64 * 1024, 'h');
    bool held = false;
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         !held && hog.connected() && std::chrono::steady_clock::now() < end;)
        held = hog.SendFor(filler.data(), filler.size(), 200ms) < filler.size();
    // A megabyte written to the port: its copy alone is more than a client
    // may fall behind, so the bridge closes the hog at once.
    const Bytes big = Pattern(1 << 20);
    std::thread writer([&] { registry_->WriteSP(0, big.data(), static_cast<int>(big.size()), kParityNone); });
    const bool hog_closed = held && hog.WaitClosed(10s);

    // From now on the line is read.
    const Bytes marker{'N', 'E', 'X', 'T'};
    std::atomic<bool> stop{false}, marker_seen{false};
    std::thread drain([&] {
        Bytes tail;
        while (!stop && !marker_seen) {
            const Bytes part = Line(0).Receive(65536, 50ms);
            // Another writer's megabyte may come before or after it.
            tail.insert(tail.end(), part.begin(), part.end());
            marker_seen = std::search(tail.begin(), tail.end(), marker.begin(), marker.end()) != tail.end();
            if (tail.size() > 64) tail.erase(tail.begin(), tail.end() - 64);
        }
    });
    TcpClient next(bridge->local_port());
    const bool sent = next.Send(marker);
    const bool served = tavtest::Eventually([&] { return marker_seen.load(); }, 30s);
    stop = true;
    drain.join();
    writer.join();
    testing::internal::GetCapturedStdout();

    ASSERT_TRUE(held) << "the bridge never held the hog back";
    ASSERT_TRUE(hog_closed) << "the hog was not closed for falling behind";
    ASSERT_TRUE(sent);
    EXPECT_TRUE(served) << "the next client's bytes never reached the line";
}

TEST_F(Tcp2SpBridge, PortInUseThrowsNamingBind) {
    UseLines({0});
    auto first = StartBridge(0);
    try {
        Tcp2SpSession second(io_, first->local_port(), 0, 9600, *registry_);
        FAIL() << "a second bridge bound the same port";
    } catch (const boost::system::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("bind"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace bridgetest
