// DynamicConfig: the scripted rules of one data id (table
// device_dynamic_config) and the state their check keeps between checks.
//
// A rule's script is an expression (core/expression_evaluator.h) in which
// references "[<data id>,<value name>]" stand for current values of
// devices. Its dc_config lists alert items (compare the result, raise and
// restore an alert with optional delays), its ac_config action items
// (compare the result, make a control call once per holding period).
//
// RunCheck runs every rule and returns one styled JSON array with an entry
// per rule; the device manager publishes it under "<data id>_dc".
//
// Loading is forgiving: a rule row that cannot be read (an action without a
// usable "deviceid", an element that is no object, a member holding an
// array or object) is left out with a message naming it; the others load.
//
// Thread safety: one lock per object, held for a whole check, so the DI/AI
// refresh and the serial path may check the same data id at once. Different
// data ids share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include "core/threshold_alert_state.h"
#include "core/threshold_dynamic_rules.h"
#include "store/persistent.h"

class DatabaseHelper;

struct DynamicReference {
    std::string text;  // the whole "[id,name]", replaced by the value
    uint32_t data_id = 0;
    std::string name;  // exactly as written, spaces included
    std::size_t position = 0;  // where the text starts in the script
};

struct DynamicAlertItem {
    int32_t level = 0;  // 0: a normal state, raises nothing
    std::string signal_name;
    std::string signal_id;
    std::string op;
    float value = 0.0f;
    std::string msg;
    int32_t time = 0;          // raise delay, s
    int32_t restore_time = 0;  // restore delay, s
    bool raised = false;
    bool restore_pending = false;
};

struct DynamicActionItem {
    std::string name;
    std::string op;  // "operator"
    float comparevalue = 0.0f;
    uint32_t deviceid = 0;
    std::string cmdid;  // its fourth character chooses the control action
    std::string cmdparam;
    bool fired = false;
};

// The current value of a device's variable (ThresholdController::GetValue):
// throws std::out_of_range when it is not available.
using DynamicValueSource = std::function<float(uint32_t data_id, const std::string& name)>;
// A synchronous control call (DriverManager::DeviceIoControl).
using DynamicControl =
    std::function<int(uint32_t data_id, int action, const void* in, int in_len, void* out, int out_len, int& used)>;

struct DynamicConfigDeps {
    DatabaseHelper* db = nullptr;  // required: rules, device row, alerts
    DynamicValueSource values;     // required
    DynamicControl control;        // none: every call answers -3 (no such device)
    std::function<ThresholdTime()> clock;  // steady clock when empty
};

class DynamicConfig : public DynamicRuleSet {
public:
    // Loads the rules of the data id; never throws for a bad row.
    DynamicConfig(uint32_t data_id, DynamicConfigDeps deps);
    ~DynamicConfig() override = default;
    DynamicConfig(const DynamicConfig&) = delete;
    DynamicConfig& operator=(const DynamicConfig&) = delete;

    // Every rule, in order: "" without a device row, "null\n" without rules.
    std::string RunCheck() override;

    // ---- what was loaded (for diagnostics and tests) ----
    uint32_t data_id() const { return data_id_; }
    const std::vector<boost::shared_ptr<device_dynamic_config>>& rules() const { return rules_; }
    // Null when the rule keeps no such list.
    const std::vector<DynamicReference>* References(unsigned rule_id) const;
    const std::vector<DynamicAlertItem>* AlertItems(unsigned rule_id) const;
    const std::vector<DynamicActionItem>* ActionItems(unsigned rule_id) const;

    // The references of a script, left to right.
    static std::vector<DynamicReference> FindReferences(const std::string& script);
    // The script with every reference replaced by its value, in one pass
    // over the script; `values` are the references' values in order.
    static std::string Substitute(const std::string& script, const std::vector<DynamicReference>& references,
                                  const std::vector<float>& values);
    // A stored script longer than this is refused before anything is put
    // into it: the evaluator refuses it anyway, and searching or filling it
    // at every check would cost the polling its time.
    static bool ScriptTooLong(const std::string& script);

private:
    // One rule's check; fills `entry`.
    void CheckRule(const device_dynamic_config& rule, Json::Value& entry);
    void RunActions(std::vector<DynamicActionItem>& items, float result);
    void RunAlerts(unsigned rule_id, float result, Json::Value& entry);
    ThresholdTime Now() const;
    long ElapsedSeconds(unsigned rule_id) const;

    uint32_t data_id_;
    DynamicConfigDeps deps_;
    std::vector<boost::shared_ptr<device_dynamic_config>> rules_;
    std::map<unsigned, std::vector<DynamicAlertItem>> alert_items_;
    std::map<unsigned, std::vector<DynamicActionItem>> action_items_;
    // Index into the rule's alert items; none until an item holds.
    std::map<unsigned, std::optional<size_t>> current_;
    std::map<unsigned, std::vector<DynamicReference>> references_;
    // Start of the rule's raise or restore delay.
    std::map<unsigned, ThresholdTime> start_;
    boost::shared_ptr<device> device_;
    std::mutex mutex_;
};
