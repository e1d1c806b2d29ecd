// ActivePlainTAVSession against a real TCP server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "serial/active_plain_tav_session.h"
#include "support/driver_tcp_peer.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using drivertest::TcpPeer;
using Bytes = std::vector<unsigned char>;

// Records what a session reports.
class RecordingSink : public NetworkSPSink {
public:
    // Only weak pointers are kept, so registering never extends a session's life; Ends depends on
    // that.
    void AddNetworkSession(const std::shared_ptr<ActivePlainTAVSession>& session) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.push_back(session);
    }
    // Called from the io_context threads, possibly several at once, hence the lock. A server's
    // bytes may arrive over several calls, so the data is concatenated and the port is recorded
    // once per call.
    void OnSPData(int port, const unsigned char* bytes, std::size_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ports_.push_back(port);
        data_.insert(data_.end(), bytes, bytes + length);
    }
    // Counts every session ever registered, expired ones included, so the count only grows.
    std::size_t Registered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sessions_.size();
    }
    Bytes Data() {
        std::lock_guard<std::mutex> lock(mutex_);
        return data_;
    }
    std::vector<int> Ports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ports_;
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<ActivePlainTAVSession>> sessions_;
    std::vector<int> ports_;
    Bytes data_;
};

// A session that shows each block it puts on its write queue.
class ObservedSession : public ActivePlainTAVSession {
public:
    using ActivePlainTAVSession::ActivePlainTAVSession;
    std::vector<Bytes> Blocks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocks_;
    }

protected:
    // A copy of each block is recorded under the lock before the base class queues it. The lock is
    // released first, so the base write path never runs while this mutex is held.
    void QueueWrite(Block block) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            blocks_.push_back(*block);
        }
        ActivePlainTAVSession::QueueWrite(block);
    }

private:
    std::mutex mutex_;
    std::vector<Bytes> blocks_;
};

using tavtest::Eventually;

