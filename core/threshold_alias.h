// Variable-name patterns: a variable without rules of its own name falls
// back to the rules of its canonical name (battery_3_value to
// "battery_value", humid_2 to "value").
//
// The patterns are regular expressions matched against the whole name and
// tried in ascending order of their text. A name's answer never changes, so
// it is remembered: the expressions run once per distinct name, not once
// per check.
#pragma once

#include <cstddef>
#include <regex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class ThresholdAliases {
public:
    ThresholdAliases();

    // The canonical name of the first pattern that matches `var`, or "".
    std::string Find(const std::string& var) const;

    // The same, without the memory (what Find remembers).
    std::string Match(const std::string& var) const;

private:
    // Names come from device code, so there are few; the memory stops
    // growing past this many and later names are matched each time.
    static constexpr std::size_t kMaxRemembered = 4096;
    // Longer names match no pattern.
    static constexpr std::size_t kMaxMatchedLength = 256;

    std::vector<std::pair<std::regex, std::string>> patterns_;
    mutable std::shared_mutex mutex_;
    mutable std::unordered_map<std::string, std::string> remembered_;
};
