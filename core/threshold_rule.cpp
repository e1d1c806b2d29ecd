#include "core/threshold_rule.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>

#include <json/reader.h>

#include "settings/settings.h"

namespace {

// A member read as text: missing or null give "", numbers and booleans
// their decimal text, text itself. Arrays and objects have no text here.
std::string MemberText(const Json::Value& element, const char* name) {
    const Json::Value& member = element[name];
    if (member.isNull() || member.isArray() || member.isObject()) return std::string();
    try {
        return member.asString();
    } catch (const Json::Exception&) {
        return std::string();
    }
}

// Leading decimal integer (blanks, optional sign, digits), clamped to 32
// bits whatever the width of long; no digits give 0.
int32_t LeadingInt32(const std::string& text) {
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// A leading floating-point number, or false when the text starts with none
// or it is not finite.
bool LeadingFloat(const std::string& text, float& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const float v = std::strtof(begin, &end);
    if (end == begin || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// "block" switches an element on only when it is JSON false or a zero
// number; text, null, true or a missing member leave it off.
bool SwitchedOn(const Json::Value& element) {
    if (!element.isMember("block")) return false;
    const Json::Value& block = element["block"];
    if (block.isBool()) return !block.asBool();
    // Every number compares as a double: a signed conversion would throw
    // for integers beyond the signed 64-bit range (and for 1e19), and only
    // zero counts anyway.
    if (block.isNumeric()) return block.asDouble() == 0.0;
    return false;
}

// A member's text in a report line, cut short: a setting is operator input.
std::string Shown(const std::string& text) {
    constexpr std::size_t kShown = 40;
    if (text.size() <= kShown) return text;
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a UTF-8 character
    return text.substr(0, cut) + "...";
}

}  // namespace

ThresholdRuleList ParseThresholdRules(const Json::Value& elements, const std::string& where) {
    ThresholdRuleList rules;
    if (!elements.isArray()) return rules;
    for (Json::ArrayIndex i = 0; i < elements.size(); ++i) {
        const Json::Value& element = elements[i];
        if (!element.isObject() || !SwitchedOn(element)) continue;
        ThresholdRule rule;
        // A rule without a threshold would alarm (or stay silent) on a
        // number nobody wrote: leave it out, and say so whatever the log
        // options, since the operator who typed it must see it. Rules are
        // parsed when they are loaded, never per check, so this is one line
        // per element and load.
        const std::string value = MemberText(element, "value");
        if (!LeadingFloat(value, rule.value)) {
            std::cout << "Threshold rule left out: " << (where.empty() ? std::string() : where + ", ")
                      << "element " << i << " (type \"" << Shown(MemberText(element, "type")) << "\", level "
                      << Shown(MemberText(element, "level")) << ") has no numeric \"value\" (\"" << Shown(value)
                      << "\")"
                      << std::endl;
            continue;
        }
        rule.type = MemberText(element, "type");
        rule.level = LeadingInt32(MemberText(element, "level"));
        rule.msg = MemberText(element, "msg");
        rule.signal_name = MemberText(element, "signal_name");
        rule.signal_id = MemberText(element, "signal_id");
        const Json::Value& timeout = element["timeout"];
        rule.timeout = timeout.isNull() ? 30 : LeadingInt32(MemberText(element, "timeout"));
        rule.key = rule.type + "_" + std::to_string(rule.level);
        rules.push_back(std::move(rule));
    }
    NameRuleStates(rules);
    return rules;
}

bool ParseThresholdSettingText(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
    } catch (const std::exception&) {
        return false;  // nesting beyond the reader's limit
    }
}

void NameRuleStates(ThresholdRuleList& rules) {
    std::map<std::string, int> uses;
    for (const ThresholdRule& rule : rules) ++uses[rule.key];
    for (ThresholdRule& rule : rules)
        rule.state_name = uses[rule.key] > 1 ? rule.key + "_" + rule.signal_id : rule.key;
}
