// The polling-turn rules on their own: one holder per port, hand-overs that
// a claim or a hold cancels, claims that lapse, stalls, and control calls
// that wait, find the holder quiet, or force the turn.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "core/polling_turn.h"

namespace {

using namespace std::chrono_literals;
using Ids = PollingTurn::Ids;

constexpr int kPort = 4;
const Ids kIds = {11, 12, 13};

class PollingTurnState : public ::testing::Test {
protected:
    PollingTurnState() : turn_(PollingTurn::Timing{11s, 3s, 2s}) {
        for (uint32_t id : kIds) turn_.AddPolled(id, t0_);
    }
    PollingTurn::Clock::time_point At(std::chrono::milliseconds after) const { return t0_ + after; }

    PollingTurn::Clock::time_point t0_ = PollingTurn::Clock::now();
    PollingTurn turn_;
};

TEST_F(PollingTurnState, ARoundPassesToTheNextDeviceAndThePortRestsAfterTheLast) {
    ASSERT_TRUE(turn_.Give(kPort, kIds, 11, At(0ms)));
    EXPECT_EQ(turn_.HolderOf(kIds), 0u);
    ASSERT_EQ(turn_.FinishRound(kPort, kIds, 0, false), std::optional<std::size_t>(1));
    EXPECT_TRUE(turn_.Holds(11)) << "the holder keeps the turn through the pause";
    EXPECT_TRUE(turn_.EndHandOver(kPort, 11, 12));
    EXPECT_EQ(turn_.HolderOf(kIds), 1u);
    EXPECT_FALSE(turn_.Holds(11));

    turn_.SetTurn(12, false);
    turn_.SetTurn(13, true);
    EXPECT_EQ(turn_.FinishRound(kPort, kIds, 2, false), std::nullopt);
    EXPECT_EQ(turn_.HolderOf(kIds), kIds.size());
    // A looped port wraps to its first device.
    turn_.SetTurn(13, true);
    EXPECT_EQ(turn_.FinishRound(kPort, kIds, 2, true), std::optional<std::size_t>(0));
}

TEST_F(PollingTurnState, OnePauseGivesOneHandOver) {
    turn_.SetTurn(11, true);
    ASSERT_TRUE(turn_.FinishRound(kPort, kIds, 0, false));
    EXPECT_EQ(turn_.FinishRound(kPort, kIds, 0, false), std::nullopt) << "late bytes in the pause";
    EXPECT_TRUE(turn_.Holds(11));
    EXPECT_TRUE(turn_.EndHandOver(kPort, 11, 12));
    // The next round of the port may hand over again.
    EXPECT_TRUE(turn_.FinishRound(kPort, kIds, 1, false));
}

TEST_F(PollingTurnState, WhatArrivesDuringThePauseStopsTheHandOver) {
    struct Case {
        const char* name;
        void (*during)(PollingTurn&);
    };
    const Case cases[] = {
        {"claim", [](PollingTurn& t) { t.Claim(kPort, 13, PollingTurn::Clock::now()); }},
        {"hold", [](PollingTurn& t) { t.Hold(kPort, true); }},
        {"turn taken", [](PollingTurn& t) { t.Take(kPort, kIds, 13, PollingTurn::Clock::now()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PollingTurn turn(PollingTurn::Timing{11s, 3s, 2s});
        for (uint32_t id : kIds) turn.AddPolled(id, t0_);
        turn.SetTurn(11, true);
        ASSERT_TRUE(turn.FinishRound(kPort, kIds, 0, false));
        c.during(turn);
        EXPECT_FALSE(turn.EndHandOver(kPort, 11, 12));
        EXPECT_FALSE(turn.Holds(11));
        EXPECT_FALSE(turn.Holds(12));
    }
}

TEST_F(PollingTurnState, AClaimOrAHoldEndsARoundWithoutASuccessor) {
    for (bool claim : {true, false}) {
        SCOPED_TRACE(claim ? "claim" : "hold");
        PollingTurn turn(PollingTurn::Timing{11s, 3s, 2s});
        for (uint32_t id : kIds) turn.AddPolled(id, t0_);
        if (claim) turn.Claim(kPort, 12, t0_);
        else turn.Hold(kPort, true);
        turn.SetTurn(11, true);
        EXPECT_EQ(turn.FinishRound(kPort, kIds, 0, true), std::nullopt);
        EXPECT_EQ(turn.HolderOf(kIds), kIds.size());
    }
}

TEST_F(PollingTurnState, ATurnIsGivenOnlyToAFreePort) {
    turn_.SetTurn(12, true);
    EXPECT_FALSE(turn_.Give(kPort, kIds, 11, At(0ms)));
    EXPECT_TRUE(turn_.Give(kPort, kIds, 12, At(0ms))) << "the holder itself may start again";
    turn_.SetTurn(12, false);
    turn_.Claim(kPort, 13, At(0ms));
    EXPECT_FALSE(turn_.Give(kPort, kIds, 11, At(0ms)));
    // Another port's holder is no obstacle.
    EXPECT_TRUE(turn_.Give(kPort + 1, Ids{21}, 21, At(0ms)));
}

TEST_F(PollingTurnState, TheRefreshCheck) {
    // Held: skipped.
    turn_.Hold(kPort, true);
    EXPECT_TRUE(turn_.Check(kPort, kIds, At(0ms)).skip);
    turn_.Hold(kPort, false);

    // A claim in time is respected; a lapsed one is dropped.
    turn_.Claim(kPort, 12, At(0ms));
    EXPECT_TRUE(turn_.Check(kPort, kIds, At(2999ms)).skip);
    const PollingTurn::PortCheck lapsed = turn_.Check(kPort, kIds, At(3000ms));
    EXPECT_FALSE(lapsed.skip);
    EXPECT_EQ(turn_.ClaimOf(kPort), 0u);
    EXPECT_EQ(lapsed.holder_at, kIds.size()) << "the port rests";

    // A holder that has heard nothing for the stall time is stalled.
    turn_.Give(kPort, kIds, 12, At(0ms));
    EXPECT_FALSE(turn_.Check(kPort, kIds, At(10999ms)).stalled);
    const PollingTurn::PortCheck stalled = turn_.Check(kPort, kIds, At(11000ms));
    EXPECT_EQ(stalled.holder_at, 1u);
    EXPECT_TRUE(stalled.stalled);
    EXPECT_EQ(turn_.Stall(12), 1);
    EXPECT_FALSE(turn_.Holds(12));
    EXPECT_EQ(turn_.Stall(12), 2);
    turn_.Alive(12, At(11000ms));
    EXPECT_EQ(turn_.Stalls(12), 0);
}

TEST_F(PollingTurnState, AControlCallWaitsThenFindsTheHolderQuietOrForcesIt) {
    // Not yet claimed: the claim is new, so the call must wait; claimed by
    // the same id again: no second wait.
    EXPECT_TRUE(turn_.Claim(kPort, 13, At(0ms)));
    EXPECT_FALSE(turn_.Claim(kPort, 13, At(0ms)));
    EXPECT_TRUE(turn_.Claim(kPort, 12, At(0ms))) << "another device's claim is replaced";

    // No holder: free at once.
    EXPECT_EQ(turn_.Ask(kPort, kIds, 13, 0, 20, At(0ms)), PollingTurn::Answer::kFree);

    // A holder heard 1 s ago is busy; at 2 s quiet it loses the turn.
    EXPECT_FALSE(turn_.Give(kPort, kIds, 11, At(0ms))) << "the port is claimed";
    turn_.SetTurn(11, true);
    turn_.Heard(11, At(0ms));
    EXPECT_EQ(turn_.Ask(kPort, kIds, 13, 0, 20, At(1000ms)), PollingTurn::Answer::kBusy);
    EXPECT_EQ(turn_.Ask(kPort, kIds, 13, 1, 20, At(2000ms)), PollingTurn::Answer::kFree);
    EXPECT_FALSE(turn_.Holds(11));
    EXPECT_FALSE(turn_.Forced());

    // A holder that keeps talking is forced out at the last ask.
    turn_.SetTurn(11, true);
    turn_.Heard(11, At(5000ms));
    EXPECT_EQ(turn_.Ask(kPort, kIds, 13, 18, 20, At(5500ms)), PollingTurn::Answer::kBusy);
    EXPECT_EQ(turn_.Ask(kPort, kIds, 13, 19, 20, At(5500ms)), PollingTurn::Answer::kForced);
    EXPECT_TRUE(turn_.Forced());
    EXPECT_FALSE(turn_.Holds(11));

    // The caller takes the turn: one holder, the claim settled.
    turn_.SetTurn(12, true);
    turn_.Take(kPort, kIds, 13, At(6000ms));
    EXPECT_EQ(turn_.HolderOf(kIds), 2u);
    EXPECT_FALSE(turn_.Holds(12));
    EXPECT_FALSE(turn_.Claimed(kPort));
}

TEST_F(PollingTurnState, AsksRenewTheClaimSoItNeverLapsesWhileTheCallWaits) {
    turn_.Give(kPort, kIds, 11, At(0ms));
    turn_.Claim(kPort, 13, At(0ms));
    for (int ask = 0; ask < 10; ++ask) {
        turn_.Heard(11, At(std::chrono::milliseconds(ask * 1000)));
        turn_.Ask(kPort, kIds, 13, ask, 20, At(std::chrono::milliseconds(ask * 1000)));
    }
    EXPECT_TRUE(turn_.Check(kPort, kIds, At(10000ms)).skip);
    EXPECT_EQ(turn_.ClaimOf(kPort), 13u);
}

}  // namespace
