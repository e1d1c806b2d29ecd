// The polling turn of the serial ports: which device of a port may talk on
// the line, which control call has claimed it, whether polling is held, and
// the hand-over between one device's round and the next.
//
// A port's devices are given as their data ids in polling order; the class
// keeps no device objects. It is not locked by itself: its owner holds one
// mutex around every call, together with the device lists the ids come
// from, so that a decision and the list it was made on never part.
//
// Rules kept here:
//  - at most one device of a port holds the turn;
//  - a turn is handed out only while the port has no claim and no holder;
//  - a hand-over that was decided passes only if, at the end of the pause,
//    the holder still has the turn and no claim or hold arrived;
//  - a control call that takes the turn clears every other holder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

class PollingTurn {
public:
    using Clock = std::chrono::steady_clock;
    using Ids = std::vector<uint32_t>;

    struct Timing {
        // A holder that has received nothing for this long is stalled.
        Clock::duration stall_after = std::chrono::seconds(11);
        // A control call's claim of a port lapses after this long.
        Clock::duration claim_lapse = std::chrono::seconds(3);
        // A holder quiet for this long loses the turn to a control call's ask.
        Clock::duration quiet_holder = std::chrono::seconds(2);
    };

    explicit PollingTurn(Timing timing) : timing_(timing) {}

    // ---- devices ----

    // A polled device: no turn, heard now, no stall.
    void AddPolled(uint32_t id, Clock::time_point now);
    // A device whose reports count as signs of life but which is not polled.
    void AddUnpolled(uint32_t id);
    // A report proves the device alive: no stall, heard now.
    void Alive(uint32_t id, Clock::time_point now);
    void Heard(uint32_t id, Clock::time_point now) { last_rx_[id] = now; }

    bool Holds(uint32_t id) const;
    void SetTurn(uint32_t id, bool turn) { turn_[id] = turn; }
    // Index of the port's holder in `ids`, or ids.size() when none holds it.
    std::size_t HolderOf(const Ids& ids) const;

    // ---- holds and claims of a port ----

    void Hold(int port, bool hold) { hold_[port] = hold; }
    bool Held(int port) const;
    bool Claimed(int port) const;
    uint32_t ClaimOf(int port) const;
    // Whether a device other than `id` holds the port's turn, or a control
    // call claims the port.
    bool Taken(int port, const Ids& ids, uint32_t id) const;

    // ---- the receive path ----

    // The holder at `holder_at` finished its round. The index of the device
    // that gets the turn after the pause, or nothing: a claim or a hold ends
    // the round without a successor, as does the last device of a port that
    // does not loop (those drop the turn); and a port already in its pause
    // gets no second hand-over (the turn stays as it is).
    std::optional<std::size_t> FinishRound(int port, const Ids& ids, std::size_t holder_at, bool looped);
    // The end of the pause: true when the turn passed to the successor.
    bool EndHandOver(int port, uint32_t holder, uint32_t successor);

    // ---- the refresh pass and the start of a turn ----

    struct PortCheck {
        bool skip = false;          // held, or claimed by a call still in time
        std::size_t holder_at = 0;  // ids.size(): the port rests
        bool stalled = false;       // the holder has heard nothing for too long
    };
    // A claim older than the lapse is dropped on the way.
    PortCheck Check(int port, const Ids& ids, Clock::time_point now);
    // A stalled holder loses the turn; the stalls in a row so far.
    int Stall(uint32_t id);
    int Stalls(uint32_t id) const;
    // Gives `id` the turn unless the port is taken; false when it is.
    bool Give(int port, const Ids& ids, uint32_t id, Clock::time_point now);

    // ---- control calls ----

    enum class Answer { kFree, kBusy, kForced };
    // Claims the port for `id`; false when `id` holds the claim already.
    bool Claim(int port, uint32_t id, Clock::time_point now);
    // One ask for the turn (asks counted from 0; the last one forces it).
    // The claim is renewed, so it cannot lapse while the call waits.
    Answer Ask(int port, const Ids& ids, uint32_t id, int ask, int asks, Clock::time_point now);
    // Whether any control call has ever had to force a take-over.
    bool Forced() const { return forced_; }
    // `id` takes the turn, every other holder of the port loses it, and the
    // claim is settled.
    void Take(int port, const Ids& ids, uint32_t id, Clock::time_point now);

    // For tests: a claim made `age` ago.
    void SetClaim(int port, uint32_t id, Clock::time_point at) {
        claims_[port] = id;
        claim_times_[port] = at;
    }

private:
    Timing timing_;
    std::map<uint32_t, bool> turn_;
    std::map<uint32_t, Clock::time_point> last_rx_;
    std::map<uint32_t, int> stall_counts_;
    std::map<int, bool> hold_;
    std::map<int, uint32_t> claims_;
    std::map<int, Clock::time_point> claim_times_;
    std::set<int> handovers_pending_;
    bool forced_ = false;
};
