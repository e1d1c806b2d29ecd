// DynamicConfig::RunCheck: substitution, evaluation, the action step and
// the alert step of every rule of a data id.
//
// Alert state of a rule: the current item C (none until an item holds or
// an open alert is found in the database) and per item "raised" and
// "restore pending". With H the first item that holds:
//   H is C:      a raise still owed (delay over, or an earlier store that
//                failed) is made now.
//   H is not C:  a raised C of level > 0 is restored first, after its
//                restore delay (one check to start it, then at the first
//                check past it at which another item holds); then H becomes
//                current, raised at once when its delay is 0, else its raise
//                delay starts.
// An item counts as raised only once the store took its alert, and a
// restore the store refused stays pending, so both are tried again at the
// next check instead of being forgotten.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>

#include <json/value.h>

#include "core/dynamic_config.h"
#include "core/dynamic_numbers.h"
#include "core/expression_evaluator.h"
#include "store/database_helper.h"

namespace {

// The comparisons of alert and action items; false for any other text and
// for every comparison with NaN.
bool Holds(const std::string& op, float result, float value) {
    if (op == ">") return result > value;
    if (op == "<") return result < value;
    if (op == ">=") return result >= value;
    if (op == "<=") return result <= value;
    if (op == "=") {
        const float difference = std::fabs(result - value);
        return static_cast<double>(difference) < 0.01;
    }
    return false;
}

// Parses and evaluates a script with a list of its own; false when invalid.
bool Evaluate(const std::string& script, float& result) {
    if (script.size() > static_cast<size_t>(kExpressionMaxText)) return false;
    VariableList variables{nullptr};
    Expression* e = ParseExpression(script.data(), static_cast<int>(script.size()), &variables);
    if (e != nullptr) {
        result = EvaluateExpression(e);
        FreeExpression(e);
        std::free(e);
    }
    FreeVariables(&variables);
    return e != nullptr;
}

constexpr unsigned short kRuleAlertIndex = 1;

}  // namespace

ThresholdTime DynamicConfig::Now() const {
    return deps_.clock ? deps_.clock() : std::chrono::steady_clock::now();
}

long DynamicConfig::ElapsedSeconds(unsigned rule_id) const {
    const auto it = start_.find(rule_id);
    if (it == start_.end()) return std::numeric_limits<long>::max();
    // Second boundaries crossed, as the threshold engine counts its delays:
    // a delay that starts at 10.7 s has run one second at 11.2 s, so both
    // engines raise at the same check.
    return static_cast<long>(WholeSecondsBetween(it->second, Now()));
}

std::string DynamicConfig::RunCheck() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::cout << "DynamicConfig " << data_id_ << " runcheck" << std::endl;
    if (!device_) return "";
    Json::Value result;  // null until the first entry
    for (const auto& rule : rules_) {
        Json::Value entry;
        entry["name"] = rule->dc_name;
        try {
            CheckRule(*rule, entry);
        } catch (const std::exception& e) {
            entry["value"] = std::string("失败:") + e.what();
            entry["level"] = 0;
        } catch (...) {
            entry["value"] = std::string("失败:unknown exception");
            entry["level"] = 0;
        }
        result.append(entry);
    }
    return result.toStyledString();
}

void DynamicConfig::CheckRule(const device_dynamic_config& rule, Json::Value& entry) {
    if (ScriptTooLong(rule.dc_script)) {
        // Refused as stored, before any value is read or put into it; the
        // entry names the size instead of carrying the whole script.
        entry["value"] = "生成计算器失败:" + std::to_string(rule.dc_script.size()) + " bytes, more than " +
                         std::to_string(kExpressionMaxText);
        entry["level"] = 0;
        return;
    }
    std::string script = rule.dc_script;
    if (const auto it = references_.find(rule.id); it != references_.end() && !it->second.empty()) {
        std::vector<float> values;
        values.reserve(it->second.size());
        for (const DynamicReference& r : it->second) values.push_back(deps_.values(r.data_id, r.name));
        script = Substitute(rule.dc_script, it->second, values);
    }
    std::cout << "dc script:" << script << std::endl;
    float value = 0.0f;
    if (!Evaluate(script, value)) {
        entry["value"] = "生成计算器失败:" + script;
        entry["level"] = 0;
        return;
    }
    if (std::isnan(value)) {
        entry["value"] = "计算错误:" + script;
        entry["level"] = 0;
        return;
    }
    std::cout << " ret is " << static_cast<double>(value) << std::endl;
    if (const auto it = action_items_.find(rule.id); it != action_items_.end()) RunActions(it->second, value);
    RunAlerts(rule.id, value, entry);
}

