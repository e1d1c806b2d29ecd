// Threshold rules and the JSON they are written in.
//
// A rule element is an object with "block", "type", "level", "value",
// "msg", "signal_name", "signal_id" and "timeout". It becomes a rule only
// when "block" is present and false (JSON false or 0). Members are read as
// text first (a number becomes its decimal text, null the empty text), so
// "level": 2 and "level": "2" are the same.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

struct ThresholdRule {
    std::string key;          // type + "_" + level, e.g. "upper_2"
    std::string type;         // "lower", "upper" or "value"; anything else never alarms
    int32_t level = 0;
    float value = 0.0f;       // the threshold
    std::string msg;          // start of the alert subject
    std::string signal_name;
    std::string signal_id;    // 12 characters: complete; otherwise the index is appended
    int32_t timeout = 30;     // raise delay in seconds
    // The rule's part of its alert key: the key, followed by "_" and the
    // signal id when another rule of the same list has the same key, so
    // that two such rules keep alert states of their own.
    std::string state_name;
};

// A variable's rules in their order. Lists are never changed once made:
// a change makes a new list, so a check can keep running the list it took.
using ThresholdRuleList = std::vector<ThresholdRule>;
using ThresholdRuleListPtr = std::shared_ptr<const ThresholdRuleList>;

// The rules of the elements of a JSON array, in order. Anything that is not
// an array yields none; elements that are not objects, that are not
// switched on by a false "block", or whose "value" is missing or not a
// finite number are skipped; each of the last is reported with one line
// naming `where` (whose rules these are) and the element. Never throws.
ThresholdRuleList ParseThresholdRules(const Json::Value& elements, const std::string& where = {});

// Parses a setting text as JSON, comments accepted. False when it is not JSON.
bool ParseThresholdSettingText(const std::string& text, Json::Value& out);

// Sets every rule's state_name (see above).
void NameRuleStates(ThresholdRuleList& rules);

// A whole signal id: exactly 12 bytes, used without an index suffix.
inline bool IsCompleteSignalId(const std::string& signal_id) { return signal_id.size() == 12; }
