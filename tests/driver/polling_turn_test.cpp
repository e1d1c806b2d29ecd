// The receive path and the polling turn, with scripted devices: who gets
// the bytes, when the turn passes, what is published, and what a device
// that throws leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "core/modbus_crc.h"
#include "hal/fsu_base_hal.h"
#include "serial/dev_manager.h"
#include "support/driver_fake_inputs.h"
#include "support/driver_fixture.h"
#include "support/test_support.h"
#include "support/settings_override.h"

namespace {

using namespace std::chrono_literals;
using drivertest::Bytes;
using drivertest::DriverFixture;
using Probe = DriverManagerProbe;
using Ms = std::chrono::milliseconds;

Ms Between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration_cast<Ms>(b - a);
}

// Devices A (1) and B (2) share board port 1 (key 0); C (3) is alone on
// port 3 (key 2).
class PollingTurnTest : public DriverFixture {
protected:
    // AddDevice takes the data id, a type, the board port and the plug-in, plus an optional
    // address; the manager keys board ports from 0, so port 1 is key 0 and port 3 is key 2. A is
    // added before B, and the tests treat B as the last device of key 0.
    void SetUp() override {
        DriverFixture::SetUp();
        AddDevice(1, 2, 1, "dev", "1");
        AddDevice(2, 2, 1, "dev", "2");
        AddDevice(3, 2, 3, "dev");
    }

    // Settings, extra devices and thresholds_ must be set before this runs, because the start-up
    // run reads them. Stdout is captured only to keep start-up output out of the test log. The
    // scripted devices are looked up afterwards because the run creates them.
    void StartWith(DriverManagerOptions options) {
        MakeManager(std::move(options));
        AddScriptedProvider("dev");
        testing::internal::CaptureStdout();
        manager_->StartOfflineRun();
        testing::internal::GetCapturedStdout();
        a_ = Scripted(1);
        b_ = Scripted(2);
        c_ = Scripted(3);
        ASSERT_TRUE(a_ && b_ && c_);
    }
    // Kept apart from SetUp so that a test can change settings_ or thresholds_ first and then
    // start.
    void SetUp2() { StartWith(Options()); }

    // Delivers bytes as a port's read would, and says how long it took.
    Ms Deliver(int port_key, const Bytes& bytes) {
        // OnSPData runs on the calling thread, so the time measured here shows whether the
        // delivery itself waited out a pause (about 500 ms) or returned at once.
        const auto start = std::chrono::steady_clock::now();
        manager_->OnSPData(port_key, bytes.data(), bytes.size());
        return Between(start, std::chrono::steady_clock::now());
    }

    // Delivers bytes that end the holder's round and waits for the end of
    // the hand-over pause that follows.
    void DeliverAndHandOver(int port_key, const Bytes& bytes) {
        // The counter is read before delivering, so a hand-over that ended earlier cannot satisfy
        // the wait below.
        const std::uint64_t before = manager_->handovers_ended();
        Deliver(port_key, bytes);
        ASSERT_TRUE(tavtest::Eventually([&] { return manager_->handovers_ended() > before; }));
    }

    // Null until StartWith; these are the devices the manager created for data ids 1, 2 and 3.
    std::shared_ptr<drivertest::ScriptedSpDevice> a_, b_, c_;
};

// Key 3 has no device (C is on key 2), so the bytes are forwarded under the same key, byte for
// byte.
TEST_F(PollingTurnTest, BytesOfAPortWithoutDevicesGoUpUnchanged) {
    SetUp2();
    const Bytes bytes = {0x00, 0x7E, 0xFF, 0x0D};
    Deliver(3, bytes);
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0].port, 3);
    EXPECT_EQ(Sent()[0].bytes, bytes);
}

// Key 0 has devices but none holds the turn, so the bytes reach neither a device nor the upward
// sink.
TEST_F(PollingTurnTest, BytesWhileNobodyHoldsTheTurnAreDropped) {
    SetUp2();
    Deliver(0, {0x01, 0x02});
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(events_.Of("process").empty());
}

