// DynamicConfig: loading the rules of a data id. The check is in
// dynamic_rule_check.cpp.
#include "core/dynamic_config.h"

#include <iostream>
#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/regex.hpp>
#include <json/reader.h>

#include "core/dynamic_numbers.h"
#include "core/expression_evaluator.h"
#include "store/database_helper.h"

namespace {

using tav::rules::ParseFloat;
using tav::rules::ParseSigned32;
using tav::rules::ParseStoul32;
using tav::rules::ParseUnsigned32;

// A row that cannot be read; the message names what was wrong.
struct BadRule : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// JSON text with comments allowed; false when it does not parse.
bool ParseJson(const std::string& text, Json::Value& root) {
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    // Parse errors are dropped. The caller sees only false and keeps no list for that field, while
    // the rule itself still loads.
    return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

// The elements of an array of objects (null elements read as empty objects).
void CheckElement(const Json::Value& element, const char* list, Json::ArrayIndex index) {
    // A null element passes here and reads through Member as an item with every member empty, so
    // its numbers become 0 and its texts empty.
    if (!element.isObject() && !element.isNull())
        throw BadRule(std::string(list) + " element " + std::to_string(index) + " is not an object");
}

// A member as text: numbers and text alike, missing or null as "".
std::string Member(const Json::Value& element, const char* key, const char* list) {
    // Numbers come back as their text, so 5 and "5" read alike. An array or object is refused with
    // a message naming the list and key, which leaves the whole rule out.
    const Json::Value& v = element.isObject() ? element[key] : Json::Value::nullSingleton();
    if (v.isArray() || v.isObject())
        throw BadRule(std::string(list) + " member \"" + key + "\" holds " + (v.isArray() ? "an array" : "an object"));
    return v.asString();
}

// Numbers parse leniently: a missing or unreadable level or delay reads as 0, so "level":"x"
// counts as a normal state. raised and restore_pending start false.
DynamicAlertItem ReadAlertItem(const Json::Value& e) {
    const char* list = "dc_config";
    DynamicAlertItem item;
    item.level = ParseSigned32(Member(e, "level", list));
    item.signal_name = Member(e, "signal_name", list);
    item.signal_id = Member(e, "signal_id", list);
    item.value = ParseFloat(Member(e, "value", list));
    item.op = Member(e, "op", list);
    item.msg = Member(e, "msg", list);
    item.time = ParseSigned32(Member(e, "time", list));
    item.restore_time = ParseSigned32(Member(e, "restore_time", list));
    return item;
}

DynamicActionItem ReadActionItem(const Json::Value& e) {
    const char* list = "ac_config";
    DynamicActionItem item;
    item.name = Member(e, "name", list);
    item.op = Member(e, "operator", list);
    item.comparevalue = ParseFloat(Member(e, "comparevalue", list));
    const std::string deviceid = Member(e, "deviceid", list);
    // deviceid is the only member that can reject the row. "" or "abc" (no digits) and
    // "4294967296" (past 32 bits) leave the rule out, while "-1" is taken as 4294967295.
    if (!ParseStoul32(deviceid, item.deviceid))
        throw BadRule("ac_config \"deviceid\" \"" + deviceid + "\" is no data id (stoul)");
    item.cmdid = Member(e, "cmdid", list);
    item.cmdparam = Member(e, "cmdparam", list);
    return item;
}

}  // namespace

// The lazy groups stop at the first comma and the next ']', and the iterator resumes after each
// match, so matches never overlap. Example: "[12,temp]*2+[3,hum]" gives "[12,temp]" at 0 with data
// id 12 and name "temp", then "[3,hum]" at 12.
std::vector<DynamicReference> DynamicConfig::FindReferences(const std::string& script) {
    static const boost::regex pattern("\\[(.+?),(.+?)\\]", boost::regex::perl);
    std::vector<DynamicReference> references;
    for (boost::sregex_iterator it(script.begin(), script.end(), pattern), end; it != end; ++it) {
        DynamicReference r;
        r.text = (*it)[0].str();
        // Base 0 reads a "0x" prefix as hex and a leading 0 as octal: "0x1A" gives 26, "017" gives
        // 15, and text without digits gives 0.
        r.data_id = ParseUnsigned32((*it)[1].str(), 0);
        r.name = (*it)[2].str();
        r.position = static_cast<std::size_t>(it->position());
        references.push_back(std::move(r));
    }
    return references;
}

bool DynamicConfig::ScriptTooLong(const std::string& script) {
    return script.size() > static_cast<std::size_t>(kExpressionMaxText);
}

std::string DynamicConfig::Substitute(const std::string& script, const std::vector<DynamicReference>& references,
                                      const std::vector<float>& values) {
    std::string out;
    out.reserve(script.size());
    std::size_t copied = 0;  // script bytes up to here are in `out`
    // Pairs stop at the shorter list, so references past the last value stay as written. Example:
    // "[1,a]*2" with one reference at 0 and the value 1.5 becomes "1.5*2".
    for (std::size_t i = 0; i < references.size() && i < values.size(); ++i) {
        // A position past the script's end is rejected before compare is reached, because
        // std::string::compare throws for a start beyond the size.
        const DynamicReference& r = references[i];
        // References are found left to right without overlapping; one that
        // does not sit where it was found is left as written.
        if (r.position < copied || r.position > script.size() ||
            script.compare(r.position, r.text.size(), r.text) != 0)
            continue;
        out.append(script, copied, r.position - copied);
        out += tav::rules::FormatRuleValue(values[i]);
        // copied moves past the replaced text, so a later reference starting inside it fails the
        // position < copied test.
        copied = r.position + r.text.size();
    }
    out.append(script, copied, std::string::npos);
    return out;
}

// Only a missing database throws. device_ may stay null, and the rows are still read.
DynamicConfig::DynamicConfig(uint32_t data_id, DynamicConfigDeps deps) : data_id_(data_id), deps_(std::move(deps)) {
    if (deps_.db == nullptr) throw std::invalid_argument("DynamicConfig needs a database");
    device_ = deps_.db->GetDeviceByDataId(data_id);
    const auto rows = deps_.db->GetDeviceDynamicConfig(data_id);
    std::cout << "data_id is " << data_id << std::endl;
    for (const auto& row : rows) {
        if (!row) continue;
        const bool too_long = ScriptTooLong(row->dc_script);
        if (too_long)
            std::cout << "dc_script: " << row->dc_script.size() << " bytes, more than the " << kExpressionMaxText
                      << " a script may have: refused at every check" << std::endl;
        else
            std::cout << "dc_script:" << row->dc_script << std::endl;
        // Each row has its own try, so a BadRule or any other std::exception leaves out only this
        // rule. The maps below are written only after both lists have parsed, so a rejected row
        // leaves no partial entry.
        try {
            std::vector<DynamicReference> references;
            try {
                // A refused script is never filled in: no need to search it.
                if (!too_long) references = FindReferences(row->dc_script);
            } catch (const std::exception& e) {  // the regex engine's own limits
                throw BadRule(std::string("dc_script cannot be searched: ") + e.what());
            }
            std::optional<std::vector<DynamicAlertItem>> alerts;
            Json::Value root;
            // A dc_config that does not parse, or is not an array, leaves alerts empty and the
            // rule loads without an alert list. "[]" gives an empty list instead.
            if (ParseJson(row->dc_config, root) && root.isArray()) {
                alerts.emplace();
                for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
                    CheckElement(root[i], "dc_config", i);
                    alerts->push_back(ReadAlertItem(root[i]));
                }
            }
            std::cout << "ac config is " << row->ac_config << std::endl;
            std::optional<std::vector<DynamicActionItem>> actions;
            // Reset so nothing of the dc_config value stays in root for the second parse.
            root = Json::Value();
            if (ParseJson(row->ac_config, root) && root.isArray()) {
                actions.emplace();
                for (Json::ArrayIndex i = 0; i < root.size(); ++i) {
                    CheckElement(root[i], "ac_config", i);
                    actions->push_back(ReadActionItem(root[i]));
                }
            }
            // Stored for every loaded rule, and empty when the script is too long, so References
            // is non-null for each rule in rules_.
            references_[row->id] = std::move(references);
            if (alerts) {
                alert_items_[row->id] = std::move(*alerts);
                // Only rules with an alert list get a current entry, and it starts with no item
                // holding.
                current_[row->id] = std::nullopt;
            }
            if (actions) action_items_[row->id] = std::move(*actions);
            rules_.push_back(row);
        } catch (const std::exception& e) {
            std::cout << "DynamicConfig data_id " << data_id << " rule " << row->id << " \"" << row->dc_name
                      << "\" left out: " << e.what() << std::endl;
        }
    }
}

const std::vector<DynamicReference>* DynamicConfig::References(unsigned rule_id) const {
    const auto it = references_.find(rule_id);
    return it != references_.end() ? &it->second : nullptr;
}

// A rule whose dc_config was not an array gets null here, while one with "[]" gets an empty list.
const std::vector<DynamicAlertItem>* DynamicConfig::AlertItems(unsigned rule_id) const {
    const auto it = alert_items_.find(rule_id);
    return it != alert_items_.end() ? &it->second : nullptr;
}

const std::vector<DynamicActionItem>* DynamicConfig::ActionItems(unsigned rule_id) const {
    const auto it = action_items_.find(rule_id);
    return it != action_items_.end() ? &it->second : nullptr;
}
