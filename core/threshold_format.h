// The texts the threshold engine builds: alert keys, formatted signal ids
// and alert subjects.
#pragma once

#include <cstdint>
#include <string>

#include "core/threshold_rule.h"

// Names one numeric alert state in memory (nothing is stored under it):
// "alertmap_<data id>_<variable as the device gave it>_<rule state name>_<index>".
std::string ThresholdAlertKey(uint32_t data_id, const std::string& var, const std::string& state_name, int index);

// The signal id handed to the alert store: a complete (12-byte) id as it
// is, otherwise the id followed by the index modulo 1000, at least three
// characters wide (a negative index keeps its sign: -5 gives "-05").
std::string FormatSignalId(const std::string& signal_id, int index);

// The subject of a numeric raise: prefix, the rule's msg and, unless the
// model is exactly "water" or "smoke", " 阈值:<threshold> 当前值:<value>"
// with two decimals each.
std::string ThresholdSubject(const std::string& prefix, const ThresholdRule& rule, const std::string& model,
                             float value);