TEST_F(PollingTurnTest, AHolderThatIsNotDoneKeepsTheTurn) {
    SetUp2();
    Probe::SetTurn(*manager_, 1, true);
    // A result of 1 from the scripted process keeps A's round open, so no hand-over follows.
    a_->process_results = {1};
    // No hand-over pause (0.5 s) is taken while the holder goes on.
    EXPECT_LT(Deliver(0, {0x01, 0x03}), 400ms);
    EXPECT_EQ(events_.Sequence(), "process 1");
    EXPECT_TRUE(manager_->HoldsTurn(1));
    EXPECT_FALSE(manager_->HoldsTurn(2));
}

TEST_F(PollingTurnTest, TheTurnPassesAfterThePauseAndRestsAfterTheLastDevice) {
    SetUp2();
    Probe::SetTurn(*manager_, 1, true);
    Deliver(0, {0x01});
    // The pause holds no thread: the delivery is back before the hand-over.
    EXPECT_EQ(events_.Sequence(), "process 1");
    EXPECT_TRUE(manager_->HoldsTurn(1));
    // Eventually polls the condition, because the hand-over happens on another thread after the
    // pause.
    ASSERT_TRUE(tavtest::Eventually([&] { return !events_.Of("refresh", 2).empty(); }));
    ASSERT_EQ(events_.Sequence(), "process 1,refresh 2");
    const Ms gap = Between(events_.Of("process", 1)[0].at, events_.Of("refresh", 2)[0].at);
    // The 500 ms lower bound is the hand-over pause measured between A's process and B's refresh.
    EXPECT_GE(gap, 500ms);
    EXPECT_FALSE(manager_->HoldsTurn(1));
    EXPECT_TRUE(manager_->HoldsTurn(2));

    // B is the last device and port 0 is not in sp_loop: the port rests.
    Deliver(0, {0x02});
    EXPECT_EQ(events_.Sequence(), "process 1,refresh 2,process 2");
    EXPECT_FALSE(manager_->HoldsTurn(1));
    EXPECT_FALSE(manager_->HoldsTurn(2));
    // 700 ms is longer than one pause, so any hand-over scheduled after B would show up in the
    // sequence.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(events_.Sequence(), "process 1,refresh 2,process 2");
}

TEST_F(PollingTurnTest, LateBytesOfAFinishedRoundGetOneHandOver) {
    // Only key 2 loops here, and C is its only device, so the turn wraps back to C.
    settings_.Set(sp_loop, {2});
    SetUp2();
    // A single device of a looped port: two deliveries inside one pause
    // must not ask it twice.
    Probe::SetTurn(*manager_, 3, true);
    Deliver(2, {0x03});
    Deliver(2, {0x04});
    ASSERT_TRUE(tavtest::Eventually([&] { return !events_.Of("refresh", 3).empty(); }));
    std::this_thread::sleep_for(700ms);
    // Both deliveries reach C's process, but only one refresh follows, because the second delivery
    // falls inside the pause already running.
    EXPECT_EQ(events_.Sequence(), "process 3,process 3,refresh 3");
    EXPECT_TRUE(manager_->HoldsTurn(3));
}

TEST_F(PollingTurnTest, APortInSpLoopWrapsToItsFirstDevice) {
    // Both keys loop: on key 0 the turn wraps from B back to A, and on key 2 it stays with C.
    settings_.Set(sp_loop, {0, 2});
    SetUp2();
    Probe::SetTurn(*manager_, 2, true);
    Deliver(0, {0x02});
    ASSERT_TRUE(tavtest::Eventually([&] { return !events_.Of("refresh", 1).empty(); }));
    EXPECT_EQ(events_.Sequence(), "process 2,refresh 1");
    EXPECT_TRUE(manager_->HoldsTurn(1));
    EXPECT_FALSE(manager_->HoldsTurn(2));

    // A single device of a looped port keeps its turn and is asked again.
    Probe::SetTurn(*manager_, 3, true);
    Deliver(2, {0x03});
    ASSERT_TRUE(tavtest::Eventually([&] { return !events_.Of("refresh", 3).empty(); }));
    EXPECT_EQ(events_.Sequence(), "process 2,refresh 1,process 3,refresh 3");
    EXPECT_TRUE(manager_->HoldsTurn(3));
}

