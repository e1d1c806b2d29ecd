// One rule value of a batch threshold check.
//
// The device library fills a std::vector<rule_value> and hands it to the
// controller's DoBatchCheckThreshold; the daemon only reads it. The field
// order is part of the plug-in contract.
#pragma once

#include <cstdint>
#include <string>

struct rule_value {
    // Set: a yes/no state, checked as a boolean; clear: a measured value.
    bool is_bool = false;
    std::string var_name;
    // Alert subject of a yes/no state; for a measured value the text put in
    // front of the rule's message in the alert subject.
    std::string subject;
    float value = 0.0f;
    // Alert level of a yes/no state.
    int level = 0;
    std::string signal_id;
    std::string signal_name;
    uint16_t index = 0;

    rule_value() = default;
    rule_value(const rule_value&) = default;
    rule_value(rule_value&&) = default;
    rule_value& operator=(const rule_value&) = default;
    rule_value& operator=(rule_value&&) = default;
    // Out of line: the executable defines and exports it, and the device
    // library and the plug-ins use that one copy.
    ~rule_value();
};
