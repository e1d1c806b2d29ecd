// The engine's tick: completes pending raises and restores, then re-arms.
#include <iostream>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>

#include "app/settings.h"
#include "core/threshold_controller.h"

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
        std::lock_guard<std::mutex> lock(timer_mutex_);
        // Re-arming cancels a wait still pending, so the ticks never double.
        timer_.expires_after(tick_);
        timer_.async_wait([this](const boost::system::error_code& ec) { OnTimerExpired(ec); });
    } catch (const std::exception& e) {
        std::cout << "ThresholdController: expires_from_now " << e.what() << std::endl;
    }
}

void ThresholdController::OnTimerExpired(const boost::system::error_code& ec) {
    // Cancelled: re-armed meanwhile, or the engine is going away. Either
    // way this handler must not touch the engine.
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec) std::cout << "ThresholdController::OnTimer: " << ec.message() << std::endl;
    OnTimer();
}

template <class Key>
void ThresholdController::CompleteDue(std::mutex& mutex, std::map<Key, AlertEntry>& entries, uint32_t data_id,
                                      ThresholdTime now) {
    std::vector<std::pair<Key, AlertStep>> due;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [key, e] : entries) {
            if (e.busy) continue;
            const long long waited = WholeSecondsBetween(e.start, now);
            const auto index = static_cast<uint16_t>(e.index);
            if (e.state == kAlertRaisePending && (test_alert != 0 || waited >= e.raise_delay)) {
                due.emplace_back(key, AlertStep{true, data_id, e.level, e.signal_name, e.signal_id, e.subject, index});
            } else if (e.state == kAlertRestorePending && (test_alert != 0 || waited >= e.restore_delay)) {
                due.emplace_back(key, AlertStep{false, data_id, e.level, {}, e.signal_id, {}, index});
            } else {
                continue;
            }
            e.busy = true;
        }
    }
    // In key order, each without the lock.
    for (const auto& [key, step] : due) {
        const int sent = Send(step);
        std::lock_guard<std::mutex> lock(mutex);
        AlertEntry& e = entries[key];
        e.busy = false;
        if (sent) e.state = step.raise ? kAlertRaised : kAlertNormal;
    }
}

void ThresholdController::OnTimerPass() {
    const ThresholdTime now = Now();
    std::vector<std::shared_ptr<DeviceAlertState>> devices;
    std::vector<std::shared_ptr<SignalAlertState>> signals;
    {
        std::shared_lock<std::shared_mutex> lock(states_mutex_);
        devices.reserve(device_states_.size());
        for (const auto& entry : device_states_) devices.push_back(entry.second);
        signals.reserve(signal_states_.size());
        for (const auto& entry : signal_states_) signals.push_back(entry.second);
    }
    for (const auto& state : devices) CompleteDue(state->mutex, state->entries, state->data_id, now);
    for (const auto& state : signals) CompleteDue(state->mutex, state->entries, state->data_id, now);
}