TEST_F(PollingTurnTest, AClaimOrAHoldEndsTheRoundWithoutASuccessor) {
    SetUp2();
    // Each pass resets the claim to 0 and the hold to false at its end, so the second case starts
    // from the same state as the first.
    for (const char* what : {"claim", "hold"}) {
        SCOPED_TRACE(what);
        events_.Clear();
        if (std::string(what) == "claim") Probe::Claim(*manager_, 0, 2);
        else Probe::Hold(*manager_, 0, true);
        Probe::SetTurn(*manager_, 1, true);
        Deliver(0, {0x01});
        EXPECT_EQ(events_.Sequence(), "process 1");
        EXPECT_FALSE(manager_->HoldsTurn(1));
        EXPECT_FALSE(manager_->HoldsTurn(2));
        Probe::Claim(*manager_, 0, 0);
        Probe::Hold(*manager_, 0, false);
    }
}

TEST_F(PollingTurnTest, AClaimArrivingDuringThePauseStopsTheHandOver) {
    SetUp2();
    Probe::SetTurn(*manager_, 1, true);
    Deliver(0, {0x01});
    // 200 ms falls inside the 500 ms pause, so the claim arrives while the hand-over to B is still
    // pending.
    std::this_thread::sleep_for(200ms);
    Probe::Claim(*manager_, 0, 2);
    ASSERT_TRUE(tavtest::Eventually([&] { return !manager_->HoldsTurn(1); }));
    // The further wait takes the time past the end of the pause, so a late refresh of B would be
    // recorded.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events_.Sequence(), "process 1");
    EXPECT_FALSE(manager_->HoldsTurn(1));
    EXPECT_FALSE(manager_->HoldsTurn(2));
}

TEST_F(PollingTurnTest, AHookedPortFeedsItsSlotDeviceAndSplitsEightBytes) {
    // With the hook on and keys 0 and 5 monitored, bytes on those keys go to the key's slot
    // device, whatever the turn.
    settings_.Set(enable_sp_hook, 1);
    settings_.Set(sp_monitor, {0, 5});
    SetUp2();
    Probe::SetSlotDevice(*manager_, 0, a_);
    Probe::SetTurn(*manager_, 2, true);  // the turn plays no part on a hooked port
    Deliver(0, {1, 2, 3, 4, 5, 6, 7, 8});
    Deliver(0, {1, 2, 3, 4, 5, 6, 7});
    const auto calls = events_.Of("process");
    // Eight bytes arrive as two calls of four; the seven bytes arrive as one call. So 8 + 7 bytes
    // make 3 calls.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].bytes, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(calls[1].bytes, (Bytes{5, 6, 7, 8}));
    EXPECT_EQ(calls[2].bytes, (Bytes{1, 2, 3, 4, 5, 6, 7}));
    for (const auto& c : calls) EXPECT_EQ(c.data_id, 1u);
    EXPECT_TRUE(manager_->HoldsTurn(2));
    EXPECT_TRUE(events_.Of("refresh").empty());

    // Nothing is processed and nothing is sent up, so a hooked key without a slot device drops its
    // bytes.
    Deliver(5, {9, 9});  // hooked, with no slot device: nothing at all
    EXPECT_EQ(events_.Of("process").size(), 3u);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(PollingTurnTest, AFinishedRoundPublishesTheChildrenFirstThenTheHolder) {
    SetUp2();
    // Child 41 belongs to A. Its rules run and are published before A's own, under keys of the
    // form "<id>_dc".
    a_->children = {std::make_shared<drivertest::ChildDevice>(41)};
    thresholds_->SetRuleResult(41, "child-rules");
    thresholds_->SetRuleResult(1, "{\"alarm\":0}");
    Probe::SetTurn(*manager_, 1, true);
    DeliverAndHandOver(0, {0x01});
    EXPECT_EQ(CachedText("41_dc"), "child-rules");
    EXPECT_EQ(CachedText("1_dc"), "{\"alarm\":0}");
    std::vector<std::string> runs;
    for (const auto& call : thresholds_->Calls())
        if (call.rfind("run ", 0) == 0) runs.push_back(call);
    EXPECT_EQ(runs, (std::vector<std::string>{"run 41", "run 1"}));

    // An empty result is not published.
    Deliver(0, {0x02});
    EXPECT_EQ(thresholds_->Count("run 2"), 1u);
    EXPECT_EQ(CachedText("2_dc"), "");
}

TEST_F(PollingTurnTest, AResultTheCacheRefusesIsReportedAndTheTurnGoesOn) {
    CacheHelperConfig nowhere;
    // No server listens on a port just reported free, so every write to this cache fails.
    nowhere.memcached_port = static_cast<unsigned short>(tavtest::FreeTcpPort());
    CacheHelper dead_cache(nowhere);
    auto options = Options();
    options.cache = &dead_cache;
    StartWith(options);
    // Turned on only after start-up, so the captured output holds just the failure lines of this
    // round.
    settings_.Set(log_driver, 1);
    thresholds_->SetRuleResult(1, "r");
    Probe::SetTurn(*manager_, 1, true);
    testing::internal::CaptureStdout();
    DeliverAndHandOver(0, {0x01});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" data_id:1 return false;\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DriverManager set data_id 1 dynamic config memcache fail\n"), std::string::npos)
        << out;
    EXPECT_TRUE(manager_->HoldsTurn(2));
    settings_.Set(log_driver, 0);
    // options.cache points at the local dead_cache, so the manager is released while that object
    // still exists.
    ReleaseManager();
}

