// Synchronous device control with scripted devices and real time (the
// pauses scaled down): the lookups, the claim and the wait for the turn,
// the forced take-over, one holder per port whatever a refresh pass does
// meanwhile, callers on the only sample thread, and the string and wait
// variants.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "settings/settings.h"
#include "support/comm_fakes.h"
#include "support/driver_fake_inputs.h"
#include "support/driver_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using drivertest::Bytes;
using drivertest::DriverFixture;
using Probe = DriverManagerProbe;
using Ms = std::chrono::milliseconds;
using Ids = std::vector<std::uint32_t>;

constexpr Ms kPause = 20ms;
constexpr Ms kForcedWait = 200ms;

Ms Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
}

// Polled devices A (1) and B (2) share board port 1 (key 0); C (3) is alone
// on port 5 (key 4); N (70) is on network port 10003. DI device 20 has no
// control operation, AI device 30 answers 9.
class ControlTest : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        AddDevice(1, 2, 1, "dev");
        AddDevice(2, 2, 1, "dev");
        AddDevice(3, 2, 5, "dev");
        AddDevice(70, 2, 10003, "dev");
        AddDevice(20, 0, 1, "scripteddi");
        AddDevice(30, 1, 2, "scriptedai");
    }

    DriverManagerOptions ControlOptions() {
        auto options = Options();
        options.control_pause = kPause;
        options.control_forced_wait = kForcedWait;
        return options;
    }
    void StartWith(DriverManagerOptions options) {
        MakeManager(std::move(options));
        AddScriptedProvider("dev");
        Probe::AddDiProvider(*manager_, "scripteddi",
                             std::make_shared<drivertest::ScriptedDiProvider>(events_));
        auto ai = std::make_shared<drivertest::ScriptedAiProvider>(events_);
        Probe::AddAiProvider(*manager_, "scriptedai", ai);
        testing::internal::CaptureStdout();
        manager_->StartOfflineRun();
        testing::internal::GetCapturedStdout();
        a_ = Scripted(1);
        b_ = Scripted(2);
        c_ = Scripted(3);
        ASSERT_TRUE(a_ && b_ && c_);
        auto* ai30 = dynamic_cast<drivertest::ScriptedAiDevice*>(thresholds_->Registered(30).get());
        ASSERT_NE(ai30, nullptr);
        ai30->control_result = 9;
    }
    void Start() { StartWith(ControlOptions()); }

    int Control(std::uint32_t data_id, int action) {
        int out = 0;
        int used = 0;
        return manager_->DeviceIoControl(data_id, action, nullptr, 0, &out, sizeof out, used);
    }
    // Gives A the turn as if it had just sent a request.
    void AHoldsTheTurn() {
        Probe::SetTurn(*manager_, 1, true);
        Probe::AgeLastRx(*manager_, 1, 0s);
    }

    std::shared_ptr<drivertest::ScriptedSpDevice> a_, b_, c_;
};