class NetworkSessionTest : public ::testing::Test {
protected:
    // Three threads run io_, so a session's handlers can run concurrently, as in the daemon.
    // guard_ keeps run() from returning while no work is pending.
    void SetUp() override {
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // The guard is dropped and the context stopped before joining; otherwise run() would not
    // return and join would block.
    void TearDown() override {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // The session must be owned by a shared_ptr before Connect (see
    // ASessionNotOwnedBySharedPtrCannotConnect). The wait is for the registration count to rise
    // past the last seen value, so each call waits for its own session. It uses EXPECT because
    // ASSERT can only be used in void functions.
    std::shared_ptr<ObservedSession> Connected(int id, const std::string& address = "127.0.0.1") {
        auto session = std::make_shared<ObservedSession>(io_, id, sink_);
        session->Connect(address, peer_.port());
        EXPECT_TRUE(Eventually([&] { return sink_->Registered() > registered_; }));
        registered_ = sink_->Registered();
        return session;
    }

    // Waits until the session object is gone, for its quit line.
    static bool Ends(std::weak_ptr<ActivePlainTAVSession> session) {
        // Polls until the last owner has released the session. The lambda refers to the by-value
        // parameter, which outlives the call to Eventually.
        return Eventually([&] { return session.expired(); });
    }

    boost::asio::io_context io_;
    // Declared after io_ because it is constructed from io_'s executor.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
    std::vector<std::thread> threads_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::size_t registered_ = 0;
    TcpPeer peer_;
};

TEST_F(NetworkSessionTest, ConnectsRegistersAndHandsOnWhatTheServerSends) {
    auto session = Connected(10003);
    ASSERT_TRUE(peer_.WaitAccepted(1, 2s));
    peer_.Send({0x01, 0x03, 0x02, 0x00, 0x2A});
    ASSERT_TRUE(Eventually([&] { return sink_->Data().size() == 5; }));
    EXPECT_EQ(sink_->Data(), (Bytes{0x01, 0x03, 0x02, 0x00, 0x2A}));
    // Every delivery must carry the session's id as the port, however the five bytes were split.
    for (int port : sink_->Ports()) EXPECT_EQ(port, 10003);
}

// Two Sends before a flush make a single block, {1,2,3}. The second Flush with nothing pending
// adds no block, so exactly two blocks are listed at the end.
TEST_F(NetworkSessionTest, BytesLeaveOnlyAtAFlushAsOneBlockInOrder) {
    auto session = Connected(10001);
    ASSERT_TRUE(peer_.WaitAccepted(1, 2s));
    session->Send(Bytes{0x01, 0x02}.data(), 2);
    session->Send(Bytes{0x03}.data(), 1);
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(peer_.Received(0).empty()) << "nothing may leave before the flush";
    EXPECT_TRUE(session->Blocks().empty());

    session->Flush();
    ASSERT_TRUE(peer_.WaitReceived(0, 3, 2s));
    EXPECT_EQ(peer_.Received(0), (Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(session->Blocks(), (std::vector<Bytes>{{0x01, 0x02, 0x03}}));

    session->Flush();  // nothing pending: no write
    session->Send(Bytes{0x04}.data(), 1);
    session->Flush();
    ASSERT_TRUE(peer_.WaitReceived(0, 4, 2s));
    EXPECT_EQ(session->Blocks(), (std::vector<Bytes>{{0x01, 0x02, 0x03}, {0x04}}));
}

// Four 60 KiB blocks plus one byte, 245761 bytes in total, and five blocks. The per-block offset
// in the pattern makes reordered or mixed blocks show up in the comparison.
TEST_F(NetworkSessionTest, FlushesWhileAWriteIsUnderWayQueueBehindIt) {
    auto session = Connected(10001);
    ASSERT_TRUE(peer_.WaitAccepted(1, 2s));
    // Large blocks keep a write going while the next blocks are flushed;
    // whatever the timing, blocks leave whole and in flush order.
    Bytes expected;
    for (int block = 0; block < 4; ++block) {
        Bytes big(60 * 1024);
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<unsigned char>((i + block) % 251);
        session->Send(big.data(), static_cast<int>(big.size()));
        session->Flush();
        expected.insert(expected.end(), big.begin(), big.end());
    }
    session->Send(Bytes{0xAA}.data(), 1);
    session->Flush();
    expected.push_back(0xAA);
    ASSERT_TRUE(peer_.WaitReceived(0, expected.size(), 5s));
    EXPECT_EQ(peer_.Received(0), expected);
    EXPECT_EQ(session->Blocks().size(), 5u);
}

// 4 × 50 × 8 gives 1600 bytes expected in total.
TEST_F(NetworkSessionTest, ConcurrentSendersNeverInterleaveWithinAFlush) {
    auto session = Connected(10001);
    ASSERT_TRUE(peer_.WaitAccepted(1, 2s));
    // Each thread sends 50 messages of 8 equal bytes and flushes after each.
    constexpr int kThreads = 4, kMessages = 50, kSize = 8;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            const Bytes message(kSize, static_cast<unsigned char>(0x10 + t));
            for (int m = 0; m < kMessages; ++m) {
                session->Send(message.data(), kSize);
                session->Flush();
            }
        });
    }
    for (auto& s : senders) s.join();
    ASSERT_TRUE(peer_.WaitReceived(0, kThreads * kMessages * kSize, 5s));
    const Bytes got = peer_.Received(0);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kMessages * kSize));
    // A flush may carry another thread's message as well, but every message
    // stays whole: the stream is a sequence of 8-byte runs of one value.
    for (std::size_t i = 0; i < got.size(); i += kSize)
        for (std::size_t j = 1; j < kSize; ++j) ASSERT_EQ(got[i + j], got[i]) << "at " << i;
}

// Surrounding blanks and tabs are stripped before parsing. Host names, "localhost", an
// out-of-range octet and empty or blank text are rejected by Connect itself with invalid_argument,
// before any connection attempt.
TEST_F(NetworkSessionTest, AddressesAreTrimmedAndNeverLookedUp) {
    auto session = Connected(10002, " 127.0.0.1 \t");
    EXPECT_TRUE(peer_.WaitAccepted(1, 2s));

    // Each string is copied into bad; the list holds C strings.
    for (const std::string bad : {"   ", "", "host.example", "127.0.0.256", "localhost"}) {
        auto failing = std::make_shared<ActivePlainTAVSession>(io_, 10009, sink_);
        try {
            failing->Connect(bad, peer_.port());
            ADD_FAILURE() << "'" << bad << "' was accepted";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), boost::asio::error::invalid_argument) << bad;
        }
    }
    // After the pause there is still only one accepted connection, which shows none of the
    // rejected addresses reached the server.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer_.Accepted(), 1u);
}