TEST_F(PollingTurnTest, ADeviceThatThrowsIsLoggedAndPollingGoesOn) {
    SetUp2();
    // A fails in process and B fails in refresh. Each failure is written to stderr, and the
    // hand-over still completes.
    a_->throw_in_process = true;
    b_->throw_in_refresh = true;
    thresholds_->SetRuleResult(1, "published anyway");
    Probe::SetTurn(*manager_, 1, true);
    testing::internal::CaptureStderr();
    DeliverAndHandOver(0, {0x01});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("process of data_id 1 threw: scripted process failure"), std::string::npos) << err;
    EXPECT_NE(err.find("RefreshStatus of data_id 2 threw: scripted refresh failure"), std::string::npos)
        << err;
    // A's round counts as finished; B has the turn although its start failed.
    EXPECT_EQ(CachedText("1_dc"), "published anyway");
    EXPECT_FALSE(manager_->HoldsTurn(1));
    EXPECT_TRUE(manager_->HoldsTurn(2));
}

TEST_F(PollingTurnTest, RuleScriptsThatThrowAreLoggedAndTheTurnGoesOn) {
    class ThrowingRules : public drivertest::RecordingThresholds {
    public:
        // Every rule run throws, naming its data id, so the test can match the message for data id
        // 1.
        std::string RunDynamicConfig(std::uint32_t data_id) override {
            throw std::runtime_error("bad script of " + std::to_string(data_id));
        }
    };
    // Replaced before SetUp2 so that the manager is built with the throwing rules.
    thresholds_ = std::make_shared<ThrowingRules>();
    SetUp2();
    Probe::SetTurn(*manager_, 1, true);
    testing::internal::CaptureStderr();
    DeliverAndHandOver(0, {0x01});
    EXPECT_NE(testing::internal::GetCapturedStderr().find("dynamic rules of data_id 1 threw: bad script of 1"),
              std::string::npos);
    EXPECT_TRUE(manager_->HoldsTurn(2));
}

TEST_F(PollingTurnTest, TheRefreshPassRestartsARestingPortFromItsFirstWillingDevice) {
    InstallPlugin("SocketPlugins", "fakesock");
    const std::string journal = dir_ / "socket.txt";
    // A socket plug-in device on port 0 that writes its calls to the journal file, and a
    // rules-only device 63. Both sit outside key 0's polling order.
    AddDevice(4, 4, 0, "fakesock", R"({"journal":")" + journal + R"("})");
    AddDevice(63, 6, 0, "rules");
    thresholds_->SetRuleResult(63, "rule-only");
    SetUp2();
    // A refresh result of 0 makes A unwilling, so the pass gives key 0 to B, the next device that
    // accepts.
    a_->refresh_result = 0;  // nothing to send now
    Probe::RunRefreshPass(*manager_);
    EXPECT_EQ(events_.Sequence(), "refresh 1,refresh 2,refresh 3");
    EXPECT_FALSE(manager_->HoldsTurn(1));
    EXPECT_TRUE(manager_->HoldsTurn(2));
    EXPECT_TRUE(manager_->HoldsTurn(3));
    EXPECT_EQ(CachedText("feed_php_dog"), "tavdevice");
    EXPECT_EQ(CachedText("63_dc"), "rule-only");
    const auto lines = tavtest::ReadJournal(journal);
    // The journal holds one "Refresh" from creation and one from this pass, so 2.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Refresh"), 2) << "at creation and in the pass";

    // A holder that received something lately is left alone.
    events_.Clear();
    // The devices that took turns in the first pass are skipped here, so nothing is refreshed or
    // reset.
    Probe::RunRefreshPass(*manager_);
    EXPECT_EQ(events_.Sequence(), "");
}