// Delivers a byte to port key 0 every `period` while alive, as a device in
// the middle of a long answer would. The holder's exchange goes on (A's
// before the control call, B's after it).
class Chatter {
public:
    Chatter(DriverManager& manager, drivertest::ScriptedSpDevice& a,
            drivertest::ScriptedSpDevice& b, Ms period)
        : thread_([&manager, period, this] {
              while (!stop_) {
                  const unsigned char byte = 0x55;
                  manager.OnSPData(0, &byte, 1);
                  std::this_thread::sleep_for(period);
              }
          }) {
        a.keep_exchange = true;
        b.keep_exchange = true;
    }
    ~Chatter() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(ControlTest, LookupsAnswerMinusThreeMinusFiveOrTheDevicesOwnResult) {
    AddDevice(50, 2, 7, "none");        // serial row whose port has no polled device
    AddDevice(51, 2, 1, "none");        // serial row on A's port without a device of its own
    AddDevice(60, 3, 1, "dev");         // a kind that takes no control calls
    AddDevice(61, 5, 9, "dev");         // type 5: outside the polling turn
    AddDevice(21, 0, 4, "none");        // DI channel without devices
    AddDevice(23, 0, 1, "none");        // DI channel with another data id's device
    AddDevice(31, 1, 5, "none");        // AI channel without devices
    Start();
    struct Case {
        std::uint32_t data_id;
        int action;
        int result;
    };
    const Case cases[] = {
        {99, 4, -3}, {60, 4, -3}, {61, 4, -3}, {50, 4, -5}, {51, 4, -3}, {21, 1, -5},
        {23, 1, -3}, {31, 2, -5}, {20, 1, -2}, {20, 2, -2}, {30, 2, 9},  {30, 3, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("data id " + std::to_string(c.data_id) + " action " + std::to_string(c.action));
        EXPECT_EQ(Control(c.data_id, c.action), c.result);
    }
    // Inputs are called directly: no claim, no turn.
    EXPECT_EQ(Probe::ClaimOf(*manager_, 0), 0u);
    EXPECT_EQ(Probe::Holders(*manager_, 0), Ids{});
    EXPECT_EQ(events_.Of("control 2", 30).size(), 1u);
}

TEST_F(ControlTest, AnOddActionRunsAtOnceAndTouchesNoPollingState) {
    Start();
    AHoldsTheTurn();
    b_->control_default = 5;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Control(2, 3), 5);
    EXPECT_LT(Since(start), kPause);
    EXPECT_EQ(Probe::Holders(*manager_, 0), Ids{1}) << "A's exchange goes on";
    EXPECT_EQ(Probe::ClaimOf(*manager_, 0), 0u);
    EXPECT_EQ(events_.Sequence(), "control 3 2");
}

TEST_F(ControlTest, AnEvenActionOnARestingPortTakesTheTurnAtOnce) {
    Start();
    b_->control_default = 4;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Control(2, 4), 4);
    EXPECT_LT(Since(start), kPause) << "no forced take-over has happened yet";
    EXPECT_EQ(Probe::Holders(*manager_, 0), Ids{2});
    EXPECT_EQ(Probe::ClaimOf(*manager_, 0), 0u);
    // B's answer reaches B through the receive path.
    const unsigned char reply = 0x42;
    manager_->OnSPData(0, &reply, 1);
    EXPECT_EQ(events_.Sequence(), "control 4 2,process 2");
}

TEST_F(ControlTest, TheCallWaitsUntilTheHolderEndsItsRoundThenTakesTheTurn) {
    Start();
    AHoldsTheTurn();
    std::thread finisher([&] {
        std::this_thread::sleep_for(150ms);
        const unsigned char reply = 0x01;
        manager_->OnSPData(0, &reply, 1);  // A's process answers 0: round over
    });
    const auto start = std::chrono::steady_clock::now();
    Control(2, 4);
    const Ms took = Since(start);
    finisher.join();
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 150ms + 10 * kPause);
    // The claim ended A's round without a successor; B got the turn from
    // the control call, not from the hand-over.
    EXPECT_EQ(events_.Sequence(), "process 1,control 4 2");
    EXPECT_EQ(Probe::Holders(*manager_, 0), Ids{2});
    EXPECT_FALSE(Probe::ControlForced(*manager_));
}

TEST_F(ControlTest, AHolderQuietForTwoSecondsLosesTheTurnAtTheFirstAsk) {
    // A long pause, so that taking even one shows on a busy machine.
    constexpr Ms kLongPause = 1500ms;
    auto options = ControlOptions();
    options.control_pause = kLongPause;
    StartWith(options);
    AHoldsTheTurn();
    Probe::AgeLastRx(*manager_, 1, 2s);
    const auto start = std::chrono::steady_clock::now();
    Control(2, 4);
    EXPECT_LT(Since(start), kLongPause);
    EXPECT_EQ(Probe::Holders(*manager_, 0), Ids{2});
}

TEST_F(ControlTest, AHolderThatKeepsReceivingIsTakenOverOnTheTwentiethAsk) {
    Start();
    AHoldsTheTurn();
    Chatter chatter(*manager_, *a_, *b_, 10ms);
    const auto start = std::chrono::steady_clock::now();
    Control(2, 4);
    const Ms took = Since(start);
    chatter.Stop();
    // Nineteen pauses between twenty asks, then the wait after the force.
    EXPECT_GE(took, 19 * kPause + kForcedWait);
    EXPECT_LT(took, 19 * kPause + kForcedWait + 500ms);
    EXPECT_TRUE(Probe::ControlForced(*manager_));
    EXPECT_EQ(Probe::Holders(*manager_, 0), Ids{2});

    // From now on every call that finds its port free pauses once.
    const auto later = std::chrono::steady_clock::now();
    Control(3, 4);
    EXPECT_GE(Since(later), kPause);
    EXPECT_LT(Since(later), kPause + 200ms);
}

