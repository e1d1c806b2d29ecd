#include "core/polling_turn.h"

void PollingTurn::AddPolled(uint32_t id, Clock::time_point now) {
    stall_counts_.emplace(id, 0);
    turn_.emplace(id, false);
    last_rx_.emplace(id, now);
}

void PollingTurn::AddUnpolled(uint32_t id) { stall_counts_.emplace(id, 0); }

void PollingTurn::Alive(uint32_t id, Clock::time_point now) {
    stall_counts_[id] = 0;
    last_rx_[id] = now;
}

bool PollingTurn::Holds(uint32_t id) const {
    const auto it = turn_.find(id);
    return it != turn_.end() && it->second;
}

std::size_t PollingTurn::HolderOf(const Ids& ids) const {
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (Holds(ids[i])) return i;
    return ids.size();
}

bool PollingTurn::Held(int port) const {
    const auto it = hold_.find(port);
    return it != hold_.end() && it->second;
}

bool PollingTurn::Claimed(int port) const { return ClaimOf(port) != 0; }

uint32_t PollingTurn::ClaimOf(int port) const {
    const auto it = claims_.find(port);
    return it != claims_.end() ? it->second : 0;
}

bool PollingTurn::Taken(int port, const Ids& ids, uint32_t id) const {
    if (Claimed(port)) return true;
    for (uint32_t other : ids)
        if (other != id && Holds(other)) return true;
    return false;
}

std::optional<std::size_t> PollingTurn::FinishRound(int port, const Ids& ids, std::size_t holder_at,
                                                    bool looped) {
    const bool last = holder_at + 1 == ids.size();
    if (Claimed(port) || Held(port) || (last && !looped)) {
        // A control call waits for the port, polling is held, or the last
        // device rests the port until the refresh pass.
        turn_[ids[holder_at]] = false;
        return std::nullopt;
    }
    // Late bytes of a finished round reach the holder again; the port still
    // gets one hand-over.
    if (!handovers_pending_.insert(port).second) return std::nullopt;
    return last ? 0 : holder_at + 1;
}

bool PollingTurn::EndHandOver(int port, uint32_t holder, uint32_t successor) {
    handovers_pending_.erase(port);
    // During the pause a control call may have claimed the port or taken
    // the turn.
    const bool still_held = Holds(holder);
    turn_[holder] = false;
    if (!still_held || Claimed(port) || Held(port)) return false;
    turn_[successor] = true;
    return true;
}

PollingTurn::PortCheck PollingTurn::Check(int port, const Ids& ids, Clock::time_point now) {
    PortCheck check;
    if (Held(port)) {
        check.skip = true;
        return check;
    }
    if (Claimed(port)) {
        if (now - claim_times_[port] < timing_.claim_lapse) {
            check.skip = true;
            return check;
        }
        claims_[port] = 0;  // a claim no control call completed lapses
    }
    check.holder_at = HolderOf(ids);
    if (check.holder_at < ids.size())
        check.stalled = now - last_rx_[ids[check.holder_at]] >= timing_.stall_after;
    return check;
}

int PollingTurn::Stall(uint32_t id) {
    turn_[id] = false;
    return ++stall_counts_[id];
}

int PollingTurn::Stalls(uint32_t id) const {
    const auto it = stall_counts_.find(id);
    return it != stall_counts_.end() ? it->second : 0;
}

bool PollingTurn::Give(int port, const Ids& ids, uint32_t id, Clock::time_point now) {
    if (Taken(port, ids, id)) return false;
    turn_[id] = true;
    last_rx_[id] = now;
    return true;
}

bool PollingTurn::Claim(int port, uint32_t id, Clock::time_point now) {
    claim_times_[port] = now;
    uint32_t& claim = claims_[port];
    if (claim == id) return false;  // our claim is still held: no need to wait again
    claim = id;                     // replaces any other device's claim
    return true;
}

PollingTurn::Answer PollingTurn::Ask(int port, const Ids& ids, uint32_t id, int ask, int asks,
                                     Clock::time_point now) {
    claims_[port] = id;
    claim_times_[port] = now;
    for (uint32_t other : ids) {
        bool& turn = turn_[other];
        if (!turn) continue;
        if (now - last_rx_[other] >= timing_.quiet_holder) {
            turn = false;  // the holder has gone quiet: its exchange is over
            return Answer::kFree;
        }
        if (ask < asks - 1) return Answer::kBusy;
        forced_ = true;
        turn = false;
        return Answer::kForced;
    }
    return Answer::kFree;
}

void PollingTurn::Take(int port, const Ids& ids, uint32_t id, Clock::time_point now) {
    for (uint32_t other : ids) turn_[other] = other == id;
    claims_[port] = 0;
    last_rx_[id] = now;
}
