// Open alerts an earlier version stored with index 1.
//
// Every raise and restore of a key uses the index of the check that made
// it, so that what one raised the other closes, and rule values sharing a
// complete signal id keep alerts of their own. An earlier version stored
// with index 1 instead: every boolean alert, and every numeric alert raised
// after a delay (by the tick, or by a check once the delay had run out).
// Rows it left open would never be closed (the restore names another
// index) and would get a duplicate beside them at the next alarm.
//
// So, once per alert and run, the store is asked for an open alert of the
// same data id, level and formatted signal id with index 1. While one is
// open it stands for the alarm, and the first normal value closes it. Only
// an answer settles the question: when the store does not answer (another
// program holding the database past the busy timeout), the check raises
// nothing new, since the alert it would add may well be a duplicate, and
// the next check asks again. A store that cannot answer a read will hardly
// take a raise, so holding it back costs at most a check's delay; every
// failed look-up is one read and one line on standard output, never a row.
//
// For an id that is not complete the formatted signal id carries the index,
// so such a row can only be the earlier version's. A complete id shared
// with a check of index 1 is that one's own alert instead, once that check
// has been seen.
#include <iostream>
#include <optional>

#include "core/threshold_alert_lookup.h"
#include "core/threshold_controller.h"

namespace {

// The index an earlier version stored those alerts with.
constexpr uint16_t kEarlierIndex = 1;

// The store takes indexes modulo 1000.
uint16_t StoredIndex(uint16_t index) { return static_cast<uint16_t>(index % 1000); }

}  // namespace

ThresholdController::EarlierAlert ThresholdController::EarlierAlertFor(uint32_t data_id, int level,
                                                                       const std::string& signal_id,
                                                                       const std::string& formatted, uint16_t index,
                                                                       bool alarm) {
    const uint16_t stored = StoredIndex(index);
    const bool complete = IsCompleteSignalId(signal_id);
    if (!EarlierAlertPossible(signal_id, index)) return EarlierAlert::kSettled;  // stored alike by both versions
    if (stored == kEarlierIndex) {
        // Noted so that checks of other indexes sharing the complete id
        // leave this one's alert alone, also those that took it over before.
        std::lock_guard<std::mutex> lock(earlier_mutex_);
        if (!earlier_.emplace(EarlierKey(data_id, level, formatted, stored), EarlierRow::kSettled).second)
            return EarlierAlert::kSettled;
        for (auto it = earlier_.lower_bound(EarlierKey(data_id, level, formatted, 0));
             it != earlier_.end() && std::get<0>(it->first) == data_id && std::get<1>(it->first) == level &&
             std::get<2>(it->first) == formatted;
             ++it)
            it->second = EarlierRow::kSettled;
        return EarlierAlert::kSettled;
    }

    const EarlierKey key(data_id, level, formatted, stored);
    std::optional<EarlierRow> known;
    {
        std::lock_guard<std::mutex> lock(earlier_mutex_);
        if (auto it = earlier_.find(key); it != earlier_.end())
            known = it->second;
        else if (complete && earlier_.count(EarlierKey(data_id, level, formatted, kEarlierIndex)))
            known = earlier_[key] = EarlierRow::kSettled;
    }
    if (known == EarlierRow::kSettled) return EarlierAlert::kSettled;
    if (!known) {
        // Asked without the lock: the store may be slow.
        const std::optional<bool> open = HasOpenAlert(data_id, level, formatted, kEarlierIndex);
        if (!open) return alarm ? EarlierAlert::kUnknown : EarlierAlert::kNone;
        std::lock_guard<std::mutex> lock(earlier_mutex_);
        known = earlier_.emplace(key, *open ? EarlierRow::kOpen : EarlierRow::kSettled).first->second;
        if (known == EarlierRow::kSettled) return EarlierAlert::kSettled;
    }
    if (alarm) return EarlierAlert::kStands;
    // Normal: close it. Refused: still open, tried again at the next normal value.
    if (!Send(AlertStep{false, data_id, level, {}, formatted, {}, kEarlierIndex})) return EarlierAlert::kNone;
    std::lock_guard<std::mutex> lock(earlier_mutex_);
    earlier_[key] = EarlierRow::kSettled;
    return EarlierAlert::kSettled;
}

std::optional<bool> ThresholdController::HasOpenAlert(uint32_t data_id, int level, const std::string& signal_id,
                                                      uint16_t index) {
    std::shared_ptr<TAVController> target;
    {
        std::lock_guard<std::mutex> lock(target_mutex_);
        target = target_.lock();
    }
    // No target: every raise is refused anyway, and nothing failed.
    if (!target) return std::nullopt;
    const char* failure = "no answer";
    std::string detail;
    try {
        // The plug-in interface's HasAlert answers false also when the store
        // failed; a target that can tell the two apart is asked that way.
        std::optional<bool> open;
        if (auto* lookup = dynamic_cast<OpenAlertLookup*>(target.get()))
            open = lookup->FindOpenAlert(data_id, level, signal_id, index);
        else
            open = target->HasAlert(data_id, level, signal_id, index);
        if (open) return open;
    } catch (const std::exception& e) {
        failure = "failed: ";
        detail = e.what();
    } catch (...) {
        failure = "failed";
    }
    std::cout << "ThresholdController: open-alert look-up of data id " << data_id << " level " << level
              << " signal id " << signal_id << " index " << index << ": " << failure << detail
              << "; asked again at the next check" << std::endl;
    return std::nullopt;
}