TEST_F(ControlTest, AClaimStillHeldSkipsTheWaitAndTheTurnHasOneHolder) {
    Start();
    AHoldsTheTurn();
    Probe::Claim(*manager_, 0, 2);
    const auto start = std::chrono::steady_clock::now();
    Control(2, 4);
    EXPECT_LT(Since(start), kPause);
    EXPECT_EQ(Probe::Holders(*manager_, 0), Ids{2}) << "A's turn is taken, not shared";
}

TEST_F(ControlTest, TheClaimIsRenewedAtEveryAskSoARefreshPassCannotLapseIt) {
    auto options = ControlOptions();
    options.claim_lapse = 100ms;
    StartWith(options);
    AHoldsTheTurn();
    Chatter chatter(*manager_, *a_, *b_, 10ms);
    auto call = std::async(std::launch::async, [&] { return Control(2, 4); });
    std::this_thread::sleep_for(250ms);  // well past the lapse, before the force
    ASSERT_FALSE(Probe::ControlForced(*manager_));
    events_.Clear();
    Probe::RunRefreshPass(*manager_);
    EXPECT_EQ(Probe::ClaimOf(*manager_, 0), 2u);
    EXPECT_TRUE(events_.Of("refresh", 1).empty() && events_.Of("refresh", 2).empty())
        << "the claimed port is skipped";
    call.get();
    chatter.Stop();
    EXPECT_EQ(Probe::Holders(*manager_, 0), Ids{2});
}

TEST_F(ControlTest, ARefreshPassInsideTheForcedWaitNeverLeavesTwoHolders) {
    auto options = ControlOptions();
    options.claim_lapse = 50ms;  // lapses during the wait after the force
    options.control_forced_wait = 400ms;
    StartWith(options);
    AHoldsTheTurn();
    Chatter chatter(*manager_, *a_, *b_, 10ms);
    std::thread refresher([&] {
        while (!Probe::ControlForced(*manager_)) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(150ms);
        // The claim has lapsed and the port rests: the pass restarts it.
        Probe::RunRefreshPass(*manager_);
    });
    Control(2, 4);
    refresher.join();
    chatter.Stop();
    const auto sequence = events_.Sequence();
    const auto restart = sequence.find("refresh 1");
    ASSERT_NE(restart, std::string::npos) << sequence;
    EXPECT_LT(restart, sequence.find("control 4 2")) << sequence;
    EXPECT_EQ(Probe::Holders(*manager_, 0), Ids{2});
}