TEST_F(PollingTurnTest, AStalledHolderIsResetAndFromItsThirdStallReported) {
    SetUp2();
    Probe::SetTurn(*manager_, 2, true);
    Probe::SetTurn(*manager_, 3, true);
    // Five seconds since C last received is below the stall age, so C stays untouched in every
    // pass.
    Probe::AgeLastRx(*manager_, 3, 5s);
    for (int pass = 1; pass <= 3; ++pass) {
        events_.Clear();
        // Aged again on each pass because the turn is given back to B at the end of each
        // iteration.
        Probe::AgeLastRx(*manager_, 2, 12s);
        Probe::RunRefreshPass(*manager_);
        // B was the last device: the port restarts from A.
        EXPECT_EQ(events_.Sequence(), "reset 2,refresh 1") << "pass " << pass;
        // The stall count grows by one each pass: 1, 2, then 3.
        EXPECT_EQ(Probe::StallCount(*manager_, 2), pass);
        EXPECT_TRUE(manager_->HoldsTurn(1));
        Probe::SetTurn(*manager_, 1, false);
        Probe::SetTurn(*manager_, 2, true);
    }
    const auto reported = [&] { return thresholds_->Count("check 2 dev comm_fail 1 0") == 1; };
    // The comm_fail check arrives asynchronously; this waits up to 200 x 5 ms, about 1 s.
    for (int i = 0; i < 200 && !reported(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(reported());
    EXPECT_TRUE(manager_->HoldsTurn(3)) << "5 s of silence is no stall";
}

TEST_F(PollingTurnTest, AStalledHolderBeforeTheLastPassesOnWithoutWrappingRound) {
    // Each case sets B's refresh result, the expected event sequence and whether B ends up holding
    // the turn.
    struct Case {
        const char* what;
        int b_refresh;
        const char* sequence;
        bool b_holds;
    } cases[] = {
        {"B willing: B takes the turn", 1, "reset 1,refresh 2", true},
        // Nobody after A is willing: the port rests, and A (just reset) is
        // not asked again in the same pass.
        {"B unwilling: the port rests", 0, "reset 1,refresh 2", false},
    };
    SetUp2();
    // C keeps its turn throughout. Aged 5 s on each case, it is neither reset nor refreshed, so
    // key 2 adds no events.
    Probe::SetTurn(*manager_, 3, true);  // C's port is busy and young
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        b_->refresh_result = c.b_refresh;
        // B's turn is cleared and A's set again, so each case starts with a stalled A at the front
        // of key 0.
        Probe::SetTurn(*manager_, 2, false);
        Probe::SetTurn(*manager_, 1, true);
        Probe::AgeLastRx(*manager_, 1, 12s);
        Probe::AgeLastRx(*manager_, 3, 5s);
        events_.Clear();
        Probe::RunRefreshPass(*manager_);
        EXPECT_EQ(events_.Sequence(), c.sequence);
        EXPECT_FALSE(manager_->HoldsTurn(1));
        EXPECT_EQ(manager_->HoldsTurn(2), c.b_holds);
    }
}

TEST_F(PollingTurnTest, TheRefreshPassHonoursClaimsAndHolds) {
    SetUp2();
    // The last argument is the claim's age. At 2 s it is still young and blocks the pass on key 0,
    // and the hold blocks key 2.
    Probe::Claim(*manager_, 0, 2, 2s);
    Probe::Hold(*manager_, 2, true);
    Probe::RunRefreshPass(*manager_);
    EXPECT_EQ(events_.Sequence(), "") << "a young claim and a hold skip their ports";
    EXPECT_EQ(Probe::ClaimOf(*manager_, 0), 2u);

    Probe::Claim(*manager_, 0, 2, 4s);
    Probe::RunRefreshPass(*manager_);
    EXPECT_EQ(Probe::ClaimOf(*manager_, 0), 0u) << "a claim 3 s old lapses";
    // After the claim lapses only A is refreshed; key 2 is still held, so C is not.
    EXPECT_EQ(events_.Sequence(), "refresh 1");
}

TEST_F(PollingTurnTest, TheFirstRefreshPassFollowsRefreshInterval) {
    settings_.Set(refresh_interval, 1);
    auto options = Options();
    // An empty period makes the manager take the pass period from refresh_interval, here 1 s, so
    // the first pass lands between 0.9 s and 2 s after start.
    options.refresh_period = {};  // from refresh_interval
    const auto started = std::chrono::steady_clock::now();
    StartWith(options);
    ASSERT_TRUE(events_.WaitFor("refresh", 1, 3s));
    const Ms after = Between(started, events_.Of("refresh")[0].at);
    EXPECT_GE(after, 900ms);
    EXPECT_LT(after, 2000ms);
    EXPECT_TRUE(manager_->HoldsTurn(1));
}

TEST_F(PollingTurnTest, ClearedDevicesAreNoLongerPolled) {
    SetUp2();
    manager_->ClearDevices();
    EXPECT_TRUE(manager_->PolledIds(0).empty());
    Deliver(0, {0x01});
    // With its devices gone, key 0 acts like a key without devices and forwards the byte upward.
    ASSERT_EQ(Sent().size(), 1u) << "the port has no devices any more";
    Probe::RunRefreshPass(*manager_);
    EXPECT_TRUE(events_.Of("refresh").empty());
}

// A board whose inputs the test sets and which records its output writes,
// reached as start-up wires it: directly for the inputs, through the port
// registry for the outputs.
class RecordingBoard : public drivertest::DriverBoard {
public:
    // Records the write as "index=value" and reports 0. The mutex is needed because the manager's
    // threads write while the test reads.
    int WriteDO(int index, char value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.push_back(std::to_string(index) + "=" + value);
        return 0;
    }
    // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
    std::vector<std::string> Writes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> writes_;
};

class PollingTurnWithBoard : public PollingTurnTest {
protected:
    // Members go after TearDown has released the manager that uses them.
    RecordingBoard board_;
    // Built inside the test because it needs sample_ and the board_ set up for that test.
    std::unique_ptr<DevManager> ports_;
};

TEST_F(PollingTurnWithBoard, PortOperationsAnswerByTheRow) {
    // Port 10003 is the network port case below; device 7 has no serial line.
    AddDevice(7, 2, 10003, "dev");
    board_.SetDI(0, '1');
    board_.SetDI(1, '0');
    board_.SetAI(0, 2.5f);
    ports_ = std::make_unique<DevManager>(sample_, &board_);
    auto options = Options();
    options.board = &board_;
    options.ports = ports_.get();
    StartWith(options);
    const unsigned char byte = 0x55;
    // Network port: nothing to open, close or delay, and no DevManager.
    EXPECT_EQ(manager_->OpenPort(7, 9600, 8, 1), 1);
    EXPECT_EQ(manager_->ClosePort(7), 1);
    EXPECT_EQ(manager_->DelayData(7, 10), 1);
    EXPECT_EQ(manager_->SendParityData(7, &byte, 1, kParityMark), 1);
    // A data id without a row.
    EXPECT_EQ(manager_->OpenPort(99, 9600, 8, 1), 0);
    EXPECT_EQ(manager_->ClosePort(99), 0);
    EXPECT_EQ(manager_->DelayData(99, 10), 0);
    EXPECT_EQ(manager_->SendParityData(99, &byte, 1, kParityNone), 0);
    EXPECT_EQ(manager_->SendData(99, &byte, 1), 0);
    // Devices number the board's channels from 1.
    EXPECT_TRUE(manager_->ReadDi(1));
    EXPECT_FALSE(manager_->ReadDi(2));
    EXPECT_FLOAT_EQ(manager_->ReadAi(1), 2.5f);
    // Channels the board does not have.
    EXPECT_FALSE(manager_->ReadDi(5));
    EXPECT_EQ(manager_->ReadAi(5), -1.0f);
    // An output write goes through the registry to the board, numbered
    // from 0 there; the registry answers 1 whatever the board said.
    EXPECT_EQ(manager_->SendDoData(3, '1'), 1);
    EXPECT_EQ(manager_->SendDoData(1, '0'), 1);
    EXPECT_EQ(board_.Writes(), (std::vector<std::string>{"2=1", "0=0"}));
}

TEST_F(PollingTurnTest, WithoutBoardOrRegistryChannelsAnswerTheirNeutralValue) {
    // With neither board nor registry, a digital input reads false, an analogue input -1 and an
    // output write 0.
    SetUp2();  // gHAL and gDevManager are null here
    EXPECT_FALSE(manager_->ReadDi(1));
    EXPECT_EQ(manager_->ReadAi(1), -1.0f);
    EXPECT_EQ(manager_->SendDoData(1, '1'), 0);
}

TEST_F(PollingTurnTest, PortIndexesBeyondFifteenShareTheLastSlot) {
    SetUp2();
    // Indexes 16 and 200 share a slot, -1 and 10002 share one too, and slot 15 stays separate from
    // the shared one.
    EXPECT_EQ(&manager_->PortDevice(16), &manager_->PortDevice(200));
    EXPECT_EQ(&manager_->PortDevice(-1), &manager_->PortDevice(10002));
    EXPECT_NE(&manager_->PortDevice(15), &manager_->PortDevice(16));
    EXPECT_EQ(&manager_->AddressMap(16), &manager_->AddressMap(200));
    EXPECT_NE(&manager_->AddressMap(0), &manager_->AddressMap(1));
}

// Frames a monitored line carried, routed by address (A at 1, B at 2).
TEST_F(PollingTurnTest, MonitorFramesReachTheDeviceTheyAddress) {
    SetUp2();
    // Returns the last process call made after sending, or an empty event (data id 0) if none came
    // within 300 ms.
    auto route = [&](Bytes frame) {
        const std::size_t before = events_.Of("process").size();
        manager_->SendSPCmd(0, frame.data(), frame.size());
        std::fill(frame.begin(), frame.end(), 0xEE);  // the caller reuses its buffer at once
        events_.WaitFor("process", before + 1, 300ms);
        const auto calls = events_.Of("process");
        return calls.size() > before ? calls.back() : drivertest::DeviceEvent{};
    };
    // Addressed to 2 (B), with the CRC appended high byte first, the order the routing accepts.
    Bytes modbus = {0x02, 0x03, 0x00, 0x00, 0x00, 0x01};
    const uint16_t crc = Crc16Modbus(modbus.data(), 6);
    modbus.push_back(static_cast<unsigned char>(crc >> 8));
    modbus.push_back(static_cast<unsigned char>(crc & 0xFF));

    const auto to_b = route(modbus);
    EXPECT_EQ(to_b.data_id, 2u);
    EXPECT_EQ(to_b.bytes, modbus) << "the routed frame is a copy";
    // Routing also sets key 0's slot device to the device it chose.
    EXPECT_EQ(Probe::SlotDevice(*manager_, 0), b_);

    // Routes to A; the test treats the fifth byte ('1') as the address.
    Bytes tilde = {'~', '2', '0', '0', '1', 'x'};
    EXPECT_EQ(route(tilde).data_id, 1u);
    EXPECT_EQ(Probe::SlotDevice(*manager_, 0), a_);

    Bytes corrupted = modbus;
    // One flipped bit breaks the CRC: the frame goes to nobody, and the slot keeps its last
    // device.
    corrupted[3] ^= 1;
    EXPECT_EQ(route(corrupted).data_id, 0u);
    EXPECT_EQ(route({'~', '2', '0', '0', '1'}).data_id, 0u) << "a 5-byte '~' frame is not routed";
    EXPECT_EQ(Probe::SlotDevice(*manager_, 0), a_);

    // With the fifth byte now '7', no device of key 0 matches, and the slot is set to null rather
    // than kept.
    tilde[4] = '7';  // no device at 7: the slot empties
    EXPECT_EQ(route(tilde).data_id, 0u);
    EXPECT_EQ(Probe::SlotDevice(*manager_, 0), nullptr);
}

TEST_F(PollingTurnTest, ADeviceAtTheCatchAllAddressTakesEveryRoutedFrame) {
    // Device 8 is alone on key 1. The frame's fifth byte names address 3, and it still reaches
    // device 8.
    AddDevice(8, 2, 2, "dev");  // no address: 255 on port index 1
    SetUp2();
    manager_->SendSPCmd(1, Bytes{'~', '1', '0', '0', '3', '0'}.data(), 6);
    ASSERT_TRUE(events_.WaitFor("process", 1, 1s));
    EXPECT_EQ(events_.Of("process")[0].data_id, 8u);
}

}  // namespace
