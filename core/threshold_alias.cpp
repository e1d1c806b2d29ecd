/*
 * Builds a fixed list of name patterns and tells which canonical name a variable falls back to.
 * Find remembers each answer under a shared mutex, so a repeated name skips the regular
 * expressions.
 */
#include "core/threshold_alias.h"

#include <map>
#include <mutex>

ThresholdAliases::ThresholdAliases() {
    // Ordered by their text: that is the order they are tried in.
    const std::map<std::string, std::string> table = {
        {R"(battery_(\d+)_value)", "battery_value"},
        {R"(battery_(\d+)_resist)", "battery_resist"},
        {R"(battery_(\d+)_temperature)", "battery_temperature"},
        {R"(value_(\d+))", "value"},
        {R"(humid_(\d+))", "value"},
    };
    // A std::map iterates in key order, so the vector holds the patterns sorted by their text, and
    // the first regex_match in Match wins.
    for (const auto& [pattern, canonical] : table) patterns_.emplace_back(std::regex(pattern), canonical);
}

std::string ThresholdAliases::Match(const std::string& var) const {
    // std::regex recurses per character; no real variable name comes near this.
    if (var.size() > kMaxMatchedLength) return std::string();
    for (const auto& [pattern, canonical] : patterns_)
        if (std::regex_match(var, pattern)) return canonical;
    return std::string();
}

std::string ThresholdAliases::Find(const std::string& var) const {
    {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        auto it = remembered_.find(var);
        if (it != remembered_.end()) return it->second;
    }
    // Matched without the lock, so two threads may match the same name at once. emplace keeps
    // whichever answer came first.
    std::string alias = Match(var);
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // An empty answer is remembered as well, so a name that no pattern fits is not matched again.
    if (remembered_.size() < kMaxRemembered) remembered_.emplace(var, alias);
    return alias;
}