// Connect needs shared ownership and throws bad_weak_ptr without it. Stdout is captured and
// discarded around the explicit Close.
TEST_F(NetworkSessionTest, ASessionNotOwnedBySharedPtrCannotConnect) {
    ActivePlainTAVSession plain(io_, 10004, sink_);
    testing::internal::CaptureStdout();
    EXPECT_THROW(plain.Connect("127.0.0.1", peer_.port()), std::bad_weak_ptr);
    plain.Close();
    testing::internal::GetCapturedStdout();
}

TEST_F(NetworkSessionTest, ARefusedConnectEndsTheSessionWithItsQuitLine) {
    // Nothing listens on this port, so the connect is refused.
    const int closed_port = tavtest::FreeTcpPort();
    testing::internal::CaptureStdout();
    std::weak_ptr<ActivePlainTAVSession> watch;
    {
        // Only the weak watch remains after this block; the pending connect is what keeps the
        // session alive until it fails.
        auto session = std::make_shared<ActivePlainTAVSession>(io_, 10042, sink_);
        session->Connect("127.0.0.1", static_cast<unsigned short>(closed_port));
        watch = session;
    }
    ASSERT_TRUE(Ends(watch));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "quit 10042\n");
    // A session whose connect failed never registers with the sink.
    EXPECT_EQ(sink_->Registered(), 0u);
}

TEST_F(NetworkSessionTest, AServerThatClosesEndsTheSessionAfterDeliveringItsBytes) {
    std::weak_ptr<ActivePlainTAVSession> watch = Connected(10005);
    ASSERT_TRUE(peer_.WaitAccepted(1, 2s));
    testing::internal::CaptureStdout();
    peer_.Send({0x7E, 0x31});
    ASSERT_TRUE(Eventually([&] { return sink_->Data().size() == 2; }));
    peer_.CloseNewest();
    ASSERT_TRUE(Ends(watch));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "quit 10005\n");
    // The bytes sent before the close were all delivered to the sink before the session ended.
    EXPECT_EQ(sink_->Data(), (Bytes{0x7E, 0x31}));
}

// The second Close must act as a no-op. After closing, Send returns 0, Flush sends nothing, and
// the byte queued before Close never reaches the peer. The quit line appears only once the last
// owner lets go.
TEST_F(NetworkSessionTest, CloseActsOnceAndDropsWhatIsPending) {
    auto session = Connected(10006);
    ASSERT_TRUE(peer_.WaitAccepted(1, 2s));
    session->Send(Bytes{0x01}.data(), 1);
    session->Close();
    session->Close();
    EXPECT_TRUE(session->IsClosed());
    EXPECT_EQ(session->Send(Bytes{0x02}.data(), 1), 0);
    session->Flush();
    ASSERT_TRUE(peer_.WaitEnded(1, 2s));
    EXPECT_TRUE(peer_.Received(0).empty());
    testing::internal::CaptureStdout();
    std::weak_ptr<ActivePlainTAVSession> watch = session;
    session.reset();
    ASSERT_TRUE(Ends(watch));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "quit 10006\n");
}

// 100 KiB is offered in 1 KiB chunks, and accepted counts the Sends that returned 1. The total
// accepted must equal kMaxPendingBytes exactly, so the limit must be reached and the remaining
// chunks refused. Once a flush has drained the queue, a new chunk fits again.
TEST_F(NetworkSessionTest, PendingBytesAreBounded) {
    auto session = Connected(10007);
    const Bytes chunk(1024, 0x55);
    std::size_t accepted = 0;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 100; ++i) accepted += session->Send(chunk.data(), 1024);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(accepted * 1024, ActivePlainTAVSession::kMaxPendingBytes);
    session->Flush();
    ASSERT_TRUE(peer_.WaitReceived(0, ActivePlainTAVSession::kMaxPendingBytes, 5s));
    EXPECT_EQ(session->Send(chunk.data(), 1024), 1) << "room again after the flush";
}

}  // namespace
