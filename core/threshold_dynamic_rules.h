// The seam between the threshold engine and a device's dynamic rules.
//
// The engine keeps one rule set per data id and runs it on request; what a
// rule set is (scripted rules read from device_dynamic_config) lives with
// the rule sets themselves. The engine makes them through a factory; with
// none, no data id has dynamic rules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class DynamicRuleSet {
public:
    virtual ~DynamicRuleSet() = default;
    // Runs every rule of the data id and returns the result text.
    virtual std::string RunCheck() = 0;
};

// Makes the rule set of one data id; may return an empty pointer.
using DynamicRuleFactory = std::function<std::shared_ptr<DynamicRuleSet>(uint32_t data_id)>;