TEST_F(ControlTest, AnExceptionInTheDevicesControlBecomesMinusOne) {
    Start();
    b_->throw_in_control = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(Control(2, 3), -1);
    EXPECT_EQ(Control(2, 4), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("DeviceIoControl of data_id 2 threw: scripted control failure"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("DriverManager::DeviceIoControl data_id:2 action:4 failed"), std::string::npos)
        << err;
    EXPECT_EQ(Probe::ClaimOf(*manager_, 0), 0u);
}

// The calls below leave B holding the turn, and B never answers: an even
// action would wait for B's own round to end. Holders count as quiet at once.
DriverManagerOptions NoWaitForTheTurn(DriverManagerOptions options) {
    options.control_quiet_holder = Ms(0);
    return options;
}

TEST_F(ControlTest, TheStringFormAnswersTheOutIntOrTheError) {
    StartWith(NoWaitForTheTurn(ControlOptions()));
    b_->control_out = 7;
    EXPECT_EQ(manager_->DeviceIoControlString(2, 6, "open"), 7);
    EXPECT_EQ(events_.Of("control 6", 2).at(0).bytes, Bytes({'o', 'p', 'e', 'n'}));
    b_->control_results = {-4};
    EXPECT_EQ(manager_->DeviceIoControlString(2, 6, ""), -4);
    b_->control_results = {0};
    b_->control_out = 0;
    EXPECT_EQ(manager_->DeviceIoControlString(2, 6, "x"), 0);
    EXPECT_EQ(manager_->DeviceIoControlString(99, 6, "x"), -3);
}

TEST_F(ControlTest, ActionAndWaitFollowsItsRepeatAndPollRules) {
    StartWith(NoWaitForTheTurn(ControlOptions()));
    struct Case {
        const char* name;
        std::deque<int> answers;  // of the action and its status polls, in call order
        int rounds;
        int result;
        const char* calls;  // the actions the device saw
        int pauses;         // before a repeat and before each poll
    };
    const Case cases[] = {
        {"sent twice, polled three times", {2, 2, -1, -1, 0}, 1, 0, "6,6,7,7,7", 4},
        {"a failed repeat ends it", {2, -6}, 3, -6, "6,6", 1},
        {"a failed action starts the next round", {-3, -3}, 2, -3, "6,6", 0},
        {"polls run out while busy", {0, -1, -1, -1, -1, -1, 0, -1, -1, -1, -1, -1}, 2, -1,
         "6,7,7,7,7,7,6,7,7,7,7,7", 10},
        {"another status ends the polls", {1, 5}, 1, 5, "6,7", 1},
        {"at least one round", {0, 0}, 0, 0, "6,7", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events_.Clear();
        b_->control_results = c.answers;
        b_->control_default = 99;
        b_->result_to_out = true;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(manager_->DeviceIoControlAndWait(2, 6, "go", c.rounds), c.result);
        const Ms took = Since(start);
        EXPECT_GE(took, c.pauses * kPause);
        EXPECT_LT(took, c.pauses * kPause + 300ms);
        std::string calls;
        for (const auto& e : events_.Events()) {
            if (e.what.rfind("control ", 0) != 0) continue;
            if (!calls.empty()) calls += ",";
            calls += e.what.substr(8);
        }
        EXPECT_EQ(calls, c.calls);
    }
}

TEST_F(ControlTest, AHeldPortIsLeftAloneByTheRefreshPass) {
    Start();
    manager_->SetPortHold(1, true);
    manager_->SetPortHold(70, true);
    manager_->SetPortHold(99, true);  // no row: nothing
    EXPECT_TRUE(Probe::PortHeld(*manager_, 0));
    EXPECT_TRUE(Probe::PortHeld(*manager_, 10003)) << "a network port's key is its number";
    Probe::RunRefreshPass(*manager_);
    EXPECT_TRUE(events_.Of("refresh", 1).empty());
    EXPECT_EQ(events_.Of("refresh", 3).size(), 1u);

    manager_->SetPortHold(2, false);
    EXPECT_FALSE(Probe::PortHeld(*manager_, 0));
    Probe::RunRefreshPass(*manager_);
    EXPECT_EQ(events_.Of("refresh", 1).size(), 1u);
}

// The daemon may run a single sample thread. A control call made on it
// (here from inside a device's process, as a rule action during the
// receive path would) must finish without help from any pool thread.
class SingleSampleThreadControlTest : public ControlTest {
protected:
    int SampleThreads() const override { return 1; }
};

TEST_F(SingleSampleThreadControlTest, AControlCallOnTheOnlySampleThreadCompletes) {
    auto options = ControlOptions();
    options.refresh_period = 10ms;  // strand work keeps arriving meanwhile
    StartWith(options);
    AHoldsTheTurn();
    std::promise<int> result;
    std::atomic<bool> asked{false};
    a_->on_process = [&] {
        if (!asked.exchange(true)) result.set_value(Control(2, 4));
    };
    boost::asio::post(sample_, [&] {
        const unsigned char byte = 0x01;
        manager_->OnSPData(0, &byte, 1);
    });
    auto answer = result.get_future();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << "the sample pool is stuck";
    EXPECT_EQ(answer.get(), 0);
    // A was mid-exchange, so the turn was taken by force.
    EXPECT_TRUE(Probe::ControlForced(*manager_));
    ASSERT_TRUE(tavtest::Eventually([&] { return Probe::Holders(*manager_, 0) == Ids{2}; }, 2000ms));
}

}  // namespace
