// The engine's tick: completes pending raises and restores, then re-arms.
#include <iostream>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>

#include "settings/settings.h"
#include "core/threshold_controller.h"

// The pass is wrapped in its own try block, so a pass that throws is logged and the timer is still
// re-armed below; later ticks keep coming after a failed one.
void ThresholdController::OnTimer() {
    // Runs on a pool thread: nothing may escape into io_context::run().
    try {
        OnTimerPass();
    } catch (const std::exception& e) {
        std::cout << "ThresholdController::OnTimer: " << e.what() << std::endl;
    } catch (...) {
        std::cout << "ThresholdController::OnTimer: unknown exception" << std::endl;
    }
    ArmTimer();
}

void ThresholdController::ArmTimer() {
    try {
        // timer_mutex_ keeps this arming and StopTimer's cancel from touching timer_ at the same
        // time; the life mutex is taken only inside it and released before the wait is set up.
        std::lock_guard<std::mutex> lock(timer_mutex_);
        uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> life(timer_life_->mutex);
            if (timer_life_->stopped) return;
            // Each arming takes a new generation, so a completion that was already queued before
            // this re-arm finds a different number and returns without running a pass.
            generation = ++timer_life_->generation;
        }
        // Re-arming cancels a wait still pending; one that has completed
        // already is told apart by its generation, so the ticks never double.
        timer_.expires_after(tick_);
        // The lambda holds life by shared_ptr, so the stop flag and counters stay valid while the
        // handler is queued; `this` is used only after the checks below pass.
        timer_.async_wait([this, life = timer_life_, generation](const boost::system::error_code& ec) {
            // Cancelled: re-armed meanwhile, or the engine is going away.
            if (ec == boost::asio::error::operation_aborted) return;
            {
                std::lock_guard<std::mutex> lock(life->mutex);
                if (life->stopped || generation != life->generation) return;
                // Raised under the same lock that StopTimer sets stopped under, so a tick either
                // sees stopped and returns or is counted before StopTimer starts waiting.
                ++life->running;  // the destructor waits until this tick is done
            }
            // Any other error is only logged; the pass still runs and re-arms.
            if (ec) std::cout << "ThresholdController::OnTimer: " << ec.message() << std::endl;
            OnTimer();
            {
                std::lock_guard<std::mutex> lock(life->mutex);
                --life->running;
            }
            // Notified after the decrement, so StopTimer's predicate sees running reach zero.
            life->idle.notify_all();
        });
    } catch (const std::exception& e) {
        std::cout << "ThresholdController: expires_from_now " << e.what() << std::endl;
    }
}

void ThresholdController::StopTimer() {
    {
        std::unique_lock<std::mutex> life(timer_life_->mutex);
        timer_life_->stopped = true;
        // stopped is set before the wait, so no tick that starts afterwards runs a pass or
        // re-arms; the wait then lets a tick already inside OnTimer finish.
        timer_life_->idle.wait(life, [this] { return timer_life_->running == 0; });
    }
    std::lock_guard<std::mutex> lock(timer_mutex_);
    // Cancelled only after the wait, so the last pending wait ends with operation_aborted or finds
    // stopped set.
    timer_.cancel();
}

template <class Key>
int ThresholdController::SendAndSettle(std::mutex& mutex, std::map<Key, AlertEntry>& entries, const Key& key,
                                       const AlertDecision& decision) {
    // Send runs without the entry lock, so a slow send does not hold up other users of the map;
    // only the settling step below is locked, and any nonzero result counts as sent.
    const int sent = Send(*decision.send);
    std::lock_guard<std::mutex> lock(mutex);
    SettleAlertStep(entries[key], sent != 0, decision.on_success);
    return sent;
}

// Explicit instantiations for the two key types the entry maps use: plain text keys and (text,
// index) pairs.
template int ThresholdController::SendAndSettle(std::mutex&, std::map<std::string, AlertEntry>&,
                                                const std::string&, const AlertDecision&);
template int ThresholdController::SendAndSettle(std::mutex&, std::map<std::pair<std::string, uint16_t>, AlertEntry>&,
                                                const std::pair<std::string, uint16_t>&, const AlertDecision&);

template <class Key>
void ThresholdController::CompleteDue(std::mutex& mutex, std::map<Key, AlertEntry>& entries, uint32_t data_id,
                                      ThresholdTime now) {
    // A tick never starts anything new, so it needs no facts of its own.
    struct NoFacts {
        std::string signal_id() const { return {}; }
        bool blocked() const { return false; }
        std::string subject() const { return {}; }
    };
    AlertInput in;
    in.event = AlertEvent::kTick;
    in.data_id = data_id;
    in.now = now;
    in.due_now = test_alert != 0;
    std::vector<std::pair<Key, AlertDecision>> due;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [key, e] : entries) {
            // busy is set at the same time as a step's send is queued (below, under this lock), so
            // a later tick skips that entry rather than starting a second send for it.
            if (e.busy) continue;
            AlertDecision decision = NextAlertStep(e, in, NoFacts{});
            if (!decision.send) continue;
            e.busy = true;
            due.emplace_back(key, std::move(decision));
        }
    }
    // In key order, each without the lock.
    for (const auto& [key, decision] : due) SendAndSettle(mutex, entries, key, decision);
}

void ThresholdController::OnTimerPass() {
    // One timestamp for the whole pass, so every entry of every state is judged against the same
    // time.
    const ThresholdTime now = Now();
    std::vector<std::shared_ptr<DeviceAlertState>> devices;
    std::vector<std::shared_ptr<SignalAlertState>> signals;
    {
        // The shared lock is held only while the state pointers are copied; the copies keep each
        // state alive for this pass even if it leaves the maps meanwhile.
        std::shared_lock<std::shared_mutex> lock(states_mutex_);
        devices.reserve(device_states_.size());
        for (const auto& entry : device_states_) devices.push_back(entry.second);
        signals.reserve(signal_states_.size());
        for (const auto& entry : signal_states_) signals.push_back(entry.second);
    }
    for (const auto& state : devices) CompleteDue(state->mutex, state->entries, state->data_id, now);
    for (const auto& state : signals) CompleteDue(state->mutex, state->entries, state->data_id, now);
}