void DynamicConfig::RunActions(std::vector<DynamicActionItem>& items, float result) {
    for (DynamicActionItem& item : items) {
        std::cout << " ret " << static_cast<double>(result) << " vs " << static_cast<double>(item.comparevalue)
                  << std::endl;
        if (!Holds(item.op, result, item.comparevalue)) {
            item.fired = false;
            continue;
        }
        std::cout << "hit" << std::endl;
        if (item.fired) continue;
        item.fired = true;
        const char kind = item.cmdid.size() >= 4 ? item.cmdid[3] : '\0';
        int action = 0;
        std::string input;
        if (kind == '5') {
            action = 320;
            input = item.cmdid;
        } else if (kind == '6') {
            action = 310;
            Json::Value set;
            set["signal_id"] = item.cmdid;
            set["SetValue"] = item.cmdparam;
            input = set.toStyledString();
        } else {
            continue;  // nothing to call; stays fired for this holding period
        }
        std::cout << "before deviceiocontrol" << std::endl;
        int output = 0;
        int used = 0;
        const int r = deps_.control ? deps_.control(item.deviceid, action, input.data(), static_cast<int>(input.size()),
                                                    &output, static_cast<int>(sizeof output), used)
                                    : -3;
        if (r < 0)
            std::cout << "call " << item.deviceid << " action:" << action << " cmd_para:" << item.cmdparam
                      << " failed" << std::endl;
        return;  // one call per check: later items wait for the next one
    }
}

void DynamicConfig::RunAlerts(unsigned rule_id, float result, Json::Value& entry) {
    const auto items_it = alert_items_.find(rule_id);
    if (items_it == alert_items_.end() || items_it->second.empty()) {
        entry["value"] = static_cast<double>(result);
        entry["level"] = 0;
        return;
    }
    std::vector<DynamicAlertItem>& items = items_it->second;
    std::optional<size_t>& current = current_[rule_id];
    DatabaseHelper& db = *deps_.db;

    // After a restart: alerts still open in the database are ours. Only
    // the store's answer counts: while it cannot answer (another program
    // holds the database), nothing is decided, since going on would leave
    // an open alert it did not report open for ever; the next check asks
    // again.
    bool answered = true;
    if (!current) {
        std::vector<size_t> open_items;
        for (size_t i = 0; i < items.size() && answered; ++i) {
            if (items[i].level <= 0) continue;
            const std::optional<bool> open =
                db.FindOpenAlert(data_id_, items[i].level, items[i].signal_id, kRuleAlertIndex);
            if (!open) answered = false;
            else if (*open) open_items.push_back(i);
        }
        if (answered) {
            for (const size_t i : open_items) {
                current = i;
                items[i].raised = true;
            }
        }
    }

    size_t h = items.size();
    for (size_t i = 0; i < items.size(); ++i) {
        if (Holds(items[i].op, result, items[i].value)) {
            h = i;
            break;
        }
    }
    if (h == items.size()) return;  // nothing holds: the entry keeps only its name
    DynamicAlertItem& held = items[h];
    entry["value"] = held.msg;
    entry["level"] = held.level;
    if (!answered) return;

    const auto raise = [&](DynamicAlertItem& item) {
        const bool stored =
            db.AddAlert(data_id_, item.level, item.signal_name, item.signal_id, item.msg, kRuleAlertIndex) > 0;
        item.raised = stored;
        if (stored) item.restore_pending = false;
        return stored;
    };

    if (current && *current == h) {
        if (held.level == 0 || held.raised) return;
        if (ElapsedSeconds(rule_id) >= held.time) raise(held);
        return;
    }

    if (current) {
        DynamicAlertItem& left = items[*current];
        if (left.level != 0 && left.raised) {
            if (!left.restore_pending) {
                left.restore_pending = true;
                start_[rule_id] = Now();
                return;  // H becomes current once the restore is made
            }
            if (ElapsedSeconds(rule_id) < left.restore_time) return;
            std::cout << "DynamicConfig restore alert data_id:" << data_id_ << " level:" << left.level
                      << " signal_id:" << left.signal_id << std::endl;
            if (!db.RestoreAlert(data_id_, left.level, left.signal_id, kRuleAlertIndex))
                return;  // still open: stays raised and pending, tried again next check
            left.raised = false;
            left.restore_pending = false;
        }
    }

    if (held.level != 0) {
        start_[rule_id] = Now();
        if (held.time == 0)
            raise(held);  // a refused store is tried again at the next check
        else
            held.raised = false;
    }
    current = h;
}
